// Cached tree updates on a real store: listings, watch batches, resyncs and the
// settling of the cache at opening, read back from cache.db with sqlite3.
#include "store/cache_updates.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "store/namespace/drive_test_support.h"

namespace ksfs_mount::store {
namespace {

using testing::Drive;
using RemoteEntry = kest::ksfs::v1::Entry;
using kest::ksfs::v1::NodeChange;

// The SQL written by hand in these tests spells the same ids out as 'w', 'r' and 'b', so changing
// a value here means changing those statements too.
const Repository kRepo{"w", "r", "b"};

// Builds a listed entry with fixed mode and mtime. An empty `admission` leaves the selection
// unset. Otherwise the content id is derived from it, so "adm-a" gives "c-adm-a" with length 5.
// The tests pass kind 1 for files, 2 for folders and 3 for links.
RemoteEntry remote(const std::string& node, const std::string& parent, const std::string& name, int kind = 1,
                   std::string admission = "") {
  RemoteEntry e;
  e.set_node_id(node);
  e.set_parent_node_id(parent);
  e.set_name(name);
  e.set_kind(static_cast<kest::ksfs::v1::NodeKind>(kind));
  e.set_mode(0644);
  e.set_mtime_ns(7);
  if (!admission.empty()) {
    e.mutable_selection()->set_admission_id(admission);
    e.mutable_selection()->set_content_id("c-" + admission);
    e.mutable_selection()->set_length(5);
  }
  return e;
}

// `before` alone stands for a removal, `after` alone for an addition, and both for a rename or a
// new version. At least one must be given, because the node id is read from `after` when `before`
// is empty.
NodeChange change(std::optional<RemoteEntry> before, std::optional<RemoteEntry> after) {
  NodeChange c;
  c.set_node_id(before ? before->node_id() : after->node_id());
  if (before) *c.mutable_before() = *before;
  if (after) *c.mutable_after() = *after;
  return c;
}

// Results are compared as whole strings in sqlite3's list form, with columns split by '|' and a
// newline after each row, such as "n-a|a|10\n". The ORDER BY keeps that text stable.
const char* kEntries = "SELECT node_id, name, listed_seq FROM entries ORDER BY node_id;";
const char* kDirs = "SELECT node_id, complete, changed_seq FROM dirs ORDER BY node_id;";
const char* kCursor = "SELECT after_seq, head_revision_id, resynced_seq FROM watch_cursors;";

// No resync runs here, so the cache has no cursor to place a listing against. The fill then
// succeeds with the answer false, which is not an error.
TEST(CacheUpdates, NoCursorStoresNoListing) {
  Drive d;
  std::vector<RemoteEntry> listing{remote("n-a", "root", "a")};
  auto filled = d.store->fill(d.root, "rev1", 10, listing, true);
  ASSERT_TRUE(filled) << filled.error().display();
  EXPECT_FALSE(*filled);
  EXPECT_EQ(d.cached(kEntries), "");
  EXPECT_EQ(d.cached(kDirs), "");
  // An inode the store does not know is an error even while the cursor is missing, so callers can
  // tell it from a listing that was merely not stored.
  EXPECT_EQ(d.store->fill(999, "rev1", 10, listing, true).error().kind(), Error::Kind::NotFound);
}

// A binding asked for before a fill is made by that fill, under its hold: the view that
// follows shows every child bound. A fill that stores nothing, or a binding made
// meanwhile, uses the request up, so a later fill binds nothing.
TEST(CacheUpdates, AFillBindsTheChildrenOnlyWhenAsked) {
  struct Case {
    const char* name;
    bool asked;
    bool refused_first;   // a fill of another revision comes first and stores nothing
    bool bound_between;   // `bind_children` runs between the request and the fill
    bool bound;           // the children are bound after the fill
  };
  for (const Case c : {Case{"not asked", false, false, false, false}, Case{"asked", true, false, false, true},
                       Case{"used up by a refused fill", true, true, false, false},
                       Case{"used up by a binding", true, false, true, false}}) {
    SCOPED_TRACE(c.name);
    Drive d;
    // The cursor has to exist before the fill, or the fill would store nothing and the "asked"
    // case could not bind.
    ASSERT_TRUE(d.store->resync(kRepo, "rev1", 10, false));
    const std::vector<RemoteEntry> listing{remote("n-a", "root", "a"), remote("n-b", "root", "b", 2)};
    if (c.asked) d.store->bind_on_fill(d.root);
    // This is an incomplete page at "rev0" while the cache stands at "rev1", so it is turned away,
    // yet it still consumes the request made above.
    if (c.refused_first) ASSERT_FALSE(*d.store->fill(d.root, "rev0", 10, listing, false));
    // The cache holds no children at this point, so this binding covers none. The later fill adds
    // n-a and n-b, and they stay unbound.
    if (c.bound_between) ASSERT_TRUE(d.store->bind_children(d.root));
    auto filled = d.store->fill(d.root, "rev1", 10, listing, true);
    ASSERT_TRUE(filled && *filled);
    auto bound = d.store->children_bound(d.root);
    ASSERT_TRUE(bound);
    // The outer result tells whether the question could be answered. The inner optional is empty
    // when the folder's children are not all bound.
    ASSERT_EQ(bound->has_value(), c.bound);
    // Binding shows up in state.db as an items row for each child. Two rows mean that the fill
    // made them itself, since nothing else in this test asks for these nodes after they are
    // cached.
    EXPECT_EQ(d.state("SELECT count(*) FROM items WHERE node_id IN ('n-a', 'n-b');"), c.bound ? "2\n" : "0\n");
    if (!c.bound) continue;
    std::vector<std::string> names;
    for (const auto& entry : **bound) names.push_back(entry.name);
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  }
}

// Listings of several folders that wait for the write lock together are stored together
// and each answered as it would be alone: one refused or failed does not hold back the
// others' rows, and a binding asked for goes with its own folder only.
TEST(CacheUpdates, ListingsWaitingTogetherAreEachAnsweredAsAlone) {
  struct Case {
    const char* folder;  // none: a folder the store does not know
    const char* revision;
    bool complete;
    bool bind;
    std::optional<bool> stored;  // none: NotFound
  };
  // The cases cover a complete listing, a page at the cache's revision, a page at another
  // revision, an unknown folder, and a complete listing with a binding request. They wait
  // together, so a mix-up between neighbours would show in the answers or rows.
  const std::vector<Case> cases{{"a", "rev1", true, false, true},   {"b", "rev1", false, false, true},
                                {"c", "rev0", false, false, false}, {nullptr, "rev1", true, false, std::nullopt},
                                {"d", "rev1", true, true, true}};
  Drive d;
  ASSERT_TRUE(d.store->resync(kRepo, "rev1", 10, false));
  std::vector<RemoteEntry> top;
  for (const auto& c : cases)
    if (c.folder) top.push_back(remote(std::string("n-") + c.folder, "root", c.folder, 2));
  // The folders must be known to the store before their own listings arrive, because `fill` takes
  // an inode. This fill caches them, and `children` then gives the inode for each name.
  ASSERT_TRUE(*d.store->fill(d.root, "rev1", 10, top, true));
  auto children = d.store->children(d.root);
  ASSERT_TRUE(children);
  std::map<std::string, uint64_t> folders;
  for (const auto& child : *children) folders[child.name] = child.ino;
  ASSERT_EQ(folders.size(), 4u);

  std::vector<std::vector<RemoteEntry>> listings;
  for (const auto& c : cases) {
    const std::string name = c.folder ? c.folder : "x";
    listings.push_back({remote("n-" + name + "1", "n-" + name, name + "1"), remote("n-" + name + "2", "n-" + name, name + "2")});
  }
  // Sized up front so that each thread writes its own element and the vector does not move while
  // they run. An element stays empty until its fill has answered.
  std::vector<std::optional<Result<bool>>> answers(cases.size());
  std::atomic<size_t> started{0};
  std::vector<std::thread> threads;
  {
    // Held while the listings come, so that they wait for it together.
    auto locked = d.store->lock();
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      const uint64_t dir = c.folder ? folders.at(c.folder) : 999;
      // Asked for while this thread holds the lock, so the request is in place before the folder's
      // fill can get through.
      if (c.bind) d.store->bind_on_fill(dir);
      // `i` and `dir` are copied because they end with this turn of the loop. `cases`, `listings`
      // and `answers` are used by reference and outlive the threads, which are joined below.
      threads.emplace_back([&, i, dir] {
        ++started;
        answers[i] = d.store->fill(dir, cases[i].revision, 10, listings[i], cases[i].complete);
      });
    }
    while (started.load() < cases.size()) std::this_thread::yield();
  }
  // Joined after the block above has released the lock. Joining inside it would hang, since the
  // fills cannot finish while the lock is held.
  for (auto& thread : threads) thread.join();
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.folder ? c.folder : "unknown");
    ASSERT_TRUE(answers[i]);
    if (!c.stored) {
      ASSERT_FALSE(*answers[i]);
      EXPECT_EQ(answers[i]->error().kind(), Error::Kind::NotFound);
      continue;
    }
    ASSERT_TRUE(*answers[i]) << answers[i]->error().display();
    EXPECT_EQ(**answers[i], *c.stored);
    const std::string parent = std::string("n-") + c.folder;
    EXPECT_EQ(d.cached("SELECT count(*) FROM entries WHERE parent_id = '" + parent + "';"), *c.stored ? "2\n" : "0\n");
    // Rows and completeness are separate: folder "b" was sent as a page, so it has its two entries
    // but no dirs row, while "a" and "d" have both.
    EXPECT_EQ(d.cached("SELECT count(*) FROM dirs WHERE node_id = '" + parent + "';"),
              *c.stored && c.complete ? "1\n" : "0\n");
    if (!*c.stored) continue;  // no child to bind
    auto bound = d.store->children_bound(folders.at(c.folder));
    ASSERT_TRUE(bound);
    EXPECT_EQ(bound->has_value(), c.bind);
  }
}

