// The preview pipeline: limits, detection, the PNG chunk walk, the three decoders
// (each fed from memory through an 8 KiB buffer), one resample straight from the
// decode to the target size, the orientation and the colour conversion.
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include <jpeglib.h>
#include <jerror.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include "colour.h"
#include "media.h"
#include "metadata.h"
#include "resampler.h"

namespace kest_media {

namespace {

// is_limit() recognises this refusal by its text, so the string here and the one compared there
// must change together.
kest::unexpected<kest::Error> limit() { return kest::fail(kest::Error::with_code("MEDIA_LIMIT_EXCEEDED")); }

// What a decoder learned before decoding pixels.
struct Header {
  uint32_t width = 0;
  uint32_t height = 0;
  // Starts out true, and decode_webp() leaves it so; the PNG and JPEG decoders set it from the
  // sample depth.
  bool eight_bit_layout = true;  // grey, grey+alpha, RGB or RGBA at 8 bits a sample
  // Stays empty when no orientation was found, which preview_with() treats as 1.
  std::optional<uint32_t> exif_orientation;
  std::vector<uint8_t> icc;
  bool gain_map = false;
};

// Steps shared by the decoders once the header is read, in their fixed order.
kest::Result<std::pair<uint32_t, uint32_t>> check_header(const Header& h, uint32_t side) {
  // Size comes first, so an image that is both oversized and HDR is reported as a limit. The
  // product is taken in 64 bits because 65536 x 65536 would wrap to 0 in 32. The decoders call
  // this before they allocate any row or image buffer, so those allocations are bounded by these
  // constants.
  if (h.width < 1 || h.height < 1 || h.width > kMaxDimension || h.height > kMaxDimension ||
      uint64_t{h.width} * h.height > kMaxPixels)
    return limit();
  if (!h.eight_bit_layout) return kest::fail("HDR or high-bit-depth image");
  if (h.gain_map) return kest::fail("HDR image");
  return fit(h.width, h.height, side);
}

// The header keeps the source dimensions even though the picture is already scaled; preview_with()
// reports both.
struct Decoded {
  Header header;
  Picture picture;  // at the target size, before orientation
};

// ---------------------------------------------------------------------------------
// PNG

struct PngReader {
  // A view of the caller's bytes, which must stay alive until decoding ends.
  std::span<const uint8_t> bytes;
  size_t at = 0;
  uint8_t buffer[kReadBufferBytes];
  // Bytes from `used` up to `buffered` are still to be handed out; the two being equal means the
  // buffer is drained, which is also the starting state.
  size_t buffered = 0, used = 0;
  char error[256] = {};
  char warning[256] = {};  // libpng names a broken limit in a warning before its error
};

// libpng expects exactly `length` bytes or an error, so one request may span several refills. With
// 100 bytes left in the buffer and 300 wanted, the loop copies 100, refills, then copies 200.
void png_read(png_structp png, png_bytep out, size_t length) {
  auto* r = static_cast<PngReader*>(png_get_io_ptr(png));
  while (length > 0) {
    if (r->used == r->buffered) {
      r->buffered = std::min(sizeof r->buffer, r->bytes.size() - r->at);
      // png_error() does not return: it ends in png_fail(), which jumps out. Without it an
      // exhausted input would loop here forever.
      if (r->buffered == 0) png_error(png, "unexpected end of PNG data");
      std::memcpy(r->buffer, r->bytes.data() + r->at, r->buffered);
      r->at += r->buffered;
      r->used = 0;
    }
    const size_t n = std::min(length, r->buffered - r->used);
    std::memcpy(out, r->buffer + r->used, n);
    r->used += n;
    out += n;
    length -= n;
  }
}

// libpng requires its error handler not to return. The message is copied into the reader first,
// because the jump abandons the frames that led here, and the reader is what png_error_of() reads
// afterwards.
void png_fail(png_structp png, png_const_charp message) {
  auto* r = static_cast<PngReader*>(png_get_error_ptr(png));
  std::snprintf(r->error, sizeof r->error, "%s", message);
  png_longjmp(png, 1);
}

// Each warning overwrites the one before, so after a failure this holds the last warning given.
// Decoding goes on after a warning.
void png_note(png_structp png, png_const_charp message) {
  auto* r = static_cast<PngReader*>(png_get_error_ptr(png));
  std::snprintf(r->warning, sizeof r->warning, "%s", message);
}

struct PngHandles {
  png_structp png = nullptr;
  png_infop info = nullptr;
  // Runs on each early return of decode_png(), including those with no info struct yet, hence the
  // null check on `info`.
  ~PngHandles() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

// Sorts libpng failures by their wording, as libpng gives no error codes. A match gets
// kDecoderLimitCode, which is_limit() looks for; anything else is a plain decoding error.
kest::Error png_error_of(const PngReader& r) {
  const std::string_view text(r.error), warning(r.warning);
  auto names_limit = [](std::string_view t) {
    return t.find("limit") != t.npos || t.find("too large") != t.npos || t.find("memory") != t.npos;
  };
  // For a picture wider than the user limit the error says just "Invalid IHDR data" and the reason
  // is in the warning, so the warning is consulted for that one text. Other errors are judged by
  // their own words, so an unrelated earlier warning cannot turn them into limits.
  if (names_limit(text) || (text == "Invalid IHDR data" && names_limit(warning)))
    return kest::Error("PNG: " + std::string(text) + (warning.empty() ? "" : ": " + std::string(warning)))
        .set_code(kDecoderLimitCode);
  return kest::Error("PNG: " + std::string(text));
}

// Reads the header; on a libpng error returns false and leaves the message in the reader.
bool png_header(png_structp png, png_infop info) {
  // setjmp() must be called in a frame that is still active when libpng fails, so each group of
  // libpng reads has its own. The jump skips destructors, which is why this function and
  // png_rows() own no C++ objects and take buffers from the caller.
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  return true;
}

// `row` serves the plain case and `whole` the interlaced one; `whole` must hold stride x height
// bytes when passes is above 1 and is not touched otherwise.
bool png_rows(png_structp png, png_infop info, uint8_t* row, uint32_t height, int passes, AreaResampler* sink,
              std::vector<uint8_t>* whole, size_t stride) {
  if (setjmp(png_jmpbuf(png))) return false;
  if (passes > 1) {
    // Interlaced: every pass touches every row, so the rows are gathered first.
    for (int p = 0; p < passes; ++p)
      for (uint32_t y = 0; y < height; ++y) png_read_row(png, whole->data() + y * stride, nullptr);
    // The resampler accepts each row once, top to bottom, so it is fed only after the last pass
    // has completed the image.
    for (uint32_t y = 0; y < height; ++y) sink->push_row(whole->data() + y * stride);
  } else {
    for (uint32_t y = 0; y < height; ++y) {
      png_read_row(png, row, nullptr);
      sink->push_row(row);
    }
  }
  return true;
}

kest::Result<Decoded> decode_png(std::span<const uint8_t> bytes, const PngChunks& chunks, uint32_t side) {
  // Declared before the handles so that it is destroyed after them: libpng keeps a raw pointer to
  // it for reading and for errors.
  auto reader = std::make_unique<PngReader>();
  reader->bytes = bytes;
  PngHandles h;
  h.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, reader.get(), png_fail, png_note);
  if (!h.png) return kest::fail("PNG: cannot start the decoder");
  h.info = png_create_info_struct(h.png);
  if (!h.info) return kest::fail("PNG: cannot start the decoder");
  png_set_read_fn(h.png, reader.get(), png_read);
  // Makes libpng itself refuse oversized dimensions while it parses the header, ahead of
  // check_header(), which adds the pixel count.
  png_set_user_limits(h.png, kMaxDimension, kMaxDimension);
  png_set_chunk_malloc_max(h.png, kMaxDecoderBytes);
  // Reading the info stops at the image data, so everything up to the row setup below works
  // without a decoded pixel.
  if (!png_header(h.png, h.info)) return kest::fail(png_error_of(*reader));

