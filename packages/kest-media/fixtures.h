// Test images written at test time with the libraries' own writers, with chunks and
// markers put in by hand. For tests only.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kest_media::fixtures {

// The colour of pixel (x, y) as RGBA.
using Fill = std::function<std::array<uint8_t, 4>(uint32_t x, uint32_t y)>;
// A smooth gradient, opaque.
Fill gradient(uint32_t width, uint32_t height);
Fill solid(uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255);

struct Chunk {
  std::string type;  // four letters
  std::string data;
};

struct PngSpec {
  uint32_t width = 16, height = 16;
  int colour_type = 6;  // libpng colour type: 0 grey, 2 RGB, 4 grey+alpha, 6 RGBA
  int bit_depth = 8;
  Fill fill;            // defaults to the gradient
  std::vector<Chunk> chunks;  // put in right after IHDR
};
std::string png(const PngSpec& spec);

struct JpegSpec {
  uint32_t width = 16, height = 16;
  bool grey = false;
  int quality = 90;
  Fill fill;
  std::optional<std::string> exif;  // the APP1 payload, "Exif\0\0" included
  std::optional<std::string> icc;
  std::optional<std::string> xmp;   // the XMP packet text
};
std::string jpeg(const JpegSpec& spec);

struct WebpSpec {
  uint32_t width = 16, height = 16;
  Fill fill;
  bool lossless = true;
  std::optional<std::string> exif;  // TIFF bytes
  bool animated = false;            // two frames
};
std::string webp(const WebpSpec& spec);

// An EXIF block, "Exif\0\0" then TIFF with one IFD0 entry: the orientation.
std::string exif(uint16_t orientation, bool big_endian = false);
// The four bytes of a cICP chunk.
std::string cicp(uint8_t primaries, uint8_t transfer, uint8_t matrix, uint8_t full_range);
// A gAMA chunk's value: gamma x 100,000, big-endian.
std::string gama(uint32_t value);

// ICC profiles made with lcms2.
std::string adobe_rgb_icc();
std::string grey_icc();
std::string cmyk_icc();

// A tiny GIF.
std::string gif();

}  // namespace kest_media::fixtures
