/*
 * Decodes one sequence at a time, taking its length from the lead byte, and validates a text by
 * repeating that until the end.
 */
#include "ksfs-format/utf8.h"

namespace ksfs_format::utf8 {

std::optional<char32_t> next(std::string_view s, size_t& pos) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  size_t length;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xe0) == 0xc0) {
    length = 2, cp = b0 & 0x1f, min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    length = 3, cp = b0 & 0x0f, min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    length = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  // `pos` must lie inside `s`, as the lead byte is read unchecked; the subtraction then cannot
  // wrap.
  if (s.size() - pos < length) return std::nullopt;
  for (size_t i = 1; i < length; ++i) {
    const unsigned char b = byte(pos + i);
    if ((b & 0xc0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3f);
  }
  // `min` rejects longer spellings: C0 80 decodes to 0, below 0x80. `pos` has not moved yet, so a
  // failure leaves it in place.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return std::nullopt;
  pos += length;
  return cp;
}

bool valid(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    // Runs of ASCII are the common case.
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
      continue;
    }
    if (!next(s, pos)) return false;
  }
  return true;
}

}  // namespace ksfs_format::utf8
