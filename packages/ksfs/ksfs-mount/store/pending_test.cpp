// Working copies, captures and generations of a real store in a scratch folder, read
// back with sqlite3 and sha256sum; the store's clocks run on a fake clock.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include "base/async/clock.h"
#include "store/store.h"
#include "store/test_support.h"

namespace ksfs_mount::store {
namespace {

using namespace std::chrono_literals;
using testing::Folders;
using testing::sha256_file;
using testing::sql;

std::span<const uint8_t> bytes_of(std::string_view text) {
  return std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

std::string text_of(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

class PendingTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }

  void open() {
    faults = std::make_shared<DiskFaults>();
    auto opened = Store::open(std::make_shared<RealDisk>(clock, faults), f.state, f.cache);
    ASSERT_TRUE(opened) << opened.error().display();
    store = *opened;
  }

  // An items row of a file made here (no node) or bound to a remote node.
  void file(uint64_t ino, std::optional<std::string> node = std::nullopt) {
    auto locked = store->lock();
    auto insert = locked->state.prepare(
        "INSERT INTO items (ino, workspace_id, repo_id, branch_id, node_id, admission_id, kind) "
        "VALUES (?1, 'W', 'R', 'B', ?2, '', 1)");
    ASSERT_TRUE(insert);
    ASSERT_TRUE(insert->bind_all(static_cast<int64_t>(ino), node));
    ASSERT_TRUE(insert->run());
  }

  // The store opened again with acknowledgments deferred until the log syncs.
  void reopen_deferred() {
    ASSERT_TRUE(store->lock()->state.exec("UPDATE mount SET deferred = 1"));
    Store::close(std::move(store)).value();
    open();
    ASSERT_TRUE(store->deferred());
  }

  // Makes `files`, then runs `steps` in a forked child on the store opened again with
  // acknowledgments deferred, and waits for the child to die by SIGKILL: `steps` kills
  // it or returns 0 to be killed after them, any other value being the child's failure.
  // The store is opened again here after the kill.
  void killed_in_child(std::initializer_list<uint64_t> files, const std::function<int(Store&, DiskFaults&)>& steps) {
    ASSERT_TRUE(store->lock()->state.exec("UPDATE mount SET deferred = 1"));
    for (uint64_t ino : files) file(ino);
    Store::close(std::move(store)).value();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto faults = std::make_shared<DiskFaults>();
      auto opened = Store::open(std::make_shared<RealDisk>(clock, faults), f.state, f.cache);
      if (!opened || !(*opened)->deferred()) ::_exit(2);
      if (const int failed = steps(**opened, *faults)) ::_exit(failed);
      ::kill(::getpid(), SIGKILL);
      ::_exit(5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    open();
  }

  std::string rows(const std::string& query) { return sql(f.state_db(), query); }

  Folders f;
  kest::async::FakeClock clock;
  std::shared_ptr<DiskFaults> faults;
  std::shared_ptr<Store> store;
};

TEST_F(PendingTest, StateFolderNamesComeFromNumbers) {
  EXPECT_EQ(Store::spool_name(12, 3), "12.3");
  EXPECT_EQ(store->work(12), f.state / "work" / "12");
  EXPECT_EQ(store->spool(12, 3), f.state / "spool" / "12.3");
  EXPECT_EQ(store->base(12), f.state / "work" / "12.base");
}

TEST_F(PendingTest, TheFirstWriteOfANewFileMakesAnEmptyWorkingCopy) {
  file(5);
  ASSERT_TRUE(store->write(5, 10, bytes_of("hello")));
  EXPECT_EQ(std::filesystem::file_size(store->work(5)), 15u);
  auto read = store->read_file(5, std::nullopt, 0, 100).value();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->first, Source{});
  EXPECT_EQ(text_of(read->second), std::string(10, '\0') + "hello");
  EXPECT_EQ(rows("SELECT ino FROM dirty;"), "5\n");
  EXPECT_TRUE(store->is_dirty(5).value());
  EXPECT_EQ(store->local_length(5).value(), std::optional<uint64_t>(15));

  // Reads past the end are short, never an error.
  EXPECT_EQ(text_of(store->read_file(5, std::nullopt, 12, 100).value()->second), "llo");
  EXPECT_TRUE(store->read_file(5, std::nullopt, 80, 100).value()->second.empty());
}

TEST_F(PendingTest, AFileKnownOnlyFromTheServiceNeedsItsBase) {
  file(6, "node-6");
  auto wrote = store->write(6, 0, bytes_of("x"));
  ASSERT_FALSE(wrote);
  EXPECT_EQ(wrote.error().kind(), Error::Kind::NeedsBase);
  EXPECT_FALSE(std::filesystem::exists(store->work(6)));
  EXPECT_EQ(rows("SELECT count(*) FROM dirty;"), "0\n");
  EXPECT_EQ(store->local_length(6).value(), std::nullopt);

  // Once its base is installed the write goes through.
  ASSERT_TRUE(store->start_base(6));
  ASSERT_TRUE(store->write_base(6, 0, bytes_of("remote bytes")));
  ASSERT_TRUE(store->set_base(6, "adm-1"));
  EXPECT_EQ(rows("SELECT admission_id FROM items WHERE ino = 6;"), "adm-1\n");
  ASSERT_TRUE(store->write(6, 0, bytes_of("R")));
  EXPECT_EQ(text_of(store->read_file(6, std::nullopt, 0, 100).value()->second), "Remote bytes");
}

// One view's look for a first remote read answers as the lookups made one by one, and
// is none once the file has local bytes.
TEST_F(PendingTest, ARemoteLookAnswersAsItsSeparateLookups) {
  file(6, "node-6");
  for (const bool place : {false, true}) {
    auto look = store->remote_look(6, place).value();
    ASSERT_TRUE(look) << place;
    EXPECT_EQ(look->acked, store->acked_seq(6).value());
    EXPECT_EQ(look->admission, store->cached_admission(6).value());
    if (!place) {
      EXPECT_FALSE(look->place);
      EXPECT_FALSE(look->unplaced);
    } else if (!look->unplaced) {
      EXPECT_EQ(look->place, store->view_place(6).value());
    }
  }
  ASSERT_TRUE(store->start_base(6));
  ASSERT_TRUE(store->write_base(6, 0, bytes_of("remote bytes")));
  ASSERT_TRUE(store->set_base(6, "adm-1"));
  ASSERT_TRUE(store->write(6, 0, bytes_of("R")));
  EXPECT_EQ(store->remote_look(6, true).value(), std::nullopt);
}

TEST_F(PendingTest, TruncateCutsOrKeepsTheLength) {
  file(7);
  ASSERT_TRUE(store->write(7, 0, std::vector<uint8_t>(100, 'a')));
  ASSERT_TRUE(store->truncate(7, 40));
  EXPECT_EQ(std::filesystem::file_size(store->work(7)), 40u);
  ASSERT_TRUE(store->truncate(7, 100));
  EXPECT_EQ(std::filesystem::file_size(store->work(7)), 100u);
  EXPECT_EQ(text_of(store->read_file(7, std::nullopt, 39, 2).value()->second), std::string("a\0", 2));
}

TEST_F(PendingTest, ACaptureSpoolsTheBytesAndTheNextWriteStartsFromThem) {
  file(8);
  ASSERT_TRUE(store->write(8, 0, bytes_of("first version")));
  auto captured = store->capture_pending(8, true, false).value();
  ASSERT_TRUE(captured);
  EXPECT_EQ(*captured, (Captured{8, 1, 13}));
  // An urgent capture takes the working copy.
  EXPECT_FALSE(std::filesystem::exists(store->work(8)));
  EXPECT_EQ(rows("SELECT ino, generation, length, phase, seq > 0, external FROM generations;"),
            "8|1|13|local_ready|1|0\n");
  EXPECT_EQ(rows("SELECT name, ino, generation FROM spool; SELECT next FROM counters WHERE ino = 8;"
                 "SELECT count(*) FROM dirty;"),
            "8.1|8|1\n2\n0\n");
  EXPECT_EQ(sha256_file(store->spool(8, 1)),
            testing::run("printf 'first version' | sha256sum").substr(0, 64));
  // Reads now come from the spool file.
  auto read = store->read_file(8, std::nullopt, 0, 5).value();
  EXPECT_EQ(read->first, Source{1});
  EXPECT_EQ(text_of(read->second), "first");
  // Not dirty: nothing to capture.
  EXPECT_EQ(store->capture_pending(8, true, false).value(), std::nullopt);

  // The next write copies the captured generation into a new working copy.
  ASSERT_TRUE(store->write(8, 0, bytes_of("FIRST")));
  EXPECT_EQ(text_of(store->read_file(8, std::nullopt, 0, 100).value()->second), "FIRST version");
  EXPECT_EQ(text_of(store->read_file(8, Source{1}, 0, 100).value()->second), "first version");
}

TEST_F(PendingTest, NothingWrittenLeavesTheDirtyRow) {
  file(9);
  ASSERT_TRUE(store->write(9, 0, bytes_of("x")));
  std::filesystem::remove(store->work(9));
  auto captured = store->capture_pending(9, false, false);
  ASSERT_FALSE(captured);
  ASSERT_NE(captured.error().io(), nullptr);
  EXPECT_TRUE(captured.error().io()->not_found());
  EXPECT_EQ(captured.error().text(), "nothing written");
  EXPECT_EQ(rows("SELECT ino FROM dirty; SELECT count(*) FROM generations;"), "9\n0\n");
}

TEST_F(PendingTest, SkipEmptyCapturesNothingOfAnEmptyWorkingCopy) {
  file(10);
  ASSERT_TRUE(store->truncate(10, 0));
  EXPECT_EQ(store->capture_pending(10, false, true).value(), std::nullopt);
  EXPECT_EQ(rows("SELECT count(*) FROM generations; SELECT ino FROM dirty;"), "0\n10\n");
}

TEST_F(PendingTest, AFailedSpoolSyncPutsTheWorkingCopyBack) {
  file(11);
  ASSERT_TRUE(store->write(11, 0, bytes_of("keep me")));
  faults->fail(DiskOp::sync_file, "spool/11.1");
  auto captured = store->capture_pending(11, true, false);  // takes the working copy
  ASSERT_FALSE(captured);
  EXPECT_EQ(faults->failed(DiskOp::sync_file), 1u);
  EXPECT_TRUE(std::filesystem::exists(store->work(11)));
  EXPECT_FALSE(std::filesystem::exists(store->spool(11, 1)));
  EXPECT_EQ(rows("SELECT count(*) FROM generations; SELECT count(*) FROM spool; SELECT ino FROM dirty;"),
            "0\n0\n11\n");
  // A later capture does the work again.
  auto again = store->capture_pending(11, true, false).value();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->generation, 1u);
  EXPECT_EQ(text_of(store->read_range(11, 1, 0, 7).value()), "keep me");

