// Refusals, incidents and kept files on a real store, read back with sqlite3 and
// sha256sum.
#include <gtest/gtest.h>

#include "store/namespace/drive_test_support.h"

namespace ksfs_mount::store {
namespace {

using testing::Drive;
using testing::sha256_file;
using testing::sql;
using namespace std::chrono_literals;

// The span borrows the text's bytes, so the text must outlive the call that uses it.
std::span<const uint8_t> bytes_of(std::string_view text) {
  return std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

std::string n(uint64_t value) { return std::to_string(value); }

// The texts are spelled out here and not taken from the code, because they are stored in
// databases: a renamed or reordered one must fail this test.
TEST(Incidents, EveryKindReadsBackAsItsText) {
  const std::vector<std::string_view> texts{"unreferenced_capture", "unsaved_writes",  "missing_spool",
                                            "damaged_spool",        "rejected_write",  "conflicted_edit",
                                            "restore_refused"};
  ASSERT_EQ(incident_texts().size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(incident_text(static_cast<IncidentKind>(i)), texts[i]);
    EXPECT_EQ(parse_incident_kind(texts[i]), static_cast<IncidentKind>(i));
  }
  // Near misses: empty, wrong case, a trailing space and a bare prefix. Parsing does no trimming,
  // case folding or prefix matching.
  for (std::string_view other : {"", "Rejected_write", "rejected_write ", "rejected"})
    EXPECT_EQ(parse_incident_kind(other), std::nullopt) << other;
}

// Follows one unsaved file through set_aside and checks the row, the dirty mark and the bytes on
// disk.
TEST(KeptFiles, SettingAWorkingCopyAsideKeepsItsBytesUnderTheIncidentsName) {
  Drive d;
  auto file = d.store->create(d.root, "a.txt", Kind::file(), 0644);
  ASSERT_TRUE(file);
  ASSERT_TRUE(d.store->write(*file, 0, bytes_of("unsaved\n")));
  // Taken before the move, because the working copy is gone from work/ afterwards.
  const std::string digest = sha256_file(d.folders.state / "work" / n(*file));
  ASSERT_TRUE(d.store->set_aside(*file));
  // The store is new, so the first incident has id 1 and the name is that id, a dash and the
  // inode.
  const std::string name = "1-" + n(*file);
  EXPECT_EQ(d.state("SELECT kind, ino, source, recovery_name, moved, kept_ns IS NOT NULL FROM incidents;"),
            "unsaved_writes|" + n(*file) + "|work/" + n(*file) + "|" + name + "|1|1\n");
  EXPECT_EQ(d.state("SELECT count(*) FROM dirty;"), "0\n");
  EXPECT_FALSE(std::filesystem::exists(d.folders.state / "work" / n(*file)));
  EXPECT_EQ(sha256_file(d.folders.state / "recovery" / name), digest);
  EXPECT_FALSE(*d.store->is_dirty(*file));
}

// Each text breaks one part of the accepted shape: "spool/1" has no generation, "work/1.base"
// isn't a plain number, "work/01" has a leading zero, and the others leave work/ or never start
// there.
TEST(KeptFiles, ASourceOfAnotherShapeIsNeverMoved) {
  Drive d;
  for (std::string source : {"work/../../outside", "spool/1", "work/1.base", "recovery/1", "work/01", "/etc"}) {
    SCOPED_TRACE(source);
    auto locked = d.store->lock();
    EXPECT_FALSE(d.store->to_recovery(locked, source, false, std::nullopt));
  }
  // Zero rows shows that the source is checked before the INSERT, so a refused source leaves no
  // unfinished move behind.
  EXPECT_EQ(d.state("SELECT count(*) FROM incidents;"), "0\n");
}

// Covers the order of the list, its limit, dismissal by id and time, and the rows the list leaves
// out.
TEST(KeptFiles, ListingIsOldestFirstAndDismissingNeedsTheListedTime) {
  Drive d;
  // Three unreferenced captures kept at two times; the tie goes by id.
  std::vector<std::string> digests;
  // Makes spool/41.1, 42.1 and 43.1, which become incidents 1, 2 and 3. The clock moves only
  // before the third, so the first two start with the same kept_ns.
  for (int i = 1; i <= 3; ++i) {
    const auto path = d.folders.state / "spool" / (n(40 + i) + ".1");
    { std::ofstream(path) << "bytes " << i << "\n"; }
    digests.push_back(sha256_file(path));
    if (i == 3) d.clock.advance(1s);
    auto locked = d.store->lock();
    ASSERT_TRUE(d.store->to_recovery(locked, "spool/" + n(40 + i) + ".1", false, std::nullopt));
  }
  // Puts incident 1 five nanoseconds after incident 2 while 3 stays a second later, so the order
  // is 2, 1, 3. A list sorted by id alone would fail the checks below.
  ASSERT_EQ(d.state("UPDATE incidents SET kept_ns = kept_ns + 5 WHERE id = 1;"), "");
  EXPECT_EQ(*d.store->kept_count(), 3);
  // A limit of 2 must drop incident 3, the newest, and keep the two oldest.
  auto two = d.store->kept_files(2);
  ASSERT_TRUE(two) << two.error().display();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].id, 2);
  EXPECT_EQ((*two)[1].id, 1);
  EXPECT_EQ((*two)[0].kind, IncidentKind::UnreferencedCapture);
  // "bytes 2" and its newline make 8 bytes.
  EXPECT_EQ((*two)[0].length, 8u);
  EXPECT_EQ(sha256_file(d.folders.state / "recovery" / "2-42.1"), digests[1]);

