// The mount table and the mount-point checks on real folders and real mounts of the mount
// channel's stand-in: lookups by resource and by path (escaped names, stacked mounts,
// another file system), usable and own folders, a dead mount (its server killed) and the
// probe, which never waits on a mount whose server does not answer.
#include "drive/mount_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/encoding/uuid.h"
#include "base/files/temporary_directory.h"
#include "platform/mount/channel.h"

namespace ksd::drive {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fresh resource on each call keeps lookups from matching a mount that another test made.
std::string url() { return "kest-drive://network/" + kest::encoding::Uuid::random().to_string(); }

TEST(MountPoints, UsableFolders) {
  auto dir = *kest::files::TemporaryDirectory::create("drive-points-");
  const fs::path p = dir.path();
  ::umask(022);
  // Missing: made, 0777 less the mask.
  auto made = usable(p / "new");
  // The Result must hold a value and that value must be true; testing the Result alone would let
  // an answer of false pass.
  ASSERT_TRUE(made && *made);
  struct stat st {};
  ASSERT_EQ(::stat((p / "new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // An error rather than false: mkdir makes no parents, so the missing "no" folder fails it.
  EXPECT_FALSE(usable(p / "no" / "parent"));

  fs::create_directory(p / "ds");
  std::ofstream(p / "ds" / ".DS_Store") << "x";
  fs::create_directory(p / "hidden");
  std::ofstream(p / "hidden" / ".x") << "x";
  fs::create_directories(p / "sub" / "a");
  std::ofstream(p / "file") << "x";
  // The link leads to a folder that is itself usable, so its refusal shows that links are not
  // followed.
  fs::create_directory_symlink(p / "new", p / "link");
  struct Row {
    const char* name;
    bool usable;
  };
  for (const Row& row : std::vector<Row>{{"new", true}, {"ds", true}, {"hidden", false}, {"sub", false},
                                         {"file", false}, {"link", false}}) {
    auto answer = usable(p / row.name);
    ASSERT_TRUE(answer) << row.name;
    EXPECT_EQ(*answer, row.usable) << row.name;
  }
  // usable ignores .DS_Store but must not delete it.
  EXPECT_TRUE(fs::exists(p / "ds" / ".DS_Store"));
}

TEST(MountPoints, OwnPointsAreEmptyFoldersOfTheDrivesMode) {
  auto dir = *kest::files::TemporaryDirectory::create("drive-own-");
  const fs::path p = dir.path();
  // The entry is written before the mode is set, as a folder made read-only first could refuse it.
  // The explicit chmod also makes the mode independent of the umask.
  auto folder = [&](const char* name, unsigned mode, bool entry) {
    fs::create_directory(p / name);
    if (entry) std::ofstream(p / name / "x") << "x";
    ::chmod((p / name).c_str(), mode);
  };
  folder("own", 0755, false);
  folder("sticky", 01755, false);
  folder("ro", 0555, false);
  folder("open", 0777, false);
  folder("full", 0755, true);
  fs::create_directory_symlink(p / "own", p / "link");
  std::ofstream(p / "file") << "";
  struct Row {
    const char* name;
    bool own;
  };
  // Each refused row breaks one condition: the mode for ro and open, emptiness for full, and being
  // a real folder for link, file and missing.
  for (const Row& row : std::vector<Row>{{"own", true}, {"sticky", true}, {"ro", false}, {"open", false},
                                         {"full", false}, {"link", false}, {"file", false}, {"missing", false}})
    EXPECT_EQ(own_point(p / row.name), row.own) << row.name;
}

// owned works on strings alone, so no mount is needed and the paths need not exist.
TEST(MountPoints, OwnedNamesWhatElseIsMounted) {
  const std::string mine = url();
  EXPECT_FALSE(*owned(std::nullopt, mine, "/home/u/Kest/A"));
  EXPECT_TRUE(*owned(mine, mine, "/home/u/Kest/A"));
  auto other = owned(std::string("ext4 (/dev/sda1)"), mine, "/home/u/Kest/A");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "ext4 (/dev/sda1) is mounted at /home/u/Kest/A");
}

// The times are made up and passed in, so the limits are checked exactly and without sleeping.
TEST(MountPoints, FreshAndEjectedStatuses) {
  const Instant t0 = Instant{} + 1000s;
  const auto wall = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  Reported r{.updated = 1'700'000'000};
  struct Row {
    std::chrono::nanoseconds arrived_ago;
    double updated_ago;
    bool fresh;
  };
  // With a limit of 3 seconds, the third row fails on arrival alone and the fourth on `updated`
  // alone, which shows that both must be fresh. The last row was updated 5 seconds in the future,
  // an age of -5, and passes.
  for (const Row& row : std::vector<Row>{{0s, 0, true}, {2900ms, 2.9, true}, {3s, 0, false}, {0s, 3.0, false},
                                         {1s, -5, true}}) {
    Reported s = r;
    s.updated = 1'700'000'000 - row.updated_ago;
    auto got = within(std::make_pair(t0 - row.arrived_ago, s), 3s, t0, wall);
    EXPECT_EQ(got.has_value(), row.fresh) << row.updated_ago;
  }
  EXPECT_FALSE(within(std::nullopt, 3s, t0, wall));
  // A wall clock before the epoch counts as 0.
  EXPECT_TRUE(within(std::make_pair(t0, Reported{.updated = 0}), 3s, t0, std::chrono::system_clock::time_point(-5s)));

  Reported ended = r;
  ended.ended = true;
  EXPECT_TRUE(ejected(ended, wall));
  EXPECT_TRUE(ejected(ended, wall - 1s));
  // The volume ended one second before the moment asked about, so it is an earlier end and does
  // not count.
  EXPECT_FALSE(ejected(ended, wall + 1s));
  ended.ended = false;
  EXPECT_FALSE(ejected(ended, wall));
  EXPECT_FALSE(ejected(r, wall));  // none
  EXPECT_FALSE(ejected(std::nullopt, wall));
  EXPECT_EQ(unix_seconds(std::chrono::system_clock::time_point(1500ms)), 1.5);
  // Times before the epoch are cut to 0, not returned as -1.5.
  EXPECT_EQ(unix_seconds(std::chrono::system_clock::time_point(-1500ms)), 0);
}

TEST(MountPoints, ListingsThatFailAsDeadMountsFail) {
  auto dir = *kest::files::TemporaryDirectory::create("drive-dead-");
  EXPECT_FALSE(dead_listing(dir.path()));                 // empty
  EXPECT_FALSE(dead_listing(dir.path() / "missing"));     // ENOENT
  fs::create_directory(dir.path() / "closed");
  ::chmod((dir.path() / "closed").c_str(), 0);
  // Root may list a folder of mode 0, so the EACCES case arises only for another user.
  if (::geteuid() != 0) EXPECT_FALSE(dead_listing(dir.path() / "closed"));  // EACCES
  ::chmod((dir.path() / "closed").c_str(), 0755);
}

// The stand-in's server process for the mount of `resource`.
pid_t server_of(const std::string& resource) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    const std::string words = s.str();
    // The arguments in cmdline are separated by NUL bytes; searching the std::string goes past
    // them, where a C string search would stop at the first.
    if (words.find("kest-file-system-standin") != std::string::npos && words.find(resource) != std::string::npos)
      return std::stoi(entry.path().filename());
  }
  // Callers must check for a positive id before they signal it, because kill with -1 reaches every
  // process the caller may signal.
  return -1;
}

// Gives each test an empty mount point in its own temporary folder and clears whatever is mounted
// there afterwards. `dir` is declared before `point` because the path is built from it.
struct MountTable : ::testing::Test {
  void SetUp() override {
    if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "needs root and /dev/fuse";
    fs::create_directory(point);
  }
  void TearDown() override {
    // Stopped servers are resumed before anything is unmounted, so that a test that failed midway
    // leaves no hanging mount behind.
    for (pid_t pid : stopped) ::kill(pid, SIGCONT);
    // Mounts can be stacked, so each pass takes off the topmost one and looks again, at most four
    // times.
    for (int i = 0; i < 4; ++i) {
      auto on = mounted_on(point);
      if (!on || !*on) break;
      // mounted_on reads a tmpfs as "tmpfs (...)", which tells it from a FUSE mount, whose removal
      // goes through fusermount3.
      if ((*on)->starts_with("tmpfs"))
        ::umount2(point.c_str(), MNT_DETACH);
      else
        (void)std::system(("fusermount3 -u -z '" + point.string() + "' 2>/dev/null").c_str());
    }
  }
  kest::Result<void> mount(const std::string& resource) {
    kest::platform::mount::MountRequest r;
    r.program = KEST_FILE_SYSTEM_STANDIN;
    r.url = resource;
    r.point = point;
    r.env = {{"KEST_STANDIN", "mount"}};
    return kest::platform::mount::request(r);
  }
  kest::files::TemporaryDirectory dir = *kest::files::TemporaryDirectory::create("drive-table-");
  // The space and the tab stand in mountinfo as octal escapes, so the lookups match only if these
  // are decoded.
  fs::path point = dir.path() / "My Space\tone";  // escaped in the mount table
  std::vector<pid_t> stopped;
};

TEST_F(MountTable, LookupsByResourceAndByPath) {
  const std::string first = url(), second = url();
  EXPECT_EQ(*mounted_at(first), std::nullopt);
  EXPECT_EQ(*mounted_on(point), std::nullopt);
  ASSERT_TRUE(mount(first));
  EXPECT_EQ(*mounted_at(first), point.string());
  EXPECT_EQ(*mounted_on(point), first);
  EXPECT_TRUE(*owned(*mounted_on(point), first, point));
  // A second drive on the same folder: the topmost answers for the path.
  ASSERT_TRUE(mount(second));
  // The second mount covers the first on the same path, so the path now answers with the second.
  EXPECT_EQ(*mounted_on(point), second);
  // A lookup by resource still finds the covered mount; owned on the path, however, reports the
  // second one as being in the way.
  EXPECT_EQ(*mounted_at(first), point.string());
  auto other = owned(*mounted_on(point), first, point);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), second + " is mounted at " + point.string());
  // The match is on the exact path: the parent of a mount point is not itself mounted on.
  EXPECT_EQ(*mounted_on(point.parent_path()), std::nullopt);
}

