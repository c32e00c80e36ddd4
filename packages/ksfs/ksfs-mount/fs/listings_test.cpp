// Folder listings over a real store: one run shared by concurrent readers, and the
// bounds of listing ahead.
#include "fs/listings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "base/async/test_support.h"
#include "fs/fs.h"
#include "fs/waited.h"
#include "store/namespace/drive_test_support.h"

namespace ksfs_mount::fs {
namespace {

using namespace std::chrono_literals;
using RemoteEntry = kest::ksfs::v1::Entry;

const store::Repository kRepo{"w", "r", "b"};

RemoteEntry folder(const std::string& parent, int i) {
  RemoteEntry e;
  e.set_node_id("d" + std::to_string(i));
  e.set_parent_node_id(parent);
  e.set_name("f" + std::to_string(1000 + i));
  e.set_kind(kest::ksfs::v1::NodeKind(2));
  e.set_mode(0755);
  e.set_mtime_ns(7);
  return e;
}

// A service stand-in that fills a folder after `pause`: the root with `folders`
// subfolders, any other folder empty. It counts the listings of each folder and the
// most that ran at once.
struct Service {
  store::testing::Drive d;
  int folders = 2;
  std::chrono::milliseconds pause{0};
  std::mutex mutex;
  std::map<uint64_t, int> runs;
  std::atomic<int> running{0}, most{0};

  Service() { EXPECT_TRUE(d.store->resync(kRepo, "rev1", 5, false)); }

  kest::expected<void, Errno> list(uint64_t dir) {
    const int now = ++running;
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    std::this_thread::sleep_for(pause);
    {
      std::lock_guard lock(mutex);
      ++runs[dir];
    }
    auto bound = d.store->binding(dir);
    std::vector<RemoteEntry> entries;
    if (dir == d.root)
      for (int i = 0; i < folders; ++i) entries.push_back(folder((*bound)->node_id, i));
    auto filled = d.store->fill(dir, "rev1", 6, entries, true);
    --running;
    if (!filled) return kest::unexpected<Errno>(Errno::from(filled.error()));
    return {};
  }
  int listed(uint64_t dir) {
    std::lock_guard lock(mutex);
    return runs.count(dir) ? runs[dir] : 0;
  }
  size_t folders_listed() {
    std::lock_guard lock(mutex);
    return runs.size() - runs.count(d.root);
  }
};

TEST(Listings, ConcurrentReadersOfAFolderShareOneRun) {
  Service service;
  service.pause = 100ms;
  Listings listings(service.d.store, [&](uint64_t dir) { return service.list(dir); });
  std::vector<std::thread> readers;
  std::atomic<int> answered{0};
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      if (listings.list(service.d.root)) ++answered;
    });
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(answered.load(), 4);
  EXPECT_EQ(service.listed(service.d.root), 1);
  EXPECT_EQ(listings.busy(), 0u);  // the last listing removed the folder's lock
  // A complete folder is answered without a run.
  EXPECT_TRUE(listings.list(service.d.root));
  EXPECT_EQ(service.listed(service.d.root), 1);
}

TEST(Listings, WithoutAServiceAListingIsAnIoError) {
  store::testing::Drive d;
  ASSERT_TRUE(d.store->resync(kRepo, "rev1", 5, false));
  Listings listings(d.store, nullptr);
  EXPECT_EQ(listings.list(d.root).error(), Errno::Io);
}