  // Copying: the partial spool file goes and the working copy stays as it was.
  ASSERT_TRUE(store->write(11, 0, bytes_of("KEEP")));
  faults->fail(DiskOp::sync_dir, "spool");
  ASSERT_FALSE(store->capture_pending(11, false, false));
  EXPECT_FALSE(std::filesystem::exists(store->spool(11, 2)));
  EXPECT_EQ(text_of(store->read_file(11, Source{}, 0, 100).value()->second), "KEEP me");
  EXPECT_EQ(rows("SELECT generation FROM generations; SELECT ino FROM dirty;"), "1\n11\n");
}

// Captures of one file: within a second of the chain's first capture the new one folds
// the previous one away, unless a publication hold keeps it.
TEST_F(PendingTest, CapturesSupersedeWithinASecondUnlessHeld) {
  file(12);
  auto save = [&](std::string_view text) {
    EXPECT_TRUE(store->write(12, 0, bytes_of(text)));
    auto captured = store->capture_pending(12, false, false);
    EXPECT_TRUE(captured && *captured) << (captured ? "" : captured.error().display());
  };
  save("one");
  clock.advance(500ms);
  save("two");
  EXPECT_EQ(rows("SELECT generation, phase FROM generations ORDER BY generation;"),
            "1|reclaimable\n2|local_ready\n");
  clock.advance(700ms);  // 1.2 s after the first
  save("three");
  EXPECT_EQ(rows("SELECT generation, phase FROM generations ORDER BY generation;"),
            "1|reclaimable\n2|local_ready\n3|local_ready\n");

  // An unbounded hold keeps both.
  clock.advance(5s);
  {
    auto hold = store->hold();
    save("four");
    clock.advance(500ms);
    save("five");
  }
  EXPECT_EQ(rows("SELECT generation, phase FROM generations WHERE generation >= 4 ORDER BY generation;"),
            "4|local_ready\n5|local_ready\n");

  // A hold bounded at the earlier capture's sequence keeps it; one bounded below lets
  // it go.
  for (const bool below : {false, true}) {
    clock.advance(5s);
    save("six");
    const uint64_t seq = std::stoull(rows("SELECT seq FROM generations ORDER BY generation DESC LIMIT 1;"));
    auto hold = store->hold();
    hold.through(below ? seq - 1 : seq);
    clock.advance(500ms);
    save("seven");
    EXPECT_EQ(rows("SELECT phase FROM generations ORDER BY generation DESC LIMIT 1 OFFSET 1;"),
              below ? "reclaimable\n" : "local_ready\n");
  }

  // A change that takes a sequence number in between keeps the earlier capture.
  clock.advance(5s);
  save("eight");
  {
    auto locked = store->lock();
    ASSERT_TRUE(Store::next_seq(locked->state));
  }
  clock.advance(500ms);
  save("nine");
  EXPECT_EQ(rows("SELECT phase FROM generations ORDER BY generation DESC LIMIT 1 OFFSET 1;"),
            "local_ready\n");
}

TEST_F(PendingTest, GenerationNumbersOutliveReclaimedRows) {
  file(13);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(store->write(13, 0, bytes_of("bytes")));
    ASSERT_TRUE(store->capture_pending(13, true, false).value());
    clock.advance(2s);
  }
  {
    auto locked = store->lock();
    const Captured all[] = {{13, 1, 5}, {13, 2, 5}};
    ASSERT_TRUE(store->finish_reclaim(locked, all[0]));
    ASSERT_TRUE(store->remove_spool(std::span(all + 1, 1)));
    ASSERT_TRUE(store->forget_reclaimed(locked, std::span(all + 1, 1)));
  }
  EXPECT_EQ(rows("SELECT count(*) FROM generations; SELECT count(*) FROM spool;"), "0\n0\n");
  EXPECT_TRUE(std::filesystem::is_empty(f.state / "spool"));
  ASSERT_TRUE(store->write(13, 0, bytes_of("again")));
  EXPECT_EQ(store->capture_pending(13, true, false).value()->generation, 3u);
  {
    auto locked = store->lock();
    EXPECT_EQ(next_generation(locked->state, 13).value(), 4u);
    EXPECT_EQ(next_generation(locked->state, 99).value(), 1u);
  }
}

