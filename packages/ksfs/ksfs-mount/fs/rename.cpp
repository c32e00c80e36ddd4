// Rename and move: a move intent between synced places, a host rename between kept ones,
// and the hand-over of a kept file moved into a synced place, which the store adopts
// with its bytes while its open handles are re-pointed at the store.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/files/fd.h"
#include "fs/engine_support.h"
#include "store/namespace/intent.h"

namespace ksfs_mount::fs {

namespace {

// Either flag on a folder makes the host refuse to remove names from it, even for an owner with
// write permission.
constexpr int kPinnedFlags = FS_IMMUTABLE_FL | FS_APPEND_FL;

// A plain single-link regular file its owner can read and write.
bool adoptable(const struct stat& st) { return (st.st_mode & 0170600) == 0100600 && st.st_nlink == 1; }

// The link itself is examined, not its target, so a symlink reaches adoptable() as a symlink and
// is turned down there.
Answer<struct stat> host_status(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return refuse(host(errno));
  return st;
}

}  // namespace

// Tells beforehand whether a name can be unlinked from its folder, because take_over must not
// start an adoption whose last step, the unlink, is bound to fail. Doubt counts as no: an empty
// parent path, a failed lstat or a failed open gives false.
bool removable(const std::string& path) {
  const std::string parent = std::filesystem::path(path).parent_path().string();
  if (parent.empty()) return false;
  struct stat st {};
  // Removing a name needs both write and search permission for the owner: 0755 & 0300 is 0300 and
  // passes, while 0555 & 0300 is 0100 and fails.
  if (::lstat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 0300) != 0300) return false;
  kest::files::Fd fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return false;
  int flags = 0;
  // A filesystem that does not know this ioctl has no such flags to obey, so these two errors
  // count as removable; other errors do not.
  if (::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return errno == ENOTTY || errno == EOPNOTSUPP;
  return (flags & kPinnedFlags) == 0;
}

Answer<> Fs::prepare_rename(uint64_t parent, std::string_view name, uint64_t new_parent, std::string_view new_name,
                            bool refuse_existing) {
  return move_entry(parent, name, new_parent, new_name, ChangeMode::Prepare, refuse_existing);
}

// Picks the path by where the two ends live: synced to synced goes to synced_move, kept to a local
// place to kept_move, and kept to a synced place to take_over. In mode Now nothing may wait, so
// steps that would have to wait answer InProgress instead; Prepare does that waiting ahead and
// changes no name.
Answer<> Fs::move_entry(uint64_t parent, std::string_view name, uint64_t new_parent, std::string_view new_name,
                        ChangeMode mode, bool refuse_existing) {
  const bool fetch = mode != ChangeMode::Now;
  FS_TRY(no_trash(new_parent, new_name));
  FS_TRY(writable(parent));
  FS_TRY(writable(new_parent));
  auto kept = FS_TRY(local_entry(parent, name, fetch));
  if (!kept) {
    // A synced item is not moved into a kept folder by rename. The cross-device error is the one
    // on which tools such as mv fall back to copy and delete.
    if (is_kept(new_parent)) return refuse(Errno::CrossDevice);
    return synced_move(parent, name, new_parent, new_name, mode, refuse_existing);
  }
  struct stat st {};
  // If lstat fails the source is treated as a non-folder here; take_over and the host rename meet
  // the error themselves.
  const bool is_folder = ::lstat(kept->path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  // A hand-over into a synced place is decided on the rules of the new parent's binding.
  if (options_.hand_over_on_rename && !is_kept(new_parent) && mode != ChangeMode::Now)
    FS_TRY(await_rules(new_parent));
  auto to = FS_TRY(local_path(new_parent, new_name, is_folder));
  if (to) return kept_move(*kept, *to, mode);
  return take_over(parent, name, *kept, new_parent, new_name, mode, refuse_existing);
}

Answer<> Fs::synced_move(uint64_t parent, std::string_view name, uint64_t new_parent, std::string_view new_name,
                         ChangeMode mode, bool refuse_existing) {
  const bool fetch = mode != ChangeMode::Now;
  FS_TRY(changeable(parent, name));
  FS_TRY(changeable(new_parent, new_name));
  if (auto mounted = this->mounted()) {
    // Two parents outside any binding compare equal and pass; a move from one binding to another,
    // or between bound and unbound, is refused.
    auto from = FS_TRY(binding_of(*mounted, parent));
    auto to = FS_TRY(binding_of(*mounted, new_parent));
    if (from != to) return refuse(Errno::CrossDevice);
  }
  // Both folders listed, and a folder replaced at the target listed too, so that the
  // store judges the replacement on complete listings.
  for (int pass = 0; pass < 2; ++pass) {
    FS_TRY(listed(parent, !fetch));
    FS_TRY(listed(new_parent, !fetch));
    auto target = FS_TRY(mapped(store_->find(new_parent, new_name)));
    if (const auto* shown = target.shown(); shown && shown->kind.is_directory()) FS_TRY(listed(shown->ino, !fetch));
    auto source = FS_TRY(mapped(store_->find(parent, name)));
    if (const auto* shown = source.shown(); shown && shown->kind.is_directory()) {
      // Place the new ancestors: ask the service about each one the cache cannot place.
      std::optional<uint64_t> last;
      // Each round refreshes one ancestor and asks again. Getting the same ancestor twice means
      // the refresh did not place it, and the loop stops there rather than spin forever.
      for (;;) {
        auto unplaced = FS_TRY(mapped(store_->unplaced_ancestor(new_parent)));
        if (!unplaced || unplaced == last) break;
        if (mode == ChangeMode::Now) return refuse(Errno::InProgress);
        if (!reader_ || !runtime_) break;
        last = unplaced;
        auto refresh = reader_->refresh(*unplaced);
        auto done = runtime_->run_here(std::move(refresh));
        if (!done) return refuse(Errno::Io);  // the runtime stopped under it
        // A refresh that answers false means the ancestor is gone, so the target folder has no
        // place any more.
        if (!FS_TRY(std::move(*done))) return refuse(Errno::NoEntry);
      }
    }
    // Fetching takes time in which a listing can be lost again. One more pass is made if either
    // parent is no longer listed; after the second the move goes on with what there is.
    if (!FS_TRY(mapped(store_->unlisted(parent))) && !FS_TRY(mapped(store_->unlisted(new_parent)))) break;
  }
  std::optional<store::Shown> moved;
  // Pending writes are captured for the source and for a file about to be replaced. When both ends
  // are the same name, the check on moved keeps the first result.
  for (auto [dir, at] : {std::pair{parent, name}, std::pair{new_parent, new_name}}) {
    auto found = FS_TRY(mapped(store_->find(dir, at)));
    if (const auto* shown = found.shown()) {
      FS_TRY(captured_at(shown->ino, mode));
      if (dir == parent && at == name && !moved) moved = *shown;
    }
  }
  // With deferred acknowledgments, work beneath a folder must be synced before the folder moves.
  // Prepare does this sync, so that a following Now normally finds it done.
  if (store_->defers_acknowledgments() && moved && moved->kind.is_directory() &&
      !FS_TRY(mapped(store_->work_synced_under(moved->ino)))) {
    if (mode == ChangeMode::Now) return refuse(Errno::InProgress);
    FS_TRY(mapped(store_->sync_work()));
  }
  if (mode == ChangeMode::Prepare) return {};
  auto replaced = FS_TRY(mapped(
      store_->rename(parent, name, new_parent, new_name, refuse_existing ? store::kNoReplace : 0)));
  FS_TRY(mapped(store_->lookup(new_parent, new_name)));
  if (reader_) {
    if (moved) reader_->unplan(moved->ino);
    if (replaced) reader_->unplan(*replaced);
  }
  touched(parent, name);
  touched(new_parent, new_name);
  if (replaced) FS_TRY(release_if_closed(*replaced));
  return acknowledge(false);
}

Answer<> Fs::kept_move(const KeptAt& from, const KeptAt& to, ChangeMode mode) {
  if (mode == ChangeMode::Prepare) return {};
  // The kept-file store makes the new parent's missing folders (mode 0777) itself.
  FS_TRY(on_host(from.mounted->local->rename(from.path, to.path)));
  return {};
}

// Hands a kept file to the store in three stages: eligibility, where a refusal is mostly
// CrossDevice; making its bytes durable, or finding the record of an earlier Prepare that did; and
// the adoption by hand_over, repeated if the target changes meanwhile.
Answer<> Fs::take_over(uint64_t /*parent*/, std::string_view /*name*/, const KeptAt& from, uint64_t new_parent,
                       std::string_view new_name, ChangeMode mode, bool refuse_existing) {
  const bool fetch = mode != ChangeMode::Now;
  const auto& mounted = *from.mounted;
  const auto st = FS_TRY(host_status(from.path));
  const auto source = FS_TRY(binding_of_kept(mounted, from.path));
  if (!options_.hand_over_on_rename || !adoptable(st)) return refuse(Errno::CrossDevice);
  if (FS_TRY(on_host(mounted.local->pinned(from.path)))) return refuse(Errno::CrossDevice);
  if (!removable(from.path) || is_kept(new_parent) || synthetic(new_parent)) return refuse(Errno::CrossDevice);
  if (FS_TRY(binding_of(mounted, new_parent)) != source) return refuse(Errno::CrossDevice);
  FS_TRY(listed(new_parent, !fetch));

  const uint64_t host_ino = st.st_ino;
  std::optional<Prepared> record;
  {
    std::lock_guard lock(prepared_lock_);
    // A record serves one attempt only: it is taken out whatever the mode, and a new Prepare
    // writes a new one.
    if (auto it = prepared_hand_overs_.find(host_ino); it != prepared_hand_overs_.end()) {
      record = it->second;
      prepared_hand_overs_.erase(it);
    }
  }
  // Seconds and nanoseconds become one number to compare: 5 s and 20 ns give 5000000020.
  const int64_t mtime_ns = int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  uint64_t snapshot = 0;
  if (mode == ChangeMode::Now) {
    // Only a preparation of this very content lets the move go on without a disk sync.
    if (!record || record->size != uint64_t(st.st_size) || record->mtime_ns != mtime_ns)
      return refuse(Errno::InProgress);
    snapshot = record->local_writes;
  } else {
    // The write counter is read before the sync, so a write that lands during the sync still makes
    // the counter differ later and hand_over asks for another sync.
    snapshot = local_writes_.load();
    if (auto synced = store_->disk().sync_file(from.path); !synced) return refuse(host(synced.error()));
    if (mode == ChangeMode::Prepare) {
      std::lock_guard lock(prepared_lock_);
      prepared_hand_overs_[host_ino] = Prepared{uint64_t(st.st_size), mtime_ns, snapshot};
      return {};
    }
  }

  const uint64_t kept_ino = host_ino | kKeptBit;
  HandOver result{std::nullopt, false, refuse(Errno::Busy)};
  // Only Busy is retried, with the target looked up afresh each time: attempts 0 to 3, four in
  // all, before Busy is returned.
  for (int attempt = 0;; ++attempt) {
    auto target = FS_TRY(mapped(store_->find(new_parent, new_name)));
    const auto* shown = target.shown();
    if (!shown) {
      result = hand_over(mounted, from.path, kept_ino, snapshot, new_parent, new_name, std::nullopt);
    } else if (shown->kind.type == store::Kind::File) {
      if (refuse_existing) return refuse(Errno::Exists);
      // The replaced file's capture is held for the whole adoption.
      for (;;) {
        if (auto hold = store_->try_hold_capture(shown->ino)) {
          result = hand_over(mounted, from.path, kept_ino, snapshot, new_parent, new_name, shown->ino);
          break;
        }
        if (mode == ChangeMode::Now) return refuse(Errno::InProgress);
        store_->wait_capture(shown->ino);
      }
    } else {
      return refuse(Errno::CrossDevice);
    }
    // An inode here means the store has adopted the file, even if the unlink then failed. The
    // caches must be refreshed in both cases, and the error, if there is one, is returned at the
    // end.
    if (result.ino) break;
    if (result.result.error() != Errno::Busy || attempt >= 3) return result.result;
  }

  const uint64_t adopted = *result.ino;
  store_->invalidate({store::Invalidation::inode(adopted)});
  rewritten(adopted, nullptr);
  touched(new_parent, new_name);
  touched_file(adopted);
  backlog_grew();
  (void)acknowledge(true);
  return result.result;
}

// Runs the adoption itself under handed_lock_, from the last check of the file to the re-pointing
// of its handles. The result carries an inode only once the store has the file; an inode together
// with an error means the kept file could not be unlinked.
Fs::HandOver Fs::hand_over(const Mounted& mounted, const std::string& path, uint64_t ino, uint64_t snapshot,
                           uint64_t new_parent, std::string_view new_name, std::optional<uint64_t> hold) {
  std::unique_lock lock(handed_lock_);
  auto failed = [](Errno e) { return HandOver{std::nullopt, false, refuse(e)}; };
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return failed(host(errno));
  auto pinned = mounted.local->pinned(path);
  // The path may have come to name another file since take_over looked, so identity and
  // eligibility are checked again under the lock.
  if ((uint64_t(st.st_ino) | kKeptBit) != ino || !adoptable(st) || !pinned || *pinned)
    return failed(Errno::CrossDevice);

  std::vector<std::pair<std::string, std::vector<uint8_t>>> xattrs;
  // A filesystem without extended attributes is treated as a file with none; other read errors end
  // the hand-over, so attributes are not dropped silently.
  if (auto read = mounted.local->xattrs(path)) {
    xattrs = std::move(*read);
  } else if (read.error().sys_errno() != EOPNOTSUPP) {
    return failed(host(read.error().sys_errno()));
  }
  store::TakeOver request;
  request.path = path;
  request.parent = new_parent;
  request.name = std::string(new_name);
  request.xattrs = std::move(xattrs);
  request.host_ino = st.st_ino;
  request.mode = st.st_mode & 07777;
  request.replaces = hold;
  // A counter of 9 against a snapshot of 7 means something was written since the sync, perhaps to
  // another file, and the store must sync again.
  request.needs_sync = local_writes_.load() != snapshot;
  auto taken = store_->take_over(request);
  if (!taken) {
    const auto& error = taken.error();
    if (error.io() && error.io()->kind() == store::IoError::Kind::Unsupported) return failed(Errno::CrossDevice);
    // Moved is turned into Busy because that is the error on which take_over looks up the target
    // again and retries.
    return failed(error.kind() == store::Error::Kind::Moved ? Errno::Busy : Errno::from(error));
  }
  const uint64_t adopted = taken->ino;
  const bool made = !hold;
  // The old inode number leads to the adopted one before the host name disappears; the failure
  // branch below takes this back.
  store_->alias(ino, adopted, taken->generation);
  if (auto unlinked = mounted.local->unlink(path); !unlinked) {
    // The store keeps a copy of its own; the kept file stays where it was.
    store_->unalias(ino);
    if (auto unshared = store_->unshare(adopted, taken->generation); !unshared)
      return failed(Errno::from(unshared.error()));
    return HandOver{adopted, made, refuse(host(unlinked.error().sys_errno()))};
  }
  // Handles opened on the kept file stay valid for their holders. Each counts as an open of the
  // adopted inode and gets a store handle, and handed_ translates the old number to the new.
  for (uint64_t kept_handle : mounted.local->handles_on(ino)) {
    store_->opened(adopted);
    const uint64_t number = next_handle_.fetch_add(1);
    {
      std::lock_guard handles_lock(handles_->mutex);
      handles_->open.insert_or_assign(number, std::make_shared<read::Handle>(adopted, std::nullopt));
    }
    handed_[kept_handle | kKeptBit] = number;
  }
  return HandOver{adopted, made, {}};
}

}  // namespace ksfs_mount::fs