TEST(ListAhead, TheFirst256UnlistedSubfoldersAreListedAtMostEightAtATimeOncePerFolder) {
  struct Case {
    int folders;
    size_t listed;
  };
  for (const Case c : {Case{300, 256}, Case{3, 3}}) {
    Service service;
    service.folders = c.folders;
    service.pause = 5ms;
    auto runtime = kest::async::Runtime::create({.workers = 2, .blocking_threads = 16});
    ASSERT_TRUE(runtime);
    {
      auto fs = Fs::begin(service.d.store, Options{}, [&](uint64_t dir) { return service.list(dir); }, false,
                          runtime->get());
      // An unlisted folder is not listed ahead; a waiting read lists it and starts nothing.
      fs->list_ahead(service.d.root);
      ASSERT_EQ(fs->listed(service.d.root, true).error(), Errno::InProgress);
      ASSERT_TRUE(fs->listing(service.d.root, false));
      std::this_thread::sleep_for(50ms);
      EXPECT_EQ(service.folders_listed(), 0u) << c.folders;

      // A read that does not wait starts the list-ahead of its subfolders.
      ASSERT_TRUE(fs->listing(service.d.root, true));
      EXPECT_TRUE(kest::async::testing::eventually([&] { return service.folders_listed() == c.listed; }))
          << c.folders << ": " << service.folders_listed();
      std::this_thread::sleep_for(50ms);
      EXPECT_EQ(service.folders_listed(), c.listed) << c.folders;
      EXPECT_LE(service.most.load(), 8) << c.folders;

      // Reading it again starts no further list-ahead.
      ASSERT_TRUE(fs->listing(service.d.root, true));
      ASSERT_TRUE(fs->list(service.d.root));
      std::this_thread::sleep_for(50ms);
      EXPECT_EQ(service.folders_listed(), c.listed) << c.folders;
      EXPECT_EQ(service.listed(service.d.root), 1);
    }
    (*runtime)->shutdown();
  }
}

// A folder listed ahead comes back with every child bound, so that its readdir takes no
// store lock (a listing of the user's own leaves the binding to the readdir); the
// foreground listing then shows the same children with the same inodes.
TEST(ListAhead, AFolderListedAheadHasItsChildrenBound) {
  for (const bool ahead : {false, true}) {
    Service service;
    service.folders = 3;
    auto runtime = kest::async::Runtime::create({.workers = 2, .blocking_threads = 4});
    ASSERT_TRUE(runtime);
    Listings listings(service.d.store, [&](uint64_t dir) { return service.list(dir); });
    if (ahead)
      (*runtime)->block_on(listings.list_aside(service.d.root));
    else
      ASSERT_TRUE(listings.list(service.d.root));
    EXPECT_EQ(service.listed(service.d.root), 1);
    auto bound = service.d.store->children_bound(service.d.root);
    ASSERT_TRUE(bound);
    if (!ahead) {
      EXPECT_FALSE(*bound);
    } else {
      ASSERT_TRUE(*bound) << "a child of the folder listed ahead is not bound";
      // The foreground's listing answers the same children with the same inodes.
      auto children = service.d.store->children(service.d.root);
      ASSERT_TRUE(children);
      std::vector<std::string> names;
      std::set<uint64_t> inodes;
      ASSERT_EQ(children->size(), (*bound)->size());
      for (size_t i = 0; i < children->size(); ++i) {
        names.push_back((*children)[i].name);
        inodes.insert((*children)[i].ino);
        EXPECT_EQ((*children)[i].ino, (**bound)[i].ino);
        EXPECT_EQ((*children)[i].name, (**bound)[i].name);
        EXPECT_TRUE((*bound)->at(i).kind.is_directory());
      }
      EXPECT_EQ(names, (std::vector<std::string>{"f1000", "f1001", "f1002"}));
      EXPECT_EQ(inodes.size(), 3u);
    }
    (*runtime)->shutdown();
  }
}

// A listing ahead checkpoints state.db's log once it grew past the checkpoint's step, as
// the checkpoint task would: a deep listing writes its children's rows faster than that
// task drains them. The log's pages land in state.db itself.
TEST(ListAhead, AListingAheadCheckpointsALongLog) {
  for (const bool long_log : {false, true}) {
    Service service;
    service.folders = 3;
    const auto state_db = service.d.folders.state_db();
    if (long_log)
      ASSERT_EQ(store::testing::sql(state_db,
                                    "PRAGMA wal_autocheckpoint = 0; CREATE TABLE pad (b BLOB); "
                                    "INSERT INTO pad VALUES (randomblob(5242880));"),
                "0\n");
    const auto before = std::filesystem::file_size(state_db);
    auto runtime = kest::async::Runtime::create({.workers = 2, .blocking_threads = 4});
    ASSERT_TRUE(runtime);
    Listings listings(service.d.store, [&](uint64_t dir) { return service.list(dir); });
    (*runtime)->block_on(listings.list_aside(service.d.root));
    ASSERT_TRUE(*service.d.store->children_bound(service.d.root));
    const auto after = std::filesystem::file_size(state_db);
    if (long_log)
      EXPECT_GE(after, before + (5u << 20)) << "the log was not checkpointed";
    else
      EXPECT_EQ(after, before) << "a short log was checkpointed";
    (*runtime)->shutdown();
  }
}

