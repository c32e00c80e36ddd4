// Retired journals through the scripted host tool: inspections read strictly, journals
// that still upload or stay mounted, kept files behind their confirmation key, removals
// that fail, the record zeroed before each removal and dropped after it, and the bytes
// of drive.json checked with python3's json.
#include "drive/retired.h"
#include "drive/drive_testing.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include "base/async/runtime.h"
#include "base/async/test_support.h"
#include "base/files/temporary_directory.h"
#include "drive/drive.h"

namespace ksd::drive {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using namespace std::chrono_literals;

// kA sorts before kB ("0" before "7"), which lets a test tell sorting by id apart from the order
// in the record.
const std::string kA = "0B7E3C54-2F1A-4C9D-8E6F-123456789ABC";
const std::string kB = "7D1C2B3A-0000-4000-8000-00000000BEEF";
// drive.json of the test drive up to its volumes.
const std::string kHead =
    "{\"workspace\":\"ws\",\"api\":\"https://files.example\",\"client_key\":\"\",\"per_space\":true,\"volumes\":";

// Both times are non-zero so that the zeroing before a removal shows up in drive.json.
VolumeRecord volume(const std::string& id, std::vector<Folder> folders) {
  VolumeRecord v;
  v.id = id;
  v.folders = std::move(folders);
  v.expires_at = 1'900'000'000'000;
  v.renew_at = 1'800'000'000'000;
  return v;
}

TEST(RetiredInspection, ReadsEveryKeyAndRefusesWrongTypesAndTwiceGivenKeys) {
  // "keptBy" is given with R2 first and lands in a std::map, so its order in the text does not
  // matter. The unknown key "other" is skipped.
  auto full = Inspection::parse(
      "{\"status\":0,\"changes\":1,\"recoveryFiles\":2,\"keptFiles\":3,\"size\":4,\"example\":\"R1/a\","
      "\"mounted\":true,\"keptBy\":{\"R2\":1,\"R1\":2},\"keptIdentity\":\"abc\",\"other\":[1]}");
  ASSERT_TRUE(full) << full.error().chain();
  EXPECT_EQ(full->changes, 1u);
  EXPECT_EQ(full->recovery_files, 2u);
  EXPECT_EQ(full->kept_files, 3u);
  EXPECT_EQ(full->size, 4u);
  EXPECT_EQ(full->example, "R1/a");
  EXPECT_TRUE(full->mounted);
  EXPECT_EQ(full->kept_by, (std::map<std::string, uint64_t>{{"R1", 2}, {"R2", 1}}));
  EXPECT_EQ(full->kept_identity, "abc");

  // No key is required: an empty object reads as a journal with no changes, no kept files and no
  // mount.
  auto empty = Inspection::parse("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->changes + empty->kept_files, 0u);
  EXPECT_FALSE(empty->example || empty->kept_identity || empty->mounted);

  // A null "example" is refused although a missing one is fine. The last entry is 2^64, one more
  // than uint64_t holds.
  for (const char* bad : {"", "not json", "[]", "{\"changes\":\"3\"}", "{\"changes\":-1}", "{\"changes\":1,\"changes\":2}",
                          "{\"mounted\":1}", "{\"keptBy\":[]}", "{\"keptBy\":{\"R1\":true}}", "{\"example\":null}",
                          "{\"keptFiles\":18446744073709551616}"}) {
    auto read = Inspection::parse(bad);
    ASSERT_FALSE(read) << bad;
      }
}

TEST(RetiredSpaces, NamesTheSpacesOfKeptFiles) {
  kest::files::TemporaryDirectory dir = *kest::files::TemporaryDirectory::create("drive-spaces-");
  Drive drive = *Drive::open(dir.path(), "/no/KestHost", dir.path() / "Kest");
  // The map walks its keys as R1, R2, R9 whatever the order they are written in. R9 belongs to no
  // folder in the rows, so it shows which fallback applies.
  Inspection by;
  by.kept_by = {{"R2", 1}, {"R9", 1}, {"R1", 1}};
  struct Row {
    const char* name;
    std::vector<Folder> folders;
    Inspection inspection;
    std::vector<std::string> spaces;
  } rows[] = {
      {"by repository, in byte order", {{"R1", "Design"}, {"R2", "Notes"}}, by, {"Design", "Notes", "Kest"}},
      {"one folder names every repository", {{"R1", "Design"}}, by, {"Design", "Design", "Design"}},
      {"nothing by repository, one folder", {{"R1", "Design"}}, {}, {"Design"}},
      {"nothing by repository, the folder of no repository", {{"R1", "Design"}, {"", "Shared"}}, {}, {"Shared"}},
      {"nothing by repository, two folders", {{"R1", "Design"}, {"R2", "Notes"}}, {}, {"Kest"}},
  };
  // Repeated names are expected here: with one folder, three repositories give "Design" three
  // times. remove_journals drops the repeats when it gathers the Spaces.
  for (const Row& row : rows)
    EXPECT_EQ(drive.spaces_of(volume(kA, row.folders), row.inspection), row.spaces) << row.name;
}

// Runs a Drive in a temporary folder against a fake host program. Each host command is a shell
// script written into `host`, where the program's calls are also logged, so a test steers a
// retirement by writing files and then checks the calls, the log and drive.json.
struct Retired : ::testing::Test {
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    // An ofstream does not create missing folders, so this must come before the first script is
    // written.
    fs::create_directories(host_dir());
    ::setenv("KEST_FAKE_HOST", host_dir().c_str(), 1);
    // Each volume's inspection comes from "inspect-ID"; "remove" succeeds unless a
    // "refuse-ID" file gives its words, and keeps a copy of drive.json as it was then.
    script("inspect", "cat \"$dir/inspect-$1\"\n");
    // The copy is made before the refusal is looked for, so a refused removal leaves one as well.
    script("remove",
           "cp '" + (support() / "drive" / "drive.json").string() + "' \"$dir/record-at-remove-$1\"\n"
           "if [ -f \"$dir/refuse-$1\" ]; then cat \"$dir/refuse-$1\" >&2; exit 1; fi\n");
  }
  // The environment belongs to the whole process and would otherwise carry over into later tests.
  void TearDown() override { ::unsetenv("KEST_FAKE_HOST"); }

  fs::path support() const { return dir.path() / "support"; }
  fs::path host_dir() const { return dir.path() / "host"; }
  void script(const std::string& name, const std::string& text) { std::ofstream(host_dir() / name) << text; }
  // The JSON is plain data that the "inspect" script prints, though it is written with the same
  // helper.
  void inspection(const std::string& id, const std::string& json) { script("inspect-" + id, json); }
  // The log grows over all runs of one test, so a test that compares it whole either retires once
  // or removes the file in between.
  std::string calls() const { return read_file(host_dir() / "calls"); }
  std::string record_text() const { return read_file(support() / "drive" / "drive.json"); }

  Drive open(std::vector<VolumeRecord> volumes, fs::path host = KEST_FAKE_HOST_PROGRAM) {
    fs::create_directories(support());
    Drive drive = *Drive::open(support(), std::move(host), support() / "Kest");
    Record record;
    record.workspace = "ws";
    record.api = "https://files.example";
    record.per_space = true;
    record.volumes = std::move(volumes);
    // EXPECT rather than ASSERT, because a fatal assertion returns void and cannot stand in a
    // function that returns a Drive.
    EXPECT_TRUE(drive.save(record));
    return drive;
  }

  // The retirement and what it logged.
  std::pair<kest::Result<Retirement>, std::string> retire(Drive& drive, std::optional<std::string> key = {}) {
    ::testing::internal::CaptureStderr();
    // block_on returns once the retirement has ended, so the captured text holds all that it
    // logged.
    auto result = runtime->block_on(drive.remove_journals(std::move(key)));
    return {std::move(result), ::testing::internal::GetCapturedStderr()};
  }

  kest::files::TemporaryDirectory dir = *kest::files::TemporaryDirectory::create("drive-retired-");
  std::unique_ptr<kest::async::Runtime> runtime = *kest::async::Runtime::create({.workers = 2});
};

TEST_F(Retired, AJournalWithUnpublishedChangesRemovesNothing) {
  Drive drive = open({volume(kA, {{"R1", "Design"}}), volume(kB, {{"R2", "Notes"}})});
  // This journal alone could be removed. It stays because the second one is inspected before
  // anything goes.
  inspection(kA, "{\"changes\":0,\"recoveryFiles\":0,\"keptFiles\":0}");
  inspection(kB, "{\"changes\":3,\"recoveryFiles\":0,\"keptFiles\":0}");
  const std::string before = record_text();
  auto [result, log] = retire(drive);
  ASSERT_TRUE(result) << result.error().chain();
  EXPECT_EQ(result->kind, Retirement::Kind::uploads);
  EXPECT_EQ(calls(), "--filesystem --inspect " + kA + "\n--filesystem --inspect " + kB + "\n");
  EXPECT_EQ(record_text(), before);

  // Recovery files hold it back the same way.
  inspection(kB, "{\"recoveryFiles\":1}");
  // The counts missing from this JSON read as 0, so the one recovery file alone makes the sum
  // non-zero.
  EXPECT_EQ(retire(drive).first->kind, Retirement::Kind::uploads);
  EXPECT_EQ(record_text(), before);
}

TEST_F(Retired, KeptFilesWaitForTheKeyThatNamesThem) {
  // Record order B then A: the key is sorted by volume id, removals go in record order.
  Drive drive = open({volume(kB, {{"R2", "Notes"}}), volume(kA, {{"R1", "Design"}})});
  drive.spaces = {"R1", "R2"};
  inspection(kA, "{\"keptFiles\":2,\"keptBy\":{\"R1\":2},\"keptIdentity\":\"id-a\",\"example\":\"R1/Docs/a.txt\"}");
  inspection(kB, "{\"keptFiles\":1,\"keptBy\":{\"R2\":1},\"keptIdentity\":\"id-b\",\"example\":\"R2/.Trashes/1/b\"}");
  // kA comes first although kB leads the record. Each part is the id, the number of kept files and
  // the identity from the inspection above.
  const std::string key = kA + ":2:id-a," + kB + ":1:id-b";
  const std::string before = record_text();

  // No key and a wrong key must end alike: the answer carries the right key, and the record's text
  // is unchanged.
  for (std::optional<std::string> wrong : {std::optional<std::string>(), std::optional<std::string>("other")}) {
    auto [result, log] = retire(drive, wrong);
    ASSERT_TRUE(result) << result.error().chain();
    EXPECT_EQ(result->kind, Retirement::Kind::kept);
    EXPECT_EQ(result->key, key);
    // Two files from kA and one from kB.
    EXPECT_EQ(result->kept, 3u);
    EXPECT_EQ(result->spaces, (std::vector<std::string>{"Design", "Notes"}));
    // The repository at the head of each example is replaced by its folder's name, while a path
    // under ".Trashes" becomes a sentence about the Trash.
    EXPECT_EQ(result->whereabouts, (std::vector<std::string>{"~/Kest/Design/Docs/a.txt",
                                                             "files from ~/Kest/Notes in the Trash (empty the Trash)"}));
    EXPECT_EQ(calls().find("--remove"), std::string::npos);
    EXPECT_EQ(record_text(), before);
  }

  auto [removed, log] = retire(drive, key);
  ASSERT_TRUE(removed) << removed.error().chain();
  EXPECT_EQ(removed->kind, Retirement::Kind::removed);
  // The log also holds the inspections of the two refused rounds, so the removals are searched for
  // instead of comparing the whole text. Finding both as one string also shows that no other host
  // call came between them.
  const std::string c = calls();
  EXPECT_NE(c.find("--filesystem --remove " + kB + " --discard-kept id-b\n--filesystem --remove " + kA +
                   " --discard-kept id-a\n"),
            std::string::npos)
      << c;
  // Each volume's sign-in times were zeroed on disk before its journal went, and it was
  // dropped after.
  EXPECT_EQ(testing::python_round_trip(host_dir() / ("record-at-remove-" + kB)),
            kHead + "[{\"id\":\"" + kB + "\",\"folders\":[{\"repository\":\"R2\",\"name\":\"Notes\"}],\"expires_at\":0,"
                "\"renew_at\":0},{\"id\":\"" + kA + "\",\"folders\":[{\"repository\":\"R1\",\"name\":\"Design\"}],"
                "\"expires_at\":1900000000000,\"renew_at\":1800000000000}]}");
  // By the second removal kB has left the record and kA's times are zero; the copy made at the
  // first removal still had them.
  EXPECT_EQ(testing::python_round_trip(host_dir() / ("record-at-remove-" + kA)),
            kHead + "[{\"id\":\"" + kA + "\",\"folders\":[{\"repository\":\"R1\",\"name\":\"Design\"}],\"expires_at\":0,"
                "\"renew_at\":0}]}");
  EXPECT_EQ(testing::python_round_trip(support() / "drive" / "drive.json"),
            kHead + "[]}");
  // Dropping the last volume leaves a record with an empty list, not an absent record. The ASSERT
  // guards the dereference that follows.
  ASSERT_TRUE(drive.record);
  EXPECT_TRUE(drive.record->volumes.empty());
}

TEST_F(Retired, JournalsWithoutKeptFilesAreRemovedPlainly) {
  Drive drive = open({volume(kA, {{"R1", "Design"}})});
  // An identity is given but no kept files, so the removal must go without "--discard-kept": the
  // count decides, not the identity.
  inspection(kA, "{\"changes\":0,\"keptFiles\":0,\"keptIdentity\":\"zeros\",\"mounted\":false}");
  auto [result, log] = retire(drive);
  ASSERT_TRUE(result) << result.error().chain();
  EXPECT_EQ(result->kind, Retirement::Kind::removed);
  EXPECT_EQ(calls(), "--filesystem --inspect " + kA + "\n--filesystem --remove " + kA + "\n");
  EXPECT_TRUE(drive.record->volumes.empty());
}

TEST_F(Retired, InspectionsThatFailOrDoNotReadLeaveEverything) {
  Drive drive = open({volume(kA, {{"R1", "Design"}}), volume(kB, {{"R2", "Notes"}})});
  const std::string before = record_text();
  struct Row {
    const char* name;
    std::string script;  // the inspect command's
    std::string log;
  } rows[] = {
      {"not JSON", "echo 'not json'",
       "Kest drive couldn't check a journal: the journal's inspection is unreadable: invalid JSON"},
      {"a wrong type", "echo '{\"changes\":\"3\"}'",
       "Kest drive couldn't check a journal: the journal's inspection is unreadable: "},
      {"the tool fails", "echo 'journal locked' >&2; exit 2",
       "Kest drive couldn't check a journal: --inspect failed: journal locked\n"},
  };
  for (const Row& row : rows) {
    // Replaces the fixture's script, so every inspection in this row ends the same way whatever
    // the volume.
    script("inspect", row.script + "\n");
    // Starts the log anew, so that the comparison below sees this row's calls only.
    fs::remove(host_dir() / "calls");
    auto [result, log] = retire(drive);
    ASSERT_TRUE(result) << row.name;
    // A failed inspection is an outcome and not an error: the Result holds a value, and the reason
    // goes to the log.
    EXPECT_EQ(result->kind, Retirement::Kind::unchecked) << row.name;
    // A substring search, since the second row gives only the start of the message and leaves out
    // the parser's own words.
    EXPECT_NE(log.find(row.log), std::string::npos) << row.name << ": " << log;
    EXPECT_EQ(calls(), "--filesystem --inspect " + kA + "\n") << row.name;  // the rest not inspected
    EXPECT_EQ(record_text(), before) << row.name;
  }
}

TEST_F(Retired, ARefusedRemovalKeepsTheRestAndRedactsTheSignIn) {
  Drive drive = open({volume(kA, {{"R1", "Design"}}), volume(kB, {{"R2", "Notes"}})});
  // The drive's own sign-in, which the refusal below repeats. The refusal also quotes a bearer
  // token the drive was not given, so both forms of redaction are exercised.
  drive.token = "secret-token-1";
  inspection(kA, "{}");
  inspection(kB, "{}");
  script("refuse-" + kB, "still mounted with secret-token-1 and Bearer abc.def\n");
  auto [result, log] = retire(drive);
  ASSERT_TRUE(result) << result.error().chain();
  // The outcome is `unchecked` even though the first volume was already removed; it does not mean
  // that nothing happened.
  EXPECT_EQ(result->kind, Retirement::Kind::unchecked);
  EXPECT_NE(log.find("Kest drive keeps a retired volume's journal: --remove failed: still mounted with [redacted] "
                     "and Bearer [redacted]\n"),
            std::string::npos)
      << log;
  // Looks through the whole log, so the token may not turn up outside the expected line either.
  EXPECT_EQ(log.find("secret-token-1"), std::string::npos);
  // The first journal is gone and its volume dropped; the second stays, its sign-in zeroed.
  EXPECT_EQ(testing::python_round_trip(support() / "drive" / "drive.json"),
            kHead + "[{\"id\":\"" + kB + "\",\"folders\":[{\"repository\":\"R2\",\"name\":\"Notes\"}],\"expires_at\":0,"
                "\"renew_at\":0}]}");
}

TEST_F(Retired, NothingToDoWithoutARecordOrAHostTool) {
  fs::create_directories(support());
  {
    // No drive.json has been saved here yet, so the Drive opens without a record and there is
    // nothing to retire.
    Drive none = *Drive::open(support(), KEST_FAKE_HOST_PROGRAM, support() / "Kest");
    EXPECT_EQ(retire(none).first->kind, Retirement::Kind::removed);
  }
  // Now there is a record with a volume but an empty host path, which is the other half of the
  // same early return.
  Drive drive = open({volume(kA, {{"R1", "Design"}})}, "");
  auto [result, log] = retire(drive);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->kind, Retirement::Kind::removed);
  // The fake program was not started at all, and the volume stays recorded although the outcome
  // reads `removed`.
  EXPECT_FALSE(fs::exists(host_dir() / "calls"));
  EXPECT_EQ(drive.record->volumes.size(), 1u);
}

