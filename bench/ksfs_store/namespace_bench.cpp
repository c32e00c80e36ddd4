// Listing a folder of 10,000 cached, bound children through the namespace view
// (`Store::children`, a consistent reading with the overlay and kinds) beside one raw
// SELECT of the same rows on a read-only cache.db connection. Target: at most 2x.
// Also, without a target: one lookup with attributes of each child in turn
// (`Store::find_attributed`, the mount's lookup of a listed name), alone and between
// commits of the chunk index.
#include <benchmark/benchmark.h>

#include <string>

#include "base/files/temporary_directory.h"
#include "base/sqlite/connection.h"
#include "ksfs-format/name/name.h"
#include "store/store.h"

namespace {

using ksfs_mount::store::Binding;
using ksfs_mount::store::RealDisk;
using ksfs_mount::store::Store;

constexpr int kChildren = 10'000;

struct Folder {
  kest::files::TemporaryDirectory root = kest::files::TemporaryDirectory::create("ksfs-bench-").value();
  std::shared_ptr<Store> store;
  uint64_t dir = 0;

  Folder() {
    store = Store::open(std::make_shared<RealDisk>(), root.path() / "state", root.path() / "cache").value();
    dir = store->bind_root(Binding{"w", "r", "b", "root", "", 2}).value();
    {
      auto locked = store->lock();
      auto& cache = locked.cache();
      (void)cache.exec("BEGIN");
      auto insert = cache
                        .prepare(
                            "INSERT INTO entries (repo_id, node_id, parent_id, name, fold_key, kind, length, "
                            "conflicted, "
                            "symlink_target) VALUES ('r', ?1, 'root', ?2, ?3, 1, 0, 0, '')")
                        .value();
      for (int i = 0; i < kChildren; ++i) {
        const std::string name = "File " + std::to_string(i) + ".txt";
        insert.reset();
        (void)insert.bind_all("n" + std::to_string(i), name, ksfs_format::name::comparison_key(name));
        (void)insert.run();
      }
      (void)cache.exec("INSERT INTO dirs (repo_id, node_id, complete) VALUES ('r', 'root', 1); COMMIT");
    }
    // Bind every child once, as the first listing does.
    if (store->children(dir).value().size() != kChildren) std::abort();
  }
};

Folder& folder() {
  static Folder f;
  return f;
}

void BM_Children(benchmark::State& state) {
  Folder& f = folder();
  for (auto _ : state) {
    auto children = f.store->children(f.dir);
    if (!children || children->size() != kChildren) state.SkipWithError("listing");
    benchmark::DoNotOptimize(children);
  }
  state.SetItemsProcessed(state.iterations() * kChildren);
}
BENCHMARK(BM_Children)->Unit(benchmark::kMillisecond);

void BM_RawSelect(benchmark::State& state) {
  Folder& f = folder();
  kest::sqlite::Options options;
  options.mode = kest::sqlite::OpenMode::read_only;
  options.wal = false;
  auto connection = kest::sqlite::Connection::open(f.root.path() / "cache" / "cache.db", options).value();
  for (auto _ : state) {
    auto select =
        connection
            .prepare("SELECT fold_key, name, node_id FROM entries WHERE repo_id = ?1 AND parent_id = ?2")
            .value();
    (void)select.bind_all("r", "root");
    std::vector<std::tuple<std::string, std::string, std::string>> rows;
    while (select.step().value())
      rows.emplace_back(select.column_text(0), select.column_text(1), select.column_text(2));
    if (rows.size() != kChildren) state.SkipWithError("select");
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations() * kChildren);
}
BENCHMARK(BM_RawSelect)->Unit(benchmark::kMillisecond);

// One lookup with attributes of each child in turn; with `between_chunk_commits`, a
// commit of the chunk index before each, untimed, as chunks are cached while a mount's
// first reads look names up.
void find_attributed(benchmark::State& state, bool between_chunk_commits) {
  Folder& f = folder();
  std::vector<std::string> names;
  for (int i = 0; i < kChildren; ++i) names.push_back("File " + std::to_string(i) + ".txt");
  size_t next = 0;
  static uint64_t chunk = 0;  // across the runs the library makes
  for (auto _ : state) {
    if (between_chunk_commits) {
      state.PauseTiming();
      auto locked = f.store->lock();
      auto added = locked->cache_db.exec("INSERT INTO chunks (digest, length, last_used) VALUES ('bench-" +
                                         std::to_string(++chunk) + "', 1, 0)");
      if (!added) {
        state.SkipWithError(added.error().chain().c_str());
        break;
      }
      locked.unlock();
      state.ResumeTiming();
    }
    auto found = f.store->find_attributed(f.dir, names[next]);
    if (!found || !found->lookup.shown() || !found->attributes) state.SkipWithError("lookup");
    benchmark::DoNotOptimize(found);
    next = (next + 1) % names.size();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_FindAttributed(benchmark::State& state) { find_attributed(state, false); }
BENCHMARK(BM_FindAttributed)->Unit(benchmark::kMicrosecond);

void BM_FindAttributedBetweenChunkCommits(benchmark::State& state) { find_attributed(state, true); }
BENCHMARK(BM_FindAttributedBetweenChunkCommits)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