  // A wrong time answers false and removes nothing; the listed one removes the file.
  EXPECT_FALSE(*d.store->dismiss_kept(2, (*two)[0].kept_ns + 1));
  EXPECT_TRUE(std::filesystem::exists(d.folders.state / "recovery" / "2-42.1"));
  EXPECT_TRUE(*d.store->dismiss_kept(2, (*two)[0].kept_ns));
  EXPECT_FALSE(std::filesystem::exists(d.folders.state / "recovery" / "2-42.1"));
  EXPECT_EQ(d.state("SELECT recovery_name IS NULL, acknowledged FROM incidents WHERE id = 2;"), "1|1\n");
  // The time is right, but the row no longer has a recovery name, so nothing matches.
  EXPECT_FALSE(*d.store->dismiss_kept(2, (*two)[0].kept_ns));  // already dismissed
  EXPECT_EQ(*d.store->kept_count(), 2);

  // A file gone from recovery/ is left out of the list; a row naming no plain file too.
  std::filesystem::remove(d.folders.state / "recovery" / "1-41.1");
  // Joined to recovery/, this name would lead to the store's own database.
  ASSERT_EQ(d.state("UPDATE incidents SET recovery_name = '../state.db' WHERE id = 3;"), "");
  EXPECT_TRUE(d.store->kept_files(10)->empty());
  // The row's real time is passed so that the false answer comes from the check of the name and
  // not from a time that doesn't match.
  const int64_t kept_3 = std::stoll(d.state("SELECT kept_ns FROM incidents WHERE id = 3;"));
  EXPECT_FALSE(*d.store->dismiss_kept(3, kept_3));
  // The database is still there, so the name was turned down before any removal.
  EXPECT_TRUE(std::filesystem::exists(d.folders.state_db()));
}

// The row meets every condition of the list's query, so it is the unknown kind that fails the
// read.
TEST(KeptFiles, AnUnknownKindFailsTheListingAsADatabaseError) {
  Drive d;
  ASSERT_EQ(d.state("INSERT INTO incidents (kind, recovery_name, moved, kept_ns) VALUES ('odd', '1-2', 1, 5);"),
            "");
  auto listed = d.store->kept_files(10);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), Error::Kind::Db);
  // Columns count from 0, and `kind` is the second one selected.
  EXPECT_NE(listed.error().display().find("column 1"), std::string::npos) << listed.error().display();
}

