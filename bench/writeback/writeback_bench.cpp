// A new file of 1 GiB from its capture until the service has it published, through the
// write-back against the stateful fake on loopback, beside `curl -T` of the same bytes
// to the same byte server's PUT. scripts/bench prints the share (target: at least 70%).
// KEST_WRITEBACK_BENCH_MIB sets another size (for a quick look in a debug build).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/async/runtime.h"
#include "base/files/temporary_directory.h"
#include "fake_file_service.h"
#include "store/store.h"
#include "writeback/writeback.h"

namespace {

using namespace std::chrono_literals;
using namespace ksfs_mount;

// Size of the test file in bytes. A variable that is unset, zero or not a number gives 1024 MiB,
// which is 1073741824; a value of 64 gives 67108864.
uint64_t file_bytes() {
  const char* mib = std::getenv("KEST_WRITEBACK_BENCH_MIB");
  const uint64_t n = mib ? std::strtoull(mib, nullptr, 10) : 0;
  return (n > 0 ? n : 1024) * 1'048'576;
}

// State shared by both benchmarks. The running write-back is given plain pointers to wake,
// progress, reason and access, so these must outlive its task; the destructor shuts the runtime
// down before any member goes.
struct Stack {
  std::unique_ptr<kest::async::Runtime> runtime;
  std::unique_ptr<fake_file_service::FakeFileService> service;
  std::shared_ptr<const writeback::Remote> remote;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<writeback::Writeback> writeback;
  kest::files::TemporaryDirectory scratch = kest::files::TemporaryDirectory::create("writeback-bench-").value();
  std::filesystem::path source;
  std::vector<uint8_t> bytes;
  uint64_t root = 0;
  kest::async::Notify wake, access;
  kest::async::Watch<uint64_t> progress{0};
  kest::async::Watch<std::optional<std::string>> reason{std::nullopt};

  Stack() {
    runtime = std::move(*kest::async::Runtime::create({.workers = 4, .blocking_threads = 4}));
    fake_file_service::Options options;
    options.model = std::make_shared<fake_file_service::Model>();
    options.token = "bench";
    service = std::move(*fake_file_service::FakeFileService::start(options));
    auto made = runtime->block_on([](std::string origin) -> kest::async::Task<remote::Outcome<writeback::Remote>> {
      co_return writeback::Remote::create(std::move(origin), "bench", {}, {});
    }(service->origin()));
    remote = std::make_shared<const writeback::Remote>(std::move(**made));
    std::filesystem::create_directories(scratch.path() / "state");
    std::filesystem::create_directories(scratch.path() / "cache");
    store = std::move(*store::Store::open(std::make_shared<store::RealDisk>(), scratch.path() / "state",
                                          scratch.path() / "cache"));
    (void)store->defer_acknowledgments();
    root = *store->bind_root(store::Binding{"ws", "repo", "main", service->model()->root_node_id(), "", 2});
    bytes.resize(file_bytes());
    // A xorshift generator with a fixed start fills the buffer, so runs of one size send the same
    // bytes. The start must not be zero, since shifts and xors would keep it zero. Each step
    // yields eight bytes, lowest first.
    uint64_t x = 88172645463325252ull;
    for (size_t i = 0; i < bytes.size(); i += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      for (size_t k = 0; k < 8 && i + k < bytes.size(); ++k) bytes[i + k] = static_cast<uint8_t>(x >> (8 * k));
    }
    source = scratch.path() / "source.bin";
    // The stream is a temporary that closes at the end of this statement, so its buffer is written
    // out before curl opens the file.
    std::ofstream(source, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                  static_cast<std::streamsize>(bytes.size()));
    writeback = std::make_shared<writeback::Writeback>(store, remote, runtime->clock());
    runtime->spawn(writeback::Writeback::run(writeback, writeback::Signals{&wake, &progress, &reason, &access, true}));
  }
  // The write-back stops and the store closes before the scratch folder goes.
  ~Stack() {
    runtime->shutdown();
    writeback.reset();
    (void)store::Store::close(std::move(store));
  }
  // Owns the stack through a unique_ptr, so main can destroy it at a chosen moment. get() fills it
  // on first use.
  static std::unique_ptr<Stack>& held() {
    static std::unique_ptr<Stack> stack;
    return stack;
  }
  static Stack& get() {
    if (!held()) held() = std::make_unique<Stack>();
    return *held();
  }
  // True once every intent is accepted and every generation published.
  bool settled() {
    auto intents = store->intents();
    auto rows = store->outstanding();
    // A failed look at the store counts as not settled, so the caller just asks again. No intents
    // and no rows at all counts as settled, which is why BM_WritebackPublish first makes sure that
    // its capture took something.
    if (!intents || !rows || !intents->empty()) return false;
    for (const auto& r : *rows)
      if (r.generation.phase != store::Phase::ready && r.generation.phase != store::Phase::reclaimable) return false;
    return true;
  }
};

void BM_WritebackPublish(benchmark::State& state) {
  Stack& s = Stack::get();
  int n = 0;
  for (auto _ : state) {
    // Creating and filling the file is setup; the timer resumes just before the capture.
    state.PauseTiming();
    auto ino = s.store->create(s.root, "big" + std::to_string(n++) + ".bin", store::Kind::file(), 0644);
    if (!ino) return state.SkipWithError("create failed");
    // Writes go in pieces of 8 MiB, the last one shorter if need be: 1 GiB takes 128 writes, 20
    // MiB takes pieces of 8, 8 and 4.
    for (size_t at = 0; at < s.bytes.size(); at += 8 << 20) {
      const size_t len = std::min<size_t>(8 << 20, s.bytes.size() - at);
      if (!s.store->write(*ino, at, std::span(s.bytes.data() + at, len))) return state.SkipWithError("write failed");
    }
    state.ResumeTiming();
    auto captured = s.store->capture_pending(*ino, true, false);
    if (!captured || !*captured) return state.SkipWithError("capture failed");
    // The wake follows the capture, so the new work is already in the store when the write-back
    // looks.
    s.wake.notify_one();
    const auto end = std::chrono::steady_clock::now() + 600s;
    while (!s.settled()) {
      if (std::chrono::steady_clock::now() > end) return state.SkipWithError("not published within 600 s");
      // The poll can notice the end a little over 2 ms late, and that delay is part of the
      // measured time.
      std::this_thread::sleep_for(2ms);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.bytes.size()));
}
BENCHMARK(BM_WritebackPublish)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CurlPut(benchmark::State& state) {
  Stack& s = Stack::get();
  const std::string url = s.service->storage()->url("/reference");
  // The response body goes to /dev/null, which leaves the status code as the only output on the
  // pipe. The measured time includes starting the shell and curl.
  const std::string command = "curl -sS -o /dev/null -w '%{http_code}' -T '" + s.source.string() + "' '" + url + "'";
  for (auto _ : state) {
    FILE* pipe = ::popen(command.c_str(), "r");
    char code[8] = {};
    const size_t n = pipe ? std::fread(code, 1, sizeof code - 1, pipe) : 0;
    if (pipe) ::pclose(pipe);
    // A pipe that did not open gives an empty string and a failed connection gives 000, so both
    // end here along with any status other than 200.
    if (std::string(code, n) != "200") return state.SkipWithError("curl -T failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.bytes.size()));
}
BENCHMARK(BM_CurlPut)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Does nothing when a filter left both benchmarks unrun, as held() is then empty.
  Stack::held().reset();  // removes the scratch folder with its gigabytes
  return 0;
}
