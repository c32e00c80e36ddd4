// The status, hold and decision calls: refused saves, kept files and their delivery
// budget, pending work, quota, syncs on the fixture, and held deletions on a network
// mount of the stateful fake. Store rows are written and read back with sqlite3.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "calls/mount.h"
#include "fake_file_service.h"
#include "ksfs.h"
#include "model.h"

namespace {

// Passes on no length and no terminator, so callers give the size themselves. The pointer is good
// as long as the viewed text.
const uint8_t* u8(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    // A writable array, because mkdtemp replaces the six X characters in place.
    char pattern[] = "/tmp/ksfs-status-XXXXXX";
    path = mkdtemp(pattern);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// Runs one SQL text on a database with the sqlite3 program; its output.
std::string sqlite(const std::filesystem::path& db, const std::string& sql) {
  // The SQL sits inside double quotes of the shell, so it must use single quotes and avoid
  // characters the shell expands there. Error output is joined in, so tests that expect an empty
  // answer from an INSERT also see its error message.
  const std::string command = "sqlite3 '" + db.string() + "' \"" + sql + "\" 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), &::pclose);
  std::string out;
  char buf[4096];
  size_t n = 0;
  while (pipe && (n = fread(buf, 1, sizeof buf, pipe.get())) > 0) out.append(buf, n);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The destructor's body destroys the mount before the members go, so the directory is still there
// while the mount shuts down.
struct Fixture {
  TempDir dir;
  KsfsMount* mount = nullptr;
  uint64_t root = 0;
  Fixture() { open(); }
  ~Fixture() { ksfs_mount_destroy(mount); }
  // A separate void function, because the ASSERT macros return from the function they stand in and
  // can't be used in a constructor. Called again after close(), it mounts the same directory with
  // the rows and files written in between.
  void open() {
    const std::string p = dir.path.string();
    ASSERT_EQ(ksfs_fixture_open(u8(p), p.size(), 0, &mount, &root), 0);
  }
  void close() {
    ksfs_mount_destroy(mount);
    // Keeps the destructor from destroying the same mount twice when no open() follows.
    mount = nullptr;
  }
  std::filesystem::path state_db() const { return dir.path / "state" / "state.db"; }
  std::filesystem::path recovery() const { return dir.path / "state" / "recovery"; }
  uint64_t create(const std::string& name) {
    KsfsCreate request{root, u8(name), name.size(), nullptr, 0, 0644, KSFS_KIND_FILE};
    KsfsAttr made{};
    // EXPECT instead of ASSERT, as the function returns a value; after a failure the inode number
    // returned is 0.
    EXPECT_EQ(ksfs_create(mount, &request, &made), 0) << name;
    return made.ino;
  }
  // Writes only the file. The test adds the incident row that names it, and the length given here
  // is what the delivered record must show.
  void keep_in_recovery(const std::string& name, size_t length) {
    std::filesystem::create_directories(recovery());
    std::ofstream(recovery() / name) << std::string(length, 'k');
  }
};

// Owns copies of the texts, because those in a delivered record are borrowed for the callback
// only.
struct Kept {
  int64_t id;
  std::string kind, path, detail;
  uint64_t length;
  int64_t kept_ns;
  bool pointers_set;
};

struct KeptSeen {
  std::vector<Kept> seen;
  // A static function with the collector passed as context, which fits the plain C callback.
  static void add(void* context, const KsfsKeptFile* k) {
    auto text = [](const uint8_t* p, uint64_t n) {
      return n == 0 ? std::string() : std::string(reinterpret_cast<const char*>(p), n);
    };
    static_cast<KeptSeen*>(context)->seen.push_back(
        {k->id, text(k->kind, k->kind_len), text(k->path, k->path_len), text(k->detail, k->detail_len), k->length,
         k->kept_ns, k->kind != nullptr && k->path != nullptr && k->detail != nullptr});
  }
};

TEST(KsfsRefusals, CountTheRefusedSavesAndCutTheFirstSentenceAtACharacter) {
  Fixture f;
  // Starts at 9, like the length, so that the zeros checked below prove the call wrote them.
  uint64_t count = 9;
  size_t length = 9;
  uint8_t buf[1024];
  ASSERT_EQ(ksfs_refusals(f.mount, &count, buf, sizeof buf, &length), 0);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(length, 0u);
  std::vector<uint64_t> inos{f.create("one.txt"), f.create("two.txt"), f.create("\xC3\xBC.txt")};
  // The mount is closed while sqlite3 changes its database, and the rows are seen through a newly
  // opened one.
  f.close();
  for (size_t i = 0; i < inos.size(); ++i) {
    f.keep_in_recovery("refused" + std::to_string(i), 4);
    EXPECT_EQ(sqlite(f.state_db(), "INSERT INTO incidents (kind, ino, generation, recovery_name, detail) VALUES "
                                   "('rejected_write', " +
                                       std::to_string(inos[i]) + ", 1, 'refused" + std::to_string(i) +
                                       "', 'limit exceeded: file size')"),
              "");
  }
  f.open();

  // Newest first: the third file's sentence, whose first character takes two bytes.
  const std::string sentence = "\xC3\xBC.txt wasn't uploaded: it's larger than Kest accepts. The version you saved isn't on Kest.";
  struct Row {
    size_t capacity;
    size_t copied;
  };
  // The first character takes bytes 1 and 2: capacity 1 can't hold it and copies nothing, 2 holds
  // exactly it, and 10 adds eight ASCII bytes. The count stays 3 whatever the capacity.
  for (const Row row : {Row{1024, sentence.size()}, Row{0, 0}, Row{1, 0}, Row{2, 2}, Row{10, 10}}) {
    count = 0;
    length = 99;
    // A null buffer is accepted with capacity 0; with capacity 4 it is refused further down.
    ASSERT_EQ(ksfs_refusals(f.mount, &count, row.capacity == 0 ? nullptr : buf, row.capacity, &length), 0);
    EXPECT_EQ(count, 3u) << row.capacity;
    EXPECT_EQ(length, row.copied) << row.capacity;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf), length), sentence.substr(0, row.copied));
  }
  // A refused save fails one sync of the whole mount, then syncs succeed again.
  EXPECT_EQ(ksfs_sync(f.mount), EIO);
  EXPECT_EQ(ksfs_sync(f.mount), 0);
  // The single EIO above covered the three refusals together: each row is now marked as reported.
  EXPECT_EQ(sqlite(f.state_db(), "SELECT count(*) FROM incidents WHERE reported_mount = 1"), "3");