TEST_F(PendingTest, PhaseMovesStartOnlyFromTheirPhases) {
  file(14);
  ASSERT_TRUE(store->write(14, 0, bytes_of("x")));
  ASSERT_TRUE(store->capture_pending(14, true, false).value());
  ASSERT_TRUE(store->stored(14, 1));  // not begun: nothing changes
  const uint8_t manifest[] = {1, 2, 3};
  ASSERT_TRUE(store->hashed(14, 1, manifest, {}));
  ASSERT_TRUE(store->hashed(14, 1, std::span<const uint8_t>(), {}));  // already hashed: kept
  EXPECT_EQ(rows("SELECT phase, hex(manifest) FROM generations;"), "hashed|010203\n");
  ASSERT_TRUE(store->rewrite(14, 1, "adm-2"));
  EXPECT_EQ(rows("SELECT phase FROM generations; SELECT admission_id FROM items WHERE ino = 14;"),
            "hashed\nadm-2\n");
  auto newest = store->newest_capture(14).value();
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->generation, 1u);
  EXPECT_EQ(store->backlog().value(), (std::map<uint64_t, uint64_t>{{14, 1}}));
  EXPECT_FALSE(store->capture_refused(14).value());
}

// The mended race: a write that lands while a capture copies the working copy must not
// be lost when the capture's commit clears the dirty row. Every byte the writer wrote is
// in the last spool file or the working copy.
TEST_F(PendingTest, AWriteDuringACopyingCaptureIsNeverLost) {
  file(15);
  ASSERT_TRUE(store->write(15, 0, std::vector<uint8_t>(4096, 0)));
  std::atomic<bool> writing{true};
  std::vector<uint8_t> expected(4096, 0);
  std::thread writer([&] {
    std::mt19937 random(15);
    for (int i = 0; i < 400; ++i) {
      const uint64_t offset = random() % 4000;
      std::vector<uint8_t> block(1 + random() % 96, static_cast<uint8_t>(1 + i % 250));
      ASSERT_TRUE(store->write(15, offset, block));
      std::copy(block.begin(), block.end(), expected.begin() + static_cast<long>(offset));
    }
    writing = false;
  });
  int captures = 0;
  while (writing) {
    auto captured = store->capture_pending(15, false, false);
    ASSERT_TRUE(captured) << captured.error().display();
    if (*captured) ++captures;
  }
  writer.join();
  // The final state: a last capture picks up whatever is still dirty.
  (void)store->capture_pending(15, false, false).value();
  const uint64_t last = std::stoull(rows("SELECT MAX(generation) FROM generations;"));
  const Path written = f.root.path() / "expected";
  std::FILE* out = std::fopen(written.c_str(), "wb");
  std::fwrite(expected.data(), 1, expected.size(), out);
  std::fclose(out);
  const std::string want = sha256_file(written);
  EXPECT_EQ(sha256_file(store->spool(15, last)), want);
  EXPECT_EQ(sha256_file(store->work(15)), want);
  EXPECT_EQ(rows("SELECT count(*) FROM dirty;"), "0\n");
  EXPECT_GT(captures, 0);
}

