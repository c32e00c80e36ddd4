// Colour conversion of an RGBA picture into sRGB with lcms2.
#pragma once

#include <cstdint>
#include <span>

#include "base/error/error.h"
#include "media.h"

namespace kest_media {

// From Display P3 (its primaries, D65 and the sRGB curve).
kest::Result<void> convert_display_p3(Picture& rgba);
// From an embedded ICC profile, which must describe RGB ("unsupported ICC color space").
kest::Result<void> convert_icc(Picture& rgba, std::span<const uint8_t> icc);

}  // namespace kest_media
