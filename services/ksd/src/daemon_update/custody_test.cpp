// The custody check over journals made with the sqlite3 program.
#include "daemon_update/custody.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/files/temporary_directory.h"

namespace ksd::daemon_update {
namespace {

namespace fs = std::filesystem;

// Each test gets its own temporary directory as the check's root. The journals below it are real
// databases written by the sqlite3 program, so the check under test reads files that another
// process made.
class KsdCustody : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.emplace(*kest::files::TemporaryDirectory::create());
    root_ = dir_->path();
  }
  // The script goes through a file and standard input, so the quotes in its JSON never meet the
  // shell. The database stays between calls, so a second script for the same journal changes what
  // the first left. A failed ASSERT leaves only this helper, not the calling test.
  void sql(const std::string& journal, const std::string& script) {
    fs::create_directories(root_ / "processes");
    const auto file = root_ / "script.sql";
    FILE* f = std::fopen(file.c_str(), "w");
    std::fputs(script.c_str(), f);
    std::fclose(f);
    ASSERT_EQ(std::system(("sqlite3 " + (root_ / "processes" / journal).string() + " < " + file.string()).c_str()), 0);
  }
  // user_version holds the journal's format version. The table is created once and emptied on each
  // call, so one test can run many cases against the same file, each seeing only its own rows.
  void operations(int version, const std::string& rows) {
    sql("operations.sqlite", "PRAGMA user_version=" + std::to_string(version) +
                                 "; CREATE TABLE IF NOT EXISTS operations(id INTEGER PRIMARY KEY, snapshot TEXT, "
                                 "resolved INTEGER); DELETE FROM operations; " + rows);
  }
  // row("completed", 3, 2) stores a snapshot with daemon_sequence 3 and acknowledged_sequence 2,
  // in a row with resolved 0. Each result ends in a semicolon, so rows can be joined with +.
  static std::string row(const std::string& phase, int daemon, int acknowledged, int resolved = 0) {
    return "INSERT INTO operations(snapshot,resolved) VALUES('{\"phase\":\"" + phase + "\",\"daemon_sequence\":" +
           std::to_string(daemon) + ",\"acknowledged_sequence\":" + std::to_string(acknowledged) + ",\"other\":1}'," +
           std::to_string(resolved) + ");";
  }
  std::optional<kest::files::TemporaryDirectory> dir_;
  fs::path root_;
};

// Only sql() creates the processes directory, so here even that is absent, and the check must
// answer with the defaults instead of an error.
TEST_F(KsdCustody, NoJournalsIsIdleAtTheCurrentVersion) {
  auto custody = inspect_custody(root_);
  ASSERT_TRUE(custody);
  EXPECT_EQ(custody->journal, 4u);
  EXPECT_TRUE(custody->idle);
  EXPECT_TRUE(*custody_idle(root_));
}

TEST_F(KsdCustody, OperationsHeldAndSettled) {
  struct Case {
    std::string rows;
    bool idle, light_idle;
  };
  // The full check also wants everything acknowledged: completed with 3 sent and 2 acknowledged is
  // held, while the light check, which looks for prepared or running, calls it idle. An unknown
  // outcome is held until its row is marked resolved. One running row outweighs a settled one
  // beside it.
  const Case cases[] = {
      {row("completed", 3, 3), true, true},
      {row("completed", 3, 2), false, true},
      {row("running", 1, 1), false, false},
      {row("prepared", 0, 0), false, false},
      {row("outcome_unknown", 1, 1), false, true},
      {row("outcome_unknown", 1, 1, 1), true, true},
      {row("failed", 2, 2) + row("running", 1, 1), false, false},
  };
  for (const auto& c : cases) {
    operations(4, c.rows);
    auto custody = inspect_custody(root_);
    ASSERT_TRUE(custody) << c.rows << ": " << custody.error().chain();
    EXPECT_EQ(custody->idle, c.idle) << c.rows;
    EXPECT_EQ(*custody_idle(root_), c.light_idle) << c.rows;
  }
  // SQLite reports 0 for a database whose user_version was never set; the check counts that as
  // journal 1.
  operations(0, row("completed", 1, 1));
  EXPECT_EQ(inspect_custody(root_)->journal, 1u);
  // One above kCurrentJournal is an error even with no rows, and the message carries the number
  // found.
  operations(5, "");
  EXPECT_EQ(inspect_custody(root_).error().message(), "JOURNAL_FORMAT_UNSUPPORTED: 5");
  // The snapshot is 16385 spaces, one byte more than 16 KiB.
  operations(4, "INSERT INTO operations(snapshot,resolved) VALUES('" + std::string(16385, ' ') + "',0);");
  EXPECT_EQ(inspect_custody(root_).error().code(), kInvalidCustodySnapshot);
  operations(4, "INSERT INTO operations(snapshot,resolved) VALUES('not json',0);");
  EXPECT_FALSE(inspect_custody(root_));
}

