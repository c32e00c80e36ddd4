// Lookups, listings and attributes through the cached tree and the overlay.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "store/namespace/drive_test_support.h"
#include "store/namespace/settle.h"

namespace ksfs_mount::store {
namespace {

using testing::Drive;

// A cached node is bound, meaning it gets an items row and with it an inode, on the first lookup
// that shows it; later lookups reuse that row. The count therefore goes from the root's single row
// to two and then stays there, whatever spelling is asked for.
TEST(NamespaceFind, OtherCaseAndFormFindTheStoredNameAndBindOnce) {
  Drive d;
  d.entry("n1", "root", "Caf\xc3\xa9.txt", 1);
  d.complete("root");
  const std::string before = d.state("SELECT count(*) FROM items;");
  // Decomposed and upper-cased.
  auto found = d.store->find(d.root, "CAFE\xcc\x81.TXT");
  ASSERT_TRUE(found) << found.error().display();
  ASSERT_TRUE(found->shown());
  // The answer carries the stored spelling, not the one asked for: both names meet only in their
  // comparison key.
  EXPECT_EQ(found->shown()->name, "Caf\xc3\xa9.txt");
  EXPECT_EQ(found->shown()->kind, Kind::file());
  const uint64_t ino = found->shown()->ino;
  EXPECT_EQ(d.state("SELECT count(*) FROM items;"), "2\n") << before;
  EXPECT_EQ(d.state("SELECT node_id, admission_id, kind FROM items WHERE ino = " + std::to_string(ino) + ";"),
            "n1||1\n");
  // n1 is bound by now, so this lookup has to return the same inode and add no third row.
  EXPECT_EQ(d.find(d.root, "caf\xc3\xa9.txt"), ino);
  EXPECT_EQ(d.state("SELECT count(*) FROM items;"), "2\n");
}

TEST(NamespaceFind, MissingAndUnlisted) {
  Drive d;
  d.entry("sub", "root", "sub", 2);
  // No dirs row: the service must be asked.
  EXPECT_TRUE(d.store->find(d.root, "absent")->unlisted());
  // A dirs row with complete = 0 still proves nothing about an absent name, so the answer stays
  // unlisted until the directory is marked complete.
  d.cache("INSERT INTO dirs (repo_id, node_id, complete) VALUES ('r', 'root', 0);");
  EXPECT_TRUE(d.store->find(d.root, "absent")->unlisted());
  d.complete("root");
  EXPECT_TRUE(d.store->find(d.root, "absent")->missing());
  // A folder made here is known whole.
  auto made = d.store->create(d.root, "new", Kind::directory(), 0755);
  ASSERT_TRUE(made) << made.error().display();
  // The new folder was never listed from the service and has no dirs row inserted here, yet an
  // absent name in it is missing, not unlisted.
  EXPECT_TRUE(d.store->find(*made, "absent")->missing());
}

TEST(NamespaceFind, BadNamesFailBeforeAnyLock) {
  Drive d;
  auto locked = d.store->lock();  // a lookup that waited for the lock would hang here
  // Only the first element names std::pair. It fixes the element type as a pair of C strings, and
  // the braced ones after it convert to that type.
  for (auto [name, text] : {std::pair{"a/b", "name contains a separator"},
                            {"..", "'.' and '..' are not names"},
                            {"", "empty name"},
                            {"x.", "name ends with a dot or space"}}) {
    auto found = d.store->find(d.root, name);
    ASSERT_FALSE(found) << name;
    EXPECT_EQ(found.error().kind(), Error::Kind::InvalidName);
    EXPECT_EQ(found.error().display(), std::string("invalid name: ") + text);
  }
}

TEST(NamespaceFind, CachedNamesThatCannotBeShownAreNeverShownListedOrBound) {
  Drive d;
  d.complete("root");
  d.entry("good", "root", "good", 1);
  // Each name breaks one rule of `view::showable`. The rows go straight into the cache, as no
  // create call would be the source of such names.
  for (auto [node, name] : {std::pair{"e", ""}, {"d1", "."}, {"d2", ".."}, {"s", "a/b"}})
    d.cache(
        "INSERT INTO entries (repo_id, node_id, parent_id, name, fold_key, kind, length, conflicted, "
        "symlink_target) VALUES ('r', '" +
        std::string(node) + "', 'root', " + testing::sql_text(name) + ", " + testing::sql_text(name) +
        ", 1, 0, 0, '');");
  // char(0) builds the NUL inside SQLite, so the statement text holds none. The fold key is the
  // ordinary 'ab', which lets a valid lookup name reach this row.
  d.cache(
      "INSERT INTO entries (repo_id, node_id, parent_id, name, fold_key, kind, length, conflicted, "
      "symlink_target) VALUES ('r', 'nul', 'root', 'a' || char(0) || 'b', 'ab', 1, 0, 0, '');");
  EXPECT_EQ(d.names(d.root), std::vector<std::string>{"good"});
  // The key matches the row with the NUL, so it is the stored name that rules it out. The root is
  // complete, hence missing and not unlisted.
  EXPECT_TRUE(d.store->find(d.root, "ab")->missing());
  // Listing the names bound `good` and nothing else; the root has the lower number because it was
  // bound first.
  EXPECT_EQ(d.state("SELECT node_id FROM items ORDER BY ino;"), "root\ngood\n");
  // Read-ahead never binds them either.
  d.cache("UPDATE entries SET kind = 2 WHERE node_id != 'good';");
  auto dirs = d.store->subdirectories(d.root);
  ASSERT_TRUE(dirs);
  EXPECT_TRUE(dirs->empty());
  EXPECT_EQ(d.state("SELECT count(*) FROM items;"), "2\n");
}

TEST(NamespaceFind, OverlayDecidesTheName) {
  Drive d;
  d.complete("root");
  d.entry("n1", "root", "a.txt", 1);
  d.entry("n2", "root", "b.txt", 1);
  const uint64_t a = d.find(d.root, "a.txt");
  // A tombstone hides the cached entry; a new file of the same fold shows under its own name.
  ASSERT_TRUE(d.store->remove(d.root, "A.TXT", false));
  EXPECT_TRUE(d.store->find(d.root, "a.txt")->missing());
  auto made = d.store->create(d.root, "A.txt", Kind::file(), 0644);
  ASSERT_TRUE(made);
  auto found = d.store->find(d.root, "a.TXT");
  ASSERT_TRUE(found->shown());
  EXPECT_EQ(found->shown()->name, "A.txt");
  EXPECT_EQ(found->shown()->ino, *made);
  // The new file shares its key with the removed one but must not inherit its inode, or handles on
  // the old file would reach the new content.
  EXPECT_NE(*made, a);
  // A cached child moved away is found only under its new name.
  auto sub = d.store->create(d.root, "sub", Kind::directory(), 0755);
  ASSERT_TRUE(sub);
  // Looking b.txt up first binds it, so the checks after the rename can tell that the move kept
  // the inode.
  const uint64_t b = d.find(d.root, "b.txt");
  ASSERT_TRUE(d.store->rename(d.root, "b.txt", *sub, "moved.txt", 0));
  EXPECT_TRUE(d.store->find(d.root, "b.txt")->missing());
  EXPECT_EQ(d.find(*sub, "moved.txt"), b);
  EXPECT_EQ(d.names(d.root), (std::vector<std::string>{"A.txt", "sub"}));
  EXPECT_EQ(d.names(*sub), std::vector<std::string>{"moved.txt"});
  auto place = d.store->view_place(b);
  ASSERT_TRUE(place && *place);
  // A place is the parent's inode with the shown name, and here both come from the rename, while
  // the cached row still says root and b.txt.
  EXPECT_EQ(**place, std::make_pair(*sub, std::string("moved.txt")));
}

TEST(NamespaceList, UnboundChildrenAreBoundOnceInFoldOrder) {
  Drive d;
  d.complete("root");
  d.entry("n1", "root", "b", 1);
  d.entry("n2", "root", "C", 2);
  d.entry("n3", "root", "a", 3);
  // The entry was added with kind 3 but its target is filled in here, and the listing must carry
  // it inside the `Kind`.
  d.cache("UPDATE entries SET symlink_target = 'b' WHERE node_id = 'n3';");
  ASSERT_TRUE(d.store->create(d.root, "B2", Kind::file(), 0600));
  // The reader's walk never waits for the lock and writes nothing.
  auto bound = d.store->children_bound(d.root);
  ASSERT_TRUE(bound);
  // The outer value says that the read succeeded, the inner one that an answer exists. With three
  // cached children still unbound there is none, and the caller has to take the binding road.
  EXPECT_FALSE(*bound);
  // The two rows are the root and B2: a file created locally gets its inode at once, without
  // waiting for a listing.
  EXPECT_EQ(d.state("SELECT count(*) FROM items;"), "2\n");
  auto listed = d.store->children(d.root);
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->size(), 4u);
  // The order follows the comparison key and not the bytes: a, b, b2, c. Bytewise, "B2" and "C"
  // would come before "a".
  EXPECT_EQ((*listed)[0].name, "a");
  EXPECT_EQ((*listed)[0].kind, Kind::symlink("b"));
  EXPECT_EQ((*listed)[1].name, "b");
  EXPECT_EQ((*listed)[2].name, "B2");
  EXPECT_EQ((*listed)[3].name, "C");
  EXPECT_EQ((*listed)[3].kind, Kind::directory());
  // B2 drops out of this query because it has no node id yet; the three cached children and the
  // root remain.
  EXPECT_EQ(d.state("SELECT node_id, kind FROM items WHERE node_id IS NOT NULL ORDER BY node_id;"),
            "n1|1\nn2|2\nn3|3\nroot|2\n");
  auto again = d.store->children(d.root);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *listed);
  // Five rows: the root, B2 and the three children bound by the first listing. The second listing
  // adds none.
  EXPECT_EQ(d.state("SELECT count(*) FROM items;"), "5\n");
  EXPECT_TRUE(*d.store->children_bound(d.root));
}

