// Spaces changes and parking: each reason a change waits (a working tree in the volume,
// the mount table, nothing or something else mounted, a busy unmount) leaving the volume
// live; and on real mounts of the stand-in, a renamed Space folder, a failed
// reconfiguration, the one-drive form and parking with what the journal still holds;
// the parked words, the inspection and the count of what the volumes hold.
#include "drive/spaces.h"
#include "drive/volume_testing.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include "base/files/fd.h"
#include "drive/journal_report.h"

namespace ksd::drive {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DriveFixture;
using testing::findmnt;
using testing::read_file;

using SpacesChange = DriveFixture;

// A pending record whose first volume shows two Spaces.
Record two_spaces(Record r) {
  r.volumes[0].folders.push_back({"R3", "Later"});
  return r;
}

TEST_F(SpacesChange, EachReasonToWaitHoldsTheChangeAndKeepsTheVolumeLive) {
  // `on` takes the place of reading the mount table, and `umount_fails`, when not empty, is the
  // error text the unmount ends with.
  struct Row {
    std::string name;
    std::function<kest::Result<std::optional<std::string>>()> on;
    std::string umount_fails;
    bool tree;
    std::string note;
  };
  const std::string resource = "kest-drive://network/" + record.volumes[0].id;
  // The inner lambda keeps its own copy of `what`, so the function stays valid after the call that
  // made it has returned.
  const auto answer = [](std::optional<std::string> what) {
    return [what]() -> kest::Result<std::optional<std::string>> { return what; };
  };
  // The rows follow the order of the checks in `change`, and each passes those before its own.
  // "busy", for example, has no working tree and the right resource mounted, so it gets as far as
  // the unmount.
  const std::vector<Row> rows = {
      {"tree", answer(resource), "", true, "This Space\u2019s volume changes once no turn works in it."},
      {"table", [] () -> kest::Result<std::optional<std::string>> { return kest::fail("read mountinfo: EIO"); }, "",
       false, "This Space\u2019s volume changes once its mount can be checked."},
      {"nothing", answer(std::nullopt), "", false, "This Space\u2019s volume changes once it is found at its folder."},
      {"other", answer("ext4 (/dev/vda)"), "", false,
       "This Space\u2019s volume changes once nothing else is mounted over it."},
      {"busy", answer(resource), "fusermount3: failed to unmount: Device or resource busy", false,
       "This Space\u2019s volume changes once nothing in it is in use."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Makes the volume live anew for each row, so a hold note or back-off left by the row before
    // cannot satisfy the checks.
    live(0);
    drive->pending = two_spaces(record);
    const fs::path point = drive->volumes[0].point;
    const fs::path tree_record = dir.path() / "support" / "filesystem" / "folders" / "T1" / "drive";
    // Without this the working tree of the first row would hold the change in the later ones, and
    // their own reasons would never be reached.
    fs::remove_all(dir.path() / "support" / "filesystem");
    if (row.tree) {
      fs::create_directories(tree_record.parent_path());
      // The record names a path inside the volume, "work" below its mount point, and that is
      // enough for the tree to count as on the drive.
      std::ofstream(tree_record) << (point / "work").string();
    }
    fs::remove(dir.path() / "umount-fails");
    if (!row.umount_fails.empty()) std::ofstream(dir.path() / "umount-fails") << row.umount_fails;
    fs::remove(dir.path() / "umounts");
    auto on = row.on;
    drive->tools.mounted_on = [on](const fs::path&) { return on(); };

    ::testing::internal::CaptureStderr();
    // The fake clock does not move during the run, so the back-off can be compared exactly, as
    // this time plus 30 s.
    const Instant now = fake.clock->now();
    auto done = run(drive->change(0));
    const std::string log = ::testing::internal::GetCapturedStderr();
    // Waiting is reported as success; the note and the back-off on the live volume are what tell
    // it from a finished change.
    ASSERT_TRUE(done) << done.error().chain();
    const Volume& v = drive->volumes[0];
    ASSERT_TRUE(v.live());
    EXPECT_EQ(v.live()->hold_note, row.note);
    EXPECT_EQ(v.live()->change_backoff.until, now + 30s);
    // The record and the pending change both survive, so the same change can be tried again after
    // the back-off.
    EXPECT_EQ(*drive->record, record);
    EXPECT_TRUE(drive->pending);
    // One unmount in the "busy" row and none in the others: each earlier reason stops the change
    // before the mount is touched.
    EXPECT_EQ(testing::lines_of(dir.path() / "umounts").size(), row.umount_fails.empty() ? 0u : 1u);
    if (!row.umount_fails.empty())
      EXPECT_NE(log.find("Kest drive at " + point.string() + " kept its Spaces for now: " + row.umount_fails),
                std::string::npos)
          << log;
  }
}

TEST_F(SpacesChange, NoPendingEntryForTheVolumeChangesNothing) {
  live(0);
  Record wanted = record;
  // Removes the entry with the live volume's id. The pending record still has a volume, so it is
  // the search by id that finds nothing.
  wanted.volumes.erase(wanted.volumes.begin());
  drive->pending = wanted;
  ASSERT_TRUE(run(drive->change(0)));
  EXPECT_TRUE(drive->volumes[0].live());
  // No note, because `change` returns before its first check: a volume the pending record does not
  // name is not waiting for anything.
  EXPECT_FALSE(drive->volumes[0].live()->hold_note);
  EXPECT_FALSE(fs::exists(dir.path() / "umounts"));
}

struct RealSpacesChange : DriveFixture {
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so without the rights to mount neither the fixture's setup
    // nor the test body runs.
    if (!testing::can_mount()) GTEST_SKIP() << "needs root and /dev/fuse";
    DriveFixture::SetUp();
    // The scripts answer the two commands a change needs to succeed; tests that want a failure or
    // an inspection replace or add their own.
    script("configure", "cat > \"$KEST_FAKE_HOST/configured.$1\"\n");
    script("trim", "exit 0\n");
  }
};

TEST_F(RealSpacesChange, ARenamedSpaceFolderMovesTheMountAndReconfiguresTheVolume) {
  mounted(0);
  const std::string id = record.volumes[0].id;
  Record wanted = record;
  // The folder's name is part of the mount point in this form, so a new name means a new folder as
  // well as a new configuration.
  wanted.volumes[0].folders = {{"R1", "Design 2"}};
  drive->pending = wanted;
  extra_points.push_back(base / "Design 2");

  ::testing::internal::CaptureStderr();
  auto done = run(drive->change(0));
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(done) << done.error().chain();

  // The volume shows its new Space folder, mounted again there.
  const Volume& v = drive->volumes[0];
  EXPECT_EQ(v.point, base / "Design 2");
  ASSERT_TRUE(v.live());
  // The first mount was generation 1, so 2 shows that the volume was really mounted again and not
  // just moved in the list.
  EXPECT_EQ(v.generation, 2u);
  EXPECT_FALSE(fs::exists(base / "Design"));
  EXPECT_EQ(findmnt(base / "Design 2"), "fuse.kest kest-drive://network/" + id + "\n");
  // Exactly one unmount, at the old folder: the rename comes after it, when nothing is mounted
  // there any more.
  EXPECT_EQ(testing::lines_of(dir.path() / "umounts"), std::vector<std::string>{"-u " + (base / "Design").string()});
  EXPECT_NE(log.find("Kest drive at " + (base / "Design 2").string() + " now shows 1 Spaces"), std::string::npos) << log;

  // The host tool got the new configuration on its input; the stored entry carries the
  // current sign-in; the wanted record is the drive now.
  VolumeRecord entry = wanted.volumes[0];
  entry.expires_at = drive->token_expires;
  entry.renew_at = drive->token_renew;
  Record stored = record;
  stored.volumes[0] = entry;
  // The expected input is built from the entry with its sign-in times already set, because
  // `change` sets them before it makes the configuration.
  EXPECT_EQ(read_file(host / ("configured." + id)), stored.configuration(entry, "tok-drive-1", false));
  // Comparing whole records also shows that the second volume's entry was left as it was.
  EXPECT_EQ(*drive->record, stored);
  EXPECT_FALSE(drive->pending);
  EXPECT_EQ(testing::python_round_trip(dir.path() / "support" / "drive" / "drive.json"),
            *kest::json::dump(stored.to_json()));
}

TEST_F(RealSpacesChange, AVolumeInUseKeepsItsSpacesForNow) {
  mounted(0);
  const fs::path point = drive->volumes[0].point;
  // An open descriptor on the mount's root makes the kernel refuse the unmount as busy. It has to
  // stay open until the change has run, so it is held by a variable of the test.
  kest::files::Fd held(::open(point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));  // keeps the mount busy
  ASSERT_TRUE(held);
  drive->pending = two_spaces(record);
  ::testing::internal::CaptureStderr();
  auto done = run(drive->change(0));
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(done) << done.error().chain();
  ASSERT_TRUE(drive->volumes[0].live());
  EXPECT_EQ(drive->volumes[0].live()->hold_note, "This Space\u2019s volume changes once nothing in it is in use.");
  EXPECT_EQ(findmnt(point), "fuse.kest kest-drive://network/" + record.volumes[0].id + "\n");
  EXPECT_NE(log.find("Kest drive at " + point.string() + " kept its Spaces for now: "), std::string::npos) << log;
  // Just one word is looked for, because the rest of the text is the unmount tool's own.
  EXPECT_NE(log.find("busy"), std::string::npos) << log;
  EXPECT_EQ(*drive->record, record);
}

TEST_F(RealSpacesChange, AFailedReconfigurationDropsTheWantedRecordAndLeavesTheVolumeToMountAgain) {
  mounted(0);
  // The script quotes the token on purpose: the error goes back to the caller, and its text must
  // come out redacted.
  script("configure", "echo 'the drive is gone for tok-drive-1' >&2; exit 3\n");
  drive->pending = two_spaces(record);
  auto done = run(drive->change(0));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().chain(), "--configure failed: the drive is gone for [redacted]");
  EXPECT_FALSE(drive->pending);
  // The record is saved after the host tool has accepted the configuration, so a refusal leaves
  // the old entry, which the volume can be mounted with again.
  EXPECT_EQ(*drive->record, record);
  const Volume& v = drive->volumes[0];
  EXPECT_FALSE(v.live());
  // No retry time is set, so no back-off stands in the way of the next mount.
  EXPECT_EQ(v.retry(), std::nullopt);
  // "updating" was set before the configuration ran, and the failure does not change it.
  EXPECT_EQ(v.state, "updating");
  EXPECT_EQ(findmnt(v.point), "");
}

