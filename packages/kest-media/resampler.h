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
  struct Column {
    uint32_t out;
    float weight;  // the share that falls into `out`; the rest goes to out + 1
  };
  void emit();

  uint32_t width_, height_, channels_;
  uint32_t row_ = 0, out_row_ = 0;
  double sy_ = 1;
  float area_ = 1;
  std::vector<Column> columns_;
  std::vector<float> line_, current_, next_;
  Picture out_;
};

}  // namespace kest_media