  if (chunks.animated) return kest::fail("animated image");
  // The gamma is stored in units of 1/100000, so 45455 is 0.45455 and passes, while 100000
  // (linear) is refused. It is ignored when the file has a cICP profile, which takes precedence.
  if (chunks.cicp == SourceProfile::none && chunks.gamma) {
    const double gamma = *chunks.gamma / 100000.0;
    if (std::abs(gamma - 0.45455) > 0.0001) return kest::fail("non-sRGB PNG gamma");
  }

  Decoded out;
  Header& hd = out.header;
  hd.width = png_get_image_width(h.png, h.info);
  hd.height = png_get_image_height(h.png, h.info);
  const int depth = png_get_bit_depth(h.png, h.info);
  const int type = png_get_color_type(h.png, h.info);
  // Depths 1, 2 and 4 pass too, since png_set_expand() widens them to 8; 16 is refused by
  // check_header().
  hd.eight_bit_layout = depth <= 8;
  png_uint_32 exif_length = 0;
  png_bytep exif = nullptr;
  if (png_get_eXIf_1(h.png, h.info, &exif_length, &exif) && exif)
    hd.exif_orientation = exif_orientation({exif, exif_length});
  png_charp icc_name = nullptr;
  int compression = 0;
  png_bytep icc = nullptr;
  png_uint_32 icc_length = 0;
  // The profile belongs to the info struct and is freed with it, so it is copied into the header,
  // which outlives this function.
  if (png_get_iCCP(h.png, h.info, &icc_name, &compression, &icc, &icc_length) && icc)
    hd.icc.assign(icc, icc + icc_length);
  png_textp texts = nullptr;
  int count = 0;
  png_get_text(h.png, h.info, &texts, &count);
  for (int i = 0; i < count; ++i)
    if (std::strcmp(texts[i].key, "XML:com.adobe.xmp") == 0) {
      // libpng puts the length of an iTXt text in itxt_length and leaves text_length 0; for the
      // other text chunks it is the reverse.
      const size_t n = texts[i].itxt_length ? texts[i].itxt_length : texts[i].text_length;
      if (xmp_marks_gain_map({reinterpret_cast<const uint8_t*>(texts[i].text), n})) hd.gain_map = true;
    }
  auto [tw, th] = TRY(check_header(hd, side));

