// Mounting a volume through the mount channel's stand-in of the drive file system on the
// fake clock: every failure word as a state and message with its retry, the probe mount
// that tells a missing file system from a broken one, a mount point that holds files, a
// mount tool that hangs holding back every other mount until it ends; and real mounts
// (root and /dev/fuse): the stand-in mounted and adopted, a probe that mounts and is
// unmounted, and the real KestFileSystem serving a drive of fake-file-service.
#include "drive/mounting.h"
#include "drive/drive.h"
#include "drive/drive_testing.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/async/test_support.h"
#include "base/async/timer.h"
#include "base/encoding/uuid.h"
#include "base/files/temporary_directory.h"
#include "base/process/child.h"

namespace ksd::drive {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::lines_of;
using namespace std::chrono_literals;
using kest::async::testing::eventually;
using testing::findmnt;

std::string upper_id() {
  std::string id = kest::encoding::Uuid::random().to_string();
  for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return id;
}

const std::string kRestart =
    "macOS couldn\u2019t mount the drive. Restart this Mac to bring it back; changes that haven\u2019t uploaded stay "
    "on this Mac until then.";
const std::string kUpdate =
    "Update Kest to mount the drive. Changes it hasn\u2019t uploaded yet stay on this Mac until then.";
const std::string kEnable =
    "Turn on Kest filesystem in System Settings \u2192 General \u2192 Login Items & Extensions \u2192 File System "
    "Extensions; if it already shows on, turn it off and on again. Kest mounts the drive within 30 seconds after.";
const std::string kMissing =
    "macOS isn\u2019t offering the Kest filesystem extension, so the drive can\u2019t mount. Check that Kest is in "
    "Applications and that Kest filesystem is on in System Settings \u2192 General \u2192 Login Items & Extensions "
    "\u2192 File System Extensions. Kest tries again every 30 seconds.";

// A drive of two Space volumes under <dir>/Kest, mounted by the stand-in; its follow
// child is the scripted host, which only reads.
struct Mounting : ::testing::Test {
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    fs::create_directories(dir.path() / "host");
    std::ofstream(dir.path() / "host" / "follow") << "cat > /dev/null\n";
    ::setenv("KEST_FAKE_HOST", (dir.path() / "host").c_str(), 1);
    ::setenv("KEST_STANDIN_CALLS", calls.c_str(), 1);
    ::setenv("KEST_STANDIN_GATE", gate.c_str(), 1);
    ::unsetenv("KEST_STANDIN");
    ::unsetenv("KEST_STANDIN_PROBE");
    fs::create_directory(dir.path() / "Kest");
    fs::create_directory(dir.path() / "support");
    auto opened = Drive::open(dir.path() / "support", KEST_FAKE_HOST_PROGRAM, dir.path() / "Kest");
    ASSERT_TRUE(opened) << opened.error().chain();
    drive.emplace(std::move(*opened));
    drive->tools.mount = KEST_FILE_SYSTEM_STANDIN;
    record.workspace = "ws";
    record.api = "http://127.0.0.1:1";
    record.per_space = true;
    record.volumes = {VolumeRecord{.id = upper_id(), .folders = {{"R1", "Design"}}},
                      VolumeRecord{.id = upper_id(), .folders = {{"R2", "Notes"}}}};
    drive->record = record;
    drive->sync_volumes(record);
  }
  void TearDown() override {
    std::ofstream(gate) << "open";
    if (drive)
      for (const Volume& v : drive->volumes)
        if (!findmnt(v.point).empty()) (void)std::system(("fusermount3 -u -z '" + v.point.string() + "'").c_str());
    drive.reset();
    for (const char* name : {"KEST_STANDIN", "KEST_STANDIN_PROBE", "KEST_STANDIN_CALLS", "KEST_STANDIN_GATE"})
      ::unsetenv(name);
    // Every stand-in run has ended before the folder goes.
    EXPECT_TRUE(eventually([] { return MOUNTING().available() == 1; }, 30s));
  }

