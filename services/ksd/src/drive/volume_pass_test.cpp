// The volume pass on the fake clock: entries without a sign-in or parked never reach the
// mount table; a volume mounted elsewhere; waiting for the retry instant; adopting a
// mount; a live volume whose resource goes (stopped after 2 s) or whose status says the
// user ejected it; a change carried out only on a fresh, quiet status; probes of a silent
// mount; restarts whose forced unmount fails until the stops run out; the volume list
// following the record; and, on real mounts of the stand-in, a dead mount found by the
// probe, forced off and mounted again.
#include "drive/volume_testing.h"

#include <signal.h>

#include <gtest/gtest.h>

#include "drive/spaces.h"

namespace ksd::drive {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kest::async::testing::eventually;
using testing::findmnt;
using testing::lines_of;

using LookUp = kest::Result<std::optional<std::string>>;

// The tests drive one volume through single passes and change the world between them: `table` is
// what both mount-table lookups see, `table_error` makes the counted one fail, and the fake clock
// moves only when a test advances it. The lookups capture `this`; TearDown destroys the drive
// before these members go.
struct VolumePass : testing::DriveFixture {
  void SetUp() override {
    // Has to run first: the drive is an empty optional until the base fixture opens it, and the
    // lines below write into its tools.
    DriveFixture::SetUp();
    // The mount table as the test says; every lookup counted.
    drive->tools.mounted_at = [this](std::string_view resource) -> LookUp {
      // Counted before the error check, so a failed lookup counts too and `lookups == 0` means
      // that a pass never asked here.
      ++lookups;
      if (table_error) return kest::fail("read mountinfo: EIO");
      auto it = table.find(std::string(resource));
      if (it == table.end()) return std::optional<std::string>();
      return std::optional<std::string>(it->second);
    };
    // The reverse question, answered by scanning the map's values; it is neither counted nor
    // touched by `table_error`.
    drive->tools.mounted_on = [this](const fs::path& path) -> LookUp {
      for (const auto& [resource, at] : table)
        if (fs::path(at) == path) return std::optional<std::string>(resource);
      return std::optional<std::string>();
    };
  }
  // Steps with the drive's own record, not the fixture's `record`, so an edit to the latter has to
  // be saved into the drive before a pass can see it.
  kest::Result<> step(size_t i) { return run(drive->step_volume(i, *drive->record)); }
  // Has the form that `Volume::idle` builds, so one `table` entry answers both the pass and
  // `idle`.
  std::string resource(size_t i) { return "kest-drive://network/" + record.volumes[i].id; }
  // The follow child answers each follow line with this status of the volume.
  void follow_status(const std::string& status) {
    // The script cuts the id out of the line, from after `"follow":"` to the next quote, and sends
    // it back with the status. The status lands inside a single-quoted printf format, so it must
    // hold no single quote and no percent sign.
    script("follow",
           "while IFS= read -r line; do\n"
           "  id=${line#*'\"follow\":\"'}; id=${id%%'\"'*}\n"
           "  printf '{\"id\":\"%s\",\"status\":" + status + "}\\n' \"$id\"\n"
           "done\n");
  }
  // Volume 0 not live, and a new follow child that answers with `status`.
  void refollow(const std::string& status) {
    // Drops the live mount and its subscription before `followers` is replaced; with no retry
    // instant the next step can adopt or mount at once.
    drive->volumes[0].unmounted(std::nullopt);
    drive->followers = Followers();
    follow_status(status);
  }
  // Volume `i` must be live already, since `live()` is dereferenced unchecked. The answer comes
  // from a child process, so this waits in real time while the fake clock stands still.
  void status_arrived(size_t i) {
    ASSERT_TRUE(eventually([&] { return drive->volumes[i].live()->follow.value().has_value(); }));
  }
  size_t mounts() { return lines_of(dir.path() / "calls").size(); }

