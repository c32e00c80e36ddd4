// The cosine of the JavaScript engine that runs the published ThumbHash encoder (the
// classic fdlibm algorithm), so that hashes agree with it bit for bit; the C library's
// cosine rounds differently in the last place.
#pragma once

namespace kest_media {

double fdlibm_cos(double x);

}  // namespace kest_media