TEST_F(PendingTest, OpenHandlesHoldPendingMovesUntilTheLastClose) {
  file(16);
  ASSERT_TRUE(store->write(16, 0, bytes_of("kept")));
  ASSERT_TRUE(store->capture_pending(16, true, false).value());
  {
    auto locked = store->lock();
    ASSERT_TRUE(locked->state.exec(
        "INSERT INTO incidents (id, ino, generation, kind, moved, source, recovery_name) VALUES (17, 16, 1, "
        "'rejected_write', 0, 'spool/16.1', '17-16.1')"));
  }
  // The refused bytes count as kept from their record on, before and after their move.
  const std::pair<uint64_t, uint64_t> kOneFile(1, 4);
  auto kept = [&] {
    auto unsent = store->unsent();
    EXPECT_TRUE(unsent) << unsent.error().display();
    return unsent ? std::pair(unsent->kept_files, unsent->kept_bytes) : std::pair<uint64_t, uint64_t>();
  };
  EXPECT_EQ(kept(), kOneFile);
  store->opened(16);
  store->opened(16);
  {
    auto locked = store->lock();
    ASSERT_TRUE(store->finish_moves_unless_open(locked, 16, {PendingMove{"spool/16.1", 17, "17-16.1"}}));
  }
  ASSERT_TRUE(store->closed(16));
  EXPECT_TRUE(std::filesystem::exists(store->spool(16, 1)));
  EXPECT_TRUE(store->is_open(16));
  EXPECT_EQ(kept(), kOneFile);
  ASSERT_TRUE(store->closed(16));
  EXPECT_FALSE(store->is_open(16));
  EXPECT_FALSE(std::filesystem::exists(store->spool(16, 1)));
  EXPECT_EQ(kept(), kOneFile);
  EXPECT_EQ(sha256_file(f.state / "recovery" / "17-16.1"),
            testing::run("printf kept | sha256sum").substr(0, 64));
  EXPECT_EQ(rows("SELECT moved, kept_ns > 0 FROM incidents WHERE id = 17;"), "1|1\n");
  // A move whose bytes are gone forgets its incident; a name leaving its folder is refused.
  auto locked = store->lock();
  ASSERT_TRUE(locked->state.exec(
      "INSERT INTO incidents (id, ino, kind, moved) VALUES (18, 16, 'unsaved_writes', 0)"));
  ASSERT_TRUE(store->finish_move(locked, 18, "work/16", "18-16"));
  EXPECT_FALSE(store->finish_move(locked, 18, "spool/../../x", "18-16"));
  EXPECT_FALSE(store->finish_move(locked, 18, "work/16", "../x"));
}

TEST_F(PendingTest, TheGroupSyncDropsOnlyCleanWorkingCopies) {
  file(20);
  file(21);
  ASSERT_TRUE(store->write(20, 0, bytes_of("a")));
  ASSERT_TRUE(store->write(21, 0, bytes_of("b")));
  ASSERT_TRUE(store->capture_pending(20, false, false).value());  // copies: work/20 stays clean
  testing::run("touch '" + (f.state / "work" / "12.base").string() + "' '" +
               (f.state / "work" / "7.3.unshared").string() + "'");
  auto clean = store->clean_work().value();
  EXPECT_EQ(clean, (std::vector<std::pair<uint64_t, uint64_t>>{{20, 2}}));
  ASSERT_TRUE(store->sync_work());
  // A capture between the listing and the drop keeps the working copy.
  ASSERT_TRUE(store->write(20, 0, bytes_of("c")));
  ASSERT_TRUE(store->capture_pending(20, false, false).value());
  ASSERT_TRUE(store->drop_synced_work(20, 2));
  EXPECT_TRUE(std::filesystem::exists(store->work(20)));
  ASSERT_TRUE(store->drop_synced_work(20, 3));
  EXPECT_FALSE(std::filesystem::exists(store->work(20)));
  ASSERT_TRUE(store->drop_clean_work(21));  // dirty: kept
  EXPECT_TRUE(std::filesystem::exists(store->work(21)));
}

TEST_F(PendingTest, OneGroupDropKeepsEachCopyThatChangedOrIsDirty) {
  file(20);
  file(21);
  file(22);
  ASSERT_TRUE(store->write(20, 0, bytes_of("a")));
  ASSERT_TRUE(store->write(21, 0, bytes_of("b")));
  ASSERT_TRUE(store->write(22, 0, bytes_of("c")));
  ASSERT_TRUE(store->capture_pending(20, false, false).value());
  ASSERT_TRUE(store->capture_pending(22, false, false).value());
  auto clean = store->clean_work().value();
  std::sort(clean.begin(), clean.end());
  EXPECT_EQ(clean, (std::vector<std::pair<uint64_t, uint64_t>>{{20, 2}, {22, 2}}));
  ASSERT_TRUE(store->sync_work());
  // 20 is captured again after the listing; 21 is still dirty.
  ASSERT_TRUE(store->write(20, 0, bytes_of("d")));
  ASSERT_TRUE(store->capture_pending(20, false, false).value());
  clean.emplace_back(21, 1);
  ASSERT_TRUE(store->drop_synced_work(clean));
  EXPECT_TRUE(std::filesystem::exists(store->work(20)));
  EXPECT_TRUE(std::filesystem::exists(store->work(21)));
  EXPECT_FALSE(std::filesystem::exists(store->work(22)));
}

TEST_F(PendingTest, AGroupDropLeavesEachCopyInUseAndFreesTheRest) {
  for (uint64_t ino : {30, 31, 32, 33}) {
    file(ino);
    ASSERT_TRUE(store->write(ino, 0, bytes_of("a")));
    ASSERT_TRUE(store->capture_pending(ino, false, false).value());
  }
  auto clean = store->clean_work().value();
  std::sort(clean.begin(), clean.end());
  ASSERT_EQ(clean.size(), 4u);
  ASSERT_TRUE(store->sync_work());
  {
    // 30 is being read and 31 written: both stay; 32 goes.
    auto reading = store->shared_guard(30);
    auto writing = store->guard(31);
    ASSERT_TRUE(store->drop_synced_work(std::span(clean).first(3)));
  }
  EXPECT_TRUE(std::filesystem::exists(store->work(30)));
  EXPECT_TRUE(std::filesystem::exists(store->work(31)));
  EXPECT_FALSE(std::filesystem::exists(store->work(32)));
  // A removal that fails is reported, and the copy is free again afterwards.
  faults->fail(DiskOp::remove, "work/33");
  EXPECT_FALSE(store->drop_synced_work(std::span(clean).subspan(3)));
  EXPECT_TRUE(std::filesystem::exists(store->work(33)));
  ASSERT_TRUE(store->write(33, 1, bytes_of("b")));
  EXPECT_EQ(text_of(store->read_file(33, std::nullopt, 0, 10).value()->second), "ab");
}