TEST(CacheUpdates, CompleteListingReplacesChildrenButKeepsNewerRows) {
  Drive d;
  ASSERT_TRUE(d.store->resync(kRepo, "rev1", 10, false));
  // Rows are planted on both sides of the listing's sequence 10. n-gone at 9 is older and absent
  // from the listing, so it is deleted. n-new at 12 is absent too but newer, so it stays.
  d.cache(
      "INSERT INTO entries (repo_id, node_id, parent_id, name, fold_key, kind, listed_seq) VALUES "
      "('r', 'n-gone', 'root', 'gone', 'gone', 1, 9), ('r', 'n-new', 'root', 'new', 'new', 1, 12), "
      "('r', 'n-b', 'root', 'b-newer', 'b-newer', 1, 11);");
  std::vector<RemoteEntry> listing{remote("n-a", "root", "a", 1, "adm-a"), remote("n-b", "root", "b")};
  auto filled = d.store->fill(d.root, "rev1", 10, listing, true);
  ASSERT_TRUE(filled && *filled);
  // The row the watch wrote later (12) stays, the listing's older view of n-b (11) is not taken.
  EXPECT_EQ(d.cached(kEntries), "n-a|a|10\nn-b|b-newer|11\nn-new|new|12\n");
  // The listing marks the folder complete and leaves changed_seq at 0, because that column records
  // watch changes and not listings.
  EXPECT_EQ(d.cached(kDirs), "root|1|0\n");
  // The mode is stored as a number, so octal 0644 reads back as 420. The fold key of "a" is "a".
  EXPECT_EQ(
      d.cached("SELECT admission_id, content_id, length, mode, mtime_ns, fold_key FROM entries WHERE node_id "
               "= 'n-a';"),
      "adm-a|c-adm-a|5|420|7|a\n");
  EXPECT_EQ(d.names(d.root), (std::vector<std::string>{"a", "b-newer", "new"}));
}