// `children` binds under the lock and reads the children from the view that published;
// the children and the inodes bound agree with the road that binds and lists under one
// hold of the lock, over tombstones, moves, pending creates, links and unshowable names.
TEST(NamespaceList, BindingThenReadingTheViewAgreesWithListingUnderTheLock) {
  // The lambda returns nothing because gtest's ASSERT macros need a void function. A failed one
  // leaves only the lambda, and the calling test goes on.
  auto prepare = [](Drive& d) {
    d.complete("root");
    d.entry("n1", "root", "b", 1);
    d.entry("n2", "root", "C", 2);
    d.entry("n3", "root", "a", 3);
    d.entry("n4", "root", "gone.txt", 1);
    d.entry("n5", "root", "Moved", 1);
    d.entry("n6", "root", "bad/name", 1);
    d.cache("UPDATE entries SET symlink_target = 'b' WHERE node_id = 'n3';");
    ASSERT_TRUE(d.store->create(d.root, "B2", Kind::file(), 0600));
    ASSERT_TRUE(d.store->remove(d.root, "gone.txt", false));
    auto sub = d.store->create(d.root, "sub", Kind::directory(), 0755);
    ASSERT_TRUE(sub);
    // "moved" finds the cached "Moved" by its key and binds it as part of the rename, before the
    // listing runs.
    ASSERT_TRUE(d.store->rename(d.root, "moved", *sub, "there", 0));
    // Cached after those: bound by the listing.
    d.entry("n7", "root", "d", 1);
    d.entry("n8", "root", "E", 2);
  };
  Drive one;
  prepare(one);
  std::vector<Entry> under_lock;
  {
    // `view::children` binds and lists through the holder's own connection, so the lock must be
    // held for the whole call. The scope ends the hold before the second drive is set up.
    auto locked = one.store->lock();
    auto listed = view::children(locked, locked->state, one.root);
    ASSERT_TRUE(listed) << listed.error().display();
    under_lock = std::move(*listed);
  }
  Drive two;
  prepare(two);
  auto listed = two.store->children(two.root);
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_EQ(*listed, under_lock);
  std::vector<std::string> names;
  for (const auto& entry : *listed) names.push_back(entry.name);
  // Of the eight cached entries, gone.txt is removed, Moved now lives in sub and bad/name cannot
  // be shown. The five left and the local B2 and sub make seven.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "B2", "C", "d", "E", "sub"}));
  // Inode numbers are compared as they are, which works because the drives run the same steps in
  // the same order. For removal only the fact is compared, not its sequence number.
  const std::string items = "SELECT ino, node_id, kind, unlinked_seq IS NULL FROM items ORDER BY ino;";
  EXPECT_EQ(two.state(items), one.state(items));

  // Binding alone binds the same, and lists nothing; bound already, it takes no lock.
  Drive three;
  prepare(three);
  ASSERT_TRUE(three.store->bind_children(three.root));
  EXPECT_EQ(three.state(items), one.state(items));
  // `children_bound` never binds, so a full answer here proves that `bind_children` alone had
  // already given every shown child its inode.
  EXPECT_EQ(*three.store->children_bound(three.root), std::optional(under_lock));
  // The lock is held by this very thread, so a call that tried to take it would never return.
  auto locked = three.store->lock();
  EXPECT_TRUE(three.store->bind_children(three.root));
}

