// Throughput of the store's chunk cache on 8 MiB chunks (storing with its index row,
// reading a range back) beside a plain file write and read of the same bytes; the cost
// of publishing one changed row in a store of a million items, of applying a page of the
// repository's changes there, lookups from a published snapshot, and the write-back's
// reading of what is outstanding in a drive of many published files.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>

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

// A store in a temporary folder whose rows `sql` writes, opened again so that its
// snapshot is loaded from them.
struct Seeded {
  kest::files::TemporaryDirectory root = kest::files::TemporaryDirectory::create("ksfs-bench-").value();
  std::shared_ptr<Store> store;

  explicit Seeded(const std::string& sql) {
    store = open();
    {
      auto locked = store->lock();
      (void)locked->state.exec(sql);
      // The rows go in without the first snapshot's help: it is loaded again below.
      locked->changed_rows->rows.clear();
    }
    (void)Store::close(std::move(store));
    store = open();
  }
  std::shared_ptr<Store> open() {
    return Store::open(std::make_shared<RealDisk>(), root.path() / "state", root.path() / "cache").value();
  }
};

// The SQL of `count` rows from inode 2 on, seeded by `insert` (which selects from `n(i)`).
std::string numbered(int64_t count, const std::string& insert) {
  return "WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM n WHERE i <= " + std::to_string(count) +
         ") " + insert + ";";
}

// Items bound to nodes, one an inode.
constexpr const char* kBoundItems =
    "INSERT INTO items (ino, workspace_id, repo_id, branch_id, node_id, admission_id) "
    "SELECT i, 'W', 'R', 'B', 'node-' || i, 'a' FROM n";

// A store of a million items, each bound to a node, built once for the benchmarks.
struct Million {
  static constexpr int64_t kItems = 1000000;
  static Seeded& get() {
    static Seeded million(numbered(kItems, kBoundItems));
    return million;
  }
};

void BM_PublishOneChangedRow(benchmark::State& state) {
  auto& store = *Million::get().store;
  auto update = std::string("UPDATE items SET admission_id = 'b' || abs(random() % 1000) WHERE ino = ");
  std::mt19937 random(1);
  for (auto _ : state) {
    auto locked = store.lock();
    (void)locked->state.exec(update + std::to_string(2 + random() % Million::kItems));
  }  // the release publishes
  state.counters["items"] = static_cast<double>(store.snapshot().value()->items.size());
}
BENCHMARK(BM_PublishOneChangedRow)->Unit(benchmark::kMicrosecond);

// The in-memory half of a publish: a copy of the snapshot with one item replaced, and
// the copy dropped again; no SQL.
void BM_SnapshotChangeOneItem(benchmark::State& state) {
  auto snapshot = Million::get().store->snapshot().value();
  std::mt19937 random(4);
  for (auto _ : state) {
    ksfs_mount::store::Snapshot next = *snapshot;
    next.begin_edit();
    const uint64_t ino = 2 + random() % Million::kItems;
    ksfs_mount::store::Item item = *next.items.find(ino);
    item.admission_id = "changed";
    next.items.insert_or_assign(ino, item);
    next.nodes.erase(std::make_pair(item.repo_id, *item.node_id));
    next.nodes.insert_or_assign({item.repo_id, *item.node_id}, ino);
    next.end_edit();
    benchmark::DoNotOptimize(next.items.size());
  }
}
BENCHMARK(BM_SnapshotChangeOneItem)->Unit(benchmark::kMicrosecond);

// The same write and release without the mirrored change: what publishing adds.
void BM_WriteWithoutMirroredRow(benchmark::State& state) {
  auto& store = *Million::get().store;
  for (auto _ : state) {
    auto locked = store.lock();
    (void)locked->state.exec("UPDATE layout SET version = version + 1 WHERE id = 1");
  }
}
BENCHMARK(BM_WriteWithoutMirroredRow)->Unit(benchmark::kMicrosecond);

// One empty page of the repository's changes applied in the store of a million items: what
// every page costs besides its changes (the settling of what the cursor passed).
void BM_ApplyEmptyChangePage(benchmark::State& state) {
  auto& store = *Million::get().store;
  const ksfs_mount::store::Repository repository{"W", "R", "B"};
  static uint64_t seq = 0;
  if (seq == 0 && !store.resync(repository, "head", ++seq, false)) state.SkipWithError("no cursor");
  for (auto _ : state) {
    auto applied = store.apply_changes(repository, {static_cast<int64_t>(seq), "head"}, "head", seq + 1, {});
    if (!applied || !*applied) state.SkipWithError("not applied");
    ++seq;
  }
}
BENCHMARK(BM_ApplyEmptyChangePage)->Unit(benchmark::kMicrosecond);

// A drive of a hundred thousand files written here and published, each with its ready
// generation, and nothing left to send, built once.
struct Written {
  static Seeded& get() {
    static Seeded written(numbered(100000, kBoundItems) +
                          numbered(100000, "INSERT INTO generations (ino, generation, length, phase) "
                                           "SELECT i, 1, 4096, 'ready' FROM n"));
    return written;
  }
};

// What the write-back reads at every pass and write admission every 100 ms, in that drive:
// the outstanding generations and the backlog.
void BM_OutstandingAmongWrittenFiles(benchmark::State& state) {
  auto& store = *Written::get().store;
  for (auto _ : state) {
    auto outstanding = store.outstanding();
    auto backlog = store.backlog();
    if (!outstanding || !backlog) state.SkipWithError("not read");
    benchmark::DoNotOptimize(outstanding->size() + backlog->size());
  }
  state.counters["generations"] = static_cast<double>(store.snapshot().value()->files.size());
}
BENCHMARK(BM_OutstandingAmongWrittenFiles)->Unit(benchmark::kMicrosecond);

void BM_SnapshotLookup(benchmark::State& state) {
  auto snapshot = Million::get().store->snapshot().value();
  std::mt19937 random(2);
  uint64_t found = 0;
  for (auto _ : state) {
    const uint64_t ino = 2 + random() % Million::kItems;
    found += snapshot->items.find(ino) != nullptr;
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["height"] = snapshot->items.height();
}
BENCHMARK(BM_SnapshotLookup)->ThreadRange(1, 4);

void BM_SnapshotNodeLookup(benchmark::State& state) {
  auto snapshot = Million::get().store->snapshot().value();
  std::mt19937 random(3);
  uint64_t found = 0;
  for (auto _ : state) {
    const std::string node = "node-" + std::to_string(2 + random() % Million::kItems);
    found += snapshot->ino_of("R", node).has_value();
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_SnapshotNodeLookup);

BENCHMARK_MAIN();
