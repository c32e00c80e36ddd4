/*
 * Reads and writes the varints and field keys of the Protobuf wire format. The readers take over
 * where the inline versions in the header give up, and move the cursor only on success, so that
 * key_error can read the same bytes again to describe a fault. The writers append to the caller's
 * string and build on put_varint.
 */
#include "compute/wire.h"

#include <cstring>

namespace ksd::compute::wire {

std::string_view wire_type_name(WireType type) {
  switch (type) {
    case WireType::Varint: return "Varint";
    case WireType::SixtyFourBit: return "SixtyFourBit";
    case WireType::LengthDelimited: return "LengthDelimited";
    case WireType::StartGroup: return "StartGroup";
    case WireType::EndGroup: return "EndGroup";
    case WireType::ThirtyTwoBit: return "ThirtyTwoBit";
  }
  return "Unknown";
}

std::optional<uint64_t> read_varint_slow(Reader& in) {
  uint64_t value = 0;
  const size_t limit = in.remaining() < 10 ? in.remaining() : 10;
  for (size_t count = 0; count < limit; ++count) {
    const uint8_t byte = in.p[count];
    // Seven bits per byte, lowest group first: AC 02 gives 0x2C + (2 << 7) = 44 + 256 = 300.
    value |= static_cast<uint64_t>(byte & 0x7F) << (count * 7);
    if (byte < 0x80) {
      // The tenth byte may only carry the top bit of a 64-bit value.
      if (count == 9 && byte >= 0x02) return std::nullopt;
      in.p += count + 1;
      return value;
    }
  }
  return std::nullopt;
}

bool read_key_slow(Reader& in, Key& key) {
  // Working on a copy leaves `in` at the key when it is malformed.
  Reader at = in;
  auto raw = read_varint(at);
  if (!raw || *raw > 0xFFFFFFFFull || (*raw & 7) > 5 || (*raw >> 3) == 0) return false;
  key = Key{static_cast<uint32_t>(*raw >> 3), static_cast<WireType>(*raw & 7)};
  in = at;
  return true;
}

std::string key_error(Reader at) {
  auto raw = read_varint(at);
  // The tests run in the order of read_key_slow's condition, so what remains at the end is field
  // number 0.
  if (!raw) return "invalid varint";
  if (*raw > 0xFFFFFFFFull) return "invalid key value: " + std::to_string(*raw);
  if ((*raw & 7) > 5) return "invalid wire type value: " + std::to_string(*raw & 7);
  return "invalid tag value: 0";
}

void put_varint(std::string& out, uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

void put_key(std::string& out, uint32_t number, WireType type) {
  // Widened before the shift, so a large field number keeps its top three bits. Field 1,
  // length-delimited, gives 1 << 3 | 2 = 0x0A.
  put_varint(out, (static_cast<uint64_t>(number) << 3) | static_cast<uint64_t>(type));
}

void put_length_delimited(std::string& out, uint32_t number, std::string_view bytes) {
  put_key(out, number, WireType::LengthDelimited);
  put_varint(out, bytes.size());
  out.append(bytes);
}

size_t varint_size(uint64_t value) {
  // Zero still takes one byte; 300 takes two.
  size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

}  // namespace ksd::compute::wire