// Binding many nodes in one pass gives the inodes and items rows that binding them one
// by one gives: bound ones kept, new ones numbered in order past the highest number, a
// node named twice bound once; without the folder's row nothing is bound.
TEST(NamespaceList, BindingNodesInOnePassAgreesWithBindingThemOneByOne) {
  auto prepare = [](Drive& d) {
    d.complete("root");
    for (const char* node : {"n1", "n2", "n3", "n4"}) d.entry(node, "root", node, 1);
    // n3 gets its row before the others, so both ways of binding meet a node in the middle of the
    // list that has to keep its number.
    EXPECT_NE(d.find(d.root, "n3"), 0u);  // bound before
    // A number past the counter, as a row written by an older build leaves it.
    ASSERT_EQ(testing::sql(d.folders.state_db(),
                           "INSERT INTO items (ino, workspace_id, repo_id, branch_id, node_id, admission_id) "
                           "SELECT 40, workspace_id, repo_id, branch_id, 'far', '' FROM items WHERE ino = " +
                               std::to_string(d.root) + ";"),
              "");
  };
  // n1, n2 and n4 are new, while n3 and far already have rows. n1 comes twice, and the kinds given
  // for n2 and n4 differ from the cached 1, so the comparison covers the kind column as well.
  const std::vector<std::pair<std::string, int64_t>> nodes{
      {"n1", 1}, {"n3", 1}, {"n2", 2}, {"n1", 1}, {"far", 1}, {"n4", 3}};
  // The second statement adds the counter itself to the comparison: equal rows with a different
  // `next` would make later inodes drift apart.
  const std::string items = "SELECT ino, workspace_id, repo_id, branch_id, node_id, admission_id, kind FROM items "
                            "ORDER BY ino; SELECT next FROM inodes;";
  Drive one, two;
  prepare(one);
  prepare(two);
  std::vector<uint64_t> singly;
  {
    auto locked = one.store->lock();
    // `bind_node` opens no transaction of its own, so the caller does. Being declared after the
    // lock, the transaction is also destroyed before the lock is released.
    auto transaction = kest::sqlite::Transaction::begin(locked->state);
    ASSERT_TRUE(transaction);
    for (const auto& [node, kind] : nodes) {
      auto ino = view::bind_node(locked->state, one.root, node, kind);
      ASSERT_TRUE(ino) << ino.error().display();
      singly.push_back(*ino);
    }
    ASSERT_TRUE(transaction->commit());
  }
  {
    auto locked = two.store->lock();
    auto transaction = kest::sqlite::Transaction::begin(locked->state);
    ASSERT_TRUE(transaction);
    auto together = view::bind_nodes(locked->state, two.root, nodes);
    ASSERT_TRUE(together) << together.error().display();
    // The answer has one inode for each input in input order, the repeat included, so it holds six
    // numbers for five nodes.
    EXPECT_EQ(*together, singly);
    ASSERT_TRUE(transaction->commit());
  }
  EXPECT_EQ(two.state(items), one.state(items));
  EXPECT_EQ(singly[0], singly[3]);
  // A new number has to pass 40, the highest in the table. Trusting the counter alone would in
  // time run into the row already there.
  EXPECT_GT(singly[0], 40u);

  // A folder without an items row binds nothing.
  const std::string before = two.state(items);
  auto locked = two.store->lock();
  // The folder's own row supplies the repository for its children. Inode 999 has none, so the call
  // ends with NotFound before it writes a row or moves the counter.
  auto none = view::bind_nodes(locked->state, 999, nodes);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), Error::Kind::NotFound);
  locked.unlock();
  EXPECT_EQ(two.state(items), before);
}

