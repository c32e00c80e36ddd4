// The top-level walk of a protobuf message that the control checks make before they
// decode: reading keys, skipping values by the usual rules, finding the payloads of one
// field, and refusing unknown field numbers. Decode faults are errors worded like the
// codec's ("failed to decode Protobuf message: invalid varint"). Pure; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "compute/wire.h"

namespace ksd::operation_transport::fields {

inline constexpr int kNestingLimit = 100;

// A protobuf decode error with the codec's wording.
kest::Error decode_error(std::string description);

// Reads the next key at the reader; a malformed varint, a key above 2^32-1, wire type 6
// or 7 or field number 0 is a decode error.
kest::Result<compute::wire::Key> read_key(compute::wire::Reader& in);
// Skips the value of a field whose key was just read (groups to the nesting limit).
kest::Result<> skip(compute::wire::Reader& in, compute::wire::Key key, int depth = kNestingLimit);
// The length prefix of a length-delimited value just after its key; false when the
// length does not fit in the rest of the message (the reader is then left as it was).
kest::Result<bool> delimited(compute::wire::Reader& in, std::string_view& value);

// The payloads of every occurrence of field `number` at the top level, in order. That
// field must be length-delimited and fit, else an error with `malformed_code`.
kest::Result<std::vector<std::string_view>> nested(std::string_view bytes, uint32_t number,
                                                   std::string_view malformed_code);

// Accepts the message only when every top-level field number lies in 1..highest and no
// field is a group; "FEATURE_UNAVAILABLE" otherwise. An empty message is accepted.
kest::Result<> known_fields(std::string_view bytes, uint32_t highest);

}  // namespace ksd::operation_transport::fields
