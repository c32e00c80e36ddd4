// Start latency of a command, one run, medians: (a) a bare fork and exec of /bin/true;
// (b) prepare to started in the process manager, with `ksd process-worker` as the
// supervisor; (c) pulled to started through the real `ksd` against the fake gateway on
// loopback, from the gateway sending NodePullAccepted to the started fact committed.
// A breakdown of (b) comes first: with the supervisor forked by the launcher (as the
// daemon does) and with `ksd process-worker` started as a program (the fallback).
// Targets: (b) <= 3 x (a), (c) <= 1.25 x (b).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/encoding/hex.h"
#include "base/encoding/uuid.h"
#include "base/files/beneath.h"
#include "base/files/private.h"
#include "base/files/temporary_directory.h"
#include "base/process/child.h"
#include "base/sqlite/connection.h"
#include "compute/digest.h"
#include "fake_gateway.h"
#include "kest/compute/v1/gateway.pb.h"
#include "processes/journal.h"
#include "processes/launcher/launcher.h"
#include "processes/manager.h"
#include "processes/worker/worker.h"
#include "stateful.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace v1 = kest::compute::v1;

// With 40 samples the median is the value at index 20 after sorting, the upper of the two middle
// ones.
constexpr int kRuns = 40;
constexpr int kDaemonRuns = 15;
// The same id goes into the daemon's config and into each offered operation, so the two have to
// stay equal.
constexpr const char* kNode = "6f1c2b9e-4d3a-4c5b-9e8f-0a1b2c3d4e5f";
constexpr const char* kToken = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
constexpr const char* kTree = "4d5e6f70-8192-4a34-b567-89abcdef0123";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes its own copy, so sorting leaves the caller's samples in the order they were measured. An
// empty list gives 0, not a read past the end.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::vector<std::pair<std::string, std::string>> environment() {
  std::vector<std::pair<std::string, std::string>> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    // Splits at the first '=' only, so a value may hold more of them: "A=b=c" becomes "A" and
    // "b=c". An entry with no '=' is dropped.
    auto eq = entry.find('=');
    if (eq != std::string::npos) env.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return env;
}

// The reference, in milliseconds: fork, execve and wait of `program`, output to /dev/null,
// written out here with no part of the process library (whose spawn borrows the parent's
// memory until the program runs).
double bare_fork_exec(const char* program) {
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  char* const argv[] = {const_cast<char*>(program), nullptr};
  char* const envp[] = {nullptr};
  auto t0 = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The copies made by dup2 do not carry close-on-exec, so 0 to 2 stay open in the program while
    // the original descriptor closes at execve.
    for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
    ::execve(program, argv, envp);
    ::_exit(127);
  }
  int status = 0;
  // A signal can interrupt the wait before the child ends, so EINTR waits again. A failed fork
  // skips the loop and is reported below.
  while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const double took = ms(Clock::now() - t0);
  ::close(null);
  // A failed execve arrives here as exit status 127. It ends the whole benchmark, because the time
  // of a program that never ran would pull the median down.
  if (pid < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "fork+exec %s failed\n", program);
    std::exit(1);
  }
  return took;
}

// Milliseconds of one spawn and wait of `program args`, output to /dev/null.
double spawn_and_wait(const std::string& program, std::vector<std::string> args) {
  // Opened before the clock starts and closed on return, so neither is part of the measured time.
  kest::files::Fd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  kest::process::Command command;
  command.program = program;
  command.args = std::move(args);
  command.fds = {{0, null.get()}, {1, null.get()}, {2, null.get()}};
  auto t0 = Clock::now();
  auto child = kest::process::spawn(command);
  if (!child || !child->wait()) {
    std::fprintf(stderr, "spawn %s failed\n", program.c_str());
    std::exit(1);
  }
  return ms(Clock::now() - t0);
}