TEST_F(PendingTest, AProcessKilledWhileDroppingCopiesKeepsEveryCapture) {
  // The child captures three files and is killed at the second removal of their working
  // copies, after the lock was given up.
  ASSERT_NO_FATAL_FAILURE(killed_in_child({40, 41, 42}, [](Store& in, DiskFaults& faults) {
    for (uint64_t ino : {40, 41, 42}) {
      const std::string bytes = "v" + std::to_string(ino);
      auto captured = in.write(ino, 0, bytes_of(bytes)) ? in.capture_pending(ino, false, false)
                                                        : Result<std::optional<Captured>>(std::nullopt);
      if (!captured || !*captured) return 3;
    }
    auto clean = in.clean_work();
    if (!clean || clean->size() != 3 || !in.sync_work() || !in.durable()) return 4;
    std::sort(clean->begin(), clean->end());
    faults.kill_at(DiskOp::remove, "work/41");
    (void)in.drop_synced_work(*clean);
    return 5;
  }));
  EXPECT_FALSE(std::filesystem::exists(store->work(40)));
  for (uint64_t ino : {40, 41, 42}) {
    auto read = store->read_file(ino, std::nullopt, 0, 10).value();
    ASSERT_TRUE(read) << ino;
    EXPECT_EQ(text_of(read->second), "v" + std::to_string(ino)) << ino;
  }
  EXPECT_EQ(rows("SELECT count(*) FROM dirty"), "0\n");
  // The copies left behind go with the next drop.
  auto clean = store->clean_work().value();
  ASSERT_TRUE(store->drop_synced_work(clean));
  EXPECT_FALSE(std::filesystem::exists(store->work(41)));
  EXPECT_FALSE(std::filesystem::exists(store->work(42)));
}

