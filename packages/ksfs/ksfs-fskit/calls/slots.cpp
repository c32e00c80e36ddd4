// Opening, finally closing and reclaiming items: the inode's open slot keeps one engine
// handle for every open of the item, until its final close or its reclaim.
#include "calls/mount.h"

using namespace ksfs_fskit;
namespace fs = ksfs_mount::fs;

namespace {

constexpr uint64_t kKeptBit = uint64_t{1} << 62;

// Empties the slot and closes the handle it held, under the slot's exclusive guard.
int32_t close_held(KsfsMount* mount, Slot& slot) {
  auto guard = exclusive(*mount->runtime, slot);
  auto held = std::exchange(slot.held, std::nullopt);
  if (!held) return 0;
  return status(mount->fs->close(held->handle));
}

}  // namespace

extern "C" {

int32_t ksfs_open_item(KsfsMount* mount, uint64_t ino, uint32_t write, uint32_t refreshing) {
  if (mount == nullptr) return EINVAL;
  return guarded([&]() -> int32_t {
    auto& engine = *mount->fs;
    // Under the slot's exclusive guard, with the slot's handle: a file that shows as empty
    // while the service may hold content is waited for, the handle given up when that fails.
    auto opened = [&](Slot& slot, uint64_t handle) -> int32_t {
      if (refreshing != 0 || !engine.shows_empty(handle)) return 0;
      auto waited = engine.await_empty(handle);
      if (waited) return 0;
      slot.held.reset();
      if (auto closed = engine.close(handle); !closed) return status(closed.error());
      return status(waited.error());
    };
    if (write == 0 && (ino & kKeptBit) == 0) {
      // A read-only open of a store item with no handle kept: the engine's open reads the
      // item and refuses a folder, so the item is not read twice.
      auto slot = mount->slot(ino);
      auto guard = exclusive(*mount->runtime, *slot);
      if (!slot->held) {
        auto handle = mount->handle(*slot, ino);
        if (handle) return opened(*slot, *handle);
        if (handle.error() != Errno::IsDirectory) return status(handle.error());
        // A folder takes no slot.
        std::lock_guard lock(mount->slots_mutex);
        if (auto it = mount->slots.find(ino); it != mount->slots.end() && it->second == slot) mount->slots.erase(it);
        return 0;
      }
    }
    auto known = engine.peek(ino);
    if (!known) return status(known.error());
    if (known->kind.is_directory()) return 0;
    if (write != 0) {
      if (mount->read_only) return EROFS;
      if (auto settable = engine.settable(ino); !settable) return status(settable.error());
    }
    auto slot = mount->slot(ino);
    auto guard = exclusive(*mount->runtime, *slot);
    auto handle = mount->handle(*slot, ino);
    if (!handle) return status(handle.error());
    return opened(*slot, *handle);
  });
}

int32_t ksfs_close_item(KsfsMount* mount, uint64_t ino) {
  if (mount == nullptr) return EINVAL;
  return guarded([&]() -> int32_t {
    auto slot = mount->existing_slot(ino);
    if (!slot) return 0;
    const int32_t closed = close_held(mount, *slot);
    mount->let_go(ino, std::move(slot));
    return closed;
  });
}

int32_t ksfs_reclaim_item(KsfsMount* mount, uint64_t ino) {
  if (mount == nullptr) return EINVAL;
  return guarded([&]() -> int32_t {
    mount->reader->unshow(ino);
    if ((ino & (uint64_t{1} << 62)) != 0) mount->store->unalias(ino);
    std::shared_ptr<Slot> slot;
    {
      std::lock_guard lock(mount->slots_mutex);
      auto it = mount->slots.find(ino);
      if (it == mount->slots.end()) return 0;
      slot = std::move(it->second);
      mount->slots.erase(it);
    }
    return close_held(mount, *slot);
  });
}

}  // extern "C"
