// The shown view: a live volume's message from its status (a table of the cases), the
// hold texts, the count of unexpected stops on the fake clock, the drive's own state, and
// the view shared with the folder runners only when it changed; a live volume followed
// through the scripted host tool whose status goes stale.
#include "drive/shown_view.h"
#include "drive/drive_testing.h"

#include <signal.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/async/test_support.h"
#include "base/files/temporary_directory.h"
#include "drive/drive.h"
#include "drive/shown.h"

namespace ksd::drive {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kest::async::Task;
using kest::async::testing::eventually;

const std::string kA = "0B7E3C54-2F1A-4C9D-8E6F-123456789ABC";
const std::string kB = "7D1C2B3A-0000-4000-8000-00000000BEEF";
const std::string kC = "5D3A1F00-7777-4AAA-9BBB-CCCCDDDDEEEE";

// The update time is fixed and fields not set here keep Reported's defaults, so each table row
// states just what it is about. volume_message is given no clock, so the time matters to no row
// there.
Reported status(uint64_t pending, bool failing = false) {
  Reported r;
  r.updated = 1'700'000'000;
  r.pending = pending;
  r.failing = failing;
  return r;
}

ReportedHold hold(std::string state) {
  ReportedHold h;
  h.id = 1;
  h.repository = "R1";
  h.state = std::move(state);
  return h;
}

// Each row gives volume_message a status and three optional notes and compares the whole text, so
// the order of the sentences is pinned too: refusals and deletions come before the upload count,
// and the notes follow in the order rules, hold, waiting, drive.
TEST(ShownMessage, ComposesTheWordsOfALiveVolume) {
  const auto with = [](Reported r, auto change) {
    change(r);
    return std::optional<Reported>(r);
  };
  const std::nullopt_t none = std::nullopt;
  // A row without a status stands for a volume that has not reported. It reads "Checking uploads…"
  // and not "No uploads pending.", which needs a reported count of 0.
  struct Row {
    std::optional<Reported> status;
    std::optional<std::string> hold_note, waiting_note, drive_note;
    std::string message;
  } rows[] = {
      {none, none, none, none, "Checking uploads\u2026"},
      {status(0), none, none, none, "No uploads pending."},
      {status(1), none, none, none, "1 change uploading."},
      {status(2), none, none, none, "2 changes uploading."},
      {status(5, true), none, none, none, "Uploads are waiting to retry."},
      {with(status(0), [](Reported& r) { r.quota_held = true; }), none, none, none, "No uploads pending."},
      {with(status(1), [](Reported& r) { r.quota_held = true; }), none, none, none,
       "Your organization\u2019s storage is full. Change your plan or free up space to keep uploading. 1 change "
       "stays on this Mac until then."},
      {with(status(3), [](Reported& r) { r.quota_held = true; }), none, none, none,
       "Your organization\u2019s storage is full. Change your plan or free up space to keep uploading. 3 changes "
       "stay on this Mac until then."},
      {with(status(0), [](Reported& r) { r.update_required = true; }), none, none, none,
       "Update Kest to keep the drive in sync."},
      {with(status(1), [](Reported& r) { r.update_required = true; }), none, none, none,
       "Update Kest to keep uploading. 1 change stays on this Mac until then."},
      {with(status(4), [](Reported& r) { r.update_required = true; }), none, none, none,
       "Update Kest to keep uploading. 4 changes stay on this Mac until then."},
      {with(status(0), [](Reported& r) { r.refused = 3; }), none, none, none,
       "A file wasn\u2019t uploaded. 2 other files weren\u2019t uploaded either."},
      {with(status(4), [](Reported& r) { r.refused = 3; }), none, none, none,
       "A file wasn\u2019t uploaded. 2 other files weren\u2019t uploaded either. 4 changes uploading."},
      {with(status(0), [](Reported& r) { r.refused = 2; }), none, none, none,
       "A file wasn\u2019t uploaded. 1 other file wasn\u2019t uploaded either."},
      {with(status(0, true),
            [](Reported& r) {
              // A refusal with its own text replaces the general "A file wasn't uploaded." With
              // refused at 1 there is no second sentence, since that one counts the others: 3
              // refused gives "2 other files", 2 gives "1 other file".
              r.refused = 1;
              r.refusal = "Too large.";
            }),
       none, none, none, "Too large. Uploads are waiting to retry."},
      {with(status(0),
            [](Reported& r) {
              r.held = 1;
              r.holds = {hold("held")};
            }),
       none, none, none, "1 deletion waits for your answer; the file stays on Kest until then."},
      {with(status(2),
            [](Reported& r) {
              r.held = 1;
              r.holds = {hold("held")};
            }),
       none, none, none, "1 deletion waits for your answer; the file stays on Kest until then. 2 changes uploading."},
      {with(status(0),
            [](Reported& r) {
              // One hold entry but a count of 80: the number in the text comes from `held`, not
              // from the length of `holds`. The row after this one leaves `held` unset beside a
              // held entry and gets the wording without a number.
              r.held = 80;
              r.holds = {hold("held")};
            }),
       none, none, none, "80 deletions wait for your answer; the files stay on Kest until then."},
      {with(status(0), [](Reported& r) { r.holds = {hold("held"), hold("restoring")}; }), none, none, none,
       "Bringing back deleted files. Deletions wait for your answer; what they remove stays on Kest until then."},
      {with(status(0), [](Reported& r) { r.holds = {hold("restoring")}; }), none, none, none,
       "Bringing back deleted files."},
      {with(status(1), [](Reported& r) { r.holds = {hold("restoring")}; }), none, none, none,
       "Bringing back deleted files. 1 change uploading."},
      {with(status(0), [](Reported& r) { r.rules = "Rules note."; }), "Hold note.", "Waiting note.", "Drive note.",
       "No uploads pending. Rules note. Hold note. Waiting note. Drive note."},
      {none, none, none, "Drive note.", "Checking uploads\u2026 Drive note."},
  };
  for (const Row& row : rows)
    EXPECT_EQ(volume_message(row.status, row.hold_note, row.waiting_note, row.drive_note), row.message) << row.message;
}

// The first argument is the reason, the second picks the wording: false speaks of new Spaces, true
// of one Space's volume.
TEST(ShownMessage, HoldTextsByReasonAndForm) {
  EXPECT_EQ(hold_text(0, false), "New Spaces appear once no turn works in ~/Kest.");
  EXPECT_EQ(hold_text(1, true), "This Space\u2019s volume changes once its mount can be checked.");
  EXPECT_EQ(hold_text(3, false), "New Spaces wait while another volume is mounted over ~/Kest.");
  EXPECT_EQ(hold_text(7, false), hold_text(4, false));
  EXPECT_EQ(hold_text(7, true), "This Space\u2019s volume changes once nothing in it is in use.");
}

// A drive on temporary directories with a scripted host tool and a fake clock. SHOWN() and the
// environment variable outlast a test, so SetUp and TearDown both put the view back to empty, and
// TearDown removes the variable.
struct ShownDrive : ::testing::Test {
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    ::setenv("KEST_FAKE_HOST", host.path().c_str(), 1);
    std::ofstream(host.path() / "follow") << testing::kFollowStatusScript;
    SHOWN().set({});
  }
  void TearDown() override {
    // The volumes go first, so the follows inside them are destroyed while the variable and the
    // host directory still exist; the fixture's members are destroyed after TearDown.
    drive.volumes.clear();
    SHOWN().set({});
    ::unsetenv("KEST_FAKE_HOST");
  }

