// Listings and attributes of the namespace view: the children of a directory in fold
// order, the attribute record of an inode, the shown form of what a change touched, and
// the shared listing reads on any `Reads` view.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "store/namespace/view.h"

namespace ksfs_mount::store {

// One child as the mount shows it.
struct Entry {
  std::string name;
  Kind kind;
  uint64_t ino = 0;
  friend bool operator==(const Entry&, const Entry&) = default;
};

struct Attributes {
  std::optional<uint64_t> length;
  std::optional<std::string> revision;
  std::optional<std::string> admission;
  Kind kind;
  int64_t mtime_ns = 0;
  uint32_t mode = 0;
  bool conflicted = false;
  friend bool operator==(const Attributes&, const Attributes&) = default;
};

// An inode as a view shows it: attributes without revision and admission, its parent,
// and where its bytes come from (local bytes, or the admission the cache selects).
struct ShownInode {
  struct LocalCopy {
    friend bool operator==(const LocalCopy&, const LocalCopy&) = default;
  };
  Attributes attributes;
  std::optional<uint64_t> parent;
  std::variant<LocalCopy, std::optional<std::string>> source;
  friend bool operator==(const ShownInode&, const ShownInode&) = default;
};

// What one change may have altered: names in directories and inodes.
struct Touched {
  std::set<std::pair<uint64_t, std::string>> names;
  std::set<uint64_t> inodes;
};

// The shown state of a `Touched`, one slot per name and inode, in set order.
struct View {
  std::vector<Result<std::optional<Found>>> names;
  std::vector<Result<std::optional<ShownInode>>> inodes;
};

namespace view {

// The children in fold order, or none when some cached child is not bound yet.
Result<std::optional<std::vector<Entry>>> shown_children(Reads& reads, uint64_t dir);
// Binds every cached child that can be shown, in one transaction; under the store lock.
Result<void> bind_children(Reads& locked, Connection& state, uint64_t dir);
// The same for several folders, in one transaction.
Result<void> bind_children(Reads& locked, Connection& state, std::span<const uint64_t> dirs);
// The children under the store lock, binding every cached child first when needed.
Result<std::vector<Entry>> children(Reads& locked, Connection& state, uint64_t dir);
// (repository id, node id) of each cached child directory.
Result<std::vector<std::pair<std::string, std::string>>> subdirectory_nodes(Reads& reads, uint64_t dir);

}  // namespace view
}  // namespace ksfs_mount::store