  // Bad arguments write nothing.
  count = 7;
  length = 7;
  EXPECT_EQ(ksfs_refusals(nullptr, &count, buf, 4, &length), EINVAL);
  EXPECT_EQ(ksfs_refusals(f.mount, nullptr, buf, 4, &length), EINVAL);
  EXPECT_EQ(ksfs_refusals(f.mount, &count, nullptr, 4, &length), EINVAL);
  // 2^63 is one more than a signed 64-bit size can hold, and is refused although the buffer itself
  // is real.
  EXPECT_EQ(ksfs_refusals(f.mount, &count, buf, size_t{1} << 63, &length), EINVAL);
  EXPECT_EQ(ksfs_refusals(f.mount, &count, buf, 4, nullptr), EINVAL);
  EXPECT_EQ(count, 7u);
  EXPECT_EQ(length, 7u);
}

TEST(KsfsKeptFiles, OneCallDeliversAtMostItsBudgetAndCountsThemAll) {
  Fixture f;
  f.close();
  // 200 files with 300-byte paths cost 556 each; a later one with a short path fits.
  for (int i = 1; i <= 201; ++i) f.keep_in_recovery("k" + std::to_string(i), static_cast<size_t>(i));
  // hex() writes two digits per byte, so 150 zero bytes become 300 characters, each replaced by an
  // a. Row i names file k<i>, which is i bytes long and kept at time i, so a delivered record
  // tells which file it came from.
  ASSERT_EQ(sqlite(f.state_db(),
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) INSERT INTO "
                   "incidents (kind, recovery_name, moved, path, kept_ns) SELECT 'unsaved_writes', 'k' || i, 1, "
                   "replace(hex(zeroblob(150)), '0', 'a'), i FROM n; INSERT INTO incidents (kind, recovery_name, "
                   "moved, path, kept_ns) VALUES ('rejected_write', 'k201', 1, 'short', 201)"),
            "");
  f.open();

  KeptSeen kept;
  uint64_t total = 0;
  ASSERT_EQ(ksfs_kept_files(f.mount, 1000, &total, KeptSeen::add, &kept), 0);
  EXPECT_EQ(total, 201u);
  // 58 long paths at 556 leave 520 of the 32768 bytes. The other 142 are passed over, and the
  // short one at 256 + 5 = 261 becomes the 59th.
  ASSERT_EQ(kept.seen.size(), 59u);
  EXPECT_EQ(kept.seen[0].kind, "unsaved_writes");
  EXPECT_EQ(kept.seen[0].path, std::string(300, 'a'));
  EXPECT_EQ(kept.seen[0].length, 1u);
  // Index 57 holding time 58 shows that the long paths came oldest first and without a gap.
  EXPECT_EQ(kept.seen[57].kept_ns, 58);
  EXPECT_EQ(kept.seen[58].path, "short");
  EXPECT_EQ(kept.seen[58].kind, "rejected_write");
  // The short path's record is that of k201, the last file written, with its 201 bytes.
  EXPECT_EQ(kept.seen[58].length, 201u);

  // `most` bounds what is looked at, not the total.
  kept.seen.clear();
  ASSERT_EQ(ksfs_kept_files(f.mount, 3, &total, KeptSeen::add, &kept), 0);
  EXPECT_EQ(kept.seen.size(), 3u);
  EXPECT_EQ(total, 201u);

  // Removing one forgets it: its file and its row go; a second removal finds nothing.
  uint32_t removed = 9;
  // Takes the id and time from the delivered record, as a caller would. After the clear above, the
  // first one seen is k1 again.
  ASSERT_EQ(ksfs_remove_kept(f.mount, kept.seen[0].id, kept.seen[0].kept_ns, &removed), 0);
  EXPECT_EQ(removed, 1u);
  EXPECT_FALSE(std::filesystem::exists(f.recovery() / "k1"));
  EXPECT_EQ(sqlite(f.state_db(), "SELECT count(*) FROM incidents WHERE recovery_name = 'k1'"), "0");
  // The repeated removal succeeds as a call and only reports that nothing was removed.
  ASSERT_EQ(ksfs_remove_kept(f.mount, kept.seen[0].id, kept.seen[0].kept_ns, &removed), 0);
  EXPECT_EQ(removed, 0u);
  // Another time of keeping names another copy.
  ASSERT_EQ(ksfs_remove_kept(f.mount, kept.seen[1].id, kept.seen[1].kept_ns + 1, &removed), 0);
  EXPECT_EQ(removed, 0u);
  EXPECT_TRUE(std::filesystem::exists(f.recovery() / "k2"));
  // The collector isn't cleared here, so it still has the three earlier records; just the total
  // matters now, 201 less the one removed.
  ASSERT_EQ(ksfs_kept_files(f.mount, 1000, &total, KeptSeen::add, &kept), 0);
  EXPECT_EQ(total, 200u);

  EXPECT_EQ(ksfs_kept_files(f.mount, 10, nullptr, KeptSeen::add, &kept), EINVAL);
  EXPECT_EQ(ksfs_kept_files(f.mount, 10, &total, nullptr, &kept), EINVAL);
  EXPECT_EQ(ksfs_remove_kept(f.mount, 1, 1, nullptr), EINVAL);
}

