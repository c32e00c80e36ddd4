/*
 * Drives the SQLite wrapper against real database files in a temporary directory. The fixture
 * opens one connection and creates table t for each of its tests. Where the content of the file
 * itself matters, a test also asks the sqlite3 command-line tool, a separate process that sees
 * only committed data. The last two tests need no fixture: one checks the names of result codes,
 * the other lets a statement outlive its connection.
 */
#include "base/sqlite/connection.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "base/files/temporary_directory.h"

namespace kest::sqlite {
namespace {

namespace fs = std::filesystem;

// Runs the sqlite3 tool on a database with one fixed statement; returns its output.
std::string sqlite3_tool(const fs::path& db, const std::string& sql) {
  // The statement travels as one double-quoted shell word, so the tests pass statements without
  // double quotes or dollar signs.
  std::string command = "sqlite3 -batch " + db.string() + " \"" + sql + "\"";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while (pipe && (n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  if (pipe) ::pclose(pipe);
  // Empty when the pipe could not be opened, so the caller's comparison fails.
  return out;
}

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Connection has no default constructor, so db_ stays an empty optional until this point.
    db_ = Connection::open(path_).value();
    // `id` is an alias of SQLite's rowid, so the rowids the tests get back can be used as ids; `u`
    // is there to provoke constraint errors.
    ASSERT_TRUE(db_->exec("CREATE TABLE t(id INTEGER PRIMARY KEY, i INTEGER, r REAL, s TEXT, b BLOB, "
                          "u TEXT UNIQUE)"));
  }
  // The order of these members matters: path_ is built from dir_, and db_, declared last, is
  // closed before dir_ goes.
  files::TemporaryDirectory dir_ = files::TemporaryDirectory::create("kest-sqlite-test-").value();
  fs::path path_ = dir_.path() / "test.db";
  std::optional<Connection> db_;
};

TEST_F(SqliteTest, OpenAppliesWalPragmasAndBusyTimeout) {
  // WAL mode is recorded in the file, so another process sees it. The three settings below belong
  // to a connection and must be read through db_.
  EXPECT_EQ(sqlite3_tool(path_, "PRAGMA journal_mode"), "wal\n");
  auto stmt = db_->prepare("SELECT * FROM pragma_synchronous, pragma_foreign_keys, pragma_busy_timeout").value();
  ASSERT_TRUE(stmt.step().value());
  EXPECT_EQ(stmt.column_int64(0), 2);  // FULL
  EXPECT_EQ(stmt.column_int64(1), 1);
  EXPECT_EQ(stmt.column_int64(2), 5000);
}

TEST_F(SqliteTest, UserVersionIsStoredInTheFile) {
  EXPECT_EQ(db_->user_version().value(), 0);
  ASSERT_TRUE(db_->set_user_version(43));
  EXPECT_EQ(db_->user_version().value(), 43);
  EXPECT_EQ(sqlite3_tool(path_, "PRAGMA user_version"), "43\n");
  // SQLite keeps the user version in 32 bits; 2^40 does not fit and must be refused, not cut down.
  EXPECT_FALSE(db_->set_user_version(int64_t{1} << 40));
}

TEST_F(SqliteTest, BoundValuesRoundTripAndReachTheFileUnchanged) {
  // Quotes, a semicolon and a comment mark would change the statement if the text were spliced
  // into it.
  const std::string text = "it's \"quoted\"; DROP TABLE t; --";
  // Zero bytes inside the blob show that its length is carried, not found by a terminator.
  const std::vector<uint8_t> blob = {0, 1, 0xff, 0, 'x'};
  auto insert = db_->prepare("INSERT INTO t(i, r, s, b, u) VALUES (?, ?, ?, ?, ?)").value();
  // -2^62 needs more than 32 bits, and 2.5 is exact in binary, so both can be compared for
  // equality.
  ASSERT_TRUE(insert.bind_all(int64_t{-1} << 62, 2.5, text, std::span<const uint8_t>(blob), std::nullopt));
  ASSERT_TRUE(insert.run());
  EXPECT_EQ(db_->changes(), 1);
  int64_t id = db_->last_insert_rowid();

  auto select = db_->prepare("SELECT i, r, s, b, u FROM t WHERE id = ?").value();
  ASSERT_TRUE(select.bind(1, id));
  ASSERT_TRUE(select.step().value());
  EXPECT_EQ(select.column_int64(0), int64_t{-1} << 62);
  EXPECT_EQ(select.column_double(1), 2.5);
  EXPECT_EQ(select.column_text(2), text);
  auto b = select.column_blob(3);
  EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.end()), blob);
  EXPECT_TRUE(select.column_is_null(4));
  EXPECT_FALSE(select.step().value());