  std::map<std::string, std::string> table;
  bool table_error = false;
  int lookups = 0;
};

// Covers the order of the notes: with both set the refusal wins, with only `undelivered` that one
// shows, and with neither the volume is still "starting".
TEST_F(VolumePass, AnEntryWithoutASignInWaitsWithTheDrivesNote) {
  struct Row {
    std::optional<std::string> refusal, undelivered;
    std::string_view state;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"Kest turned the drive away", "the sign-in did not reach the drive", "unavailable", "Kest turned the drive away"},
      {std::nullopt, "the sign-in did not reach the drive", "unavailable", "the sign-in did not reach the drive"},
      {std::nullopt, std::nullopt, "starting", "Waiting for this Mac to connect to Kest."},
  };
  // A zero expiry makes the entry one without a sign-in; the fixture gives both volumes a nonzero
  // one.
  record.volumes[0].expires_at = 0;
  ASSERT_TRUE(drive->save(record));
  for (const Row& row : rows) {
    drive->refusal = row.refusal;
    drive->undelivered = row.undelivered;
    ASSERT_TRUE(step(0));
    EXPECT_EQ(drive->volumes[0].state, row.state);
    EXPECT_EQ(drive->volumes[0].message, row.message);
  }
  // Still zero after all three rows: the pass settles on waiting before it looks at the mount
  // table.
  EXPECT_EQ(lookups, 0);
  EXPECT_EQ(mounts(), 0u);
}

TEST_F(VolumePass, AParkedEntryShowsWhyAndIsNeverMounted) {
  record.volumes[1].parked = true;
  // One kept file also checks the singular "1 file" in the message.
  record.volumes[1].kept = 1;
  ASSERT_TRUE(drive->save(record));
  // Only the Space of volume 0 is left; Notes belongs to R2, hence the "no longer one of your
  // Spaces" wording.
  drive->spaces = {"R1"};
  ASSERT_TRUE(step(1));
  EXPECT_EQ(drive->volumes[1].state, "parked");
  EXPECT_EQ(drive->volumes[1].message,
            "Notes is no longer one of your Spaces; this Mac still keeps its data, with 1 file only this Mac has.");
  EXPECT_EQ(lookups, 0);
  EXPECT_EQ(mounts(), 0u);
}

TEST_F(VolumePass, AVolumeMountedElsewhereIsUnavailableAndNotMounted) {
  table[resource(0)] = "/media/elsewhere";
  ASSERT_TRUE(step(0));
  EXPECT_EQ(drive->volumes[0].state, "unavailable");
  EXPECT_EQ(drive->volumes[0].message, "The drive is mounted at /media/elsewhere instead of ~/Kest/Design.");
  EXPECT_EQ(mounts(), 0u);

  // An unreadable table is no answer about the volume: the step itself fails and passes the
  // lookup's error on unchanged.
  table_error = true;
  auto failed = step(0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain(), "read mountinfo: EIO");
}

TEST_F(VolumePass, ANewVolumeMountsAtOnceThenWaitsForItsRetry) {
  ::setenv("KEST_STANDIN", "final", 1);
  ASSERT_TRUE(step(0));
  EXPECT_EQ(mounts(), 1u);
  EXPECT_EQ(drive->volumes[0].state, "unavailable");
  // The failed attempt at 0 s sets the retry to 30 s: at 29 s the pass leaves the volume alone, at
  // exactly 30 s it mounts again.
  fake.clock->advance(29s);
  ASSERT_TRUE(step(0));
  EXPECT_EQ(mounts(), 1u);
  fake.clock->advance(1s);
  ASSERT_TRUE(step(0));
  EXPECT_EQ(mounts(), 2u);
}

TEST_F(VolumePass, AMountAlreadyAtThePointIsAdopted) {
  // The resource is already at the volume's own point, so the pass goes live without calling the
  // mount program, and `generation` rises from 0 to 1 as for a mount of its own.
  table[resource(0)] = drive->volumes[0].point.string();
  ASSERT_TRUE(step(0));
  EXPECT_EQ(mounts(), 0u);
  ASSERT_TRUE(drive->volumes[0].live());
  EXPECT_EQ(drive->volumes[0].generation, 1u);
  EXPECT_TRUE(drive->marked(record.volumes[0].id));
}

TEST_F(VolumePass, AResourceGoneFor2WholeSecondsIsAStop) {
  table[resource(0)] = drive->volumes[0].point.string();
  ASSERT_TRUE(step(0));
  table.clear();
  ASSERT_TRUE(step(0));  // absent from now on
  // The absence counts from the pass that first noticed it, not from when the entry vanished: 1999
  // ms later the volume is still live, and at 2000 ms it is stopped.
  fake.clock->advance(1999ms);
  ASSERT_TRUE(step(0));
  ASSERT_TRUE(drive->volumes[0].live());
  fake.clock->advance(1ms);
  ASSERT_TRUE(step(0));
  const Volume& v = drive->volumes[0];
  EXPECT_FALSE(v.live());
  EXPECT_EQ(v.state, "restarting");
  EXPECT_EQ(v.stops.size(), 1u);
  // No retry instant means that a first stop is mounted again at the next pass, without a wait.
  EXPECT_EQ(v.retry(), std::nullopt);
}

