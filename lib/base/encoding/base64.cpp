/*
 * Turns bytes into Base64 text and back. Encoding reads three bytes as a 24-bit number and cuts it
 * into four 6-bit digits; decoding gathers digits in a bit accumulator, using reverse tables built
 * at compile time. For a given alphabet and padding, decoding accepts a single spelling of any
 * byte string.
 */
#include "base/encoding/base64.h"

#include <array>

namespace kest::encoding {

namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<int8_t, 256> reverse_of(std::string_view alphabet) {
  std::array<int8_t, 256> table{};
  // -1 marks a character outside the alphabet; 0 could not, as it is the value of 'A'.
  for (auto& v : table) v = -1;
  for (size_t i = 0; i < alphabet.size(); ++i) table[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  return table;
}

constexpr auto kStandardReverse = reverse_of(kStandard);
constexpr auto kUrlReverse = reverse_of(kUrl);

}  // namespace

std::string base64_encode(std::span<const uint8_t> bytes, Base64Alphabet alphabet, Base64Padding padding) {
  std::string_view digits = alphabet == Base64Alphabet::url ? kUrl : kStandard;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += digits[v >> 18];
    out += digits[(v >> 12) & 63];
    out += digits[(v >> 6) & 63];
    out += digits[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The absent low bytes count as zero. For "f" (0x66) v is 0x660000, whose first two digits are
    // 25 and 32, giving "Zg".
    uint32_t v = uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= uint32_t{bytes[i + 1]} << 8;
    out += digits[v >> 18];
    out += digits[(v >> 12) & 63];
    if (rest == 2) out += digits[(v >> 6) & 63];
    if (padding == Base64Padding::padded) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet, Base64Padding padding) {
  return base64_encode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), alphabet, padding);
}

std::optional<std::vector<uint8_t>> base64_decode(std::string_view text, Base64Alphabet alphabet,
                                                  Base64Padding padding) {
  const auto& reverse = alphabet == Base64Alphabet::url ? kUrlReverse : kStandardReverse;
  if (padding == Base64Padding::padded) {
    if (text.size() % 4 != 0) return std::nullopt;
    // At most two '=' and only at the very end.
    size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    // An '=' still left after this is refused by the digit lookup.
    text.remove_suffix(pad);
  }
  // A last group of one digit cannot occur.
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int8_t v = reverse[static_cast<uint8_t>(c)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // Fewer than eight bits are held between digits. For "Zg", 25 and 32 make the 12 bits 0x660:
    // 0x66 is written and four zero bits stay in acc.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // The unused bits of the last digit must be zero.
  if (acc != 0) return std::nullopt;
  return out;
}

}  // namespace kest::encoding