TEST(KsfsKeptFiles, DetailsAreCutAtFiveHundredTwelveBytesOnACharacter) {
  Fixture f;
  f.close();
  for (const char* name : {"d1", "d2", "d3"}) f.keep_in_recovery(name, 3);
  // The two-byte character takes bytes 512 and 513, so a cut at exactly 512 would split it. The
  // whole character has to go, which leaves 511.
  const std::string accented = std::string(511, 'x') + "\xC3\xA9" + "tail";
  // The first detail is 600 ASCII characters and can be cut at exactly 512. The third is NULL, and
  // no row has a path, which covers the absent texts.
  ASSERT_EQ(sqlite(f.state_db(),
                   "INSERT INTO incidents (kind, recovery_name, detail, kept_ns) VALUES ('damaged_spool', 'd1', "
                   "replace(hex(zeroblob(300)), '0', 'x'), 1), ('conflicted_edit', 'd2', '" +
                       accented + "', 2), ('restore_refused', 'd3', NULL, 3)"),
            "");
  f.open();
  KeptSeen kept;
  uint64_t total = 0;
  ASSERT_EQ(ksfs_kept_files(f.mount, 10, &total, KeptSeen::add, &kept), 0);
  ASSERT_EQ(kept.seen.size(), 3u);
  EXPECT_EQ(kept.seen[0].detail, std::string(512, 'x'));
  EXPECT_EQ(kept.seen[1].detail, std::string(511, 'x'));
  EXPECT_EQ(kept.seen[2].kind, "restore_refused");
  // Absent texts arrive with length 0 and pointers that are still set.
  EXPECT_EQ(kept.seen[2].path, "");
  EXPECT_EQ(kept.seen[2].detail, "");
  EXPECT_TRUE(kept.seen[2].pointers_set);
  // The length is the size of the file in the recovery folder, 3 bytes, and doesn't depend on the
  // missing texts.
  EXPECT_EQ(kept.seen[2].length, 3u);
}