// A page at the cache's own revision is stored even with an old sequence, here 5 against a resync
// at 20. At another revision a listing has to be complete, and its sequence must not lie behind
// the resync or the folder's last change: with changed_seq 31, a listing at 30 is refused and one
// at 31 is taken.
TEST(CacheUpdates, ListingsAtAnotherRevision) {
  struct Case {
    const char* name;
    uint64_t seq;
    bool complete;
    const char* revision;
    int64_t changed_seq;  // of the directory's dirs row; -1 without one
    bool stored;
  };
  const Case cases[] = {
      {"complete, after the resync", 30, true, "rev2", -1, true},
      {"complete, before the resync", 15, true, "rev2", -1, false},
      {"complete, before the directory changed", 30, true, "rev2", 31, false},
      {"complete, at the directory's change", 31, true, "rev2", 31, true},
      {"a page at another revision", 30, false, "rev2", -1, false},
      {"a page at the cache's revision", 5, false, "rev1", -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Drive d;
    ASSERT_TRUE(d.store->resync(kRepo, "rev1", 20, false));
    // The planted row starts as incomplete, so the case stored at 31 shows that the fill turns
    // complete from 0 to 1 on an existing row.
    if (c.changed_seq >= 0)
      d.cache("INSERT INTO dirs (repo_id, node_id, complete, changed_seq) VALUES ('r', 'root', 0, " +
              std::to_string(c.changed_seq) + ");");
    std::vector<RemoteEntry> listing{remote("n-a", "root", "a")};
    const std::string dirs_before = d.cached(kDirs);
    auto filled = d.store->fill(d.root, c.revision, c.seq, listing, c.complete);
    ASSERT_TRUE(filled) << filled.error().display();
    EXPECT_EQ(*filled, c.stored);
    // The stored row carries the sequence of the listing, not that of the cursor, which is what
    // later writes are compared with.
    EXPECT_EQ(d.cached(kEntries), c.stored ? "n-a|a|" + std::to_string(c.seq) + "\n" : "");
    // Neither a refused listing nor a stored page may touch the dirs row. A page does not prove
    // that the folder has been seen in full.
    if (!c.stored || !c.complete)
      EXPECT_EQ(d.cached(kDirs), dirs_before);
    else
      EXPECT_EQ(d.cached("SELECT complete FROM dirs WHERE node_id = 'root';"), "1\n");
  }
}

TEST(CacheUpdates, WatchBatchesKeepCompletenessAndRecordChanges) {
  Drive d;
  ASSERT_TRUE(d.store->resync(kRepo, "rev1", 10, false));
  std::vector<RemoteEntry> listing{remote("n-a", "root", "a"), remote("n-d", "root", "d", 2)};
  ASSERT_TRUE(*d.store->fill(d.root, "rev1", 10, listing, true));
  d.complete("n-d");

  // Read from a cursor the cache has left: nothing changes.
  const std::string dump = d.cached(".dump");
  std::vector<NodeChange> rename{change(remote("n-a", "root", "a"), remote("n-a", "root", "b"))};
  // Both halves of the cursor must match the cache: sequence 9 is refused here, and the next call
  // is refused for "rev0" although its sequence 10 is right. The dump comparison shows that the
  // refusal leaves no partial write behind.
  auto stale = d.store->apply_changes(kRepo, WatchCursor{9, "rev1"}, "rev2", 11, rename);
  ASSERT_TRUE(stale) << stale.error().display();
  EXPECT_FALSE(*stale);
  EXPECT_FALSE(*d.store->apply_changes(kRepo, WatchCursor{10, "rev0"}, "rev2", 11, rename));
  EXPECT_EQ(d.cached(".dump"), dump);

  auto applied = d.store->apply_changes(kRepo, WatchCursor{10, "rev1"}, "rev2", 11, rename);
  ASSERT_TRUE(applied && *applied);
  // The rename raises changed_seq of its parent to 11 and keeps it complete, because the batch
  // tells exactly what changed. n-d was not touched and stays at 0.
  EXPECT_EQ(d.cached(kDirs), "n-d|1|0\nroot|1|11\n");
  // Watch batches advance after_seq and the revision but leave resynced_seq at 10, the point a
  // listing at another revision is measured against.
  EXPECT_EQ(d.cached(kCursor), "11|rev2|10\n");
  EXPECT_EQ(d.names(d.root), (std::vector<std::string>{"b", "d"}));

  // A new directory is complete at once; a deleted directory is no longer complete.
  std::vector<NodeChange> batch{change(std::nullopt, remote("n-e", "n-d", "e", 2)),
                                change(remote("n-d", "root", "d", 2), std::nullopt)};
  ASSERT_TRUE(*d.store->apply_changes(kRepo, WatchCursor{11, "rev2"}, "rev3", 12, batch));
  // The root is marked as changed at 12 as well, since n-d was removed from it.
  EXPECT_EQ(d.cached(kDirs), "n-d|0|12\nn-e|1|12\nroot|1|12\n");
  // Deleting n-d removes its own row, but the entry of its child n-e is still cached.
  EXPECT_EQ(d.cached(kEntries), "n-a|b|11\nn-e|e|12\n");
  EXPECT_EQ(d.cached(kCursor), "12|rev3|10\n");

  // A batch with no changes only moves the cursor; a parent never listed becomes incomplete.
  ASSERT_TRUE(*d.store->apply_changes(kRepo, WatchCursor{12, "rev3"}, "rev4", 13, {}));
  EXPECT_EQ(d.cached(kCursor), "13|rev4|10\n");
  std::vector<NodeChange> elsewhere{change(std::nullopt, remote("n-f", "n-x", "f"))};
  ASSERT_TRUE(*d.store->apply_changes(kRepo, WatchCursor{13, "rev4"}, "rev5", 14, elsewhere));
  // n-x had no dirs row, so one is made with complete 0: a single known child says nothing about
  // its siblings. The change sequence 14 still guards against older listings.
  EXPECT_EQ(d.cached("SELECT complete, changed_seq FROM dirs WHERE node_id = 'n-x';"), "0|14\n");
}

TEST(CacheUpdates, AnEntryTheMountCannotShowIsLeftOutOfItsListing) {
  struct Case {
    const char* what;
    RemoteEntry entry;
  };
  // The sizes tried are 2^63 and above, which do not fit SQLite's signed 64-bit integers, whose
  // largest value is 2^63 - 1.
  auto sized = [](uint64_t length) {
    RemoteEntry e = remote("n-bad", "root", "huge.bin", 1, "adm-huge");
    e.mutable_selection()->set_length(length);
    return e;
  };
  RemoteEntry link = remote("n-bad", "root", "link", 3);
  // The length is given explicitly because the constructor would otherwise stop at the NUL. It
  // counts 'a', the NUL and the 11 characters after it, 13 in all.
  link.set_symlink_target(std::string("a\0/etc/shadow", 13));
  const Case cases[] = {
      {"a name of 256 bytes", remote("n-bad", "root", std::string(256, 'n'))},
      {"a name of 300 bytes", remote("n-bad", "root", std::string(300, 'm'))},
      {"a size of 2^63", sized(uint64_t{1} << 63)},
      {"a size of 2^64 - 1", sized(~uint64_t{0})},
      {"a link target holding NUL", link},
  };
  // The longest name still shown, which together with the 256-byte case pins the limit exactly.
  const std::string longest(255, 'k');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Drive d;
    ASSERT_TRUE(d.store->resync(kRepo, "rev1", 10, false));
    // An ordinary link in the same listing shows that links as such are stored, and that the bad
    // target alone causes the omission.
    RemoteEntry fine_link = remote("n-link", "root", "fine-link", 3);
    fine_link.set_symlink_target("a/b");
    std::vector<RemoteEntry> listing{remote("n-a", "root", "a", 1, "adm-a"), c.entry,
                                     remote("n-k", "root", longest), remote("n-d", "root", "d", 2),
                                     fine_link};
    ::testing::internal::CaptureStderr();
    auto filled = d.store->fill(d.root, "rev1", 10, listing, true);
    const std::string logged = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(filled) << filled.error().display();
    // One unusable entry does not fail the listing. The others are stored and the folder still
    // counts as complete, so it need not be listed again for an entry that cannot be shown.
    EXPECT_TRUE(*filled);
    EXPECT_EQ(d.cached("SELECT node_id FROM entries ORDER BY node_id;"), "n-a\nn-d\nn-k\nn-link\n");
    EXPECT_EQ(d.cached(kDirs), "root|1|0\n");
    EXPECT_EQ(d.names(d.root), (std::vector<std::string>{"a", "d", "fine-link", longest}));
    EXPECT_NE(logged.find("node n-bad in folder node root"), std::string::npos) << logged;
    // The log names the node and its folder by id, but the text of the link target must not reach
    // it.
    EXPECT_EQ(logged.find("/etc/shadow"), std::string::npos) << logged;
    // Looks for 256 repeats of the name's first character, so the overlong names of the first two
    // cases must not be logged in full.
    EXPECT_EQ(logged.find(std::string(256, c.entry.name()[0])), std::string::npos) << logged;
  }
}

