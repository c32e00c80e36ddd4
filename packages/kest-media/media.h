// kest_media: one image held in memory decoded under fixed limits, refused when it
// cannot be shown faithfully (animation, HDR, high bit depth, unknown colour spaces),
// scaled to fit a square, turned upright and converted to 8-bit sRGB RGBA; plus the
// encoders and the ThumbHash placeholder built on it. Reentrant, no locks, no state
// between calls: callers decide how many decodes run at once.
//
// Decoders: libpng with its user limits after a chunk walk of our own, libjpeg-turbo with a memory
// limit, libwebp through its demux API, each fed through an 8 KiB buffer. The image is resampled
// once by area averaging straight from the decode, turned upright by its EXIF orientation and
// converted to sRGB with lcms2 (`preview`, `fit`). The ThumbHash is checked byte for byte against
// the published encoder (hence `js_math`, the JavaScript engine's cosine); also the recipe
// identifier. `kest_media_fixtures` makes test images with the libraries' writers.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error/error.h"

namespace kest_media {

// Fixed limits of the decoders and of the library.
inline constexpr uint32_t kMaxDimension = 32768;
inline constexpr uint64_t kMaxPixels = 52000000;
inline constexpr uint64_t kMaxDecoderBytes = 268435456;  // what a decoder may allocate
inline constexpr uint64_t kMaxIccBytes = 1048576;
inline constexpr size_t kReadBufferBytes = 8192;
inline constexpr uint64_t kDefaultMaxInputBytes = 67108864;

// The code set on errors raised by a decoder's own limits; callers treat these like
// "MEDIA_LIMIT_EXCEEDED".
inline constexpr const char* kDecoderLimitCode = "DECODER_LIMIT";

struct Options {
  uint64_t max_input_bytes = kDefaultMaxInputBytes;
  uint32_t max_side = 0;  // 1 to 2048
};

// Pixels, rows top to bottom, `channels` bytes a pixel (4: RGBA, 3: RGB).
struct Picture {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t channels = 4;
  std::vector<uint8_t> pixels;
};

struct Preview {
  Picture picture;              // RGBA in sRGB, upright
  uint32_t source_width = 0;    // as stored in the file, before orientation
  uint32_t source_height = 0;
  uint32_t orientation = 1;     // the EXIF value applied, 1 to 8
};

enum class Format { png, jpeg, webp, gif, other };

// The format named by the first bytes; `other` when none is recognised.
Format detect(std::span<const uint8_t> bytes);

kest::Result<Preview> preview_with(std::span<const uint8_t> bytes, const Options& options);
// preview_with with the largest input 64 MiB.
kest::Result<Preview> preview(std::span<const uint8_t> bytes, uint32_t max_side);

// The size that fits a square of `side`, never enlarged, rounded halves away from zero.
std::pair<uint32_t, uint32_t> fit(uint32_t width, uint32_t height, uint32_t side);

// Area-averaging resample to a size no larger than the picture's (the thumbnail filter).
Picture resample(const Picture& picture, uint32_t width, uint32_t height);

// The picture turned upright from an EXIF orientation value (1 to 8).
Picture orient(const Picture& picture, uint32_t orientation);

// The ThumbHash of the preview, resampled first to fit 100 x 100.
std::vector<uint8_t> thumbhash(const Preview& preview);
// The published ThumbHash encoding of an RGBA image of at most 100 x 100.
std::vector<uint8_t> thumbhash_of_rgba(uint32_t width, uint32_t height, std::span<const uint8_t> rgba);

// Baseline JPEG of an RGB picture.
kest::Result<std::string> encode_jpeg(const Picture& rgb, int quality);
// Lossless WebP of an RGBA picture.
kest::Result<std::string> encode_webp_lossless(const Picture& rgba);

// True when the error, or a cause's code, is a decoder's own limit or "MEDIA_LIMIT_EXCEEDED".
bool is_limit(const kest::Error& error);

// The thumbnail recipe's identifier: the run-time library versions, the ThumbHash
// implementation and the recipe, joined by "+". The same text on every run of a build.
const std::string& recipe();

}  // namespace kest_media