  // Runs `work` on the fake runtime, where the Drive's clock is the fake one.
  template <class F>
  auto on(F work) {
    // The inner lambda is a coroutine that uses its captures while it runs. It is a temporary of
    // this full expression, which also holds the block_on call, so it lives until the coroutine
    // has finished. The result is unwrapped with `*`, so callers with nothing to return give 0.
    return *fake.rt().block_on([&]() -> Task<decltype(work())> { co_return work(); }());
  }
  // The status object the follow script prints for every volume, put in place at once.
  void report(const std::string& json) {
    // Written beside and then renamed: a rename within one directory replaces the old file in one
    // step, so the script reads either the old status or the new one, not half of it.
    std::ofstream(host.path() / "status.tmp") << json;
    fs::rename(host.path() / "status.tmp", host.path() / "status");
  }
  static Record record(bool per_space, std::vector<std::pair<std::string, std::vector<Folder>>> volumes) {
    return testing::record_of(per_space, std::move(volumes));
  }
  // Makes volume `index` live, followed through the scripted host tool.
  void go_live(size_t index) {
    Volume& v = drive.volumes.at(index);
    on([&] {
      v.mount = Live{drive.followers.follow(drive.tools, v.id, v.point), std::nullopt, fake.clock->system_now(),
                     fake.clock->now()};
      return 0;
    });
  }

