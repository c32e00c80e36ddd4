// libFuzzer target: any bytes given to preview_with are refused or previewed, never a crash.
#include <cstddef>
#include <cstdint>

#include "media.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto p = kest_media::preview_with({data, size}, kest_media::Options{1 << 20, 64});
  if (p) (void)kest_media::thumbhash(*p);
  return 0;
}
