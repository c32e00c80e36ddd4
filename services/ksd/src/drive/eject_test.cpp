// Ejecting the drive: every volume at once on volumes the mount channel's stand-in
// mounts, the closes the scripted host tool confirms, and the sign-out's wait for uploads,
// its Left lines and its busy retries, all on the fake clock.
#include "drive/eject.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "drive/volume_testing.h"

namespace ksd::drive {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kest::async::Task;
using kest::async::testing::eventually;
using testing::findmnt;
using testing::read_file;

// Standard output read through a pipe while the code under test writes it.
class StdoutTap {
 public:
  // Descriptor 1 is pointed at the pipe and the extra write end is closed, so within this process
  // descriptor 1 alone keeps the pipe open. Putting the saved descriptor back then gives the
  // reader its end of output.
  StdoutTap() {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(ends[1], STDOUT_FILENO);
    ::close(ends[1]);
    // Draining on a thread of its own keeps the writer from blocking once the pipe is full. The
    // loop ends when read returns 0 or an error.
    reader_ = std::thread([this, fd = ends[0]] {
      char buffer[4096];
      for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
        // The lock covers the append and not the blocking read, so text() can look at any moment
        // without waiting for more output.
        std::lock_guard lock(mutex_);
        text_.append(buffer, static_cast<size_t>(n));
      }
      ::close(fd);
    });
  }
  ~StdoutTap() { stop(); }
  void stop() {
    // A negative saved_ marks a tap already stopped, so the destructor can follow an explicit
    // stop() without joining the thread twice.
    if (saved_ < 0) return;
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
    // The join has to come after descriptor 1 is restored, since the reader would otherwise wait
    // for an end that doesn't come. After it, text() holds all that was written.
    reader_.join();
  }
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }
  // Polls for up to 30 s. The newline is part of the search, so a line that is only half written
  // doesn't count.
  bool shows(const std::string& line) {
    return eventually([&] { return text().find(line + "\n") != std::string::npos; }, 30s);
  }

 private:
  int saved_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::string text_;
};

struct Eject : testing::DriveFixture {
  void SetUp() override {
    // A skip here leaves SetUp before the base fixture is built, and gtest then doesn't run the
    // test body.
    if (!testing::can_mount()) GTEST_SKIP() << "needs root and /dev/fuse";
    DriveFixture::SetUp();
    script("follow", testing::kFollowStatusScript);
    // An expiry far ahead keeps sign-ins current, so a test that wants an expired one has to lower
    // it and save and sync the record again.
    for (auto& v : record.volumes) v.expires_at = 4'000'000'000'000;
    ASSERT_TRUE(drive->save(record));
    drive->sync_volumes(record);
  }
  // Goes through Left's own to_json, so the tests compare whole printed lines rather than single
  // fields. A value that can't be dumped is not handled here.
  std::string line(const Left& left) { return *kest::json::dump(left.to_json()); }
};

TEST_F(Eject, WithoutARecordNothingIsEjected) {
  drive->record.reset();
  auto none = clocked(drive->eject_all());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // The tap starts only after eject_all, so the empty text below speaks for the sign-out alone.
  StdoutTap tap;
  auto signed_out = clocked(drive->sign_out());
  tap.stop();
  EXPECT_TRUE(signed_out) << signed_out.error().chain();
  EXPECT_EQ(tap.text(), "");
}