// Folders bound together, in one transaction, bind what binding them one after another
// binds; and concurrent `bind_children` callers, bound together by whichever holds the
// lock first, each return with their folder bound, the rows those of binding one by one
// (the numbers given out in another order).
TEST(NamespaceList, FoldersBoundTogetherAgreeWithFoldersBoundOneByOne) {
  constexpr int kFolders = 8;
  // Returning the folder inodes rules out ASSERT in this lambda, which is why it uses EXPECT.
  auto prepare = [](Drive& d) {
    d.complete("root");
    for (int f = 0; f < kFolders; ++f) {
      const std::string dir = "d" + std::to_string(f);
      d.entry(dir, "root", dir, 2);
      d.complete(dir);
      // The kind alternates: c0, c2 and c4 are files, c1 and c3 directories. The folder's name
      // leads the node id, so "c2" in d3 is node d3c2 and ids stay unique across folders.
      for (int c = 0; c < 5; ++c) d.entry(dir + "c" + std::to_string(c), dir, "c" + std::to_string(c), 1 + c % 2);
    }
    // One child bound before.
    std::vector<uint64_t> dirs;
    // The folders themselves are bound here in order, so their numbers match on all three drives
    // before any children are bound.
    for (int f = 0; f < kFolders; ++f) dirs.push_back(d.find(d.root, "d" + std::to_string(f)));
    // With the root and eight folders this makes ten rows. Of the 40 children 39 are still
    // unbound, so each drive should end with 49 rows.
    EXPECT_NE(d.find(dirs[3], "c2"), 0u);
    return dirs;
  };
  // This query includes the inode and suits runs with a fixed order. The next one leaves it out,
  // because with threads the order in which folders get their numbers is open.
  const std::string items = "SELECT ino, node_id, kind, workspace_id, repo_id, branch_id FROM items ORDER BY ino;";
  const std::string rows = "SELECT node_id, kind, workspace_id, repo_id, branch_id FROM items ORDER BY node_id;";
  Drive one, two, three;
  const auto dirs_one = prepare(one);
  for (uint64_t dir : dirs_one) ASSERT_TRUE(one.store->bind_children(dir));
  const auto dirs_two = prepare(two);
  {
    auto locked = two.store->lock();
    auto bound = view::bind_children(locked, locked->state, dirs_two);
    ASSERT_TRUE(bound) << bound.error().display();
  }
  EXPECT_EQ(two.state(items), one.state(items));

  const auto dirs_three = prepare(three);
  {
    std::vector<std::thread> callers;
    std::atomic<int> failed{0};
    {
      auto locked = three.store->lock();  // every caller queues behind this hold
      for (uint64_t dir : dirs_three)
        callers.emplace_back([&, dir] {
          // Failures are counted and checked on the main thread after the join, as an ASSERT in a
          // thread would only end that thread's lambda.
          if (!three.store->bind_children(dir)) ++failed;
        });
    }
    // The joins come after the scope that held the lock. Joining inside it would never end, since
    // the callers wait for that lock.
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(failed.load(), 0);
  }
  EXPECT_EQ(three.state(rows), one.state(rows));
  // The numbers may be dealt out differently, but they must cover the same range with the same
  // count of rows, so concurrent binding wastes none.
  EXPECT_EQ(three.state("SELECT min(ino), max(ino), count(*) FROM items;"),
            one.state("SELECT min(ino), max(ino), count(*) FROM items;"));
  for (size_t f = 0; f < dirs_three.size(); ++f) {
    // The outcome is read without binding: a folder that its caller left unbound shows up here as
    // an empty answer. Only names are compared with the first drive, since the inodes may differ.
    auto bound = three.store->children_bound(dirs_three[f]);
    ASSERT_TRUE(bound && *bound) << "folder " << f << " is not bound";
    auto listed = one.store->children(dirs_one[f]);
    ASSERT_TRUE(listed);
    ASSERT_EQ((*bound)->size(), listed->size());
    for (size_t i = 0; i < listed->size(); ++i) EXPECT_EQ((**bound)[i].name, (*listed)[i].name);
  }
}

