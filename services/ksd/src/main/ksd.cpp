#include "main/ksd.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>

#include "base/async/race.h"
#include "base/async/runtime.h"
#include "base/async/timer.h"
#include "crash/crash.h"
#include "daemon_update/lifeline.h"
#include "guard/guard.h"
#include "log/line.h"
#include "log/log_file.h"
#include "main/release.h"
#include "processes/launcher/launcher.h"
#include "processes/worker/worker.h"
#include "shutdown/shutdown.h"

namespace ksd {
namespace {

using kest::Result;
using kest::async::Runtime;
using kest::async::Task;

// TRY for coroutines: binds the value of a Result to `name`, or returns its error.
#define KSD_CO_TRY(name, ...)                                                 \
  auto name##_result = (__VA_ARGS__);                                         \
  if (!name##_result) co_return kest::fail(std::move(name##_result).error()); \
  auto name = std::move(*name##_result)

inline constexpr std::chrono::seconds kRetireLimit{100};

// The contestants of one race, in this order; the work always races.
enum Contestant : size_t { kWork = 0, kShutdown = 1, kThird = 2 };

struct Outcome {
  size_t winner;
  Result<> result;
};

Task<Result<>> lifeline_contestant() {
  co_await daemon_update::lifeline();
  co_return Result<>{};
}

Task<Result<>> retire_timer() {
  (void)co_await kest::async::sleep_for(kRetireLimit);
  co_return Result<>{};
}

// The mode's work as a contestant that owns it: a dropped loser may outlive the mode.
Task<Result<>> owned_work(std::shared_ptr<const Work> work) { co_return co_await (*work)(); }

// The contestants of one race: the work, the shutdown future and, when given, a third.
std::vector<Task<Result<>>> contestants(const Work& work,
                                        std::optional<Task<Result<>>> third = std::nullopt) {
  std::vector<Task<Result<>>> all;
  auto owned = std::make_shared<const Work>(work);
  all.push_back(owned_work(owned));
  all.push_back(shutdown());
  if (third) all.push_back(std::move(*third));
  return all;
}

// Races the contestants, starting at a random one; the losers are cancelled and
// dropped, never waited for: a mode ends with its first contestant even while its work
// is blocked in one call. What dropped work started ends with the process (the helper
// guard, the retire's process group). Takes a named vector: g++ 12 mishandles
// non-trivial temporaries handed to a coroutine. A contestant that threw is an internal
// failure of the mode (the race reported it).
Task<Result<Outcome>> race(std::vector<Task<Result<>>>& all) {
  auto winner = co_await kest::async::race(std::move(all), kest::async::RaceStart::random,
                                           kest::async::RaceLosers::dropped);
  if (!winner && !kest::async::is_cancelled(winner.error())) internal_failure(winner.error().chain());
  if (!winner) co_return kest::fail(std::move(winner).error());
  co_return Outcome{winner->index, std::move(winner->value)};
}

// Runs `job` on the blocking pool. The job is a named std::function, never a temporary
// in the co_await expression (g++ 12 destroys such temporaries twice).
Task<Result<>> on_pool(std::function<Result<>()> job) {
  auto result = co_await Runtime::current()->blocking(std::move(job));
  co_return result;
}

Task<Result<>> run_config(modes::Config args, const Bodies& bodies) {
  KSD_CO_TRY(work, bodies.config(args));
  auto all = contestants(work);
  KSD_CO_TRY(outcome, co_await race(all));
  co_return std::move(outcome.result);
}

Task<Result<>> run_managed(modes::Managed args, const Bodies& bodies) {
  KSD_CO_TRY(work, bodies.managed(args));
  auto all = contestants(work);
  KSD_CO_TRY(outcome, co_await race(all));
  co_return std::move(outcome.result);
}

Task<Result<>> run_lifecycle_worker(modes::LifecycleWorker args, const Bodies& bodies) {
  KSD_CO_TRY(work, bodies.lifecycle_worker(args));
  auto all = contestants(work, lifeline_contestant());
  KSD_CO_TRY(outcome, co_await race(all));
  if (outcome.winner == kShutdown && !outcome.result) co_return std::move(outcome.result);
  // Never leave while a mount is being set up.
  co_await bodies.mount_lock_wait();
  if (outcome.winner == kWork) co_return std::move(outcome.result);
  co_return Result<>{};
}

Task<Result<>> run_desktop(modes::Desktop args, const Bodies& bodies) {
  std::filesystem::path support;
  if (args.support_dir) {
    support = *args.support_dir;
  } else {
    KSD_CO_TRY(directory, bodies.desktop_default_directory());
    support = std::move(directory);
  }
  auto logging = [&]() -> Result<> {
    std::filesystem::path directory;
    if (args.log_dir)
      directory = *args.log_dir;
    else
      directory = TRY(bodies.desktop_log_directory());
    return log::to_file(directory);
  }();
  if (!logging) log::line("ksd is not logging to a file: ", logging.error().chain());

  KSD_CO_TRY(work, bodies.desktop(support));
  std::optional<Task<Result<>>> lifeline;
  if (args.lifeline) lifeline = lifeline_contestant();
  auto all = contestants(work, std::move(lifeline));
  KSD_CO_TRY(outcome, co_await race(all));
  if (outcome.winner == kThird) {
    log::line("ksd stops with the app that started it");
    co_return Result<>{};
  }
  co_return std::move(outcome.result);
}

Task<Result<>> run_sign_out(modes::SignOut args, const Bodies& bodies) {
  KSD_CO_TRY(work, bodies.sign_out(args));
  auto all = contestants(work, lifeline_contestant());
  KSD_CO_TRY(outcome, co_await race(all));
  if (outcome.winner != kWork) co_return std::move(outcome.result);
  if (outcome.result) {
    print_line(R"({"ejected":true})");
    co_return Result<>{};
  }
  const auto& error = outcome.result.error();
  print_line(error.sys_errno() == EBUSY ? R"({"error":"busy"})" : R"({"error":"failed"})");
  log::write_stderr(error.chain() + "\n");
  end_process(kExitFailure);
}

// Ends a retire that lost its race: only a process that leads its own group kills that
// group, so that a retire whose group could not be made never kills its starter.
Result<> forced_end(std::string_view reason) {
  log::write_stderr("ksd --retire " + std::string(reason) + "; it stops with the commands it started\n");
  if (::getpgrp() == ::getpid()) ::kill(0, SIGKILL);
  return kest::fail("ksd --retire " + std::string(reason));
}

Task<Result<>> run_retire(modes::Retire args, const Bodies& bodies) {
  // Lead a new group, so that the commands the retire starts go with it.
  (void)::setpgid(0, 0);
  KSD_CO_TRY(work, bodies.retire(args));
  auto all = contestants(work, retire_timer());
  KSD_CO_TRY(outcome, co_await race(all));
  switch (outcome.winner) {
    case kShutdown:
      if (!outcome.result) co_return std::move(outcome.result);
      co_return forced_end("was stopped");
    case kThird:
      co_return forced_end("took too long");
    default:
      co_return std::move(outcome.result);
  }
}

Task<Result<>> run_install_toolbox(modes::InstallToolbox args, const Bodies& bodies) {
  KSD_CO_TRY(work, bodies.install_toolbox(args));
  auto all = contestants(work, lifeline_contestant());
  KSD_CO_TRY(outcome, co_await race(all));
  if (outcome.winner == kThird) co_return Result<>{};
  co_return std::move(outcome.result);
}

Task<Result<>> run_drive_extension(modes::DriveExtension args, const Bodies& bodies) {
  KSD_CO_TRY(work, bodies.drive_extension(args));
  co_return co_await work();
}

// A blocking body whose answer is one line of JSON.
template <class Args>
Task<Result<>> run_listing(Args args, const std::function<Result<std::string>(const Args&)>& body) {
  std::function<Result<std::string>()> job = [&body, args] { return body(args); };
  KSD_CO_TRY(answer, co_await Runtime::current()->blocking(std::move(job)));
  print_line(answer);
  co_return Result<>{};
}

// A blocking body whose success is the status that ends the process.
template <class Args>
Task<Result<>> run_with_status(Args args, const std::function<Result<int>(const Args&)>& body) {
  std::function<Result<int>()> job = [&body, args] { return body(args); };
  KSD_CO_TRY(code, co_await Runtime::current()->blocking(std::move(job)));
  end_process(code);
}

template <class Args>
Task<Result<>> run_blocking(Args args, const std::function<Result<>(const Args&)>& body) {
  std::function<Result<>()> job = [&body, args] { return body(args); };
  co_return co_await on_pool(std::move(job));
}

Task<Result<>> dispatch(modes::Invocation invocation, const Bodies& b) {
  using namespace modes;
  if (auto* x = std::get_if<Config>(&invocation)) co_return co_await run_config(*x, b);
  if (auto* x = std::get_if<Managed>(&invocation)) co_return co_await run_managed(*x, b);
  if (auto* x = std::get_if<LifecycleWorker>(&invocation)) co_return co_await run_lifecycle_worker(*x, b);
  if (auto* x = std::get_if<Desktop>(&invocation)) co_return co_await run_desktop(*x, b);
  if (auto* x = std::get_if<SignOut>(&invocation)) co_return co_await run_sign_out(*x, b);
  if (auto* x = std::get_if<Retire>(&invocation)) co_return co_await run_retire(*x, b);
  if (auto* x = std::get_if<DecideKept>(&invocation)) co_return co_await run_blocking(*x, b.decide_kept);
  if (auto* x = std::get_if<DecideDeletes>(&invocation))
    co_return co_await run_blocking(*x, b.decide_deletes);
  if (auto* x = std::get_if<RequestUpdate>(&invocation))
    co_return co_await run_blocking(*x, b.request_update);
  if (auto* x = std::get_if<RequestRestart>(&invocation))
    co_return co_await run_blocking(*x, b.request_restart);
  if (std::holds_alternative<ReleaseInfo>(invocation)) {
    print_line(release_info());
    co_return Result<>{};
  }
  if (auto* x = std::get_if<Load>(&invocation)) co_return co_await run_blocking(*x, b.load);
  if (auto* x = std::get_if<Check>(&invocation)) co_return co_await run_with_status(*x, b.check);
  if (auto* x = std::get_if<Toolbox>(&invocation)) co_return co_await run_listing(*x, b.toolbox);
  if (auto* x = std::get_if<InstallToolbox>(&invocation)) co_return co_await run_install_toolbox(*x, b);
  if (auto* x = std::get_if<Agents>(&invocation)) co_return co_await run_listing(*x, b.agents);
  if (auto* x = std::get_if<DriveExtension>(&invocation)) co_return co_await run_drive_extension(*x, b);
  if (std::holds_alternative<HelperGuard>(invocation)) {
    std::function<Result<>()> job = [] { return guard::run(); };
    co_return co_await on_pool(std::move(job));
  }
  if (auto* x = std::get_if<ProcessWorker>(&invocation))
    co_return co_await run_blocking(*x, b.process_worker);
  if (auto* x = std::get_if<JailCommand>(&invocation)) co_return co_await run_blocking(*x, b.jail_command);
  if (auto* x = std::get_if<ImageThumbnail>(&invocation))
    co_return co_await run_blocking(*x, b.image_thumbnail);
  if (auto* x = std::get_if<InstallRuntime>(&invocation))
    co_return co_await run_blocking(*x, b.install_runtime);
  if (auto* x = std::get_if<NativeAgent>(&invocation))
    co_return co_await run_with_status(x->words, b.native_agent);
  if (auto* x = std::get_if<AgentExec>(&invocation))
    co_return co_await run_with_status(x->words, b.agent_exec);
  if (auto* x = std::get_if<AgentShell>(&invocation))
    co_return co_await run_with_status(x->words, b.agent_shell);
  auto& x = std::get<AgentGuard>(invocation);
  co_return co_await run_with_status(x.words, b.agent_guard);
}

// The main task with the internal-failure rule: anything thrown ends the process with 101.
Task<Result<>> guarded(modes::Words words, const Bodies& bodies) {
  std::exception_ptr failure;
  try {
    co_return co_await run(std::move(words), bodies);
  } catch (...) {
    failure = std::current_exception();
  }
  kest::async::report_panic(failure);
  internal_failure(kest::async::detail::describe_exception(failure));
}

// In place of the standard library's terminate message, which would quote the
// exception's text unredacted.
[[noreturn]] void terminate_redacted() {
  std::string what = "terminate called";
  if (std::exception_ptr failure = std::current_exception())
    what += ": " + kest::async::detail::describe_exception(failure);
  log::write_stderr("ksd: internal failure: " + log::redact(what) + "\n");
  std::abort();
}

}  // namespace

void prepare_process() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  std::set_terminate(&terminate_redacted);
}

void internal_failure(std::string_view what) {
  log::write_stderr("ksd: internal failure: " + log::redact(what) + "\n");
  end_process(kExitInternal);
}

Task<Result<>> run(modes::Words words, const Bodies& bodies) {
  KSD_CO_TRY(invocation, modes::parse(words));
  co_return co_await dispatch(std::move(invocation), bodies);
}

Result<> main(const modes::Words& words, const Bodies& bodies, kest::async::RuntimeOptions options) {
  auto runtime = Runtime::create(std::move(options));
  if (!runtime) {
    log::write_stderr("Failed building the Runtime: " + runtime.error().chain() + "\n");
    end_process(kExitInternal);
  }
  // The runtime is left running at the end: the process ends right after the main task
  // and must not wait for threads of losers.
  Runtime* rt = runtime->release();
  return rt->block_on(guarded(words, bodies));
}

// The process-worker body in a supervisor forked by the launcher, with the mode's result
// report.
static int forked_supervisor(const std::string& state_dir, const std::string& operation_id) {
  auto result = processes::worker::worker_main(state_dir, operation_id);
  if (result) return kExitSuccess;
  log::write_stderr("Error: " + result.error().report() + "\n");
  return kExitFailure;
}

void run_process(int argc, char** argv, const Bodies& bodies) {
  prepare_process();
  modes::Words words;
  for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
  // The modes that run operations fork their supervisor launcher now, while the process
  // has one thread; without it supervisors are started as `ksd process-worker`.
  if (auto invocation = modes::parse(words);
      invocation && (std::holds_alternative<modes::Config>(*invocation) ||
                     std::holds_alternative<modes::Managed>(*invocation) ||
                     std::holds_alternative<modes::LifecycleWorker>(*invocation) ||
                     std::holds_alternative<modes::Desktop>(*invocation))) {
    if (auto launcher = processes::launcher::Launcher::serve(forked_supervisor))
      processes::launcher::set_current(std::move(*launcher));
    else
      log::write_stderr("Supervisors are started as programs: " + launcher.error().chain() + "\n");
  }
  auto result = main(words, bodies);
  if (result) end_process(kExitSuccess);
  log::write_stderr("Error: " + result.error().report() + "\n");
  end_process(kExitFailure);
}

void end_process(int status) {
  // Destructors never run: pending crash reports get their 2 seconds here.
  crash::flush();
  std::_Exit(status);
}

void print_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace ksd