TEST_F(Eject, EveryVolumeIsEjectedWhileAnUnrelatedMountStays) {
  mounted(0);
  fs::create_directories(drive->volumes[1].point);
  ASSERT_EQ(std::system(("mount -t tmpfs kest-test '" + drive->volumes[1].point.string() + "'").c_str()), 0);
  // The tmpfs sits exactly where the second volume would be mounted, so the eject meets a mount
  // that isn't its own.
  extra_points.push_back(drive->volumes[1].point);
  // Checked before the eject, so that the same check at the end shows the mark was kept and not
  // merely never set.
  ASSERT_TRUE(drive->marked(record.volumes[0].id));

  EjectResults results = *clocked(drive->eject_all());
  ASSERT_EQ(results.size(), 2u);
  ASSERT_TRUE(results[0]) << results[0].error().chain();
  // No close was reported: the unmount alone stands, and the mark stays.
  EXPECT_EQ(*results[0], Ejected::Unmounted);
  // Results stand in the order of the volumes, and the failure of one leaves the other's success
  // intact.
  ASSERT_FALSE(results[1]);
  EXPECT_EQ(results[1].error().chain(), "tmpfs (kest-test) is mounted at " + drive->volumes[1].point.string());
  EXPECT_EQ(findmnt(drive->volumes[0].point), "");
  EXPECT_TRUE(findmnt(drive->volumes[1].point).starts_with("tmpfs ")) << findmnt(drive->volumes[1].point);
  EXPECT_EQ(drive->volumes[0].state, "ejected");
  EXPECT_EQ(drive->volumes[0].message, kEjectedToRestart);
  EXPECT_FALSE(drive->volumes[0].live());
  EXPECT_NE(drive->volumes[1].state, "ejected");
  EXPECT_TRUE(drive->marked(record.volumes[0].id));
  (void)std::system(("umount '" + drive->volumes[1].point.string() + "'").c_str());
}

TEST_F(Eject, AClosedVolumeLosesItsMarkAndAnAbsentOneIsLeftAlone) {
  mounted(0);
  // The reported close is what differs from the unmount above: it turns the result from Unmounted
  // into Closed and lets the mark go.
  status(0, R"("pending":0,"closed":true)");
  EjectResults results = *clocked(drive->eject_all());
  ASSERT_EQ(results.size(), 2u);
  ASSERT_TRUE(results[0]) << results[0].error().chain();
  EXPECT_EQ(*results[0], Ejected::Closed);
  ASSERT_TRUE(results[1]) << results[1].error().chain();
  // The second volume was not mounted, which counts as success, and its state still becomes
  // ejected.
  EXPECT_EQ(*results[1], Ejected::Absent);
  EXPECT_FALSE(drive->marked(record.volumes[0].id));
  EXPECT_EQ(drive->volumes[1].state, "ejected");
  EXPECT_EQ(findmnt(drive->volumes[0].point), "");
}

TEST_F(Eject, TheSignOutWaitsForUploadsThenEjects) {
  mounted(0);
  mounted(1);
  status(0, R"("pending":2)");
  status(1, R"("pending":0)");
  StdoutTap tap;
  std::optional<kest::Result<>> outcome;
  // The sign-out blocks while uploads are pending, so it runs on its own thread while the test
  // changes the status. `outcome` is read only after the join and so needs no lock.
  std::thread signing([&] { outcome = clocked(drive->sign_out()); });
  // Seeing this line proves the sign-out has read the 2 pending uploads. Only then does the next
  // check, that the volume is still mounted, mean that it waits.
  EXPECT_TRUE(tap.shows(line(Left{.pending = 2})));
  EXPECT_EQ(findmnt(drive->volumes[0].point), "fuse.kest " + record.volumes[0].resource() + "\n");
  status(0, R"("pending":0)");
  signing.join();
  tap.stop();
  ASSERT_TRUE(*outcome) << outcome->error().chain();
  // Until the second volume's status has come in, the first one's alone may show nothing
  // left; those lines aside, 2 left, then the eject.
  const std::string text = tap.text();
  std::string shown;
  std::istringstream lines(text);
  // Lines with nothing left are dropped because their number depends on timing. The rest must end
  // with the pending line followed directly by the ejecting one.
  for (std::string each; std::getline(lines, each);)
    if (each != line(Left{})) shown += each + "\n";
  EXPECT_TRUE(shown.ends_with(line(Left{.pending = 2}) + "\n" + line(Left{.ejecting = true}) + "\n")) << text;
  for (size_t i : {0u, 1u}) {
    EXPECT_EQ(findmnt(drive->volumes[i].point), "");
    EXPECT_EQ(drive->volumes[i].state, "ejected");
    EXPECT_EQ(drive->volumes[i].message,
              "Kest ejected the drive as you signed out, and mounts it again once you sign in.");
  }
  // The message has to reach the published status file as well as the volume in memory.
  const std::string published = testing::python_round_trip(drive->folder / "status.json");
  EXPECT_NE(published.find("as you signed out, and mounts it again"), std::string::npos) << published;
}

