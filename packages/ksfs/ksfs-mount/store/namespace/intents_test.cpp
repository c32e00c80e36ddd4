// The rows that namespace intents record, read back with sqlite3, and their refusals.
#include "store/namespace/intents.h"

#include <gtest/gtest.h>

#include "store/namespace/drive_test_support.h"

namespace ksfs_mount::store {
namespace {

using testing::Drive;
using K = Error::Kind;

// The columns in the order the expected rows print them, with NULL as nothing between two bars.
// The time is reduced to 1 or 0 because a create is stamped with its own time, which a test cannot
// spell out.
const char* kIntentColumns =
    "SELECT seq, op, ino, parent_ino, name, to_parent_ino, to_name, replaced_ino, mode, mtime_ns IS NOT "
    "NULL, "
    "target, shown FROM intents ORDER BY seq;";

std::string n(uint64_t value) { return std::to_string(value); }

// Turns a void success into 0, so that set_mode and set_mtime fit the one result type of the
// refusal table.
Result<uint64_t> as_number(Result<void> result) {
  if (!result) return fail(result.error());
  return uint64_t{0};
}

TEST(NamespaceIntents, CreateRecordsItemOverlayAndIntent) {
  Drive d;
  // The name is spelled with a plain e and a combining accent (65 cc 81). The rows below hold the
  // composed letter (c3 a9), and the fold is also lower case, so names are normalized before they
  // are stored.
  auto file = d.store->create(d.root, "Caf\x65\xcc\x81.txt", Kind::file(), 0640);
  ASSERT_TRUE(file) << file.error().display();
  auto dir = d.store->create(d.root, "Dir", Kind::directory(), 0755);
  // The target climbs from Dir to the root and no further, so it stays inside the repository and
  // is accepted.
  auto link = d.store->create(*dir, "l", Kind::symlink("../Caf\xc3\xa9.txt"), 0777);
  ASSERT_TRUE(link) << link.error().display();
  EXPECT_EQ(d.state("SELECT ino, workspace_id, repo_id, branch_id, node_id IS NULL, admission_id, kind, "
                    "unlinked_seq FROM items WHERE ino != " +
                    n(d.root) + " ORDER BY ino;"),
            n(*file) + "|w|r|b|1||1|\n" + n(*dir) + "|w|r|b|1||2|\n" + n(*link) + "|w|r|b|1||3|\n");
  EXPECT_EQ(d.state("SELECT parent_ino, fold, name, ino, seq FROM overlay ORDER BY seq;"),
            n(d.root) + "|caf\xc3\xa9.txt|Caf\xc3\xa9.txt|" + n(*file) + "|1\n" + n(d.root) + "|dir|Dir|" +
                n(*dir) + "|2\n" + n(*dir) + "|l|l|" + n(*link) + "|3\n");
  // SQLite prints modes in decimal: 0640 is 416, 0755 is 493 and 0777 is 511.
  EXPECT_EQ(d.state(kIntentColumns), "1|create|" + n(*file) + "|" + n(d.root) +
                                         "|Caf\xc3\xa9.txt||||416|1||\n" + "2|create|" + n(*dir) + "|" +
                                         n(d.root) + "|Dir||||493|1||\n" + "3|create|" + n(*link) + "|" +
                                         n(*dir) + "|l||||511|1|../Caf\xc3\xa9.txt|\n");
  // The lookup asks for "L" and finds "l", because names are matched by their fold.
  EXPECT_EQ(d.store->find(*dir, "L")->shown()->kind, Kind::symlink("../Caf\xc3\xa9.txt"));
  auto intents = d.store->intents();
  ASSERT_TRUE(intents);
  ASSERT_EQ(intents->size(), 3u);
  EXPECT_EQ((*intents)[2].op, Op::Create);
  EXPECT_EQ((*intents)[2].kind, Kind::symlink("../Caf\xc3\xa9.txt"));
  EXPECT_EQ((*intents)[1].mode, 0755u);
}

TEST(NamespaceIntents, RefusalsRecordNothing) {
  Drive d;
  d.complete("root");
  d.entry("n1", "root", "file", 1);
  auto dir = d.store->create(d.root, "dir", Kind::directory(), 0755);
  auto inner = d.store->create(*dir, "inner", Kind::directory(), 0755);
  ASSERT_TRUE(d.store->create(*inner, "x", Kind::file(), 0644));
  const uint64_t file = d.find(d.root, "file");
  const std::string before = d.state("SELECT * FROM intents; SELECT * FROM overlay; SELECT * FROM sequence;");
  struct Case {
    const char* what;
    Result<uint64_t> result;
    K kind;
  };
  // Flattens the optional replaced inode to a number for the table; 0 means that the rename
  // succeeded without replacing anything.
  auto rename = [&](uint64_t p, const char* a, uint64_t q, const char* b,
                    uint32_t flags = 0) -> Result<uint64_t> {
    auto r = d.store->rename(p, a, q, b, flags);
    if (!r) return fail(r.error());
    return r->value_or(0);
  };
  // The initializers run from top to bottom while the array is built, so row order matters. "rmdir
  // not empty" needs inner to hold x still, and a later row moves x out to x2. That row then moves
  // dir into inner, its own child, which gives Cycle; were the first move to fail, the Db error
  // would not match the expected kind.
  Case cases[] = {
      {"create, other case", d.store->create(d.root, "FILE", Kind::file(), 0644), K::AlreadyExists},
      {"create in a file", d.store->create(file, "x", Kind::file(), 0644), K::NotDirectory},
      {"create in nothing", d.store->create(12345, "x", Kind::file(), 0644), K::NotFound},
      {"remove absent", d.store->remove(d.root, "absent", false), K::NotFound},
      {"unlink a folder", d.store->remove(d.root, "dir", false), K::IsDirectory},
      {"rmdir a file", d.store->remove(d.root, "file", true), K::NotDirectory},
      {"rmdir not empty", d.store->remove(*dir, "inner", true), K::NotEmpty},
      {"rename absent", rename(d.root, "absent", d.root, "b"), K::NotFound},
      {"rename no replace", rename(*dir, "inner", d.root, "File", kNoReplace), K::AlreadyExists},
      {"file onto folder", rename(d.root, "file", d.root, "dir"), K::IsDirectory},
      {"folder onto file", rename(d.root, "dir", d.root, "file"), K::NotDirectory},
      {"folder onto full folder",
       rename(*inner, "x", d.root, "x2") ? rename(d.root, "dir", *inner, "x3") : fail(Error(K::Db)),
       K::Cycle},
      {"into a file", rename(d.root, "dir", file, "x"), K::NotDirectory},
      {"bad name", rename(d.root, "file", d.root, "a:b"), K::InvalidName},
      {"mode of nothing", as_number(d.store->set_mode(999, 0)), K::NotFound},
      {"mtime of nothing", as_number(d.store->set_mtime(999, 0)), K::NotFound},
  };
  for (auto& c : cases) {
    // By now every call has run; the loop only compares the results, so a failure here does not
    // change what the other rows did.
    ASSERT_FALSE(c.result) << c.what;
    EXPECT_EQ(c.result.error().kind(), c.kind) << c.what << ": " << c.result.error().display();
  }
  // The one move above (inner/x to x2) is all that was recorded.
  const std::string after = d.state("SELECT op, name, to_name FROM intents WHERE seq > 3;");
  // The three creates took sequences 1 to 3, so a refused call that had recorded an intent would
  // show up here as an extra row.
  EXPECT_EQ(after, "move|x|x2\n");
  (void)before;
}

TEST(NamespaceIntents, SymlinkTargets) {
  Drive d;
  auto sub = d.store->create(d.root, "sub", Kind::directory(), 0755);
  ASSERT_TRUE(sub);
  const std::string relative = "symlink targets must be relative";
  const std::string stay = "symlink targets must stay in the repository";
  const std::string valid = "symlink target components must be valid names";
  struct Case {
    // True puts the link in the root, false in sub. One folder deeper allows one more step up:
    // "../x" is accepted from sub but refused from the root.
    bool top;
    std::string target;
    std::string error;  // empty: accepted
  };
  // The depth is checked at each component, not just at the end: "a/../../a" goes to 1, 0 and then
  // above the root, and is refused although it ends on a name. An empty, an absolute and an
  // overlong target all share the "relative" message.
  const Case cases[] = {
      {true, "x", ""},
      {true, "a//b/./c", ""},
      {true, "../x", stay},
      {true, "a/../../a", stay},
      {false, "../x", ""},
      {false, "../../b", stay},
      {true, "", relative},
      {true, "/etc/passwd", relative},
      {true, std::string(4097, 'a'), relative},
      {true,
       [] {
         // 2048 repeats of "a/" make exactly 4096 bytes, the longest target accepted here, against
         // 4097 in the row above. It also shows that a trailing slash is allowed.
         std::string t;
         while (t.size() < 4096) t += "a/";
         return t;
       }(),
       ""},
      {true, "a/b:c", valid},
      {true, "con/x", valid},
  };
  int made = 0;
  for (const Case& c : cases) {
    // The counter gives each link a name of its own, so a refusal can come only from the target
    // and not from a name already taken.
    auto link =
        d.store->create(c.top ? d.root : *sub, "l" + std::to_string(made++), Kind::symlink(c.target), 0777);
    if (c.error.empty()) {
      EXPECT_TRUE(link) << c.target << ": " << link.error().display();
    } else {
      ASSERT_FALSE(link) << c.target;
      EXPECT_EQ(link.error().kind(), K::Unportable);
      EXPECT_EQ(link.error().display(), "not in the portable profile: " + c.error) << c.target.substr(0, 40);
    }
  }
  // The four accepted rows are "x", "a//b/./c", "../x" from sub and the 4096 byte target. The
  // create of sub has no target and is not counted.
  EXPECT_EQ(d.state("SELECT count(*) FROM intents WHERE op = 'create' AND target IS NOT NULL;"), "4\n");
}

TEST(NamespaceIntents, RenameCases) {
  Drive d;
  d.complete("root");
  d.cache("UPDATE entries SET admission_id = NULL;");
  d.entry("n1", "root", "a.txt", 1, ", admission_id", ", 'adm-a'");
  d.entry("n2", "root", "b.txt", 1, ", admission_id", ", 'adm-b'");
  const uint64_t a = d.find(d.root, "a.txt"), b = d.find(d.root, "b.txt");
  // The same name: nothing recorded.
  auto same = d.store->rename(d.root, "a.txt", d.root, "a.txt", 0);
  // Success with an empty optional: the rename is fine and replaced no inode.
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
  EXPECT_EQ(d.state("SELECT count(*) FROM intents;"), "0\n");
  // A change of case: a move and one overlay row, no tombstone.
  ASSERT_TRUE(d.store->rename(d.root, "a.txt", d.root, "A.txt", 0));
  // Both spellings share the fold a.txt, so the upsert leaves a single row with the new spelling.
  // A separate tombstone would have hidden the file under its own new name.
  EXPECT_EQ(d.state("SELECT parent_ino, fold, name, ino, seq FROM overlay;"),
            n(d.root) + "|a.txt|A.txt|" + n(a) + "|1\n");
  EXPECT_EQ(d.state(kIntentColumns),
            "1|move|" + n(a) + "|" + n(d.root) + "|a.txt|" + n(d.root) + "|A.txt|||0||\n");
  // Over another file: it is replaced and unlinked, with the admission shown for it.
  auto replaced = d.store->rename(d.root, "a.TXT", d.root, "B.txt", 0);
  ASSERT_TRUE(replaced) << replaced.error().display();
  // The caller gets the number of the inode that lost its name, here the old b.txt.
  EXPECT_EQ(*replaced, b);
  // The source was asked for as "a.TXT", yet the intent holds "A.txt", the spelling shown at that
  // moment.
  EXPECT_EQ(d.state("SELECT seq, op, name, to_name, replaced_ino, shown FROM intents WHERE seq = 2;"),
            "2|move|A.txt|B.txt|" + n(b) + "|adm-b\n");
  EXPECT_EQ(d.state("SELECT unlinked_seq FROM items WHERE ino = " + n(b) + ";"), "2\n");
  // Both rows carry sequence 2, that of the move: a tombstone for the fold left behind, and the
  // moved inode under the fold it took over.
  EXPECT_EQ(d.state("SELECT fold, name, ino, seq FROM overlay ORDER BY fold;"),
            "a.txt|A.txt||2\nb.txt|B.txt|" + n(a) + "|2\n");
  EXPECT_TRUE(*d.store->unlinked(b));
  EXPECT_FALSE(*d.store->removed(b));  // it still has its node
  EXPECT_EQ(d.names(d.root), std::vector<std::string>{"B.txt"});
  // A folder onto an empty folder.
  auto one = d.store->create(d.root, "one", Kind::directory(), 0755);
  auto two = d.store->create(d.root, "two", Kind::directory(), 0755);
  auto onto = d.store->rename(d.root, "one", d.root, "two", 0);
  ASSERT_TRUE(onto) << onto.error().display();
  EXPECT_EQ(*onto, *two);
  EXPECT_EQ(d.find(d.root, "two"), *one);
  // A folder made here and removed is gone for good.
  EXPECT_FALSE(*d.store->removed(*two));
  EXPECT_EQ(d.state("SELECT unlinked_seq IS NOT NULL FROM items WHERE ino = " + n(*two) + ";"), "1\n");
}

// chain[0] is the root and chain[i] lies i folders below it. Walking up from chain[256] compares
// chain[256], chain[255] and so on to chain[1], which is 256 folders, so the last comparison is
// the one that finds the cycle.
TEST(NamespaceIntents, CycleWalkComparesAtMost256Folders) {
  Drive d;
  std::vector<uint64_t> chain{d.root};
  for (int i = 0; i < 257; ++i) {
    auto made = d.store->create(chain.back(), "c", Kind::directory(), 0755);
    ASSERT_TRUE(made);
    chain.push_back(*made);
  }
  ASSERT_TRUE(d.store->defer_acknowledgments());
  // chain[1] into chain[256]: the 256th folder compared is chain[1] itself.
  auto deep = d.store->rename(d.root, "c", chain[256], "loop", 0);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind(), K::Cycle);
  EXPECT_EQ(deep.error().display(), "a directory cannot move into itself");
  // One level deeper is beyond the walk.
  EXPECT_TRUE(d.store->rename(d.root, "c", chain[257], "loop", 0));
}

TEST(NamespaceIntents, DeferredMovesOfFoldersSyncTheirWritesFirst) {
  Drive d;
  ASSERT_TRUE(d.store->defer_acknowledgments());
  auto dir = d.store->create(d.root, "d", Kind::directory(), 0755);
  auto file = d.store->create(*dir, "f", Kind::file(), 0644);
  ASSERT_TRUE(dir && file);
  const std::string bytes = "unsynced";
  ASSERT_TRUE(
      d.store->write(*file, 0, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
  // Shows that the write is still unsynced before the move; otherwise the true answer afterwards
  // would prove nothing about the rename.
  EXPECT_FALSE(*d.store->work_synced_under(*dir));
  ASSERT_TRUE(d.store->rename(d.root, "d", d.root, "e", 0));
  // The folder keeps its inode number across the move, so the same question can be asked again.
  EXPECT_TRUE(*d.store->work_synced_under(*dir));
  EXPECT_EQ(d.find(d.root, "e"), *dir);
}

TEST(NamespaceIntents, RemoveRecordsTheShownNameAndATombstone) {
  Drive d;
  d.complete("root");
  d.entry("n1", "root", "Report.txt", 1, ", admission_id", ", 'adm1'");
  const uint64_t ino = d.find(d.root, "Report.txt");
  auto removed = d.store->remove(d.root, "report.TXT", false);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, ino);
  // The removal was asked for as "report.TXT". The intent records the shown spelling and the
  // admission shown with it.
  EXPECT_EQ(d.state(kIntentColumns), "1|delete|" + n(ino) + "|" + n(d.root) + "|Report.txt|||||0||adm1\n");
  // The tombstone keeps the name but has no inode, which is what hides the cached entry of that
  // fold.
  EXPECT_EQ(d.state("SELECT parent_ino, fold, name, ino IS NULL, seq FROM overlay;"),
            n(d.root) + "|report.txt|Report.txt|1|1\n");
  EXPECT_EQ(d.state("SELECT unlinked_seq FROM items WHERE ino = " + n(ino) + ";"), "1\n");
  EXPECT_TRUE(*d.store->unlinked(ino));
  EXPECT_FALSE(*d.store->removed(ino));  // its node can still supply the bytes
  // A file made here and removed is not gone while its create is unsettled.
  auto local = d.store->create(d.root, "tmp", Kind::file(), 0644);
  ASSERT_TRUE(d.store->remove(d.root, "tmp", false));
  // Unlinked and removed are separate questions: the first turns true with the removal itself,
  // while the second waits until nothing still needs the inode.
  EXPECT_TRUE(*d.store->unlinked(*local));
  EXPECT_FALSE(*d.store->removed(*local));
  // Once the removal settled (the node is cleared) it is; a handed-over number maps first.
  ASSERT_TRUE(Store::close(std::move(d.store)));
  // The store is closed around this edit, so the one opened next starts from the changed row.
  ASSERT_EQ(d.state("UPDATE items SET node_id = NULL WHERE ino = " + n(ino) + ";"), "");
  d.open();
  EXPECT_TRUE(*d.store->removed(ino));
  // A number with the kept bit means nothing to the store until alias ties it to an inode. Before
  // that unlinked answers false; afterwards both questions are answered for the inode behind it.
  const uint64_t kept = kKeptBit | 77;
  EXPECT_FALSE(*d.store->unlinked(kept));
  d.store->alias(kept, ino, 1);
  EXPECT_TRUE(*d.store->unlinked(kept));
  EXPECT_TRUE(*d.store->removed(kept));
}

TEST(NamespaceIntents, ModeAndMtimeIntentsAndTheirList) {
  Drive d;
  auto file = d.store->create(d.root, "f", Kind::file(), 0644);
  ASSERT_TRUE(d.store->set_mode(*file, 0600));
  ASSERT_TRUE(d.store->set_mtime(*file, 1'000'000'007));
  // Each intent sets only its own column and leaves the other NULL; 384 is 0600 in decimal.
  EXPECT_EQ(d.state("SELECT seq, op, ino, mode, mtime_ns FROM intents WHERE seq > 1;"),
            "2|mode|" + n(*file) + "|384|\n3|mtime|" + n(*file) + "||1000000007\n");
  // The one overlay row is from the create, as changes of mode and time touch no name.
  EXPECT_EQ(d.state("SELECT count(*) FROM overlay;"), "1\n");
  auto intents = d.store->intents();
  ASSERT_TRUE(intents);
  ASSERT_EQ(intents->size(), 3u);
  EXPECT_EQ((*intents)[1].op, Op::Mode);
  EXPECT_EQ((*intents)[1].mode, 0600u);
  // A column that is NULL in the row reads back as 0 in the listed intent.
  EXPECT_EQ((*intents)[1].mtime_ns, 0);
  EXPECT_EQ((*intents)[2].op, Op::Mtime);
  EXPECT_EQ((*intents)[2].mode, 0u);
  EXPECT_EQ((*intents)[2].mtime_ns, 1'000'000'007);
  // Accepted and held intents are left out; an unknown op fails the read.
  d.reopen();
  // Sequence 1 becomes accepted and 2 held, which leaves only 3 to be listed.
  ASSERT_EQ(
      d.state(
          "UPDATE intents SET accepted_seq = 5 WHERE seq = 1; UPDATE intents SET hold_id = 1 WHERE seq = 2;"),
      "");
  d.reopen();
  intents = d.store->intents();
  ASSERT_TRUE(intents);
  ASSERT_EQ(intents->size(), 1u);
  EXPECT_EQ((*intents)[0].seq, 3u);
  ASSERT_TRUE(Store::close(std::move(d.store)));
  // The op for a rename is stored as "move", so "rename" is a word the reader does not know. The
  // read fails as a whole rather than skipping the row.
  ASSERT_EQ(d.state("UPDATE intents SET op = 'rename' WHERE seq = 3;"), "");
  d.open();
  auto bad = d.store->intents();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), K::Db);
}

TEST(NamespaceIntents, AFailedWriteLeavesNothingHalfRecorded) {
  Drive d;
  const std::string before = d.state("SELECT * FROM items; SELECT * FROM sequence; SELECT * FROM inodes;");
  // The trigger fails only the insert into intents. Whatever the same create wrote to items,
  // sequence, inodes or overlay must roll back with it, which the comparison with `before` checks.
  ASSERT_EQ(
      d.state("CREATE TRIGGER refuse BEFORE INSERT ON intents BEGIN SELECT RAISE(ABORT, 'refused'); END;"),
      "");
  auto made = d.store->create(d.root, "f", Kind::file(), 0644);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind(), K::Db);
  EXPECT_EQ(d.state("SELECT * FROM items; SELECT * FROM sequence; SELECT * FROM inodes;"), before);
  EXPECT_EQ(d.state("SELECT count(*) FROM overlay;"), "0\n");
  // The view in memory must not show the file either, and the create that follows must find the
  // name free.
  EXPECT_FALSE(d.store->find(d.root, "f")->shown());
  ASSERT_EQ(d.state("DROP TRIGGER refuse;"), "");
  EXPECT_TRUE(d.store->create(d.root, "f", Kind::file(), 0644));
}

}  // namespace
}  // namespace ksfs_mount::store