TEST_F(MountTable, AnotherFileSystemOnThePoint) {
  // Source and type are both "tmpfs" here, hence "tmpfs (tmpfs)" in the message.
  ASSERT_EQ(::mount("tmpfs", point.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
  auto other = owned(*mounted_on(point), url(), point);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "tmpfs (tmpfs) is mounted at " + point.string());
}

TEST_F(MountTable, AMountWhoseServerDiedListsDeadAndTheProbeSaysSo) {
  const std::string resource = url();
  ASSERT_TRUE(mount(resource));
  // Checked while the server lives, so that the later dead answer can be put down to the kill.
  EXPECT_FALSE(dead_listing(point));
  const pid_t server = server_of(resource);
  ASSERT_GT(server, 0);
  ASSERT_EQ(::kill(server, SIGKILL), 0);
  // Signal 0 only asks whether the process still exists; the loop waits up to 5 seconds for it to
  // go.
  for (int i = 0; i < 500 && ::kill(server, 0) == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(dead_listing(point));  // ENOTCONN

  Probe probe;
  // The probe takes its times from the caller, so the waits below need no real delay.
  const Instant t0 = Instant{} + 100s;
  EXPECT_TRUE(probe.ready(t0));
  probe.start(point, t0);
  EXPECT_FALSE(probe.ready(t0 + 10s));  // running
  // The answer comes from a real thread, so it is polled, for up to 30 seconds.
  for (int i = 0; i < 3000 && !probe.take(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(probe.running());
  // The mark equals the start that was passed in, however long the polling took.
  EXPECT_EQ(probe.dead_since, t0);
  EXPECT_FALSE(probe.ready(t0 + 2999ms));
  EXPECT_TRUE(probe.ready(t0 + 3s));
}

TEST_F(MountTable, TheProbeOfAMountThatDoesNotAnswerNeverBlocks) {
  const std::string resource = url();
  ASSERT_TRUE(mount(resource));
  const pid_t server = server_of(resource);
  ASSERT_GT(server, 0);
  // SIGSTOP keeps the server alive but silent, so a listing hangs instead of failing as it does
  // after a kill.
  ASSERT_EQ(::kill(server, SIGSTOP), 0);
  // Recorded at once so that TearDown resumes the server even if a later check ends the test.
  stopped.push_back(server);
  Probe probe;
  // Set beforehand so that the end of the test can show a live answer clearing it.
  probe.dead_since = Instant{};
  const Instant t0 = Instant{} + 100s;
  probe.start(point, t0);  // returns although the listing hangs
  EXPECT_TRUE(probe.running());
  EXPECT_FALSE(probe.take());
  // A hung probe blocks a new one however much time passes, so there is at most one waiting thread
  // per Probe.
  EXPECT_FALSE(probe.ready(t0 + 60s));
  ::kill(server, SIGCONT);
  // The server runs again, so TearDown has nothing left to resume.
  stopped.clear();
  for (int i = 0; i < 3000 && !probe.take(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(probe.running());
  EXPECT_EQ(probe.dead_since, std::nullopt);  // a live listing clears the mark
}

}  // namespace
}  // namespace ksd::drive