TEST_F(Eject, AnExpiredSignInAndAFullStorageDoNotHoldTheSignOut) {
  // An expiry of 1'000 is long past, so this volume's 3 uploads can't go on until the next sign-in
  // and must not hold the eject.
  record.volumes[0].expires_at = 1'000;
  ASSERT_TRUE(drive->save(record));
  drive->sync_volumes(record);
  mounted(0);
  mounted(1);
  // An expired volume without a status holds nothing, so the storage-full volume's
  // status comes only once the sign-out showed the expired one's.
  status(0, R"("pending":3)");
  StdoutTap tap;
  std::optional<kest::Result<>> outcome;
  std::thread signing([&] { outcome = clocked(drive->sign_out()); });
  // Waiting for this line fixes the order: the first volume's 3 are known before the second volume
  // reports at all.
  EXPECT_TRUE(tap.shows(line(Left{.pending = 3})));
  status(1, R"("pending":1,"quotaHeld":true)");
  signing.join();
  tap.stop();
  ASSERT_TRUE(*outcome) << outcome->error().chain();
  // The last line adds up both volumes, 3 + 1 = 4 pending. It is marked kept because changes stay
  // behind, and storage_full because the second volume reported quotaHeld.
  EXPECT_TRUE(tap.text().ends_with(
      line(Left{.pending = 4, .ejecting = true, .kept = true, .storage_full = true}) + "\n"))
      << tap.text();
  // Each volume's message counts its own changes, 3 here and 1 below, not the total of 4. Only the
  // one held by the quota mentions room.
  EXPECT_EQ(drive->volumes[0].message,
            "Kest ejected the drive as you signed out. 3 changes stay on this Mac and upload once you sign in again.");
  EXPECT_EQ(drive->volumes[1].message,
            "Kest ejected the drive as you signed out. 1 change stays on this Mac and uploads once you sign in "
            "again and there’s room.");
}

TEST_F(Eject, ABusyVolumeIsTriedAgainUntilItEjects) {
  mounted(0);
  status(0, R"("pending":0)");
  // While this file exists the scripted unmount fails with its text. The words about a busy device
  // are what make the sign-out try again instead of giving up.
  std::ofstream(dir.path() / "umount-fails") << "fusermount3: failed to unmount " << drive->volumes[0].point.string()
                                              << ": Device or resource busy\n";
  StdoutTap tap;
  std::optional<kest::Result<>> outcome;
  std::thread signing([&] { outcome = clocked(drive->sign_out()); });
  EXPECT_TRUE(tap.shows(line(Left{.ejecting = true, .busy = true})));
  // The file may go only after the busy state was seen both on standard output and in status.json,
  // or a quick retry could succeed before either was checked.
  EXPECT_TRUE(eventually([&] {
    return read_file(drive->folder / "status.json").find("Close what has files open in ~/Kest") != std::string::npos;
  }));
  fs::remove(dir.path() / "umount-fails");
  signing.join();
  tap.stop();
  ASSERT_TRUE(*outcome) << outcome->error().chain();
  // Once busy, the same line is not printed again, nor the waits with nothing pending.
  EXPECT_TRUE(tap.text().ends_with(line(Left{.ejecting = true}) + "\n" + line(Left{.ejecting = true, .busy = true}) +
                                   "\n"))
      << tap.text();
  EXPECT_EQ(findmnt(drive->volumes[0].point), "");
  EXPECT_EQ(drive->volumes[0].state, "ejected");
  // At least one failed and one successful unmount must be recorded. The exact number depends on
  // how many retries ran before the file was removed.
  EXPECT_GE(testing::lines_of(dir.path() / "umounts").size(), 2u);
}

