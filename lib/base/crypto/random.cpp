/*
 * Draws all its random values through fill_random(), which loops over getrandom().
 */
#include "base/crypto/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace kest::crypto {

void fill_random(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      // Interrupted by a signal before any byte came: try again.
      if (errno == EINTR) continue;
      std::abort();
    }
    // getrandom may return fewer bytes than asked.
    done += static_cast<size_t>(n);
  }
}

std::vector<uint8_t> random_bytes(size_t count) {
  std::vector<uint8_t> out(count);
  fill_random(out);
  return out;
}

uint64_t random_u64() {
  uint64_t v = 0;
  fill_random(std::span(reinterpret_cast<uint8_t*>(&v), sizeof v));
  return v;
}

// Keeps 53 bits, a double's precision, so the largest result is 1 - 2^-53.
double random_fraction() { return static_cast<double>(random_u64() >> 11) * 0x1.0p-53; }

}  // namespace kest::crypto