TEST_F(VolumePass, AResourceBackInTheTableClearsItsAbsence) {
  table[resource(0)] = drive->volumes[0].point.string();
  ASSERT_TRUE(step(0));
  table.clear();
  ASSERT_TRUE(step(0));
  fake.clock->advance(1s);
  // The pass that sees the resource again must forget the absence noted at 0 s. Were it kept, the
  // last step, at 2 s, would count 1 s + 1 s and stop the volume.
  table[resource(0)] = drive->volumes[0].point.string();
  ASSERT_TRUE(step(0));
  table.clear();
  fake.clock->advance(1s);
  ASSERT_TRUE(step(0));
  EXPECT_TRUE(drive->volumes[0].live());  // absent for 0 s again
}

TEST_F(VolumePass, AVolumeWhoseStatusEndedAfterItWentLiveWasEjectedAndMountsIn30Seconds) {
  // The fake clock's wall time starts at 1700000000.
  follow_status("{\"updated\":1700000000,\"pending\":0,\"failing\":false,\"ended\":true}");
  table[resource(0)] = drive->volumes[0].point.string();
  ASSERT_TRUE(step(0));
  // The status has to be in before the table is cleared; without it the pass could only begin to
  // count an absence.
  status_arrived(0);
  table.clear();
  ASSERT_TRUE(step(0));
  const Volume& v = drive->volumes[0];
  // One pass is enough here: an ended status explains the missing resource, so the 2 s of absence
  // are not waited for.
  EXPECT_FALSE(v.live());
  EXPECT_EQ(v.state, "ejected");
  EXPECT_EQ(v.message, "The drive was ejected. Kest mounts it again in 30 seconds.");
  EXPECT_EQ(v.retry(), fake.clock->now() + 30s);
  EXPECT_TRUE(v.reported);
  // An eject is the user's doing and is not counted among the unexpected stops, which lengthen the
  // wait.
  EXPECT_EQ(v.stops.size(), 0u);
}

TEST_F(VolumePass, AStatusThatEndedBeforeTheMountWentLiveIsNoEject) {
  // Dated 10 s before the clock's start, so this `ended` speaks of an earlier mount. The pass
  // falls back to the 2 s absence rule and treats the loss as a stop.
  follow_status("{\"updated\":1699999990,\"pending\":0,\"failing\":false,\"ended\":true}");
  table[resource(0)] = drive->volumes[0].point.string();
  ASSERT_TRUE(step(0));
  status_arrived(0);
  table.clear();
  ASSERT_TRUE(step(0));
  fake.clock->advance(2s);
  ASSERT_TRUE(step(0));
  EXPECT_EQ(drive->volumes[0].state, "restarting");
}

// Each row but the first breaks one condition: pending work, a failing sync, an old status, no
// sign-in. The hold note tells the cases apart, since it appears only when the change was really
// tried.
TEST_F(VolumePass, AWantedChangeWaitsForAFreshQuietStatus) {
  struct Row {
    std::string status;
    bool token;
    bool changed;
  };
  // A working tree in the volume makes a change that is tried visible as a hold.
  const fs::path tree = dir.path() / "support" / "filesystem" / "folders" / "T1" / "drive";
  fs::create_directories(tree.parent_path());
  std::ofstream(tree) << (drive->volumes[0].point / "work").string();
  const std::vector<Row> rows = {
      {"{\"updated\":1700000000,\"pending\":0,\"failing\":false}", true, true},
      {"{\"updated\":1700000000,\"pending\":2,\"failing\":false}", true, false},
      {"{\"updated\":1700000000,\"pending\":0,\"failing\":true}", true, false},
      {"{\"updated\":1699999990,\"pending\":0,\"failing\":false}", true, false},  // not fresh
      {"{\"updated\":1700000000,\"pending\":0,\"failing\":false}", false, false},  // no sign-in
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status);
    if (row.token) drive->token = "tok-drive-1";
    else drive->token.reset();
    // Built from the unchanged `record` in each round, so every row wants the same single change,
    // one more folder in volume 0.
    Record wanted = record;
    wanted.volumes[0].folders.push_back({"R3", "Later"});
    drive->pending = wanted;
    refollow(row.status);
    table[resource(0)] = drive->volumes[0].point.string();
    // The first step only adopts the mount and starts the subscription; the second, with the
    // status in hand, is the one that weighs the change.
    ASSERT_TRUE(step(0));
    status_arrived(0);
    ASSERT_TRUE(step(0));
    ASSERT_TRUE(drive->volumes[0].live());
    EXPECT_EQ(drive->volumes[0].live()->hold_note.has_value(), row.changed);
    // Held or not tried, the change leaves the mount as it was.
    EXPECT_EQ(drive->volumes[0].state, "mounted");
  }
}

