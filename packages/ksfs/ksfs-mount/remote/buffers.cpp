#include "remote/buffers.h"

#include <mutex>
#include <utility>

namespace ksfs_mount::remote {

namespace {

struct Entry {
  std::vector<std::uint8_t> buffer;
  Buffers::Clock::time_point given;
};

struct Kept {
  std::mutex mutex;
  std::vector<Entry> buffers;  // the oldest given first
  std::size_t room = 0;
};

// Never destroyed: a buffer may come back from a thread still running at exit.
Kept& kept_buffers() {
  static Kept* kept = new Kept();
  return *kept;
}

// Moves the buffers kept since before `now - kIdle`, and then the oldest until `room`
// more fits, into `freed`. Under the lock.
void drop_idle(Kept& kept, Buffers::Clock::time_point now, std::size_t room, std::vector<Entry>& freed) {
  std::size_t gone = 0;
  while (gone < kept.buffers.size()) {
    const Entry& oldest = kept.buffers[gone];
    if (now - oldest.given < Buffers::kIdle && room <= Buffers::kMostKept - kept.room) break;
    kept.room -= oldest.buffer.capacity();
    ++gone;
  }
  freed.insert(freed.end(), std::make_move_iterator(kept.buffers.begin()),
               std::make_move_iterator(kept.buffers.begin() + static_cast<std::ptrdiff_t>(gone)));
  kept.buffers.erase(kept.buffers.begin(), kept.buffers.begin() + static_cast<std::ptrdiff_t>(gone));
}

}  // namespace

std::vector<std::uint8_t> Buffers::take(std::size_t bytes, Clock::time_point now) {
  std::vector<std::uint8_t> buffer;
  std::vector<Entry> freed;  // freed once the lock is let go
  if (bytes >= kLeast) {
    Kept& kept = kept_buffers();
    std::lock_guard lock(kept.mutex);
    drop_idle(kept, now, 0, freed);
    // The newest first: its pages are the likeliest to be at hand.
    for (auto at = kept.buffers.rbegin(); at != kept.buffers.rend(); ++at) {
      const std::size_t room = at->buffer.capacity();
      if (room < bytes || room / 2 > bytes) continue;
      buffer = std::move(at->buffer);
      kept.buffers.erase(std::next(at).base());
      kept.room -= room;
      break;
    }
  }
  buffer.reserve(bytes);
  return buffer;
}

void Buffers::give(std::vector<std::uint8_t> buffer, Clock::time_point now) {
  const std::size_t room = buffer.capacity();
  if (room < kLeast || room > kMostKept) return;
  buffer.clear();
  std::vector<Entry> freed;  // freed once the lock is let go
  Kept& kept = kept_buffers();
  std::lock_guard lock(kept.mutex);
  drop_idle(kept, now, room, freed);
  kept.room += room;
  kept.buffers.push_back({std::move(buffer), now});
}

std::size_t Buffers::kept() {
  Kept& kept = kept_buffers();
  std::lock_guard lock(kept.mutex);
  return kept.room;
}

}  // namespace ksfs_mount::remote