TEST(KsfsPending, CountsPendingWorkAndTellsTheQuotaHoldAndTheWriteBacksFailure) {
  Fixture f;
  const uint64_t ino = f.create("made.txt");
  size_t written = 0;
  ASSERT_EQ(ksfs_write(f.mount, ino, 0, u8("bytes"), 5, &written), 0);
  ASSERT_EQ(ksfs_sync(f.mount), 0);
  uint64_t count = 0;
  // Both flags start at 9, a value the call never writes, so a flag left untouched would fail the
  // checks.
  uint32_t failing = 9, update_required = 9;
  ASSERT_EQ(ksfs_pending(f.mount, &count, &failing, &update_required), 0);
  // The fixture has no service: the create and the write stay pending.
  EXPECT_GE(count, 2u);
  EXPECT_EQ(failing, 0u);
  EXPECT_EQ(update_required, 0u);
  // Set by hand on the engine, as the fixture has no service that could fail. Clearing it further
  // down must bring the flag back to 0, so the flag follows the present state.
  f.mount->fs->reason().set(std::string("the service is unavailable"));
  ASSERT_EQ(ksfs_pending(f.mount, &count, &failing, &update_required), 0);
  EXPECT_EQ(failing, 1u);
  f.mount->fs->reason().set(std::nullopt);
  ASSERT_EQ(ksfs_pending(f.mount, &count, &failing, &update_required), 0);
  EXPECT_EQ(failing, 0u);

  uint32_t held = 9;
  ASSERT_EQ(ksfs_quota_held(f.mount, &held), 0);
  EXPECT_EQ(held, 0u);
  // Places the hold directly in the store, which ksfs_quota_held reads anew on each call.
  ASSERT_TRUE(f.mount->store->hold_for_quota("quota exceeded", 1));
  ASSERT_EQ(ksfs_quota_held(f.mount, &held), 0);
  EXPECT_EQ(held, 1u);
  // Reads the hold's text from the database itself, showing that the hold is stored there while
  // the mount is open.
  EXPECT_EQ(sqlite(f.state_db(), "SELECT detail FROM quota_hold"), "quota exceeded");
  ASSERT_TRUE(f.mount->store->release_quota());
  ASSERT_EQ(ksfs_quota_held(f.mount, &held), 0);
  EXPECT_EQ(held, 0u);

  // Each output pointer is left out in turn, since the call needs all three.
  EXPECT_EQ(ksfs_pending(f.mount, nullptr, &failing, &update_required), EINVAL);
  EXPECT_EQ(ksfs_pending(f.mount, &count, nullptr, &update_required), EINVAL);
  EXPECT_EQ(ksfs_pending(f.mount, &count, &failing, nullptr), EINVAL);
  EXPECT_EQ(ksfs_quota_held(nullptr, &held), EINVAL);
  EXPECT_EQ(ksfs_sync(nullptr), EINVAL);
  EXPECT_EQ(ksfs_sync_remote(nullptr), EINVAL);
  EXPECT_EQ(ksfs_sync_writes(nullptr), EINVAL);
}

