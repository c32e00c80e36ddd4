// The bodies this build does not have yet. Each fails with an error naming its mode;
// replace a row here when its subsystem lands.
#include "main/bodies.h"

namespace ksd {
namespace {

// Makes a body that ignores its arguments and fails. R cannot be deduced and is named first:
// missing<Work, modes::Config>("--config") gives a function from const modes::Config& to
// Result<Work>.
template <class R, class... Args>
std::function<kest::Result<R>(const Args&...)> missing(std::string_view mode_word) {
  // The lambda keeps the view, not the text, so `mode_word` must live as long as the function; the
  // callers below pass string literals.
  return [mode_word](const Args&...) -> kest::Result<R> { return kest::fail(unavailable(mode_word)); };
}

}  // namespace

// For "--load" the message reads "--load is not available in this build".
kest::Error unavailable(std::string_view mode_word) {
  return kest::Error(std::string(mode_word) + " is not available in this build");
}

Bodies unavailable_bodies() {
  Bodies b;
  b.config = missing<Work, modes::Config>("--config");
  b.managed = missing<Work, modes::Managed>("--managed");
  b.lifecycle_worker = missing<Work, modes::LifecycleWorker>("--lifecycle-worker");
  // The one body that does not fail: Task<void> has no place for an error, so it completes at once
  // without waiting.
  b.mount_lock_wait = []() -> kest::async::Task<void> { co_return; };
  // The two directory bodies take no arguments and name the same mode as `desktop`, so whichever
  // is called first gives the same message.
  b.desktop_default_directory = missing<std::filesystem::path>("--desktop");
  b.desktop_log_directory = missing<std::filesystem::path>("--desktop");
  b.desktop = missing<Work, std::filesystem::path>("--desktop");
  b.sign_out = missing<Work, modes::SignOut>("--sign-out");
  b.retire = missing<Work, modes::Retire>("--retire");
  b.drive_extension = missing<Work, modes::DriveExtension>("--drive-extension");
  b.decide_kept = missing<void, modes::DecideKept>("--decide-kept");
  b.decide_deletes = missing<void, modes::DecideDeletes>("--decide-deletes");
  b.request_update = missing<void, modes::RequestUpdate>("--request-update");
  b.request_restart = missing<void, modes::RequestRestart>("--request-restart");
  b.load = missing<void, modes::Load>("--load");
  b.check = missing<int, modes::Check>("--check");
  b.agents = missing<std::string, modes::Agents>("--agents");
  b.jail_command = missing<void, modes::JailCommand>("jail-command");
  b.install_runtime = missing<void, modes::InstallRuntime>("install-runtime");
  b.native_agent = missing<int, modes::Words>("native-agent");
  b.agent_exec = missing<int, modes::Words>("agent-exec");
  b.agent_shell = missing<int, modes::Words>("agent-shell");
  b.agent_guard = missing<int, modes::Words>("agent-guard");
  return b;
}

}  // namespace ksd
