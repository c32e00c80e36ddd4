#include "operation_transport/runtime.h"

#include "base/async/timer.h"
#include "daemon_lifecycle/journal_guard.h"
#include "log/line.h"
#include "operation_transport/controls.h"
#include "processes/journal.h"
#include "processes/profiles/profile.h"

namespace ksd::operation_transport {

namespace fs = std::filesystem;
using kest::async::Task;

kest::Error poisoned_error() { return kest::Error::with_code("PROCESS_MANAGER_FAILED"); }

kest::Result<kest::sqlite::Connection> open_wire_journal(const fs::path& directory) {
  const fs::path path = directory / "wire.sqlite";
  // Made private before SQLite ever opens it, and never through a link.
  (void)TRY(processes::private_file(path));
  kest::sqlite::Options options;
  options.no_follow = true;
  options.wal = false;  // set after the format guard
  auto wire = TRY(kest::sqlite::Connection::open(path, options));
  TRY(daemon_lifecycle::guard_journal(wire));
  TRY(wire.exec("PRAGMA journal_mode=WAL"));
  TRY(wire.exec("PRAGMA synchronous=FULL"));
  TRY(wire.exec(kReceiptsTable));
  TRY(initialize_controls(wire));
  return wire;
}

kest::Result<std::shared_ptr<Runtime>> Runtime::open(
    const fs::path& directory, const std::vector<identity::RuntimeInstallation>& runtimes,
    processes::ManagerOptions options) {
  auto manager = TRY(processes::Manager::open(directory, std::move(options)));
  for (const auto& runtime : runtimes) {
    auto kind = processes::profiles::kind_from_runtime_id(runtime.id);
    if (!kind) return kest::fail(kest::Error::with_code("UNSUPPORTED_RUNTIME"));
    TRY(manager.register_runtime(runtime.id, *kind, runtime.root.string()));
  }
  auto wire = TRY(open_wire_journal(directory));
  return std::shared_ptr<Runtime>(new Runtime(Custody{std::move(manager), std::move(wire)}));
}

Task<kest::Error> Runtime::supervise() {
  auto& clock = kest::async::current_clock();
  auto next = clock.now();
  for (;;) {
    if (auto slept = co_await kest::async::sleep_until(next); !slept) co_return slept.error();
    auto job = [](Custody& custody) { return custody.manager.tick(); };
    auto ticked = co_await with(std::move(job));
    if (!ticked) {
      if (!kest::sqlite::is_busy(ticked.error())) co_return ticked.error();
      log::line("Process supervision waiting for journal writer");
    }
    next += std::chrono::milliseconds(50);
    if (const auto now = clock.now(); next < now) next = now;
  }
}

Task<kest::Result<std::vector<identity::RuntimeInstallation>>> Runtime::offer_runtimes(
    std::vector<identity::RuntimeInstallation> configured) {
  // Until the runtimes can be probed, the configured installations that pass the
  // configuration's own check are offered.
  std::vector<identity::RuntimeInstallation> offered;
  std::vector<processes::RuntimeInstallation> registered;
  for (auto& runtime : configured) {
    auto kind = processes::profiles::kind_from_runtime_id(runtime.id);
    if (!identity::check_runtime(runtime) || !kind) continue;
    registered.push_back({runtime.id, *kind, runtime.root.string()});
    offered.push_back(std::move(runtime));
  }
  auto job = [registered](Custody& custody) { return custody.manager.offer_runtimes(registered); };
  auto done = co_await with(std::move(job));
  if (!done) co_return kest::fail(done.error());
  co_return offered;
}

Task<kest::Result<bool>> Runtime::drain_ready() {
  auto job = [](Custody& custody) -> kest::Result<bool> {
    auto open = TRY(custody.manager.snapshots("", 1));
    if (!open.empty()) return false;
    return !TRY(controls_pending(custody));
  };
  co_return co_await with(std::move(job));
}

}  // namespace ksd::operation_transport
