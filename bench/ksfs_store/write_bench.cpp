// Store::write of 64 KiB blocks to a file that is already dirty, beside pwrite of the
// same blocks to a file on the same volume (the target: the store at 80% or more).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "base/files/temporary_directory.h"
#include "store/store.h"

namespace {

using ksfs_mount::store::RealDisk;
using ksfs_mount::store::Store;

constexpr uint64_t kBlock = 64 << 10;
constexpr uint64_t kSpan = 64 << 20;  // offsets cycle over 64 MiB

struct Fixture {
  kest::files::TemporaryDirectory root = kest::files::TemporaryDirectory::create("ksfs-bench-").value();
  std::shared_ptr<Store> store;
  std::vector<uint8_t> block = std::vector<uint8_t>(kBlock, 0x5a);

  Fixture() {
    store = Store::open(std::make_shared<RealDisk>(), root.path() / "state", root.path() / "cache").value();
    {
      auto locked = store->lock();
      (void)locked->state.exec(
          "INSERT INTO items (ino, workspace_id, repo_id, branch_id, node_id, admission_id, kind) "
          "VALUES (2, 'W', 'R', 'B', NULL, '', 1)");
    }
    store->opened(2);                 // as the engine does for every handle
    (void)store->write(2, 0, block);  // dirty from here on
  }
};

void BM_StoreWrite(benchmark::State& state) {
  Fixture f;
  uint64_t offset = 0;
  for (auto _ : state) {
    if (!f.store->write(2, offset, f.block)) state.SkipWithError("write failed");
    offset = (offset + kBlock) % kSpan;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}
BENCHMARK(BM_StoreWrite)->Unit(benchmark::kMicrosecond);

void BM_Pwrite(benchmark::State& state) {
  Fixture f;
  const auto path = f.root.path() / "state" / "work" / "plain";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  uint64_t offset = 0;
  for (auto _ : state) {
    if (::pwrite(fd, f.block.data(), kBlock, static_cast<off_t>(offset)) != static_cast<ssize_t>(kBlock))
      state.SkipWithError("pwrite failed");
    offset = (offset + kBlock) % kSpan;
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}
BENCHMARK(BM_Pwrite)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
