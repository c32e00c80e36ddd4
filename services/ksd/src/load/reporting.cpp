// The load reporter.
#include "load/reporting.h"

#include "base/async/runtime.h"
#include "base/async/timer.h"

namespace ksd::load {

kest::async::Task<std::optional<Measurement>> measure_blocking(const std::filesystem::path& path) {
  auto* runtime = kest::async::Runtime::current();
  // Without a runtime there is no other place to run it, so the measurement blocks the caller,
  // possibly for a second or more.
  if (runtime == nullptr) co_return measure(path);
  // A named job: GCC 12 destroys a lambda built inside a co_await's operand twice.
  auto job = [path] { return measure(path); };
  auto result = co_await runtime->blocking(std::move(job));
  // A job that failed to run is treated like a failed measurement.
  if (!result) co_return std::nullopt;
  co_return std::move(*result);
}

kest::async::Task<void> reporting(std::filesystem::path base_directory, Send send, int64_t generation,
                                  Leases& leases, Measure measure) {
  auto& clock = kest::async::current_clock();
  std::optional<Sent> last;
  std::optional<Instant> measured;
  auto next_tick = clock.now();
  for (;;) {
    if (!co_await kest::async::sleep_until(next_tick)) co_return;
    // Counted from the planned tick and not from the present, so the time spent measuring does not
    // shift the schedule.
    next_tick += kReportTick;
    const auto current = leases.current(clock.now());
    // With no leases there is nothing to report, unless the last report listed some; then one more
    // goes out with an empty list.
    if (current.leases.empty() && !(last && !last->leases.empty())) continue;
    const auto now = clock.now();
    // The lists are compared in order, so the same leases in another order count as a change.
    const bool changed = !last || last->leases != current.leases;
    const bool stale = !last || now - last->at >= kMeasureSpacing;
    if (measured && now - *measured < kMeasureSpacing && !(changed && stale)) continue;
    auto m = co_await measure(base_directory);
    // Set before the result is checked, so a failed measurement also waits out the spacing.
    measured = clock.now();
    if (!m) continue;
    m->recent_leases = current.recent;
    // The flag outlives this coroutine, so a later run starts from the verdict of the earlier one.
    const double h = last_full() ? 0.1 : 0;
    const Verdict verdict = judge(*m, h, current.recent);
    set_last_full(verdict.full);
    const auto after = clock.now();
    const bool due = ((changed || (last && last->full != verdict.full)) && stale) ||
                     (last && after - last->at >= kReportRefresh);
    if (!due) continue;
    kest::compute::v1::ConnectRequest request;
    auto* load = request.mutable_load();
    load->set_connection_generation(generation);
    load->set_full(verdict.full);
    load->set_reason(verdict.reason);
    for (const auto& lease : current.leases) load->add_lease_ids(lease);
    *load->mutable_measurements() = to_message(*m);
    if (!co_await send(std::move(request))) co_return;
    // Recorded only after a successful send.
    last = Sent{current.leases, clock.now(), verdict.full};
  }
}

}  // namespace ksd::load