TEST_F(KsdCustody, WireControlsHeld) {
  // An empty operations journal leaves the answer to the wire rows alone.
  operations(4, "");
  // The script empties both tables first, so each case below holds just the rows added after it.
  const std::string tables =
      "PRAGMA user_version=3; CREATE TABLE IF NOT EXISTS resource_controls(id TEXT, acknowledged INTEGER);"
      "CREATE TABLE IF NOT EXISTS input_controls(id TEXT, final_ack INTEGER);"
      "DELETE FROM resource_controls; DELETE FROM input_controls;";
  sql("wire.sqlite", tables + "INSERT INTO resource_controls VALUES('a',1); INSERT INTO input_controls VALUES('b',1);");
  auto custody = inspect_custody(root_);
  ASSERT_TRUE(custody) << custody.error().chain();
  EXPECT_TRUE(custody->idle);
  // The wire journal says 3 and the operations journal 4; the answer is 4.
  EXPECT_EQ(custody->journal, 4u);
  sql("wire.sqlite", tables + "INSERT INTO resource_controls VALUES('a',0);");
  EXPECT_FALSE(inspect_custody(root_)->idle);
  sql("wire.sqlite", tables + "INSERT INTO input_controls VALUES('b',0);");
  EXPECT_FALSE(inspect_custody(root_)->idle);
  EXPECT_TRUE(*custody_idle(root_));  // the light check reads no wire journal
}

TEST_F(KsdCustody, AJournalWithoutItsTablesHoldsNothing) {
  sql("operations.sqlite", "PRAGMA user_version=4;");
  sql("wire.sqlite", "PRAGMA user_version=4; CREATE TABLE input_controls(id TEXT, final_ack INTEGER);"
                     "INSERT INTO input_controls VALUES('b',1);");
  auto custody = inspect_custody(root_);
  ASSERT_TRUE(custody) << custody.error().chain();
  EXPECT_TRUE(custody->idle);
  EXPECT_EQ(custody->journal, 4u);
  EXPECT_TRUE(*custody_idle(root_));
  // The missing resource_controls table must not stop the other table from being read: one control
  // without its final acknowledgement is enough to be held.
  sql("wire.sqlite", "INSERT INTO input_controls VALUES('c',0);");
  EXPECT_FALSE(inspect_custody(root_)->idle);
}

// A writer stopped in the middle of a large transaction leaves its rollback journal: the
// check rolls the write back and reads what was committed, where a read-only connection
// failed with "attempt to write a readonly database".
TEST_F(KsdCustody, AWriterStoppedMidTransactionIsRolledBack) {
  // The committed state is one running row and the interrupted write holds only completed ones, so
  // a busy answer shows that the committed row was read.
  operations(4, row("running", 1, 1));
  const auto journal = root_ / "processes" / "operations.sqlite";
  const auto script = root_ / "killed.sql";
  FILE* f = std::fopen(script.c_str(), "w");
  // About 200 KB of rows cannot fit a cache of ten pages, so SQLite writes changed pages into the
  // database before any commit. The shell's parent is sqlite3 itself, so the kill ends it with the
  // transaction open.
  std::fputs("PRAGMA cache_size=10;\nBEGIN;\nDELETE FROM operations;\n"
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<200) "
             "INSERT INTO operations(snapshot,resolved) SELECT '{\"phase\":\"completed\",\"pad\":\"' || "
             "hex(randomblob(500)) || '\"}',0 FROM n;\n.shell kill -9 $PPID\n",
             f);
  std::fclose(f);
  (void)std::system(("sqlite3 " + journal.string() + " < " + script.string() + " 2>/dev/null").c_str());
  // Without a leftover rollback journal the rest of the test would prove nothing.
  ASSERT_TRUE(fs::exists(root_ / "processes" / "operations.sqlite-journal"));

  auto custody = inspect_custody(root_);
  ASSERT_TRUE(custody) << custody.error().message();
  EXPECT_FALSE(custody->idle);
  auto idle = custody_idle(root_);
  ASSERT_TRUE(idle) << idle.error().message();
  EXPECT_FALSE(*idle);
  EXPECT_FALSE(fs::exists(root_ / "processes" / "operations.sqlite-journal"));
  FILE* count = ::popen(("sqlite3 " + journal.string() + " 'SELECT count(*) FROM operations'").c_str(), "r");
  char line[32] = {};
  ASSERT_NE(std::fgets(line, sizeof line, count), nullptr);
  ::pclose(count);
  EXPECT_STREQ(line, "1\n");
}

TEST_F(KsdCustody, LinksAreRefused) {
  fs::create_directories(root_ / "real");
  fs::create_directory_symlink(root_ / "real", root_ / "processes");
  EXPECT_EQ(inspect_custody(root_).error().code(), kInvalidProcessDirectory);
  // This removes the link and not the directory behind it, which is used again below.
  fs::remove(root_ / "processes");
  operations(4, "");
  fs::rename(root_ / "processes/operations.sqlite", root_ / "real/operations.sqlite");
  // The database behind the link is valid and empty, so the refusal can only come from the link.
  fs::create_symlink(root_ / "real/operations.sqlite", root_ / "processes/operations.sqlite");
  EXPECT_EQ(inspect_custody(root_).error().code(), kInvalidJournalFile);
  EXPECT_EQ(custody_idle(root_).error().code(), kInvalidJournalFile);
}

}  // namespace
}  // namespace ksd::daemon_update