TEST_F(VolumePass, ASilentMountIsProbedAfter3SecondsAndAtMostEvery3Seconds) {
  // The table is faked but the probe lists the real path, so the directory must exist for the
  // listing to answer.
  fs::create_directories(drive->volumes[0].point);
  table[resource(0)] = drive->volumes[0].point.string();
  ASSERT_TRUE(step(0));
  // No status ever comes from the default follow script, so silence counts from going live: no
  // probe at 2999 ms, one at 3000 ms.
  fake.clock->advance(2999ms);
  ASSERT_TRUE(step(0));
  EXPECT_FALSE(drive->volumes[0].probe.running());
  fake.clock->advance(1ms);
  ASSERT_TRUE(step(0));
  EXPECT_TRUE(drive->volumes[0].probe.running());
  // A live listing: the answer clears the verdict and no second probe starts within 3 s.
  ASSERT_TRUE(eventually([&] {
    // Each pass may collect the probe's answer. EXPECT is used because ASSERT returns void and
    // would not compile in a lambda that returns bool.
    EXPECT_TRUE(step(0));
    return !drive->volumes[0].probe.running();
  }));
  EXPECT_FALSE(drive->volumes[0].probe.dead_since);
  // The probe started at 3 s, so at 5 s none is due and at 6 s the next one runs.
  fake.clock->advance(2s);
  ASSERT_TRUE(step(0));
  EXPECT_FALSE(drive->volumes[0].probe.running());
  fake.clock->advance(1s);
  ASSERT_TRUE(step(0));
  EXPECT_TRUE(drive->volumes[0].probe.running());
  EXPECT_TRUE(drive->volumes[0].live());
}

TEST_F(VolumePass, AFreshStatusCancelsTheDeadVerdict) {
  follow_status("{\"updated\":1700000003,\"pending\":0,\"failing\":false}");
  table[resource(0)] = drive->volumes[0].point.string();
  // Brings the wall clock to 1700000003, the `updated` of the status, so that the status is fresh
  // when the volume goes live.
  fake.clock->advance(3s);
  ASSERT_TRUE(step(0));  // goes live; the status will be fresh 3 s later by its time
  status_arrived(0);
  // The verdict is planted by hand, as if a probe had found the listing dead; the pass has to drop
  // it and not unmount.
  drive->volumes[0].probe.dead_since = fake.clock->now();
  ASSERT_TRUE(step(0));
  EXPECT_FALSE(drive->volumes[0].probe.dead_since);
  EXPECT_TRUE(drive->volumes[0].live());
  EXPECT_EQ(lines_of(dir.path() / "umounts").size(), 0u);
}