TEST_F(RealSpacesChange, TheOneDriveFormTakesTheWantedRecordsFirstVolume) {
  Record one;
  one.workspace = "ws";
  one.api = "http://127.0.0.1:1";
  one.volumes = {VolumeRecord{.id = record.volumes[0].id, .folders = {{"R1", "Design"}, {"R2", "Notes"}}}};
  ASSERT_TRUE(drive->save(one));
  // The fixture starts with two volumes; the list has to match the one-volume record before index
  // 0 is mounted.
  drive->sync_volumes(one);
  mounted(0);
  // One drive mounts at the base folder itself, not in a folder named after a Space, so this
  // change renames nothing.
  EXPECT_EQ(drive->volumes[0].point, base);

  Record wanted = one;
  // The new workspace is taken over with the change, because this form stores the wanted record
  // itself and not the current one with an entry replaced.
  wanted.workspace = "ws2";
  wanted.volumes[0].folders.push_back({"R3", "Later"});
  wanted.volumes.push_back(VolumeRecord{.id = testing::upper_id(), .folders = {{"R4", "Extra"}}});
  drive->pending = wanted;
  auto done = run(drive->change(0));
  ASSERT_TRUE(done) << done.error().chain();

  Record stored = wanted;
  // "Extra" is cut from what is stored: this form has one volume, whatever the wanted record
  // lists.
  stored.volumes = {wanted.volumes[0]};
  stored.volumes[0].expires_at = drive->token_expires;
  stored.volumes[0].renew_at = drive->token_renew;
  EXPECT_EQ(*drive->record, stored);
  ASSERT_EQ(drive->volumes.size(), 1u);
  EXPECT_TRUE(drive->volumes[0].live());
  EXPECT_EQ(findmnt(base), "fuse.kest kest-drive://network/" + one.volumes[0].id + "\n");
  EXPECT_TRUE(drive->pending);  // the wanted record has another volume still
}

