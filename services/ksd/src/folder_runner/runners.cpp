/*
 * Tracks node-tree processes and their control sockets in two maps keyed by tree id, and answers
 * questions about trees from the disk. Each map has its own mutex, and a tree's process sits
 * behind a further lock in its slot, so slow work on one tree need not hold up the map. A start
 * enters a tree, and a release takes its entries out again. The free functions keep no state: they
 * derive paths, compare devices and mounts, read the recorded drive paths and check ids before
 * those become part of a path.
 */
#include "folder_runner/runners.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

#include "base/files/read.h"
#include "base/process/child.h"
#include "drive/volume.h"
#include "folder_runner/kept_root.h"
#include "platform/mount/mountinfo.h"

namespace ksd::folder_runner {

namespace {

kest::unexpected<kest::Error> code(std::string text) { return kest::fail(kest::Error::with_code(std::move(text))); }

// Empty text passes, so the caller checks the length first.
bool hex_digits(std::string_view text) {
  // The cast matters because isxdigit is undefined for negative values, which a plain char can
  // hold for bytes above 127.
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

Runners::Runners(fs::path program, Filesystem filesystem, SyncVolume sync_volume)
    : program_(std::move(program)), filesystem_(std::move(filesystem)), sync_volume_(std::move(sync_volume)) {}

// The registry is stored only on success, so a failed call leaves it empty and the next call tries
// again; later calls share the one object.
kest::Result<std::shared_ptr<Runners>> Runners::node() {
  static std::mutex mutex;
  static std::shared_ptr<Runners> registry;
  std::lock_guard lock(mutex);
  if (registry) return registry;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return kest::fail(kest::Error::from_errno("find the running executable", ec.value()));
  if (!self.has_parent_path()) return code("KSFS_NOT_INSTALLED");
  // The qualified name picks the free function, which the member of the same name would otherwise
  // hide here.
  registry = std::make_shared<Runners>(self.parent_path() / "ksfs-fuse", &folder_runner::filesystem, &drive::sync_volume);
  return registry;
}

// The slot is filled before it is put in the map, so no other thread can find it half built. A
// second entry for the same id replaces the slot.
void Runners::enter(const std::string& tree_id, Running running, std::optional<fs::path> socket) {
  auto slot = std::make_shared<TreeSlot>();
  slot->running = std::move(running);
  {
    std::lock_guard lock(trees_mutex_);
    trees_[tree_id] = std::move(slot);
  }
  if (socket) {
    std::lock_guard lock(sockets_mutex_);
    sockets_[tree_id] = *socket;
  }
}

// The slot pointer is copied and the map lock dropped before the slot lock is taken. A thread that
// holds one slot for long therefore blocks questions about that tree, not about the others.
bool Runners::kept(const std::string& tree_id) {
  std::shared_ptr<TreeSlot> slot;
  {
    std::lock_guard lock(trees_mutex_);
    auto it = trees_.find(tree_id);
    if (it == trees_.end()) return false;
    slot = it->second;
  }
  std::lock_guard lock(slot->mutex);
  return slot->running.has_value();
}

// Once taken, the tree no longer counts as kept, and of two callers racing for one id only one
// gets the slot. A thread that copied the pointer earlier still keeps the slot alive.
std::shared_ptr<TreeSlot> Runners::take(const std::string& tree_id) {
  std::lock_guard lock(trees_mutex_);
  auto node = trees_.extract(tree_id);
  return node ? node.mapped() : nullptr;
}

std::optional<fs::path> Runners::take_socket(const std::string& tree_id) {
  std::lock_guard lock(sockets_mutex_);
  auto node = sockets_.extract(tree_id);
  if (!node) return std::nullopt;
  return node.mapped();
}

std::optional<fs::path> Runners::socket(const std::string& tree_id) const {
  std::lock_guard lock(sockets_mutex_);
  auto it = sockets_.find(tree_id);
  if (it == sockets_.end()) return std::nullopt;
  return it->second;
}

// Gives copies, so the caller can talk to the sockets without holding the lock.
std::vector<fs::path> Runners::sockets() const {
  std::lock_guard lock(sockets_mutex_);
  std::vector<fs::path> out;
  for (const auto& [id, path] : sockets_) out.push_back(path);
  return out;
}

// Both paths are resolved first, so a symbolic link inside the trees folder that points elsewhere
// is judged by its target. Both must exist, or resolving them fails.
kest::Result<void> Runners::removable(const fs::path& state_folder, const fs::path& path) const {
  std::error_code ec;
  const fs::path trees = fs::canonical(state_folder / "trees", ec);
  if (ec) return kest::fail(kest::Error::from_errno("resolve the trees folder", ec.value()));
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) return kest::fail(kest::Error::from_errno("resolve " + path.string(), ec.value()));
  if (canonical.parent_path() != trees || canonical == trees) return code("INVALID_TREE");
  const std::string type = TRY(filesystem(canonical));
  // A tree with a drive mount still on it is refused, since deleting through the mount would reach
  // the drive's own files.
  if (type == "kestlocal" || type == "kestdev" || type == "kest") return code("INVALID_TREE");
  return {};
}

fs::path tree(const fs::path& state_folder, std::string_view tree_id) {
  return state_folder / "trees" / std::string(tree_id);
}

fs::path state(const fs::path& state_folder, std::string_view tree_id) {
  return state_folder / "folders" / std::string(tree_id);
}

int backing(const fs::path& state_folder, std::string_view tree_id) {
  return on_drive(state_folder, tree_id) ? 2 : 1;
}

kest::Result<std::string> filesystem(const fs::path& path) { return kest::platform::mount::filesystem(path); }

kest::Result<bool> mounted(const fs::path& path) {
  // The root is its own parent, so comparing devices could tell nothing about it.
  if (!path.has_parent_path() || path.parent_path() == path) return code("INVALID_TREE");
  struct stat own {}, up {};
  if (::stat(path.c_str(), &own) != 0) return kest::fail_errno("stat " + path.string());
  if (::stat(path.parent_path().c_str(), &up) != 0) return kest::fail_errno("stat " + path.parent_path().string());
  return own.st_dev != up.st_dev;
}

// A failed start keeps its cause as context, while a failed wait or a non-zero exit gives the bare
// code.
kest::Result<void> detach(const fs::path& tree_path) {
  kest::process::Command command;
  command.program = "fusermount3";
  command.args = {"-u", "-z", tree_path.string()};
  command.env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}};
  auto child = kest::process::spawn(command);
  if (!child) return kest::fail(std::move(child).error().context("KSFS_START_FAILED"));
  auto status = child->wait();
  if (!status || !status->success()) return code("KSFS_START_FAILED");
  return {};
}

