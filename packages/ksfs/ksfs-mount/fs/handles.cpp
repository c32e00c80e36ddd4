// Open handles and close: the table of open store handles, the redirection of kept
// handles whose file was handed over to the store, and what closing does to a file's
// pending writes.
#include "fs/engine_support.h"

namespace ksfs_mount::fs {

bool held_empty(const read::Handle& handle) {
  auto version = handle.shared_version();
  return version && version->size == 0;
}

Answer<uint64_t> Fs::open(uint64_t ino) {
  uint64_t target = store_->target(ino);
  if (auto mounted = this->mounted(); mounted && mounted->dir(target)) return refuse(Errno::IsDirectory);
  if (is_kept(target)) {
    std::shared_lock lock(handed_lock_);
    if (store_->target(target) == target) {
      auto mounted = this->mounted();
      if (!mounted) return refuse(Errno::Stale);
      auto opened = mounted->local->open_file(target, 2);
      if (!opened) opened = mounted->local->open_file(target, 0);
      if (!opened) return refuse(host(opened.error().sys_errno()));
      return *opened | kKeptBit;
    }
  }
  target = store_->target(ino);
  // The kind and the local length from one read view.
  const auto [attributes, local] = FS_TRY(mapped(store_->attributes_and_length(target)));
  if (attributes.kind.is_directory()) return refuse(Errno::IsDirectory);
  // A file with local bytes reads them; the others bind the version the host was shown.
  std::shared_ptr<const read::Version> version;
  if ((options_.sizes_through_reader || !local) && reader_) version = reader_->shared_shown(target);
  store_->opened(target);
  auto handle = std::make_shared<read::Handle>(target, std::move(version));
  if (attributes.kind.type == store::Kind::File && attributes.length != 0) handle->opened_filled();
  const uint64_t number = next_handle_.fetch_add(1);
  std::lock_guard lock(handles_->mutex);
  handles_->open.insert_or_assign(number, std::move(handle));
  return number;
}

std::pair<bool, uint64_t> Fs::handed(uint64_t number) {
  if (!is_kept(number)) return {false, number};
  std::shared_lock lock(handed_lock_);
  auto it = handed_.find(number);
  if (it == handed_.end()) return {false, number};
  return {true, it->second};
}

Answer<std::shared_ptr<read::Handle>> Fs::handle(uint64_t number) {
  const uint64_t key = handed(number).second;
  std::lock_guard lock(handles_->mutex);
  auto it = handles_->open.find(key);
  if (it == handles_->open.end()) return refuse(Errno::BadHandle);
  return it->second;
}

Answer<uint64_t> Fs::ino(uint64_t number) { return FS_TRY(handle(number))->ino(); }

std::optional<read::Version> Fs::bound(uint64_t ino) {
  std::lock_guard lock(handles_->mutex);
  for (const auto& [number, handle] : handles_->open)
    if (handle->ino() == ino)
      if (auto version = handle->version()) return version;
  return std::nullopt;
}

bool Fs::held(uint64_t ino) {
  std::lock_guard lock(handles_->mutex);
  for (const auto& [number, handle] : handles_->open)
    if (handle->ino() == ino) return true;
  return false;
}

bool Fs::shows_empty(uint64_t number) {
  if (is_kept(number)) return false;
  auto handle = this->handle(number);
  if (!handle) return false;
  const uint64_t ino = (*handle)->ino();
  // A file its open found filled a moment ago needs no second read of its attributes.
  const bool held_as_empty = options_.sizes_through_reader && held_empty(**handle);
  if ((*handle)->was_opened_filled() && !held_as_empty) return false;
  // The attributes first: a file of known contents is settled by them alone, without
  // the reads of its local bytes and captures.
  store::Attributes attributes;
  {
    auto guard = store_->shared_guard(ino);
    auto read = store_->attributes(ino);
    if (!read) return false;
    attributes = std::move(*read);
  }
  if (attributes.kind.type != store::Kind::File) return false;
  if (attributes.length != 0 && !held_as_empty) return false;
  auto local = store_->local_length(ino);
  if (!local || *local) return false;
  auto capture = store_->newest_capture(ino);
  if (!capture || *capture) return false;
  return true;
}

Answer<> Fs::await_empty(uint64_t number) {
  const auto handle = FS_TRY(this->handle(number));
  const uint64_t ino = handle->ino();
  const auto binding = FS_TRY(mapped(store_->binding(ino)));
  // Nothing on the service to wait for.
  if (!binding || binding->node_id.empty() || !reader_ || !waits_runtime_) return {};
  auto waited = waits_runtime_->run_here(reader_->await_empty(ino, *binding));
  if (!waited) return refuse(Errno::Io);
  if (!*waited) return refuse(waited->error());
  if (options_.sizes_through_reader) {
    if (!held_empty(*handle)) return {};
    store::Attributes attributes;
    {
      auto guard = store_->shared_guard(ino);
      attributes = FS_TRY(mapped(store_->attributes(ino)));
    }
    if (attributes.length && *attributes.length == 0) return {};
    return refuse(Errno::Again);
  }
  if (shows_empty(number)) return {};
  // The next read binds the current version.
  auto unbinding = handle->unbind();
  if (!waits_runtime_->run_here(std::move(unbinding))) return refuse(Errno::Io);
  return {};
}

Answer<> Fs::close(uint64_t number) {
  if (is_kept(number)) {
    std::optional<uint64_t> redirected;
    {
      std::unique_lock lock(handed_lock_);
      if (auto it = handed_.find(number); it != handed_.end()) {
        redirected = it->second;
        handed_.erase(it);
      }
      auto mounted = this->mounted();
      if (!mounted) return refuse(Errno::Stale);
      mounted->local->release(number & ~kKeptBit);
    }
    if (!redirected) return {};
    number = *redirected;
  }
  // Taken out under the lock, let go of outside it.
  std::shared_ptr<read::Handle> closing;
  {
    std::lock_guard lock(handles_->mutex);
    auto it = handles_->open.find(number);
    if (it == handles_->open.end()) return refuse(Errno::BadHandle);
    closing = std::move(it->second);
    handles_->open.erase(it);
  }
  const uint64_t ino = closing->ino();
  closing.reset();
  touched_file(ino);

  Answer<> result;
  auto settle = [&]() -> Answer<> {
    if (store_->defers_acknowledgments()) {
      if (FS_TRY(mapped(store_->is_dirty(ino)))) {
        // Due at once for the idle capture, which then captures it on its next pass.
        const auto now = store_->clock().now();
        const auto start = kest::async::Clock::steady_time();
        const auto due = now - start < options_.capture_idle_time ? now : now - options_.capture_idle_time;
        std::lock_guard lock(idle_lock_);
        idle_[ino] = due;
      }
    } else {
      if (FS_TRY(mapped(store_->is_dirty(ino)))) {
        auto captured = FS_TRY(mapped(store_->capture_pending(ino, !held(ino), false)));
        if (captured) backlog_grew();
      }
      if (!held(ino) && !store_->defers_acknowledgments()) FS_TRY(mapped(store_->drop_clean_work(ino)));
    }
    if (!held(ino)) FS_TRY(mapped(store_->release(ino)));
    return {};
  };
  result = settle();
  if (auto closed = store_->closed(ino); !closed) result = refuse(Errno::from(closed.error()));
  return result;
}

Answer<> Fs::release_if_closed(uint64_t ino) {
  if (held(ino)) return {};
  return mapped(store_->release(ino));
}

void Fs::backlog_grew() {
  // The write-back takes up the new work; the next paced write recomputes its limit.
  wake_->notify_one();
  std::lock_guard lock(admission_lock_);
  admission_.reset();
}

Answer<> Fs::captured_at(uint64_t ino, ChangeMode mode) {
  if (mode == ChangeMode::Now) {
    if (FS_TRY(mapped(store_->is_dirty(ino)))) return refuse(Errno::InProgress);
    return {};
  }
  FS_TRY(captured(ino));
  return {};
}

}  // namespace ksfs_mount::fs