TEST_F(RealSpacesChange, AParkedVolumeIsPutAwayWithWhatItStillHoldsCounted) {
  mounted(0);
  const std::string id = record.volumes[0].id;
  // The unknown key "later" must not spoil the inspection, and the three counts differ so that a
  // mix-up between them would be seen.
  script("inspect", "printf '{\"changes\":0,\"recoveryFiles\":3,\"keptFiles\":2,\"size\":4096,\"later\":[1]}'\n");
  // R1 is missing from the Spaces, which selects the words about a Space that is gone; with an
  // empty list the text would speak of the limit instead.
  drive->spaces = {"R2"};
  Record wanted = record;
  wanted.volumes[0].parked = true;
  drive->pending = wanted;
  // Checked beforehand so that the missing mark at the end proves that parking took it away.
  ASSERT_TRUE(drive->marked(id));

  ::testing::internal::CaptureStderr();
  auto done = run(drive->change(0));
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(done) << done.error().chain();

  const VolumeRecord& parked = drive->record->volumes[0];
  EXPECT_TRUE(parked.parked);
  // `recoveryFiles` is stored as `refused` and `keptFiles` as `kept`; the message adds them, 3 + 2
  // = 5 files.
  EXPECT_EQ(parked.refused, 3u);
  EXPECT_EQ(parked.kept, 2u);
  EXPECT_EQ(parked.size, 4096u);
  EXPECT_EQ(drive->record->volumes[1], record.volumes[1]);
  EXPECT_EQ(testing::python_round_trip(dir.path() / "support" / "drive" / "drive.json"),
            *kest::json::dump(drive->record->to_json()));
  const Volume& v = drive->volumes[0];
  EXPECT_FALSE(v.live());
  EXPECT_EQ(v.state, "parked");
  EXPECT_EQ(v.message, "Design is no longer one of your Spaces; this Mac still keeps its data, with 5 files only this "
                       "Mac has.");
  EXPECT_FALSE(drive->marked(id));
  EXPECT_FALSE(fs::exists(base / "Design"));
  EXPECT_EQ(findmnt(base / "Design"), "");
  const auto calls = host_calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "--filesystem --trim " + id), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "--filesystem --inspect " + id), calls.end());
  EXPECT_NE(log.find("Kest drive parked the volume at " + (base / "Design").string()), std::string::npos) << log;
}