// A sync of the written copies and a barrier with nothing to report run while another
// thread holds the write lock, as the write-back does for long stretches; the copies
// synced are still exactly the dirty ones.
TEST_F(PendingTest, ASyncOfWrittenCopiesRunsWhileTheWriteLockIsHeldElsewhere) {
  reopen_deferred();
  file(22);
  file(23);
  ASSERT_TRUE(store->write(22, 0, bytes_of("a")));
  ASSERT_TRUE(store->write(23, 0, bytes_of("b")));
  ASSERT_TRUE(store->capture_pending(23, false, false).value());  // clean now: its copy is not synced
  faults->fail(DiskOp::sync_file, "work/23", 5, DiskFaults::kAlways);
  std::atomic<bool> done{false};
  Result<void> synced;
  Result<bool> barrier = false;
  std::thread syncer;
  {
    auto locked = store->lock();
    syncer = std::thread([&] {
      synced = store->sync_work();
      barrier = store->take_barrier_now(Barrier::Mount, std::nullopt);
      done = true;
    });
    for (int i = 0; i < 2000 && !done; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(done.load());
  }
  syncer.join();
  ASSERT_TRUE(synced) << synced.error().display();
  ASSERT_TRUE(barrier);
  EXPECT_FALSE(*barrier);
  EXPECT_EQ(faults->failed(DiskOp::sync_file), 0u);
  // The dirty copy is synced: a failure of its sync fails the call.
  ASSERT_TRUE(store->write(22, 1, bytes_of("c")));
  faults->fail(DiskOp::sync_file, "work/22");
  EXPECT_FALSE(store->sync_work());
  EXPECT_EQ(faults->failed(DiskOp::sync_file), 1u);
}

// The work folder is synced by a sync of written copies only when one of them got its
// name since the folder's last sync: a copy written again is not renamed, a new one is.
TEST_F(PendingTest, ASyncOfWrittenCopiesSyncsTheFolderOnlyForANewName) {
  reopen_deferred();
  file(22);
  file(23);
  ASSERT_TRUE(store->write(22, 0, bytes_of("a")));
  ASSERT_TRUE(store->sync_work());
  // Written again under the name synced already: the folder's sync is not needed.
  ASSERT_TRUE(store->write(22, 1, bytes_of("b")));
  faults->fail(DiskOp::sync_dir, "work");
  ASSERT_TRUE(store->sync_work());
  EXPECT_EQ(faults->failed(DiskOp::sync_dir), 0u);
  // A new working copy's name is made durable by the next sync, which fails with it.
  ASSERT_TRUE(store->write(23, 0, bytes_of("c")));
  EXPECT_FALSE(store->sync_work());
  EXPECT_EQ(faults->failed(DiskOp::sync_dir), 1u);
}

// A process killed right after a sync of written copies keeps the bytes of each,
// the new copies' names and the rewritten ones alike.
TEST_F(PendingTest, WrittenCopiesSyncedBeforeAKillAreKept) {
  ASSERT_NO_FATAL_FAILURE(killed_in_child({50, 51}, [](Store& in, DiskFaults&) {
    if (!in.write(50, 0, bytes_of("first")) || !in.sync_work() || !in.durable()) return 3;
    if (!in.write(50, 0, bytes_of("again")) || !in.write(51, 0, bytes_of("new")) || !in.sync_work() ||
        !in.durable())
      return 4;
    return 0;
  }));
  for (const auto& [ino, bytes] : {std::pair<uint64_t, std::string>{50, "again"}, {51, "new"}}) {
    auto read = store->read_file(ino, std::nullopt, 0, 10).value();
    ASSERT_TRUE(read) << ino;
    EXPECT_EQ(text_of(read->second), bytes) << ino;
  }
}

// However a working copy came to be, the file's local reads and lengths come from it, and
// again once the store is opened with the copies left from before.
TEST_F(PendingTest, EveryRoadToAWorkingCopyIsSeenByItsReads) {
  struct Road {
    const char* name;
    uint64_t ino;
    std::function<void()> make;
    std::string bytes;
  };
  const std::vector<Road> roads = {
      {"a first write", 60, [&] { ASSERT_TRUE(store->write(60, 0, bytes_of("written"))); }, "written"},
      {"a write after a capture took the copy", 61,
       [&] {
         ASSERT_TRUE(store->write(61, 0, bytes_of("taken")));
         ASSERT_TRUE(store->capture_pending(61, true, false).value());
         ASSERT_FALSE(std::filesystem::exists(store->work(61)));
         ASSERT_EQ(store->read_file(61, std::nullopt, 0, 10).value()->first, Source{1});
         ASSERT_TRUE(store->write(61, 0, bytes_of("T")));
       },
       "Taken"},
      {"a taking capture put back", 62,
       [&] {
         ASSERT_TRUE(store->write(62, 0, bytes_of("put back")));
         faults->fail(DiskOp::sync_file, "spool/62.1");
         ASSERT_FALSE(store->capture_pending(62, true, false));
       },
       "put back"},
      {"a write on an installed base", 63,
       [&] {
         ASSERT_TRUE(store->start_base(63));
         ASSERT_TRUE(store->write_base(63, 0, bytes_of("base bytes")));
         ASSERT_TRUE(store->set_base(63, "adm-63"));
         ASSERT_EQ(store->local_length(63).value(), std::optional<uint64_t>(10));
         ASSERT_TRUE(store->write(63, 0, bytes_of("B")));
       },
       "Base bytes"},
      {"a write after its clean copy was dropped", 64,
       [&] {
         ASSERT_TRUE(store->write(64, 0, bytes_of("dropped")));
         ASSERT_TRUE(store->capture_pending(64, false, false).value());
         ASSERT_TRUE(store->drop_clean_work(64));
         ASSERT_FALSE(std::filesystem::exists(store->work(64)));
         ASSERT_EQ(store->read_file(64, std::nullopt, 0, 10).value()->first, Source{1});
         ASSERT_TRUE(store->write(64, 0, bytes_of("D")));
       },
       "Dropped"},
  };
  auto seen = [&](const Road& road) {
    EXPECT_EQ(store->local_length(road.ino).value(), std::optional<uint64_t>(road.bytes.size())) << road.name;
    auto read = store->read_file(road.ino, std::nullopt, 0, 100).value();
    ASSERT_TRUE(read) << road.name;
    EXPECT_EQ(read->first, Source{}) << road.name;
    EXPECT_EQ(text_of(read->second), road.bytes) << road.name;
  };
  for (const auto& road : roads) {
    file(road.ino, road.ino == 63 ? std::optional<std::string>("node-63") : std::nullopt);
    EXPECT_EQ(store->local_length(road.ino).value(), std::nullopt) << road.name;
    ASSERT_NO_FATAL_FAILURE(road.make()) << road.name;
    seen(road);
  }
  // Opened again with acknowledgments deferred, the dirty copies stay in work/.
  ASSERT_NO_FATAL_FAILURE(reopen_deferred());
  for (const auto& road : roads) seen(road);
}

TEST_F(PendingTest, DeferredWritesFailOnceASyncFailed) {
  reopen_deferred();
  file(22);
  ASSERT_TRUE(store->write(22, 0, bytes_of("a")));
  faults->fail(DiskOp::sync_dir, "work");
  auto synced = store->sync_work();
  ASSERT_FALSE(synced);
  auto wrote = store->write(22, 1, bytes_of("b"));
  ASSERT_FALSE(wrote);
  EXPECT_EQ(wrote.error().text(), kEarlierSyncFailed);
}

TEST_F(PendingTest, TakeOverLinksTheFileAndRecordsItAsACapture) {
  {
    auto locked = store->lock();
    ASSERT_TRUE(locked->state.exec(
        "INSERT INTO items (ino, workspace_id, repo_id, branch_id, node_id, admission_id, kind) "
        "VALUES (2, 'W', 'R', 'B', NULL, '', 2)"));
  }
  const Path local = f.root.path() / "kept.txt";
  testing::run("printf 'kept bytes' > '" + local.string() + "'");
  TakeOver request{.path = local.string(),
                   .parent = 2,
                   .name = "Notes.txt",
                   .xattrs = {{"user.tag", {'r', 'e', 'd'}}},
                   .host_ino = 0,
                   .mode = 0644};
  request.host_ino = store->disk().inode(local).value();

  // A file replaced between the caller's look and the link is refused, and leaves nothing.
  TakeOver stale = request;
  stale.host_ino += 1;
  auto refused = store->take_over(stale);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Error::Kind::Moved);
  EXPECT_TRUE(std::filesystem::is_empty(f.state / "spool"));

  auto taken = store->take_over(request);
  ASSERT_TRUE(taken) << taken.error().display();
  const uint64_t ino = taken->ino;
  EXPECT_EQ(taken->generation, 1u);
  EXPECT_EQ(taken->length, 10u);
  EXPECT_EQ(store->disk().inode(store->spool(ino, 1)).value(), request.host_ino);
  const std::string i = std::to_string(ino);
  EXPECT_EQ(rows("SELECT kind, node_id IS NULL FROM items WHERE ino = " + i +
                 "; SELECT op, parent_ino, name, mode FROM intents ORDER BY seq;"
                 "SELECT name, ino = " +
                 i +
                 " FROM overlay; SELECT generation, length, phase FROM generations;"
                 "SELECT name, value FROM xattrs WHERE ino = " +
                 i + ";"),
            "1|1\ncreate|2|Notes.txt|420\nNotes.txt|1\n1|10|local_ready\nuser.tag|red\n");
  EXPECT_EQ(rows("SELECT mtime_ns FROM generations;"),
            std::to_string(store->disk().mtime(local).value()) + "\n");

  // Over the same name, replacing it with another mode: a mode intent too.
  const Path second = f.root.path() / "second.txt";
  testing::run("printf 'newer' > '" + second.string() + "'");
  clock.advance(2s);
  TakeOver replace{.path = second.string(),
                   .parent = 2,
                   .name = "notes.TXT",
                   .xattrs = {},
                   .host_ino = store->disk().inode(second).value(),
                   .mode = 0600,
                   .replaces = ino};
  auto replaced = store->take_over(replace);
  ASSERT_TRUE(replaced) << replaced.error().display();
  EXPECT_EQ(replaced->generation, 2u);
  EXPECT_EQ(rows("SELECT op, mode FROM intents ORDER BY seq; SELECT count(*) FROM xattrs;"),
            "create|420\nmode|384\n0\n");

  // A file on another volume cannot be linked: nothing changes.
  if (std::filesystem::exists("/dev/shm")) {
    char elsewhere[] = "/dev/shm/ksfs-take-over-XXXXXX";
    const int fd = ::mkstemp(elsewhere);
    ASSERT_GE(fd, 0);
    ::close(fd);
    TakeOver across{.path = elsewhere,
                    .parent = 2,
                    .name = "other.txt",
                    .xattrs = {},
                    .host_ino = store->disk().inode(elsewhere).value(),
                    .mode = 0644};
    const std::string before = rows("SELECT count(*) FROM intents; SELECT count(*) FROM generations;");
    auto linked = store->take_over(across);
    std::filesystem::remove(elsewhere);
    ASSERT_FALSE(linked);
    ASSERT_NE(linked.error().io(), nullptr);
    EXPECT_EQ(linked.error().io()->kind(), IoError::Kind::Unsupported);
    EXPECT_EQ(rows("SELECT count(*) FROM intents; SELECT count(*) FROM generations;"), before);
  }

  // Expecting another file at the name than the one there: refused, no spool file left.
  TakeOver wrong = replace;
  wrong.replaces = ino + 100;
  auto moved = store->take_over(wrong);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind(), Error::Kind::Moved);
  EXPECT_FALSE(std::filesystem::exists(store->spool(ino + 100, 1)));
}

