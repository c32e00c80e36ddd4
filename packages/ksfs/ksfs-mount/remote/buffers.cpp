#include "remote/buffers.h"

#include <mutex>
#include <utility>

namespace ksfs_mount::remote {

namespace {

struct Kept {
  std::mutex mutex;
  std::vector<std::vector<std::uint8_t>> buffers;
  std::size_t room = 0;
};

// Never destroyed: a buffer may come back from a thread still running at exit.
Kept& kept_buffers() {
  static Kept* kept = new Kept();
  return *kept;
}

}  // namespace

std::vector<std::uint8_t> Buffers::take(std::size_t bytes) {
  std::vector<std::uint8_t> buffer;
  if (bytes >= kLeast) {
    Kept& kept = kept_buffers();
    std::lock_guard lock(kept.mutex);
    // The newest first: its pages are the likeliest to be at hand.
    for (auto at = kept.buffers.rbegin(); at != kept.buffers.rend(); ++at) {
      const std::size_t room = at->capacity();
      if (room < bytes || room / 2 > bytes) continue;
      buffer = std::move(*at);
      kept.buffers.erase(std::next(at).base());
      kept.room -= room;
      break;
    }
  }
  buffer.reserve(bytes);
  return buffer;
}

void Buffers::give(std::vector<std::uint8_t> buffer) {
  const std::size_t room = buffer.capacity();
  if (room < kLeast) return;
  buffer.clear();
  Kept& kept = kept_buffers();
  std::lock_guard lock(kept.mutex);
  // One that does not fit is freed once the lock is let go.
  if (room > kMostKept - kept.room) return;
  kept.room += room;
  kept.buffers.push_back(std::move(buffer));
}

std::size_t Buffers::kept() {
  Kept& kept = kept_buffers();
  std::lock_guard lock(kept.mutex);
  return kept.room;
}

}  // namespace ksfs_mount::remote
