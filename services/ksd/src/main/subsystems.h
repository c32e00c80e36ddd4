// The calls the gateway connection and the reconnect loop make into subsystems that are
// built later (operation runtime and session, runtimes, toolbox, drive manager, working
// trees, worker control, package placement). Each is optional: while one is missing the
// node offers nothing of it and says so once in the log. Shared read-only by the loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/task.h"
#include "base/error/error.h"
#include "drive/services.h"
#include "identity/configuration.h"
#include "kest/compute/v1/gateway.pb.h"
#include "operation_transport/runtime.h"

namespace ksd {

// The managed worker's side of the update supervisor: its draining request, the
// worker status it publishes and the record of a refused credential.
class WorkerControl {
 public:
  virtual ~WorkerControl() = default;
  virtual kest::Result<bool> draining() = 0;
  virtual kest::Result<> publish(std::optional<int64_t> generation, bool healthy, bool draining, bool drained) = 0;
  virtual kest::Result<> refused(bool refused) = 0;
};

// The operation runtime over the process manager: opened by the custody loop,
// supervised by its ticks, asked which runtimes to offer; its custody runs the
// connections' operation sessions.
class OperationRuntime {
 public:
  virtual ~OperationRuntime() = default;
  // The custody the operation sessions work on.
  virtual std::shared_ptr<operation_transport::Runtime> custody() = 0;
  // Runs the supervision ticks until a step fails; completes only with that error.
  virtual kest::async::Task<kest::Error> supervise() = 0;
  // The configured runtimes that can be offered, registered with the process manager.
  virtual kest::async::Task<kest::Result<std::vector<identity::RuntimeInstallation>>> offer_runtimes(
      const std::vector<identity::RuntimeInstallation>& configured) = 0;
};

// What the drive manager tells the connection, and the link it is given.
struct DriveManager {
  std::function<bool()> offered;
  // Called after a welcome with the connection's link; the returned guard is held for
  // the life of the connection.
  std::function<std::shared_ptr<void>(drive::Link link)> connected;
};

struct Subsystems {
  // Opens the operation runtime over the processes directory with the configured
  // runtimes; missing: no custody.
  std::function<kest::Result<std::unique_ptr<OperationRuntime>>(
      const std::filesystem::path& processes, const std::vector<identity::RuntimeInstallation>& runtimes)>
      open_runtime;
  // Places the packages folder beside the daemon's folder.
  std::function<kest::Result<>(const std::filesystem::path& base)> keep_packages_beside;
  // Starts the toolbox installation in the background; its installed folder; the hosts
  // a welcome allows it.
  std::function<void(const std::filesystem::path& base)> start_toolbox;
  std::function<std::optional<std::filesystem::path>()> toolbox_installed;
  std::function<void(const std::vector<std::string>& hosts)> toolbox_allow;
  // The drive task, started when KEST_FILESYSTEM_HOST is set.
  std::function<void(const std::filesystem::path& base, const std::string& host)> run_drive;
  std::optional<DriveManager> drive;
  // The tools record of the jailed probe.
  std::function<kest::compute::v1::NodeTools()> probe_tools;
  // Whether the Chromium runtime setup can be offered beside the offered runtimes, and
  // whether it is installed.
  std::function<bool(const std::filesystem::path& processes,
                     const std::vector<identity::RuntimeInstallation>& offered)>
      chromium_installable;
  std::function<bool(const std::filesystem::path& processes)> chromium_installed;
  // Sets the process-wide agent choice.
  std::function<void(const std::vector<std::string>& declined, const std::vector<std::filesystem::path>& path)>
      choose_agents;
};

// The subsystems of this build: the operation runtime, the tools probe, the Chromium
// runtime, package placement and the drive manager.
Subsystems available_subsystems();

// Logs one line for each subsystem that is missing (the worker control only when the
// mode wanted one and has none).
void log_missing(const Subsystems& subsystems, bool wants_worker_control, bool has_worker_control);

}  // namespace ksd