TEST_F(Eject, TheProbeMountTellsWhetherTheFileSystemIsOn) {
  struct Case {
    const char* standin;
    std::string answer;
  };
  // Only the disabled and missing answers say the file system can't be used. A refused or
  // half-loaded mount still got an answer from it, so those count as on. The mounting case has to
  // stay last, since the checks after the loop look at the last call.
  const Case cases[] = {
      {"disabled", R"({"extension":"off"})"},
      {"missing", R"({"extension":"missing"})"},
      {"final", R"({"extension":"on"})"},
      {"refuse", R"({"extension":"on"})"},
      {"loading", R"({"extension":"on"})"},
      {"mount", R"({"extension":"on"})"},
  };
  for (const Case& c : cases) {
    ::setenv("KEST_STANDIN_PROBE", c.standin, 1);
    auto answer = clocked(extension_probe(drive->tools));
    ASSERT_TRUE(answer) << c.standin << ": " << answer.error().chain();
    EXPECT_EQ(*answer, c.answer) << c.standin;
  }
  // The probe that mounted was unmounted again, and no probe folder is left.
  const auto calls = testing::lines_of(dir.path() / "calls");
  ASSERT_FALSE(calls.empty());
  // A recorded call is the resource, a space and the mount point, so what follows the first space
  // is the probe folder.
  const std::string probed = calls.back().substr(calls.back().find(' ') + 1);
  // Exactly one unmount is expected for the six probes, because only the last one mounted
  // anything.
  EXPECT_EQ(testing::lines_of(dir.path() / "umounts"), std::vector<std::string>{"-u " + probed});
  EXPECT_FALSE(fs::exists(probed));
  EXPECT_EQ(findmnt(probed), "");
  for (const std::string& call : calls) EXPECT_TRUE(call.starts_with("kest-drive://probe/")) << call;
}

TEST_F(Eject, AProbeAnsweredInOtherWordsIsUnknownAndAFailedUnmountStillOn) {
  const fs::path tool = dir.path() / "odd-mount";
  // Neither the text nor the exit status 5 matches a known outcome, so the probe answers unknown
  // and passes the text on as detail, without its newline.
  std::ofstream(tool) << "#!/bin/sh\necho 'something odd happened' >&2\nexit 5\n";
  fs::permissions(tool, fs::perms::owner_all);
  // A copy is changed, so the fixture's own tools still serve the second half of the test.
  Tools tools = drive->tools;
  tools.mount = tool;
  auto answer = clocked(extension_probe(tools));
  ASSERT_TRUE(answer) << answer.error().chain();
  EXPECT_EQ(*answer, R"({"extension":"unknown","detail":"something odd happened"})");

  ::setenv("KEST_STANDIN_PROBE", "mount", 1);
  // The unmount now fails after a mount that worked. The answer stays on, since the mount alone
  // has settled the question.
  std::ofstream(dir.path() / "umount-fails") << "fusermount3: no\n";
  answer = clocked(extension_probe(drive->tools));
  ASSERT_TRUE(answer) << answer.error().chain();
  EXPECT_EQ(*answer, R"({"extension":"on"})");
  const auto calls = testing::lines_of(dir.path() / "calls");
  // The failed unmount left the probe mounted, so its folder is taken from the last recorded call,
  // detached lazily and then removed.
  const std::string probed = calls.back().substr(calls.back().find(' ') + 1);
  (void)std::system(("fusermount3 -u -z '" + probed + "'").c_str());
  fs::remove(probed);
}

TEST_F(Eject, AProbeThatHangsEndsAfterTenSeconds) {
  ::setenv("KEST_STANDIN_PROBE", "hang", 1);
  auto answer = clocked(extension_probe(drive->tools));
  // Silence is an error rather than an unknown answer, because nothing was learned about the file
  // system.
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().chain(), "mount didn't answer within 10 seconds: deadline has elapsed");
}

TEST_F(Eject, TheRetirementWaitsForUploadsAndStatuses) {
  mounted(0);
  status(0, R"("pending":1)");
  auto check = clocked(drive->retirable(std::nullopt));
  ASSERT_TRUE(check) << check.error().chain();
  // A refusal to retire is a successful check with a reason, not an error, and the volume must
  // still be mounted afterwards.
  EXPECT_EQ(check->reason, std::string(kRetireUploads));
  EXPECT_NE(findmnt(drive->volumes[0].point), "");

  // A volume that reports nothing for 10 s is not known to be settled either.
  fs::remove(host / ("status-" + record.volumes[0].id));
  check = clocked(drive->retirable(std::nullopt));
  ASSERT_TRUE(check) << check.error().chain();
  EXPECT_EQ(check->reason, std::string(kRetireUploads));
  EXPECT_NE(findmnt(drive->volumes[0].point), "");
}