// Builds a command that runs `true`, with fresh random ids on each call, so no two runs share an
// operation, tree, lease, workspace or session.
ksd::processes::BashCommand command(const fs::path& root) {
  ksd::processes::BashCommand c;
  auto id = [] { return kest::encoding::Uuid::random().to_string(); };
  c.operation_id = id();
  c.tree_id = id();
  c.lease_id = id();
  c.workspace_id = id();
  c.session_id = id();
  c.command_bytes = "bench " + c.operation_id;
  // The digest covers command_bytes, so it has to be computed after they are set, and again if
  // they change.
  c.command_sha256 = kest::encoding::hex(ksd::compute::domain_digest(ksd::compute::Domain::NodeCommand, c.command_bytes));
  c.source = "true";
  c.root = root.string();
  c.profile_id = "workspace.writable.v1";
  // The deadline is a wall-clock time in Unix milliseconds, one hour ahead; the steady clock used
  // for timing has no such epoch.
  c.deadline_unix_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>((std::chrono::system_clock::now() + 1h).time_since_epoch())
          .count();
  c.max_runtime_ms = 60000;
  return c;
}

// Each run adds one entry to all three lists. The total is measured on its own, so its median need
// not equal the sum of the other two medians.
struct ManagerTimes {
  std::vector<double> prepare, start, total;
};

// Runs in the process forked by the launcher and turns the worker's success into an exit status:
// true becomes 0, false becomes 1.
int forked_supervisor(const std::string& state_dir, const std::string& operation_id) {
  return ksd::processes::worker::worker_main(state_dir, operation_id) ? 0 : 1;
}

