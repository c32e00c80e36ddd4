/*
 * Parses untrusted bytes with explicit bounds checks, using stateless functions over borrowed
 * spans. The PNG walk reports malformed or unsupported input as an error, while the EXIF reader
 * gives the same empty result for an absent and a malformed value.
 */
#include "metadata.h"

#include <algorithm>
#include <cstring>

namespace kest_media {

namespace {

uint32_t big32(const uint8_t* p) {
  // The bytes are widened before shifting, since a promoted `int` would overflow at 0x80 << 24.
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

bool contains(std::span<const uint8_t> hay, std::string_view needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

}  // namespace

kest::Result<PngChunks> walk_png(std::span<const uint8_t> bytes) {
  PngChunks chunks;
  // 8 signature bytes and the smallest chunk, 12. Shorter input yields empty findings, not an
  // error, and the subtraction below cannot wrap.
  if (bytes.size() < 20) return chunks;
  size_t at = 8;
  while (bytes.size() - at >= 12) {
    const uint64_t length = big32(&bytes[at]);
    // The sum is 64-bit, so a length of 0xFFFFFFFF cannot wrap; passing this check keeps `at`
    // within the input.
    if (length + 12 > bytes.size() - at) return kest::fail("invalid PNG");
    const std::string_view type(reinterpret_cast<const char*>(&bytes[at + 4]), 4);
    const uint8_t* data = &bytes[at + 8];
    if (type == "IDAT") break;
    if (type == "cLLI" || type == "mDCV") return kest::fail("unsupported PNG color profile");
    if (type == "cICP") {
      static constexpr uint8_t kSrgb[4] = {1, 13, 0, 1};
      static constexpr uint8_t kP3[4] = {12, 13, 0, 1};
      if (length == 4 && std::memcmp(data, kSrgb, 4) == 0) {
        chunks.cicp = SourceProfile::srgb;
      } else if (length == 4 && std::memcmp(data, kP3, 4) == 0) {
        chunks.cicp = SourceProfile::display_p3;
      } else {
        return kest::fail("unsupported PNG color profile");
      }
    }
    if (type == "gAMA" && length == 4) chunks.gamma = big32(data);
    if (type == "acTL") chunks.animated = true;
    at += length + 12;
  }
  return chunks;
}

std::optional<uint32_t> exif_orientation(std::span<const uint8_t> exif) {
  if (exif.size() >= 6 && std::memcmp(exif.data(), "Exif\0\0", 6) == 0) exif = exif.subspan(6);
  if (exif.size() < 8) return std::nullopt;
  bool little;
  if (exif[0] == 'I' && exif[1] == 'I') {
    little = true;
  } else if (exif[0] == 'M' && exif[1] == 'M') {
    little = false;
  } else {
    return std::nullopt;
  }
  auto u16 = [&](size_t at) -> uint32_t {
    return little ? exif[at] | exif[at + 1] << 8 : exif[at] << 8 | exif[at + 1];
  };
  auto u32 = [&](size_t at) -> uint32_t {
    return little ? u16(at) | u16(at + 2) << 16 : u16(at) << 16 | u16(at + 2);
  };
  if (u16(2) != 42) return std::nullopt;
  const uint64_t ifd = u32(4);
  // Entries start after the two-byte count and take 12 bytes each: with the directory at 8, entry
  // 1 is at 22.
  if (ifd + 2 > exif.size()) return std::nullopt;
  const uint32_t count = u16(ifd);
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t entry = ifd + 2 + uint64_t{i} * 12;
    if (entry + 12 > exif.size()) return std::nullopt;
    if (u16(entry) != 0x0112) continue;
    // SHORT, one value, stored in the first two bytes of the value field.
    if (u16(entry + 2) != 3 || u32(entry + 4) < 1) return std::nullopt;
    const uint32_t value = u16(entry + 8);
    if (value < 1 || value > 8) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

bool xmp_marks_gain_map(std::span<const uint8_t> xmp) {
  // A plain, case-sensitive byte search; the XMP is not parsed, so a match anywhere counts.
  return contains(xmp, "hdrgm") || contains(xmp, "HDRGainMap");
}

}  // namespace kest_media