TEST(NamespaceWalks, StopAt256Levels) {
  Drive d;
  // A cached chain root/d1/d2/.../d300, every level unbound.
  std::string statements = "BEGIN;";
  // d1 hangs under the root and each later node under the one before it, so node dN lies exactly N
  // steps below the root.
  for (int i = 1; i <= 300; ++i) {
    const std::string parent = i == 1 ? "root" : "d" + std::to_string(i - 1);
    statements +=
        "INSERT INTO entries (repo_id, node_id, parent_id, name, fold_key, kind, length, conflicted, "
        "symlink_target) VALUES ('r', 'd" +
        std::to_string(i) + "', '" + parent + "', 'd" + std::to_string(i) + "', 'd" + std::to_string(i) +
        "', 2, 0, 0, '');";
  }
  d.cache(statements + "COMMIT;");
  // Bind a deep node directly, then ask where it is shown.
  auto deep = [&](int level) {
    // The chosen numbers, such as 10258 for level 258, stay clear of those handed out by the
    // counter. Binding directly leaves the folders above unbound.
    const uint64_t ino = 10'000 + static_cast<uint64_t>(level);
    EXPECT_TRUE(d.store->bind(ino, Binding{"w", "r", "b", "d" + std::to_string(level), "", 2}));
    return ino;
  };
  // 256 steps up from d257 never reach the bound root.
  const uint64_t at_258 = deep(258);
  auto far = d.store->view_place(at_258);
  ASSERT_TRUE(far) << far.error().display();
  // Running out of steps is not an error: the call succeeds and says that the inode is shown
  // nowhere.
  EXPECT_FALSE(*far);
  // Only the root and d258 have rows, so a walk that fails leaves no folders bound behind it.
  EXPECT_EQ(d.state("SELECT count(*) FROM items;"), "2\n");
  // From d256 they do; the folders on the way are bound as the place is found.
  const uint64_t at_257 = deep(257);
  auto place = d.store->view_place(at_257);
  ASSERT_TRUE(place) << place.error().display();
  ASSERT_TRUE(*place);
  EXPECT_EQ((*place)->second, "d257");
  // The root, d258 and d257 make three rows, and the walk bound d1 to d256: 3 + 256 = 259.
  EXPECT_EQ(d.state("SELECT count(*) FROM items;"), "259\n");
  auto path = d.store->read([&](Reading& reads) { return view::path_of(reads, at_257, {}); });
  ASSERT_TRUE(path);
  EXPECT_FALSE(*path);  // 257 components
  auto shorter = d.store->read([&](Reading& reads) {
    // The path starts with the text the map gives for the root, then adds the shown names below
    // it.
    return view::path_of(reads, d.find(d.root, "d1"), {{d.root, "/mnt/drive"}});
  });
  ASSERT_TRUE(shorter);
  EXPECT_EQ(*shorter, "/mnt/drive/d1");
  // Nothing in the map says where this root is mounted, so it has no path; that is an empty answer
  // and not an error.
  auto of_root = d.store->read([&](Reading& reads) { return view::path_of(reads, d.root, {}); });
  EXPECT_FALSE(*of_root);
}

TEST(NamespaceAttributes, CreatedFilesModesAndCachedValues) {
  Drive d;
  d.complete("root");
  d.cache("INSERT INTO watch_cursors (repo_id, after_seq, head_revision_id) VALUES ('r', 7, 'rev7');");
  // The last two arguments add columns and their values to the insert. Mode 416 is decimal for
  // octal 0640: 6 * 64 + 4 * 8.
  d.entry("n1", "root", "cached.txt", 1, ", mode, mtime_ns, admission_id", ", 416, 1234, 'adm1'");
  d.cache("UPDATE entries SET length = 99 WHERE node_id = 'n1';");
  const uint64_t cached = d.find(d.root, "cached.txt");
  auto a = d.store->attributes(cached);
  ASSERT_TRUE(a) << a.error().display();
  EXPECT_EQ(a->length, 99u);
  EXPECT_EQ(a->mode, 0640u);
  EXPECT_EQ(a->mtime_ns, 1234);
  EXPECT_EQ(a->admission, "adm1");
  // The revision is not stored with the entry: it is the head revision of the repository's watch
  // cursor.
  EXPECT_EQ(a->revision, "rev7");

  auto made = d.store->create(d.root, "new.txt", Kind::file(), 0600);
  ASSERT_TRUE(made);
  auto b = d.store->attributes(*made);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->length, 0u);
  EXPECT_EQ(b->mode, 0600u);
  // The bound is 1.6e9 seconds written in nanoseconds, so a stamp in seconds or milliseconds, or
  // one left at zero, would fail.
  EXPECT_GT(b->mtime_ns, 1'600'000'000'000'000'000);
  const int64_t made_at = b->mtime_ns;
  ASSERT_TRUE(d.store->set_mode(*made, 0700));
  auto c = d.store->attributes(*made);
  EXPECT_EQ(c->mode, 0700u);
  // A change of mode must leave the modification time alone.
  EXPECT_EQ(c->mtime_ns, made_at);
  ASSERT_TRUE(d.store->set_mtime(*made, 42));
  EXPECT_EQ(d.store->attributes(*made)->mtime_ns, 42);
  // A folder gets 0755 by default.
  auto dir = d.store->create(d.root, "dir", Kind::directory(), 0750);
  // The mode given at creation is kept. The root has no mode recorded in this setup and shows the
  // default.
  EXPECT_EQ(d.store->attributes(*dir)->mode, 0750u);
  EXPECT_EQ(d.store->attributes(d.root)->mode, 0755u);
}

