/*
 * Validates UTF-8 and repairs it, judging a sequence by its lead byte, which sets the length and
 * the range of the second byte. lossy_utf8 returns a copy if is_utf8 accepts the text, and
 * otherwise walks it with sequence, which also tells how far to skip. The ranges stand in both
 * sequence and is_utf8 and must change together, or repaired text could fail validation.
 */
#include "base/encoding/utf8.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kest::encoding {

namespace {

// The length of the well-formed sequence at p, or 0; `prefix` gets the length of the
// longest start of one (at least 1) when it is not.
size_t sequence(const uint8_t* p, const uint8_t* end, size_t& prefix) {
  // Reads *p without a check, so p must lie before end.
  const uint8_t c = *p;
  prefix = 1;
  if (c < 0x80) return 1;
  size_t extra;
  uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    extra = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    extra = 2;
    // Below 0xA0 the value would fit in two bytes, and after 0xED anything above 0x9F would be a
    // surrogate.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    extra = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t i = 1; i <= extra; ++i) {
    if (p + i >= end) return 0;
    const uint8_t b = p[i];
    if (i == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) return 0;
    // For E2 82 28 prefix stops at 2, so the caller resumes at 28 and keeps that character.
    prefix = i + 1;
  }
  return extra + 1;
}

}  // namespace

std::string lossy_utf8(std::string_view text) {
  if (is_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    size_t prefix = 1;
    const size_t n = sequence(p, end, prefix);
    if (n != 0) {
      out.append(reinterpret_cast<const char*>(p), n);
      p += n;
    } else {
      out.append("\xEF\xBF\xBD");
      p += prefix;
    }
  }
  return out;
}

bool is_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    // Eight ASCII bytes at a time.
    if (end - p >= 8) {
      uint64_t chunk;
      // memcpy allows any alignment of p, and the mask tests the top bit of each byte whatever the
      // byte order.
      std::memcpy(&chunk, p, 8);
      if ((chunk & 0x8080808080808080ull) == 0) {
        p += 8;
        continue;
      }
    }
    const uint8_t c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    size_t extra;
    uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // Must precede the reads of p[1] and beyond: with extra 2, three bytes have to remain.
    if (static_cast<size_t>(end - p) <= extra) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (size_t i = 2; i <= extra; ++i)
      if ((p[i] & 0xC0) != 0x80) return false;
    p += extra + 1;
  }
  return true;
}

}  // namespace kest::encoding