TEST(CacheUpdates, ANameOver255BytesFromTheWatchIsNotShown) {
  Drive d;
  ASSERT_TRUE(d.store->resync(kRepo, "rev1", 10, false));
  ASSERT_TRUE(*d.store->fill(d.root, "rev1", 10, std::vector{remote("n-a", "root", "a")}, true));
  const std::string longest(255, 'k');
  std::vector<NodeChange> added{change(std::nullopt, remote("n-long", "root", std::string(300, 'm'))),
                                change(std::nullopt, remote("n-k", "root", longest))};
  // The batch is applied although one of its entries cannot be shown. Refusing it would leave the
  // cursor at 10 and hold back n-k as well.
  ASSERT_TRUE(*d.store->apply_changes(kRepo, WatchCursor{10, "rev1"}, "rev2", 11, added));
  EXPECT_EQ(d.names(d.root), (std::vector<std::string>{"a", longest}));
  // Such a name is refused before the store is asked, or is not found: never shown.
  auto looked = d.store->lookup(d.root, std::string(300, 'm'));
  EXPECT_FALSE(looked && *looked);
}

// The last argument of `resync` tells whether an existing cursor is kept. With true, even sequence
// 90 changes nothing. With false, the cache starts again, unless the sequence lies behind the
// cursor, as 9 does behind 10.
TEST(CacheUpdates, ResyncStartsAfreshOnlyWhenAllowed) {
  Drive d;
  ASSERT_TRUE(d.store->resync(kRepo, "rev1", 10, false));
  ASSERT_TRUE(*d.store->fill(d.root, "rev1", 10, std::vector{remote("n-a", "root", "a")}, true));
  const std::string dump = d.cached(".dump");
  const uint64_t sent = d.store->invalidations_sent();
  ASSERT_TRUE(d.store->resync(kRepo, "rev0", 9, false));  // behind the cursor
  ASSERT_TRUE(d.store->resync(kRepo, "rev9", 90, true));  // keeps the cursor
  EXPECT_EQ(d.cached(".dump"), dump);
  EXPECT_EQ(d.store->invalidations_sent(), sent);
  ASSERT_TRUE(d.store->resync(kRepo, "rev9", 90, false));
  EXPECT_EQ(d.cached(kEntries), "");
  EXPECT_EQ(d.cached(kDirs), "");
  // A fresh start sets both sequences to 90, so complete listings from before that point are no
  // longer taken.
  EXPECT_EQ(d.cached(kCursor), "90|rev9|90\n");
  EXPECT_EQ(d.store->invalidations_sent(), sent + 1);
  EXPECT_TRUE(d.store->sent_since(sent, d.root));  // the whole mount
}

