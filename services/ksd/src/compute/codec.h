// The codec of kest.compute.v1: deterministic encodings in the field order the
// protocol fixes, and decoders that check the bytes first and report a failure as an
// error naming the message and field path. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <google/protobuf/message.h>

#include "base/error/error.h"

namespace ksd::compute {

// The length of the message's encoding.
size_t encoded_len(const google::protobuf::Message& message);
// The encoding: fields in declaration order (which is number order except in
// WorkingTreeCommand), defaults left out, optional and oneof members written whenever
// set, present embedded messages written even when empty. Never fails.
std::string encode_to_string(const google::protobuf::Message& message);
std::vector<uint8_t> encode_to_vec(const google::protobuf::Message& message);

// Checks `bytes` against the message type and decodes them into `message` (cleared
// first), dropping unknown fields. The error text is "failed to decode Protobuf
// message: " followed by "Message.field: " per level, innermost first, and the fault.
kest::Result<> decode_into(std::string_view bytes, google::protobuf::Message& message);

template <class M>
  requires std::is_base_of_v<google::protobuf::Message, M>
kest::Result<M> decode(std::string_view bytes) {
  M message;
  TRY(decode_into(bytes, message));
  return message;
}

template <class M>
  requires std::is_base_of_v<google::protobuf::Message, M>
kest::Result<M> decode(std::span<const uint8_t> bytes) {
  return decode<M>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The first field, at any depth, whose number the message type does not know.
struct UnknownField {
  std::string message;  // name of the message that holds it
  uint32_t number = 0;
};

// Walks `bytes` as the given type (with the decoder's checks) and reports the first
// unknown field, or nullopt when every field is known. Decode faults are errors.
kest::Result<std::optional<UnknownField>> find_unknown_field(
    std::string_view bytes, const google::protobuf::Descriptor& type);

}  // namespace ksd::compute
