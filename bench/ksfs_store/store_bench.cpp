// Throughput of the store's chunk cache on 8 MiB chunks (storing with its index row,
// reading a range back) beside a plain file write and read of the same bytes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "base/files/temporary_directory.h"
#include "store/store.h"

namespace {

using ksfs_mount::store::Digest;
using ksfs_mount::store::RealDisk;
using ksfs_mount::store::Store;

constexpr uint64_t kChunk = 8u << 20;
constexpr int kDigests = 8;

struct Fixture {
  kest::files::TemporaryDirectory root = kest::files::TemporaryDirectory::create("ksfs-bench-").value();
  std::shared_ptr<Store> store;
  std::vector<uint8_t> bytes = std::vector<uint8_t>(kChunk, 0x5a);
  std::vector<Digest> digests;

  Fixture() {
    store = Store::open(std::make_shared<RealDisk>(), root.path() / "state", root.path() / "cache").value();
    (void)store->set_cache_budget(uint64_t{1} << 40, 1000);
    for (int i = 0; i < kDigests; ++i) {
      char text[65];
      std::snprintf(text, sizeof text, "%064x", i + 1);
      digests.push_back(*ksfs_mount::store::parse_digest(text));
    }
  }
};

void BM_CacheChunk(benchmark::State& state) {
  Fixture f;
  size_t i = 0;
  for (auto _ : state) {
    auto stored = f.store->cache_chunk(f.digests[i++ % kDigests], f.bytes);
    if (!stored || !stored->has_value()) state.SkipWithError("not cached");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_CacheChunk)->Unit(benchmark::kMillisecond);

void BM_CachedRange(benchmark::State& state) {
  Fixture f;
  const uint64_t count = static_cast<uint64_t>(state.range(0));
  for (const auto& digest : f.digests) (void)f.store->cache_chunk(digest, f.bytes);
  size_t i = 0;
  for (auto _ : state) {
    auto read = f.store->cached_range(f.digests[i++ % kDigests], 0, count);
    if (!read || !read->has_value()) state.SkipWithError("miss");
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * count));
}
BENCHMARK(BM_CachedRange)->Arg(kChunk)->Arg(128 << 10)->Unit(benchmark::kMicrosecond);

void BM_PlainWrite(benchmark::State& state) {
  Fixture f;
  const auto path = f.root.path() / "plain";
  const auto temporary = f.root.path() / "plain.tmp";
  for (auto _ : state) {
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, f.bytes.data(), f.bytes.size()) != static_cast<ssize_t>(f.bytes.size()))
      state.SkipWithError("write failed");
    ::close(fd);
    ::rename(temporary.c_str(), path.c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_PlainWrite)->Unit(benchmark::kMillisecond);

void BM_PlainRead(benchmark::State& state) {
  Fixture f;
  const uint64_t count = static_cast<uint64_t>(state.range(0));
  const auto path = f.root.path() / "plain";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  (void)!::write(fd, f.bytes.data(), f.bytes.size());
  ::close(fd);
  for (auto _ : state) {
    std::vector<uint8_t> out(count);
    int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0 || ::pread(in, out.data(), count, 0) != static_cast<ssize_t>(count))
      state.SkipWithError("read failed");
    ::close(in);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * count));
}
BENCHMARK(BM_PlainRead)->Arg(kChunk)->Arg(128 << 10)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
