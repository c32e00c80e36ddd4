#include "platform/mount/channel.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/encoding/uuid.h"
#include "base/files/fd.h"
#include "base/files/temporary_directory.h"
#include "platform/mount/mountinfo.h"

namespace {

using namespace kest::platform::mount;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test its own drive, so that tests running side by side never see each other's mounts.
const std::string kUrl = "kest-drive://network/" + kest::encoding::Uuid::random().to_string();

MountRequest standin(const fs::path& point, std::string mode) {
  MountRequest r;
  r.program = KEST_FILE_SYSTEM_STANDIN;
  r.url = kUrl;
  r.point = point;
  r.env = {{"KEST_STANDIN", std::move(mode)}};
  return r;
}

TEST(MountChannel, TheProgramGetsTheUrlThePointAndTheReadOnlyOption) {
  auto dir = *kest::files::TemporaryDirectory::create("channel-");
  auto r = standin(dir.path(), "args");
  r.read_only = true;
  r.env.emplace_back("KEST_STANDIN_ARGS", (dir.path() / "args").string());
  // Mode args exits 0 without mounting anything, so success here rests on the exit status alone,
  // and the file written into the mount point's folder stays readable.
  auto done = request(r);
  ASSERT_TRUE(done) << done.error().chain();
  std::ifstream in(dir.path() / "args");
  std::stringstream words;
  words << in.rdbuf();
  EXPECT_EQ(words.str(), kUrl + "\n" + dir.path().string() + "\n-o\nro\n");
}

TEST(MountChannel, FailuresCarryTheProgramsWordsOrTheMissingExtension) {
  auto dir = *kest::files::TemporaryDirectory::create("channel-");
  auto refused = request(standin(dir.path(), "refuse"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().sys_errno(), ECANCELED);
  EXPECT_EQ(refused.error().message(), "Loading resource: Program version wrong");

  // An absent file, a bare name instead of an absolute path, and a file that is no program all end
  // in the same words.
  for (const char* program : {"/no/such/KestFileSystem", "KestFileSystem", "/etc/hostname"}) {
    auto r = standin(dir.path(), "mount");
    r.program = program;
    auto missing = request(r);
    ASSERT_FALSE(missing) << program;
    EXPECT_EQ(missing.error().message(), kNoExtension) << program;
  }

  auto r = standin(dir.path(), "hang");
  // This mode dies of the first SIGTERM, so the test takes about 200 ms and not the further grace
  // before SIGKILL.
  r.timeout = 200ms;
  auto late = request(r);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().sys_errno(), ETIMEDOUT);
}

struct MountedTest : ::testing::Test {
  void SetUp() override {
    // A skip returns from SetUp and the test body does not run; TearDown still does.
    if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "needs root and /dev/fuse";
    fs::create_directory(point);
  }
  // Runs before dir is destroyed, so that a mount left by a failed test is gone when the folder is
  // deleted. The lazy unmount works even while something holds the mount open.
  void TearDown() override {
    if (auto still = find(kUrl); still && *still) {
      std::string command = "fusermount3 -uz '" + point.string() + "' 2>/dev/null";
      (void)std::system(command.c_str());
    }
  }
  // Must stay above point, whose initializer reads it: members are initialized in order of
  // declaration.
  kest::files::TemporaryDirectory dir = *kest::files::TemporaryDirectory::create("channel-");
  fs::path point = dir.path() / "mnt";
};

TEST_F(MountedTest, AMountStandsUntilEjectedAndIsFoundByItsSourceAndType) {
  auto mounted = request(standin(point, "mount"));
  ASSERT_TRUE(mounted) << mounted.error().chain();
  auto found = find(kUrl);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(**found, point);
  EXPECT_EQ(*filesystem(point), "kest");
  EXPECT_FALSE(*find(kUrl, "sshfs"));
  struct statvfs st {};
  ASSERT_EQ(::statvfs(point.c_str(), &st), 0);
  EXPECT_EQ(st.f_flag & ST_RDONLY, 0u);

  // The drive is mounted, but at mnt and not at its parent, so source and point do not match as a
  // pair.
  EXPECT_EQ(eject(kUrl, dir.path()).error().sys_errno(), EINVAL);
  auto ejected = eject(kUrl, point.string() + "/");
  ASSERT_TRUE(ejected) << ejected.error().chain();
  EXPECT_FALSE(*find(kUrl));
  EXPECT_EQ(eject(kUrl, point).error().sys_errno(), EINVAL);
}

TEST_F(MountedTest, ABusyMountRefusesTheNormalEjectAndYieldsToTheForcedOne) {
  auto r = standin(point, "mount");
  r.read_only = true;
  ASSERT_TRUE(request(r));
  struct statvfs st {};
  ASSERT_EQ(::statvfs(point.c_str(), &st), 0);
  EXPECT_NE(st.f_flag & ST_RDONLY, 0u);
  {
    // An open descriptor on the mount's root keeps it busy. It stays open through the forced
    // eject, which must succeed all the same by detaching the mount.
    kest::files::Fd inside(::open(point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(inside);
    auto busy = eject(kUrl, point);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().sys_errno(), EBUSY);
    EXPECT_TRUE(*find(kUrl));
    auto forced = eject(kUrl, point, Unmount::forced);
    ASSERT_TRUE(forced) << forced.error().chain();
    EXPECT_FALSE(*find(kUrl));
  }
}

TEST(MountChannel, AJournalRequestRunsOnAFreshRequestFolderThatIsGoneAfterwards) {
  auto dir = *kest::files::TemporaryDirectory::create("channel-");
  JournalRequest r;
  r.program = KEST_FILE_SYSTEM_STANDIN;
  r.url = "kest-drive://trim/" + kest::encoding::Uuid::random().to_string();
  r.temp = dir.path();
  r.env = {{"KEST_STANDIN", "args"}, {"KEST_STANDIN_ARGS", (dir.path() / "args").string()}};
  ASSERT_TRUE(ask(r));
  std::ifstream in(dir.path() / "args");
  std::string url, point;
  std::getline(in, url);
  std::getline(in, point);
  EXPECT_EQ(url, r.url);
  const fs::path folder(point);
  EXPECT_EQ(folder.parent_path(), dir.path());
  const std::string name = folder.filename().string();
  ASSERT_TRUE(name.starts_with("ksfs-request-")) << name;
  // 13 is the length of "ksfs-request-". The folder carries the UUID in capitals, so the parsed
  // value is raised to upper case for the comparison.
  auto id = kest::encoding::Uuid::parse(name.substr(13));
  ASSERT_TRUE(id) << name;
  EXPECT_EQ(name.substr(13), [&] {
    std::string text = id->to_string();
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  }());
  EXPECT_FALSE(fs::exists(folder));

  // A refused job is the program's words with ECANCELED, and the folder goes all the same.
  r.env = {{"KEST_STANDIN", "refuse"}};
  auto refused = ask(r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().sys_errno(), ECANCELED);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);  // "args" alone

  // A program that ignores SIGTERM at the time limit is killed after the grace.
  r.env = {{"KEST_STANDIN", "deaf"}};
  // The program outlives SIGTERM, so this step lasts the 100 ms and then the grace before SIGKILL.
  r.timeout = 100ms;
  auto deaf = ask(r);
  ASSERT_FALSE(deaf);
  EXPECT_EQ(deaf.error().sys_errno(), ETIMEDOUT);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  // No temporary folder: nothing starts.
  r.temp = dir.path() / "missing";
  auto unmade = ask(r);
  ASSERT_FALSE(unmade);
  EXPECT_EQ(unmade.error().sys_errno(), ENOENT);
}

}  // namespace
