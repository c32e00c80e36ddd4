// The mode bodies this build has; every other one comes from unavailable_bodies().
#include "main/bodies.h"

#include <memory>

#include "check/check.h"
#include "crash/crash.h"
#include "compute/wire.h"
#include "daemon_update/control.h"
#include "daemon_update/requests.h"
#include "daemon_update/supervisor.h"
#include "desktop/desktop.h"
#include "drive/decisions.h"
#include "drive/eject.h"
#include "identity/configuration.h"
#include "identity/state.h"
#include "load/measure.h"
#include "log/line.h"
#include "media/thumbnail.h"
#include "main/reconnect.h"
#include "native_agent/agents.h"
#include "native_agent/codex/session.h"
#include "native_agent/drive.h"
#include "native_agent/shell.h"
#include "main/retire_mode.h"
#include "processes/chromium/chromium.h"
#include "processes/worker/worker.h"
#include "shell/shell.h"
#include "egress/egress.h"
#include "base/async/runtime.h"
#include "toolbox/toolbox.h"

namespace ksd {
namespace {

using kest::Result;
using kest::async::Task;

// What the node modes hold for their whole run: released state first, then the
// configuration. Crash reporting is held by the process instead (crash_handle).
struct Node {
  std::shared_ptr<identity::Configuration> configuration;
  std::shared_ptr<identity::State> state;
  std::filesystem::path filesystem_dir;
  Subsystems subsystems;
  std::shared_ptr<WorkerControl> worker;
};

// The connection's view of the update supervisor's control files.
class UpdateWorkerControl final : public WorkerControl {
 public:
  explicit UpdateWorkerControl(daemon_update::WorkerControl control) : control_(std::move(control)) {}
  Result<bool> draining() override { return control_.draining(); }
  Result<> publish(std::optional<int64_t> generation, bool healthy, bool draining, bool drained) override {
    return control_.publish(generation.value_or(0), healthy, draining, drained);
  }
  Result<> refused(bool refused) override { return control_.refused(refused); }

