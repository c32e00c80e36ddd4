// How the volume in the newer form keeps the kernel's cache coherent: which inodes wait
// for a revocation and when they may be revoked, which are held open (their revocation
// waits), and which folder was last looked up under which name, so that a folder renamed
// or replaced elsewhere is noticed.
#include <algorithm>
#include <cerrno>

#include "engine_call.h"
#include "handler_volume.h"

namespace kest_drive {

namespace {

// In nanoseconds: a refused revocation is tried again after 1 s at the earliest, a deferred one
// after 100 ms.
constexpr uint64_t retry_after_refusal_ns = 1'000'000'000;
constexpr uint64_t deferred_revocation_ns = 100'000'000;

}  // namespace

// Needs the lock held. Forgetting which open items were already invalidated makes the next
// revoke_pending invalidate them once more. Retry times stay in force, so a marked inode may still
// have to wait.
void HandlerVolume::mark_all_locked() {
  for (const auto& [ino, item] : items) pending_invalidations.insert(ino);
  invalidated_open.clear();
}

void HandlerVolume::defer_revocation_locked(uint64_t ino) {
  pending_invalidations.insert(ino);
  invalidated_open.erase(ino);
  uint64_t& retry = invalidation_retry_after[ino];
  // The later time wins, so a deferral never shortens the wait after a refusal. With now at 5.00 s
  // and a retry set for 5.95 s, 5.95 stays; without an entry the new zero gives way to 5.10.
  retry = std::max(retry, now_ns() + deferred_revocation_ns);
}

// Hands out the item if its revocation is due and removes it from the pending set, so the caller
// takes over the revocation. Null means not active, not pending, too early or no such item; in
// these cases the pending mark stays.
DriveItemRef HandlerVolume::take_due_locked(uint64_t ino) {
  if (!active || !pending_invalidations.contains(ino)) return nullptr;
  auto retry = invalidation_retry_after.find(ino);
  if (retry != invalidation_retry_after.end() && now_ns() < retry->second) return nullptr;
  auto found = items.find(ino);
  if (found == items.end()) return nullptr;
  pending_invalidations.erase(ino);
  return found->second;
}

void HandlerVolume::drop_folder_name_locked(uint64_t ino) {
  auto named = named_folders.find(ino);
  if (named == named_folders.end()) return;
  // The name entry goes first, because its key is read from the entry erased next.
  folder_names.erase(named->second);
  named_folders.erase(named);
}

// Asks for the revocation with no lock taken here, and on failure queues the inode again for a
// later try.
void HandlerVolume::revoke(const DriveItemRef& item) {
  int error = set_cache_state(item, fskit::cache_mode_default, fskit::coherency_default, fskit::coherency_revoke);
  if (error != 0) {
    std::lock_guard g(lock);
    auto found = items.find(item->ino);
    // The item may have been removed or replaced under the same inode number during the call; a
    // refusal for the old one must not mark the new one.
    if (active && found != items.end() && found->second == item) {
      pending_invalidations.insert(item->ino);
      invalidation_retry_after[item->ino] = now_ns() + retry_after_refusal_ns;
    }
  }
  drive_log("volume", LogLevel::normal,
            log_text("Drive revoke ino=%llu directory=%d root=%d result=%d", static_cast<unsigned long long>(item->ino),
                     item->kind == KSFS_KIND_DIRECTORY ? 1 : 0, item == root ? 1 : 0, error));
}

// Picks the due items under the lock, then makes the calls outside it: first invalidations for
// open items, then revocations, and last the folders in `then`.
void HandlerVolume::revoke_pending(const std::vector<uint64_t>& then) {
  std::vector<DriveItemRef> selected;
  // Items held open: their revocation waits for the close, but the kernel drops their
  // names and attributes now (once), as it would have asked for them again anyway.
  std::vector<DriveItemRef> held;
  {
    std::lock_guard g(lock);
    if (active) {
      uint64_t now = now_ns();
      // The set is only read in this loop; erasing from it here could break the iteration, so the
      // chosen items are removed afterwards.
      for (uint64_t ino : pending_invalidations) {
        auto retry = invalidation_retry_after.find(ino);
        if (retry != invalidation_retry_after.end() && retry->second > now) continue;
        auto found = items.find(ino);
        if (found == items.end()) continue;
        if (accessing.contains(ino)) {
          // The insert succeeds only the first time, so later passes skip the item while it stays
          // pending.
          if (invalidated_open.insert(ino).second) held.push_back(found->second);
          continue;
        }
        selected.push_back(found->second);
      }
      // Unmarked before the calls, not after, so a change arriving during a revocation marks the
      // inode again and is not lost.
      for (const auto& item : selected) {
        pending_invalidations.erase(item->ino);
        invalidated_open.erase(item->ino);
      }
      // Inodes without an item are dropped first, since the next two sweeps keep only what is
      // still pending.
      std::erase_if(pending_invalidations, [&](uint64_t ino) { return !items.contains(ino); });
      std::erase_if(invalidation_retry_after,
                    [&](const auto& entry) { return !pending_invalidations.contains(entry.first); });
      std::erase_if(invalidated_open, [&](uint64_t ino) { return !pending_invalidations.contains(ino); });
    }
  }
  for (const auto& item : held) {
    {
      // Checked anew before each call, as the volume may be deactivated while the lock is free.
      std::lock_guard g(lock);
      if (!active) return;
    }
    set_cache_state(item, fskit::cache_mode_default, fskit::coherency_default, fskit::coherency_invalidate);
  }
  for (const auto& item : selected) {
    {
      std::lock_guard g(lock);
      if (!active) return;
    }
    revoke(item);
  }
  // These folders are revoked whatever their retry time and even if held open. A failure here is
  // not queued again.
  for (uint64_t ino : then) {
    DriveItemRef folder;
    {
      std::lock_guard g(lock);
      if (active) {
        auto found = items.find(ino);
        if (found != items.end()) folder = found->second;
      }
    }
    if (folder) set_cache_state(folder, fskit::cache_mode_default, fskit::coherency_default, fskit::coherency_revoke);
  }
}

void HandlerVolume::remote_changes(const std::vector<EngineMount::Change>& changes) {
  DriveVolume::remote_changes(changes);

  // Folders looked up under a name that now leads elsewhere (or nowhere).
  std::vector<uint64_t> vanished;
  for (const auto& change : changes) {
    if (change.kind != 1) continue;
    FolderName key{change.ino, change.name};
    uint64_t folder = 0;
    {
      std::lock_guard g(lock);
      auto found = folder_names.find(key);
      if (found == folder_names.end()) continue;
      folder = found->second;
    }
    // The engine is asked without the lock, as the call may block for up to the bound.
    auto entry = blocking_engine_call(
        [engine = backend, parent = change.ino, name = change.name] { return engine->peek_entry(parent, name); });
    // Still the same folder under that name. An error, a timeout included, counts as a vanished
    // name.
    if (entry && entry->attributes.ino == folder) continue;
    {
      std::lock_guard g(lock);
      folder_names.erase(key);
      named_folders.erase(folder);
    }
    vanished.push_back(folder);
  }

  // Whether a change names the icon (outside the lock: the comparison is an engine call).
  std::vector<bool> icon(changes.size(), false);
  for (size_t i = 0; i < changes.size(); ++i) {
    const auto& change = changes[i];
    icon[i] = change.kind == 1 && change.ino == backend->root() && same_name(change.name, icon_name);
  }
  {
    std::lock_guard g(lock);
    if (active) {
      // One vanished folder name is enough to mark every known item, not just that folder.
      if (!vanished.empty()) mark_all_locked();
      for (size_t i = 0; i < changes.size(); ++i) {
        const auto& change = changes[i];
        // This kind names no single item to mark here, so everything is marked.
        if (change.kind == 3) {
          mark_all_locked();
          continue;
        }
        // A new change to an item held open is invalidated again.
        pending_invalidations.insert(change.ino);
        invalidated_open.erase(change.ino);
        if (icon[i]) {
          pending_invalidations.insert(icon_ino);
          invalidated_open.erase(icon_ino);
        }
      }
    }
  }
  revoke_pending(vanished);
}

void HandlerVolume::purge_missing_names(const std::set<uint64_t>& folders) {
  switch (missing_name_purge) {
    case MissingNamePurge::off:
      return;
    case MissingNamePurge::invalidate: {
      std::vector<DriveItemRef> collected;
      {
        std::lock_guard g(lock);
        if (active) {
          for (uint64_t ino : folders) {
            auto found = items.find(ino);
            if (found != items.end()) collected.push_back(found->second);
          }
        }
      }
      for (const auto& item : collected) {
        int error =
            set_cache_state(item, fskit::cache_mode_default, fskit::coherency_default, fskit::coherency_invalidate);
        drive_log("volume", LogLevel::normal,
                  log_text("Drive missing-name purge invalidate ino=%llu result=%d",
                           static_cast<unsigned long long>(item->ino), error));
      }
      return;
    }
    case MissingNamePurge::revoke: {
      size_t pending = 0;
      {
        std::lock_guard g(lock);
        if (active) {
          // Marks all items, not only the given folders; those are revoked once more at the end
          // through `then`.
          mark_all_locked();
          pending = pending_invalidations.size();
        }
      }
      drive_log("volume", LogLevel::normal,
                log_text("Drive missing-name purge revoke folders=%zu items=%zu", folders.size(), pending));
      revoke_pending(std::vector<uint64_t>(folders.begin(), folders.end()));
      return;
    }
  }
}

// looked_up asks what was invalidated since this mark, so it must be taken before the lookup it
// belongs to. Empty if the engine gives no count.
std::optional<uint64_t> HandlerVolume::lookup_mark() {
  auto sent = backend->invalidations_sent();
  if (!sent) return std::nullopt;
  return *sent;
}

void HandlerVolume::looked_up(uint64_t ino, uint64_t parent, const std::string& name, std::optional<uint64_t> mark) {
  // Whether an invalidation the engine sent may have overtaken this answer; unknown
  // counts as possibly.
  bool stale = true;
  if (mark) {
    uint32_t flag = 0;
    int32_t status = ksfs_invalidated_since(backend->pointer(), *mark, parent,
                                            reinterpret_cast<const uint8_t*>(name.data()), name.size(), ino, &flag);
    // A failed query leaves the answer stale, which costs at most an extra revocation.
    if (status == 0) stale = flag != 0;
  }
  std::lock_guard g(lock);
  auto found = items.find(ino);
  if (found != items.end() && found->second->kind == KSFS_KIND_DIRECTORY) {
    FolderName key{parent, name};
    // A folder has one remembered name, so the key of its earlier name is removed.
    if (auto before = named_folders.find(ino); before != named_folders.end() && !(before->second == key)) {
      folder_names.erase(before->second);
    }
    named_folders[ino] = key;
    // A name leads to one folder. If folder 7 was known under it and 9 is found now, 7 loses its
    // entry and the name then leads to 9.
    if (auto other = folder_names.find(key); other != folder_names.end() && other->second != ino) {
      named_folders.erase(other->second);
    }
    folder_names[key] = ino;
  }
  // Applies to files as well as folders. The revocation is only queued, to run no sooner than the
  // deferral allows.
  if (stale) defer_revocation_locked(ino);
}

}  // namespace kest_drive
