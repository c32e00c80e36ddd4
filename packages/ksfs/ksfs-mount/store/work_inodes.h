// The inodes that may have a working copy in work/, so that asking after any other inode
// needs no look at the disk. Every road that makes a copy marks its inode before the copy
// gets its name; an inode is forgotten only while no copy of it is being made and the disk
// shows none. Thread-safe behind its own mutex.
#pragma once

#include <charconv>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace ksfs_mount::store {

// The inode numbers among the names of the work folder (`12.base` and others are not).
inline std::set<uint64_t> inode_names(const std::vector<std::string>& names) {
  std::set<uint64_t> out;
  for (const auto& name : names) {
    uint64_t ino = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), ino);
    if (ec == std::errc() && end == name.data() + name.size() && !name.empty() && name[0] != '+')
      out.insert(ino);
  }
  return out;
}

class WorkInodes {
 public:
  // An inode named in work/ (when the store opens).
  void add(uint64_t ino) {
    std::lock_guard guard(mutex_);
    makers_.try_emplace(ino, 0);
  }

  // Whether work/ may hold a copy of `ino`: false only when no copy of it exists or is
  // being made.
  bool may_have(uint64_t ino) const {
    std::lock_guard guard(mutex_);
    return makers_.contains(ino);
  }

  // Forgets `ino` after its copy was removed or moved away, unless another copy of it is
  // being made or `on_disk()` still finds one.
  template <class OnDisk>
  void forget(uint64_t ino, OnDisk&& on_disk) {
    std::lock_guard guard(mutex_);
    auto it = makers_.find(ino);
    if (it == makers_.end() || it->second != 0 || on_disk()) return;
    makers_.erase(it);
  }

  // Marks a copy of an inode being made, for the marker's life; the inode stays known after.
  class Making {
   public:
    Making(WorkInodes& inodes, uint64_t ino) : inodes_(inodes), ino_(ino) {
      std::lock_guard guard(inodes_.mutex_);
      ++inodes_.makers_[ino_];
    }
    ~Making() {
      std::lock_guard guard(inodes_.mutex_);
      --inodes_.makers_[ino_];
    }
    Making(const Making&) = delete;
    Making& operator=(const Making&) = delete;

   private:
    WorkInodes& inodes_;
    uint64_t ino_;
  };

 private:
  mutable std::mutex mutex_;
  // Each known inode with the number of copies of it being made.
  std::unordered_map<uint64_t, uint32_t> makers_;
};

}  // namespace ksfs_mount::store