// Writes through an open handle keep the working copy open; every change of what
// work/<ino> names makes the next write open the new file.
TEST_F(PendingTest, WritesThroughAnOpenHandleFollowTheWorkingCopy) {
  file(23);
  store->opened(23);
  ASSERT_TRUE(store->write(23, 0, bytes_of("aaaa")));
  ASSERT_TRUE(store->write(23, 1, bytes_of("b")));
  ASSERT_TRUE(store->capture_pending(23, true, false).value());  // takes work/23
  ASSERT_TRUE(store->write(23, 2, bytes_of("c")));
  EXPECT_EQ(text_of(store->read_file(23, Source{}, 0, 10).value()->second), "abca");
  EXPECT_EQ(text_of(store->read_file(23, Source{1}, 0, 10).value()->second), "abaa");
  ASSERT_TRUE(store->capture_pending(23, false, false).value());  // copies: clean
  ASSERT_TRUE(store->drop_clean_work(23));
  ASSERT_TRUE(store->write(23, 3, bytes_of("d")));
  EXPECT_EQ(text_of(store->read_file(23, Source{}, 0, 10).value()->second), "abcd");
  // A write that fails on the way to the disk is reported.
  faults->fail(DiskOp::write_at, "work/23");
  EXPECT_FALSE(store->write(23, 0, bytes_of("x")));
  ASSERT_TRUE(store->closed(23));
  ASSERT_TRUE(store->write(23, 0, bytes_of("e")));
  EXPECT_EQ(text_of(store->read_file(23, Source{}, 0, 10).value()->second), "ebcd");
}

TEST_F(PendingTest, WrittenWorkUnderAFolderWaitsForTheGroupSync) {
  ASSERT_TRUE(store->lock()->state.exec("UPDATE mount SET deferred = 1"));
  Store::close(std::move(store)).value();
  open();
  {
    auto locked = store->lock();
    ASSERT_TRUE(locked->state.exec(
        "INSERT INTO items (ino, workspace_id, repo_id, branch_id, node_id, admission_id, kind) VALUES "
        "(2, 'W', 'R', 'B', NULL, '', 2), (4, 'W', 'R', 'B', NULL, '', 2), (5, 'W', 'R', 'B', NULL, '', 2);"
        "INSERT INTO overlay (parent_ino, fold, name, ino, seq) VALUES (2, 'sub', 'sub', 5, 1), "
        "(5, 'f', 'f', 3, 2);"));
  }
  file(3);
  EXPECT_TRUE(store->work_synced_under(2).value());
  ASSERT_TRUE(store->write(3, 0, bytes_of("x")));
  EXPECT_FALSE(store->work_synced_under(2).value());
  EXPECT_FALSE(store->work_synced_under(5).value());
  EXPECT_TRUE(store->work_synced_under(4).value());
  ASSERT_TRUE(store->sync_work());
  EXPECT_TRUE(store->work_synced_under(2).value());
}

TEST_F(PendingTest, ATruncateToTheSameLengthTakesTheShownTime) {
  file(24);
  ASSERT_TRUE(store->write(24, 0, bytes_of("12345")));
  {
    auto locked = store->lock();
    ASSERT_TRUE(
        locked->state.exec("INSERT INTO intents (seq, op, ino, mtime_ns) VALUES (90, 'mtime', 24, "
                           "1234567890123456789)"));
  }
  const std::string before = sha256_file(store->work(24));
  ASSERT_TRUE(store->truncate(24, 5));
  EXPECT_EQ(sha256_file(store->work(24)), before);
  EXPECT_EQ(store->disk().mtime(store->work(24)).value(), 1234567890123456789);
}

