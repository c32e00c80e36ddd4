// Reading a completely listed folder of 100,000 files through the engine (`Fs::listing`
// and its attribute pass `Fs::attributed`, no service call) beside `readdir` plus
// `fstatat` of a local folder of 100,000 files. Target: at most 1.5x.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "base/files/fd.h"
#include "base/files/temporary_directory.h"
#include "fs/fs.h"
#include "ksfs-format/name/name.h"
#include "store/store.h"

namespace {

using ksfs_mount::store::Binding;
using ksfs_mount::store::RealDisk;
using ksfs_mount::store::Store;

// Shared by the setup and the benchmarks: each pass checks its count against this, so a partial
// listing is reported as an error instead of a fast result.
constexpr int kFiles = 100'000;

// Members are destroyed in reverse order, so `fs` and `store` let go before `root`, the directory
// that holds their files.
struct Folder {
  kest::files::TemporaryDirectory root = kest::files::TemporaryDirectory::create("ksfs-engine-bench-").value();
  std::shared_ptr<Store> store;
  std::shared_ptr<ksfs_mount::fs::Fs> fs;
  uint64_t dir = 0;
  std::string local;

  Folder() {
    store = Store::open(std::make_shared<RealDisk>(), root.path() / "state", root.path() / "cache").value();
    // The rows inserted below must carry this binding's repository "r" and node "root" as repo_id
    // and parent_id, or the listing of `dir` would not find them.
    dir = store->bind_root(Binding{"w", "r", "b", "root", "", 2}).value();
    {
      auto locked = store->lock();
      auto& cache = locked.cache();
      (void)cache.exec("BEGIN");
      // One prepared statement inside one transaction; without the BEGIN, SQLite would commit each
      // of the 100,000 rows on its own.
      auto insert = cache
                        .prepare(
                            "INSERT INTO entries (repo_id, node_id, parent_id, name, fold_key, kind, length, "
                            "conflicted, symlink_target) VALUES ('r', ?1, 'root', ?2, ?3, 1, 100, 0, '')")
                        .value();
      for (int i = 0; i < kFiles; ++i) {
        const std::string name = "File " + std::to_string(i) + ".txt";
        // SQLite refuses new bindings on a statement that has been stepped and not reset.
        insert.reset();
        (void)insert.bind_all("n" + std::to_string(i), name, ksfs_format::name::comparison_key(name));
        (void)insert.run();
      }
      (void)cache.exec("INSERT INTO dirs (repo_id, node_id, complete) VALUES ('r', 'root', 1); COMMIT");
    }
    // A listing from the service would fail the benchmark: the folder is complete.
    fs = ksfs_mount::fs::Fs::begin(store, ksfs_mount::fs::Options{}, {}, false);
    // The first listing binds every child, as the first listing of a mount does.
    if (fs->listing(dir, true).value().size() != kFiles) std::abort();

    local = (root.path() / "local").string();
    ::mkdir(local.c_str(), 0755);
    // Each stream is a temporary that closes at the end of its statement, so open descriptors
    // don't pile up.
    for (int i = 0; i < kFiles; ++i) std::ofstream(local + "/File " + std::to_string(i) + ".txt") << "x";
  }
};

// Built by whichever benchmark runs first and shared by the rest. They call it before their timing
// loop, so the setup is not measured.
Folder& folder() {
  static Folder f;
  return f;
}

void BM_EngineListingWithAttributes(benchmark::State& state) {
  Folder& f = folder();
  for (auto _ : state) {
    auto listing = f.fs->listing(f.dir, true);
    if (!listing || listing->size() != kFiles) state.SkipWithError("listing");
    // Takes the listing made in the same iteration, so the time covers both passes, as the local
    // side pays for both names and attributes.
    auto attributed = f.fs->attributed(f.dir, *listing);
    if (!attributed || attributed->size() != kFiles) state.SkipWithError("attributes");
    benchmark::DoNotOptimize(attributed);
  }
  // Makes the report count files per second: 10 iterations are 1,000,000 items.
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_EngineListingWithAttributes)->Unit(benchmark::kMillisecond);

// The names pass alone, to tell the two passes apart.
void BM_EngineListing(benchmark::State& state) {
  Folder& f = folder();
  for (auto _ : state) {
    auto listing = f.fs->listing(f.dir, true);
    if (!listing || listing->size() != kFiles) state.SkipWithError("listing");
    benchmark::DoNotOptimize(listing);
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_EngineListing)->Unit(benchmark::kMillisecond);

void BM_LocalReaddirAndFstatat(benchmark::State& state) {
  Folder& f = folder();
  for (auto _ : state) {
    kest::files::Fd fd(::open(f.local.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // closedir closes the descriptor that fdopendir took over, so the stream gets a duplicate and
    // `fd` keeps its own. Opening the directory anew in each iteration starts the reading at its
    // first entry.
    DIR* d = ::fdopendir(::dup(fd.get()));
    std::vector<std::pair<std::string, struct stat>> entries;
    while (dirent* e = ::readdir(d)) {
      // Drops "." and ".."; the files made by the setup all begin with "File", so none is lost
      // here.
      if (e->d_name[0] == '.') continue;
      struct stat st {};
      // A file that fails here is left out of `entries`, which the count check below then reports.
      if (::fstatat(fd.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) entries.emplace_back(e->d_name, st);
    }
    ::closedir(d);
    if (entries.size() != kFiles) state.SkipWithError("readdir");
    benchmark::DoNotOptimize(entries);
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_LocalReaddirAndFstatat)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
