/*
 * Exercises the image library through its public functions, mostly on images that the fixtures
 * build in memory, so few cases need files on disk. Size, orientation and resampling are checked
 * against results worked out by hand, and whole previews against a table of refusals and expected
 * sizes. The encoder tests write their output to a temporary directory and read it back with the
 * command-line tools `webpinfo`, `dwebp` and `djpeg`, which must therefore be on the path. The
 * tests share helpers but no state, so they can run in any order.
 */
#include "media.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/files/temporary_directory.h"
#include "fixtures.h"

namespace {

namespace fx = kest_media::fixtures;
using kest_media::Picture;

// Borrows the string's bytes without copying. A temporary may be passed directly in a call,
// because it lives until the full expression ends, but the span must not be kept longer.
std::span<const uint8_t> span_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Collects standard output until `fread` returns 0. The exit status is dropped, so callers judge a
// tool by the text it printed.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// The stream is a temporary, so it is flushed and closed when the statement ends, before a tool
// opens the file.
void write(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(Fit, RoundsAndNeverEnlarges) {
  // Both sides share one factor: 5000 x 4000 into 1568 gives 0.3136, and 4000 * 0.3136 = 1254.4
  // becomes 1254.
  struct Case {
    uint32_t w, h, side, want_w, want_h;
  } cases[] = {
      {4000, 3000, 512, 512, 384}, {300, 200, 512, 300, 200}, {10000, 1, 512, 512, 1},
      {3000, 4000, 1568, 1176, 1568}, {5000, 4000, 1568, 1568, 1254},
      {1001, 2, 100, 100, 1},  // 0.1998 rounds to 0, kept at 1
      {3, 1, 2, 2, 1},         // 0.666... rounds up
      {4, 3, 2, 2, 2},         // 1.5 rounds away from zero
  };
  for (const Case& c : cases) {
    auto [w, h] = kest_media::fit(c.w, c.h, c.side);
    EXPECT_EQ(w, c.want_w) << c.w << "x" << c.h;
    EXPECT_EQ(h, c.want_h) << c.w << "x" << c.h;
  }
}

// Each case: the image, the largest side, and either the refusal or the size that comes out.
struct Case {
  std::string name;
  std::string bytes;
  uint32_t side;
  // Compared with the whole message, not searched for within it.
  std::string error;  // empty: success
  // The size is the one after turning, and is read only for successes. Orientation stays 1 for
  // images that carry no EXIF value.
  uint32_t width = 0, height = 0, orientation = 1;
};

std::vector<Case> cases() {
  // A default 16 x 16 PNG plus the given chunks, so that a case differs from the plain one only by
  // its metadata.
  auto png_with = [](std::vector<fx::Chunk> chunks) {
    fx::PngSpec s;
    s.chunks = std::move(chunks);
    return fx::png(s);
  };
  fx::PngSpec deep;
  deep.bit_depth = 16;
  fx::PngSpec grey;
  grey.colour_type = 0;
  fx::JpegSpec turned;
  turned.width = 40;
  turned.height = 30;
  // Orientation 6 swaps the sides: 40 x 30 fitted to 20 is 20 x 15 and comes out as 15 x 20.
  turned.exif = fx::exif(6);
  fx::JpegSpec turned_big_endian = turned;
  turned_big_endian.exif = fx::exif(8, true);
  fx::JpegSpec adobe;
  adobe.icc = fx::adobe_rgb_icc();
  fx::JpegSpec cmyk;
  cmyk.icc = fx::cmyk_icc();
  fx::JpegSpec grey_icc;
  grey_icc.grey = true;
  grey_icc.icc = fx::grey_icc();
  fx::JpegSpec gain_map;
  gain_map.xmp = "<x:xmpmeta><rdf:Description hdrgm:Version=\"1.0\"/></x:xmpmeta>";
  // 8000 x 7000 is 56,000,000 pixels, above `kMaxPixels`; the 6500-row variant below is exactly
  // 52,000,000 and must still pass, which pins the limit as inclusive.
  fx::JpegSpec huge;
  huge.width = 8000;
  huge.height = 7000;
  huge.grey = true;
  huge.fill = fx::solid(90, 90, 90);
  fx::JpegSpec large = huge;
  large.height = 6500;
  fx::WebpSpec webp_turned;
  webp_turned.width = 20;
  webp_turned.height = 10;
  // Drops the six bytes of "Exif\0\0", leaving the bare TIFF block; the JPEG cases keep the
  // prefix, so both forms are covered.
  webp_turned.exif = fx::exif(5).substr(6);
  fx::WebpSpec animated;
  animated.animated = true;
  std::string truncated = png_with({{"tEXt", "Comment\0hi"}});
  // The signature and IHDR take 33 bytes, so the next chunk's length is at 33 to 36 and index 36
  // is its low byte.
  truncated[36] = 0x7f;  // the tEXt chunk's length now runs past the end

  // The two cases that pair gamma 1.0 with a cICP chunk put the chunks in opposite orders: cICP
  // must win over gAMA whichever comes first. Chunk data with zero bytes is given an explicit
  // length, since a plain literal would end at the first zero.
  return {
      {"png", fx::png({}), 512, "", 16, 16},
      {"grey png", fx::png(grey), 8, "", 8, 8},
      {"16-bit png", fx::png(deep), 512, "HDR or high-bit-depth image"},
      {"apng", png_with({{"acTL", std::string("\0\0\0\2\0\0\0\0", 8)}}), 512, "animated image"},
      {"cICP sRGB", png_with({{"cICP", fx::cicp(1, 13, 0, 1)}}), 512, "", 16, 16},
      {"cICP P3", png_with({{"cICP", fx::cicp(12, 13, 0, 1)}}), 512, "", 16, 16},
      {"cICP HDR", png_with({{"cICP", fx::cicp(9, 16, 0, 1)}}), 512, "unsupported PNG color profile"},
      {"cICP short", png_with({{"cICP", fx::cicp(1, 13, 0, 1).substr(0, 3)}}), 512, "unsupported PNG color profile"},
      {"cLLI", png_with({{"cLLI", std::string(8, '\0')}}), 512, "unsupported PNG color profile"},
      {"mDCV", png_with({{"mDCV", std::string(24, '\0')}}), 512, "unsupported PNG color profile"},
      {"gamma 1/2.2", png_with({{"gAMA", fx::gama(45455)}}), 512, "", 16, 16},
      {"gamma 1.0", png_with({{"gAMA", fx::gama(100000)}}), 512, "non-sRGB PNG gamma"},
      {"gamma 1.0 with sRGB cICP", png_with({{"gAMA", fx::gama(100000)}, {"cICP", fx::cicp(1, 13, 0, 1)}}), 512,
       "", 16, 16},
      {"gamma 1.0 with P3 cICP", png_with({{"cICP", fx::cicp(12, 13, 0, 1)}, {"gAMA", fx::gama(100000)}}), 512,
       "", 16, 16},
      {"chunk past the end", truncated, 512, "invalid PNG"},
      {"png eXIf", png_with({{"eXIf", fx::exif(6).substr(6)}}), 512, "", 16, 16, 6},
      {"jpeg orientation 6", fx::jpeg(turned), 20, "", 15, 20, 6},
      {"jpeg orientation 8 big-endian", fx::jpeg(turned_big_endian), 40, "", 30, 40, 8},
      {"jpeg adobe rgb", fx::jpeg(adobe), 512, "", 16, 16},
      {"jpeg cmyk icc", fx::jpeg(cmyk), 512, "unsupported ICC color space"},
      {"jpeg grey icc", fx::jpeg(grey_icc), 512, "unsupported ICC color space"},
      {"jpeg gain map", fx::jpeg(gain_map), 512, "HDR image"},
      {"56,000,000 pixels", fx::jpeg(huge), 512, "MEDIA_LIMIT_EXCEEDED"},
      {"52,000,000 pixels", fx::jpeg(large), 512, "", 512, 416},
      {"webp", fx::webp({}), 512, "", 16, 16},
      {"webp orientation 5", fx::webp(webp_turned), 512, "", 10, 20, 5},
      {"animated webp", fx::webp(animated), 512, "animated image"},
      {"gif", fx::gif(), 512, "unsupported image format"},
      {"side 0", fx::png({}), 0, "MEDIA_LIMIT_EXCEEDED"},
      {"side 2049", fx::png({}), 2049, "MEDIA_LIMIT_EXCEEDED"},
  };
}

TEST(Preview, RefusesOrScales) {
  for (const Case& c : cases()) {
    auto p = kest_media::preview(span_of(c.bytes), c.side);
    if (!c.error.empty()) {
      // An ASSERT leaves the whole test, so the cases after a failing one are not run; the name in
      // the message tells which case it was.
      ASSERT_FALSE(p) << c.name;
      EXPECT_EQ(p.error().message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(p) << c.name << ": " << p.error().chain();
    EXPECT_EQ(p->picture.width, c.width) << c.name;
    EXPECT_EQ(p->picture.height, c.height) << c.name;
    EXPECT_EQ(p->picture.channels, 4u) << c.name;
    // Exactly four bytes a pixel with no row padding, also for grey and JPEG sources.
    EXPECT_EQ(p->picture.pixels.size(), size_t{c.width} * c.height * 4) << c.name;
    EXPECT_EQ(p->orientation, c.orientation) << c.name;
  }
}

// 4000 x 3000 fits 512 as 512 x 384 and is then turned to 384 x 512, while the source size keeps
// the stored order of the sides.
TEST(Preview, StoredSizeIsBeforeOrientation) {
  fx::JpegSpec s;
  s.width = 4000;
  s.height = 3000;
  s.exif = fx::exif(6);
  auto p = kest_media::preview(span_of(fx::jpeg(s)), 512);
  ASSERT_TRUE(p) << p.error().chain();
  EXPECT_EQ(p->picture.width, 384u);
  EXPECT_EQ(p->picture.height, 512u);
  EXPECT_EQ(p->source_width, 4000u);
  EXPECT_EQ(p->source_height, 3000u);
  EXPECT_EQ(p->orientation, 6u);
}

TEST(Preview, InputLimitComesFirst) {
  const std::string bytes = fx::png({});
  // The options are the largest input in bytes, then the side. One byte too few is refused, and
  // the exact size is accepted at the end of the test.
  auto p = kest_media::preview_with(span_of(bytes), {bytes.size() - 1, 64});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "MEDIA_LIMIT_EXCEEDED");
  EXPECT_TRUE(kest_media::is_limit(p.error()));
  EXPECT_TRUE(kest_media::preview_with(span_of(bytes), {bytes.size(), 64}));
}

TEST(Preview, DecoderLimitIsItsOwnKind) {
  // 40000 pixels across: libpng's user limit refuses it before the library's own check.
  fx::PngSpec s;
  // Above `kMaxDimension` (32768) in width alone; the pixel count is far below its own limit.
  s.width = 40000;
  s.height = 1;
  s.fill = fx::solid(1, 2, 3);
  const std::string bytes = fx::png(s);
  auto p = kest_media::preview(span_of(bytes), 64);
  ASSERT_FALSE(p);
  // Only the kind of error is checked, not its message. The next line makes sure that an ordinary
  // failure does not count as a limit.
  EXPECT_TRUE(kest_media::is_limit(p.error())) << p.error().chain();
  EXPECT_FALSE(kest_media::is_limit(kest::Error("invalid PNG")));
}

// The eight orientations of a 3 x 2 picture whose pixels are numbered 0 to 5 in the red channel.
TEST(Orient, TurnsUpright) {
  Picture p{3, 2, 4, {}};
  for (uint8_t i = 0; i < 6; ++i) p.pixels.insert(p.pixels.end(), {i, 0, 0, 255});
  // Writes a picture as its size and the red value of each pixel, such as "3x2:012345". One digit
  // a pixel is enough because the values stop at 5.
  auto reds = [](const Picture& q) {
    std::string s;
    for (size_t i = 0; i < q.pixels.size(); i += 4) s += char('0' + q.pixels[i]);
    return std::to_string(q.width) + "x" + std::to_string(q.height) + ":" + s;
  };
  // 012    stored rows
  // 345
  EXPECT_EQ(reds(kest_media::orient(p, 1)), "3x2:012345");
  EXPECT_EQ(reds(kest_media::orient(p, 2)), "3x2:210543");
  EXPECT_EQ(reds(kest_media::orient(p, 3)), "3x2:543210");
  EXPECT_EQ(reds(kest_media::orient(p, 4)), "3x2:345012");
  // From 5 on the sides are swapped. Orientation 5 mirrors across the main diagonal, so the stored
  // columns 03, 14 and 25 become rows.
  EXPECT_EQ(reds(kest_media::orient(p, 5)), "2x3:031425");
  // A quarter turn clockwise: the left column read upwards, 3 then 0, becomes the top row.
  EXPECT_EQ(reds(kest_media::orient(p, 6)), "2x3:304152");
  EXPECT_EQ(reds(kest_media::orient(p, 7)), "2x3:524130");
  EXPECT_EQ(reds(kest_media::orient(p, 8)), "2x3:251403");
}

TEST(Resample, AveragesAreas) {
  // 4 x 1 to 2 x 1 averages pairs; 3 x 1 to 2 x 1 splits the middle pixel.
  Picture p{4, 1, 4, {0, 0, 0, 255, 100, 0, 0, 255, 200, 0, 0, 255, 250, 0, 0, 255}};
  // (0 + 100) / 2 = 50 and (200 + 250) / 2 = 225; index 4 is the red of the second pixel.
  Picture half = kest_media::resample(p, 2, 1);
  EXPECT_EQ(half.pixels[0], 50);
  EXPECT_EQ(half.pixels[4], 225);
  Picture q{3, 1, 4, {0, 0, 0, 255, 90, 0, 0, 255, 180, 0, 0, 255}};
  Picture two = kest_media::resample(q, 2, 1);
  EXPECT_EQ(two.pixels[0], 30);   // (0 + 90 / 2) / 1.5
  EXPECT_EQ(two.pixels[4], 150);  // (90 / 2 + 180) / 1.5
  // The same averaging down a column: (0 + 90 + 180) / 3 = 90. Alpha is averaged like the other
  // channels and stays 255.
  Picture tall{1, 3, 4, {0, 0, 0, 255, 90, 0, 0, 255, 180, 0, 0, 255}};
  Picture one = kest_media::resample(tall, 1, 1);
  EXPECT_EQ(one.pixels[0], 90);
  EXPECT_EQ(one.pixels[3], 255);
}

TEST(Colour, ConvertsWideGamutsIntoSrgb) {
  // Returns the first pixel of a preview of a uniformly filled image, where scaling leaves the
  // colour alone and only the profile can change it. It uses EXPECT because ASSERT needs a
  // function that returns void.
  auto red = [](std::vector<fx::Chunk> chunks) {
    fx::PngSpec s;
    s.fill = fx::solid(200, 0, 0);
    s.chunks = std::move(chunks);
    auto p = kest_media::preview(span_of(fx::png(s)), 4);
    EXPECT_TRUE(p);
    return std::array<int, 4>{p->picture.pixels[0], p->picture.pixels[1], p->picture.pixels[2],
                              p->picture.pixels[3]};
  };
  const auto plain = red({});
  const auto srgb = red({{"cICP", fx::cicp(1, 13, 0, 1)}});
  const auto p3 = red({{"cICP", fx::cicp(12, 13, 0, 1)}});
  // With no profile the values must pass through unchanged, and an sRGB cICP must give exactly the
  // same.
  EXPECT_EQ(plain, (std::array<int, 4>{200, 0, 0, 255}));
  EXPECT_EQ(srgb, plain);
  // Display P3 red lies outside sRGB: a stronger red, the others clipped.
  EXPECT_GT(p3[0], 210);
  EXPECT_LT(p3[1], 5);
  EXPECT_EQ(p3[3], 255);

  fx::JpegSpec adobe;
  adobe.fill = fx::solid(200, 0, 0);
  // The same pixels with and without the profile. The comparison is relative because JPEG is lossy
  // and need not decode to exactly 200.
  auto without = kest_media::preview(span_of(fx::jpeg(adobe)), 4);
  adobe.icc = fx::adobe_rgb_icc();
  auto with = kest_media::preview(span_of(fx::jpeg(adobe)), 4);
  ASSERT_TRUE(without);
  ASSERT_TRUE(with) << with.error().chain();
  EXPECT_GT(with->picture.pixels[0], without->picture.pixels[0] + 10);
}

TEST(Colour, OversizedIccIsALimit) {
  fx::JpegSpec s;
  // The padding alone is one byte more than `kMaxIccBytes`, so the total is over the limit
  // whatever the size of the real profile.
  s.icc = fx::adobe_rgb_icc() + std::string(1048577, '\0');
  auto p = kest_media::preview(span_of(fx::jpeg(s)), 16);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "MEDIA_LIMIT_EXCEEDED");
}

TEST(Encode, LosslessWebpReadsBackExactly) {
  kest::files::TemporaryDirectory dir = *kest::files::TemporaryDirectory::create();
  auto p = kest_media::preview(span_of(fx::png({})), 512);
  ASSERT_TRUE(p);
  // Index 3 is the first pixel's alpha, so the exact comparison below also covers a translucent
  // pixel.
  p->picture.pixels[3] = 10;  // some alpha
  auto webp = kest_media::encode_webp_lossless(p->picture);
  ASSERT_TRUE(webp) << webp.error().chain();
  write(dir.path() / "t.webp", *webp);
  const std::string info = run("webpinfo '" + (dir.path() / "t.webp").string() + "'");
  EXPECT_NE(info.find("Width: 16"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 16"), std::string::npos) << info;
  EXPECT_NE(info.find("Format: Lossless"), std::string::npos) << info;
  run("dwebp -quiet -pam '" + (dir.path() / "t.webp").string() + "' -o '" + (dir.path() / "t.pam").string() + "'");
  std::ifstream in(dir.path() / "t.pam", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  const std::string pam = s.str();
  const size_t end = pam.find("ENDHDR\n");
  // Without this check a missing header would make `end + 7` wrap round to 6 and compare unrelated
  // bytes.
  ASSERT_NE(end, std::string::npos);
  // The marker is 7 bytes long, and raw RGBA samples follow it, in the same layout as the picture.
  EXPECT_EQ(pam.substr(end + 7), std::string(p->picture.pixels.begin(), p->picture.pixels.end()));
}

TEST(Encode, JpegReadsBackWithDjpeg) {
  kest::files::TemporaryDirectory dir = *kest::files::TemporaryDirectory::create();
  // Neither 33 nor 17 is a multiple of 8, so the encoder has to deal with partly filled blocks at
  // the right and bottom edges.
  Picture rgb{33, 17, 3, std::vector<uint8_t>(33 * 17 * 3, 128)};
  for (int quality : {85, 70}) {
    auto jpeg = kest_media::encode_jpeg(rgb, quality);
    ASSERT_TRUE(jpeg) << jpeg.error().chain();
    write(dir.path() / "t.jpg", *jpeg);
    const std::string ppm = run("djpeg -pnm '" + (dir.path() / "t.jpg").string() + "'");
    // The ten characters are the P6 (colour) mark, the size and the first digit of the maximum
    // value. Pixels are not compared, as the format is lossy.
    EXPECT_EQ(ppm.substr(0, 10), "P6\n33 17\n2") << quality;
  }
}

TEST(Recipe, NamesTheLibrariesAndTheRecipe) {
  const std::string& r = kest_media::recipe();
  // `rfind` with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(r.rfind("libpng-1.6.", 0), 0u) << r;
  EXPECT_NE(r.find("+libjpeg-turbo-2."), std::string::npos) << r;
  EXPECT_NE(r.find("+libwebp-1."), std::string::npos) << r;
  EXPECT_NE(r.find("+lcms2-2."), std::string::npos) << r;
  EXPECT_TRUE(r.ends_with("+thumbhash-kest-1+thumbnail-2")) << r;
  // The same address both times: the text is kept, and callers may hold the reference between
  // calls.
  EXPECT_EQ(&r, &kest_media::recipe());
}

}  // namespace
