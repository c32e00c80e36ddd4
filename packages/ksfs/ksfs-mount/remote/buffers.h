// Recycled buffers for large byte transfers. A chunk's body filled into a buffer that was
// in use before lands on pages already mapped; a fresh one faults every page in, which
// costs more than the copy itself on hosts that take free memory back. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ksfs_mount::remote {

class Buffers {
 public:
  // Buffers of less room than this are never kept.
  static constexpr std::size_t kLeast = std::size_t{1} << 20;
  // The most room kept in all.
  static constexpr std::size_t kMostKept = std::size_t{64} << 20;

  // An empty buffer with room for `bytes`: a kept one that has room for them and no more
  // than twice as much, else a new one. A need under kLeast always gets a new one.
  static std::vector<std::uint8_t> take(std::size_t bytes);
  // Keeps `buffer`, emptied, for a later take, when its room is kLeast or more and fits
  // within kMostKept beside those kept; frees it otherwise.
  static void give(std::vector<std::uint8_t> buffer);
  // The room of the buffers kept.
  static std::size_t kept();
};

}  // namespace ksfs_mount::remote
