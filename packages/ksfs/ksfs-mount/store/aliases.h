// The in-memory table of alias numbers: a kept item's inode number that now stands for
// a store inode, with the spool file of the generation that took the file over. Not
// thread-safe by itself; the store keeps it behind a mutex of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <utility>

namespace ksfs_mount::store {

// Bit 62 marks numbers of kept items (and their aliases).
inline constexpr uint64_t kKeptBit = uint64_t{1} << 62;

class Aliases {
 public:
  // Points `alias` at `ino`, re-pointing it when it already stood for another inode.
  void insert(uint64_t alias, uint64_t ino, std::filesystem::path spool);
  std::optional<uint64_t> target(uint64_t alias) const;
  const std::filesystem::path* spool(uint64_t alias) const;
  bool aliased(uint64_t ino) const { return by_target_.contains(ino); }
  // The alias numbers that stand for `ino`.
  std::set<uint64_t> of(uint64_t ino) const {
    auto it = by_target_.find(ino);
    return it == by_target_.end() ? std::set<uint64_t>() : it->second;
  }
  bool empty() const { return by_alias_.empty(); }
  // Removes the alias from both maps.
  void remove(uint64_t alias);
  // Removes `alias` from the set of `ino`, dropping the set once empty.
  void unlink(uint64_t alias, uint64_t ino);

 private:
  std::map<uint64_t, std::pair<uint64_t, std::filesystem::path>> by_alias_;
  std::map<uint64_t, std::set<uint64_t>> by_target_;
};

}  // namespace ksfs_mount::store