TEST_F(VolumePass, ARestartWhoseUnmountFailsThreeTimesWaitsFiveMinutes) {
  // While this file exists the wrapper prints its words to standard error and exits with 1, which
  // is how they reach the volume's message.
  std::ofstream(dir.path() / "umount-fails") << "fusermount3: failed to unmount: Device or resource busy";
  table[resource(0)] = drive->volumes[0].point.string();
  const std::vector<std::string> waits = {"30 seconds", "30 seconds", "5 minutes"};
  for (size_t stop = 0; stop < waits.size(); ++stop) {
    SCOPED_TRACE(stop);
    // The failed unmount leaves the resource in `table`, so once the wait is over the pass adopts
    // the same mount again and the next round can stop it.
    ASSERT_TRUE(step(0));  // adopted again
    ASSERT_TRUE(drive->volumes[0].live());
    // The verdict has to stand for 3 s before the pass acts. The stops thus fall at 3 s, 36 s and
    // 69 s, close enough together for the third to bring the long wait.
    drive->volumes[0].probe.dead_since = fake.clock->now();
    fake.clock->advance(3s);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(step(0));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Kest drive at " + drive->volumes[0].point.string() + " stopped; unmounting it"),
              std::string::npos);
    const Volume& v = drive->volumes[0];
    EXPECT_FALSE(v.live());
    EXPECT_EQ(v.state, "stopped");
    EXPECT_EQ(v.message,
              "The drive stopped and its mount could not be removed: fusermount3: failed to unmount: Device or "
              "resource busy. Kest tries again in " + waits[stop] + ".");
    const auto wait = stop < 2 ? 30s : 300s;
    EXPECT_EQ(v.retry(), fake.clock->now() + wait);
    fake.clock->advance(wait);
  }
  // One unmount attempt for each stop; the steps that adopt the mount make none.
  EXPECT_EQ(lines_of(dir.path() / "umounts").size(), 3u);
}

TEST_F(VolumePass, TheVolumeListFollowsTheRecord) {
  // Gives volume 0 a live mount, a generation and a stop, the run-time state that must survive the
  // new record.
  live(0);
  drive->volumes[0].stops.push_back(fake.clock->now());
  Record next = record;
  // Three changes at once: volume 0 is renamed, Notes goes, and Plans takes over its index.
  next.volumes[0].folders[0].name = "Design 2";
  next.volumes.erase(next.volumes.begin() + 1);
  next.volumes.push_back(VolumeRecord{.id = testing::upper_id(), .folders = {{"R5", "Plans"}}});
  drive->sync_volumes(next);
  ASSERT_EQ(drive->volumes.size(), 2u);
  // Volumes are matched by id: the renamed one keeps its mount and stops while its point moves,
  // and the new one at index 1 inherits nothing from Notes.
  EXPECT_EQ(drive->volumes[0].id, record.volumes[0].id);
  EXPECT_EQ(drive->volumes[0].point, base / "Design 2");
  EXPECT_TRUE(drive->volumes[0].live());
  EXPECT_EQ(drive->volumes[0].stops.size(), 1u);
  EXPECT_EQ(drive->volumes[0].generation, 1u);
  EXPECT_EQ(drive->volumes[1].id, next.volumes[1].id);
  EXPECT_EQ(drive->volumes[1].state, "starting");
  EXPECT_EQ(drive->volumes[1].point, base / "Plans");
  EXPECT_EQ(drive->volumes[1].retry(), std::nullopt);

  // One drive for every Space: its volume shows at ~/Kest itself.
  Record one = next;
  one.per_space = false;
  drive->sync_volumes(one);
  EXPECT_EQ(drive->volumes[0].point, base);
}

TEST_F(VolumePass, IdleMeansNothingPendingOrNothingMounted) {
  // A copy of the function, but its lambda reads the fixture's members, so later edits of `table`
  // and `table_error` still show through it.
  const MountedAt at = drive->tools.mounted_at;
  const std::string id = record.volumes[0].id;
  EXPECT_TRUE(drive->volumes[0].idle(at, id));
  table[resource(0)] = "/elsewhere";
  EXPECT_FALSE(drive->volumes[0].idle(at, id));
  table_error = true;
  EXPECT_FALSE(drive->volumes[0].idle(at, id));
  // The table still says "/elsewhere", yet the first row below is idle: a live volume is judged by
  // its status alone.
  table_error = false;

  struct Row {
    std::string status;
    bool idle;
  };
  // The first row has no `refused` and is idle, so a missing count reads as zero. Each later row
  // spoils one condition; the last status is 1000 s old.
  for (const Row& row : std::vector<Row>{{"{\"updated\":1700000000,\"pending\":0,\"failing\":false}", true},
                                         {"{\"updated\":1700000000,\"pending\":1,\"failing\":false}", false},
                                         {"{\"updated\":1700000000,\"pending\":0,\"failing\":false,\"refused\":1}", false},
                                         {"{\"updated\":1700000000,\"pending\":0,\"failing\":true}", false},
                                         {"{\"updated\":1699999000,\"pending\":0,\"failing\":false}", false}}) {
    SCOPED_TRACE(row.status);
    refollow(row.status);
    live(0);
    status_arrived(0);
    // Runs as a task on the fake runtime, where the follow lives. The coroutine uses the lambda's
    // captures, and the temporary lambda lasts until `run` has returned.
    const bool idle = *run([&]() -> kest::async::Task<bool> { co_return drive->volumes[0].idle(at, id); }());
    EXPECT_EQ(idle, row.idle);
  }
  // Unmounted, the volume keeps the last status it had.
  drive->volumes[0].unmounted(fake.clock->now() + 1s);
  ASSERT_TRUE(drive->volumes[0].reported);
  // The value comes from the last row above, so reordering the rows changes it.
  EXPECT_EQ(drive->volumes[0].reported->updated, 1699999000);
}

