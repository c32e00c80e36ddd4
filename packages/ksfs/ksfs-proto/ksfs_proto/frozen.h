// Encoding and strict decoding of protocol messages, and the frozen form of stored
// request bodies: deterministic bytes without unknown fields, so that a body decodes
// and re-encodes to itself. Pure functions; callable from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <google/protobuf/message.h>

#include "base/error/error.h"

namespace ksfs_proto {

// The message's deterministic encoding (fields in ascending number, map entries sorted),
// allocated once at its exact size. Unknown fields the message carries are written too;
// use freeze() for bodies that are stored.
std::vector<std::uint8_t> encode(const google::protobuf::Message& message);

// Decodes `bytes` into `message` (cleared first). Unknown fields are skipped and kept.
// A string that is not UTF-8, a wire type that does not fit its field, a truncated value,
// a key above 2^32-1, wire type 6 or 7, field number 0 or nesting deeper than 100
// messages fails the whole decode, with an error naming each message and field on the
// way down, for example "BeginUploadsRequest.manifests > ContentManifest.chunks: ...".
// On failure `message` is left cleared.
kest::Result<void> decode_into(std::span<const std::uint8_t> bytes, google::protobuf::Message& message);

template <class T>
kest::Result<T> decode(std::span<const std::uint8_t> bytes) {
  T message;
  TRY(decode_into(bytes, message));
  return message;
}

// The stored body of a request: its deterministic encoding with unknown fields dropped.
std::vector<std::uint8_t> freeze(const google::protobuf::Message& message);

// Decodes a stored body strictly and drops unknown fields, so the message sent encodes
// to exactly the bytes frozen.
kest::Result<void> thaw_into(std::span<const std::uint8_t> body, google::protobuf::Message& message);

template <class T>
kest::Result<T> thaw(std::span<const std::uint8_t> body) {
  T message;
  TRY(thaw_into(body, message));
  return message;
}

}  // namespace ksfs_proto
