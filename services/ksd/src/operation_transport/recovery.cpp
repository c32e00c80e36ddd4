/*
 * Shortens a wait by a random number of milliseconds, or leaves it whole when no entropy comes.
 */
#include "operation_transport/recovery.h"

#include <sys/random.h>

namespace ksd {

std::chrono::milliseconds recovery_delay(uint32_t seconds) {
  uint16_t r = 0;
  if (::getentropy(&r, sizeof r) != 0) r = 0;
  const uint64_t whole = static_cast<uint64_t>(seconds) * 1000;
  // For 30 seconds, r % 3001 takes off 0 to 3000 ms; zero seconds give modulus 1 and no wait.
  return std::chrono::milliseconds(static_cast<int64_t>(whole - (r % (whole / 10 + 1))));
}

}  // namespace ksd
