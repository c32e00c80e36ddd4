// Latency from prepare to a started command under its own supervisor, beside a bare
// fork and exec of /bin/true. One thread; the command's run is not timed.
#include <fcntl.h>

#include <chrono>
#include <thread>

#include <benchmark/benchmark.h>

#include "base/encoding/hex.h"
#include "base/encoding/uuid.h"
#include "base/files/beneath.h"
#include "base/files/private.h"
#include "base/files/temporary_directory.h"
#include "base/process/child.h"
#include "compute/digest.h"
#include "processes/manager.h"

namespace {

using namespace std::chrono_literals;
using ksd::processes::Phase;

void BM_BareForkExecTrue(benchmark::State& state) {
  kest::process::Command command;
  command.program = "/bin/true";
  for (auto _ : state) {
    auto child = kest::process::spawn(command);
    if (!child || !child->wait()) state.SkipWithError("spawn /bin/true failed");
  }
}
BENCHMARK(BM_BareForkExecTrue)->Unit(benchmark::kMillisecond);

ksd::processes::BashCommand command(const std::filesystem::path& root) {
  ksd::processes::BashCommand c;
  auto id = [] { return kest::encoding::Uuid::random().to_string(); };
  c.operation_id = id();
  c.tree_id = id();
  c.lease_id = id();
  c.workspace_id = id();
  c.session_id = id();
  c.command_bytes = "bench " + c.operation_id;
  c.command_sha256 = kest::encoding::hex(ksd::compute::domain_digest(ksd::compute::Domain::NodeCommand, c.command_bytes));
  c.source = "true";
  c.root = root.string();
  c.profile_id = "workspace.writable.v1";
  c.deadline_unix_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>((std::chrono::system_clock::now() + 1h).time_since_epoch())
          .count();
  c.max_runtime_ms = 60000;
  return c;
}

void BM_PrepareToStarted(benchmark::State& state) {
  auto temp = kest::files::TemporaryDirectory::create("ksd-bench-");
  if (!temp) return state.SkipWithError("temporary directory");
  auto tree = temp->path() / "tree";
  std::filesystem::create_directories(tree);
  (void)kest::files::ensure_private_directory(temp->path() / "state");
  ksd::processes::ManagerOptions options;
  options.worker_program = KSD_WORKER_PROGRAM;
  auto manager = ksd::processes::Manager::open(temp->path() / "state" / "processes", options);
  if (!manager) return state.SkipWithError(manager.error().chain().c_str());
  double prepare_ms = 0, start_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto c = command(temp->path());
    auto root = kest::files::open_directory(tree.c_str());
    kest::files::Fd lock(::open((temp->path() / "tree.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    auto prepared = manager->prepare(c, 1h);
    auto t1 = std::chrono::steady_clock::now();
    auto started = prepared ? manager->start(c.operation_id, std::move(*root), std::move(lock)) : prepared;
    auto t2 = std::chrono::steady_clock::now();
    state.PauseTiming();
    prepare_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
    start_ms += std::chrono::duration<double, std::milli>(t2 - t1).count();
    if (!started) {
      state.SkipWithError(started.error().chain().c_str());
      break;
    }
    // The run itself is not timed: wait for it so that the next command finds its lane free.
    while (true) {
      auto snap = ksd::processes::snapshot(manager->journal(), c.operation_id);
      if (!snap || ksd::processes::finished(snap->phase)) break;
      std::this_thread::sleep_for(1ms);
    }
    state.ResumeTiming();
  }
  // The two steps apart, in milliseconds per operation.
  state.counters["prepare_ms"] = benchmark::Counter(prepare_ms / static_cast<double>(state.iterations()));
  state.counters["start_ms"] = benchmark::Counter(start_ms / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_PrepareToStarted)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