// At opening, the cache cursor is compared with the repository's settled_seq in state.db. Settled
// 11 against cursor 10 means the cache may lack something already settled, so it is dropped; 10
// against 10 keeps it.
TEST(CacheUpdates, OpeningDropsACacheBehindWhatSettled) {
  for (bool behind : {true, false}) {
    SCOPED_TRACE(behind ? "behind" : "caught up");
    Drive d;
    ASSERT_TRUE(d.store->resync(kRepo, "rev1", 10, false));
    ASSERT_TRUE(*d.store->fill(d.root, "rev1", 10, std::vector{remote("n-a", "root", "a")}, true));
    // The store is closed before state.db is edited by hand, and the check under test runs in the
    // opening that follows.
    ASSERT_TRUE(Store::close(std::move(d.store)));
    ASSERT_EQ(testing::sql(d.folders.state_db(),
                           "INSERT INTO repos (workspace_id, repo_id, settled_seq) VALUES ('w', 'r', " +
                               std::string(behind ? "11" : "10") + ");"),
              "");
    d.open();
    EXPECT_EQ(d.cached(kEntries), behind ? "" : "n-a|a|10\n");
    EXPECT_EQ(d.cached(kDirs), behind ? "" : "root|1|0\n");
    // The cursor goes together with the rows. Without it no listing is stored until a resync sets
    // a new one.
    EXPECT_EQ(d.cached(kCursor), behind ? "" : "10|rev1|10\n");
  }
}

