// Metadata read straight from the bytes, before and beside the decoders: the PNG chunk
// walk, the EXIF orientation and the XMP gain-map search.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/error/error.h"

namespace kest_media {

enum class SourceProfile { none, srgb, display_p3 };

struct PngChunks {
  SourceProfile cicp = SourceProfile::none;  // from the last "cICP" chunk
  std::optional<uint32_t> gamma;             // "gAMA": gamma x 100,000
  bool animated = false;                     // an "acTL" chunk
};

// Walks the chunks from byte 8 up to the first "IDAT". Errors: "invalid PNG",
// "unsupported PNG color profile".
kest::Result<PngChunks> walk_png(std::span<const uint8_t> bytes);

// The orientation (tag 0x0112 of IFD0) of a TIFF-structured EXIF block, both byte
// orders; nullopt when absent or out of bounds. `exif` may start with "Exif\0\0".
std::optional<uint32_t> exif_orientation(std::span<const uint8_t> exif);

// True when XMP text marks a gain-map HDR image ("hdrgm" or "HDRGainMap").
bool xmp_marks_gain_map(std::span<const uint8_t> xmp);

}  // namespace kest_media
