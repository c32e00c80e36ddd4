// Protobuf wire primitives for the compute protocol codec: varints, keys, wire types
// and strict UTF-8 checking. Pure functions, safe from any thread.
#pragma once

#include "base/encoding/utf8.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ksd::compute::wire {

enum class WireType : uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};

// The name of a wire type as decode errors print it ("LengthDelimited").
std::string_view wire_type_name(WireType type);

// A cursor over a byte string. Reads never pass `end`.
struct Reader {
  const uint8_t* p;
  const uint8_t* end;

  size_t remaining() const { return static_cast<size_t>(end - p); }
};

// The general case of read_varint.
std::optional<uint64_t> read_varint_slow(Reader& in);

// Reads a varint of at most ten bytes that fits 64 bits; nullopt ("invalid varint")
// for a longer, overflowing or truncated one.
inline std::optional<uint64_t> read_varint(Reader& in) {
  if (in.p < in.end && *in.p < 0x80) return *in.p++;
  return read_varint_slow(in);
}

struct Key {
  uint32_t number;
  WireType type;
};

// Reads a field key; false for a malformed one, whose description key_error gives.
bool read_key_slow(Reader& in, Key& key);
inline bool read_key(Reader& in, Key& key) {
  if (in.p < in.end) {
    const uint8_t byte = *in.p;
    if (byte < 0x80 && (byte & 7) <= 5 && (byte >> 3) != 0) {
      key = Key{static_cast<uint32_t>(byte >> 3), static_cast<WireType>(byte & 7)};
      ++in.p;
      return true;
    }
  }
  return read_key_slow(in, key);
}

// The decode error's description of the malformed key at `at` ("invalid varint",
// "invalid key value: N", "invalid wire type value: N", "invalid tag value: 0").
std::string key_error(Reader at);

// True iff `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, nothing
// above U+10FFFF).
using kest::encoding::is_utf8;

// Writers append to `out`.
void put_varint(std::string& out, uint64_t value);
void put_key(std::string& out, uint32_t number, WireType type);
void put_length_delimited(std::string& out, uint32_t number, std::string_view bytes);
size_t varint_size(uint64_t value);

}  // namespace ksd::compute::wire