// A file in the root with one capture per text, two seconds apart so none supersedes.
struct Saved {
  uint64_t ino = 0;
  // In the order of the texts given, so generations[0] is the oldest capture.
  std::vector<uint64_t> generations;
};
// The checks are EXPECT because ASSERT returns no value and can't be used in a function that
// returns one.
Saved saved_file(Drive& d, const std::string& name, std::vector<std::string_view> texts) {
  Saved out;
  auto ino = d.store->create(d.root, name, Kind::file(), 0644);
  EXPECT_TRUE(ino);
  out.ino = *ino;
  for (auto text : texts) {
    // Emptied first so that each capture holds exactly its own text and no tail of a longer one
    // before it.
    EXPECT_TRUE(d.store->truncate(*ino, 0));
    EXPECT_TRUE(d.store->write(*ino, 0, bytes_of(text)));
    auto captured = d.store->capture_pending(*ino, true, false);
    EXPECT_TRUE(captured && *captured);
    out.generations.push_back((*captured)->generation);
    d.clock.advance(2s);
  }
  return out;
}

// Checks whole sentences, built from a reason and one of three endings.
TEST(Refusals, EachReasonAndClosingSentence) {
  const std::string kept = " It's kept only on this computer until you change or remove it.";
  const std::string waits =
      " It's kept only on this computer until you change or remove it, and a newer version from elsewhere waits "
      "until then.";
  const std::string gone = " The version you saved isn't on Kest.";
  struct Case {
    std::string detail;
    bool kept, waits;
    std::string text;
  };
  // The size text is found in the middle of a detail, "another client" alone is too short for the
  // changed-elsewhere reason, and the last case shows that size wins over "not found". An empty
  // detail falls back to the general reason.
  const std::vector<Case> cases{
      {"FAILED_PRECONDITION: limit exceeded: file size 9 > 8", true, false,
       "a.txt wasn't uploaded: it's larger than Kest accepts." + kept},
      {"node not found", false, false, "a.txt wasn't uploaded: it was removed elsewhere." + gone},
      {"another client changed", true, true, "a.txt wasn't uploaded: it was changed elsewhere first." + waits},
      {"another client", false, false, "a.txt wasn't uploaded: Kest refused it." + gone},
      {"", true, false, "a.txt wasn't uploaded: Kest refused it." + kept},
      {"limit exceeded: file size; not found", false, false,
       "a.txt wasn't uploaded: it's larger than Kest accepts." + gone},
  };
  for (const Case& c : cases) EXPECT_EQ((Refusal{"a.txt", c.detail, 1, c.kept, c.waits}.display()), c.text);
}

// A file in a folder of the root, with captures of each text.
Saved saved_in_folder(Drive& d, uint64_t& dir, std::vector<std::string_view> texts) {
  auto made = d.store->create(d.root, "dir", Kind::directory(), 0755);
  EXPECT_TRUE(made);
  dir = *made;
  Saved out;
  auto ino = d.store->create(dir, "a.txt", Kind::file(), 0644);
  EXPECT_TRUE(ino);
  out.ino = *ino;
  for (auto text : texts) {
    EXPECT_TRUE(d.store->truncate(*ino, 0));
    EXPECT_TRUE(d.store->write(*ino, 0, bytes_of(text)));
    auto captured = d.store->capture_pending(*ino, true, false);
    EXPECT_TRUE(captured && *captured);
    out.generations.push_back((*captured)->generation);
    d.clock.advance(2s);
  }
  return out;
}

