/*
 * Makes small PNG, JPEG, WebP and GIF files, EXIF blocks and ICC profiles as byte strings in
 * memory. The PNG, JPEG and WebP writers take a spec, ask its Fill for the colour of each pixel
 * and use the gradient when none is set. Metadata from the spec is then added in the way each
 * format wants: chunks spliced into the finished PNG, markers written ahead of the JPEG scanlines,
 * and a mux step around the still WebP. Buffers allocated by the libraries are copied into a
 * string and freed before returning.
 */
#include "fixtures.h"

#include <csetjmp>
#include <cstring>
#include <stdexcept>

#include <jpeglib.h>
#include <lcms2.h>
#include <png.h>
#include <webp/encode.h>
#include <webp/mux.h>
#include <zlib.h>

namespace kest_media::fixtures {

namespace {

// Most significant byte first, as PNG stores its integers: 100000 is 0x000186A0 and gives 00 01 86
// A0.
std::string big32(uint32_t v) {
  return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// The length counts the data alone, while the CRC covers type and data but not the length. Four
// bytes of data thus make a chunk of 4 + 4 + 4 + 4 = 16 bytes.
std::string chunk_bytes(const Chunk& c) {
  std::string body = c.type + c.data;
  const uint32_t crc = ::crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size());
  return big32(static_cast<uint32_t>(c.data.size())) + body + big32(crc);
}

// libpng's write callback; the io pointer is the output string given to png_set_write_fn.
void append(png_structp png, png_bytep data, size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}
// Has nothing to do for a string, but must be passed: for a null callback libpng falls back to its
// stdio flush, which would take the string for a FILE.
void flush(png_structp) {}

}  // namespace

// Red runs along x and green along y, both reaching 255 at the far edge: at width 16, x = 15 gives
// 15 * 255 / 15 = 255. The max keeps a picture one pixel wide or high from dividing by zero.
Fill gradient(uint32_t width, uint32_t height) {
  return [width, height](uint32_t x, uint32_t y) {
    return std::array<uint8_t, 4>{uint8_t(x * 255 / std::max(1u, width - 1)),
                                  uint8_t(y * 255 / std::max(1u, height - 1)), uint8_t((x + y) * 7 % 256), 255};
  };
}

Fill solid(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  return [=](uint32_t, uint32_t) { return std::array<uint8_t, 4>{r, g, b, a}; };
}

std::string png(const PngSpec& spec) {
  const Fill fill = spec.fill ? spec.fill : gradient(spec.width, spec.height);
  std::string out;
  png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(p);
  // libpng reports errors by jumping here, so this has to follow the creation of p and come before
  // the calls that write.
  if (setjmp(png_jmpbuf(p))) throw std::runtime_error("png fixture");
  png_set_write_fn(p, &out, append, flush);
  png_set_compression_level(p, 1);
  png_set_IHDR(p, info, spec.width, spec.height, spec.bit_depth, spec.colour_type, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(p, info);
  // Samples in a pixel by libpng colour type: 0 gives 1, 4 gives 2, 2 gives 3, and other values
  // count as RGBA.
  const int channels = spec.colour_type == 0 ? 1 : spec.colour_type == 4 ? 2 : spec.colour_type == 2 ? 3 : 4;
  const int bytes = spec.bit_depth / 8;
  std::vector<uint8_t> row(size_t{spec.width} * channels * bytes);
  for (uint32_t y = 0; y < spec.height; ++y) {
    for (uint32_t x = 0; x < spec.width; ++x) {
      const auto c = fill(x, y);
      uint8_t values[4];
      // Grey pictures take the red value of the fill as their grey, and grey with alpha adds the
      // fill's fourth value.
      switch (channels) {
        case 1: values[0] = c[0]; break;
        case 2: values[0] = c[0]; values[1] = c[3]; break;
        case 3: std::memcpy(values, c.data(), 3); break;
        default: std::memcpy(values, c.data(), 4);
      }
      // At 16 bits the same byte is written twice, so 0xAB becomes 0xABAB. This scales 0 to 255
      // exactly onto 0 to 65535 and makes the byte order irrelevant.
      for (int k = 0; k < channels; ++k)
        for (int b = 0; b < bytes; ++b) row[(size_t{x} * channels + k) * bytes + b] = values[k];
    }
    png_write_row(p, row.data());
  }
  png_write_end(p, info);
  png_destroy_write_struct(&p, &info);
  // The chunks go right after the signature and IHDR (8 + 25 bytes).
  std::string extra;
  for (const Chunk& c : spec.chunks) extra += chunk_bytes(c);
  // IHDR takes 4 length, 4 type, 13 data and 4 CRC bytes, which with the 8 of the signature makes
  // offset 33. Here the chunks keep their order in the spec and come before the image data, as
  // colour chunks must.
  out.insert(33, extra);
  return out;
}

namespace {
// The manager comes first so that the pointer libjpeg passes back can be cast to this struct.
struct JpegFail {
  jpeg_error_mgr m;
  jmp_buf jump;
};
void jpeg_fixture_fail(j_common_ptr c) { longjmp(reinterpret_cast<JpegFail*>(c->err)->jump, 1); }
}  // namespace

std::string jpeg(const JpegSpec& spec) {
  const Fill fill = spec.fill ? spec.fill : gradient(spec.width, spec.height);
  jpeg_compress_struct c;
  JpegFail e;
  c.err = jpeg_std_error(&e.m);
  e.m.error_exit = jpeg_fixture_fail;
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  if (setjmp(e.jump)) throw std::runtime_error("jpeg fixture");
  jpeg_create_compress(&c);
  jpeg_mem_dest(&c, &mem, &size);
  c.image_width = spec.width;
  c.image_height = spec.height;
  c.input_components = spec.grey ? 1 : 3;
  c.in_color_space = spec.grey ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, spec.quality, TRUE);
  jpeg_start_compress(&c, TRUE);
  // Markers have to be written after jpeg_start_compress and before the first scanline.
  if (spec.exif)
    jpeg_write_marker(&c, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(spec.exif->data()), spec.exif->size());
  if (spec.xmp) {
    // The identifier of an XMP segment ends in a NUL, added as a separate character because
    // conversion from a C string would stop before it.
    const std::string packet = std::string("http://ns.adobe.com/xap/1.0/") + '\0' + *spec.xmp;
    jpeg_write_marker(&c, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(packet.data()), packet.size());
  }
  if (spec.icc)
    jpeg_write_icc_profile(&c, reinterpret_cast<const JOCTET*>(spec.icc->data()), spec.icc->size());
  std::vector<uint8_t> row(size_t{spec.width} * c.input_components);
  while (c.next_scanline < c.image_height) {
    const uint32_t y = c.next_scanline;
    for (uint32_t x = 0; x < spec.width; ++x) {
      const auto px = fill(x, y);
      // A grey picture has one sample a pixel and uses the red value of the fill.
      if (spec.grey) {
        row[x] = px[0];
      } else {
        std::memcpy(&row[x * 3], px.data(), 3);
      }
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&c, rows, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::string out(reinterpret_cast<const char*>(mem), size);
  std::free(mem);
  return out;
}

namespace {
// Rows from the top without padding: at width 16, pixel (3, 2) starts at (2 * 16 + 3) * 4 = 140.
std::vector<uint8_t> rgba_of(uint32_t w, uint32_t h, const Fill& fill) {
  std::vector<uint8_t> px(size_t{w} * h * 4);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) std::memcpy(&px[(size_t{y} * w + x) * 4], fill(x, y).data(), 4);
  return px;
}
}  // namespace

std::string webp(const WebpSpec& spec) {
  const Fill fill = spec.fill ? spec.fill : gradient(spec.width, spec.height);
  const int w = int(spec.width), h = int(spec.height);
  // The animated form returns from this branch, so lossless and exif have no effect on it.
  if (spec.animated) {
    WebPAnimEncoderOptions options;
    WebPAnimEncoderOptionsInit(&options);
    WebPAnimEncoder* enc = WebPAnimEncoderNew(w, h, &options);
    WebPConfig config;
    WebPConfigInit(&config);
    // Frame 0 shows the fill from 0 ms and frame 1 a plain green from 100 ms. The pictures must
    // differ, because the encoder merges identical frames.
    for (int frame = 0; frame < 2; ++frame) {
      WebPPicture pic;
      WebPPictureInit(&pic);
      pic.width = w;
      pic.height = h;
      pic.use_argb = 1;
      auto px = rgba_of(spec.width, spec.height, frame ? solid(10, 200, 30) : fill);
      WebPPictureImportRGBA(&pic, px.data(), w * 4);
      WebPAnimEncoderAdd(enc, &pic, frame * 100, &config);
      WebPPictureFree(&pic);
    }
    // A null picture marks the end of the animation; its timestamp of 200 ms gives the second
    // frame a duration of 100 ms.
    WebPAnimEncoderAdd(enc, nullptr, 200, nullptr);
    WebPData data;
    WebPDataInit(&data);
    WebPAnimEncoderAssemble(enc, &data);
    std::string out(reinterpret_cast<const char*>(data.bytes), data.size);
    WebPDataClear(&data);
    WebPAnimEncoderDelete(enc);
    return out;
  }
  auto px = rgba_of(spec.width, spec.height, fill);
  uint8_t* bytes = nullptr;
  const size_t size = spec.lossless ? WebPEncodeLosslessRGBA(px.data(), w, h, w * 4, &bytes)
                                    : WebPEncodeRGBA(px.data(), w, h, w * 4, 90, &bytes);
  std::string out(reinterpret_cast<const char*>(bytes), size);
  WebPFree(bytes);
  if (!spec.exif) return out;
  WebPData image{reinterpret_cast<const uint8_t*>(out.data()), out.size()};
  // The 1 asks the mux to copy the image, so it does not depend on out staying alive. Muxing is
  // needed because the simple encoders write no metadata.
  WebPMux* mux = WebPMuxCreate(&image, 1);
  WebPData exif{reinterpret_cast<const uint8_t*>(spec.exif->data()), spec.exif->size()};
  WebPMuxSetChunk(mux, "EXIF", &exif, 1);
  WebPData assembled;
  WebPMuxAssemble(mux, &assembled);
  std::string with(reinterpret_cast<const char*>(assembled.bytes), assembled.size);
  WebPDataClear(&assembled);
  WebPMuxDelete(mux);
  return with;
}

std::string exif(uint16_t orientation, bool big_endian) {
  std::string t;
  // Writes in the chosen byte order: 0x0112 becomes 01 12 in big-endian and 12 01 in
  // little-endian.
  auto u16 = [&](uint16_t v) {
    if (big_endian) {
      t += char(v >> 8);
      t += char(v);
    } else {
      t += char(v);
      t += char(v >> 8);
    }
  };
  // The order of the two halves has to follow the byte order as well, not just the bytes inside
  // each half.
  auto u32 = [&](uint32_t v) {
    if (big_endian) {
      u16(uint16_t(v >> 16));
      u16(uint16_t(v));
    } else {
      u16(uint16_t(v));
      u16(uint16_t(v >> 16));
    }
  };
  t += big_endian ? "MM" : "II";
  u16(42);
  // The offset of IFD0, counted from the byte-order mark and not from "Exif": 2 + 2 + 4 = 8.
  u32(8);
  u16(1);       // one entry
  u16(0x0112);  // orientation
  u16(3);       // SHORT
  u32(1);
  // The value field is four bytes wide and a SHORT sits at its start in either byte order. Writing
  // the orientation with u32 would put it at the wrong end in big-endian.
  u16(orientation);
  u16(0);
  u32(0);  // no next IFD
  // The explicit length keeps the two NULs, at which the plain literal would be cut off.
  return std::string("Exif\0\0", 6) + t;
}

std::string cicp(uint8_t primaries, uint8_t transfer, uint8_t matrix, uint8_t full_range) {
  return std::string{char(primaries), char(transfer), char(matrix), char(full_range)};
}

// For example 45455, a gamma of 1 / 2.2, gives 00 00 B1 8F.
std::string gama(uint32_t value) { return big32(value); }

namespace {
// Takes ownership of p and closes it. The first save, without a buffer, only reports the size; the
// second fills the string.
std::string saved(cmsHPROFILE p) {
  cmsUInt32Number size = 0;
  cmsSaveProfileToMem(p, nullptr, &size);
  std::string out(size, '\0');
  cmsSaveProfileToMem(p, out.data(), &size);
  cmsCloseProfile(p);
  return out;
}
}  // namespace

std::string adobe_rgb_icc() {
  const cmsCIExyY white{0.3127, 0.3290, 1.0};
  const cmsCIExyYTRIPLE primaries{{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}};
  // The exponent is 563 / 256 exactly, so it fits the 8.8 fixed-point gamma of an ICC profile
  // without rounding.
  cmsToneCurve* g = cmsBuildGamma(nullptr, 2.19921875);
  cmsToneCurve* curves[3] = {g, g, g};
  cmsHPROFILE p = cmsCreateRGBProfile(&white, &primaries, curves);
  // The profile keeps its own copies of the curve, so the one handle shared by all three channels
  // is freed once.
  cmsFreeToneCurve(g);
  return saved(p);
}

std::string grey_icc() {
  cmsToneCurve* g = cmsBuildGamma(nullptr, 2.2);
  cmsHPROFILE p = cmsCreateGrayProfile(cmsD50_xyY(), g);
  cmsFreeToneCurve(g);
  return saved(p);
}

std::string cmyk_icc() {
  // A profile whose header names CMYK data, enough for the colour-space check.
  cmsHPROFILE p = cmsCreate_sRGBProfile();
  // Changes the header field alone; the tags are still those of the sRGB profile.
  cmsSetColorSpace(p, cmsSigCmykData);
  return saved(p);
}

std::string gif() {
  static const unsigned char bytes[] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 1, 0, 1, 0, 0x80, 0, 0, 0, 0, 0,
                                        0xff, 0xff, 0xff, 0x21, 0xf9, 4, 0, 0, 0, 0, 0, 0x2c, 0, 0, 0, 0,
                                        1, 0, 1, 0, 0, 2, 2, 0x44, 1, 0, 0x3b};
  // The length is passed because the data holds zero bytes, at which a C string would end.
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

}  // namespace kest_media::fixtures
