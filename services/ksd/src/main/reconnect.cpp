// The reconnect loop.
#include "main/reconnect.h"

#include <sys/random.h>

#include <atomic>
#include <cstdlib>

#include "base/async/race.h"
#include "base/async/runtime.h"
#include "base/async/timer.h"
#include "log/line.h"
#include "main/connection.h"
#include "main/ksd.h"
#include "remote/retry_after.h"

namespace ksd {
namespace {

using kest::async::Task;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Divides 64 random bits by 2^64 to get a fraction. If the system gives no entropy, 1.0 selects
// the longest wait of the current step, so a failure never shortens the back-off.
double random_fraction() {
  uint64_t r = 0;
  if (::getentropy(&r, sizeof r) != 0) return 1.0;
  return static_cast<double>(r) / 18446744073709551616.0;
}

}  // namespace

Task<void> connection_loop(Link link) {
  Backoff backoff;
  auto& clock = kest::async::current_clock();
  std::atomic<bool> welcomed{false};
  // The flag lives in this coroutine's frame, and the link taken by value points to it, so the
  // pointer holds for as long as the loop runs.
  link.welcomed = &welcomed;
  for (;;) {
    const auto started = clock.now();
    welcomed.store(false);
    compute::GatewayStatus ended = co_await connection(link);
    // A refusal is tried once more without a wait, and the second end replaces the first. The
    // start time and the welcome flag are not reset between the two, so both attempts count as one
    // round.
    if (ended.code == grpc::StatusCode::UNAUTHENTICATED) ended = co_await connection(link);
    // Checked before the back-off and the log line, so that a cancelled connection is not reported
    // as one that will reconnect.
    if (co_await kest::async::cancellation_requested()) co_return;
    const bool was_welcomed = welcomed.load();
    const auto lasted = clock.now() - started;
    const nanoseconds wait = backoff.after(ended, was_welcomed, lasted, random_fraction());
    // Reached with UNAUTHENTICATED only when the second attempt was refused too. A failure to
    // record it is logged and the loop goes on.
    if (link.worker && !was_welcomed && ended.code == grpc::StatusCode::UNAUTHENTICATED)
      if (auto recorded = link.worker->refused(true); !recorded)
        log::line("Could not record the refusal: ", recorded.error().chain());
    log::line(ended_line(ended));
    if (!co_await kest::async::sleep_for(wait)) co_return;
  }
}

namespace {

// Gives the endless loop the result type that race needs for its contestants.
Task<kest::Result<>> connections(Link link) {
  co_await connection_loop(std::move(link));
  co_return kest::Result<>{};
}

// Supervision ends with an error, which becomes a failed result here, so the race's winner carries
// the reason.
Task<kest::Result<>> supervision(OperationRuntime* runtime) {
  kest::Error error = co_await runtime->supervise();
  co_return kest::fail(std::move(error));
}

Task<void> run_loop(const identity::Configuration& configuration, const identity::State& state,
                    std::filesystem::path filesystem_dir, WorkerControl* control, const Subsystems& subsystems) {
  const std::filesystem::path base = filesystem_dir.parent_path();
  const std::filesystem::path processes = base / "processes";
  log_missing(subsystems, /*wants_worker_control=*/false, control != nullptr);
  if (subsystems.keep_packages_beside)
    if (auto placed = subsystems.keep_packages_beside(base); !placed)
      log::line("This Mac's packages stay in ksd's folder: ", placed.error().chain());
  if (const char* host = std::getenv("KEST_FILESYSTEM_HOST"); host && subsystems.run_drive)
    subsystems.run_drive(base, host);
  if (subsystems.start_toolbox) subsystems.start_toolbox(base);
  if (subsystems.choose_agents) subsystems.choose_agents(configuration.declined_agents, configuration.agent_path);

  Link link;
  link.configuration = &configuration;
  link.identity = &state.identity();
  link.filesystem_dir = filesystem_dir;
  link.worker = control;
  link.subsystems = &subsystems;

  // With no runtime to open there is no custody to recover, so the connection loop runs alone
  // until it is cancelled.
  if (!subsystems.open_runtime) {
    co_await connection_loop(std::move(link));
    co_return;
  }
  // The custody loop.
  for (;;) {
    std::function<kest::Result<std::unique_ptr<OperationRuntime>>()> open = [&subsystems, &configuration, processes] {
      return subsystems.open_runtime(processes, configuration.runtimes);
    };
    // The opening runs through blocking(), so this coroutine is suspended meanwhile. The
    // references captured by the callable stay valid because the frame waits for it.
    auto opened = co_await kest::async::Runtime::current()->blocking(std::move(open));
    if (!opened) {
      log::line("Waiting for process custody recovery");
      if (!co_await kest::async::sleep_for(kCustodyRetry)) co_return;
      continue;
    }
    std::unique_ptr<OperationRuntime> runtime = std::move(*opened);
    // The link borrows the runtime, and connections() below gets a copy of the link, so this must
    // be set before that copy is made.
    link.runtime = runtime.get();
    std::vector<Task<kest::Result<>>> contestants;
    contestants.push_back(supervision(runtime.get()));
    contestants.push_back(connections(link));
    auto winner = co_await kest::async::race(std::move(contestants), kest::async::RaceStart::random);
    if (!winner) {
      if (kest::async::is_cancelled(winner.error())) co_return;  // the loop itself was cancelled
      // A contestant panicked (the race reported it): that ends the process.
      internal_failure(winner.error().chain());
    }
    // Index 0 is supervision because it was pushed first; changing the order of the two pushes
    // would break this test.
    if (winner->index == 0 && !winner->value)
      log::line("Process supervision stopped: ", winner->value.error().report(), "; recovering custody");
    // Cleared before the runtime is destroyed, so the link kept for the next round never points to
    // a dead object.
    link.runtime = nullptr;
    runtime.reset();
    if (!co_await kest::async::sleep_for(std::chrono::seconds(1))) co_return;
  }
}

}  // namespace

// Waits between half of the value and the whole of it, in seconds, then doubles the value. With
// value 8 and fraction 0.5 the wait is 8 / 2 * 1.5 = 6 seconds and the next value is 16.
nanoseconds Backoff::after(const compute::GatewayStatus& ended, bool welcomed, nanoseconds lasted,
                           double fraction) {
  if (welcomed) {
    refused_ = false;
    precondition_failed_ = false;
  } else {
    refused_ = ended.code == grpc::StatusCode::UNAUTHENTICATED;
    precondition_failed_ = ended.code == grpc::StatusCode::FAILED_PRECONDITION;
  }
  const auto hint = ksfs_mount::remote::retry_after(ended.code, ended.metadata);
  if (lasted > kFreshStart) value_ = 1;
  // Returns before the doubling, so a server's hint leaves the value as it was. The reset for a
  // long connection comes earlier and still applies.
  if (hint) return *hint;
  const double seconds = static_cast<double>(value_) / 2.0 * (1.0 + fraction);
  // The cap limits the next value, not the wait just computed. After refusals have raised the
  // value to 300, one UNAVAILABLE end still waits at least 150 seconds and then brings the value
  // down to 20.
  const uint32_t cap = refused_ || precondition_failed_ ? kRefusedBackoffCap : kBackoffCap;
  value_ = std::min(value_ * 2, cap);
  return std::chrono::duration_cast<nanoseconds>(std::chrono::duration<double>(seconds));
}

std::string ended_line(const compute::GatewayStatus& ended) {
  std::string error_code;
  if (auto value = ended.metadata_value("x-kest-error-code")) {
    bool ascii = true;
    // The unsigned type matters: where char is signed, bytes from 128 up would be negative and
    // pass as ASCII.
    for (unsigned char c : *value) ascii = ascii && c < 128;
    if (ascii) error_code = *value;
  }
  return "Node connection ended: " + camel_code_name(ended.code) + " " + error_code + ": " + ended.message +
         "; reconnecting";
}

Task<void> reconnect(const identity::Configuration& configuration, const identity::State& state,
                     std::filesystem::path filesystem_dir, const Subsystems& subsystems) {
  // The null control makes the connection loop skip the recording of refusals.
  co_await run_loop(configuration, state, std::move(filesystem_dir), nullptr, subsystems);
}

Task<void> reconnect_controlled(const identity::Configuration& configuration, const identity::State& state,
                                std::filesystem::path filesystem_dir, WorkerControl* control,
                                const Subsystems& subsystems) {
  co_await run_loop(configuration, state, std::move(filesystem_dir), control, subsystems);
}

}  // namespace ksd
