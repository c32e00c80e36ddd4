// Orders engine opens of a file against refresh truncations of it: while a refresh
// truncation of an inode is answered, ordinary opens of that inode are refused with
// EAGAIN, and an ordinary open already under way when one begins is undone and refused.
// Refreshing opens pass unchecked. One per volume adapter without context; thread-safe,
// and its lock is never held while an open's body or undo runs.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace kest_drive {

class TruncateGate {
 public:
  // Runs `body` (0 or an errno) under the gate's rules for the inode and answers its
  // status, or EAGAIN: at once, without the body, while a refresh truncation of the
  // inode runs; after the body and `undo`, when one began while the body ran. A body
  // that fails answers its own error, and nothing is undone.
  int open(uint64_t ino, bool refreshing, const std::function<int()>& body, const std::function<void()>& undo);
  // A refresh truncation of the inode begins.
  void truncating(uint64_t ino);
  // The refresh truncation of the inode has ended.
  void answered(uint64_t ino);

 private:
  struct Opening {
    int count = 0;
    // Refresh truncations begun since the entry was made.
    uint64_t truncates = 0;
  };
  std::mutex lock_;
  std::unordered_set<uint64_t> answering_;
  std::unordered_map<uint64_t, Opening> opening_;
};

}  // namespace kest_drive