TEST_F(VolumePass, AStateIsLoggedOnlyWhenItChanges) {
  ::testing::internal::CaptureStderr();
  drive->volumes[0].set("unavailable", "one");
  // Same word and same text, so no line; the next call changes only the text, and that is enough
  // for one.
  drive->volumes[0].set("unavailable", "one");
  drive->volumes[0].set("unavailable", "two");
  const std::string log = ::testing::internal::GetCapturedStderr();
  const std::string line = "Kest drive " + drive->volumes[0].point.string() + " unavailable: ";
  EXPECT_NE(log.find(line + "one"), std::string::npos);
  // First and last match at the same position: the line was written exactly once.
  EXPECT_EQ(log.find(line + "one"), log.rfind(line + "one"));
  EXPECT_NE(log.find(line + "two"), std::string::npos);
}

// A real mount of the stand-in whose server is killed: the probe finds it dead, the pass
// forces it off and mounts it again.
using RealVolumePass = testing::DriveFixture;

// Uses the plain fixture, so the mount table is the system's own and only the clock is fake.
TEST_F(RealVolumePass, ADeadMountIsFoundForcedOffAndMountedAgain) {
  if (!testing::can_mount()) GTEST_SKIP() << "needs root and /dev/fuse";
  ASSERT_TRUE(run(drive->step_volume(0, *drive->record)));
  ASSERT_TRUE(drive->volumes[0].live()) << drive->volumes[0].message;
  const fs::path point = drive->volumes[0].point;
  const std::string url = "kest-drive://network/" + record.volumes[0].id;
  // The serving process, found by its command line.
  pid_t server = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string cmdline = testing::read_file(entry.path() / "cmdline");
    // The kernel separates arguments with NUL bytes; including one makes the whole first argument
    // match, not just a prefix of it.
    const std::string program = fs::path(KEST_FILE_SYSTEM_STANDIN).filename().string() + '\0';
    if (cmdline.starts_with(program) && cmdline.find(url) != std::string::npos)
      server = static_cast<pid_t>(std::stol(entry.path().filename().string()));
  }
  // Guards the kill below: with pid 0 it would signal the test's own process group.
  ASSERT_GT(server, 0);
  ASSERT_EQ(::kill(server, SIGKILL), 0);
  // A killed process may linger as a zombie until its parent reaps it, so state Z counts as dead
  // too.
  ASSERT_TRUE(eventually([&] { return !fs::exists("/proc/" + std::to_string(server) + "/cmdline") ||
                                      testing::read_file("/proc/" + std::to_string(server) + "/stat").find(" Z ") !=
                                          std::string::npos; }));
  fake.clock->advance(3s);
  ASSERT_TRUE(eventually([&] {
    EXPECT_TRUE(run(drive->step_volume(0, *drive->record)));
    // The first mount was generation 1, so 2 means mounted again. The clock stands still in this
    // loop, which shows that the restart needs no wait.
    return drive->volumes[0].generation == 2;
  }));
  const Volume& v = drive->volumes[0];
  EXPECT_TRUE(v.live());
  EXPECT_EQ(v.stops.size(), 1u);
  EXPECT_EQ(findmnt(point), "fuse.kest " + url + "\n");
  // Exactly one unmount, and a lazy one (`-z`), which detaches the mount even while it is in use.
  EXPECT_EQ(lines_of(dir.path() / "umounts"), std::vector<std::string>{"-u -z " + point.string()});
  EXPECT_EQ(lines_of(dir.path() / "calls").size(), 2u);
}

}  // namespace
}  // namespace ksd::drive