// Refuses two generations of one file in turn, then checks the rows, the single report and one
// failure for each barrier scope.
TEST(Refusals, ARefusalInPlaceIsReportedOnceAndFailsOneBarrierOfEachScope) {
  Drive d;
  uint64_t dir = 0;
  const Saved f = saved_in_folder(d, dir, {"one\n", "two\n"});
  ASSERT_EQ(f.generations.size(), 2u);
  const std::string g1 = n(f.generations[0]), g2 = n(f.generations[1]);
  ASSERT_TRUE(d.store->refuse(f.ino, f.generations[0], "another client changed it"));
  ASSERT_TRUE(d.store->refuse(f.ino, f.generations[1], "limit exceeded: file size 4"));
  // The second refusal makes the first generation reclaimable.
  EXPECT_EQ(d.state("SELECT generation, phase, admission_id IS NULL, batch IS NULL FROM generations WHERE ino = " +
                    n(f.ino) + " ORDER BY generation;"),
            g1 + "|reclaimable|1|1\n" + g2 + "|refused|1|1\n");
  // Both incidents remain although only the second generation keeps its bytes. Nothing was moved,
  // so recovery_name is NULL, and `moved` reads 1: there is no unfinished move in these rows.
  EXPECT_EQ(d.state("SELECT kind, generation, barrier_dir, path, moved, recovery_name IS NULL FROM incidents ORDER "
                    "BY id;"),
            "rejected_write|" + g1 + "|" + n(dir) + "|dir/a.txt|1|1\nrejected_write|" + g2 + "|" + n(dir) +
                "|dir/a.txt|1|1\n");
  // Two incidents but one refusal: the first one's generation is no longer refused and it has no
  // recovery name, so the query leaves it out.
  auto refusals = d.store->refusals();
  ASSERT_TRUE(refusals) << refusals.error().display();
  ASSERT_EQ(refusals->size(), 1u);
  EXPECT_EQ((*refusals)[0].display(),
            "a.txt wasn't uploaded: it's larger than Kest accepts. It's kept only on this computer until you "
            "change or remove it.");
  EXPECT_EQ(*d.store->kept_bytes(f.ino), f.generations[1]);
  // Once the file is written again, the working copy is what it shows.
  ASSERT_TRUE(d.store->write(f.ino, 0, bytes_of("x")));
  EXPECT_EQ(*d.store->kept_bytes(f.ino), std::nullopt);

  // Each scope fails once: the two refusals share one fsync of each kind.
  EXPECT_FALSE(*d.store->take_barrier(Barrier::File, d.root));
  EXPECT_TRUE(*d.store->take_barrier(Barrier::File, f.ino));
  EXPECT_FALSE(*d.store->take_barrier(Barrier::File, f.ino));
  EXPECT_TRUE(*d.store->take_barrier(Barrier::Directory, dir));
  EXPECT_FALSE(*d.store->take_barrier(Barrier::Directory, dir));
  EXPECT_TRUE(*d.store->take_barrier(Barrier::Mount, std::nullopt));
  EXPECT_FALSE(*d.store->take_barrier(Barrier::Mount, std::nullopt));
  EXPECT_EQ(d.state("SELECT DISTINCT reported_file, reported_dir, reported_mount FROM incidents;"), "1|1|1\n");
}

// The first kinds are ones the barrier statements don't list, so none of their rows may fail a
// sync, whether asked with the lock or through take_barrier_now.
TEST(Refusals, IncidentsThatFailNoBarrier) {
  Drive d;
  for (std::string_view kind : {"unreferenced_capture", "unsaved_writes", "restore_refused", "odd"})
    ASSERT_EQ(d.state("INSERT INTO incidents (kind, ino, barrier_dir) VALUES ('" + std::string(kind) + "', 5, 6);"),
              "");
  EXPECT_FALSE(*d.store->take_barrier(Barrier::File, 5));
  EXPECT_FALSE(*d.store->take_barrier(Barrier::Directory, 6));
  EXPECT_FALSE(*d.store->take_barrier(Barrier::Mount, std::nullopt));
  // The barrier of a sync that waited for nothing answers from the committed rows alike.
  const auto now = [&](Barrier scope, std::optional<uint64_t> value) {
    return *d.store->take_barrier_now(scope, value);
  };
  EXPECT_FALSE(now(Barrier::File, 5));
  EXPECT_FALSE(now(Barrier::Directory, 6));
  EXPECT_FALSE(now(Barrier::Mount, std::nullopt));
  // Every round uses up all three flags of both its rows, so the next kind starts with nothing
  // left to report.
  for (std::string_view kind : {"missing_spool", "damaged_spool", "conflicted_edit"}) {
    SCOPED_TRACE(kind);
    ASSERT_EQ(d.state("INSERT INTO incidents (kind, ino, barrier_dir) VALUES ('" + std::string(kind) + "', 5, 6);"),
              "");
    // The first row is taken by take_barrier and the second by take_barrier_now, which shows that
    // the two agree. The second row is inserted from outside the store, so the read-only
    // connection must see a commit made elsewhere.
    EXPECT_TRUE(*d.store->take_barrier(Barrier::File, 5));
    EXPECT_TRUE(*d.store->take_barrier(Barrier::Directory, 6));
    EXPECT_TRUE(*d.store->take_barrier(Barrier::Mount, std::nullopt));
    ASSERT_EQ(d.state("INSERT INTO incidents (kind, ino, barrier_dir) VALUES ('" + std::string(kind) + "', 5, 6);"),
              "");
    EXPECT_TRUE(now(Barrier::File, 5));
    EXPECT_FALSE(now(Barrier::File, 5));
    EXPECT_TRUE(now(Barrier::Directory, 6));
    EXPECT_TRUE(now(Barrier::Mount, std::nullopt));
    EXPECT_FALSE(now(Barrier::Mount, std::nullopt));
  }
}

