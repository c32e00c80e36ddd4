/*
 * Turns wake-ups into resolutions and resolutions into served plans. `relayout_loop` does the
 * waiting and resolving, then hands each answer to a blocking job, where `serves` compares it with
 * the mounted plan and `adopt` runs only on a difference.
 */
#include "fs/relayout.h"

#include <google/protobuf/util/message_differencer.h>

#include <optional>

#include "base/async/race.h"
#include "base/async/runtime.h"
#include "base/async/timer.h"
#include "layout/plan.h"

namespace ksfs_mount::fs {

namespace v1 = kest::ksfs::v1;
using kest::async::RaceStart;
using kest::async::Task;

bool serves(const Mounted& mounted, const v1::ResolvedLayout& layout) {
  const auto& bounds = mounted.plan.bounds();
  if (mounted.plan.layout_version() != layout.layout_version()) return false;
  // Bindings are compared by position, so a reordered list counts as changed; equal sizes keep the
  // index below in range.
  if (bounds.size() != static_cast<size_t>(layout.bindings_size())) return false;
  for (size_t i = 0; i < bounds.size(); ++i)
    if (!google::protobuf::util::MessageDifferencer::Equals(bounds[i].resolved, layout.bindings(static_cast<int>(i))))
      return false;
  return true;
}

namespace {

// Builds, serves and records the plan of `layout`; failures leave the served layout.
void adopt(Fs& engine, const v1::ResolvedLayout& layout, const std::vector<layout::Rule>& machine) {
  auto plan = layout::Plan::make(layout, machine);
  if (!plan) return;
  const auto version = static_cast<int64_t>(plan->layout_version());
  // Recorded only after serving succeeds, so a plan the engine turns down is not stored.
  if (!engine.serve(std::move(*plan))) return;
  (void)engine.store().set_layout("chosen", version);
}

}  // namespace

Task<void> relayout_loop(Relayout r) {
  auto* runtime = kest::async::Runtime::current();
  if (!runtime) co_return;
  auto& clock = runtime->clock();
  bool armed = false;
  std::optional<kest::async::Clock::steady_time> last;
  for (;;) {
    std::vector<Task<kest::Result<>>> waits;
    waits.push_back(r.engine->access_changed().notified());
    waits.push_back(r.refused->notified());
    if (armed) waits.push_back(kest::async::sleep_for(r.interval));
    auto first = kest::async::race(std::move(waits), RaceStart::random);
    auto woke = co_await std::move(first);
    if (!woke || !woke->value) co_return;  // cancelled

    // With a resolution at 0 s and a 30 s interval, an access change at 5 s waits until 30 s. The
    // first one has no `last` and resolves at once, as does a timer wake, index 2, which has
    // already waited.
    if (woke->index == 0 && last) {
      // Access changes resolve at most once an interval; a refusal cuts the wait short.
      std::vector<Task<kest::Result<>>> pause;
      pause.push_back(kest::async::sleep_until(*last + r.interval));
      pause.push_back(r.refused->notified());
      auto cut = kest::async::race(std::move(pause), RaceStart::random);
      auto paused = co_await std::move(cut);
      if (!paused || !paused->value) co_return;
    }

    // Taken before resolving, so the interval counts from the start of an attempt, failed ones
    // included.
    last = clock.now();
    auto resolving = r.resolve();
    auto resolved = co_await std::move(resolving);
    if (!resolved) {
      armed = true;
      continue;
    }
    auto engine = r.engine;
    auto machine = r.machine;
    auto layout = std::move(*resolved);
    // Captures copies, the shared engine pointer among them, so the job does not depend on this
    // coroutine's frame.
    auto settle = [engine, machine, layout]() {
      auto mounted = engine->mounted();
      if (mounted && serves(*mounted, layout)) return;
      adopt(*engine, layout, machine);
    };
    auto job = runtime->blocking(std::move(settle));
    auto done = co_await std::move(job);
    if (!done) co_return;  // dropped at shutdown
    armed = false;
  }
}

}  // namespace ksfs_mount::fs
