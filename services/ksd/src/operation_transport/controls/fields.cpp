#include "operation_transport/controls/fields.h"

namespace ksd::operation_transport::fields {

using compute::wire::Key;
using compute::wire::Reader;
using compute::wire::WireType;

namespace {
Reader reader_of(std::string_view bytes) {
  auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  return Reader{p, p + bytes.size()};
}
}  // namespace

kest::Error decode_error(std::string description) {
  return kest::Error("failed to decode Protobuf message: " + description);
}

kest::Result<Key> read_key(Reader& in) {
  Key key;
  Reader at = in;
  if (!compute::wire::read_key(in, key)) return kest::fail(decode_error(compute::wire::key_error(at)));
  return key;
}

kest::Result<> skip(Reader& in, Key key, int depth) {
  if (depth <= 0) return kest::fail(decode_error("recursion limit reached"));
  uint64_t length = 0;
  switch (key.type) {
    case WireType::Varint:
      if (!compute::wire::read_varint(in)) return kest::fail(decode_error("invalid varint"));
      return {};
    case WireType::ThirtyTwoBit: length = 4; break;
    case WireType::SixtyFourBit: length = 8; break;
    case WireType::LengthDelimited: {
      auto v = compute::wire::read_varint(in);
      if (!v) return kest::fail(decode_error("invalid varint"));
      length = *v;
      break;
    }
    case WireType::StartGroup:
      for (;;) {
        auto inner = TRY(read_key(in));
        if (inner.type == WireType::EndGroup) {
          if (inner.number != key.number) return kest::fail(decode_error("unexpected end group tag"));
          return {};
        }
        TRY(skip(in, inner, depth - 1));
      }
    case WireType::EndGroup:
      return kest::fail(decode_error("unexpected end group tag"));
  }
  if (length > in.remaining()) return kest::fail(decode_error("buffer underflow"));
  in.p += length;
  return {};
}

kest::Result<bool> delimited(Reader& in, std::string_view& value) {
  Reader at = in;
  auto length = compute::wire::read_varint(in);
  if (!length) return kest::fail(decode_error("invalid varint"));
  if (*length > in.remaining()) {
    in = at;
    return false;
  }
  value = std::string_view(reinterpret_cast<const char*>(in.p), *length);
  in.p += *length;
  return true;
}

kest::Result<std::vector<std::string_view>> nested(std::string_view bytes, uint32_t number,
                                                   std::string_view malformed_code) {
  std::vector<std::string_view> out;
  Reader in = reader_of(bytes);
  while (in.remaining() > 0) {
    auto key = TRY(read_key(in));
    if (key.number != number) {
      TRY(skip(in, key));
      continue;
    }
    std::string_view value;
    if (key.type != WireType::LengthDelimited || !TRY(delimited(in, value)))
      return kest::fail(kest::Error::with_code(std::string(malformed_code)));
    out.push_back(value);
  }
  return out;
}

kest::Result<> known_fields(std::string_view bytes, uint32_t highest) {
  Reader in = reader_of(bytes);
  while (in.remaining() > 0) {
    auto key = TRY(read_key(in));
    if (key.number > highest || key.type == WireType::StartGroup || key.type == WireType::EndGroup)
      return kest::fail(kest::Error::with_code("FEATURE_UNAVAILABLE"));
    TRY(skip(in, key));
  }
  return {};
}

}  // namespace ksd::operation_transport::fields