  // Every layout becomes 8-bit RGBA.
  png_set_expand(h.png);
  if (type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(h.png);
  // Adds an opaque fourth byte to rows without alpha only; alpha from the file, or from
  // transparency expanded above, is kept.
  png_set_filler(h.png, 0xff, PNG_FILLER_AFTER);
  const int passes = png_set_interlace_handling(h.png);
  png_read_update_info(h.png, h.info);
  const size_t stride = size_t{hd.width} * 4;
  // Confirms that the transforms gave four bytes a pixel. The row buffers and the resampler are
  // sized from this stride, so a wider row would write past them.
  if (png_get_rowbytes(h.png, h.info) != stride) return kest::fail("PNG: unexpected row layout");
  std::vector<uint8_t> row(stride);
  std::vector<uint8_t> whole;
  // Only an interlaced file pays for a full-size buffer; others need one row.
  if (passes > 1) whole.resize(stride * hd.height);
  AreaResampler sink(hd.width, hd.height, 4, tw, th);
  if (!png_rows(h.png, h.info, row.data(), hd.height, passes, &sink, &whole, stride))
    return kest::fail(png_error_of(*reader));
  out.picture = std::move(sink).finish();
  return out;
}

// ---------------------------------------------------------------------------------
// JPEG

struct JpegSource {
  // Must stay the first member: libjpeg hands back a pointer to the manager, and the callbacks
  // cast it to the whole JpegSource.
  jpeg_source_mgr manager;
  std::span<const uint8_t> bytes;
  size_t at = 0;
  JOCTET buffer[kReadBufferBytes];
};

void jpeg_init(j_decompress_ptr) {}
void jpeg_term(j_decompress_ptr) {}

// Called when libjpeg has used up the buffer. It returns TRUE even at the end of input, since
// FALSE would mean "suspend and retry later", which these callers do not handle.
boolean jpeg_fill(j_decompress_ptr cinfo) {
  auto* s = reinterpret_cast<JpegSource*>(cinfo->src);
  size_t n = std::min(sizeof s->buffer, s->bytes.size() - s->at);
  if (n == 0) {
    // A truncated file ends in a made-up end marker, as the library's own readers do.
    WARNMS(cinfo, JWRN_JPEG_EOF);
    s->buffer[0] = 0xFF;
    s->buffer[1] = JPEG_EOI;
    n = 2;
  } else {
    std::memcpy(s->buffer, s->bytes.data() + s->at, n);
    s->at += n;
  }
  s->manager.next_input_byte = s->buffer;
  s->manager.bytes_in_buffer = n;
  return TRUE;
}

// Skips may run past the buffer, so whole buffers are dropped and refilled. With 100 bytes
// buffered and 250 to skip, 100 are dropped, then 150 are taken from the next fill. Past the end
// of input each fill still supplies two bytes, so the loop ends.
void jpeg_skip(j_decompress_ptr cinfo, long count) {
  auto* s = reinterpret_cast<JpegSource*>(cinfo->src);
  while (count > 0) {
    if (static_cast<size_t>(count) <= s->manager.bytes_in_buffer) {
      s->manager.next_input_byte += count;
      s->manager.bytes_in_buffer -= count;
      return;
    }
    count -= static_cast<long>(s->manager.bytes_in_buffer);
    s->manager.bytes_in_buffer = 0;
    jpeg_fill(cinfo);
  }
}

struct JpegErrors {
  // First member for the same reason as in JpegSource: jpeg_fail() casts cinfo->err back to this
  // type.
  jpeg_error_mgr manager;
  jmp_buf jump;
  int code = 0;
  char message[JMSG_LENGTH_MAX] = {};
};

// Replaces the library's default, which would exit the process. Code and text are saved before the
// jump, for jpeg_error_of().
void jpeg_fail(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<JpegErrors*>(cinfo->err);
  e->code = e->manager.msg_code;
  e->manager.format_message(cinfo, e->message);
  longjmp(e->jump, 1);
}

void jpeg_quiet(j_common_ptr, int) {}

struct JpegState {
  jpeg_decompress_struct cinfo;
  JpegErrors errors;
  JpegSource source;
  // Set once creation has succeeded, so the destructor does not destroy a struct that was never
  // set up.
  bool created = false;
  ~JpegState() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

kest::Error jpeg_error_of(const JpegErrors& e) {
  if (e.code == JERR_OUT_OF_MEMORY || e.code == JERR_NO_BACKING_STORE || e.code == JERR_IMAGE_TOO_BIG ||
      e.code == JERR_WIDTH_OVERFLOW)
    return kest::Error(std::string("JPEG: ") + e.message).set_code(kDecoderLimitCode);
  return kest::Error(std::string("JPEG: ") + e.message);
}

// As with PNG, each libjpeg stage sets its own jump target, because the previous function's frame
// is gone.
bool jpeg_header(JpegState* s) {
  if (setjmp(s->errors.jump)) return false;
  jpeg_create_decompress(&s->cinfo);
  s->created = true;
  // `mem` exists only after creation, and creation clears `src`, so both are set here and not in
  // decode_jpeg().
  s->cinfo.mem->max_memory_to_use = kMaxDecoderBytes;
  s->cinfo.src = &s->source.manager;
  // Markers are discarded unless saving is requested before the header is read. APP1 carries Exif
  // and XMP, APP2 the ICC profile; 0xFFFF is enough for a marker of any length.
  jpeg_save_markers(&s->cinfo, JPEG_APP0 + 1, 0xFFFF);
  jpeg_save_markers(&s->cinfo, JPEG_APP0 + 2, 0xFFFF);
  jpeg_read_header(&s->cinfo, TRUE);
  return true;
}

bool jpeg_icc(JpegState* s, JOCTET** icc, unsigned* length) {
  if (setjmp(s->errors.jump)) return false;
  // A missing or inconsistent profile is not an error: `icc` becomes null and the image is handled
  // as having none. Otherwise the caller owns the block and must free() it.
  if (!jpeg_read_icc_profile(&s->cinfo, icc, length)) *icc = nullptr;
  return true;
}

bool jpeg_rows(JpegState* s, uint8_t* row, uint8_t* rgb, bool cmyk, AreaResampler* sink) {
  if (setjmp(s->errors.jump)) return false;
  jpeg_start_decompress(&s->cinfo);
  const uint32_t width = s->cinfo.output_width;
  // Files with an Adobe marker are taken to store CMYK inverted, so their samples already mean
  // "light left" and are used as they are; others are subtracted from 255.
  const bool inverted = s->cinfo.saw_Adobe_marker;
  while (s->cinfo.output_scanline < s->cinfo.output_height) {
    JSAMPROW rows[1] = {row};
    jpeg_read_scanlines(&s->cinfo, rows, 1);
    if (cmyk) {
      for (uint32_t x = 0; x < width; ++x) {
        const uint8_t* p = row + x * 4;
        const unsigned k = inverted ? p[3] : 255 - p[3];
        for (int c = 0; c < 3; ++c) {
          const unsigned v = inverted ? p[c] : 255 - p[c];
          // Each colour is scaled by black, and 127 makes the division round to nearest. Without
          // the marker, C = 55 and K = 55 give v = k = 200, and (40000 + 127) / 255 = 157.
          rgb[x * 3 + c] = static_cast<uint8_t>((v * k + 127) / 255);
        }
      }
      sink->push_row(rgb);
    } else {
      sink->push_row(row);
    }
  }
  jpeg_finish_decompress(&s->cinfo);
  return true;
}

kest::Result<Decoded> decode_jpeg(std::span<const uint8_t> bytes, uint32_t side) {
  auto s = std::make_unique<JpegState>();
  // The error manager has to be in place before jpeg_create_decompress(), which can already fail
  // and report through it.
  s->cinfo.err = jpeg_std_error(&s->errors.manager);
  s->errors.manager.error_exit = jpeg_fail;
  s->errors.manager.emit_message = jpeg_quiet;
  s->source.bytes = bytes;
  s->source.manager.init_source = jpeg_init;
  s->source.manager.fill_input_buffer = jpeg_fill;
  s->source.manager.skip_input_data = jpeg_skip;
  s->source.manager.resync_to_restart = jpeg_resync_to_restart;
  s->source.manager.term_source = jpeg_term;
  // An empty buffer makes libjpeg call jpeg_fill() for the first byte.
  s->source.manager.bytes_in_buffer = 0;
  s->source.manager.next_input_byte = nullptr;
  if (!jpeg_header(s.get())) return kest::fail(jpeg_error_of(s->errors));

  Decoded out;
  Header& hd = out.header;
  hd.width = s->cinfo.image_width;
  hd.height = s->cinfo.image_height;
  const J_COLOR_SPACE space = s->cinfo.jpeg_color_space;
  hd.eight_bit_layout = s->cinfo.data_precision == 8;
  for (jpeg_saved_marker_ptr m = s->cinfo.marker_list; m; m = m->next) {
    if (m->marker != JPEG_APP0 + 1) continue;
    const std::span<const uint8_t> data(m->data, m->data_length);
    if (data.size() >= 6 && std::memcmp(data.data(), "Exif\0\0", 6) == 0) {
      // The first Exif marker that yields an orientation wins; later ones are ignored.
      if (!hd.exif_orientation) hd.exif_orientation = exif_orientation(data);
    } else if (xmp_marks_gain_map(data)) {
      hd.gain_map = true;
    }
  }
  JOCTET* icc = nullptr;
  unsigned icc_length = 0;
  if (!jpeg_icc(s.get(), &icc, &icc_length)) return kest::fail(jpeg_error_of(s->errors));
  if (icc) {
    hd.icc.assign(icc, icc + icc_length);
    std::free(icc);
  }
  auto [tw, th] = TRY(check_header(hd, side));

  const bool cmyk = space == JCS_CMYK || space == JCS_YCCK;
  // libjpeg turns YCCK into CMYK but not CMYK into RGB, so four-channel files come out as CMYK and
  // jpeg_rows() does the last step. It must be set before decompression starts.
  s->cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  s->cinfo.dct_method = JDCT_ISLOW;
  std::vector<uint8_t> row(size_t{hd.width} * (cmyk ? 4 : 3));
  std::vector<uint8_t> rgb(cmyk ? size_t{hd.width} * 3 : 0);
  AreaResampler sink(hd.width, hd.height, 3, tw, th);
  if (!jpeg_rows(s.get(), row.data(), rgb.data(), cmyk, &sink)) return kest::fail(jpeg_error_of(s->errors));
  out.picture = std::move(sink).finish();
  return out;
}

// ---------------------------------------------------------------------------------
// WebP

struct Demuxer {
  WebPDemuxer* d = nullptr;
  ~Demuxer() { WebPDemuxDelete(d); }
};

// Copies the first chunk of that name (numbering starts at 1), so the result does not depend on
// the demuxer. Empty when there is none.
std::vector<uint8_t> webp_chunk(WebPDemuxer* d, const char* fourcc) {
  WebPChunkIterator it;
  std::vector<uint8_t> out;
  if (WebPDemuxGetChunk(d, fourcc, 1, &it)) out.assign(it.chunk.bytes, it.chunk.bytes + it.chunk.size);
  WebPDemuxReleaseChunkIterator(&it);
  return out;
}

kest::Result<Decoded> decode_webp(std::span<const uint8_t> bytes, uint32_t side) {
  WebPData data{bytes.data(), bytes.size()};
  Demuxer demux;
  // The demuxer refers to the caller's bytes without copying them, so they must outlive it.
  demux.d = WebPDemux(&data);
  if (!demux.d) return kest::fail("WebP: invalid data");
  const uint32_t flags = WebPDemuxGetI(demux.d, WEBP_FF_FORMAT_FLAGS);
  if ((flags & ANIMATION_FLAG) || WebPDemuxGetI(demux.d, WEBP_FF_FRAME_COUNT) > 1)
    return kest::fail("animated image");
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK)
    return kest::fail("WebP: invalid data");
  Decoded out;
  Header& hd = out.header;
  hd.width = static_cast<uint32_t>(features.width);
  hd.height = static_cast<uint32_t>(features.height);
  if (flags & EXIF_FLAG) hd.exif_orientation = exif_orientation(webp_chunk(demux.d, "EXIF"));
  if (flags & ICCP_FLAG) hd.icc = webp_chunk(demux.d, "ICCP");
  if (flags & XMP_FLAG) hd.gain_map = xmp_marks_gain_map(webp_chunk(demux.d, "XMP "));
  auto [tw, th] = TRY(check_header(hd, side));