TEST_F(Eject, TheRetirementOfABusyDriveIsInUse) {
  mounted(0);
  status(0, R"("pending":0)");
  // Nothing is pending, so the check gets as far as the unmount, and the busy failure there gives
  // the other reason, in use.
  std::ofstream(dir.path() / "umount-fails") << "fusermount3: failed to unmount: Device or resource busy\n";
  auto check = clocked(drive->retirable(std::nullopt));
  ASSERT_TRUE(check) << check.error().chain();
  EXPECT_EQ(check->reason, std::string(kRetireInUse));
  EXPECT_NE(findmnt(drive->volumes[0].point), "");
}

TEST_F(Eject, AMarkedVolumeThatIsNotMountedHoldsTheRetirement) {
  // The mark alone, with no mount and no status, is enough to count the volume as having uploads
  // left.
  ASSERT_TRUE(drive->mark(record.volumes[1].id));
  auto check = clocked(drive->retirable(std::nullopt));
  ASSERT_TRUE(check) << check.error().chain();
  EXPECT_EQ(check->reason, std::string(kRetireUploads));
}

TEST_F(Eject, TheRestartEjectsTheDriveAndHoldsItsLock) {
  mounted(0);
  // Copied now, since the drive and its volumes are dropped before the mount is checked again.
  const fs::path mounted_at = drive->volumes[0].point;
  extra_points.push_back(mounted_at);
  // The follow child has started: no child forked before its exec still shares the
  // drive's lock once the drive is dropped.
  ASSERT_TRUE(eventually([&] { return !host_calls().empty(); }));
  // Dropping the drive gives up its lock, which eject_restarting must take itself, but leaves the
  // volume mounted for it to find.
  drive.reset();
  const char* home = std::getenv("HOME");
  // Copied into a string, as the pointer from getenv may not outlive the setenv that follows.
  const std::string saved = home ? home : "";
  ::setenv("HOME", dir.path().c_str(), 1);
  auto held = run(eject_restarting(dir.path() / "support"));
  ASSERT_TRUE(held) << held.error().chain();
  EXPECT_EQ(findmnt(mounted_at), "");
  const std::string published = testing::python_round_trip(dir.path() / "support" / "drive" / "status.json");
  EXPECT_NE(published.find("Kest ejected the drive to restart, and mounts it again once it has."), std::string::npos)
      << published;
  // The returned hold must keep a second owner out until it is reset, after which the same open
  // succeeds.
  auto other = Drive::open(dir.path() / "support", {}, base);
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().chain().find(kAnotherOwner), std::string::npos);
  held->reset();
  EXPECT_TRUE(Drive::open(dir.path() / "support", {}, base));
  if (home)
    ::setenv("HOME", saved.c_str(), 1);
  else
    ::unsetenv("HOME");
}

// A plain TEST without the fixture, so it also runs where mounting isn't possible.
TEST(SignedOut, TheMessageCountsWhatStays) {
  struct Case {
    std::optional<Reported> status;
    std::string message;
  };
  // No status and nothing pending give the same message, even with the quota held, since room
  // matters only for changes that stay. The cases with 1 and 3 cover the singular and plural
  // wording.
  const Case cases[] = {
      {std::nullopt, "Kest ejected the drive as you signed out, and mounts it again once you sign in."},
      {Reported{.pending = 0, .quota_held = true},
       "Kest ejected the drive as you signed out, and mounts it again once you sign in."},
      {Reported{.pending = 1},
       "Kest ejected the drive as you signed out. 1 change stays on this Mac and uploads once you sign in again."},
      {Reported{.pending = 3, .quota_held = true},
       "Kest ejected the drive as you signed out. 3 changes stay on this Mac and upload once you sign in again and "
       "there’s room."},
  };
  for (const Case& c : cases) EXPECT_EQ(signed_out(c.status), c.message);
}

}  // namespace
}  // namespace ksd::drive
