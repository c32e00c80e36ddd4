// The namespace view: the published tree cached in cache.db overlaid with the mount's
// unsettled intents in state.db. The types of the view and the shared functions that
// resolve names, inodes, places and cursors on any `Reads` view (a consistent reading
// or the locked store). Only `lookup` and `bind_node` write, under the store lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "store/error.h"
#include "store/reads.h"

namespace ksfs_mount::store {

// The kind of an item; a symbolic link carries its target.
struct Kind {
  enum Type : uint8_t { File, Directory, Symlink };
  Type type = File;
  std::string target;  // a symbolic link's only

  static Kind file() { return {File, {}}; }
  static Kind directory() { return {Directory, {}}; }
  static Kind symlink(std::string target) { return {Symlink, std::move(target)}; }
  // 3 gives a link with the target (empty without one), 2 a directory, anything else a file.
  static Kind from(int64_t kind, std::optional<std::string_view> target);
  // 1 file, 2 directory, 3 symbolic link.
  int64_t number() const { return type == Directory ? 2 : type == Symlink ? 3 : 1; }
  bool is_directory() const { return type == Directory; }
  friend bool operator==(const Kind&, const Kind&) = default;
};

// What a name shows in a directory: the shown name, the integer kind, and a bound inode
// or the node id of a cached child not bound yet.
struct Found {
  std::string name;
  int64_t kind = 1;
  std::variant<uint64_t, std::string> leads;
  const uint64_t* ino() const { return std::get_if<uint64_t>(&leads); }
  friend bool operator==(const Found&, const Found&) = default;
};

struct Shown {
  std::string name;
  Kind kind;
  uint64_t ino = 0;
  friend bool operator==(const Shown&, const Shown&) = default;
};

// The answer of a lookup: shown, missing (the directory is fully known) or unlisted
// (the caller must list the directory from the service and ask again).
struct Lookup {
  struct Missing {
    friend bool operator==(const Missing&, const Missing&) = default;
  };
  struct Unlisted {
    friend bool operator==(const Unlisted&, const Unlisted&) = default;
  };
  std::variant<Shown, Missing, Unlisted> value;
  const Shown* shown() const { return std::get_if<Shown>(&value); }
  bool missing() const { return std::holds_alternative<Missing>(value); }
  bool unlisted() const { return std::holds_alternative<Unlisted>(value); }
  friend bool operator==(const Lookup&, const Lookup&) = default;
};

// Where an inode is shown, or a directory on the way that the lock holder must bind.
struct PlaceShown {
  struct Unbound {
    uint64_t parent = 0;
    std::string fold;
    friend bool operator==(const Unbound&, const Unbound&) = default;
  };
  using At = std::optional<std::pair<uint64_t, std::string>>;
  std::variant<At, Unbound> value;
};

// The inode that shows a remote directory node: an inode, not shown (none), or unbound.
using ShownDir = std::variant<std::optional<uint64_t>, PlaceShown::Unbound>;

struct WatchCursor {
  int64_t after_seq = 0;
  std::string head_revision_id;
  friend bool operator==(const WatchCursor&, const WatchCursor&) = default;
};

namespace view {

// The upward walks stop after this many steps.
inline constexpr int kMaxDepth = 256;

// The name in NFC with its comparison key; `InvalidName` with the rule's text.
Result<std::pair<std::string, std::string>> key(std::string_view name);
// Whether a name read from the cache may be shown: not empty, ".", "..", nor longer than
// 255 bytes, and without "/" or NUL. Others are never shown, listed or bound.
bool showable(std::string_view name);

// With `keep`, the cached entry of a bound child it shows is kept on the view (`Reads::keep`)
// for the attribute read that follows.
Result<std::optional<Found>> shown_name(Reads& reads, uint64_t dir, std::string_view fold, bool keep = false);
// `shown_name` under the store lock (`locked` reads, `state` its connection), binding an
// unbound node in a transaction of its own.
Result<std::optional<Shown>> lookup(Reads& locked, Connection& state, uint64_t dir, std::string_view fold);
// The inode bound to `node` in `dir`'s repository, or a new items row for it. Inside
// the caller's open state.db transaction.
Result<uint64_t> bind_node(Connection& state, uint64_t dir, std::string_view node, int64_t kind);
// `bind_node` of each node in turn, in one pass: the same inodes and items rows, without
// taking each new number apart. A node listed twice binds once.
Result<std::vector<uint64_t>> bind_nodes(Connection& state, uint64_t dir,
                                         std::span<const std::pair<std::string, int64_t>> nodes);
Result<Lookup> missing(Reads& reads, uint64_t dir);
Result<bool> unlisted(Reads& reads, uint64_t dir);
// (repository id, node id), or none while unpublished or without an items row.
Result<std::optional<std::pair<std::string, std::string>>> node_of(Reads& reads, uint64_t ino);
Result<std::string> repo_of(Reads& reads, uint64_t ino);
Result<std::optional<uint64_t>> parent_of(Reads& reads, uint64_t ino);
Result<Kind> kind_of(Reads& reads, uint64_t ino);
Result<bool> is_unlinked(Reads& reads, uint64_t ino);
Result<std::optional<std::string>> selected(Reads& reads, uint64_t ino);
Result<PlaceShown> place_shown(Reads& reads, uint64_t ino);
Result<ShownDir> shown_dir(Reads& reads, std::string_view repo_id, std::string_view node_id);
// The inode's path from the mount root, at most 256 components; `roots` maps bound roots
// to where they are mounted.
Result<std::optional<std::string>> path_of(Reads& reads, uint64_t ino,
                                           const std::map<uint64_t, std::string>& roots);
Result<std::optional<WatchCursor>> cursor(Reads& reads, std::string_view repo_id);

}  // namespace view
}  // namespace ksfs_mount::store
