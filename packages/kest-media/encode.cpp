// The JPEG and lossless WebP encoders, and the recipe identifier.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <jpeglib.h>
#include <lcms2.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include "media.h"

namespace kest_media {

namespace {

// manager must stay the first member: libjpeg hands back a pointer to it, and fail_jpeg casts that
// to the whole struct.
struct JpegErrors {
  jpeg_error_mgr manager;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = {};
};

// Replaces libjpeg's default handler, which exits the process. libjpeg does not expect it to
// return, so it stores the text and jumps back into run_jpeg.
void fail_jpeg(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<JpegErrors*>(cinfo->err);
  e->manager.format_message(cinfo, e->message);
  longjmp(e->jump, 1);
}

// Owns what must be released on success and failure alike. created guards the destroy call when
// creation itself failed, and out is memory that libjpeg allocated with malloc.
struct JpegEncoder {
  jpeg_compress_struct cinfo;
  JpegErrors errors;
  unsigned char* out = nullptr;
  unsigned long size = 0;
  bool created = false;
  ~JpegEncoder() {
    if (created) jpeg_destroy_compress(&cinfo);
    std::free(out);
  }
};

// longjmp runs no destructors, so this function holds only plain locals and leaves everything that
// needs cleanup in the caller's JpegEncoder.
bool run_jpeg(JpegEncoder* e, const Picture* rgb, int quality) {
  if (setjmp(e->errors.jump)) return false;
  jpeg_create_compress(&e->cinfo);
  e->created = true;
  jpeg_mem_dest(&e->cinfo, &e->out, &e->size);
  e->cinfo.image_width = rgb->width;
  e->cinfo.image_height = rgb->height;
  e->cinfo.input_components = 3;
  e->cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&e->cinfo);
  jpeg_set_quality(&e->cinfo, quality, TRUE);
  jpeg_start_compress(&e->cinfo, TRUE);
  const size_t stride = size_t{rgb->width} * 3;
  while (e->cinfo.next_scanline < e->cinfo.image_height) {
    // The cast only satisfies libjpeg's non-const row type. next_scanline advances with each
    // write; at width 10 the stride is 30, so row 2 starts at byte 60.
    JSAMPROW row[1] = {const_cast<uint8_t*>(rgb->pixels.data()) + e->cinfo.next_scanline * stride};
    jpeg_write_scanlines(&e->cinfo, row, 1);
  }
  jpeg_finish_compress(&e->cinfo);
  return true;
}

// Unpacks a version with one byte for each part: 0x010203 becomes "1.2.3".
std::string dotted(int v) {
  return std::to_string((v >> 16) & 0xff) + "." + std::to_string((v >> 8) & 0xff) + "." + std::to_string(v & 0xff);
}

// Two steps are needed because # does not expand its argument; the outer macro expands the version
// first and the inner one quotes it.
#define KEST_MEDIA_TEXT_(x) #x
#define KEST_MEDIA_TEXT(x) KEST_MEDIA_TEXT_(x)

}  // namespace

kest::Result<std::string> encode_jpeg(const Picture& rgb, int quality) {
  if (rgb.channels != 3 || rgb.width == 0 || rgb.height == 0) return kest::fail("JPEG: the picture is not RGB");
  auto e = std::make_unique<JpegEncoder>();
  // The error manager must be in place before run_jpeg, since jpeg_create_compress can already
  // report an error through it.
  e->cinfo.err = jpeg_std_error(&e->errors.manager);
  e->errors.manager.error_exit = fail_jpeg;
  if (!run_jpeg(e.get(), &rgb, quality)) return kest::fail(std::string("JPEG: ") + e->errors.message);
  return std::string(reinterpret_cast<const char*>(e->out), e->size);
}

kest::Result<std::string> encode_webp_lossless(const Picture& rgba) {
  if (rgba.channels != 4 || rgba.width == 0 || rgba.height == 0) return kest::fail("WebP: the picture is not RGBA");
  uint8_t* out = nullptr;
  const size_t size = WebPEncodeLosslessRGBA(rgba.pixels.data(), static_cast<int>(rgba.width),
                                             static_cast<int>(rgba.height), static_cast<int>(rgba.width * 4), &out);
  if (size == 0) {
    WebPFree(out);
    return kest::fail("WebP: the picture could not be encoded");
  }
  std::string bytes(reinterpret_cast<const char*>(out), size);
  WebPFree(out);
  return bytes;
}

// Built once, on the first call. lcms2 encodes its version as a number: 2120 gives 2120 / 1000 = 2
// and 2120 % 1000 / 10 = 12, so "2.12".
const std::string& recipe() {
  // libjpeg-turbo 2.1 has no call that reports its version; its header's version stands in.
  static const std::string text = "libpng-" + std::string(png_get_libpng_ver(nullptr)) + "+libjpeg-turbo-" +
                                  KEST_MEDIA_TEXT(LIBJPEG_TURBO_VERSION) + "+libwebp-" +
                                  dotted(WebPGetDecoderVersion()) + "+lcms2-" +
                                  std::to_string(cmsGetEncodedCMMversion() / 1000) + "." +
                                  std::to_string(cmsGetEncodedCMMversion() % 1000 / 10) +
                                  "+thumbhash-kest-1+thumbnail-2";
  return text;
}

}  // namespace kest_media