TEST(NamespaceAttributes, ListedAttributesLeaveWorkingCopiesToTheCaller) {
  Drive d;
  d.complete("root");
  d.entry("n1", "root", "one", 1, ", mtime_ns", ", 5");
  d.entry("n2", "root", "two", 1, ", mtime_ns", ", 6");
  const uint64_t one = d.find(d.root, "one"), two = d.find(d.root, "two");
  EXPECT_TRUE(d.store->listed_attributes(d.root, {})->empty());
  // The temporary stream closes at the end of the statement, so the file exists before the next
  // call. Nothing marks the inode dirty: a file under its number in the work folder is enough for
  // the listing to see a working copy.
  std::ofstream(d.folders.state / "work" / std::to_string(two)) << "x";
  const uint64_t both[] = {one, two};
  auto listed = d.store->listed_attributes(d.root, both);
  ASSERT_TRUE(listed) << listed.error().display();
  // Answers line up with the inodes asked for. The slot of `two` stays empty instead of carrying
  // the cached time 6, and the caller has to look at the file itself.
  ASSERT_EQ(listed->size(), 2u);
  ASSERT_TRUE((*listed)[0]);
  EXPECT_EQ((*listed)[0]->first.mtime_ns, 5);
  EXPECT_FALSE((*listed)[0]->second);
  EXPECT_FALSE((*listed)[1]);
  EXPECT_EQ(d.store->attributes(999).error().kind(), Error::Kind::NotFound);
}

TEST(NamespaceXattrs, ModesTable) {
  Drive d;
  auto file = d.store->create(d.root, "f", Kind::file(), 0644);
  ASSERT_TRUE(file);
  const std::vector<uint8_t> v1{1, 2}, v2{3};
  using K = Error::Kind;
  struct Case {
    bool exists;
    uint8_t mode;
    bool value;
    std::optional<K> error;
    bool after;  // whether the attribute exists afterwards
  };
  // Mode 0 sets in either state, 1 needs the attribute absent and 2 needs it present; 7 acts like
  // 2 in the rows tried. A case without a value removes, and removing an absent attribute gives
  // NoAttribute.
  const Case cases[] = {
      {true, 1, true, K::AlreadyExists, true},
      {false, 1, false, K::NoAttribute, false},
      {false, 1, true, {}, true},
      {true, 0, true, {}, true},
      {false, 0, true, {}, true},
      {true, 0, false, {}, false},
      {false, 0, false, K::NoAttribute, false},
      {false, 2, true, K::NoAttribute, false},
      {true, 2, true, {}, true},
      {true, 2, false, {}, false},
      {false, 7, true, K::NoAttribute, false},
      {true, 7, false, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.exists) + "/" + std::to_string(c.mode) + "/" + std::to_string(c.value));
    (void)d.store->set_xattr(*file, "user.k", std::nullopt, 0);
    // The removal before this clears what the last case left, and its result is ignored because
    // the attribute may be absent already. Each case then starts from its own `exists`.
    if (c.exists) {
      ASSERT_TRUE(d.store->set_xattr(*file, "user.k", std::span(v1), 0));
    }
    auto set =
        d.store->set_xattr(*file, "user.k", c.value ? std::optional(std::span(v2)) : std::nullopt, c.mode);
    if (c.error) {
      ASSERT_FALSE(set);
      EXPECT_EQ(set.error().kind(), *c.error);
    } else {
      EXPECT_TRUE(set) << set.error().display();
    }
    auto read = d.store->xattr(*file, "user.k");
    EXPECT_EQ(read.has_value(), c.after);
    if (!read) {
      EXPECT_EQ(read.error().kind(), K::NoAttribute);
    }
    // Only a call that succeeded must have left v2. In the first case the attribute outlives a
    // refused call, so its value is not compared with v2.
    if (read && !c.error) {
      EXPECT_EQ(*read, v2);
    }
    // Setting an existing attribute must replace its row, so the table never holds more than one
    // here.
    EXPECT_EQ(d.state("SELECT count(*) FROM xattrs;"), c.after ? "1\n" : "0\n");
  }
  ASSERT_TRUE(d.store->set_xattr(*file, "user.b", std::span(v1), 0));
  ASSERT_TRUE(d.store->set_xattr(*file, "user.a", std::span(v1), 0));
  // The names come back sorted, though user.b was set first. user.k is absent because the last
  // case of the table removed it.
  EXPECT_EQ(*d.store->xattr_names(*file), (std::vector<std::string>{"user.a", "user.b"}));
  EXPECT_TRUE(d.store->xattr_names(d.root)->empty());
  // A removed file keeps accepting attributes; a removed folder does not.
  auto dir = d.store->create(d.root, "d", Kind::directory(), 0755);
  ASSERT_TRUE(d.store->remove(d.root, "f", false));
  ASSERT_TRUE(d.store->remove(d.root, "d", true));
  EXPECT_TRUE(d.store->set_xattr(*file, "user.c", std::span(v1), 0));
  EXPECT_EQ(d.store->set_xattr(*dir, "user.c", std::span(v1), 0).error().kind(), K::NotFound);
}

}  // namespace
}  // namespace ksfs_mount::store