  kest::Result<> mount(size_t i) { return fake.rt().block_on(drive->mount(i, record.volumes[i])); }
  // Mounts from a thread of its own, moving the fake clock 10 s at a time while anything
  // sleeps on it once the stand-in has been started `runs` times in all.
  kest::Result<> mount_advancing(size_t i, size_t runs) {
    auto running = std::async(std::launch::async, [&] { return mount(i); });
    EXPECT_TRUE(eventually([&] { return lines_of(calls).size() >= runs; }, 30s));
    while (running.wait_for(20ms) != std::future_status::ready)
      if (fake.clock->sleepers() > 0) fake.clock->advance(10s);
    return running.get();
  }
  void mode(const char* real, const char* probe = nullptr) {
    ::setenv("KEST_STANDIN", real, 1);
    if (probe) ::setenv("KEST_STANDIN_PROBE", probe, 1);
    else ::unsetenv("KEST_STANDIN_PROBE");
  }

  kest::files::TemporaryDirectory dir = *kest::files::TemporaryDirectory::create("drive-mount-");
  fs::path calls = dir.path() / "calls";
  fs::path gate = dir.path() / "gate";
  kest::async::testing::FakeRuntime fake;
  std::optional<Drive> drive;
  Record record;
};

TEST_F(Mounting, EveryFailedMountIsAStateAndAMessageWithARetryIn30Seconds) {
  struct Row {
    const char* real;
    const char* probe;
    std::string_view state;
    std::string message;
    bool update;
  };
  // In order on one volume: the update flag of the first row is cleared by the next.
  const std::vector<Row> rows = {
      {"refuse", nullptr, "unavailable", kUpdate, true},
      {"disabled", nullptr, "needs_enable", kEnable, false},
      {"final", nullptr, "unavailable", kRestart, false},
      {"loading", nullptr, "unavailable", "The drive could not mount: Loading resource: the drive is not configured",
       false},
      {"die", nullptr, "unavailable", "The drive could not mount: signal: 9", false},
      // The probe fails as the real mount did: no file system is there.
      {"missing", "missing", "extension_missing", kMissing, false},
      {"missing", "disabled", "extension_missing", kMissing, false},
      // The probe is answered in the file system's own words: it is there, and broken.
      {"missing", "loading", "unavailable", kRestart, false},
      {"missing", "refuse", "unavailable", kRestart, false},
      {"missing", "final", "unavailable", kRestart, false},
  };
  for (const Row& row : rows) {
    mode(row.real, row.probe);
    std::filesystem::remove(calls);
    auto done = mount(0);
    ASSERT_TRUE(done) << row.real << ": " << done.error().chain();
    const Volume& v = drive->volumes[0];
    EXPECT_EQ(v.state, row.state) << row.real << " " << (row.probe ? row.probe : "");
    EXPECT_EQ(v.message, row.message) << row.real << " " << (row.probe ? row.probe : "");
    EXPECT_EQ(v.update, row.update) << row.real;
    EXPECT_FALSE(v.live());
    EXPECT_EQ(v.retry(), fake.clock->now() + 30s);
    // Only a missing file system is probed, on a folder of its own that is gone after.
    const auto runs = lines_of(calls);
    ASSERT_EQ(runs.size(), row.probe ? 2u : 1u) << row.real;
    EXPECT_EQ(runs[0], "kest-drive://network/" + record.volumes[0].id + " " + v.point.string());
    if (row.probe) {
      EXPECT_TRUE(runs[1].starts_with("kest-drive://probe/")) << runs[1];
      const std::string url = runs[1].substr(0, runs[1].find(' '));
      EXPECT_TRUE(kest::encoding::Uuid::parse(url.substr(19)).has_value()) << url;
      EXPECT_EQ(url, [&] { std::string l = url; for (char& c : l) c = std::tolower(c); return l; }());
      EXPECT_FALSE(fs::exists(runs[1].substr(runs[1].find(' ') + 1)));
    }
  }
  EXPECT_EQ(drive->volumes[1].state, "starting");  // the other volume was never touched
}

TEST_F(Mounting, AFileSystemThatCannotStartAtAllIsMissing) {
  drive->tools.mount = dir.path() / "KestFileSystem";  // not there
  ASSERT_TRUE(mount(0));
  EXPECT_EQ(drive->volumes[0].state, "extension_missing");
  EXPECT_EQ(drive->volumes[0].message, kMissing);
}

TEST_F(Mounting, AProbeThatDoesNotAnswerWithin10SecondsKeepsTheFileSystemMissing) {
  mode("missing", "hang");
  auto done = mount_advancing(0, 2);
  ASSERT_TRUE(done) << done.error().chain();
  EXPECT_EQ(drive->volumes[0].state, "extension_missing");
}

