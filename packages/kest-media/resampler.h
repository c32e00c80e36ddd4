// The area-averaging resampler fed one input row at a time, so a decoder can scale
// while it decodes without holding the whole image. Downscaling only.
#pragma once

#include <cstdint>
#include <vector>

#include "media.h"

namespace kest_media {

class AreaResampler {
 public:
  AreaResampler(uint32_t width, uint32_t height, uint32_t channels, uint32_t out_width, uint32_t out_height);
  // One input row of width x channels bytes, top to bottom.
  void push_row(const uint8_t* row);
  Picture finish() &&;

 private:
  // The input columns of one output column: `left` and `right` in part (their
  // weights), the ones between them whole. left == right: one column, weight `wl`.
  struct Span {
    uint32_t left, right;
    float wl, wr;
  };
  void emit();
  template <uint32_t CH>
  void horizontal(const float* in, uint8_t* out) const;

  uint32_t width_, height_, channels_;
  uint32_t row_ = 0, out_row_ = 0;
  double sy_ = 1;
  float area_ = 1;
  std::vector<Span> spans_;
  // Sums of the input rows of the output row under way, across the full input width:
  // whole rows in integers, rows in part weighted; the next output row's share apart.
  std::vector<uint32_t> whole_;
  std::vector<float> current_, next_, combined_;
  Picture out_;
};

}  // namespace kest_media
