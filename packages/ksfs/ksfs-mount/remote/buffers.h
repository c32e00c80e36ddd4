// Recycled buffers for large byte transfers. A chunk's body filled into a buffer that was
// in use before lands on pages already mapped; a fresh one faults every page in, which
// costs more than the copy itself on hosts that take free memory back. Only buffers in
// use again soon are kept: one left idle goes, so that a burst of transfers does not
// leave its pages held. Any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ksfs_mount::remote {

class Buffers {
 public:
  using Clock = std::chrono::steady_clock;

  // Buffers of less room than this are never kept.
  static constexpr std::size_t kLeast = std::size_t{1} << 20;
  // The most room kept in all: enough for the chunks that several readers' fetches and
  // cache writes hand back at once (8 MiB each), so that a steady stream takes its own
  // pages back instead of faulting fresh ones in.
  static constexpr std::size_t kMostKept = std::size_t{96} << 20;
  // A kept buffer not taken again within this time is freed at the next take or give.
  // A steady stream of transfers takes its buffers back within milliseconds; one idle
  // longer is what a burst (a few large files among many small ones) left behind.
  static constexpr Clock::duration kIdle = std::chrono::milliseconds(100);

  // An empty buffer with room for `bytes`: a kept one that has room for them and no more
  // than twice as much, else a new one. A need under kLeast always gets a new one.
  static std::vector<std::uint8_t> take(std::size_t bytes, Clock::time_point now = Clock::now());
  // Keeps `buffer`, emptied, for a later take, when its room is kLeast or more and at
  // most kMostKept; the buffers kept longest go to make room for it.
  static void give(std::vector<std::uint8_t> buffer, Clock::time_point now = Clock::now());
  // The room of the buffers kept.
  static std::size_t kept();
};

}  // namespace ksfs_mount::remote