TEST_F(RealSpacesChange, ParkingGoesOnWhenTheCacheAndTheCountFail) {
  mounted(0);
  script("trim", "echo 'journal busy' >&2; exit 1\n");
  // The script succeeds but prints no JSON, so the failure comes from reading the output and not
  // from running the tool.
  script("inspect", "echo 'not json'\n");
  Record wanted = record;
  wanted.volumes[0].parked = true;
  drive->pending = wanted;
  ::testing::internal::CaptureStderr();
  auto done = run(drive->change(0));
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(done) << done.error().chain();
  EXPECT_TRUE(drive->record->volumes[0].parked);
  // The 0 was stored before the count was tried, so a failed inspection leaves a complete parked
  // entry.
  EXPECT_EQ(drive->record->volumes[0].kept, 0u);
  EXPECT_EQ(drive->volumes[0].state, "parked");
  // No Space list has been set in this test, so R1 cannot be called gone and the words about the
  // limit are used.
  EXPECT_EQ(drive->volumes[0].message, "only the 10 most recently used Spaces mount on this Mac");
  EXPECT_NE(log.find("Kest drive kept the parked volume's cache: --trim failed: journal busy"), std::string::npos) << log;
  EXPECT_NE(log.find("Kest drive could not count what the parked volume holds: the journal's inspection is unreadable: "),
            std::string::npos)
      << log;
}

TEST(ParkedState, TheWordsSayWhyAndWhatThisComputerStillHolds) {
  struct Row {
    std::vector<Folder> folders;
    uint64_t kept, refused;
    std::vector<std::string> spaces;
    std::string message;
  };
  const std::string recent = "only the 10 most recently used Spaces mount on this Mac";
  // The first three rows have files to report and still get the general words: no Space list, no
  // folder to name, and a Space that is still in the list. The last three differ in the count
  // alone: none, 0 + 1 with the singular "file", and 2 + 3 with the plural.
  const std::vector<Row> rows = {
      {{{"R1", "Design"}}, 2, 3, {}, recent},
      {{}, 2, 3, {"R2"}, recent},
      {{{"R1", "Design"}}, 2, 3, {"R2", "R1"}, recent},
      {{{"R1", "Design"}}, 0, 0, {"R2"}, "Design is no longer one of your Spaces; this Mac still keeps its data."},
      {{{"R1", "Design"}}, 0, 1, {"R2"},
       "Design is no longer one of your Spaces; this Mac still keeps its data, with 1 file only this Mac has."},
      {{{"R1", "Design"}}, 2, 3, {"R2"},
       "Design is no longer one of your Spaces; this Mac still keeps its data, with 5 files only this Mac has."},
  };
  for (const Row& row : rows) {
    VolumeRecord entry{.id = "V", .folders = row.folders, .parked = true, .kept = row.kept, .refused = row.refused};
    auto [word, message] = parked_state(entry, row.spaces);
    EXPECT_EQ(word, "parked");
    EXPECT_EQ(message, row.message);
  }
}

