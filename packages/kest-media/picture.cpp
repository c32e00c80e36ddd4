// Sizes, the area-averaging resampler, orientations and ThumbHash.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "media.h"
#include "js_math.h"
#include "resampler.h"

namespace kest_media {

// Both sides must be nonzero, as they are divisors. Capping `side` at each dimension keeps the
// factor at 1 or below, the smaller factor serves both sides, and a side that rounds to 0 is
// raised to 1.
std::pair<uint32_t, uint32_t> fit(uint32_t width, uint32_t height, uint32_t side) {
  const double w = width, h = height;
  const double f = std::min(std::min<double>(side, w) / w, std::min<double>(side, h) / h);
  auto scaled = [f](double v) { return std::max<uint32_t>(1, static_cast<uint32_t>(std::round(v * f))); };
  return {scaled(w), scaled(h)};
}

// Precomputes the input columns that each output column covers. The output must be at least 1 and
// at most the input in both directions: `push_row` spreads an input row over two output rows at
// most.
AreaResampler::AreaResampler(uint32_t width, uint32_t height, uint32_t channels, uint32_t out_width,
                             uint32_t out_height)
    : width_(width), height_(height), channels_(channels) {
  out_.width = out_width;
  out_.height = out_height;
  out_.channels = channels;
  out_.pixels.resize(size_t{out_width} * out_height * channels);
  const double sx = double(width) / out_width;
  const double sy = double(height) / out_height;
  // The inverse of the input area under one output pixel, which turns weighted sums into averages.
  area_ = float(1.0 / (sx * sy));
  spans_.resize(out_width);
  for (uint32_t j = 0; j < out_width; ++j) {
    const double start = j * sx;
    // The last span ends exactly at the width, so rounding in the product cannot shift the right
    // edge.
    const double end = j + 1 == out_width ? double(width) : (j + 1) * sx;
    const uint32_t left = std::min<uint32_t>(width - 1, static_cast<uint32_t>(start));
    // `ceil(end) - 1` leaves out a pixel that begins exactly at `end`. For 3 to 2 columns, the
    // first span is pixels 0 and 1 with weights 1 and 0.5, the second pixels 1 and 2 with weights
    // 0.5 and 1.
    const uint32_t right = std::max(left, std::min<uint32_t>(width - 1, static_cast<uint32_t>(std::ceil(end) - 1)));
    if (left == right) {
      spans_[j] = {left, right, float(end - start), 0.f};
    } else {
      spans_[j] = {left, right, float(left + 1 - start), float(end - right)};
    }
  }
  sy_ = sy;
  const size_t n = size_t{width} * channels;
  // Sums per input column: `whole_` takes rows that lie fully in the current output row, as exact
  // integers, `current_` the weighted shares, and `next_` what spills into the following output
  // row.
  whole_.assign(n, 0);
  current_.assign(n, 0.f);
  next_.assign(n, 0.f);
  combined_.assign(n, 0.f);
}

// Rows must come in order from the top, each `width * channels` bytes long; rows beyond the height
// are ignored.
void AreaResampler::push_row(const uint8_t* row) {
  if (row_ >= height_) return;
  // The input row [y, y+1) falls into output row `out_row_` and perhaps the next.
  const double y = row_;
  const double end = (out_row_ + 1) * sy_;
  // The share of this row above the output row's lower edge. For 3 to 2 rows, row 1 meets the edge
  // at 1.5, so half goes to each side.
  const double inside = std::clamp(std::min(y + 1, end) - y, 0.0, 1.0);
  const bool last_row = out_row_ + 1 >= out_.height;
  const size_t n = whole_.size();
  // The last output row takes its input rows whole, as there is no later row to spill into.
  if (inside >= 1.0 || last_row) {
    uint32_t* w = whole_.data();
    for (size_t i = 0; i < n; ++i) w[i] += row[i];
  } else {
    const float w0 = float(inside), w1 = 1.f - w0;
    float* c = current_.data();
    float* x = next_.data();
    for (size_t i = 0; i < n; ++i) {
      const float v = row[i];
      c[i] += w0 * v;
      x[i] += w1 * v;
    }
  }
  ++row_;
  // The tolerance absorbs rounding in `end`; without it an edge computed slightly above a whole
  // number would delay the output by one row.
  if (!last_row && row_ >= end - 1e-9) {
    emit();
  } else if (row_ == height_) {
    emit();
  }
}

// Reduces one row of column sums: the edge pixels are weighted, those between count fully, and the
// total is scaled by the area. Adding 0.5 before truncation rounds to nearest, and the clamp keeps
// the conversion within a byte.
template <uint32_t CH>
void AreaResampler::horizontal(const float* in, uint8_t* out) const {
  for (uint32_t j = 0; j < out_.width; ++j) {
    const Span& sp = spans_[j];
    const float* l = in + size_t{sp.left} * CH;
    float sum[CH];
    if (sp.left == sp.right) {
      for (uint32_t k = 0; k < CH; ++k) sum[k] = sp.wl * l[k];
    } else {
      const float* r = in + size_t{sp.right} * CH;
      for (uint32_t k = 0; k < CH; ++k) sum[k] = sp.wl * l[k] + sp.wr * r[k];
      for (const float* p = l + CH; p < r; p += CH)
        for (uint32_t k = 0; k < CH; ++k) sum[k] += p[k];
    }
    for (uint32_t k = 0; k < CH; ++k)
      out[size_t{j} * CH + k] = static_cast<uint8_t>(std::clamp(sum[k] * area_ + 0.5f, 0.f, 255.f));
  }
}

// Writes one output row from the sums so far, then prepares the buffers for the next.
void AreaResampler::emit() {
  if (out_row_ >= out_.height) return;
  const size_t n = whole_.size();
  for (size_t i = 0; i < n; ++i) combined_[i] = float(whole_[i]) + current_[i];
  uint8_t* to = &out_.pixels[size_t{out_row_} * out_.width * channels_];
  switch (channels_) {
    case 1: horizontal<1>(combined_.data(), to); break;
    case 2: horizontal<2>(combined_.data(), to); break;
    case 3: horizontal<3>(combined_.data(), to); break;
    default: horizontal<4>(combined_.data(), to); break;
  }
  std::fill(whole_.begin(), whole_.end(), 0u);
  // The spill becomes the start of the new current row. The swap has to come before the clearing,
  // or the spill would be lost.
  std::swap(current_, next_);
  std::fill(next_.begin(), next_.end(), 0.f);
  ++out_row_;
}

// Emits the output rows still due, even if fewer input rows arrived than announced. It moves the
// picture out, so the resampler is spent afterwards.
Picture AreaResampler::finish() && {
  while (out_row_ < out_.height) emit();
  return std::move(out_);
}

Picture resample(const Picture& picture, uint32_t width, uint32_t height) {
  // An unchanged size returns an exact copy.
  if (width == picture.width && height == picture.height) return picture;
  AreaResampler r(picture.width, picture.height, picture.channels, width, height);
  const size_t stride = size_t{picture.width} * picture.channels;
  for (uint32_t y = 0; y < picture.height; ++y) r.push_row(&picture.pixels[y * stride]);
  return std::move(r).finish();
}

// Goes through the output pixels and looks up the stored pixel for each. Values outside 2 to 8
// return a copy.
Picture orient(const Picture& in, uint32_t orientation) {
  if (orientation <= 1 || orientation > 8) return in;
  const uint32_t w = in.width, h = in.height, ch = in.channels;
  const bool turned = orientation >= 5;
  Picture out;
  out.width = turned ? h : w;
  out.height = turned ? w : h;
  out.channels = ch;
  out.pixels.resize(in.pixels.size());
  for (uint32_t y = 0; y < out.height; ++y) {
    for (uint32_t x = 0; x < out.width; ++x) {
      uint32_t sx = 0, sy = 0;
      switch (orientation) {
        case 2: sx = w - 1 - x; sy = y; break;
        case 3: sx = w - 1 - x; sy = h - 1 - y; break;
        case 4: sx = x; sy = h - 1 - y; break;
        case 5: sx = y; sy = x; break;
        // For 3 x 2 input, output (0, 0) comes from column 0, row 1, the bottom left pixel.
        case 6: sx = y; sy = h - 1 - x; break;
        case 7: sx = w - 1 - y; sy = h - 1 - x; break;
        case 8: sx = w - 1 - y; sy = x; break;
      }
      const uint8_t* from = &in.pixels[(size_t{sy} * w + sx) * ch];
      std::copy(from, from + ch, &out.pixels[(size_t{y} * out.width + x) * ch]);
    }
  }
  return out;
}

std::vector<uint8_t> thumbhash(const Preview& preview) {
  const Picture& p = preview.picture;
  // Never enlarges: 512 x 384 gives 0.1953125 and thus 100 x 75. The picture must be RGBA and not
  // empty.
  const double f = std::min(100.0 / std::max(p.width, p.height), 1.0);
  const uint32_t w = std::max<uint32_t>(1, static_cast<uint32_t>(std::round(p.width * f)));
  const uint32_t h = std::max<uint32_t>(1, static_cast<uint32_t>(std::round(p.height * f)));
  const Picture small = resample(p, w, h);
  return thumbhash_of_rgba(w, h, small.pixels);
}

namespace {

// JavaScript's Math.round: halves toward positive infinity.
double js_round(double v) { return std::floor(v + 0.5); }

// The cosine terms of one channel: `dc` is the mean, `ac` the other terms mapped to 0 to 1, and
// `scale` the largest magnitude among them before mapping.
struct Channel {
  double dc = 0;
  std::vector<double> ac;
  double scale = 0;
};

// The published encoder's arithmetic, step for step, so that hashes agree bit for bit.
Channel encode_channel(const std::vector<double>& channel, uint32_t w, uint32_t h, uint32_t nx, uint32_t ny) {
  Channel out;
  std::vector<double> fx(w);
  for (uint32_t cy = 0; cy < ny; ++cy) {
    // Keeps a triangle of low frequencies, compared by cross-multiplying integers. A 3 x 3 grid
    // gives 3 + 2 + 1 terms: one `dc` and five `ac`.
    for (uint32_t cx = 0; cx * ny < nx * (ny - cy); ++cx) {
      double f = 0;
      // The order of the operations here and in the sum below affects the last bits, so
      // rearranging them can change hashes.
      for (uint32_t x = 0; x < w; ++x) fx[x] = fdlibm_cos(std::numbers::pi / w * cx * (x + 0.5));
      for (uint32_t y = 0; y < h; ++y) {
        const double fy = fdlibm_cos(std::numbers::pi / h * cy * (y + 0.5));
        for (uint32_t x = 0; x < w; ++x) f += channel[x + y * w] * fx[x] * fy;
      }
      f /= double(w) * h;
      if (cx || cy) {
        out.ac.push_back(f);
        out.scale = std::max(out.scale, std::abs(f));
      } else {
        out.dc = f;
      }
    }
  }
  // Maps -scale to 0, zero to 0.5 and +scale to 1. A flat channel is skipped to avoid dividing by
  // zero, and its terms stay 0.
  if (out.scale != 0)
    for (double& v : out.ac) v = 0.5 + 0.5 / out.scale * v;
  return out;
}

}  // namespace

std::vector<uint8_t> thumbhash_of_rgba(uint32_t w, uint32_t h, std::span<const uint8_t> rgba) {
  const size_t n = size_t{w} * h;
  double avg_r = 0, avg_g = 0, avg_b = 0, avg_a = 0;
  for (size_t i = 0, j = 0; i < n; ++i, j += 4) {
    const double alpha = rgba[j + 3] / 255.0;
    avg_r += alpha / 255 * rgba[j];
    avg_g += alpha / 255 * rgba[j + 1];
    avg_b += alpha / 255 * rgba[j + 2];
    avg_a += alpha;
  }
  // Colours are weighted by alpha, so the mean is taken over the total alpha. A fully transparent
  // image keeps zeros instead of dividing by zero.
  if (avg_a != 0) {
    avg_r /= avg_a;
    avg_g /= avg_a;
    avg_b /= avg_a;
  }
  const bool has_alpha = avg_a < double(n);
  // Translucent images get fewer lightness terms, since alpha terms are stored as well.
  const double l_limit = has_alpha ? 5 : 7;
  const double longest = std::max(w, h);
  // An opaque 100 x 75 image gives 7 and js_round(5.25) = 5.
  const uint32_t lx = std::max<uint32_t>(1, uint32_t(js_round(l_limit * w / longest)));
  const uint32_t ly = std::max<uint32_t>(1, uint32_t(js_round(l_limit * h / longest)));
  std::vector<double> l(n), p(n), q(n), a(n);
  for (size_t i = 0, j = 0; i < n; ++i, j += 4) {
    const double alpha = rgba[j + 3] / 255.0;
    // Lays the pixel over the average colour, so transparent areas add no contrast of their own.
    const double r = avg_r * (1 - alpha) + alpha / 255 * rgba[j];
    const double g = avg_g * (1 - alpha) + alpha / 255 * rgba[j + 1];
    const double b = avg_b * (1 - alpha) + alpha / 255 * rgba[j + 2];
    // Lightness, then yellow against blue and red against green; the last two range from -1 to 1,
    // hence the 31.5 offset in the header.
    l[i] = (r + g + b) / 3;
    p[i] = (r + g) / 2 - b;
    q[i] = r - g;
    a[i] = alpha;
  }
  const Channel lc = encode_channel(l, w, h, std::max<uint32_t>(3, lx), std::max<uint32_t>(3, ly));
  const Channel pc = encode_channel(p, w, h, 3, 3);
  const Channel qc = encode_channel(q, w, h, 3, 3);
  Channel ac;
  if (has_alpha) ac = encode_channel(a, w, h, 5, 5);

  const bool landscape = w > h;
  // Packs 6 bits for each of the three means, 5 for the lightness scale and 1 for alpha, lowest
  // bits first.
  const uint32_t header24 = uint32_t(js_round(63 * lc.dc)) | uint32_t(js_round(31.5 + 31.5 * pc.dc)) << 6 |
                            uint32_t(js_round(31.5 + 31.5 * qc.dc)) << 12 | uint32_t(js_round(31 * lc.scale)) << 18 |
                            uint32_t(has_alpha) << 23;
  // Stores only the shorter side's term count, before the minimum of 3 is applied; it is at most 7
  // and fits 3 bits. The landscape bit tells which side it belongs to.
  const uint32_t header16 = (landscape ? ly : lx) | uint32_t(js_round(63 * pc.scale)) << 3 |
                            uint32_t(js_round(63 * qc.scale)) << 9 | uint32_t(landscape) << 15;
  std::vector<uint8_t> hash = {uint8_t(header24 & 255), uint8_t((header24 >> 8) & 255), uint8_t(header24 >> 16),
                               uint8_t(header16 & 255), uint8_t(header16 >> 8)};
  const size_t ac_start = has_alpha ? 6 : 5;
  size_t ac_index = 0;
  if (has_alpha) hash.push_back(uint8_t(uint32_t(js_round(15 * ac.dc)) | uint32_t(js_round(15 * ac.scale)) << 4));
  auto put = [&](const std::vector<double>& factors) {
    for (double f : factors) {
      const size_t at = ac_start + (ac_index >> 1);
      if (hash.size() <= at) hash.resize(at + 1, 0);
      // Two terms a byte, the low four bits first; the index runs on across channels, so a channel
      // may begin in the middle of a byte.
      hash[at] |= uint8_t(uint32_t(js_round(15 * f)) << ((ac_index & 1) << 2));
      ++ac_index;
    }
  };
  // No separators are stored, so the order is part of the format. An opaque 100 x 75 image has 22
  // + 5 + 5 terms, 16 bytes after the 5 of the header, 21 in all.
  put(lc.ac);
  put(pc.ac);
  put(qc.ac);
  if (has_alpha) put(ac.ac);
  return hash;
}

}  // namespace kest_media