bool keeps_trees(const fs::path& state_folder) {
  std::error_code ec;
  fs::directory_iterator it(state_folder / "folders", ec);
  // A missing folder means no trees, but another error, such as denied access, counts as trees
  // being kept.
  if (ec) return ec != std::errc::no_such_file_or_directory;
  return it != fs::directory_iterator();
}

size_t trees_on_drive(const fs::path& state_folder, const fs::path& drive_folder) {
  std::error_code ec;
  fs::directory_iterator it(state_folder / "folders", ec);
  if (ec) return 0;
  size_t count = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto recorded = kest::files::read_bounded(it->path() / "drive", 65536);
    // Node trees and parked caches have no drive file and are passed over here.
    if (!recorded) continue;
    const fs::path path(*recorded);
    auto p = path.begin();
    bool under = true;
    for (auto q = drive_folder.begin(); q != drive_folder.end(); ++q, ++p) {
      // A trailing slash gives an empty last component; without this skip "/Users/a/Kest/" would
      // not match "/Users/a/Kest/Space".
      if (q->empty()) continue;
      if (p == path.end() || *p != *q) {
        under = false;
        break;
      }
    }
    if (under) ++count;
  }
  return count;
}

bool is_uuid(std::string_view text) {
  // The prefix is nine characters long, and what follows it goes through the same length checks as
  // plain text. The braced form needs 38 characters, 36 of them inside the braces.
  if (text.starts_with("urn:uuid:")) text.remove_prefix(9);
  else if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  if (text.size() == 32) return hex_digits(text);
  if (text.size() != 36) return false;
  for (size_t i = 0; i < 36; ++i) {
    // The hyphens split the digits 8-4-4-4-12, and a hyphen anywhere else fails just as a missing
    // one does.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (text[i] == '-')) return false;
    if (!dash && !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

kest::Result<void> parse_uuid(std::string_view text) {
  if (!is_uuid(text)) return kest::fail("invalid UUID: " + std::string(text));
  return {};
}


}  // namespace ksd::folder_runner
