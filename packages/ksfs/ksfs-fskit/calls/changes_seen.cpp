// What changed in the mount since the last look: the store's invalidation batches,
// merged into entries, items or "everything"; and the marker of the batches sent.
#include <set>

#include "base/async/race.h"
#include "calls/mount.h"

using namespace ksfs_fskit;
namespace store = ksfs_mount::store;

namespace {

// Bounds how many messages one call takes from the receiver. Reaching it reports "everything",
// even if the receiver was empty just then.
constexpr size_t kMostMessages = 1024;

using Item = kest::async::BroadcastItem<std::vector<store::Invalidation>>;

// The sets drop duplicates, so an entry invalidated five times is reported once. When everything
// is set, it outranks both sets.
struct Merged {
  std::set<std::pair<uint64_t, std::string>> entries;
  std::set<uint64_t> inodes;
  bool everything = false;
  size_t taken = 0;

  // Counts messages, not the invalidations inside them. A lagged receiver has missed messages, and
  // what they named can't be recovered, so the whole mount counts as changed.
  void add(Item item) {
    ++taken;
    if (std::holds_alternative<kest::async::Lagged>(item)) {
      everything = true;
      return;
    }
    for (auto& one : std::get<0>(item)) {
      if (auto* entry = std::get_if<store::Invalidation::Entry>(&one.value))
        entries.emplace(entry->parent, std::move(entry->name));
      else if (const auto* inode = std::get_if<store::Invalidation::Inode>(&one.value))
        inodes.insert(inode->ino);
      else
        everything = true;
    }
  }
};

// Gathers under the lock and reports after releasing it, so a callback may take its time, or ask
// for changes again, without holding this mutex.
int32_t changes(KsfsMount* mount, uint32_t waiting, KsfsChangeFn callback, void* context) {
  Merged merged;
  {
    // The lock covers the timed wait too, so a second caller can be held up that long before its
    // own turn.
    std::lock_guard lock(mount->invalidations_mutex);
    auto& receiver = *mount->invalidations;
    if (waiting > 0) {
      auto first = mount->runtime->run_here(
          kest::async::with_timeout(std::chrono::milliseconds(waiting), receiver.recv()));
      // A deadline that passed is an empty answer; an ended broadcast has nothing more.
      if (first && *first) merged.add(std::move(**first));
    }
    // Takes what is already queued without waiting. A message from the timed wait counts, leaving
    // room for 1023 more.
    while (merged.taken < kMostMessages) {
      auto next = receiver.try_recv();
      if (!next) break;
      merged.add(std::move(*next));
    }
    if (merged.taken >= kMostMessages) merged.everything = true;
  }
  // Gives the callback a pointer that isn't null even when the name's length is 0.
  static const uint8_t kNoName = 0;
  if (merged.everything) {
    callback(context, 3, 0, &kNoName, 0);
    return 0;
  }
  // The name's bytes belong to merged, so the callback must copy what it wants to keep.
  for (const auto& [parent, name] : merged.entries)
    callback(context, 1, parent, reinterpret_cast<const uint8_t*>(name.data()), name.size());
  for (uint64_t ino : merged.inodes) callback(context, 2, ino, &kNoName, 0);
  return 0;
}

}  // namespace

extern "C" {

int32_t ksfs_changes(KsfsMount* mount, uint32_t waiting, KsfsChangeFn callback, void* context) {
  if (mount == nullptr || callback == nullptr) return EINVAL;
  if (waiting == 0) return direct([&] { return changes(mount, 0, callback, context); });
  return guarded([&] { return changes(mount, waiting, callback, context); });
}

int32_t ksfs_invalidations_sent(KsfsMount* mount, uint64_t* sent) {
  if (mount == nullptr || sent == nullptr) return EINVAL;
  return direct([&] {
    *sent = mount->store->invalidations_sent();
    return 0;
  });
}

// Compares against a marker taken earlier with ksfs_invalidations_sent; the answer is written as 1
// or 0.
int32_t ksfs_invalidated_since(KsfsMount* mount, uint64_t since, uint64_t parent, const uint8_t* name,
                               size_t name_len, uint64_t ino, uint32_t* invalidated) {
  if (mount == nullptr || invalidated == nullptr || !valid_text(name, name_len)) return EINVAL;
  return direct([&] {
    *invalidated = mount->store->invalidated_since(since, parent, text_of(name, name_len), ino) ? 1 : 0;
    return 0;
  });
}

}  // extern "C"