  // The order of these members matters: `drive` is built from `dir` and, being last, is destroyed
  // first, before the runtime and the directories it works with.
  kest::files::TemporaryDirectory dir = *kest::files::TemporaryDirectory::create("drive-shown-");
  kest::files::TemporaryDirectory host = *kest::files::TemporaryDirectory::create("drive-shown-host-");
  kest::async::testing::FakeRuntime fake;
  Drive drive = *Drive::open(dir.path(), KEST_FAKE_HOST_PROGRAM, dir.path() / "Kest");
};

// The stops fall at 0, 100 and 200 s. `stopped` answers true while the volume is to be mounted
// again, and false on the third stop within 300 s, when it pauses.
TEST_F(ShownDrive, ThreeStopsInFiveMinutesPauseTheVolume) {
  drive.volumes.emplace_back(kA, dir.path() / "Kest");
  Volume& v = drive.volumes[0];
  const auto stop = [&] { return on([&] { return drive.stopped(0); }); };
  EXPECT_TRUE(stop());
  EXPECT_EQ(v.state, "restarting");
  EXPECT_EQ(v.message, "The drive stopped unexpectedly. Kest is mounting it again.");
  EXPECT_EQ(v.retry(), std::nullopt);
  fake.clock->advance(100s);
  EXPECT_TRUE(stop());
  fake.clock->advance(100s);
  EXPECT_FALSE(stop());
  EXPECT_EQ(v.state, "stopped");
  EXPECT_EQ(v.message, "The drive stopped unexpectedly 3 times in 5 minutes. Kest tries again in 5 minutes.");
  EXPECT_EQ(v.retry(), fake.clock->now() + 300s);
  // The emptied list lets the stop at 400 s count as a first one; the stop at 200 s would
  // otherwise still lie within the 5 minutes.
  EXPECT_TRUE(v.stops.empty());
  // 400 s after the first stop the list starts again.
  fake.clock->advance(200s);
  EXPECT_TRUE(stop());
  EXPECT_EQ(v.state, "restarting");
  // Stops older than 5 minutes drop out of the count.
  fake.clock->advance(300s);
  EXPECT_TRUE(stop());
  fake.clock->advance(300s);
  // The stops are now at 400, 700 and 1000 s. Were the old ones kept, this would be the third and
  // answer false, so this is the line that proves they drop out.
  EXPECT_TRUE(stop());
}

TEST_F(ShownDrive, TheDrivesStateIsLoggedOnlyWhenItChanges) {
  ::testing::internal::CaptureStderr();
  drive.set("unavailable", "No service.");
  drive.set("unavailable", "No service.");
  drive.set("unavailable", "Another.");
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(drive.state, "unavailable");
  EXPECT_EQ(drive.message, "Another.");
  // Two lines for three calls: the exact repeat writes none, while a new message under the same
  // state does.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
  EXPECT_NE(log.find("Kest drive unavailable: No service.\n"), std::string::npos);
}