TEST_F(Retired, AJournalStillMountedIsLookedAtFourTimesASecondApart) {
  Drive drive = open({volume(kA, {{"R1", "Design"}})});
  inspection(kA, "{\"mounted\":true}");
  // Used instead of the fixture's runtime, so the waits between looks follow a clock the test
  // moves by hand.
  kest::async::testing::FakeRuntime fake;
  const auto start = fake.clock->now();
  // block_on holds its thread until the task ends, so it runs on another one while this thread
  // advances the clock.
  auto running = std::async(std::launch::async, [&] { return fake.rt().block_on(drive.remove_journals({})); });
  // Time moves a second at a time, well inside a tool run's deadline, until it ends.
  while (running.wait_for(20ms) != std::future_status::ready) fake.clock->advance(1s);
  auto result = running.get();
  ASSERT_TRUE(result) << result.error().chain();
  EXPECT_EQ(result->kind, Retirement::Kind::unchecked);
  const std::string inspect = "--filesystem --inspect " + kA + "\n";
  // One first look and three retries, with no removal after them.
  EXPECT_EQ(calls(), inspect + inspect + inspect + inspect);
  // At least 3 s, not exactly: the clock also moves while the tool is running, when no wait
  // between looks is pending.
  EXPECT_GE(fake.clock->now() - start, 3s);
}

TEST_F(Retired, TheRealHostToolRetiresAVolumeThatHasNoJournalHere) {
  // The real KestHost, with the drive file system beside it, in a home of its own.
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
  const fs::path home = dir.path() / "home";
  fs::create_directories(home);
  const char* was = std::getenv("HOME");
  // Copied at once, because the pointer from getenv may no longer hold the old value after setenv.
  const std::string saved = was ? was : "";
  ::setenv("HOME", home.c_str(), 1);
  Drive drive = open({volume(kA, {{"R1", "Design"}})}, KEST_HOST_PROGRAM);
  auto [result, log] = retire(drive);
  // A HOME that was set is put back before the first ASSERT, which would return from the test
  // early.
  if (was) ::setenv("HOME", saved.c_str(), 1);
  ASSERT_TRUE(result) << result.error().chain();
  // The tool must accept both the inspection and the removal of a volume without a journal, or the
  // outcome would be `unchecked` and the volume would stay recorded.
  EXPECT_EQ(result->kind, Retirement::Kind::removed) << log;
  EXPECT_EQ(testing::python_round_trip(support() / "drive" / "drive.json"), kHead + "[]}");
}

}  // namespace
}  // namespace ksd::drive
