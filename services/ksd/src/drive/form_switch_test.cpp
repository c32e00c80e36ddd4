// The change of the drive's form, on the fake clock against the scripted host tool: the
// texts a wanted change waits with; files held only here stopping it before any eject; a
// "--remove" that fails part way; and, on volumes the mount channel's stand-in mounts, a
// change to one drive and back through the drive's passes and an eject whose close the
// host tool never reports.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "drive/shown.h"
#include "drive/shown_view.h"
#include "drive/volume_testing.h"
#include "log/line.h"

namespace ksd::drive {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kest::async::testing::eventually;
using testing::findmnt;

// Spelled out here because `target_phrase` in form_switch.cpp is local to that file; the two texts
// must stay equal word for word, or each waiting text checked below stops matching.
constexpr std::string_view kOneDrive = "Every Space moves into one drive";

// Sets up a drive whose stored record has a volume per Space, and in `one` the record of the
// single drive it can change to. A test starts a change by putting `one` into `drive->pending`.
struct FormSwitch : testing::DriveFixture {
  void SetUp() override {
    DriveFixture::SetUp();
    script("follow", testing::kFollowStatusScript);
    // With these answers a change goes through: the inspection reports no held files and each
    // removal succeeds. Tests that need the change to stop write the "inspect" or "remove" script
    // again.
    script("inspect", "printf '{}'\n");
    script("remove", "exit 0\n");
    script("configure", "cat > \"$KEST_FAKE_HOST/configured.$1\"\n");
    one.workspace = "ws";
    one.api = record.api;
    one.per_space = false;
    // Both times are nonzero on purpose: `switch_now` stores the wanted record with them set to 0,
    // which a test could not tell apart if they started at 0.
    one.volumes = {VolumeRecord{.id = testing::upper_id(),
                                .folders = {{"R1", "Design"}, {"R2", "Notes"}},
                                .expires_at = 1'700'000'000'000,
                                .renew_at = 1'600'000'000'000}};
  }
  // Waits until volume `i`'s follow subscription carries a status with `pending`.
  bool seen(size_t i, uint64_t pending) {
    // Status lines arrive through the background follow task, so this polls. It looks the volume
    // up again on each try and needs a line that carried a status, since a line without one leaves
    // `value->second` empty.
    return eventually([&] {
      const Live* live = drive->volumes[i].live();
      if (!live) return false;
      auto value = live->follow.value();
      return value && value->second && value->second->pending == pending;
    });
  }
  // Returns the last word of each recorded call of `command`, in call order: "--filesystem
  // --remove ID" gives "ID". The blank after the command in the prefix leaves out calls without an
  // argument. The list covers the whole test, so later checks include earlier calls.
  std::vector<std::string> calls_of(const std::string& command) {
    std::vector<std::string> out;
    for (const std::string& call : host_calls())
      if (call.starts_with("--filesystem " + command + " ")) out.push_back(call.substr(call.rfind(' ') + 1));
    return out;
  }
  // A working tree recorded on the drive, at `where`.
  void tree_at(const fs::path& where) {
    // `trees_on_drive` counts a tree from this record alone; the working tree's own directory need
    // not exist.
    const fs::path file = dir.path() / "support" / "filesystem" / "folders" / "T1" / "drive";
    fs::create_directories(file.parent_path());
    std::ofstream(file) << where.string();
  }