// Times prepare and start for kRuns commands, one after another, in a manager with a fresh state
// directory. A null launcher leaves worker_program as the way to start the supervisor, which gives
// the fallback figures.
ManagerTimes prepare_to_started(std::shared_ptr<ksd::processes::launcher::Launcher> launcher) {
  ManagerTimes times;
  auto temp = kest::files::TemporaryDirectory::create("ksd-bench-");
  if (!temp) std::exit(1);
  auto tree = temp->path() / "tree";
  fs::create_directories(tree);
  (void)kest::files::ensure_private_directory(temp->path() / "state");
  ksd::processes::ManagerOptions options;
  options.worker_program = KSD_BINARY;
  options.launcher = std::move(launcher);
  auto manager = ksd::processes::Manager::open(temp->path() / "state" / "processes", options);
  if (!manager) {
    std::fprintf(stderr, "%s\n", manager.error().chain().c_str());
    std::exit(1);
  }
  for (int i = 0; i < kRuns; ++i) {
    auto c = command(temp->path());
    auto root = kest::files::open_directory(tree.c_str());
    // The directory and the lock file are opened before t0, since start takes ownership of both
    // and opening them is not what is measured.
    kest::files::Fd lock(::open((temp->path() / "tree.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    auto t0 = Clock::now();
    auto prepared = manager->prepare(c, 1h);
    auto t1 = Clock::now();
    // If prepare failed, its error is carried into `started` and start is not called, so the
    // single check below covers both steps.
    auto started = prepared ? manager->start(c.operation_id, std::move(*root), std::move(lock)) : prepared;
    auto t2 = Clock::now();
    // A call that succeeds but leaves the phase at prepared has started nothing, so it counts as a
    // failure too.
    if (!started || started->phase == ksd::processes::Phase::prepared) {
      std::fprintf(stderr, "start failed: %s\n", started ? "not started" : started.error().chain().c_str());
      std::exit(1);
    }
    times.prepare.push_back(ms(t1 - t0));
    times.start.push_back(ms(t2 - t1));
    times.total.push_back(ms(t2 - t0));
    // The run itself is not timed: the next command needs the lane.
    while (true) {
      auto snap = ksd::processes::snapshot(manager->journal(), c.operation_id);
      if (!snap || ksd::processes::finished(snap->phase)) break;
      std::this_thread::sleep_for(1ms);
    }
  }
  return times;
}

// The real daemon against the stateful gateway; the time from each NodePullAccepted
// with a command to its started fact in operations.sqlite.
std::vector<double> pulled_to_started() {
  fake_gateway::StatefulGateway state;
  auto fake = fake_gateway::FakeGateway::start();
  if (!fake) std::exit(1);
  // Guards `pulled`, which the gateway's responder fills while this function reads it.
  std::mutex mutex;
  std::map<std::string, Clock::time_point> pulled;
  auto inner = state.responder();
  (*fake)->script("Connect", {{fake_gateway::Step::await_messages(1), fake_gateway::Step::silence()}});
  (*fake)->respond("Connect", [&](std::string_view request) {
    // The stateful gateway decides the replies; this wrapper only looks through them for accepted
    // pulls that carry a command, and passes them on unchanged.
    auto replies = inner(request);
    for (const auto& reply : replies) {
      v1::ConnectResponse response;
      if (response.ParseFromString(reply) && response.has_pull_accepted() && response.pull_accepted().has_command()) {
        std::lock_guard lock(mutex);
        // The time is taken before the reply is returned for sending, so delivery to the daemon is
        // part of the result. emplace keeps the first time if the same operation is answered
        // again.
        pulled.emplace(response.pull_accepted().command().operation_id(), Clock::now());
      }
    }
    return replies;
  });

  auto temp = kest::files::TemporaryDirectory::create("ksd-bench-node-");
  if (!temp) std::exit(1);
  const fs::path state_dir = temp->path() / "state";
  // The tree's directories are laid out before the daemon starts, under the same id that each
  // operation names below.
  fs::create_directories(state_dir / "filesystem" / "folders" / kTree);
  fs::create_directories(state_dir / "filesystem" / "trees" / kTree);
  ::chmod(state_dir.c_str(), 0700);
  const fs::path config = temp->path() / "config.json";
  // The stream closes at the end of this statement, so the config is complete on disk before the
  // daemon is spawned.
  std::ofstream(config) << R"({"node_id":")" << kNode << R"(","gateway_url":")" << (*fake)->url()
                        << R"(","bootstrap_token":")" << kToken << "\"}";
  ::chmod(config.c_str(), 0600);
  kest::files::Fd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  kest::process::Command daemon;
  daemon.program = KSD_BINARY;
  daemon.args = {"--config", config.string(), "--state-dir", state_dir.string()};
  daemon.env = environment();
  daemon.fds = {{0, null.get()}, {1, null.get()}, {2, null.get()}};
  auto child = kest::process::spawn(daemon);
  if (!child) std::exit(1);

  std::vector<double> out;
  // Empty until the daemon has created its database. A failed open leaves it empty and the next
  // poll tries again; once open, the connection serves all later runs.
  std::optional<kest::sqlite::Connection> journal;
  // One run more than is kept: 16 operations give at most 15 samples.
  for (int i = 0; i < kDaemonRuns + 1; ++i) {
    fake_gateway::CommandSpec spec;
    spec.node_id = kNode;
    spec.source = "true";
    spec.tree_id = kTree;
    auto operation = fake_gateway::make_operation(spec);
    // The operation is handed to the gateway before the push below announces work, so a daemon
    // that pulls at once finds it there.
    state.offer(operation);
    if (state.generation() > 0)
      (*fake)->push("Connect", fake_gateway::ControlGateway::work_available(state.generation()));
    const std::string& id = operation.operation_id;
    const auto limit = Clock::now() + 30s;
    Clock::time_point started{};
    while (Clock::now() < limit) {
      if (!journal) {
        kest::sqlite::Options options;
        options.mode = kest::sqlite::OpenMode::read_only;
        if (auto opened = kest::sqlite::Connection::open(state_dir / "processes" / "operations.sqlite", options))
          journal.emplace(std::move(*opened));
      }
      if (journal) {
        // The statement is prepared anew on each poll, so no earlier read stays open and each pass
        // can see what the daemon has committed since.
        auto read = journal->prepare("SELECT json_extract(snapshot, '$.phase') FROM operations WHERE id = ?1");
        // A missing row or phase `prepared` keeps polling. Any other phase counts as started, even
        // a finished one, because `true` can be over between two polls.
        if (read && read->bind(1, id) && read->step().value_or(false) && read->column_text(0) != "prepared") {
          started = Clock::now();
          break;
        }
      }
      // The pause bounds the error: a sample can come out late by about this sleep plus one query.
      std::this_thread::sleep_for(100us);
    }
    // The zero time point means the loop ran into its 30 s limit without seeing a start.
    if (started == Clock::time_point{}) {
      std::fprintf(stderr, "operation %d did not start\n", i);
      std::exit(1);
    }
    {
      std::lock_guard lock(mutex);
      // The first run also waits for the connection; it is left out.
      if (i > 0 && pulled.contains(id)) out.push_back(ms(started - pulled.at(id)));
    }
    // The next operation is offered after the gateway has counted an acknowledgement for this one,
    // so the tail of one run does not weigh on the next run's time.
    state.wait_for(
        [&](const auto& ledger) {
          auto it = ledger.find({id, 4});
          return it != ledger.end() && it->second.acks > 0;
        },
        30s);
  }
  (void)child->signal(SIGTERM);
  (void)child->wait_for(10s);
  return out;
}

}  // namespace

int main() {
  // Forked first, while this process has one thread, as the daemon does.
  auto launcher = ksd::processes::launcher::Launcher::serve(forked_supervisor);
  if (!launcher) {
    std::fprintf(stderr, "%s\n", launcher.error().chain().c_str());
    return 1;
  }
  std::vector<double> bare, spawned, program;
  for (int i = 0; i < kRuns; ++i) bare.push_back(bare_fork_exec("/bin/true"));
  for (int i = 0; i < kRuns; ++i) spawned.push_back(spawn_and_wait("/bin/true", {}));
  // Starting ksd for a trivial answer shows what loading that program costs, which helps to
  // explain the gap between the forked supervisor and the one started as a program.
  for (int i = 0; i < kRuns; ++i) program.push_back(spawn_and_wait(KSD_BINARY, {"--release-info"}));
  auto manager = prepare_to_started(*launcher);
  // The same measurement without a launcher; it feeds the breakdown only, while (b) comes from the
  // forked supervisor.
  auto programs = prepare_to_started(nullptr);
  auto daemon = pulled_to_started();

  // These three feed the ratios: with a = 1.0 ms and b = 2.5 ms, (b) prints 2.5x, inside its
  // target of 3x.
  const double a = median(bare), b = median(manager.total), c = median(daemon);
  std::printf("breakdown (p50, ms):\n");
  std::printf("  fork+exec /bin/true              %8.3f\n", a);
  std::printf("  spawn /bin/true (process library) %7.3f\n", median(spawned));
  std::printf("  spawn ksd --release-info         %8.3f\n", median(program));
  std::printf("  prepare (commit)                 %8.3f\n", median(manager.prepare));
  std::printf("  start, supervisor forked         %8.3f\n", median(manager.start));
  std::printf("  start, supervisor as a program   %8.3f\n", median(programs.start));
  std::printf("  prepare to started as a program  %8.3f   %.1fx (a)\n", median(programs.total),
              median(programs.total) / a);
  std::printf("results (p50, ms):\n");
  std::printf("  (a) bare fork+exec               %8.3f\n", a);
  std::printf("  (b) prepare to started           %8.3f   %.1fx (a), target <= 3x\n", b, b / a);
  std::printf("  (c) pulled to started, loopback  %8.3f   %.2fx (b), target <= 1.25x\n", c, c / b);
  // The targets are printed for the reader and not compared here, so exit status 0 means that the
  // measurements completed, not that the targets were met.
  return 0;
}