TEST(CacheUpdates, AFailureAfterTheCacheCommitInvalidatesEverything) {
  Drive d;
  ASSERT_TRUE(d.store->resync(kRepo, "rev1", 10, false));
  auto file = d.store->create(d.root, "a", Kind::file(), 0644);
  ASSERT_TRUE(file);
  // The intent is settled at sequence 15, so the batch below, which moves the cursor from 10 to
  // 15, passes it and has to delete it.
  ASSERT_TRUE(d.store->settle_intent(d.store->intents()->front(), "n-a", false, 15));
  ASSERT_TRUE(Store::close(std::move(d.store)));
  // Settling the passed intent fails inside its state.db transaction.
  ASSERT_EQ(testing::sql(
                d.folders.state_db(),
                "CREATE TRIGGER refuse BEFORE DELETE ON intents BEGIN SELECT RAISE(ABORT, 'refused'); END;"),
            "");
  d.open();
  const uint64_t sent = d.store->invalidations_sent();
  std::vector<NodeChange> changes{change(std::nullopt, remote("n-a", "root", "a"))};
  auto applied = d.store->apply_changes(kRepo, WatchCursor{10, "rev1"}, "rev2", 15, changes);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().kind(), Error::Kind::Db);
  EXPECT_EQ(d.cached(kCursor), "15|rev2|10\n");  // the cache commit stays
  // The aborted transaction is rolled back, so the intent is still there after the cache has moved
  // on. The two databases do not commit as one.
  EXPECT_EQ(d.state("SELECT count(*) FROM intents;"), "1\n");
  EXPECT_EQ(d.store->invalidations_sent(), sent + 1);
  // 987654 is an inode that this test has not used, so a match for it shows that the invalidation
  // was not limited to the changed file.
  EXPECT_TRUE(d.store->sent_since(sent, 987654));  // the whole mount
}