namespace ksfs_mount::store {
namespace {

// Marks the inode dirty with `bytes` written as its working copy, or as a write would
// without one (none: no file).
void make_dirty(Drive& d, uint64_t ino, std::optional<std::string> bytes) {
  if (bytes) {
    ASSERT_TRUE(d.store->write(ino, 0, std::span(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size())));
    return;
  }
  // The dirty table and the set in memory must name the same inodes. Both change under one hold of
  // the lock, so no other holder sees them disagree.
  auto locked = d.store->lock();
  ASSERT_TRUE(locked->state.exec("INSERT INTO dirty (ino) VALUES (" + std::to_string(ino) + ")"));
  locked->dirty.insert(ino);
}

TEST(NamespaceAttributes, DirtyFilesShowTheirWorkingCopy) {
  Drive d;
  auto file = d.store->create(d.root, "f", Kind::file(), 0644);
  ASSERT_TRUE(file);
  make_dirty(d, *file, "12345");
  // For a file with a working copy the time also lands on the copy itself, as the next check reads
  // from the disk.
  ASSERT_TRUE(d.store->set_mtime(*file, 1'500'000'000'123'456'789));
  EXPECT_EQ(*RealDisk().mtime(d.folders.state / "work" / std::to_string(*file)), 1'500'000'000'123'456'789);
  EXPECT_EQ(d.store->attributes(*file)->mtime_ns, 1'500'000'000'123'456'789);
  // The shown form of what a change touched: local bytes, no revision.
  Touched touched;
  touched.names.insert({d.root, "F"});
  touched.inodes.insert(*file);
  auto view = d.store->read([&](Reading& reads) -> Result<View> { return d.store->view_of(reads, touched); });
  ASSERT_TRUE(view);
  ASSERT_EQ(view->names.size(), 1u);
  // Each answer is a Result around an optional: the first test says that the read worked, the
  // second that the name is shown.
  ASSERT_TRUE(view->names[0] && *view->names[0]);
  EXPECT_EQ((*view->names[0])->name, "f");
  ASSERT_TRUE(view->inodes[0] && *view->inodes[0]);
  const ShownInode& shown = **view->inodes[0];
  EXPECT_EQ(shown.attributes.length, 5u);
  EXPECT_TRUE(std::holds_alternative<ShownInode::LocalCopy>(shown.source));
  EXPECT_EQ(shown.parent, d.root);
  // A working copy that vanished keeps the computed time and fails nothing.
  auto other = d.store->create(d.root, "g", Kind::file(), 0644);
  // The order matters: the time is recorded while no working copy exists, so it is still there to
  // fall back on once the inode is dirty without a file.
  ASSERT_TRUE(d.store->set_mtime(*other, 77));
  make_dirty(d, *other, std::nullopt);
  auto attributes = d.store->attributes(*other);
  ASSERT_TRUE(attributes) << attributes.error().display();
  EXPECT_EQ(attributes->mtime_ns, 77);
}

// What a change touched, as the holder of the lock reads it through the published rows,
// is what its own connection reads: before and after a change it committed itself.
TEST(NamespaceAttributes, AViewUnderTheLockReadsThePublishedRowsAsItsConnectionDoes) {
  Drive d;
  d.complete("root");
  d.cache("INSERT INTO watch_cursors (repo_id, after_seq, head_revision_id) VALUES ('r', 7, 'rev7');");
  d.entry("n1", "root", "cached.txt", 1, ", mode, mtime_ns, admission_id", ", 416, 1234, 'adm1'");
  d.entry("n2", "root", "gone.txt", 1);
  d.entry("n3", "root", "old", 1);
  const uint64_t cached = d.find(d.root, "cached.txt");
  const uint64_t gone = d.find(d.root, "gone.txt");
  const uint64_t old = d.find(d.root, "old");
  auto made = d.store->create(d.root, "made", Kind::file(), 0600);
  auto sub = d.store->create(d.root, "sub", Kind::directory(), 0750);
  ASSERT_TRUE(made && sub);
  // This leaves an intent with op 'mode' in the overlay, which is the row changed further down.
  ASSERT_TRUE(d.store->set_mode(cached, 0604));
  ASSERT_TRUE(d.store->remove(d.root, "gone.txt", false));
  ASSERT_TRUE(d.store->rename(d.root, "old", *sub, "new", 0));
  make_dirty(d, *made, "123");

  Touched touched;
  // The names cover a match by another case, a removed file, the old name of a moved one, two
  // local creations and a name that never existed.
  for (const char* name : {"CACHED.txt", "gone.txt", "old", "made", "sub", "absent"})
    touched.names.insert({d.root, name});
  touched.names.insert({*sub, "new"});
  touched.inodes = {cached, gone, old, *made, *sub};
  // Each name and inode read both ways: the same answer.
  auto same = [](const auto& one, const auto& other, size_t i) {
    ASSERT_TRUE(one && other) << i;
    EXPECT_EQ(*one, *other) << i;
  };
  auto agree = [&](Store::Locked& locked) {
    View own = d.store->view_of(locked, touched);
    View published = d.store->view_now(locked, touched);
    ASSERT_EQ(own.names.size(), published.names.size());
    for (size_t i = 0; i < own.names.size(); ++i) same(own.names[i], published.names[i], i);
    ASSERT_EQ(own.inodes.size(), published.inodes.size());
    for (size_t i = 0; i < own.inodes.size(); ++i) same(own.inodes[i], published.inodes[i], i);
    // `changed_view` compares two views of the same touched set, so agreement means that it
    // reports nothing to announce.
    EXPECT_TRUE(view::changed_view(touched, own, published).empty());
  };
  auto locked = d.store->lock();
  agree(locked);
  // A change the holder committed and has not published yet is published and read.
  ASSERT_TRUE(locked->state.exec("UPDATE intents SET mode = 420 WHERE op = 'mode'"));
  agree(locked);
  auto shown = d.store->view_now(locked, touched);
  // Index 0 is `cached`, which was bound before the others and so has the lowest inode.
  ASSERT_TRUE(shown.inodes[0] && *shown.inodes[0]);
  EXPECT_EQ((*shown.inodes[0])->attributes.mode, 0644u);
}

}  // namespace
}  // namespace ksfs_mount::store

