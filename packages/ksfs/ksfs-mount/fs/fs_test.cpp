// The engine's lookups, attribute reads and listings over a real store with a bound
// root, and over plan folders.
#include "fs/fs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <thread>

#include "fs/service.h"
#include "store/namespace/drive_test_support.h"

namespace ksfs_mount::fs {
namespace {

using store::testing::Drive;
using RemoteEntry = kest::ksfs::v1::Entry;

const store::Repository kRepo{"w", "r", "b"};

RemoteEntry remote(const std::string& node, const std::string& name, int kind, uint64_t length = 0,
                   const std::string& parent = "root") {
  RemoteEntry e;
  e.set_node_id(node);
  e.set_parent_node_id(parent);
  e.set_name(name);
  e.set_kind(static_cast<kest::ksfs::v1::NodeKind>(kind));
  e.set_mode(kind == 2 ? 0755 : 0644);
  e.set_mtime_ns(7);
  if (kind == 1) {
    e.mutable_selection()->set_admission_id("adm-" + node);
    e.mutable_selection()->set_content_id("c-" + node);
    e.mutable_selection()->set_length(length);
  }
  return e;
}

// One binding of repository "r" on branch "b" at `path` ("" for the mount root). The
// drive's bound root is node "root"; a binding at the mount root shows node "top" at
// inode 1.
kest::ksfs::v1::ResolvedBinding binding(std::string path, bool read_write = true, bool resolved = true) {
  kest::ksfs::v1::ResolvedBinding r;
  r.mutable_binding()->set_mount_path(path.empty() ? "/" : path);
  r.mutable_binding()->set_repo_id("r");
  r.mutable_binding()->set_branch_id("b");
  if (resolved) {
    r.mutable_repository()->mutable_ref()->set_workspace_id("w");
    r.mutable_repository()->mutable_ref()->set_repo_id("r");
    r.set_root_node_id(path.empty() ? "top" : "root");
  }
  r.set_effective_access(!resolved    ? kest::ksfs::v1::BINDING_ACCESS_UNSPECIFIED
                         : read_write ? kest::ksfs::v1::BINDING_ACCESS_READ_WRITE
                                      : kest::ksfs::v1::BINDING_ACCESS_READ_ONLY);
  return r;
}

struct Engine {
  Drive d;
  int listings = 0;
  // What a listing from the service does: fill the root, or only let time pass.
  bool service_answers = true;
  std::shared_ptr<Fs> fs;

  explicit Engine(std::vector<kest::ksfs::v1::ResolvedBinding> bindings, Options options = {}) {
    EXPECT_TRUE(d.store->resync(kRepo, "rev1", 5, false));
    kest::ksfs::v1::ResolvedLayout layout;
    for (auto& b : bindings) *layout.add_bindings() = std::move(b);
    auto plan = Plan::make(layout, {});
    EXPECT_TRUE(plan);
    auto made = Fs::serving(d.store, std::move(options), [this](uint64_t dir) { return list(dir); }, std::move(*plan));
    EXPECT_TRUE(made);
    fs = *made;
    // The first binding's root is the folder the tests read.
    if (auto root = fs->mounted()->roots.empty() ? std::nullopt : fs->mounted()->roots[0]) d.root = *root;
  }