  Record one;
};

TEST_F(FormSwitch, AWaitingChangeShowsWhyOnTheLiveVolumes) {
  // One reason to wait and the text it must give. Each row needs at least one thing that keeps
  // `switch_form` from trying: pending uploads, a tree on the drive, a running back-off or no
  // sign-in. Otherwise the change itself would run. `pending0` must repeat the number in
  // `status0`, because the test waits for that number before it goes on.
  struct Row {
    std::string name;
    std::string status0;  // volume 0's status, with `pending0`; volume 1 has nothing pending
    uint64_t pending0;
    bool backoff, tree, token;
    std::optional<std::pair<uint64_t, std::vector<std::string>>> blocking;
    std::optional<std::string> error;
    bool per_space_target;
    std::string text;
  };
  const std::string design = "~/Kest/Design/a.txt", notes = "~/Kest/Notes/b.txt";
  // The rows also fix which reason wins. "deletions" sets a blocking file too, yet only the
  // deletions are named, as `switch_waiting` looks for held deletions first. "three files" gives a
  // count of 3 with two paths: the count and the listed paths are independent, and the text prints
  // both as they are.
  const std::vector<Row> rows = {
      {"uploading", R"("pending":2)", 2, false, false, true, std::nullopt, std::nullopt, false,
       " once nothing is uploading and no turn works in ~/Kest."},
      {"a tree", R"("pending":0)", 0, false, true, true, std::nullopt, std::nullopt, false,
       " once nothing is uploading and no turn works in ~/Kest."},
      {"one file", R"("pending":0)", 0, true, false, true, std::make_pair(uint64_t{1}, std::vector{design}), std::nullopt,
       false,
       " once you move out of ~/Kest, or delete, the 1 file Kest keeps only on this Mac or couldn\u2019t upload: " +
           design + "."},
      {"three files and the last try", R"("pending":0)", 0, true, false, true,
       std::make_pair(uint64_t{3}, std::vector{design, notes}), "a journal couldn\u2019t be removed", false,
       " once you move out of ~/Kest, or delete, the 3 files Kest keeps only on this Mac or couldn\u2019t upload: " +
           design + ", " + notes + ". The last try stopped: a journal couldn\u2019t be removed."},
      {"deletions", R"("pending":0,"holds":[{"id":1,"repository":"R1","files":1,"bytes":1,"state":"held"}])", 0, false,
       false, false, std::make_pair(uint64_t{1}, std::vector{design}), std::nullopt, false,
       " once you answer the deletions waiting in ~/Kest."},
      {"a volume per Space elsewhere", R"("pending":1)", 1, false, false, true, std::nullopt,
       "a volume couldn\u2019t be ejected with its writes taken in", true,
       " once nothing is uploading and no turn works in ~/Kest. The last try stopped: a volume couldn\u2019t be "
       "ejected with its writes taken in."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Removes the tree record of an earlier row, which would otherwise keep this row waiting for
    // the wrong reason.
    fs::remove_all(dir.path() / "support" / "filesystem");
    if (row.tree) tree_at(drive->volumes[0].point / "work");
    drive->token = row.token ? std::optional<std::string>("tok-drive-1") : std::nullopt;
    drive->blocking_files = row.blocking;
    drive->switch_error = row.error;
    // Clears the back-off an earlier row started, so that only rows with `backoff` set wait on it.
    drive->switch_backoff.reset();
    if (row.backoff) drive->switch_backoff.failed(fake.clock->now());
    Record wanted = one;
    if (row.per_space_target) {
      // The wanted form is the one the drive already has, a volume per Space; only the workspace
      // differs. That is enough for a change to be wanted, and it selects the other opening
      // phrase.
      wanted = record;
      wanted.workspace = "elsewhere";
    }
    drive->pending = wanted;
    status(0, row.status0);
    status(1, R"("pending":0)");
    live(0);
    live(1);
    // `switch_form` decides from the latest status the follow holds. Without this wait it could
    // still find none, or an older one, and the row would test something else.
    ASSERT_TRUE(seen(0, row.pending0));
    ASSERT_TRUE(seen(1, 0));

    auto outcome = run(drive->switch_form(record));
    ASSERT_TRUE(outcome);
    // The outer layer comes from `run`; the empty optional inside is `switch_form` saying that it
    // waited and tried nothing.
    EXPECT_FALSE(*outcome);
    const std::string text =
        std::string(row.per_space_target ? "Each Space gets a volume of its own" : kOneDrive) + row.text;
    for (size_t i : {0u, 1u}) {
      ASSERT_TRUE(drive->volumes[i].live());
      EXPECT_EQ(drive->volumes[i].live()->hold_note, text);
      // `show` puts the note behind the volume's ordinary message with a blank between them, so
      // only the end is compared.
      EXPECT_TRUE(drive->volumes[i].message.ends_with(" " + text)) << drive->volumes[i].message;
      EXPECT_EQ(drive->volumes[i].state, "mounted");
    }
    EXPECT_EQ(*drive->record, record);
    EXPECT_EQ(drive->pending, wanted);
    // An inspection is the first thing `switch_now` asks of the host tool, so no such call shows
    // that it never got that far.
    EXPECT_TRUE(calls_of("--inspect").empty());
    EXPECT_TRUE(calls_of("--remove").empty());
    EXPECT_FALSE(fs::exists(dir.path() / "umounts"));
  }
}

TEST_F(FormSwitch, FilesHeldOnlyHereStopTheChangeBeforeAnyEject) {
  // Both volumes get this same answer, one kept file with the example R1/a.txt. The counts add up
  // to 2. The example becomes ~/Kest/Design/a.txt for the volume that has R1, while the other
  // volume, which has no R1, is named by its folder alone, ~/Kest/Notes.
  script("inspect", "printf '{\"changes\":0,\"keptFiles\":1,\"example\":\"R1/a.txt\"}'\n");
  status(0, R"("pending":0)");
  status(1, R"("pending":0)");
  live(0);
  live(1);
  ASSERT_TRUE(seen(0, 0));
  ASSERT_TRUE(seen(1, 0));
  drive->pending = one;
  const Instant now = fake.clock->now();
  auto outcome = run(drive->switch_form(record));
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(*outcome);
  // Stopping for held files is not an error: `switch_now` returns false, which `switch_form` turns
  // into a plain success after it has started the back-off.
  EXPECT_TRUE(**outcome);
  // The journals of the drive as it is were inspected, and nothing more happened.
  EXPECT_EQ(calls_of("--inspect"), (std::vector{record.volumes[0].id, record.volumes[1].id}));
  EXPECT_TRUE(calls_of("--remove").empty());
  EXPECT_FALSE(fs::exists(dir.path() / "umounts"));
  EXPECT_TRUE(drive->volumes[0].live());
  EXPECT_EQ(*drive->record, record);
  // The first failed try waits 30 s. The exact time can be compared because the fake clock did not
  // move during `run`.
  EXPECT_EQ(drive->switch_backoff.until, now + 30s);
  ASSERT_TRUE(drive->blocking_files);
  EXPECT_EQ(drive->blocking_files->first, 2u);
  EXPECT_EQ(drive->blocking_files->second, (std::vector<std::string>{"~/Kest/Design/a.txt", "~/Kest/Notes"}));

  // The next passes wait out the back-off, showing which files hold the change.
  EXPECT_FALSE(*run(drive->switch_form(record)));
  EXPECT_EQ(drive->volumes[0].live()->hold_note,
            std::string(kOneDrive) + " once you move out of ~/Kest, or delete, the 2 files Kest keeps only on this Mac or "
                                     "couldn\u2019t upload: ~/Kest/Design/a.txt, ~/Kest/Notes.");
  // Still the two calls of the first try, one a volume: during the back-off the journals are not
  // inspected again, and the note uses the stored `blocking_files`.
  EXPECT_EQ(calls_of("--inspect").size(), 2u);
}

TEST_F(FormSwitch, AJournalThatWillNotGoKeepsItsVolumeAndTheOnesAfterIt) {
  Record three = record;
  // A third volume behind the failing one shows that the removal stops at the failure instead of
  // going on to the next journal.
  three.volumes.push_back(VolumeRecord{.id = testing::upper_id(), .folders = {{"R3", "Later"}}, .expires_at = 1});
  ASSERT_TRUE(drive->save(three));
  drive->sync_volumes(three);
  // The folders and marks must exist beforehand, or their absence after the change would prove
  // nothing about the removal.
  ASSERT_TRUE(*drive->points(three));
  for (const VolumeRecord& v : three.volumes) ASSERT_TRUE(drive->mark(v.id));
  const std::string second = three.volumes[1].id;
  // Only the second volume's removal fails. Its message contains the drive's sign-in token, so the
  // log check below also shows that the token is replaced before the line is written.
  script("remove", "[ \"$1\" = " + second + " ] && { echo 'Kest drive not removed: tok-drive-1 keeps files' >&2; exit 1; }\nexit 0\n");
  drive->pending = one;

  ::testing::internal::CaptureStderr();
  const Instant now = fake.clock->now();
  auto outcome = clocked(drive->switch_form(three));
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(*outcome);
  ASSERT_TRUE(**outcome) << (**outcome).error().chain();

  // The first journal and folder are gone; the second stands first again, the third after it.
  EXPECT_EQ(calls_of("--remove"), (std::vector{three.volumes[0].id, second}));
  Record kept = three;
  // `switch_now` saves the record without a volume before it removes that volume's journal, and
  // puts the volume back in front if the removal fails. Here [1, 2, 3] is saved as [2, 3], journal
  // 1 goes, [3] is saved, journal 2 fails, and [2, 3] is saved again.
  kept.volumes.erase(kept.volumes.begin());
  EXPECT_EQ(*drive->record, kept);
  // The file must agree with the record in memory, since the put-back is saved as well.
  EXPECT_EQ(testing::python_round_trip(drive->folder / "drive.json"), *kest::json::dump(kept.to_json()));
  EXPECT_FALSE(fs::exists(base / "Design"));
  EXPECT_TRUE(fs::is_directory(base / "Notes"));
  EXPECT_TRUE(fs::is_directory(base / "Later"));
  EXPECT_FALSE(drive->marked(three.volumes[0].id));
  EXPECT_TRUE(drive->marked(second));
  EXPECT_NE(log.find("Kest drive keeps how it shows Spaces for now: --remove failed: Kest drive not removed: "
                     "[redacted] keeps files"),
            std::string::npos)
      << log;
  EXPECT_EQ(drive->switch_error, "a journal couldn\u2019t be removed");
  EXPECT_EQ(drive->pending, one);
  ASSERT_TRUE(drive->switch_backoff.until);
  // The back-off counts from the end of the try, when the clock may already have moved past `now`,
  // so only the lower bound is certain.
  EXPECT_GE(*drive->switch_backoff.until, now + 30s);
  EXPECT_EQ(drive->switch_waiting(false), std::string(kOneDrive) +
                                              " once nothing is uploading and no turn works in ~/Kest. The last try "
                                              "stopped: a journal couldn\u2019t be removed.");
  // While the back-off lasts, nothing more is removed.
  EXPECT_FALSE(*run(drive->switch_form(*drive->record)));
  EXPECT_EQ(calls_of("--remove").size(), 2u);
}

struct RealFormSwitch : FormSwitch {
  void SetUp() override {
    // The skip returns before the base set-up. googletest then leaves out the test body but still
    // calls TearDown, so that has to work on a fixture that was never set up.
    if (!testing::can_mount()) GTEST_SKIP() << "needs root and /dev/fuse";
    FormSwitch::SetUp();
  }
};

TEST_F(RealFormSwitch, TheDriveMovesIntoOneAndBackThroughItsPasses) {
  // The volumes have the current sign-in, so that the passes hand it to none of them.
  for (VolumeRecord& v : record.volumes) {
    v.expires_at = drive->token_expires;
    v.renew_at = drive->token_renew;
  }
  ASSERT_TRUE(drive->save(record));
  drive->sync_volumes(record);
  mounted(0);
  mounted(1);
  // The "closed" flag is what lets the eject count as complete; the last test leaves it out and
  // the change stops there.
  status(0, R"("pending":0,"closed":true)");
  status(1, R"("pending":0,"closed":true)");
  ASSERT_TRUE(seen(0, 0));
  ASSERT_TRUE(seen(1, 0));
  drive->share();
  drive->pending = one;

  ::testing::internal::CaptureStderr();
  auto pass = clocked(drive->step());
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(pass) << pass.error().chain();

  // Both volumes ejected and closed, their journals and folders gone, ~/Kest the user's.
  EXPECT_EQ(calls_of("--remove"), (std::vector{record.volumes[0].id, record.volumes[1].id}));
  for (const VolumeRecord& v : record.volumes) {
    EXPECT_EQ(findmnt(base / v.folders[0].name), "");
    EXPECT_FALSE(fs::exists(base / v.folders[0].name));
    EXPECT_FALSE(drive->marked(v.id));
  }
  struct stat st {};
  ASSERT_EQ(::stat(base.c_str(), &st), 0);
  // `release_points` gives the folder back only when the wanted form is one drive. The mask drops
  // the file type bits and keeps the permission bits.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  Record stored = one;
  stored.volumes[0].expires_at = stored.volumes[0].renew_at = 0;
  EXPECT_EQ(*drive->record, stored);
  EXPECT_EQ(testing::python_round_trip(drive->folder / "drive.json"), *kest::json::dump(stored.to_json()));
  EXPECT_FALSE(drive->pending);
  EXPECT_FALSE(drive->switch_error);
  EXPECT_NE(log.find("Kest drive now shows every Space in one drive"), std::string::npos) << log;
  for (const ShownVolume& v : SHOWN().get().volumes) {
    // The change marks the whole shown view unready before it ejects anything, and the view still
    // says so when this pass ends.
    EXPECT_FALSE(v.mounted);
    EXPECT_EQ(v.message, kChangingForm);
  }

  // The next pass hands the new volume its sign-in and mounts it on ~/Kest.
  extra_points.push_back(base);
  ASSERT_TRUE(clocked(drive->step()));
  EXPECT_EQ(calls_of("--configure"), std::vector{one.volumes[0].id});
  // The one drive is mounted on the base folder itself, whereas a volume per Space is mounted on
  // its own folder beneath it.
  EXPECT_EQ(findmnt(base), "fuse.kest kest-drive://network/" + one.volumes[0].id + "\n");
  ASSERT_EQ(drive->volumes.size(), 1u);
  ASSERT_TRUE(drive->volumes[0].live());

  // And back to a volume per Space, with new volumes.
  Record each = record;
  // New ids keep the calls for these volumes apart from those for the first two, whose journals
  // are already gone.
  for (VolumeRecord& v : each.volumes) v.id = testing::upper_id();
  status_of(one.volumes[0].id, R"("pending":0,"closed":true)");
  ASSERT_TRUE(seen(0, 0));
  drive->pending = each;
  ::testing::internal::CaptureStderr();
  pass = clocked(drive->step());
  log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(pass) << pass.error().chain();
  // The list has grown since the start of the test: the first two ids come from the change to one
  // drive, and only the last belongs to this change.
  EXPECT_EQ(calls_of("--remove"), (std::vector{record.volumes[0].id, record.volumes[1].id, one.volumes[0].id}));
  EXPECT_EQ(findmnt(base), "");
  EXPECT_NE(log.find("Kest drive now gives each Space a volume of its own"), std::string::npos) << log;
  Record now_each = each;
  for (VolumeRecord& v : now_each.volumes) v.expires_at = v.renew_at = 0;
  EXPECT_EQ(*drive->record, now_each);

  ASSERT_TRUE(clocked(drive->step()));
  EXPECT_EQ(calls_of("--configure"), (std::vector{one.volumes[0].id, each.volumes[0].id, each.volumes[1].id}));
  for (const VolumeRecord& v : each.volumes)
    EXPECT_EQ(findmnt(base / v.folders[0].name), "fuse.kest kest-drive://network/" + v.id + "\n");
}

TEST_F(RealFormSwitch, AnEjectWhoseCloseIsNotReportedKeepsTheForm) {
  mounted(0);
  // No "closed" here, so the volume is unmounted without word that its writes were taken in.
  // `switch_now` counts that outcome, `Ejected::Unmounted`, as not closed.
  status(0, R"("pending":0)");
  ASSERT_TRUE(seen(0, 0));
  drive->share();
  drive->pending = one;
  ::testing::internal::CaptureStderr();
  auto outcome = clocked(drive->switch_form(record));
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(*outcome);
  ASSERT_TRUE(**outcome) << (**outcome).error().chain();

  EXPECT_NE(log.find("Kest drive keeps how it shows Spaces for now: a volume couldn\u2019t be ejected with its writes "
                     "taken in"),
            std::string::npos)
      << log;
  EXPECT_EQ(drive->switch_error, "a volume couldn\u2019t be ejected with its writes taken in");
  // The check on the ejects comes before the first save and the first removal, so a stop here
  // leaves the journals and the record as they were.
  EXPECT_TRUE(calls_of("--remove").empty());
  EXPECT_EQ(*drive->record, record);
  EXPECT_EQ(drive->pending, one);
  EXPECT_TRUE(drive->switch_backoff.until);
  // The volume stays ejected, its mark kept, until the volume steps mount it again.
  EXPECT_EQ(findmnt(drive->volumes[0].point), "");
  EXPECT_EQ(drive->volumes[0].state, "ejected");
  EXPECT_FALSE(drive->volumes[0].live());
  // In a change, a mark is taken off only after that volume's journal has been removed, which did
  // not happen here.
  EXPECT_TRUE(drive->marked(record.volumes[0].id));
  EXPECT_TRUE(fs::is_directory(base / "Design"));
  for (const ShownVolume& v : SHOWN().get().volumes) {
    // The view was marked unready before the eject, and `switch_now` does not undo that when it
    // stops, so the folder runners still see no usable volume.
    EXPECT_FALSE(v.mounted);
    EXPECT_EQ(v.message, kChangingForm);
  }
}

}  // namespace
}  // namespace ksd::drive