namespace ksfs_mount::store {
namespace {

TEST(NamespaceCursors, HeadCursorRepositoriesAndAcknowledgedSequences) {
  Drive d;
  // A known inode whose repository has no cursor row gives an empty answer, whereas an unknown
  // inode, as 4242 below, is NotFound.
  EXPECT_FALSE(*d.store->head(d.root));
  d.cache("INSERT INTO watch_cursors (repo_id, after_seq, head_revision_id) VALUES ('r', 12, NULL);");
  EXPECT_FALSE(*d.store->cursor("r"));  // no usable cursor without a revision
  d.cache("UPDATE watch_cursors SET head_revision_id = 'rev';");
  EXPECT_EQ(*d.store->head(d.root), (WatchCursor{12, "rev"}));
  EXPECT_EQ(d.store->head(4242).error().kind(), Error::Kind::NotFound);
  // Binding one inode of another repository is enough for `repositories` to report it.
  ASSERT_TRUE(d.store->bind(50, Binding{"w2", "r2", "b2", "other-root", "", 2}));
  EXPECT_EQ(*d.store->repositories(), (std::vector{Repository{"w", "r", "b"}, Repository{"w2", "r2", "b2"}}));
  // Without a repos row nothing has been acknowledged, and that reads as 0 and not as an error.
  EXPECT_EQ(*d.store->repo_acked_seq(Repository{"w", "r", "b"}), 0u);
  {
    auto locked = d.store->lock();
    ASSERT_TRUE(
        locked->state.exec("INSERT INTO repos (workspace_id, repo_id, acked_seq) VALUES ('w', 'r', 9)"));
  }
  EXPECT_EQ(*d.store->repo_acked_seq(Repository{"w", "r", "b"}), 9u);
  // Asked by inode, the same number is found through the repository that the root is bound to.
  EXPECT_EQ(*d.store->acked_seq(d.root), 9u);
}

TEST(NamespaceCursors, UnplacedAncestorIsTheFirstNodeTheCacheLacks) {
  Drive d;
  d.complete("root");
  d.entry("a", "root", "a", 2);
  d.complete("a");
  d.entry("b", "a", "b", 1);
  const uint64_t a = d.find(d.root, "a"), b = d.find(a, "b");
  EXPECT_EQ(*d.store->unplaced_ancestor(b), d.root);  // the cache holds no row of the root
  d.entry("root", "", "top", 2);
  // A row without a parent marks the top of the tree, where the upward walk ends with every node
  // placed.
  d.cache("UPDATE entries SET parent_id = NULL WHERE node_id = 'root';");
  EXPECT_FALSE(*d.store->unplaced_ancestor(b));
  d.cache("DELETE FROM entries WHERE node_id = 'a';");
  // b's row still names a as its parent, but a has no row, so the walk stops there and gives a's
  // inode.
  EXPECT_EQ(*d.store->unplaced_ancestor(b), a);
  d.cache("DELETE FROM entries WHERE node_id = 'b';");
  // Both a and b now lack rows. The walk starts at the inode asked about, so b is reported before
  // its parent is looked at.
  EXPECT_EQ(*d.store->unplaced_ancestor(b), b);
}

}  // namespace
}  // namespace ksfs_mount::store