  Answer<> list(uint64_t dir) {
    ++listings;
    if (!service_answers) {
      d.clock.advance(std::chrono::seconds(10));
      return {};
    }
    auto bound = d.store->binding(dir);
    if (!bound || !*bound) return refuse(Errno::NoEntry);
    const std::string parent = (*bound)->node_id;
    std::vector<RemoteEntry> entries{remote("n-a", "a.txt", 1, 12, parent), remote("n-d", "Docs", 2, 0, parent),
                                     remote("n-l", "link", 3, 0, parent)};
    entries[2].set_symlink_target("a.txt");
    auto filled = d.store->fill(dir, "rev1", 6, entries, true);
    if (!filled) return refuse(Errno::from(filled.error()));
    return {};
  }
};

TEST(SyntheticIno, KnownValues) {
  EXPECT_EQ(synthetic_ino(std::vector<std::string>{}), 1u);
  EXPECT_EQ(synthetic_ino(std::vector<std::string>{"abc"}), 0x3A7816BF8F01CFEAull);
  EXPECT_EQ(synthetic_ino(std::vector<std::string>{"a", "b"}), 0x214CDDC033F64B9Dull);
}

TEST(FsPlan, RootBindingHasNoPlanFolders) {
  Engine e({binding("")});
  auto mounted = e.fs->mounted();
  ASSERT_TRUE(mounted);
  EXPECT_TRUE(mounted->synthetic.empty());
  EXPECT_FALSE(mounted->dir(1));
  ASSERT_EQ(mounted->roots.size(), 1u);
  // A binding at the mount root is the mount root's inode.
  EXPECT_EQ(mounted->roots[0], std::optional<uint64_t>(1));
}

TEST(FsPlan, PlanFoldersAnswerFromThePlanOnly) {
  Engine e({binding("/Work/Repo"), binding("/Later", true, false)});
  auto mounted = e.fs->mounted();
  EXPECT_EQ(mounted->dir(1), std::optional<size_t>(0));

  // Case does not matter; the plan's form of the name is shown.
  auto work = e.fs->lookup_entry(1, "work");
  ASSERT_TRUE(work);
  EXPECT_EQ(work->first, "Work");
  const uint64_t work_ino = synthetic_ino(std::vector<std::string>{ksfs_format::name::comparison_key("Work")});
  EXPECT_EQ(work->second, folder_attr(work_ino));
  EXPECT_EQ(work->second.mode, 0555u);

  auto repo = e.fs->lookup_entry(work_ino, "REPO");
  ASSERT_TRUE(repo);
  EXPECT_EQ(repo->first, "Repo");
  EXPECT_EQ(repo->second.ino, e.d.root);
  EXPECT_TRUE(repo->second.kind.is_directory());

  EXPECT_EQ(e.fs->lookup(1, "Later").error(), Errno::Access);
  EXPECT_EQ(e.fs->lookup(1, "nothing").error(), Errno::NoEntry);
  EXPECT_EQ(e.fs->getattr(1)->mode, 0555u);

  // The unbound binding is left out of the root's listing.
  auto listing = e.fs->listing(1, false);
  ASSERT_TRUE(listing);
  auto attributed = e.fs->attributed(1, *listing);
  ASSERT_TRUE(attributed);
  ASSERT_EQ(attributed->size(), 1u);
  EXPECT_EQ((*attributed)[0].first, "Work");
  EXPECT_EQ(e.listings, 0);
}

TEST(FsStore, LookupListsOnceThenFindsOrMisses) {
  Engine e({binding("")});
  EXPECT_EQ(e.fs->find(e.d.root, "a.txt", false, Showing::Record).error(), Errno::InProgress);
  EXPECT_EQ(e.listings, 0);

  auto found = e.fs->lookup_entry(e.d.root, "A.TXT");
  ASSERT_TRUE(found) << found.error().name();
  EXPECT_EQ(found->first, "a.txt");
  EXPECT_EQ(found->second.size, 12u);
  EXPECT_EQ(found->second.mode, 0644u);
  EXPECT_EQ(e.listings, 1);

  EXPECT_EQ(e.fs->lookup(e.d.root, "missing").error(), Errno::NoEntry);
  EXPECT_EQ(e.fs->lookup(e.d.root, "a/b").error(), Errno::Invalid);
  EXPECT_EQ(e.listings, 1);
}

TEST(FsStore, LookupGivesUpAtTheListingDeadline) {
  Engine e({binding("")});
  e.service_answers = false;
  EXPECT_EQ(e.fs->lookup(e.d.root, "a.txt").error(), Errno::Io);
  // 35 s at 10 s per listing: four listings, then the deadline has passed.
  EXPECT_EQ(e.listings, 4);
}

TEST(FsStore, ListingWithAttributes) {
  Engine e({binding("", false)});
  EXPECT_EQ(e.fs->listing(e.d.root, true).error(), Errno::InProgress);
  auto listing = e.fs->listing(e.d.root, false);
  ASSERT_TRUE(listing) << listing.error().name();
  auto attributed = e.fs->attributed(e.d.root, *listing);
  ASSERT_TRUE(attributed);
  std::map<std::string, Attr> by_name(attributed->begin(), attributed->end());
  ASSERT_EQ(by_name.size(), 3u);
  EXPECT_EQ(by_name["a.txt"].size, 12u);
  EXPECT_TRUE(by_name["Docs"].kind.is_directory());
  EXPECT_EQ(by_name["Docs"].size, 0u);
  EXPECT_EQ(by_name["link"].size, 5u);
  EXPECT_EQ(by_name["link"].kind.target, "a.txt");

  // The root of a read-only binding shows no write bits; its folders keep theirs.
  EXPECT_EQ(e.fs->getattr(e.d.root)->mode & 0222, 0u);
  EXPECT_EQ(by_name["Docs"].mode, 0755u);
  EXPECT_EQ(e.fs->listing(by_name["a.txt"].ino, false).error(), Errno::NotDirectory);
}

TEST(FsPositions, BindingsPathsAndFolders) {
  Engine e({binding("/Work")});
  auto mounted = e.fs->mounted();
  ASSERT_TRUE(e.fs->listing(e.d.root, false));
  const uint64_t docs = e.d.find(e.d.root, "Docs");
  const uint64_t file = e.d.find(e.d.root, "a.txt");
  ASSERT_NE(docs, 0u);

  EXPECT_EQ(*e.fs->binding_of(*mounted, e.d.root), std::optional<size_t>(0));
  EXPECT_EQ(*e.fs->binding_of(*mounted, docs), std::optional<size_t>(0));
  EXPECT_EQ(*e.fs->binding_of(*mounted, 424242), std::nullopt);

  EXPECT_EQ(*e.fs->rel_of(*mounted, 0, e.d.root), std::vector<std::string>{});
  EXPECT_EQ(*e.fs->rel_of(*mounted, 0, docs), std::vector<std::string>{"Docs"});

  EXPECT_EQ(*e.fs->view_at(*mounted, 0, std::vector<std::string>{}), std::optional<uint64_t>(e.d.root));
  EXPECT_EQ(*e.fs->view_at(*mounted, 0, std::vector<std::string>{"docs"}), std::optional<uint64_t>(docs));
  EXPECT_EQ(*e.fs->view_at(*mounted, 0, std::vector<std::string>{"a.txt"}), std::nullopt);
  EXPECT_NE(file, 0u);
}

TEST(FsPositions, MayServe) {
  auto at = [](const char* path) { return layout::Chosen{path, "w", "r", "", {}, true}; };
  EXPECT_TRUE(may_serve({at("/x")}, "chosen", false));
  EXPECT_TRUE(may_serve({at("/x"), at("/")}, "other", true));
  EXPECT_FALSE(may_serve({at("//"), at("/x")}, "other", true));
  EXPECT_FALSE(may_serve({at("/")}, "other", false));
}

TEST(FsLimits, ShareChangesScaleFromTheDefaults) {
  Engine e({binding("")});
  EXPECT_EQ(e.fs->set_share(0).error(), Errno::Invalid);
  EXPECT_EQ(e.fs->set_share(1.5).error(), Errno::Invalid);
  EXPECT_EQ(e.fs->set_share(std::nan("")).error(), Errno::Invalid);
  EXPECT_EQ(e.fs->backlog_ceiling(), 4294967296ull);

  ASSERT_TRUE(e.fs->set_share(0.5));
  EXPECT_EQ(e.fs->backlog_ceiling(), 2147483648ull);
  EXPECT_EQ(e.fs->disk_share(), 250u);
  EXPECT_EQ(e.d.store->cache_budget(), 5368709120ull);
  // A second change starts from the defaults again, not from the current values.
  ASSERT_TRUE(e.fs->set_share(0.5));
  EXPECT_EQ(e.fs->backlog_ceiling(), 2147483648ull);

  // The budget is the smaller of the disk share and the backlog ceiling.
  store::Usage usage;
  usage.block_size = usage.fragment_size = 4096;
  usage.blocks = usage.free_blocks = usage.available_blocks = 1000;  // 4096000 bytes free
  EXPECT_EQ(e.fs->budget(usage, 0), usage.share(0, 250));
  usage.blocks = usage.free_blocks = usage.available_blocks = uint64_t{1} << 40;
  EXPECT_EQ(e.fs->budget(usage, 0), 2147483648ull);
}

// A hydration that brings no bytes: the change asks three times, then gives up.
TEST(FsChanges, ChangesOfAFileWithoutLocalBytesStopAfterThreeHydrations) {
  Engine e({binding("")});
  ASSERT_TRUE(e.fs->listing(e.d.root, false));
  const uint64_t file = e.d.find(e.d.root, "a.txt");
  const auto handle = e.fs->open(file);
  ASSERT_TRUE(handle);
  const std::vector<uint8_t> bytes{'x'};
  EXPECT_EQ(e.fs->write(bytes, *handle, 0).error(), Errno::Io);  // nothing hydrates at all

  std::vector<bool> asked;
  e.fs->hydrate_with([&](const std::optional<read::Version>&, uint64_t ino, bool empty) -> Answer<> {
    EXPECT_EQ(ino, file);
    asked.push_back(empty);
    return {};
  });
  EXPECT_EQ(e.fs->write(bytes, *handle, 0).error(), Errno::Io);
  EXPECT_EQ(asked, std::vector<bool>(3, false));
  asked.clear();
  EXPECT_EQ(e.fs->truncate(file, 0).error(), Errno::Io);
  EXPECT_EQ(asked, std::vector<bool>(3, true));

  // A refusing hydration is the answer at once.
  asked.clear();
  e.fs->hydrate_with([&](const std::optional<read::Version>&, uint64_t, bool empty) -> Answer<> {
    asked.push_back(empty);
    return refuse(Errno::NoEntry);
  });
  EXPECT_EQ(e.fs->truncate(file, 3).error(), Errno::NoEntry);
  EXPECT_EQ(asked, std::vector<bool>{false});
  EXPECT_TRUE(e.fs->close(*handle));
}

TEST(FsChanges, CloseCapturesUnlessAcknowledgementsAreDeferred) {
  for (bool deferred : {false, true}) {
    Engine e({binding("")});
    if (deferred) ASSERT_TRUE(e.d.store->defer_acknowledgments());
    auto made = e.fs->create(e.d.root, "n.txt", 0644);
    ASSERT_TRUE(made) << deferred;
    const auto first = e.fs->open(made->ino), second = e.fs->open(made->ino);
    ASSERT_TRUE(first && second);
    const std::vector<uint8_t> bytes{'a', 'b'};
    ASSERT_EQ(e.fs->write(bytes, *first, 0), 2u);
    // Closing one of two handles leaves the file dirty and open.
    ASSERT_TRUE(e.fs->close(*first));
    EXPECT_TRUE(e.fs->held(made->ino));
    ASSERT_TRUE(e.fs->close(*second));
    EXPECT_FALSE(e.fs->held(made->ino));
    auto newest = e.d.store->newest_capture(made->ino);
    ASSERT_TRUE(newest);
    EXPECT_EQ(newest->has_value(), !deferred) << deferred;
    EXPECT_EQ(*e.d.store->is_dirty(made->ino), deferred);
    EXPECT_EQ(e.fs->close(*second).error(), Errno::BadHandle);
  }
}

TEST(FsChanges, AnIgnoreFileOfABindingRootAsksForItsRulesAgain) {
  Engine e({binding("")});
  ASSERT_TRUE(e.fs->listing(e.d.root, false));
  const uint64_t docs = e.d.find(e.d.root, "Docs");
  const std::string space = e.fs->mounted()->plan.bounds()[0].local_dir;
  ASSERT_TRUE(e.fs->rules_for(space));
  ASSERT_TRUE(e.fs->spaces().stale.empty());
  auto made = e.fs->create(docs, ".kestignore", 0644);
  ASSERT_TRUE(made);
  EXPECT_TRUE(e.fs->spaces().stale.empty());
  // Moved into the binding root, it is the root's ignore file.
  ASSERT_TRUE(e.fs->move_entry(docs, ".kestignore", e.d.root, ".KESTIGNORE", ChangeMode::Wait, false));
  EXPECT_EQ(e.fs->spaces().stale, std::set<std::string>{space});
  EXPECT_EQ(e.fs->spaces().files, (std::map<uint64_t, std::string>{{made->ino, space}}));
}

TEST(FsChanges, AnUnlinkRacingTheLastCloseReleasesTheFile) {
  // Whichever of the two goes first, the one that finds no handle left releases the file.
  for (bool deferred : {false, true}) {
    Engine e({binding("")});
    if (deferred) ASSERT_TRUE(e.d.store->defer_acknowledgments());
    auto released = [&](uint64_t ino) {
      return e.d.state("SELECT released FROM items WHERE ino = " + std::to_string(ino) + ";");
    };
    // In order: an unlink of an open file leaves it to the last close.
    auto open_one = e.fs->create(e.d.root, "open.txt", 0644);
    ASSERT_TRUE(open_one);
    auto first = e.fs->open(open_one->ino), second = e.fs->open(open_one->ino);
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(e.fs->remove_file(e.d.root, "open.txt", ChangeMode::Wait));
    EXPECT_EQ(released(open_one->ino), "0\n");
    ASSERT_TRUE(e.fs->close(*first));
    EXPECT_EQ(released(open_one->ino), "0\n");
    ASSERT_TRUE(e.fs->close(*second));
    EXPECT_EQ(released(open_one->ino), "1\n") << deferred;
    for (int i = 0; i < 40; ++i) {
      const std::string name = "race" + std::to_string(i) + ".txt";
      auto made = e.fs->create(e.d.root, name, 0644);
      ASSERT_TRUE(made) << deferred;
      auto handle = e.fs->open(made->ino);
      ASSERT_TRUE(handle);
      std::atomic<bool> go = false;
      std::thread closer([&] {
        while (!go.load()) std::this_thread::yield();
        EXPECT_TRUE(e.fs->close(*handle));
      });
      go = true;
      EXPECT_TRUE(e.fs->remove_file(e.d.root, name, ChangeMode::Wait)) << deferred;
      closer.join();
      EXPECT_FALSE(e.fs->held(made->ino));
      EXPECT_EQ(released(made->ino), "1\n") << deferred << " " << i;
    }
  }
}

// The worked examples of write admission: a backlog limit of 1000 bytes, other files
// holding 1500 (10 ms per MiB) and then 2500 bytes (100 ms per MiB).
TEST(FsAdmission, WritersArePacedByTheBacklogOfOtherFiles) {
  Options options;
  options.backlog_bytes = 1000;
  Engine e({binding("")}, options);
  auto runtime = kest::async::Runtime::create(
      {.workers = 1, .clock = std::shared_ptr<kest::async::Clock>(&e.d.clock, [](kest::async::Clock*) {})});
  ASSERT_TRUE(runtime);
  auto captured = [&](const char* name, size_t bytes) {
    auto made = e.fs->create(e.d.root, name, 0644);
    EXPECT_TRUE(made);
    auto handle = e.fs->open(made->ino);
    EXPECT_TRUE(handle);
    EXPECT_EQ(e.fs->write(std::vector<uint8_t>(bytes, 'x'), *handle, 0), bytes);
    EXPECT_TRUE(e.fs->close(*handle));  // captures
    return made->ino;
  };
  // How long pacing `n` bytes sleeps on the fake clock, in whole milliseconds.
  auto paced = [&](uint64_t ino, uint64_t n) {
    std::atomic<bool> done{false};
    std::thread writer([&] {
      e.fs->pace(**runtime, ino, n);
      done = true;
    });
    int64_t slept = 0;
    for (;;) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!done && e.d.clock.sleepers() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      if (done || e.d.clock.sleepers() == 0) break;
      e.d.clock.advance(std::chrono::milliseconds(1));
      ++slept;
    }
    writer.join();
    return slept;
  };
  const uint64_t big = captured("big", 1500);
  const uint64_t ino = e.fs->create(e.d.root, "w", 0644)->ino;
  constexpr uint64_t kMiB = 1 << 20;
  EXPECT_EQ(paced(ino, kMiB), 10);
  EXPECT_EQ(paced(ino, kMiB / 4), 0);  // 2.5 ms owed
  EXPECT_EQ(paced(ino, kMiB / 4), 5);
  EXPECT_EQ(paced(ino, 64 * kMiB), 640);
  EXPECT_EQ(paced(big, 64 * kMiB), 0);  // a file's own backlog never paces it
  captured("more", 1000);
  EXPECT_EQ(paced(ino, kMiB), 100);
}

// A background task that counts the wake-ups it takes, and marks its end when the task
// is stopped.
struct Counts {
  std::atomic<int> wakes{0};
  std::atomic<int> ended{0};
};

kest::async::Task<> counting(std::shared_ptr<kest::async::Notify> wake, std::shared_ptr<Counts> counts) {
  struct End {
    std::shared_ptr<Counts> counts;
    ~End() { counts->ended += 1; }
  } end{counts};
  for (;;) {
    auto woken = wake->notified();
    if (!co_await std::move(woken)) co_return;
    counts->wakes += 1;
  }
}

bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

TEST(FsShutdown, DroppingTheEngineStopsEveryBackgroundTask) {
  Drive d;
  auto runtime = kest::async::Runtime::create({.workers = 2});
  ASSERT_TRUE(runtime);
  auto counts = std::make_shared<Counts>();
  auto start = [counts](std::shared_ptr<kest::async::Notify> wake) { return counting(std::move(wake), counts); };
  Fs::Background background{start, start, start, start, start};
  auto fs = Fs::begin(d.store, Options{}, {}, false, runtime->get(), background);
  // One of the tasks takes each wake-up the changes give.
  fs->backlog_grew();
  EXPECT_TRUE(eventually([&] { return counts->wakes == 1; }));
  fs.reset();
  EXPECT_TRUE(eventually([&] { return counts->ended == 5; })) << counts->ended;
}

// A file shows empty while the host was shown no bytes that are here: a namespace length
// of 0 with neither a working copy nor a capture.
TEST(FsChanges, OnlyAnEmptyFileWithoutLocalBytesShowsEmpty) {
  Engine e({binding("")});
  ASSERT_TRUE(e.fs->listing(e.d.root, false));
  auto made = e.fs->create(e.d.root, "n.txt", 0644);
  auto link = e.fs->make(e.d.root, "l", store::Kind::symlink("n.txt"), 0777);
  ASSERT_TRUE(made && link);
  const auto file = e.fs->open(made->ino), symlink = e.fs->open(link->ino), published = e.fs->open(e.d.find(e.d.root, "a.txt"));
  ASSERT_TRUE(file && symlink && published);
  EXPECT_EQ(e.fs->open(e.d.root).error(), Errno::IsDirectory);
  EXPECT_FALSE(e.fs->shows_empty(*symlink));
  EXPECT_FALSE(e.fs->shows_empty(*published));  // 12 bytes at the service
  EXPECT_FALSE(e.fs->shows_empty(99));
  EXPECT_TRUE(e.fs->shows_empty(*file));  // made here, never written
  const std::vector<uint8_t> bytes{'a'};
  ASSERT_EQ(e.fs->write(bytes, *file, 0), 1u);
  EXPECT_FALSE(e.fs->shows_empty(*file));  // a working copy now
  for (auto h : {*file, *symlink, *published}) EXPECT_TRUE(e.fs->close(h));
}

TEST(FsChanges, NothingMovesBetweenTwoBindings) {
  auto other = binding("/Two");
  other.mutable_binding()->set_repo_id("r2");
  other.mutable_repository()->mutable_ref()->set_repo_id("r2");
  other.set_root_node_id("root2");
  Drive d;
  ASSERT_TRUE(d.store->resync(kRepo, "rev1", 5, false));
  ASSERT_TRUE(d.store->resync(store::Repository{"w", "r2", "b"}, "rev1", 5, false));
  kest::ksfs::v1::ResolvedLayout layout;
  *layout.add_bindings() = binding("/One");
  *layout.add_bindings() = other;
  auto plan = Plan::make(layout, {});
  ASSERT_TRUE(plan);
  auto fs = Fs::serving(d.store, Options{}, {}, std::move(*plan));
  ASSERT_TRUE(fs);
  const auto roots = (*fs)->mounted()->roots;
  ASSERT_TRUE(roots[0] && roots[1]);
  ASSERT_NE(*roots[0], *roots[1]);
  // Both roots are empty folders the store knows completely once filled.
  for (auto root : {*roots[0], *roots[1]}) ASSERT_TRUE(d.store->fill(root, "rev1", 6, {}, true));
  ASSERT_TRUE((*fs)->create(*roots[0], "f", 0644));
  EXPECT_EQ((*fs)->move_entry(*roots[0], "f", *roots[1], "f", ChangeMode::Wait, false).error(), Errno::CrossDevice);
  EXPECT_EQ((*fs)->move_entry(*roots[0], "f", *roots[0], "g", ChangeMode::Prepare, false), Answer<>());
  EXPECT_TRUE((*fs)->lookup(*roots[0], "f"));  // a preparation changes nothing
}

// Without a served layout there is no kept-file store: every kept operation is stale.
TEST(FsChanges, KeptItemsAreStaleWithoutAServedLayout) {
  Drive d;
  auto fs = Fs::begin(d.store, Options{}, {}, false);
  constexpr uint64_t kKept = (uint64_t{1} << 62) | 12345;
  const std::vector<uint8_t> bytes{'x'};
  struct Case {
    const char* what;
    Answer<> answer;
  };
  auto drop = [](auto&& answer) -> Answer<> {
    if (!answer) return refuse(answer.error());
    return {};
  };
  const Case cases[] = {
      {"lookup", drop(fs->lookup(kKept, "a"))},
      {"getattr", drop(fs->getattr(kKept))},
      {"listing", drop(fs->listing(kKept, false))},
      {"open", drop(fs->open(kKept))},
      {"write", drop(fs->write(bytes, kKept, 0))},
      {"close", fs->close(kKept)},
      {"truncate", fs->truncate(kKept, 0)},
      {"setattr", drop(fs->setattr(kKept, SetAttr{0, 0, 0600, 2}))},
  };
  for (const auto& c : cases) EXPECT_EQ(c.answer.error(), Errno::Stale) << c.what;
}

}  // namespace
}  // namespace ksfs_mount::fs
