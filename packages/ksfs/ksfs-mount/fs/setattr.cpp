// Attribute changes: size, permission mode and modification time, in that order. A kept
// item changes on the host; a synced one through the store's mode and time intents.
#include "fs/engine_support.h"

namespace ksfs_mount::fs {

Answer<> Fs::settable(uint64_t ino) {
  const uint64_t target = store_->target(ino);
  // Directories the mount plan supplies are refused with `Access` before `writable` is asked.
  if (auto mounted = this->mounted(); mounted && mounted->dir(target)) return refuse(Errno::Access);
  return writable(target);
}

// Returns the plan that holds `ino` as one of its directories, or null. The shared pointer keeps
// that plan alive while the caller uses it.
std::shared_ptr<const Mounted> Fs::synthetic(uint64_t ino) {
  auto mounted = this->mounted();
  if (mounted && mounted->dir(ino)) return mounted;
  return nullptr;
}

Answer<Attr> Fs::setattr(uint64_t ino, const SetAttr& request) {
  // Three bits are known: 1 is size, 2 mode, 4 modification time. A mask of 5 truncates and then
  // sets the time; 8 is refused before anything changes.
  if (request.mask > 7) return refuse(Errno::Invalid);
  if (request.mask & 1) FS_TRY(truncate(ino, request.size));
  if (request.mask & 2) {
    const uint64_t target = store_->target(ino);
    FS_TRY(settable(target));
    auto kept = with_local<void>(
        target, [&](local::Local& local, uint64_t number) { return local.set_mode(number, request.mode); });
    // An `Answer` here means the kept item handled the change, so the store's path below is
    // skipped.
    if (auto* done = std::get_if<Answer<>>(&kept)) {
      FS_TRY(std::move(*done));
    } else {
      FS_TRY(mapped(store_->set_mode(store_->target(target), request.mode)));
      FS_TRY(acknowledge(false));
    }
  }
  if (request.mask & 4) {
    const uint64_t target = store_->target(ino);
    FS_TRY(settable(target));
    auto kept = with_local<void>(
        target, [&](local::Local& local, uint64_t number) { return local.set_mtime(number, request.mtime_ns); });
    if (auto* done = std::get_if<Answer<>>(&kept)) {
      FS_TRY(std::move(*done));
    } else {
      const uint64_t t = store_->target(target);
      FS_TRY(mapped(store_->set_mtime(t, request.mtime_ns)));
      // The host goes on seeing the version it was first shown, so the reader and the open handles
      // of this inode must learn the new time too.
      if (options_.sizes_through_reader) {
        if (reader_) reader_->touch(t, request.mtime_ns);
        std::lock_guard lock(handles_->mutex);
        for (const auto& [number, handle] : handles_->open)
          if (handle->ino() == t) handle->touch(request.mtime_ns);
      }
      FS_TRY(acknowledge(false));
    }
  }
  return getattr(ino);
}

}  // namespace ksfs_mount::fs