// A file with one generation refused in place has its next one rejected. The rejection must move
// both to recovery/, since neither stays as the local version.
TEST(Refusals, RejectingAfterARefusalKeepsBothGenerations) {
  Drive d;
  const Saved f = saved_file(d, "a.txt", {"two\n", "three\n"});
  const auto spool = [&](uint64_t g) { return d.folders.state / "spool" / (n(f.ino) + "." + n(g)); };
  // Both digests are taken while the captures are still in the spool; they are compared with the
  // files in recovery/ later.
  const std::string older = sha256_file(spool(f.generations[0]));
  const std::string newer = sha256_file(spool(f.generations[1]));
  ASSERT_TRUE(d.store->refuse(f.ino, f.generations[0], "STORAGE_REFUSED"));
  // Uses up the first refusal's file barrier, so that the rows below can show whether the flag is
  // carried over.
  ASSERT_TRUE(d.store->take_barrier(Barrier::File, f.ino));
  ASSERT_TRUE(d.store->reject(f.ino, f.generations[1], "not found"));

  const std::string suffix1 = "-" + n(f.ino) + "." + n(f.generations[0]);
  const std::string suffix2 = "-" + n(f.ino) + "." + n(f.generations[1]);
  // Three rows: 1 is the refusal in place, now acknowledged and without a name; 2 is the same
  // generation recorded as moved, with reported_file already 1; 3 is the newly rejected
  // generation, still to fail a file barrier.
  EXPECT_EQ(d.state("SELECT id, generation, acknowledged, recovery_name IS NULL, reported_file FROM incidents "
                    "ORDER BY id;"),
            "1|" + n(f.generations[0]) + "|1|1|1\n2|" + n(f.generations[0]) + "|0|0|1\n3|" +
                n(f.generations[1]) + "|0|0|0\n");
  EXPECT_EQ(d.state("SELECT recovery_name, source, moved, kept_ns IS NOT NULL FROM incidents WHERE id > 1;"),
            "2" + suffix1 + "|spool/" + n(f.ino) + "." + n(f.generations[0]) + "|1|1\n3" + suffix2 + "|spool/" +
                n(f.ino) + "." + n(f.generations[1]) + "|1|1\n");
  // The name is the incident's id followed by the inode and generation, so both files keep
  // distinct names in recovery/.
  EXPECT_EQ(sha256_file(d.folders.state / "recovery" / ("2" + suffix1)), older);
  EXPECT_EQ(sha256_file(d.folders.state / "recovery" / ("3" + suffix2)), newer);
  EXPECT_EQ(d.state("SELECT count(*) FROM generations WHERE ino = " + n(f.ino) + "; SELECT count(*) FROM spool;"),
            "0\n0\n");
  // The kept refusal already failed its file barrier; the rejection fails one more.
  EXPECT_TRUE(*d.store->take_barrier(Barrier::File, f.ino));
  EXPECT_FALSE(*d.store->take_barrier(Barrier::File, f.ino));
  // Incidents 2 and 3 belong to one file, so only 3, the newest, is reported. It has a recovery
  // name, so `kept` is false and the sentence says that the saved version isn't there any more.
  auto refusals = *d.store->refusals();
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_FALSE(refusals[0].kept);
  EXPECT_EQ(refusals[0].display(), "a.txt wasn't uploaded: it was removed elsewhere. The version you saved isn't on Kest.");
  EXPECT_EQ(*d.store->kept_count(), 2);
}