TEST_F(Mounting, AMountPointWithFilesInItIsBlockedAndNoToolRuns) {
  fs::create_directory(drive->volumes[0].point);
  std::ofstream(drive->volumes[0].point / "notes.txt") << "mine";
  ASSERT_TRUE(mount(0));
  EXPECT_EQ(drive->volumes[0].state, "blocked");
  EXPECT_EQ(drive->volumes[0].message,
            "~/Kest/Design already has files in it, so Kest can\u2019t mount its drive there. Move them elsewhere; "
            "Kest tries again every 30 seconds.");
  EXPECT_EQ(drive->volumes[0].retry(), fake.clock->now() + 30s);
  EXPECT_FALSE(fs::exists(calls));
  EXPECT_EQ(read_file(drive->volumes[0].point / "notes.txt"), "mine");
}

TEST_F(Mounting, NothingIsMountedOutsideTheDrivesFolder) {
  for (const fs::path& outside : {dir.path() / "elsewhere", dir.path() / "Kest" / "a" / "b", fs::path("/tmp")}) {
    drive->volumes[0].point = outside;
    auto refused = mount(0);
    ASSERT_FALSE(refused) << outside;
    EXPECT_EQ(refused.error().chain(),
              "the drive does not mount at " + outside.string() + ", outside " + (dir.path() / "Kest").string());
  }
  EXPECT_FALSE(fs::exists(calls));
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
}

TEST_F(Mounting, AMountToolThatHangsHoldsBackEveryOtherMountUntilItEnds) {
  mode("gate");
  const Instant start = fake.clock->now();
  auto hanging = std::async(std::launch::async, [&] { return mount(0); });
  ASSERT_TRUE(eventually([&] { return lines_of(calls).size() == 1; }, 30s));
  // The drive waits for the tool within its deadline on the clock (beside the tool's own
  // longer limit) before the clock moves.
  const Instant limit = start + drive->tools.deadline;
  ASSERT_TRUE(eventually([&] {
    const auto deadlines = fake.clock->deadlines();
    return std::find(deadlines.begin(), deadlines.end(), limit) != deadlines.end();
  }, 30s));
  fake.clock->advance(120s);
  auto given_up = hanging.get();
  ASSERT_FALSE(given_up);
  EXPECT_EQ(given_up.error().message(), kDeadlineElapsed);
  EXPECT_EQ(drive->volumes[0].retry(), start + 30s);
  EXPECT_FALSE(drive->volumes[0].live());

  // The tool still runs and keeps the permit: the other volume's turn waits for its retry.
  EXPECT_EQ(MOUNTING().available(), 0u);
  mode("final");
  ASSERT_TRUE(mount(1));
  EXPECT_EQ(lines_of(calls).size(), 1u);
  EXPECT_EQ(drive->volumes[1].state, "starting");
  EXPECT_EQ(drive->volumes[1].retry(), fake.clock->now() + 30s);

  std::ofstream(gate) << "open";
  ASSERT_TRUE(eventually([] { return MOUNTING().available() == 1; }, 30s));
  ASSERT_TRUE(mount(1));
  EXPECT_EQ(lines_of(calls).size(), 2u);
  EXPECT_EQ(drive->volumes[1].state, "unavailable");
  EXPECT_EQ(drive->volumes[1].message, kRestart);
}

TEST_F(Mounting, AVolumeBeingReleasedIsNotMountedAndRetriesIn4Seconds) {
  // The follow child answers each follow line with a stopping line; the release that
  // starts lasts an hour of the fake clock.
  std::ofstream(dir.path() / "host" / "follow")
      << "while IFS= read -r line; do\n"
      << "  id=${line#*'\"follow\":\"'}; id=${id%%'\"'*}\n"
      << "  printf '{\"id\":\"%s\",\"stopping\":true}\\n' \"$id\"\n"
      << "done\n";
  drive->followers = Followers([](Tools, std::string, fs::path) -> kest::async::Task<void> {
    (void)co_await kest::async::sleep_for(1h);
  });
  const std::string id = record.volumes[0].id;
  ASSERT_TRUE(fake.rt().block_on([&]() -> kest::async::Task<kest::Result<>> { co_return drive->live(0, id); }()));
  ASSERT_TRUE(eventually([&] { return drive->followers.releasing(id); }));
  drive->volumes[0].unmounted(std::nullopt);
  ASSERT_TRUE(mount(0));
  EXPECT_EQ(drive->volumes[0].retry(), fake.clock->now() + 4s);
  EXPECT_FALSE(fs::exists(calls));
  EXPECT_FALSE(fs::exists(drive->volumes[0].point));  // not even its folder is made
}