  Picture whole;
  whole.width = hd.width;
  whole.height = hd.height;
  whole.channels = 4;
  // Unlike the other two, this decoder holds the full image at four bytes a pixel; check_header()
  // has already bounded that size.
  whole.pixels.resize(size_t{hd.width} * hd.height * 4);
  if (!WebPDecodeRGBAInto(bytes.data(), bytes.size(), whole.pixels.data(), whole.pixels.size(),
                          static_cast<int>(hd.width * 4)))
    return kest::fail("WebP: the image could not be decoded");
  out.picture = resample(whole, tw, th);
  return out;
}

// JPEG pictures arrive with three channels and get an opaque alpha; PNG and WebP ones already have
// four and pass through.
Picture to_rgba(Picture p) {
  if (p.channels == 4) return p;
  Picture out;
  out.width = p.width;
  out.height = p.height;
  out.channels = 4;
  out.pixels.resize(size_t{p.width} * p.height * 4);
  const size_t n = size_t{p.width} * p.height;
  for (size_t i = 0; i < n; ++i) {
    std::memcpy(&out.pixels[i * 4], &p.pixels[i * 3], 3);
    out.pixels[i * 4 + 3] = 255;
  }
  return out;
}

}  // namespace

Format detect(std::span<const uint8_t> b) {
  // The length is checked before comparing, so short or empty input matches nothing and is
  // reported as `other`.
  auto starts = [&](std::string_view s, size_t at = 0) {
    return b.size() >= at + s.size() && std::memcmp(b.data() + at, s.data(), s.size()) == 0;
  };
  if (starts("\x89PNG\r\n\x1a\n")) return Format::png;
  if (starts("\xff\xd8\xff")) return Format::jpeg;
  // Bytes 4 to 7 of a RIFF file hold its size, so they are skipped and the form name is compared
  // at offset 8.
  if (starts("RIFF") && starts("WEBP", 8)) return Format::webp;
  if (starts("GIF87a") || starts("GIF89a")) return Format::gif;
  return Format::other;
}

kest::Result<Preview> preview_with(std::span<const uint8_t> bytes, const Options& options) {
  if (bytes.size() > options.max_input_bytes || options.max_side < 1 || options.max_side > 2048) return limit();
  const Format format = detect(bytes);
  PngChunks chunks;
  // Runs before libpng sees the data; its findings decide the animation, gamma and colour
  // questions later. For other formats `chunks` keeps its defaults.
  if (format == Format::png) chunks = TRY(walk_png(bytes));
  Decoded decoded;
  switch (format) {
    case Format::png: decoded = TRY(decode_png(bytes, chunks, options.max_side)); break;
    case Format::jpeg: decoded = TRY(decode_jpeg(bytes, options.max_side)); break;
    case Format::webp: decoded = TRY(decode_webp(bytes, options.max_side)); break;
    case Format::gif: return kest::fail("unsupported image format");
    case Format::other: return kest::fail("the image format could not be determined");
  }
  const uint32_t orientation = decoded.header.exif_orientation.value_or(1);
  Preview out;
  // Source dimensions are given as stored, before the orientation is applied to the picture.
  out.source_width = decoded.header.width;
  out.source_height = decoded.header.height;
  out.orientation = orientation;
  out.picture = to_rgba(orient(decoded.picture, orientation));
  // Conversion works on the small, oriented picture, not on the source pixels. A cICP profile
  // outranks ICC: when one is present, any embedded ICC profile is ignored, and a profile other
  // than Display P3 leaves the pixels unchanged.
  if (chunks.cicp == SourceProfile::display_p3) {
    TRY(convert_display_p3(out.picture));
  } else if (chunks.cicp == SourceProfile::none && !decoded.header.icc.empty()) {
    if (decoded.header.icc.size() > kMaxIccBytes) return limit();
    TRY(convert_icc(out.picture, decoded.header.icc));
  }
  return out;
}

kest::Result<Preview> preview(std::span<const uint8_t> bytes, uint32_t max_side) {
  return preview_with(bytes, Options{kDefaultMaxInputBytes, max_side});
}

bool is_limit(const kest::Error& error) {
  // Limits come in two forms: decoder failures carry the code, while limit() is recognised by its
  // message.
  return error.code() == kDecoderLimitCode || error.message() == "MEDIA_LIMIT_EXCEEDED";
}

}  // namespace kest_media