  // The blob's last byte, 'x', is 0x78, hence the end of the hex string.
  EXPECT_EQ(sqlite3_tool(path_, "SELECT i, hex(b), typeof(u), s FROM t"),
            "-4611686018427387904|0001FF0078|null|" + text + "\n");
}

TEST_F(SqliteTest, CacheReusesStatementsAndClearsTheirBindings) {
  const char* sql = "SELECT ?";
  sqlite3_stmt* first = nullptr;
  {
    // The inner scope ends the loan: the destructor hands the statement back with 7 still bound
    // and a row pending.
    auto s = db_->prepare(sql).value();
    first = s.handle();
    ASSERT_TRUE(s.bind(1, int64_t{7}));
    ASSERT_TRUE(s.step().value());
  }
  auto again = db_->prepare(sql).value();
  EXPECT_EQ(again.handle(), first);
  ASSERT_TRUE(again.step().value());
  // The 7 bound by the earlier user must read as NULL now.
  EXPECT_TRUE(again.column_is_null(0));
  // A second user of the same text while the first is lent out gets its own statement.
  auto other = db_->prepare(sql).value();
  EXPECT_NE(other.handle(), first);
  // `again` still holds `first`, so an equal pointer here could only mean that the cached
  // statement was shared.
  EXPECT_NE(db_->prepare_uncached(sql).value().handle(), first);
}

TEST_F(SqliteTest, TransactionsCommitOrRollBackOnDrop) {
  auto count = [&] {
    auto s = db_->prepare("SELECT count(*) FROM t").value();
    (void)s.step();
    // The value is read before `s` is dropped; the drop then resets the statement, so no read
    // stays open between calls.
    return s.column_int64(0);
  };
  {
    // Left without commit(), so the end of this scope must roll the insert back.
    auto tx = Transaction::begin(*db_, TransactionMode::immediate).value();
    ASSERT_TRUE(db_->exec("INSERT INTO t(i) VALUES (1)"));
    EXPECT_TRUE(db_->in_transaction());
  }
  EXPECT_FALSE(db_->in_transaction());
  EXPECT_EQ(count(), 0);
  {
    auto tx = Transaction::begin(*db_).value();
    ASSERT_TRUE(db_->exec("INSERT INTO t(i) VALUES (1)"));
    ASSERT_TRUE(tx.commit());
    // The first commit ended the transaction; a second has nothing to commit.
    EXPECT_FALSE(tx.commit());
  }
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(sqlite3_tool(path_, "SELECT count(*) FROM t"), "1\n");
}

TEST_F(SqliteTest, ABusyDatabaseIsReportedAsBusyAfterTheTimeout) {
  Options options;
  // With the default, a refused lock could take five seconds to be reported.
  options.busy_timeout = std::chrono::milliseconds(20);
  auto other = Connection::open(path_, options).value();
  auto held = Transaction::begin(*db_, TransactionMode::immediate).value();
  // A deferred transaction takes no lock until it writes.
  auto deferred = Transaction::begin(other, TransactionMode::deferred);
  ASSERT_TRUE(deferred);
  auto write = other.exec("INSERT INTO t(i) VALUES (2)");
  ASSERT_FALSE(write);
  EXPECT_TRUE(is_busy(write.error())) << write.error().chain();
  // SQLite does not nest transactions: with this one open, the next BEGIN would fail for that
  // reason and not as busy.
  ASSERT_TRUE(deferred->rollback());
  auto immediate = Transaction::begin(other, TransactionMode::immediate);
  ASSERT_FALSE(immediate);
  EXPECT_EQ(immediate.error().code(), "SQLITE_BUSY");
  EXPECT_EQ(result_code(immediate.error()), SQLITE_BUSY);
  ASSERT_TRUE(held.commit());
  EXPECT_TRUE(Transaction::begin(other, TransactionMode::immediate));
}