struct RealMounting : Mounting {
  void SetUp() override {
    if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "needs root and /dev/fuse";
    Mounting::SetUp();
  }
};

TEST_F(RealMounting, AMountedVolumeIsAdoptedAsLiveWithItsMark) {
  ASSERT_TRUE(mount(0));
  const Volume& v = drive->volumes[0];
  EXPECT_EQ(findmnt(v.point), "fuse.kest kest-drive://network/" + record.volumes[0].id + "\n");
  ASSERT_TRUE(v.live());
  EXPECT_EQ(v.state, "mounted");
  EXPECT_EQ(v.generation, 1u);
  EXPECT_EQ(v.live()->mounted, fake.clock->now());
  EXPECT_EQ(v.live()->since, fake.clock->system_now());
  EXPECT_TRUE(drive->marked(record.volumes[0].id));
  EXPECT_FALSE(drive->marked(record.volumes[1].id));
  EXPECT_EQ(MOUNTING().available(), 1u);
}

TEST_F(RealMounting, AProbeThatMountsIsUnmountedAndTheFileSystemIsBroken) {
  mode("missing", "mount");
  ASSERT_TRUE(mount(0));
  EXPECT_EQ(drive->volumes[0].state, "unavailable");
  EXPECT_EQ(drive->volumes[0].message, kRestart);
  const auto runs = lines_of(calls);
  ASSERT_EQ(runs.size(), 2u);
  const fs::path folder = runs[1].substr(runs[1].find(' ') + 1);
  EXPECT_EQ(findmnt(folder), "");
  EXPECT_FALSE(fs::exists(folder));
}

// The real drive file system serving a Space of fake-file-service, configured by the
// real host tool the way the drive configures a volume.
TEST_F(RealMounting, TheRealFileSystemMountsADriveOfTheFakeService) {
  const fs::path seed = dir.path() / "seed", service = dir.path() / "service";
  fs::create_directories(seed / "docs");
  std::ofstream(seed / "docs" / "plan.json") << "{\"steps\":[1,2,3]}";
  auto file_service = testing::FakeFileService::start(service, seed);
  ASSERT_TRUE(file_service) << file_service.error().chain();
  const std::string origin = (*file_service)->origin, token = (*file_service)->token;

  testing::use_private_homes(dir.path());
  drive->tools.mount = KEST_FILE_SYSTEM_PROGRAM;
  drive->tools.host = KEST_HOST_PROGRAM;
  drive->token = token;
  record.api = origin;
  record.volumes[0].folders = {{"repo", "Design"}};
  drive->record = record;
  auto configured = fake.rt().block_on(
      drive->host({"--configure", record.volumes[0].id}, record.configuration(record.volumes[0], token, false)));
  ASSERT_TRUE(configured) << configured.error().chain();

  auto done = mount(0);
  ASSERT_TRUE(done) << done.error().chain();
  const Volume& v = drive->volumes[0];
  EXPECT_EQ(v.state, "mounted") << v.message;
  EXPECT_EQ(findmnt(v.point), "fuse.kest kest-drive://network/" + record.volumes[0].id + "\n");
  EXPECT_EQ(testing::python_round_trip(v.point / "docs" / "plan.json"), "{\"steps\":[1,2,3]}");
  // A file copied in reaches the service's tree.
  {
    std::ofstream(v.point / "docs" / "notes.json") << "{\"seen\":true}";
  }
  const fs::path tree = service / "tree.json";
  const std::string digest = kest::testing::shell("sha256sum '" + (v.point / "docs" / "notes.json").string() + "' | cut -c1-64");
  EXPECT_TRUE(eventually([&] {
    return kest::testing::shell("python3 -c 'import json,sys; t=json.load(open(sys.argv[1])); "
                                "sys.stdout.write(t.get(\"docs/notes.json\",{}).get(\"sha256\",\"\"))' '" +
                                tree.string() + "' 2>/dev/null") + "\n" == digest;
  }, 60s)) << digest;

  (void)std::system(("fusermount3 -u '" + v.point.string() + "'").c_str());
  EXPECT_TRUE(eventually([&] { return findmnt(v.point).empty(); }, 30s));
  testing::drop_private_homes();
}

}  // namespace
}  // namespace ksd::drive
