/*
 * Makes, parses and prints UUIDs held as 16 bytes in text order. parse and to_string share
 * hyphen_before, so both place the hyphens alike, and parsed upper-case digits print in lower
 * case.
 */
#include "base/encoding/uuid.h"

#include "base/crypto/random.h"

namespace kest::encoding {

namespace {
constexpr char kDigits[] = "0123456789abcdef";
// Byte offsets before which a hyphen stands in the text form.
bool hyphen_before(size_t byte) { return byte == 4 || byte == 6 || byte == 8 || byte == 10; }
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

Uuid Uuid::random() {
  std::array<uint8_t, 16> bytes;
  crypto::fill_random(bytes);
  // The high half becomes the version and the low half stays random: 0xAB turns into 0x4B.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);
  // The top two bits become 10, the variant: 0xFF turns into 0xBF.
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);
  return Uuid(bytes);
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  // 32 digits and 4 hyphens; this check keeps every index below in range.
  if (text.size() != 36) return std::nullopt;
  std::array<uint8_t, 16> bytes{};
  size_t pos = 0;
  for (size_t i = 0; i < 16; ++i) {
    if (hyphen_before(i) && text[pos++] != '-') return std::nullopt;
    int hi = digit_value(text[pos]);
    int lo = digit_value(text[pos + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return Uuid(bytes);
}

std::string Uuid::to_string() const {
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    if (hyphen_before(i)) out += '-';
    out += kDigits[bytes_[i] >> 4];
    out += kDigits[bytes_[i] & 15];
  }
  return out;
}

}  // namespace kest::encoding
