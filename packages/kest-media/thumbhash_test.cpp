// ThumbHash byte for byte against the published encoder (npm "thumbhash", pinned in
// testing/thumbhash_reference and installed by scripts/install-deps), run by node.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/encoding/hex.h"
#include "base/files/temporary_directory.h"
#include "media.h"

namespace {

// Falls back to the current directory, so without the variable the test has to run from the source
// root.
std::filesystem::path reference() {
  const char* source = std::getenv("KEST_SOURCE_DIR");
  return std::filesystem::path(source ? source : ".") / "testing" / "thumbhash_reference";
}

// Passes the image to node as one text line, "w h hex", and returns what the script prints, for
// comparison with our own hash in hex.
std::string published(uint32_t w, uint32_t h, const std::vector<uint8_t>& rgba) {
  kest::files::TemporaryDirectory dir = *kest::files::TemporaryDirectory::create();
  const auto input = dir.path() / "in.txt";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before node opens it.
  std::ofstream(input) << w << " " << h << " " << kest::encoding::hex(rgba) << "\n";
  const std::string command =
      "node '" + (reference() / "encode.mjs").string() + "' < '" + input.string() + "'";
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  char buffer[256];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

struct Image {
  const char* name;
  uint32_t w, h;
  std::vector<uint8_t> rgba;
};

// Fixed inputs covering both orientations, a square, partial and full transparency and extreme
// shapes. Pixels are stored row by row, four bytes each, and the name is printed when a comparison
// fails.
std::vector<Image> images() {
  std::vector<Image> out;
  auto make = [&](const char* name, uint32_t w, uint32_t h, auto pixel) {
    Image im{name, w, h, {}};
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        auto p = pixel(x, y);
        im.rgba.insert(im.rgba.end(), p.begin(), p.end());
      }
    out.push_back(std::move(im));
  };
  using P = std::array<uint8_t, 4>;
  make("landscape gradient", 32, 20, [](uint32_t x, uint32_t y) { return P{uint8_t(x * 8), uint8_t(y * 12), 90, 255}; });
  // Bands five rows high: rows 0 to 4 are blue, 5 to 9 yellow, giving eight bands in 40 rows.
  make("portrait stripes", 18, 40, [](uint32_t x, uint32_t y) {
    return (y / 5) % 2 ? P{250, 240, 10, 255} : P{20, 30, 200, 255};
  });
  // Alpha runs from 0 at the top left to (24 + 24) * 5 = 240, so no pixel is fully opaque.
  make("square with alpha", 25, 25, [](uint32_t x, uint32_t y) {
    return P{uint8_t(255 - x * 10), 128, uint8_t(y * 10), uint8_t((x + y) * 5)};
  });
  make("one pixel", 1, 1, [](uint32_t, uint32_t) { return P{200, 100, 50, 255}; });
  make("wide line", 100, 3, [](uint32_t x, uint32_t y) { return P{uint8_t(x * 2), uint8_t(x * 3 % 256), uint8_t(y * 80), 255}; });
  make("fully transparent", 10, 12, [](uint32_t x, uint32_t y) { return P{uint8_t(x), uint8_t(y), 0, 0}; });
  // Pseudo-random but the same on each run, since unsigned multiplication wraps predictably. Alpha
  // stays within 200 to 255.
  make("noise", 100, 100, [](uint32_t x, uint32_t y) {
    const uint32_t v = (x * 2654435761u) ^ (y * 40503u);
    return P{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(200 + (v >> 24) % 56)};
  });
  return out;
}

TEST(Thumbhash, MatchesThePublishedEncoder) {
  // Stops here with a clear message; otherwise each image would fail with a confusing mismatch.
  ASSERT_TRUE(std::filesystem::exists(reference() / "node_modules" / "thumbhash" / "thumbhash.js"))
      << "the reference encoder is missing: run scripts/install-deps";
  for (const Image& im : images()) {
    const auto ours = kest_media::thumbhash_of_rgba(im.w, im.h, im.rgba);
    EXPECT_EQ(kest::encoding::hex(ours), published(im.w, im.h, im.rgba)) << im.name;
  }
}

// Hashing a 300 x 120 preview must equal shrinking it by three to 100 x 40 and hashing that.
TEST(Thumbhash, OfAPreviewFitsOneHundred) {
  kest_media::Preview p;
  p.picture = {300, 120, 4, std::vector<uint8_t>(300 * 120 * 4, 200)};
  const auto small = kest_media::resample(p.picture, 100, 40);
  EXPECT_EQ(kest_media::thumbhash(p), kest_media::thumbhash_of_rgba(100, 40, small.pixels));
}

}  // namespace