TEST_F(ShownDrive, TheViewPairsTheRecordWithTheVolumesAndWakesOnlyOnAChange) {
  const fs::path base = dir.path() / "Kest";
  // kC is in the record but gets no Volume below, so the view must leave it out.
  drive.record = record(true, {{kA, {{"R1", "Design"}}}, {kB, {{"R2", "Notes"}}}, {kC, {{"R3", "Third"}}}});
  drive.volumes.emplace_back(kA, base / "Design");
  drive.volumes.emplace_back(kB, base / "Notes");
  drive.volumes[0].set("extension_missing", "Install the drive.");
  drive.volumes[1].set("parked", "Notes rests.");
  drive.unmounted = {"R9"};
  drive.waiting = {{"R4", "Fourth"}};
  drive.set("mounted", "All well.");

  const uint64_t before = SHOWN().version();
  EXPECT_TRUE(drive.share());
  const Shown view = SHOWN().get();
  ASSERT_EQ(view.volumes.size(), 2u);  // three in the record, two volumes
  EXPECT_EQ(view.volumes[0].id, kA);
  EXPECT_EQ(view.volumes[0].repository_id, "R1");
  EXPECT_EQ(view.volumes[0].mount_point, base / "Design");
  EXPECT_EQ(view.volumes[0].state, "extension_missing");
  // The volume's own message is put in brackets after "the drive is not mounted", which is also
  // what the folder lookup reports; the parked volume below keeps its message as it is.
  EXPECT_EQ(view.volumes[0].message, "the drive is not mounted (Install the drive.)");
  EXPECT_FALSE(view.volumes[0].mounted);
  EXPECT_EQ(view.volumes[1].message, "Notes rests.");
  EXPECT_EQ(view.message, "the drive is not mounted (All well.)");
  EXPECT_EQ(view.unmounted, std::vector<std::string>{"R9"});
  EXPECT_EQ(view.waiting, std::vector<std::string>{"R4"});
  EXPECT_EQ(view.state, "mounted");
  // The folder runners find why the Space has no folder.
  auto absent = std::get<Absent>(folder("R1"));
  EXPECT_EQ(absent.kind, 0);
  EXPECT_EQ(absent.message, "the drive is not mounted (Install the drive.)");

  // Nothing changed: readers are not woken.
  EXPECT_FALSE(drive.share());
  EXPECT_FALSE(drive.share());
  EXPECT_EQ(SHOWN().version(), before + 1);
  drive.volumes[1].set("parked", "Notes rests longer.");
  EXPECT_TRUE(drive.share());
  EXPECT_EQ(SHOWN().version(), before + 2);

  // The one-drive form: one volume at ~/Kest, a folder per Space inside it.
  drive.record = record(false, {{kA, {{"R1", "Design"}, {"R2", "Notes"}}}});
  drive.volumes.pop_back();
  drive.volumes[0].point = base;
  drive.share();
  const Shown one = SHOWN().get();
  // One volume with two folders gives two entries. Each mount_point is the point plus the folder's
  // name, while id and point repeat the volume's own.
  ASSERT_EQ(one.volumes.size(), 2u);
  EXPECT_EQ(one.volumes[0].mount_point, base / "Design");
  EXPECT_EQ(one.volumes[1].mount_point, base / "Notes");
  EXPECT_EQ(one.volumes[1].id, kA);
  EXPECT_EQ(one.volumes[1].point, base);

  // Without a record nothing is shown.
  drive.record.reset();
  // drive.volumes still holds a volume here, so the empty view follows from the missing record.
  drive.share();
  EXPECT_TRUE(SHOWN().get().volumes.empty());
}

