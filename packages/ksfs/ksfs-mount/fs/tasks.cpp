// The engine's background tasks: started by construction on the mount's runtime, each in
// a set of its own, and stopped in a fixed order when the engine is dropped.
#include <cstdio>
#include <exception>

#include "fs/engine_support.h"

namespace ksfs_mount::fs {

namespace {

// The write-back of an engine without a file service: takes every wake-up, publishes nothing.
kest::async::Task<> wait_on_wake(std::shared_ptr<kest::async::Notify> wake) {
  for (;;) {
    auto woken = wake->notified();
    if (!co_await std::move(woken)) co_return;
  }
}

// The engine's write-back task, holding the signals it is given for as long as it runs.
kest::async::Task<> write_back(std::shared_ptr<writeback::Writeback> writeback,
                               std::shared_ptr<kest::async::Notify> wake,
                               std::shared_ptr<kest::async::Watch<uint64_t>> progress,
                               std::shared_ptr<kest::async::Watch<std::optional<std::string>>> reason,
                               std::shared_ptr<kest::async::Notify> access, bool guard) {
  const writeback::Signals signals{wake.get(), progress.get(), reason.get(), access.get(), guard};
  auto running = writeback::Writeback::run(std::move(writeback), signals);
  co_await std::move(running);
}

// Runs `task`, noting the text of an exception that ends it.
template <class Ended>
kest::async::Task<> noting_panic(kest::async::Task<> task, std::shared_ptr<Ended> ended) {
  std::exception_ptr failure;
  try {
    co_await std::move(task);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  {
    std::lock_guard lock(ended->mutex);
    ended->panic = kest::async::detail::describe_exception(failure);
  }
  std::rethrow_exception(failure);
}

}  // namespace

void Fs::start(kest::async::Runtime& runtime, Background background) {
  waits_runtime_ = &runtime;
  auto start = [&](std::unique_ptr<kest::async::TaskSet>& set, const Background::Start& make, bool noted) {
    if (!make) return;
    set = std::make_unique<kest::async::TaskSet>(runtime.make_strand());
    auto task = make(wake_);
    if (noted) task = noting_panic(std::move(task), idle_capture_ended_);
    set->spawn(std::move(task));
  };
  // The mass-delete guard is used only where acknowledgements do not wait for the service.
  if (!background.writeback && writeback_)
    background.writeback = [writeback = writeback_, progress = progress_, reason = reason_, access = access_changed_,
                            guard = !options_.durable_sync](std::shared_ptr<kest::async::Notify> wake) {
      return write_back(writeback, std::move(wake), progress, reason, access, guard);
    };
  if (!background.writeback) background.writeback = wait_on_wake;
  auto handles = handles_;
  Held held = [handles](uint64_t ino) {
    std::lock_guard lock(handles->mutex);
    for (const auto& [number, handle] : handles->open)
      if (handle->ino() == ino) return true;
    return false;
  };
  if (!background.idle_capture)
    background.idle_capture = [idle = options_.capture_idle_time, store = store_, held,
                               last_writes = last_writes_](std::shared_ptr<kest::async::Notify> wake) {
      return capture_idle(idle, store, held, last_writes, std::move(wake));
    };
  if (!background.sync_groups && store_->defers_acknowledgments())
    background.sync_groups = [store = store_, held](std::shared_ptr<kest::async::Notify>) {
      return sync_groups(store, held);
    };
  if (!background.checkpoints)
    background.checkpoints = [store = store_](std::shared_ptr<kest::async::Notify>) { return checkpoints(store); };
  start(writeback_task_, background.writeback, false);
  start(watch_task_, background.watch, false);
  start(idle_capture_task_, background.idle_capture, true);
  start(sync_groups_task_, background.sync_groups, false);
  start(checkpoints_task_, background.checkpoints, false);
}

Fs::~Fs() {
  // Off the runtime's threads the drop waits for each set, so that no task still holds
  // the store (and its folder's lock) once the engine is gone; on them it only cancels.
  auto stop = [this](std::unique_ptr<kest::async::TaskSet>& set) {
    if (!set) return;
    if (waits_runtime_ && !kest::async::Runtime::current()) {
      auto stopping = set->stop_and_wait();
      if (waits_runtime_->block_on(std::move(stopping))) return;
    }
    set->stop();
  };
  for (auto* set : {&ahead_tasks_, &writeback_task_, &watch_task_, &idle_capture_task_}) stop(*set);
  if (reader_) reader_->end_walks();
  for (auto* set : {&sync_groups_task_, &checkpoints_task_}) stop(*set);
  // Read once the idle capture has ended, so that a failure it met while the engine was
  // being dropped is reported too. Reported, never thrown: a destructor that throws
  // would end the process.
  std::optional<std::string> panic;
  {
    std::lock_guard lock(idle_capture_ended_->mutex);
    panic = idle_capture_ended_->panic;
  }
  if (panic && std::uncaught_exceptions() == 0) {
    std::fprintf(stderr, "idle capture panicked: %s\n", panic->c_str());
    std::fflush(stderr);
  }
}

}  // namespace ksfs_mount::fs