TEST(KsfsRulesNote, IsEmptyWithoutNotesAndRefusesBadBuffers) {
  Fixture f;
  uint8_t buf[16];
  size_t length = 9;
  // An empty note is a success with length 0, not an error. The length starts at 9 to show that it
  // is written.
  ASSERT_EQ(ksfs_rules_note(f.mount, buf, sizeof buf, &length), 0);
  EXPECT_EQ(length, 0u);
  // A null buffer is refused as soon as its capacity isn't 0, even though there would be nothing
  // to copy.
  EXPECT_EQ(ksfs_rules_note(f.mount, nullptr, 3, &length), EINVAL);
  EXPECT_EQ(ksfs_rules_note(f.mount, buf, sizeof buf, nullptr), EINVAL);
}

// ---- a network mount of the stateful fake ----

struct Service {
  TempDir seed;
  std::unique_ptr<fake_file_service::FakeFileService> fake;
  Service() {
    // Ten files of ten bytes each; the held burst must later report exactly 10 files and 100
    // bytes.
    for (int i = 0; i < 10; ++i) std::ofstream(seed.path / ("f" + std::to_string(i))) << "0123456789";
    auto model = std::make_shared<fake_file_service::Model>();
    // The model is filled before the service starts with it, so the first mount already finds the
    // files.
    EXPECT_TRUE(model->seed(seed.path));
    fake_file_service::Options options;
    options.model = model;
    options.token = "secret";
    auto started = fake_file_service::FakeFileService::start(options);
    EXPECT_TRUE(started);
    fake = std::move(*started);
  }
};

struct Network {
  TempDir drive;
  KsfsMount* mount = nullptr;
  uint64_t root = 0;
  // The constructor can only use EXPECT, so a failed open doesn't stop the test; the test must
  // check that mount isn't null before using it.
  explicit Network(const std::string& origin, uint32_t delete_guard) {
    // Binding the repository at "/" makes the volume's root the repository's root, so the seeded
    // files lie directly under `root`.
    const std::string path = drive.path.string(), bindings = R"([{"path":"/","workspace":"ws","repository":"repo"}])";
    EXPECT_EQ(ksfs_network_open(u8(path), path.size(), u8(origin), origin.size(), u8(bindings), bindings.size(),
                                u8("secret"), 6, 1.0, nullptr, 0, nullptr, 0, 0, delete_guard, 0, &mount, &root),
              0);
  }
  ~Network() { ksfs_mount_destroy(mount); }
};

// Keeps the repository's text beside the record, because the pointer inside the copied record is
// only good during the callback.
struct Holds {
  std::vector<std::pair<KsfsDeleteHold, std::string>> seen;
  static void add(void* context, const KsfsDeleteHold* hold) {
    static_cast<Holds*>(context)->seen.emplace_back(
        *hold, std::string(reinterpret_cast<const char*>(hold->repository), hold->repository_len));
  }
};