 private:
  daemon_update::WorkerControl control_;
};

Task<Result<>> run_node(std::shared_ptr<Node> node) {
  if (node->worker)
    co_await reconnect_controlled(*node->configuration, *node->state, node->filesystem_dir, node->worker.get(),
                                  node->subsystems);
  else
    co_await reconnect(*node->configuration, *node->state, node->filesystem_dir, node->subsystems);
  co_return Result<>{};
}

// Crash reporting, once started, for the life of the process: never inside the Node
// being opened, whose unwinding would stop it before a panic there is reported. The
// process ends without releasing it; its end flushes (see end_process).
std::unique_ptr<crash::Handle>& crash_handle() {
  static auto* held = new std::unique_ptr<crash::Handle>;
  return *held;
}

// Steps 1 to 3 of the node modes: the configuration, crash reporting, then the state
// directory.
Result<std::shared_ptr<Node>> open_node(const std::filesystem::path& config, const std::filesystem::path& state_dir,
                                        const NodeParts& parts) {
  auto node = std::make_shared<Node>();
  node->configuration = std::make_shared<identity::Configuration>(TRY(identity::Configuration::load(config)));
  if (!crash_handle()) crash_handle() = crash::report(node->configuration->gateway_url);
  node->state = std::make_shared<identity::State>(TRY(parts.open_state(state_dir, *node->configuration)));
  node->subsystems = parts.subsystems();
  return node;
}

}  // namespace

Bodies default_bodies(NodeParts parts) {
  if (!parts.open_state) parts.open_state = identity::State::open;
  if (!parts.subsystems) parts.subsystems = available_subsystems;
  Bodies b = unavailable_bodies();
  b.config = [parts](const modes::Config& args) -> Result<Work> {
    auto node = TRY(open_node(args.config, args.state_dir, parts));
    node->filesystem_dir = args.state_dir / "filesystem";
    return Work([node] { return run_node(node); });
  };
  b.lifecycle_worker = [parts](const modes::LifecycleWorker& args) -> Result<Work> {
    auto node = TRY(open_node(args.config, args.state_dir, parts));
    if (!compute::wire::is_utf8(args.instance)) return kest::fail("invalid instance");
    node->filesystem_dir = args.filesystem_dir;
    node->worker = std::make_shared<UpdateWorkerControl>(
        TRY(daemon_update::WorkerControl::create(args.update_dir, args.instance)));
    return Work([node] { return run_node(node); });
  };
  b.managed = [](const modes::Managed& args) -> Result<Work> {
    daemon_update::SupervisorOptions options;
    options.eject = [](const std::filesystem::path& root) { return drive::eject_restarting(root); };
    return Work([args, options] {
      return daemon_update::run_managed_at(args.config, args.state_dir, args.state_dir, true, options);
    });
  };
  b.desktop_default_directory = [] { return desktop::default_directory(); };
  b.desktop_log_directory = [] { return desktop::log_directory(); };
  b.desktop = [](const std::filesystem::path& support) -> Result<Work> {
    return Work([support] { return desktop::run(support); });
  };
  b.request_update = [](const modes::RequestUpdate& args) -> Result<> {
    if (args.manifest && args.artifact) return daemon_update::request_update(args.state_dir, *args.manifest, *args.artifact);
    return daemon_update::request_configured_update(args.state_dir);
  };
  b.request_restart = [](const modes::RequestRestart& args) { return daemon_update::request_restart(args.state_dir); };
  b.decide_deletes = [](const modes::DecideDeletes& args) {
    return drive::request_decision(args.support_dir, args.repository, args.hold, args.answer);
  };
  b.sign_out = [](const modes::SignOut& args) -> Result<Work> {
    return Work([args] { return drive::eject_signing_out(args.support_dir); });
  };
  b.retire = [](const modes::Retire& args) -> Result<Work> {
    return Work([args] { return retire(args.support_dir, args.to, args.discard_kept); });
  };
  b.drive_extension = [](const modes::DriveExtension&) -> Result<Work> { return Work([] { return drive::extension(); }); };
  b.decide_kept = [](const modes::DecideKept& args) { return drive::request_kept(args.support_dir, args.key, args.action); };
  b.load = [](const modes::Load& args) { return load::print(args.state_dir); };
  b.check = [](const modes::Check& args) { return check::run(args.words); };
  b.jail_command = [](const modes::JailCommand& args) { return shell::jail_command(args.root); };
  b.image_thumbnail = [](const modes::ImageThumbnail& args) { return media::image_thumbnail(args.directory); };
  b.install_runtime = [](const modes::InstallRuntime& args) { return processes::chromium::install(args.state_dir); };
  b.native_agent = [](const modes::Words& words) -> Result<int> {
    TRY(native_agent::drive(words));
    return 0;
  };
  b.agent_shell = [](const modes::Words& words) { return native_agent::shell(words); };
  b.agent_exec = [](const modes::Words& words) { return native_agent::codex::exec(words); };
  b.agent_guard = [](const modes::Words& words) { return native_agent::guard(words); };
  b.agents = [](const modes::Agents& args) -> Result<std::string> {
    auto listing = TRY(native_agent::agents(args.folders));
    return listing.dump(-1, ' ', false, kest::json::Json::error_handler_t::replace);
  };
  b.process_worker = [](const modes::ProcessWorker& args) {
    return processes::worker::worker_main(args.state_dir, args.operation);
  };
  use_toolbox(b, toolbox::shipped());
  return b;
}

void use_toolbox(Bodies& b, const toolbox::Texts& texts) {
  b.toolbox = [texts](const modes::Toolbox& args) -> Result<std::string> {
    auto described = TRY(toolbox::describe(args.support_dir, texts));
    return kest::json::dump(described);
  };
  b.install_toolbox = [texts](const modes::InstallToolbox& args) -> Result<Work> {
    TRY(egress::serve());
    return Work([args, texts]() -> Task<Result<>> {
      std::function<Result<>()> job = [args, texts] { return toolbox::install_once(args.support_dir, args.hosts, texts); };
      co_return co_await kest::async::Runtime::current()->blocking(std::move(job));
    });
  };
}

}  // namespace ksd
