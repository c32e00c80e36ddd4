// The folder-runner registry and the tree state folder: where each working tree lives
// (a Space folder recorded in `folders/<id>/drive`, or a node tree mounted at
// `trees/<id>` and served by a registered `ksfs-fuse` process), and the small checks
// preparation, release, sync and durable commands rest on. Plain calls block on the
// file system; call them where blocking is allowed. The registry is thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/process/child.h"

namespace ksd::folder_runner {

namespace fs = std::filesystem;

// A node tree's file-system process.
struct Running {
  kest::process::Child child;
};

// One tree's entry: its running process, if any, behind its own lock.
struct TreeSlot {
  std::mutex mutex;
  std::optional<Running> running;
};

class Runners {
 public:
  using Filesystem = std::function<kest::Result<std::string>(const fs::path&)>;
  using SyncVolume = std::function<bool(const fs::path&)>;

  // The process-wide registry, its tool `ksfs-fuse` beside the running executable;
  // "KSFS_NOT_INSTALLED" when the executable has no folder.
  static kest::Result<std::shared_ptr<Runners>> node();
  // A registry of its own (tests, and the process-wide one).
  Runners(fs::path program, Filesystem filesystem, SyncVolume sync_volume);

  const fs::path& program() const { return program_; }
  kest::Result<std::string> filesystem(const fs::path& path) const { return filesystem_(path); }
  bool sync_volume(const fs::path& path) const { return sync_volume_(path); }

  // Where a start of a node tree enters its process and control socket.
  void enter(const std::string& tree_id, Running running, std::optional<fs::path> socket);
  // Whether the tree is registered with a running process.
  bool kept(const std::string& tree_id);
  // Takes the tree's entry out of the map; none when there was none.
  std::shared_ptr<TreeSlot> take(const std::string& tree_id);
  // Takes the tree's control socket out of the map.
  std::optional<fs::path> take_socket(const std::string& tree_id);
  std::optional<fs::path> socket(const std::string& tree_id) const;
  std::vector<fs::path> sockets() const;
  // One budget sharing at a time.
  std::mutex& budget_lock() { return budget_; }
  // How long a release waits for a node tree's process after SIGTERM (330 s).
  std::chrono::seconds stop_limit() const { return stop_limit_; }
  void set_stop_limit(std::chrono::seconds limit) { stop_limit_ = limit; }

  // Success when `path` may be deleted as a node tree: a direct entry of the trees
  // folder that is not on the drive ("INVALID_TREE").
  kest::Result<void> removable(const fs::path& state_folder, const fs::path& path) const;

 private:
  fs::path program_;
  Filesystem filesystem_;
  SyncVolume sync_volume_;
  mutable std::mutex trees_mutex_;
  std::map<std::string, std::shared_ptr<TreeSlot>> trees_;
  mutable std::mutex sockets_mutex_;
  std::map<std::string, fs::path> sockets_;
  std::mutex budget_;
  std::chrono::seconds stop_limit_{330};
};

// `<state>/trees/<id>`, the mount point of a node tree.
fs::path tree(const fs::path& state_folder, std::string_view tree_id);
// `<state>/folders/<id>`, the tree folder.
fs::path state(const fs::path& state_folder, std::string_view tree_id);
// 2 for a drive tree, 1 for a node tree.
int backing(const fs::path& state_folder, std::string_view tree_id);
// The file-system type of the mount holding `path` ("kest" for the drive).
kest::Result<std::string> filesystem(const fs::path& path);
// Whether `path` is a mount point (its device differs from its parent's).
kest::Result<bool> mounted(const fs::path& path);
// Lazily unmounts a node tree with `fusermount3 -u -z`; "KSFS_START_FAILED".
kest::Result<void> detach(const fs::path& tree_path);
// Whether any tree or parked cache is kept below `folders`.
bool keeps_trees(const fs::path& state_folder);
// How many recorded drive trees lie under `drive_folder`.
size_t trees_on_drive(const fs::path& state_folder, const fs::path& drive_folder);
// True when the text is a UUID in one of its four forms: 32 plain hexadecimal digits,
// hyphenated, braced, or an "urn:uuid:" URN.
bool is_uuid(std::string_view text);
// The same as an error ("invalid UUID: <text>").
kest::Result<void> parse_uuid(std::string_view text);

}  // namespace ksd::folder_runner
