// Kernel invalidations: what a change of the store makes the kernel forget (a name in a
// directory, an inode as a whole or its attributes only, or the whole mount), and the
// numbered history of the batches sent, which answers whether something was invalidated
// after a marker. The history is thread-safe behind its own mutex.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ksfs_mount::store {

struct Invalidation {
  // A name in a directory, as shown (kind 1 at the call interface).
  struct Entry {
    uint64_t parent = 0;
    std::string name;
    friend bool operator==(const Entry&, const Entry&) = default;
  };
  // An inode (kind 2); `whole` also drops the file's data, clear only its attributes.
  struct Inode {
    uint64_t ino = 0;
    bool whole = true;
    friend bool operator==(const Inode&, const Inode&) = default;
  };
  // Every cached name and attribute of the mount (kind 3).
  struct All {
    friend bool operator==(const All&, const All&) = default;
  };

  std::variant<Entry, Inode, All> value;

  static Invalidation entry(uint64_t parent, std::string name) { return {Entry{parent, std::move(name)}}; }
  static Invalidation inode(uint64_t ino, bool whole = true) { return {Inode{ino, whole}}; }
  static Invalidation all() { return {All{}}; }
  // The kind number of the call interface: 1 entry, 2 inode, 3 all.
  int kind() const { return static_cast<int>(value.index()) + 1; }
  friend bool operator==(const Invalidation&, const Invalidation&) = default;
};

std::string debug(const Invalidation& invalidation);

// The numbered history of sent batches: the last 4096 invalidations with the number of
// the batch that carried them.
class Sent {
 public:
  static constexpr size_t kHistory = 4096;

  // Numbers the batch with the next sequence and records it; returns that sequence.
  uint64_t record(const std::vector<Invalidation>& batch);
  // The number of the last batch sent (0 before any).
  uint64_t sequence() const;
  // The number of the newest entry dropped from the history (0 while none was).
  uint64_t forgotten() const;
  // Whether an invalidation of `ino`, or of everything, was sent after `marker`.
  bool sent_since(uint64_t marker, uint64_t ino) const;
  // The same, also matching an entry of `parent` whose name folds as `name` does; the name
  // is folded only when such an entry was sent after `marker`.
  bool invalidated_since(uint64_t marker, uint64_t parent, std::string_view name, uint64_t ino) const;

 private:
  template <class Match>
  bool since(uint64_t marker, Match&& match) const;

  mutable std::mutex mutex_;
  uint64_t sequence_ = 0;
  uint64_t forgotten_ = 0;
  std::deque<std::pair<uint64_t, Invalidation>> history_;
};

}  // namespace ksfs_mount::store
