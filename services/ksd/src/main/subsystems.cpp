// The later subsystems as this build has them, and the lines that say which are missing.
#include "main/subsystems.h"

#include "base/async/runtime.h"
#include "drive/services.h"
#include "drive/task.h"
#include "log/line.h"
#include "native_agent/discovery.h"
#include "processes/chromium/chromium.h"
#include "processes/tools/tools.h"
#include "processes/packages/store.h"
#include "toolbox/toolbox.h"

namespace ksd {

namespace {

// The operation runtime of this build.
class Runtime final : public OperationRuntime {
 public:
  // Shares ownership of the transport runtime with whoever else holds it.
  explicit Runtime(std::shared_ptr<operation_transport::Runtime> runtime) : runtime_(std::move(runtime)) {}
  // Returns another owner, so a session can keep the custody after this wrapper is gone.
  std::shared_ptr<operation_transport::Runtime> custody() override { return runtime_; }
  // The coroutine reaches `runtime_` through `this`, so the wrapper must outlive the task.
  kest::async::Task<kest::Error> supervise() override { co_return co_await runtime_->supervise(); }
  // `configured` is a reference inside a coroutine: the caller keeps the vector alive until the
  // task has completed.
  kest::async::Task<kest::Result<std::vector<identity::RuntimeInstallation>>> offer_runtimes(
      const std::vector<identity::RuntimeInstallation>& configured) override {
    co_return co_await runtime_->offer_runtimes(configured);
  }

 private:
  std::shared_ptr<operation_transport::Runtime> runtime_;
};

}  // namespace

// Sets every field of Subsystems, so with this table log_missing() can only report worker control.
// The lambdas capture nothing, which lets the table be copied and kept without referring to a
// local.
Subsystems available_subsystems() {
  Subsystems subsystems;
  subsystems.open_runtime = [](const std::filesystem::path& processes,
                               const std::vector<identity::RuntimeInstallation>& runtimes)
      -> kest::Result<std::unique_ptr<OperationRuntime>> {
    // A failed open leaves the lambda here with its error. The explicit return type is what lets
    // this early exit and the pointer below share one result type.
    auto opened = TRY(operation_transport::Runtime::open(processes, runtimes));
    // Converted to the base pointer that the table's signature asks for; the virtual destructor of
    // OperationRuntime makes deletion through it correct.
    return std::unique_ptr<OperationRuntime>(std::make_unique<Runtime>(std::move(opened)));
  };
  subsystems.probe_tools = [] { return processes::tools::to_message(processes::tools::probe()); };
  subsystems.chromium_installable = [](const std::filesystem::path& processes,
                                       const std::vector<identity::RuntimeInstallation>& offered) {
    return processes::chromium::installable(processes, offered);
  };
  subsystems.chromium_installed = [](const std::filesystem::path& processes) {
    return processes::chromium::installed(processes);
  };
  // Writes to state of the whole process, not to this table, so copies of the table all change the
  // same choice.
  subsystems.choose_agents = [](const std::vector<std::string>& declined, const std::vector<std::filesystem::path>& path) {
    native_agent::CHOSEN.set(native_agent::Choice{declined, path});
  };
  subsystems.start_toolbox = [](const std::filesystem::path& base) { toolbox::start(base); };
  subsystems.toolbox_installed = [] { return toolbox::installed(); };
  subsystems.toolbox_allow = [](const std::vector<std::string>& hosts) { toolbox::allow(hosts); };
  subsystems.keep_packages_beside = [](const std::filesystem::path& base) {
    return processes::packages::keep_beside(base);
  };
  subsystems.drive = DriveManager{
      .offered = [] { return drive::offered(); },
      .connected = [](drive::Link link) -> std::shared_ptr<void> { return drive::connected(std::move(link)); },
  };
  // The drive task on the runtime of the loop that starts it, detached.
  subsystems.run_drive = [](const std::filesystem::path& base, const std::string& host) {
    // Outside a running loop current() is null and the drive task is not started; nothing is
    // logged or returned in that case.
    if (auto* runtime = kest::async::Runtime::current()) runtime->spawn(drive::run(base, host));
  };
  return subsystems;
}

// Absence is read from the fields themselves: an empty std::function or an optional without a
// value counts as missing.
void log_missing(const Subsystems& s, bool wants_worker_control, bool has_worker_control) {
  struct Row {
    bool missing;
    std::string_view line;
  };
  // The rows are logged in this order. A missing `open_runtime` fills two rows and gives two
  // lines, since both process supervision and the runtimes depend on it.
  const Row rows[] = {
      {!s.open_runtime, "Process supervision is not available in this build; no operations are taken"},
      {!s.open_runtime, "Runtimes are not available in this build; none is offered"},
      {!s.start_toolbox, "The toolbox is not available in this build; it is not offered"},
      {!s.drive, "The drive manager is not available in this build; the drive is not offered"},
      {!s.keep_packages_beside, "Package environments are not available in this build"},
      {wants_worker_control && !has_worker_control,
       "Worker control is not available in this build; the worker status is not published"},
  };
  for (const auto& row : rows)
    if (row.missing) log::line(row.line);
}

}  // namespace ksd
