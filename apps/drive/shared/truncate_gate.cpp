/*
 * Detects a truncation that overlaps an open by counting. Each ordinary open notes the inode's
 * truncation count before its body and compares it afterwards, so the lock can be free in between.
 */
#include "truncate_gate.h"

#include <cerrno>

namespace kest_drive {

int TruncateGate::open(uint64_t ino, bool refreshing, const std::function<int()>& body,
                       const std::function<void()>& undo) {
  if (refreshing) return body();
  uint64_t snapshot = 0;
  {
    std::lock_guard guard(lock_);
    if (answering_.contains(ino)) return EAGAIN;
    Opening& entry = opening_[ino];
    entry.count += 1;
    snapshot = entry.truncates;
  }
  const int status = body();
  bool clean = true;
  {
    std::lock_guard guard(lock_);
    auto found = opening_.find(ino);
    if (found != opening_.end()) {
      clean = found->second.truncates == snapshot;
      // The last open out drops the entry, so the map holds only inodes being opened; until then
      // the count must survive for the others' snapshots.
      if (found->second.count <= 1) {
        opening_.erase(found);
      } else {
        found->second.count -= 1;
      }
    }
  }
  if (status != 0) return status;
  if (clean) return 0;
  undo();
  return EAGAIN;
}

void TruncateGate::truncating(uint64_t ino) {
  std::lock_guard guard(lock_);
  answering_.insert(ino);
  auto found = opening_.find(ino);
  if (found != opening_.end()) found->second.truncates += 1;
}

void TruncateGate::answered(uint64_t ino) {
  std::lock_guard guard(lock_);
  answering_.erase(ino);
}

}  // namespace kest_drive