TEST(CacheUpdates, PublishedGenerationsTheCacheDoesNotSelect) {
  for (const char* cached : {"adm-1", "adm-2"}) {
    SCOPED_TRACE(cached);
    Drive d;
    ASSERT_TRUE(d.store->resync(kRepo, "rev1", 10, false));
    ASSERT_TRUE(Store::close(std::move(d.store)));
    // Both generations carry adm-1 and are published at 12 and 13, between the cursor of 10 and
    // the batch at 14.
    ASSERT_EQ(testing::sql(
                  d.folders.state_db(),
                  "INSERT INTO items (ino, workspace_id, repo_id, branch_id, node_id, admission_id) VALUES "
                  "(100, 'w', 'r', 'b', 'n-100', 'adm-1'); INSERT INTO generations (ino, generation, length, "
                  "phase, admission_id, repo_seq) VALUES (100, 1, 5, 'ready', 'adm-1', 12), (100, 2, 5, "
                  "'ready', 'adm-1', 13);"),
              "");
    d.open();
    // The shared node id n-100 ties this entry to the planted inode 100.
    std::vector<NodeChange> changes{change(std::nullopt, remote("n-100", "root", "f", 1, cached))};
    ASSERT_TRUE(*d.store->apply_changes(kRepo, WatchCursor{10, "rev1"}, "rev2", 14, changes));
    EXPECT_EQ(*d.store->cached_admission(100), std::optional<std::string>(cached));
    auto locked = d.store->lock();
    auto unselected = passed_unselected(locked, "r", 10);
    ASSERT_TRUE(unselected);
    // When the cache shows adm-1, nothing is left to report. When it shows adm-2, both generations
    // qualify, yet their inode comes back once.
    EXPECT_EQ(*unselected,
              std::string(cached) == "adm-1" ? std::vector<uint64_t>{} : std::vector<uint64_t>{100});
    // The lower bound is exclusive, so the generation published at exactly 13 is left out.
    EXPECT_TRUE(passed_unselected(locked, "r", 13)->empty());  // nothing published after 13
  }
}

// A file of the cache with a working copy and a refused capture: the rows written while
// closed, the files once open (the opening's recovery would judge files without rows).
void seed_file(Drive& d, const std::string& extra, bool dirty = false) {
  ASSERT_TRUE(Store::close(std::move(d.store)));
  // `extra` runs after the items row exists, so it can add generations for inode 100 or update the
  // row itself.
  ASSERT_EQ(
      testing::sql(d.folders.state_db(),
                   "INSERT INTO items (ino, workspace_id, repo_id, branch_id, node_id, admission_id) VALUES "
                   "(100, 'w', 'r', 'b', 'n-100', 'adm-old');" +
                       extra),
      "");
  d.open();
  // A working copy is named by its inode, and a spooled capture by inode and generation, so 100.1
  // is the first generation of inode 100.
  std::ofstream(d.folders.state / "work" / "100") << "working copy\n";
  std::ofstream(d.folders.state / "spool" / "100.1") << "refused bytes\n";
  // Without this the working copy counts as clean. It comes after the reopening, once the file is
  // in place.
  if (dirty) ASSERT_TRUE(d.store->redirty(100));
}