TEST_F(ShownDrive, ALiveVolumeShowsItsStatusUntilItGoesStale) {
  const fs::path base = dir.path() / "Kest";
  drive.record = record(true, {{kA, {{"R1", "Design"}}}});
  drive.volumes.emplace_back(kA, base / "Design");
  report("{\"updated\":1700000000,\"pending\":2,\"failing\":false,\"holds\":[{\"id\":4,\"repository\":\"R1\","
         "\"files\":3,\"bytes\":9,\"state\":\"held\"}],\"held\":3}");
  go_live(0);
  // The status arrives from a child process in real time, which the fake clock does not drive, so
  // the test polls for it.
  ASSERT_TRUE(eventually([&] { return drive.volumes[0].live()->follow.value().has_value(); }));
  on([&] {
    drive.show(0);
    return 0;
  });
  EXPECT_EQ(drive.volumes[0].state, "mounted");
  EXPECT_EQ(drive.volumes[0].message,
            "3 deletions wait for your answer; the files stay on Kest until then. 2 changes uploading.");
  drive.share();
  const ShownVolume shown = SHOWN().get().volumes.at(0);
  EXPECT_TRUE(shown.mounted);
  ASSERT_TRUE(shown.status);
  EXPECT_EQ(shown.status->pending, 2u);
  EXPECT_EQ(shown.status->holds, std::vector<std::string>{"held"});
  EXPECT_EQ(std::get<fs::path>(folder("R1")), base / "Design");

  // A wanted change that waits: its note shows while a pending record exists, and the
  // change is backed off.
  drive.pending = record(true, {{kA, {{"R1", "Design"}, {"R2", "Notes"}}}});
  on([&] {
    drive.hold(0, 0);
    return 0;
  });
  EXPECT_EQ(drive.volumes[0].message,
            "3 deletions wait for your answer; the files stay on Kest until then. 2 changes uploading. This Space\u2019s "
            "volume changes once no turn works in it.");
  EXPECT_EQ(drive.volumes[0].live()->change_backoff.until, fake.clock->now() + 30s);
  // Nothing here takes the hold back: its note leaves the message because no pending record is
  // left, and the refusal then shows in the last place.
  drive.pending.reset();
  drive.refusal = "The drive is turned away.";
  on([&] {
    drive.show(0);
    return 0;
  });
  EXPECT_EQ(drive.volumes[0].message,
            "3 deletions wait for your answer; the files stay on Kest until then. 2 changes uploading. The drive is "
            "turned away.");

  // 11 s later the status (updated at the start of the fake clock) no longer counts.
  drive.refusal.reset();
  fake.clock->advance(11s);
  on([&] {
    drive.show(0);
    return 0;
  });
  // The status file is unchanged; its age alone turns the text back into that of a volume without
  // a status.
  EXPECT_EQ(drive.volumes[0].message, "Checking uploads\u2026");
}

TEST_F(ShownDrive, AParkedVolumeNamesTheSpacesWaitingForItsPlace) {
  drive.record = record(true, {{kA, {{"R1", "Design"}}}});
  drive.pending = record(true, {{kA, {{"R1", "Design"}}}});
  // The record keeps the volume mounted while the pending one parks it; that difference, together
  // with `waiting`, brings the note about the place.
  drive.pending->volumes[0].parked = true;
  drive.volumes.emplace_back(kA, dir.path() / "Kest" / "Design");
  drive.waiting = {{"R2", "Alpha"}, {"R3", "Beta"}};
  go_live(0);
  on([&] {
    drive.show(0);
    return 0;
  });
  EXPECT_EQ(drive.volumes[0].message,
            "Checking uploads\u2026 Alpha, Beta mount in its place once nothing in it is uploading or in use.");
  // One name takes the verb "mounts", two take "mount"; show picks up the shorter list on its next
  // call.
  drive.waiting = {{"R2", "Alpha"}};
  on([&] {
    drive.show(0);
    return 0;
  });
  EXPECT_EQ(drive.volumes[0].message,
            "Checking uploads\u2026 Alpha mounts in its place once nothing in it is uploading or in use.");
}

}  // namespace
}  // namespace ksd::drive