// Whether a file's newest generation still is what it shows, so that its local bytes
// may serve reads.
TEST_F(PendingTest, CurrentFollowsTheCacheAndTheWatchCursor) {
  file(25, "node-25");
  struct Case {
    const char* name;
    Phase phase;
    bool conflicted;
    const char* item_admission;
    std::optional<std::string> generation_admission;
    std::optional<std::string> cached_admission;  // none: no cached entry
    uint64_t listed, after, repo_seq;
    bool current;
  };
  const Case cases[] = {
      {"not ready, refused", Phase::refused, false, "a", std::nullopt, "b", 9, 9, 0, true},
      {"conflicted", Phase::ready, true, "a", "a", "a", 0, 0, 5, false},
      {"item shows another admission", Phase::ready, false, "b", "a", "a", 0, 0, 5, false},
      {"no cached entry", Phase::ready, false, "a", "a", std::nullopt, 0, 0, 5, true},
      {"cache shows it", Phase::ready, false, "a", "a", "a", 9, 9, 5, true},
      {"cache not caught up", Phase::ready, false, "a", "a", "old", 3, 4, 5, true},
      {"cursor passed it", Phase::ready, false, "a", "a", "old", 3, 5, 5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto locked = store->lock();
    ASSERT_TRUE(locked->cache_db.exec("DELETE FROM entries; DELETE FROM watch_cursors;"));
    auto item = locked->state.prepare("UPDATE items SET admission_id = ?1 WHERE ino = 25");
    ASSERT_TRUE(item && item->bind_all(std::string(c.item_admission)) && item->run());
    if (c.cached_admission) {
      auto entry = locked->cache_db.prepare(
          "INSERT INTO entries (repo_id, node_id, admission_id, listed_seq) VALUES ('R', 'node-25', ?1, ?2)");
      ASSERT_TRUE(entry && entry->bind_all(*c.cached_admission, static_cast<int64_t>(c.listed)) &&
                  entry->run());
      auto cursor =
          locked->cache_db.prepare("INSERT INTO watch_cursors (repo_id, after_seq) VALUES ('R', ?1)");
      ASSERT_TRUE(cursor && cursor->bind_all(static_cast<int64_t>(c.after)) && cursor->run());
    }
    NewestGeneration newest;
    newest.phase = c.phase;
    newest.conflicted = c.conflicted;
    if (c.generation_admission) newest.admission_id = Text(*c.generation_admission);
    if (c.repo_seq) newest.repo_seq = c.repo_seq;
    EXPECT_EQ(current(locked, 25, newest).value(), c.current);
  }
}

TEST_F(PendingTest, AReadRetriesWhenTheBytesMovedMeanwhile) {
  file(26);
  ASSERT_TRUE(store->write(26, 0, bytes_of("moving")));
  faults->fail(DiskOp::read_at, "work/26", ENOENT);
  auto read = store->read_file(26, std::nullopt, 0, 100).value();
  ASSERT_TRUE(read);
  EXPECT_EQ(text_of(read->second), "moving");
  // A named source that is gone is none; other read failures are errors.
  EXPECT_EQ(store->read_file(26, Source{4}, 0, 1).value(), std::nullopt);
  faults->fail(DiskOp::read_at, "work/26", EIO);
  EXPECT_FALSE(store->read_file(26, std::nullopt, 0, 100));
}

// A failure after the take-over committed keeps it recorded, gives the spool file bytes
// of its own and marks the replaced file dirty again, so its unsaved writes stay.
TEST_F(PendingTest, ATakeOverFailingAfterItsCommitKeepsEverything) {
  {
    auto locked = store->lock();
    ASSERT_TRUE(locked->state.exec(
        "INSERT INTO items (ino, workspace_id, repo_id, branch_id, node_id, admission_id, kind) "
        "VALUES (2, 'W', 'R', 'B', NULL, '', 2);"
        "INSERT INTO overlay (parent_ino, fold, name, ino, seq) VALUES (2, 'x.txt', 'x.txt', 40, 1);"));
  }
  file(40);
  ASSERT_TRUE(store->write(40, 0, bytes_of("unsaved")));
  const Path local = f.root.path() / "x.txt";
  testing::run("printf 'handed over' > '" + local.string() + "'");
  TakeOver request{.path = local.string(),
                   .parent = 2,
                   .name = "x.txt",
                   .xattrs = {},
                   .host_ino = store->disk().inode(local).value(),
                   .mode = 0644,
                   .replaces = 40};
  faults->fail(DiskOp::remove, "work/40");
  auto taken = store->take_over(request);
  ASSERT_FALSE(taken);
  EXPECT_EQ(rows("SELECT generation, length FROM generations WHERE ino = 40; SELECT ino FROM dirty;"),
            "1|11\n40\n");
  EXPECT_NE(store->disk().inode(store->spool(40, 1)).value(), request.host_ino);
  EXPECT_EQ(store->disk().links(local).value(), 1u);
  EXPECT_EQ(sha256_file(store->spool(40, 1)), sha256_file(local));
  EXPECT_EQ(text_of(store->read_file(40, Source{}, 0, 100).value()->second), "unsaved");
}

TEST_F(PendingTest, AChangedTimeReachesOnlyADirtyWorkingCopy) {
  file(27);
  ASSERT_TRUE(store->write(27, 0, bytes_of("t")));
  ASSERT_TRUE(store->set_work_mtime(27, 1'000'000'000'000'000'007));
  EXPECT_EQ(store->disk().mtime(store->work(27)).value(), 1'000'000'000'000'000'007);
  ASSERT_TRUE(store->capture_pending(27, false, false).value());  // clean now
  const int64_t kept = store->disk().mtime(store->work(27)).value();
  ASSERT_TRUE(store->set_work_mtime(27, 5));
  EXPECT_EQ(store->disk().mtime(store->work(27)).value(), kept);
}

// Kernel numbers of handed-over files stand for their store inodes.
TEST_F(PendingTest, LocalBytesOfAnAliasAreThoseOfItsInode) {
  file(28);
  ASSERT_TRUE(store->write(28, 0, bytes_of("aliased")));
  const uint64_t alias = kKeptBit | 900;
  store->alias(alias, 28, 1);
  EXPECT_EQ(store->local_length(alias).value(), std::optional<uint64_t>(7));
  EXPECT_EQ(text_of(store->read_file(alias, std::nullopt, 0, 3).value()->second), "ali");
}

}  // namespace
}  // namespace ksfs_mount::store