TEST(KsfsDeleteHolds, AnEmptiedFolderIsHeldUntilAnsweredOnce) {
  // Declared before the mount, so it is destroyed after it: the service is still running while the
  // mount shuts down.
  Service service;
  Network n(service.fake->origin(), 1);
  ASSERT_NE(n.mount, nullptr);
  Holds holds;
  uint64_t files = 9, waiting = 9;
  ASSERT_EQ(ksfs_delete_holds(n.mount, &files, &waiting, Holds::add, &holds), 0);
  EXPECT_TRUE(holds.seen.empty());
  EXPECT_EQ(files, 0u);
  EXPECT_EQ(waiting, 0u);
  // A sync with nothing pending ends at once.
  EXPECT_EQ(ksfs_sync_remote(n.mount), 0);

  // Emptying a binding's root of ten files holds the burst.
  ASSERT_EQ(ksfs_list(n.mount, n.root), 0);
  for (int i = 0; i < 10; ++i) {
    const std::string name = "f" + std::to_string(i);
    ASSERT_EQ(ksfs_remove(n.mount, n.root, u8(name), name.size(), 0, 1), 0) << name;
  }
  ASSERT_EQ(ksfs_delete_holds(n.mount, &files, &waiting, Holds::add, &holds), 0);
  // Ten separate removals must end up in one hold, not in ten.
  ASSERT_EQ(holds.seen.size(), 1u);
  // These names refer into holds.seen, so it must not grow while they are in use. The later call
  // that passes the same collector is refused before a callback could add to it.
  const auto& [hold, repository] = holds.seen[0];
  EXPECT_EQ(hold.files, 10u);
  EXPECT_EQ(hold.bytes, 100u);
  EXPECT_EQ(hold.restoring, 0u);
  EXPECT_EQ(files, 10u);
  const std::filesystem::path db = n.drive.path / "state" / "state.db";
  // The expected repository is read from the database, as the delivered text must be the stored
  // identifier.
  EXPECT_EQ(repository, sqlite(db, "SELECT repo_id FROM delete_holds"));

  // A stale answer changes nothing: another repository, another number.
  std::string other = repository;
  // Changes one character to another it can't already be, so the text keeps its length and is sure
  // to differ.
  other[0] = other[0] == 'a' ? 'b' : 'a';
  uint32_t applied = 9;
  ASSERT_EQ(ksfs_decide_deletes(n.mount, hold.id, u8(other), other.size(), 1, &applied), 0);
  EXPECT_EQ(applied, 0u);
  // Here the repository is right and the number wrong, the other half of the match that
  // ksfs_decide_deletes requires.
  ASSERT_EQ(ksfs_decide_deletes(n.mount, hold.id + 1, u8(repository), repository.size(), 1, &applied), 0);
  EXPECT_EQ(applied, 0u);
  // Both stale answers asked for a restore; the state would have changed had either one been
  // applied.
  EXPECT_EQ(sqlite(db, "SELECT state FROM delete_holds"), "held");
  // The answer applies once.
  ASSERT_EQ(ksfs_decide_deletes(n.mount, hold.id, u8(repository), repository.size(), 0, &applied), 0);
  EXPECT_EQ(applied, 1u);
  // The same answer again returns 0 and applies nothing, so a caller may repeat it without an
  // error.
  ASSERT_EQ(ksfs_decide_deletes(n.mount, hold.id, u8(repository), repository.size(), 0, &applied), 0);
  EXPECT_EQ(applied, 0u);

  // A lone 0xFF byte is never valid UTF-8, so the repository is refused as an argument instead of
  // being treated as a stale answer.
  EXPECT_EQ(ksfs_decide_deletes(n.mount, hold.id, u8("\xFF"), 1, 0, &applied), EINVAL);
  EXPECT_EQ(ksfs_decide_deletes(n.mount, hold.id, nullptr, 0, 0, &applied), EINVAL);
  EXPECT_EQ(ksfs_decide_deletes(n.mount, hold.id, u8(repository), repository.size(), 0, nullptr), EINVAL);
  EXPECT_EQ(ksfs_delete_holds(n.mount, &files, &waiting, nullptr, nullptr), EINVAL);
  EXPECT_EQ(ksfs_delete_holds(n.mount, nullptr, &waiting, Holds::add, &holds), EINVAL);
}

}  // namespace
