// Speed of hashing content into a manifest: chunk_reader over a 1 GiB file (read from
// the page cache) and over memory, to set beside `openssl speed sha256`.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ksfs-format/manifest/chunk_reader.h"

namespace {

constexpr uint64_t kFileBytes = uint64_t{1} << 30;

// The benchmark file, made once: KSFS_BENCH_FILE, or a file in TMPDIR removed at exit.
const std::string& bench_file() {
  // Never destroyed, so the exit handler that removes the file can still read it.
  static const std::string& path = *new std::string([] {
    if (const char* given = std::getenv("KSFS_BENCH_FILE")) return std::string(given);
    const char* tmp = std::getenv("TMPDIR");
    std::string p = std::string(tmp ? tmp : "/tmp") + "/ksfs-format-bench-XXXXXX";
    kest::files::Fd fd(mkstemp(p.data()));
    std::vector<uint8_t> block(8 << 20);
    std::mt19937_64 rng(1);
    for (uint64_t written = 0; written < kFileBytes; written += block.size()) {
      for (size_t i = 0; i < block.size(); i += 8) {
        const uint64_t r = rng();
        std::memcpy(block.data() + i, &r, 8);
      }
      if (write(fd.get(), block.data(), block.size()) != static_cast<ssize_t>(block.size())) std::abort();
    }
    return p;
  }());
  static const bool removed_at_exit = [] {
    if (!std::getenv("KSFS_BENCH_FILE")) std::atexit([] { unlink(bench_file().c_str()); });
    return true;
  }();
  (void)removed_at_exit;
  return path;
}

void BM_ChunkReaderFile(benchmark::State& state) {
  const std::string& path = bench_file();
  for (auto _ : state) {
    kest::files::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    auto m = ksfs_format::manifest::chunk_reader(ksfs_format::manifest::fd_reader(fd));
    if (!m) state.SkipWithError(m.error().message().c_str());
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_ChunkReaderFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same bytes from memory: what the hashing alone costs.
void BM_ChunkReaderMemory(benchmark::State& state) {
  std::vector<uint8_t> source(64 << 20, 0x5a);
  for (auto _ : state) {
    uint64_t given = 0;
    auto m = ksfs_format::manifest::chunk_reader([&](std::span<uint8_t> out) -> kest::Result<size_t> {
      const size_t n = std::min<uint64_t>(out.size(), kFileBytes - given);
      std::memcpy(out.data(), source.data() + given % source.size(), std::min(n, source.size()));
      given += n;
      return n;
    });
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_ChunkReaderMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
