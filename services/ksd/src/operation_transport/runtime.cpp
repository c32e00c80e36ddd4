#include "operation_transport/runtime.h"

#include "base/async/timer.h"
#include "daemon_lifecycle/journal_guard.h"
#include "folder_runner/sync.h"
#include "log/line.h"
#include "operation_transport/controls.h"
#include "processes/journal.h"
#include "processes/profiles/installation.h"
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
  // An agent run's relay syncs the run's tree through the folder runners.
  if (!options.command_sync)
    options.command_sync = [](const fs::path& processes, std::string tree_id) {
      return folder_runner::command_sync(processes, std::move(tree_id));
    };
  auto manager = TRY(processes::Manager::open(directory, std::move(options)));
  for (const auto& runtime : runtimes) {
    auto kind = processes::profiles::kind_from_runtime_id(runtime.id);
    if (!kind) return kest::fail(kest::Error::with_code("UNSUPPORTED_RUNTIME"));
    TRY(manager.register_runtime(runtime.id, *kind, runtime.root));
  }
  auto wire = TRY(open_wire_journal(directory));
  return std::shared_ptr<Runtime>(new Runtime(directory, Custody{std::move(manager), std::move(wire)}));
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
  // Which can be offered is worked out on the blocking pool (the grants read the file
  // system), then those are registered under the custody lock.
  std::function<std::vector<identity::RuntimeInstallation>()> find = [root = directory_, configured] {
    return processes::profiles::offered_runtimes(root, configured);
  };
  auto offered = co_await kest::async::Runtime::current()->blocking(std::move(find));
  if (!offered) co_return kest::fail(offered.error());
  auto job = [registered = *offered](Custody& custody) { return custody.manager.offer_runtimes(registered); };
  auto done = co_await with(std::move(job));
  if (!done) co_return kest::fail(done.error());
  co_return std::move(*offered);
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