TEST_F(SqliteTest, UpdateHookSeesEachChange) {
  struct Seen {
    Change change;
    std::string table;
    int64_t rowid;
  };
  std::vector<Seen> seen;
  // The hook holds a reference to `seen`, which dies before db_ does, so it has to be removed
  // before the test ends.
  db_->set_update_hook([&](Change c, std::string_view database, std::string_view table, int64_t rowid) {
    EXPECT_EQ(database, "main");
    // The table name is copied because the view is only an argument of the call.
    seen.push_back({c, std::string(table), rowid});
  });
  // The WHERE on the DELETE matters: without it SQLite may empty the table without calling the
  // hook.
  ASSERT_TRUE(db_->exec("INSERT INTO t(id, i) VALUES (5, 1); UPDATE t SET i = 2 WHERE id = 5; DELETE FROM t WHERE id = 5"));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].change, Change::insert);
  EXPECT_EQ(seen[1].change, Change::update);
  EXPECT_EQ(seen[2].change, Change::remove);
  for (const auto& s : seen) {
    EXPECT_EQ(s.table, "t");
    EXPECT_EQ(s.rowid, 5);
  }
  db_->set_update_hook({});
  ASSERT_TRUE(db_->exec("INSERT INTO t(i) VALUES (1)"));
  EXPECT_EQ(seen.size(), 3u);
}

TEST_F(SqliteTest, ErrorsCarryTheirSqliteCode) {
  ASSERT_TRUE(db_->exec("INSERT INTO t(u) VALUES ('x')"));
  auto dup = db_->exec("INSERT INTO t(u) VALUES ('x')");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().code(), "SQLITE_CONSTRAINT");
  // The same violation again, now through a prepared statement, where it shows at step() and not
  // at bind().
  auto insert = db_->prepare("INSERT INTO t(u) VALUES (?)").value();
  ASSERT_TRUE(insert.bind(1, "x"));
  auto step = insert.step();
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error().code(), "SQLITE_CONSTRAINT");
  EXPECT_NE(step.error().message().find("UNIQUE"), std::string::npos);
  // The statement has one parameter, so there is no ninth to bind.
  EXPECT_FALSE(insert.bind(9, int64_t{1}));
  EXPECT_EQ(db_->prepare("SELEKT 1").error().code(), "SQLITE_ERROR");
  Options read_only;
  read_only.mode = OpenMode::read_only;
  // Read-only mode must not create the missing file.
  EXPECT_EQ(Connection::open(dir_.path() / "missing.db", read_only).error().code(), "SQLITE_CANTOPEN");
  fs::create_symlink(path_, dir_.path() / "link.db");
  Options no_follow;
  no_follow.no_follow = true;
  // The link leads to a database that exists, so only the link itself can be the reason for the
  // refusal.
  EXPECT_EQ(Connection::open(dir_.path() / "link.db", no_follow).error().code(), "SQLITE_CANTOPEN");
}

TEST(SqliteCodes, NamesMatchTheLibrary) {
  for (int code : {SQLITE_OK, SQLITE_ERROR, SQLITE_BUSY, SQLITE_LOCKED, SQLITE_READONLY, SQLITE_IOERR,
                   SQLITE_CORRUPT, SQLITE_FULL, SQLITE_CANTOPEN, SQLITE_CONSTRAINT, SQLITE_NOTADB, SQLITE_DONE}) {
    auto name = code_name(code);
    EXPECT_TRUE(name.starts_with("SQLITE_"));
    // Goes both ways: from number to name, then from an Error carrying that name back to the
    // number.
    EXPECT_EQ(result_code(Error("x").set_code(std::string(name))), code);
  }
  EXPECT_EQ(code_name(SQLITE_BUSY), "SQLITE_BUSY");
  EXPECT_EQ(code_name(12345), "SQLITE_UNKNOWN");
  EXPECT_FALSE(is_busy(Error("plain")));
}

TEST(SqliteLifetime, AStatementMayOutliveItsConnection) {
  auto dir = files::TemporaryDirectory::create().value();
  std::optional<Statement> kept;
  {
    auto db = Connection::open(dir.path() / "x.db").value();
    // Moved out of the scope, so the connection goes first at the closing brace.
    kept.emplace(db.prepare("SELECT 1").value());
  }
  // This is the optional's reset, which destroys the statement. Its connection is gone by now, so
  // the cleanup can rely only on the Cache it shares ownership of.
  kept.reset();
}

}  // namespace
}  // namespace kest::sqlite