// A working copy is dropped when it is clean and the admission changes, provided the news comes
// from the watch or, for a listing, that a generation of the file has been captured. A dirty copy
// is kept, since it may hold the sole copy of local edits.
TEST(CacheUpdates, CleanWorkingCopiesOfChangedFilesGo) {
  struct Case {
    const char* name;
    const char* extra;
    bool listing;  // a complete listing, else a watch change
    const char* admission;
    bool dropped;
    bool dirty = false;
  };
  const Case cases[] = {
      {"a watch change of a clean copy", "", false, "adm-new", true},
      {"a watch change of a dirty copy", "", false, "adm-new", false, true},
      {"the same admission", "", false, "adm-old", false},
      {"a listing without a capture", "", true, "adm-new", false},
      {"a listing with a capture",
       "INSERT INTO generations (ino, generation, length, phase) VALUES (100, 1, 3, "
       "'hashed');",
       true, "adm-new", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Drive d;
    ASSERT_TRUE(d.store->resync(kRepo, "rev1", 10, false));
    seed_file(d, c.extra, c.dirty);
    // Read after seeding, so that nothing sent while the store was reopened is taken for the
    // invalidation of this change.
    const uint64_t sent = d.store->invalidations_sent();
    if (c.listing) {
      ASSERT_TRUE(*d.store->fill(d.root, "rev1", 10,
                                 std::vector{remote("n-100", "root", "f", 1, c.admission)}, true));
    } else {
      std::vector<NodeChange> changes{
          change(remote("n-100", "root", "f", 1, "adm-old"), remote("n-100", "root", "f", 1, c.admission))};
      ASSERT_TRUE(*d.store->apply_changes(kRepo, WatchCursor{10, "rev1"}, "rev2", 11, changes));
    }
    EXPECT_EQ(std::filesystem::exists(d.folders.state / "work" / "100"), !c.dropped);
    if (c.dropped) EXPECT_TRUE(d.store->sent_since(sent, 100));
  }
}

// Who removed the node decides: a set unlinked_seq marks a removal by this mount, and its refused
// bytes are not saved to recovery. Without that mark the bytes are moved there and reported.
TEST(CacheUpdates, RefusedBytesOfANodeAnotherClientRemovedAreKept) {
  for (bool removed_here : {false, true}) {
    SCOPED_TRACE(removed_here ? "removed by this mount" : "removed by another client");
    Drive d;
    ASSERT_TRUE(d.store->resync(kRepo, "rev1", 10, false));
    const std::string digest_source = "refused bytes\n";
    seed_file(
        d, std::string("INSERT INTO generations (ino, generation, length, phase) VALUES (100, 1, 14, "
                       "'refused'); INSERT INTO spool VALUES ('100.1', 100, 1); INSERT INTO incidents (kind, "
                       "ino, generation, detail) VALUES ('rejected_write', 100, 1, 'refused');") +
               (removed_here ? "UPDATE items SET unlinked_seq = 1 WHERE ino = 100;" : ""));
    // Taken before the batch, because the file then leaves the spool and its content has to be
    // compared at the new place.
    const std::string digest = testing::sha256_file(d.folders.state / "spool" / "100.1");
    std::vector<NodeChange> changes{change(remote("n-100", "root", "f", 1), std::nullopt)};
    ASSERT_TRUE(*d.store->apply_changes(kRepo, WatchCursor{10, "rev1"}, "rev2", 11, changes));
    if (removed_here) {
      EXPECT_EQ(d.state("SELECT count(*) FROM incidents WHERE recovery_name IS NOT NULL;"), "0\n");
      EXPECT_TRUE(std::filesystem::exists(d.folders.state / "spool" / "100.1"));
      continue;
    }
    // The old incident pointed at the spooled generation. It is acknowledged, and a new open one
    // takes over that points at the recovered file.
    EXPECT_EQ(d.state("SELECT id, acknowledged FROM incidents ORDER BY id;"), "1|1\n2|0\n");
    // The recovery name joins the new incident's id with the spool name, so id 2 and 100.1 give
    // "2-100.1". The detail is carried over from the first incident.
    EXPECT_EQ(d.state("SELECT recovery_name, moved, detail, source FROM incidents WHERE id = 2;"),
              "2-100.1|1|refused|spool/100.1\n");
    EXPECT_EQ(testing::sha256_file(d.folders.state / "recovery" / "2-100.1"), digest);
    // The generation and spool rows go once the bytes are in recovery, so no row refers to a spool
    // file that has moved.
    EXPECT_EQ(d.state("SELECT count(*) FROM generations; SELECT count(*) FROM spool;"), "0\n0\n");
  }
}

}  // namespace
}  // namespace ksfs_mount::store
