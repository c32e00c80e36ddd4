// Group sync of a deferring store and the once-a-second checkpoints.
#include <exception>

#include "base/async/runtime.h"
#include "base/async/timer.h"
#include "fs/capture.h"

namespace ksfs_mount::fs {

// Syncs a store's working copies in groups and checkpoints it periodically. Both loops wait on the
// runtime and run the store calls on its blocking pool; a store step that reports failure cuts
// that round short, while a failed wait or a missing runtime ends the loop.
void sync_group(store::Store& store, const Held& held) {
  // Listed before the sync, so a copy that turns up during it is not dropped on its strength. A
  // failed listing drops nothing, but the sync still runs.
  auto listed = store.clean_work();
  const auto copies = listed ? std::move(*listed) : std::vector<std::pair<uint64_t, uint64_t>>{};
  if (!store.sync_work()) return;
  if (!store.durable()) return;
  std::vector<std::pair<uint64_t, uint64_t>> unheld;
  for (const auto& copy : copies)
    if (!held(copy.first)) unheld.push_back(copy);
  if (!store.drop_synced_work(unheld)) return;
  store.checkpoint();
}

namespace {

// Runs `fn` on the blocking pool; an exception it threw is thrown here, a cancelled job
// is ignored. False when the runtime is gone.
template <class F>
kest::async::Task<bool> on_pool(F fn) {
  auto* runtime = kest::async::Runtime::current();
  if (!runtime) co_return false;
  auto job = [fn = std::move(fn)]() -> std::exception_ptr {
    try {
      fn();
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  };
  auto running = runtime->blocking(std::move(job));
  auto done = co_await std::move(running);
  // A cancelled job leaves `done` empty and still yields true, so the calling loop carries on.
  if (done && *done) std::rethrow_exception(*done);
  co_return true;
}

}  // namespace

kest::async::Task<> sync_groups(std::shared_ptr<store::Store> store, Held held) {
  for (;;) {
    auto requested = store->group_sync().notified();
    if (!co_await std::move(requested)) co_return;
    auto gathering = kest::async::sleep_for(kGroupWindow);
    if (!co_await std::move(gathering)) co_return;
    // The job owns its own reference, keeping the store alive while it runs.
    auto one = [store, held] { sync_group(*store, held); };
    auto syncing = on_pool(std::move(one));
    if (!co_await std::move(syncing)) co_return;
  }
}

kest::async::Task<> checkpoints(std::shared_ptr<store::Store> store) {
  for (;;) {
    auto sleeping = kest::async::sleep_for(kCheckpointPeriod);
    if (!co_await std::move(sleeping)) co_return;
    auto one = [store] { store->checkpoint(); };
    auto checkpointing = on_pool(std::move(one));
    if (!co_await std::move(checkpointing)) co_return;
  }
}

}  // namespace ksfs_mount::fs
