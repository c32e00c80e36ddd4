// The debug rendering of protocol messages: the message name, then every field in
// declaration order as name and value; enumerations by the short name of a known value
// (`CommittedWithConflict`) or the bare number; oneofs by member name and value; absent
// messages as `absent`. Credentials and signed URLs are shown as "[redacted]".
// Pure functions; callable from any thread.
#pragma once

#include <string>
#include <string_view>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

namespace ksfs_proto {

std::string render(const google::protobuf::Message& message);

// The short, mixed-case name of an enumeration value: the value's name without the
// enumeration's prefix ("COMMIT_OUTCOME_NO_CHANGE" of CommitOutcome is `NoChange`).
std::string short_name(const google::protobuf::EnumValueDescriptor& value);

// True for the fields whose values are secrets and never rendered: credentials, signed
// URLs and the headers sent with them.
bool redacted(const google::protobuf::FieldDescriptor& field);

}  // namespace ksfs_proto