TEST(ListAhead, DroppingTheEngineStopsItsListAhead) {
  Service service;
  service.folders = 300;
  auto runtime = kest::async::Runtime::create({.workers = 2, .blocking_threads = 16});
  ASSERT_TRUE(runtime);
  {
    auto fs = Fs::begin(service.d.store, Options{}, [&](uint64_t dir) { return service.list(dir); }, false,
                        runtime->get());
    ASSERT_TRUE(fs->listing(service.d.root, false));
    service.pause = 50ms;
    ASSERT_TRUE(fs->listing(service.d.root, true));
    EXPECT_TRUE(kest::async::testing::eventually([&] { return service.running.load() > 0; }));
  }
  // The listings under way end; no new one starts.
  EXPECT_TRUE(kest::async::testing::eventually([&] { return service.running.load() == 0; }));
  const size_t after = service.folders_listed();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(service.folders_listed(), after);
  EXPECT_LT(after, 256u);
  (*runtime)->shutdown();
}

// Each listing waits, from its own thread, for a task of the runtime that reaches the
// store through the blocking pool, as the service's listings wait for the repository
// head. However few the pool's threads, fewer than the list-ahead's permits, the
// list-ahead ends, and a user's listing and a read's store call meanwhile are answered.
TEST(ListAhead, EndsWhateverTheBlockingPoolsSize) {
  for (const size_t threads : {size_t{1}, size_t{2}, size_t{4}}) {
    Service service;
    service.folders = 12;
    service.pause = 2ms;
    auto runtime = kest::async::Runtime::create({.workers = 2, .blocking_threads = threads});
    ASSERT_TRUE(runtime);
    kest::async::Runtime* rt = runtime->get();
    auto head = [](kest::async::Runtime* on) -> kest::async::Task<kest::Result<int>> {
      co_return co_await on->blocking([] { return 7; });
    };
    auto lister = [&service, rt, head](uint64_t dir) -> Answer<> {
      auto pinned = waited(*rt, head(rt));
      if (!pinned) return refuse(Errno::Io);
      return service.list(dir);
    };
    auto fs = Fs::begin(service.d.store, Options{}, lister, false, rt);
    ASSERT_TRUE(fs->listing(service.d.root, false));
    auto children = service.d.store->children(service.d.root);
    ASSERT_TRUE(children);
    ASSERT_EQ(children->size(), 12u);
    const uint64_t last = children->back().ino;

    ASSERT_TRUE(fs->listing(service.d.root, true));  // lists the 12 subfolders ahead
    std::atomic<bool> user_answered{false}, read_answered{false};
    std::thread user([&] {
      if (fs->listing(last, false)) user_answered = true;
    });
    std::thread read([&] {
      if (auto got = rt->block_on(head(rt)); got && *got == 7) read_answered = true;
    });
    const bool ended = kest::async::testing::eventually(
        [&] { return service.folders_listed() == 12 && user_answered && read_answered; }, 20s);
    EXPECT_TRUE(ended) << threads << " threads: " << service.folders_listed() << " listed, user "
                       << user_answered.load() << ", read " << read_answered.load();
    if (!ended) {
      // Stuck for good: leave the stuck threads and their engine behind.
      user.detach();
      read.detach();
      new std::shared_ptr<Fs>(std::move(fs));
      (void)runtime->release();
      return;
    }
    user.join();
    read.join();
    fs.reset();
    (*runtime)->shutdown();
  }
}

}  // namespace
}  // namespace ksfs_mount::fs