TEST(Inspections, EveryKeyIsOptionalAndOnlyKnownOnesAreChecked) {
  auto full = Inspection::parse(
      R"({"changes":1,"recoveryFiles":2,"keptFiles":3,"size":4,"example":"R1/a.txt","mounted":true,)"
      R"("keptBy":{"R1":3},"keptIdentity":"abc","future":{"x":[1]}})");
  ASSERT_TRUE(full) << full.error().chain();
  EXPECT_EQ(*full, (Inspection{1, 2, 3, 4, "R1/a.txt", true, {{"R1", 3}}, "abc"}));
  auto empty = Inspection::parse("{}");
  ASSERT_TRUE(empty);
  // A missing key leaves the field at its default, so an empty object reads as a volume that holds
  // nothing.
  EXPECT_EQ(*empty, Inspection{});
  // Each text breaks one rule: a negative count, a count given as a string, a repeated key, null
  // for a text, a negative count inside `keptBy`, an array instead of an object, and JSON that
  // ends too early.
  for (const char* bad : {R"({"changes":-1})", R"({"keptFiles":"2"})", R"({"changes":1,"changes":2})",
                          R"({"example":null})", R"({"keptBy":{"R1":-3}})", "[]", "{"}) {
    EXPECT_FALSE(Inspection::parse(bad)) << bad;
  }
}

using HeldFiles = DriveFixture;

TEST_F(HeldFiles, WhatEveryVolumeHoldsIsCountedAndThreePlacesNamed) {
  // `unheld` counts the volumes of the record it is given, so this one of four need not be saved
  // or mounted.
  Record four = record;
  four.volumes.push_back(VolumeRecord{.id = testing::upper_id(), .folders = {{"R3", "Later"}}});
  four.volumes.push_back(VolumeRecord{.id = testing::upper_id(), .folders = {{"R4", "Extra"}}});
  script("inspect", "printf '{\"changes\":1,\"recoveryFiles\":1,\"keptFiles\":1,\"example\":\"R9/a.txt\"}'\n");
  EXPECT_FALSE(*run(drive->unheld(four)));
  ASSERT_TRUE(drive->blocking_files);
  // Changes, recovery files and kept files all count: 3 from each of the four volumes makes 12.
  EXPECT_EQ(drive->blocking_files->first, 12u);
  // The fourth volume adds to the total but is not named, since three places are the most that are
  // listed.
  ASSERT_EQ(drive->blocking_files->second.size(), 3u);
  for (size_t i = 0; i < 3; ++i)
    EXPECT_EQ(drive->blocking_files->second[i], drive->whereabouts(four, four.volumes[i], "R9/a.txt"));
  EXPECT_FALSE(drive->switch_error);

  // Size alone does not block: cached data can be fetched again, and with all three counts missing
  // the result is true and the earlier blocking files are cleared.
  script("inspect", "printf '{\"size\":99}'\n");
  EXPECT_TRUE(*run(drive->unheld(four)));
  EXPECT_FALSE(drive->blocking_files);

  script("inspect", "echo 'no journal' >&2; exit 2\n");
  ::testing::internal::CaptureStderr();
  // The same volumes held nothing a moment ago, but a failed inspection gives false: not knowing
  // is treated like holding files.
  EXPECT_FALSE(*run(drive->unheld(four)));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(drive->switch_error, "what a volume holds on this Mac couldn\u2019t be checked");
  EXPECT_NE(log.find("Kest drive keeps how it shows Spaces for now: --inspect failed: no journal"), std::string::npos)
      << log;
}

}  // namespace
}  // namespace ksd::drive