// Shows which refused files release_kept moves, judged by the repository they belong to.
TEST(Refusals, KeepingRefusedBytesOfFilesOutsideTheServedRepositories) {
  Drive d;
  const Saved f = saved_file(d, "a.txt", {"kept\n"});
  // kept_nodes leaves out files without a node_id, so one is set by hand.
  ASSERT_EQ(d.state("UPDATE items SET node_id = 'n-a' WHERE ino = " + n(f.ino) + ";"), "");
  ASSERT_TRUE(d.store->refuse(f.ino, f.generations[0], ""));
  EXPECT_EQ(*d.store->kept_nodes("r"), (std::vector<std::pair<uint64_t, std::string>>{{f.ino, "n-a"}}));
  EXPECT_TRUE(d.store->kept_nodes("other")->empty());
  // The file is in "r", so serving "r" moves nothing. Serving only "s" puts it outside, and its
  // bytes go to recovery/.
  ASSERT_TRUE(d.store->release_kept({"r"}));
  EXPECT_EQ(*d.store->kept_count(), 0);
  ASSERT_TRUE(d.store->release_kept({"s"}));
  EXPECT_EQ(*d.store->kept_count(), 1);
  // The refusal in place is acknowledged, and a second incident carries the recovery name.
  EXPECT_EQ(d.state("SELECT acknowledged, recovery_name IS NULL FROM incidents ORDER BY id;"), "1|1\n0|0\n");
  EXPECT_TRUE(d.store->kept_nodes("r")->empty());
}

// Gives captures up with and without an earlier incident; either way one incident per generation
// remains.
TEST(Refusals, GivingACaptureUpRecordsOneIncident) {
  Drive d;
  const Saved f = saved_file(d, "a.txt", {"lost\n"});
  const uint64_t g = f.generations[0];
  // The incident's detail is written only for a generation with an admission_id.
  ASSERT_EQ(d.state("UPDATE generations SET admission_id = 'adm' WHERE ino = " + n(f.ino) + ";"), "");
  ASSERT_EQ(d.state("INSERT INTO incidents (kind, ino, generation) VALUES ('conflicted_edit', " + n(f.ino) + ", " +
                    n(g) + ");"),
            "");
  // The generation already has a conflicted_edit incident, so no missing_spool one is added. The
  // capture itself is still reclaimed, in the rows and on disk.
  ASSERT_TRUE(d.store->drop_capture(f.ino, g, IncidentKind::MissingSpool));
  EXPECT_EQ(d.state("SELECT kind FROM incidents;"), "conflicted_edit\n");
  EXPECT_EQ(d.state("SELECT count(*) FROM generations; SELECT count(*) FROM spool;"), "0\n0\n");
  EXPECT_FALSE(std::filesystem::exists(d.folders.state / "spool" / (n(f.ino) + "." + n(g))));

  const Saved e = saved_file(d, "b.txt", {"damaged\n"});
  ASSERT_EQ(d.state("UPDATE generations SET admission_id = 'adm' WHERE ino = " + n(e.ino) + ";"), "");
  ASSERT_TRUE(d.store->drop_capture(e.ino, e.generations[0], IncidentKind::DamagedSpool));
  // Repeated on purpose: the generation is gone after the first call, so the second must succeed
  // and add no row.
  ASSERT_TRUE(d.store->drop_capture(e.ino, e.generations[0], IncidentKind::DamagedSpool));
  EXPECT_EQ(d.state("SELECT kind, barrier_dir, detail FROM incidents WHERE ino = " + n(e.ino) + ";"),
            "damaged_spool|" + n(d.root) + "|the service still expects its upload\n");
}

