// Recovery at opening on real stores: a run is ended without `Store::close` (as a crash
// ends it), the folders and rows it left are read back with sqlite3 and sha256sum.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/async/clock.h"
#include "store/store.h"
#include "store/test_support.h"

namespace ksfs_mount::store {
namespace {

using testing::Folders;
using testing::sha256_file;
using testing::sql;

std::span<const uint8_t> bytes_of(std::string_view text) {
  return std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

class RecoveryTest : public ::testing::Test {
 protected:
  Result<std::shared_ptr<Store>> try_open() {
    store.reset();
    return Store::open(std::make_shared<RealDisk>(clock, faults), f.state, f.cache);
  }
  void open() {
    auto opened = try_open();
    ASSERT_TRUE(opened) << opened.error().display();
    store = *opened;
  }
  // The run ends without a close, as a crash ends it.
  void crash() { store.reset(); }

  // An items row of a file made here.
  void file(uint64_t ino) {
    auto locked = store->lock();
    auto insert = locked->state.prepare(
        "INSERT INTO items (ino, workspace_id, repo_id, branch_id, admission_id, kind) VALUES (?1, 'W', 'R', "
        "'B', '', 1)");
    ASSERT_TRUE(insert);
    ASSERT_TRUE(insert->bind_all(static_cast<int64_t>(ino)));
    ASSERT_TRUE(insert->run());
  }
  void write(uint64_t ino, std::string_view text) {
    file(ino);
    auto written = store->write(ino, 0, bytes_of(text));
    ASSERT_TRUE(written) << written.error().display();
  }
  void put(const std::filesystem::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  std::string rows(const std::string& query) { return sql(f.state_db(), query); }
  // The one value a query answers, without its line end.
  std::string value(const std::string& query) {
    std::string out = rows(query);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  uint64_t inode(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_ino;
  }
  std::string digest(std::string_view text) {
    const auto path = f.root.path() / "digest-input";
    put(path, text);
    return sha256_file(path);
  }
  uint64_t links(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_nlink;
  }
  std::string listing(const char* folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(f.state / folder))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    std::string out;
    for (const auto& name : names) out += name + "\n";
    return out;
  }

  Folders f;
  kest::async::FakeClock clock;
  std::shared_ptr<DiskFaults> faults = std::make_shared<DiskFaults>();
  std::shared_ptr<Store> store;
};

TEST_F(RecoveryTest, WithoutDeferringDirtyWorkingCopiesAreKeptAside) {
  open();
  write(5, "unsaved bytes");
  write(7, "captured bytes");
  ASSERT_TRUE(store->capture_as(7));
  put(f.state / "work" / "7.base", "base");
  crash();
  open();
  // The dirty working copy is in recovery/ with its incident; nothing is left in work/.
  EXPECT_EQ(rows("SELECT kind, ino, source, recovery_name = id || '-5', moved, kept_ns IS NOT NULL FROM incidents;"),
            "unsaved_writes|5|work/5|1|1|1\n");
  EXPECT_EQ(sha256_file(f.state / "recovery" / value("SELECT recovery_name FROM incidents;")),
            digest("unsaved bytes"));
  EXPECT_EQ(rows("SELECT count(*) FROM dirty;"), "0\n");
  EXPECT_EQ(listing("work"), "");
  // The capture stays as it was.
  EXPECT_EQ(rows("SELECT ino, generation, phase FROM generations;"), "7|1|local_ready\n");
  EXPECT_EQ(sha256_file(f.state / "spool" / "7.1"), digest("captured bytes"));
}

TEST_F(RecoveryTest, DeferredDirtyWorkingCopiesAreCapturedAgain) {
  open();
  ASSERT_TRUE(store->defer_acknowledgments());
  write(5, "acknowledged bytes");
  write(8, "bytes of a removed file");
  file(6);
  crash();
  // File 6 is dirty without a working copy; file 8 was unlinked.
  ASSERT_EQ(rows("INSERT INTO dirty (ino) VALUES (6); UPDATE items SET unlinked_seq = 1 WHERE ino = 8;"), "");
  open();
  EXPECT_TRUE(store->deferred());
  // 5 is captured again from its working copy, which stays.
  EXPECT_EQ(rows("SELECT ino, generation, phase FROM generations;"), "5|1|local_ready\n");
  EXPECT_EQ(sha256_file(f.state / "spool" / "5.1"), digest("acknowledged bytes"));
  EXPECT_EQ(rows("SELECT count(*) FROM dirty;"), "0\n");
  // 8's bytes are kept aside, and the unlinked file no handle holds is released.
  EXPECT_EQ(rows("SELECT kind, ino, source FROM incidents;"), "unsaved_writes|8|work/8\n");
  EXPECT_EQ(rows("SELECT ino, released FROM items WHERE unlinked_seq IS NOT NULL;"), "8|1\n");
  EXPECT_EQ(listing("recovery"), rows("SELECT recovery_name FROM incidents;"));
  EXPECT_EQ(listing("work"), "5\n");
}

TEST_F(RecoveryTest, SpoolFilesAreJudgedByTheirRowsAndLinks) {
  open();
  ASSERT_TRUE(store->defer_acknowledgments());
  write(20, "shared");
  ASSERT_TRUE(store->capture_as(20));
  write(21, "own");
  ASSERT_TRUE(store->capture_as(21));
  write(31, "newer writes");  // dirty: captured again
  crash();
  const auto spool = f.state / "spool";
  // A known spool file that still shares its bytes, and orphans of each kind.
  std::filesystem::create_hard_link(spool / "20.1", f.state / "work" / "shares-20");
  const uint64_t own_inode = inode(spool / "21.1");
  put(spool / "30.1", "linked orphan");
  std::filesystem::create_hard_link(spool / "30.1", f.state / "work" / "30");
  put(spool / "31.1", "stale orphan");
  put(spool / "32.4", "lone orphan");
  put(spool / "junk", "unnamed orphan");
  open();

  // The shared one has bytes of its own now; the other known one is untouched.
  EXPECT_EQ(links(spool / "20.1"), 1u);
  EXPECT_EQ(sha256_file(spool / "20.1"), digest("shared"));
  EXPECT_EQ(inode(spool / "21.1"), own_inode);
  // The linked orphan goes; the orphan of a file captured again goes and the new capture
  // takes its place; the lone orphans are kept.
  EXPECT_FALSE(std::filesystem::exists(spool / "30.1"));
  EXPECT_EQ(sha256_file(spool / "31.1"), digest("newer writes"));
  EXPECT_EQ(rows("SELECT kind, ino IS NULL, source, recovery_name = id || '-' || substr(source, 7), moved FROM "
                 "incidents ORDER BY source;"),
            "unreferenced_capture|1|spool/32.4|1|1\n");
  // A name the store never gives a capture is left where it is.
  EXPECT_EQ(listing("spool"), "20.1\n21.1\n31.1\njunk\n");
  EXPECT_EQ(listing("work"), "31\n");
}

TEST_F(RecoveryTest, RecoveryFilesWithoutIncidentsAreKeptAndVanishedOnesForgotten) {
  open();
  crash();
  put(f.state / "recovery" / "notes.txt", "left by hand");
  open();
  EXPECT_EQ(rows("SELECT kind, recovery_name, moved, kept_ns IS NOT NULL, acknowledged FROM incidents;"),
            "unreferenced_capture|notes.txt|1|1|0\n");
  crash();
  std::filesystem::remove(f.state / "recovery" / "notes.txt");
  open();
  EXPECT_EQ(rows("SELECT kind, recovery_name IS NULL, acknowledged FROM incidents;"), "unreferenced_capture|1|1\n");
}

TEST_F(RecoveryTest, MissingAndDamagedSpoolFilesGetOneIncidentEach) {
  open();
  crash();
  ASSERT_EQ(rows("INSERT INTO generations (ino, generation, length, phase) VALUES (40, 1, 5, 'hashed'), "
                 "(41, 1, 5, 'local_ready'), (42, 1, 5, 'local_ready'); "
                 "INSERT INTO spool (name, ino, generation) VALUES ('40.1', 40, 1), ('41.1', 41, 1), ('42.1', 42, 1);"),
            "");
  put(f.state / "spool" / "41.1", "abc");
  put(f.state / "spool" / "42.1", "fives");
  open();
  crash();
  open();
  EXPECT_EQ(rows("SELECT kind, ino, generation FROM incidents ORDER BY ino;"),
            "missing_spool|40|1\ndamaged_spool|41|1\n");
}

TEST_F(RecoveryTest, InterruptedMovesFinishAndStrangeRowsAreLeftAlone) {
  open();
  crash();
  put(f.state / "work" / "50", "halfway");
  put(f.state / "recovery" / "3-52", "already moved");
  put(f.root.path() / "outside", "not the store's");
  ASSERT_EQ(rows("INSERT INTO incidents (id, kind, ino, source, recovery_name, moved) VALUES "
                 "(1, 'unsaved_writes', 50, 'work/50', '1-50', 0), "
                 "(2, 'unsaved_writes', 51, 'work/51', '2-51', 0), "
                 "(3, 'unsaved_writes', 52, 'work/52', '3-52', 0), "
                 "(4, 'unsaved_writes', NULL, '../outside', '4-outside', 0), "
                 "(5, 'unsaved_writes', NULL, 'work/50', '../5-50', 0);"),
            "");
  open();
  EXPECT_EQ(sha256_file(f.state / "recovery" / "1-50"), digest("halfway"));
  EXPECT_EQ(rows("SELECT id, moved, kept_ns IS NOT NULL FROM incidents ORDER BY id;"),
            "1|1|1\n3|1|1\n4|0|0\n5|0|0\n");
  EXPECT_TRUE(std::filesystem::exists(f.root.path() / "outside"));
  EXPECT_EQ(listing("recovery"), "1-50\n3-52\n");
}

TEST_F(RecoveryTest, ReclaimableGenerationsGoOnceTheirPhaseIsDurable) {
  open();
  crash();
  ASSERT_EQ(rows("INSERT INTO generations (ino, generation, length, phase) VALUES (60, 1, 4, 'reclaimable'); "
                 "INSERT INTO spool (name, ino, generation) VALUES ('60.1', 60, 1);"),
            "");
  put(f.state / "spool" / "60.1", "gone");
  // A removal that fails stops the opening; the rows stay for the next one.
  faults->fail(DiskOp::remove, "spool/60.1");
  ASSERT_FALSE(try_open());
  EXPECT_EQ(rows("SELECT phase FROM generations;"), "reclaimable\n");
  open();
  EXPECT_EQ(rows("SELECT count(*) FROM generations; SELECT count(*) FROM spool;"), "0\n0\n");
  EXPECT_EQ(listing("spool"), "");
}

// A store whose state.db is missing keeps the working copies it finds as unsaved writes.
TEST_F(RecoveryTest, AFreshStoreKeepsTheWorkingCopiesItFinds) {
  std::filesystem::create_directories(f.state / "work");
  put(f.state / "work" / "3", "written before any database");
  put(f.state / "work" / "3.base", "base");
  open();
  EXPECT_EQ(rows("SELECT kind, ino IS NULL, source, recovery_name = id || '-3', moved FROM incidents;"),
            "unsaved_writes|1|work/3|1|1\n");
  EXPECT_EQ(sha256_file(f.state / "recovery" / value("SELECT recovery_name FROM incidents;")),
            digest("written before any database"));
  EXPECT_EQ(listing("work"), "");
}

TEST_F(RecoveryTest, ARecaptureThatFindsTheDiskFullKeepsTheWorkingCopyAside) {
  open();
  ASSERT_TRUE(store->defer_acknowledgments());
  write(5, "no room for these");
  crash();
  faults->fail(DiskOp::copy, "spool/5.1", ENOSPC, DiskFaults::kAlways);
  open();
  EXPECT_EQ(faults->failed(DiskOp::copy), 1u);
  EXPECT_EQ(rows("SELECT kind, ino, source FROM incidents;"), "unsaved_writes|5|work/5\n");
  EXPECT_EQ(rows("SELECT count(*) FROM dirty; SELECT count(*) FROM generations;"), "0\n0\n");
  EXPECT_EQ(listing("spool"), "");
  EXPECT_EQ(sha256_file(f.state / "recovery" / value("SELECT recovery_name FROM incidents;")),
            digest("no room for these"));
  // Any other capture failure fails the opening.
  crash();
  ASSERT_EQ(rows("INSERT INTO dirty (ino) VALUES (5);"), "");
  put(f.state / "work" / "5", "again");
  faults->clear();
  faults->fail(DiskOp::copy, "spool/5.1", EIO, DiskFaults::kAlways);
  EXPECT_FALSE(try_open());
}

TEST_F(RecoveryTest, NamesThatAreNotUtf8AreLeftAlone) {
  open();
  crash();
  const std::string odd = "\xff\xfe";
  for (const char* folder : {"spool", "work", "recovery"}) put(f.state / folder / odd, "odd");
  open();
  EXPECT_EQ(rows("SELECT count(*) FROM incidents;"), "0\n");
  for (const char* folder : {"spool", "work", "recovery"}) EXPECT_TRUE(std::filesystem::exists(f.state / folder / odd));
}

TEST_F(RecoveryTest, ASecondOpeningChangesNoRow) {
  open();
  ASSERT_TRUE(store->defer_acknowledgments());
  write(5, "captured again");
  write(9, "captured");
  ASSERT_TRUE(store->capture_as(9));
  crash();
  put(f.state / "spool" / "30.2", "orphan");
  put(f.state / "recovery" / "stray", "stray");
  ASSERT_EQ(rows("INSERT INTO generations (ino, generation, length, phase) VALUES (40, 1, 5, 'hashed');"), "");
  open();
  crash();
  const std::string first = rows(".dump");
  const std::string kept = listing("spool") + listing("recovery");
  open();
  crash();
  EXPECT_EQ(rows(".dump"), first);
  EXPECT_EQ(listing("spool") + listing("recovery"), kept);
}

// A generation lost for good goes with one incident, however often it is lost.
TEST_F(RecoveryTest, ALostGenerationGoesWithOneIncident) {
  open();
  write(5, "bytes of a lost capture");
  auto captured = store->capture_as(5);
  ASSERT_TRUE(captured);
  for (int time = 0; time < 2; ++time)
    ASSERT_TRUE(store->lose(5, captured->generation, IncidentKind::MissingSpool));
  EXPECT_EQ(rows("SELECT kind, ino, generation FROM incidents;"), "missing_spool|5|1\n");
  EXPECT_EQ(rows("SELECT count(*) FROM generations; SELECT count(*) FROM spool;"), "0\n0\n");
  EXPECT_EQ(listing("spool"), "");
}

}  // namespace
}  // namespace ksfs_mount::store
