#include "fs/rules_task.h"

#include "base/async/race.h"
#include "base/async/runtime.h"
#include "base/async/timer.h"

#include <algorithm>

namespace ksfs_mount::fs {

namespace {

using kest::async::Task;

// Completes when a batch arrives; fails when the broadcast ended or on cancellation.
Task<kest::Result<>> batch_arrives(store::Store::Batches::Receiver& receiver) {
  auto receiving = receiver.recv();
  auto item = co_await std::move(receiving);
  if (!item) co_return kest::unexpected(item.error());
  if (!*item) co_return kest::fail("the invalidations ended");
  co_return kest::Result<>{};
}

}  // namespace

Task<void> rules_task(std::shared_ptr<Fs> engine) {
  auto* runtime = kest::async::Runtime::current();
  if (!runtime) co_return;
  auto own = engine->store().invalidations();
  for (;;) {
    auto one_turn = [engine] { return engine->rules_turn(); };
    auto turning = runtime->blocking(std::move(one_turn));
    auto turn = co_await std::move(turning);
    if (!turn) co_return;  // dropped at shutdown
    const bool failed = !*turn;

    const Spaces spaces = engine->spaces();
    enum Event { Changed, Batch, Retry, Settle, Save };
    std::vector<Event> events{Changed, Batch};
    std::vector<Task<kest::Result<>>> waits;
    waits.push_back(engine->rules_changed().notified());
    waits.push_back(batch_arrives(own));
    if (failed) {
      events.push_back(Retry);
      waits.push_back(kest::async::sleep_for(kRulesRetry));
    } else if (!spaces.stale.empty()) {
      events.push_back(Settle);
      waits.push_back(kest::async::sleep_for(kRulesSettle));
    }
    if (spaces.unsaved_since) {
      // Measured on the store's clock, slept on the runtime's.
      const auto due = *spaces.unsaved_since + kRulesSaveDelay - engine->store().clock().now();
      events.push_back(Save);
      waits.push_back(kest::async::sleep_for(std::max(due, std::chrono::nanoseconds::zero())));
    }
    auto racing = kest::async::race(std::move(waits), kest::async::RaceStart::random);
    auto woke = co_await std::move(racing);
    if (!woke || !woke->value) co_return;  // cancelled, or the broadcast ended
    if (events[woke->index] == Save) {
      auto save = [engine] { return engine->save_rules_held(); };
      auto saving = runtime->blocking(std::move(save));
      auto saved = co_await std::move(saving);
      if (!saved) co_return;
    }
  }
}

}  // namespace ksfs_mount::fs