// Keeps one refused save in place and changes only what the cache shows, to find when a newer
// version counts as waiting.
TEST(Refusals, ANewerVersionFromElsewhereWaitsBehindKeptBytes) {
  Drive d;
  d.complete("root");
  d.entry("n-a", "root", "a.txt", 1, ", admission_id", ", 'adm1'");
  const uint64_t a = d.find(d.root, "a.txt");
  ASSERT_NE(a, 0u);
  // The published version's bytes become the working copy's base.
  ASSERT_TRUE(d.store->start_base(a));
  // The working copy starts from version adm1, the version the first case still finds in the
  // cache.
  ASSERT_TRUE(d.store->set_base(a, "adm1"));
  ASSERT_TRUE(d.store->write(a, 0, bytes_of("mine\n")));
  auto captured = d.store->capture_pending(a, true, false);
  ASSERT_TRUE(captured && *captured);
  ASSERT_TRUE(d.store->refuse(a, (*captured)->generation, "another client changed it"));
  // Checks for exactly one refusal before reading it, so a failed call gives false instead of
  // reading past an empty list.
  const auto waits = [&] {
    auto refusals = d.store->refusals();
    EXPECT_TRUE(refusals && refusals->size() == 1u);
    return refusals && refusals->size() == 1u && (*refusals)[0].newer_waits;
  };
  struct Case {
    const char* name;
    std::string cache_sql;
    bool waits;
  };
  // The cases build on each other and depend on this order. The fourth adds a published generation
  // at 50 that the cache hasn't reached, so adm2 no longer counts; the fifth moves the entry to
  // 50, and the same adm2 counts again.
  const std::vector<Case> cases{
      {"the cache shows the same version", "", false},
      {"the cache shows another version", "UPDATE entries SET admission_id = 'adm2';", true},
      {"the cache shows no version", "UPDATE entries SET admission_id = NULL;", true},
      {"the cache lags what this mount published", "UPDATE entries SET admission_id = 'adm2';", false},
      {"the cache caught up", "UPDATE entries SET listed_seq = 50;", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.cache_sql.empty()) d.cache(c.cache_sql);
    if (std::string_view(c.name) == "the cache lags what this mount published") {
      // The lock lives only in this block; it must be released before waits(), because refusals()
      // takes it.
      auto locked = d.store->lock();
      ASSERT_TRUE(locked->state.exec("INSERT INTO generations (ino, generation, length, phase, repo_seq) VALUES (" +
                                     n(a) + ", 90, 0, 'ready', 50)"));
    }
    EXPECT_EQ(waits(), c.waits);
  }
}

// The incident and its flags are untouched by the removal; the file drops out because the view has
// no place for it and so no name to report.
TEST(Refusals, AFileTheViewNoLongerShowsIsNotReported) {
  Drive d;
  const Saved f = saved_file(d, "a.txt", {"one\n"});
  ASSERT_TRUE(d.store->refuse(f.ino, f.generations[0], ""));
  ASSERT_EQ(d.store->refusals()->size(), 1u);
  ASSERT_TRUE(d.store->remove(d.root, "a.txt", false));
  EXPECT_TRUE(d.store->refusals()->empty());
}

// A repeated answer must not bring back a barrier that has already failed once.
TEST(Refusals, ALateOrRepeatedRefusalRecordsNothing) {
  Drive d;
  const Saved f = saved_file(d, "a.txt", {"one\n"});
  ASSERT_TRUE(d.store->refuse(f.ino, f.generations[0], "STORAGE_REFUSED"));
  ASSERT_TRUE(d.store->take_barrier(Barrier::Mount, std::nullopt));
  // The dump is the whole database as text, so the comparison catches a change in any table and
  // not just in incidents.
  const std::string dump = d.state(".dump");
  ASSERT_TRUE(d.store->refuse(f.ino, f.generations[0], "STORAGE_REFUSED"));  // repeated
  ASSERT_TRUE(d.store->refuse(f.ino, f.generations[0] + 5, "STORAGE_REFUSED"));  // never captured
  EXPECT_EQ(d.state(".dump"), dump);
  EXPECT_FALSE(*d.store->take_barrier(Barrier::Mount, std::nullopt));
}

// While a file is open its refused bytes must stay in the spool, even though the rows already
// record the move.
TEST(Refusals, KeepingTheBytesOfAnOpenFileWaitsForItsLastClose) {
  Drive d;
  const Saved f = saved_file(d, "a.txt", {"open\n"});
  const std::string spool = n(f.ino) + "." + n(f.generations[0]);
  const std::string digest = sha256_file(d.folders.state / "spool" / spool);
  ASSERT_TRUE(d.store->refuse(f.ino, f.generations[0], ""));
  // Counts as an open handle until closed() below, which finishes the waiting move.
  d.store->opened(f.ino);
  const std::vector<uint64_t> inodes{f.ino};
  ASSERT_TRUE(d.store->recover_kept(inodes));
  // The rows are durable first; the bytes stay while the file is open.
  EXPECT_EQ(d.state("SELECT id, acknowledged, moved, recovery_name FROM incidents ORDER BY id;"),
            "1|1|1|\n2|0|0|2-" + spool + "\n");
  EXPECT_TRUE(std::filesystem::exists(d.folders.state / "spool" / spool));
  ASSERT_TRUE(d.store->closed(f.ino));
  // The last close does what finish_move does elsewhere: moved becomes 1, kept_ns is set, and the
  // bytes appear in recovery/ unchanged.
  EXPECT_EQ(d.state("SELECT moved, kept_ns IS NOT NULL FROM incidents WHERE id = 2;"), "1|1\n");
  EXPECT_FALSE(std::filesystem::exists(d.folders.state / "spool" / spool));
  EXPECT_EQ(sha256_file(d.folders.state / "recovery" / ("2-" + spool)), digest);
}

// Makes single disk operations fail and checks that the rows still allow the work to be completed.
// It opens the store itself because it needs a disk with injected faults.
TEST(KeptFiles, DiskFailuresLeaveTheRowsSayingWhatRemains) {
  kest::async::FakeClock clock;
  testing::Folders f;
  auto faults = std::make_shared<DiskFaults>();
  // The test keeps its own pointer to the faults, so it can add them while the store is running.
  auto opened = Store::open(std::make_shared<RealDisk>(clock, faults), f.state, f.cache);
  ASSERT_TRUE(opened) << opened.error().display();
  auto store = *opened;
  const auto spool = f.state / "spool" / "7.1";
  { std::ofstream(spool) << "orphan\n"; }
  const std::string digest = sha256_file(spool);

  // The rename fails: the row is there, not yet moved, and the bytes stay.
  faults->fail(DiskOp::rename, "/1-7.1");
  {
    auto locked = store->lock();
    EXPECT_FALSE(store->to_recovery(locked, "spool/7.1", false, std::nullopt));
  }
  // The row was committed before the rename was tried, so it survives the failure with moved = 0
  // and both names.
  EXPECT_EQ(sql(f.state_db(), "SELECT kind, source, recovery_name, moved FROM incidents;"),
            "unreferenced_capture|spool/7.1|1-7.1|0\n");
  EXPECT_EQ(sha256_file(spool), digest);
  // kept_ns is set only when a move finishes, so this one isn't counted yet.
  EXPECT_EQ(*store->kept_count(), 0);
  // Finishing from the row completes the move.
  {
    auto locked = store->lock();
    // The arguments are the ones stored in the row. The rename works this time because the fault
    // was used up by the call it failed.
    ASSERT_TRUE(store->finish_move(locked, 1, "spool/7.1", "1-7.1"));
  }
  EXPECT_EQ(sha256_file(f.state / "recovery" / "1-7.1"), digest);

  // A length that cannot be read fails the listing; a removal that fails keeps the row.
  faults->fail(DiskOp::len, "/1-7.1");
  auto listed = store->kept_files(10);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), Error::Kind::Io);
  // The same call succeeds now, so the failed one changed nothing.
  const auto kept = store->kept_files(10);
  ASSERT_TRUE(kept && kept->size() == 1u);
  faults->fail(DiskOp::remove, "/1-7.1");
  // A failed removal answers false, not an error, and the row below keeps its name and stays
  // unacknowledged. That is why the second dismissal with the same id and time can succeed.
  EXPECT_FALSE(*store->dismiss_kept(1, (*kept)[0].kept_ns));
  EXPECT_EQ(sql(f.state_db(), "SELECT recovery_name, acknowledged FROM incidents;"), "1-7.1|0\n");
  EXPECT_TRUE(*store->dismiss_kept(1, (*kept)[0].kept_ns));
  EXPECT_FALSE(std::filesystem::exists(f.state / "recovery" / "1-7.1"));
}

}  // namespace
}  // namespace ksfs_mount::store
