#include "desktop/desktop.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files/read.h"
#include "base/files/temporary_directory.h"

namespace ksd::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read(const fs::path& path) {
  auto bytes = kest::files::read_bounded(path, 1 << 20);
  return bytes ? *bytes : std::string();
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(KsdDesktopFolder, PreparesOnlyPrivateAbsoluteFolders) {
  auto dir = *kest::files::TemporaryDirectory::create();
  EXPECT_EQ(prepare_directory("relative").error().message(), "desktop directory must be absolute");
  const auto support = dir.path() / "a" / "b" / "ksd";
  ASSERT_TRUE(prepare_directory(support));
  EXPECT_EQ(mode_of(support), 0700u);
  EXPECT_EQ(mode_of(dir.path() / "a"), 0700u);
  EXPECT_TRUE(prepare_directory(support));
  ::chmod(support.c_str(), 0750);
  EXPECT_EQ(prepare_directory(support).error().message(), "desktop runtime requires a private directory (mode 0700)");
  EXPECT_EQ(beside(dir.path() / "ksd", "packages"), dir.path() / "ksd-packages");
}

TEST(KsdDesktopFolder, DefaultFoldersFollowTheBaseDirectories) {
  const char* saved_home = std::getenv("HOME");
  const std::string home_copy = saved_home ? saved_home : "";
  ::setenv("HOME", "/home/someone", 1);
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("XDG_STATE_HOME", "relative", 1);  // ignored: not absolute
  EXPECT_EQ(*default_directory(), fs::path("/home/someone/.local/share/kest/ksd"));
  EXPECT_EQ(*log_directory(), fs::path("/home/someone/.local/state/kest/logs"));
  ::setenv("XDG_DATA_HOME", "/data", 1);
  EXPECT_EQ(*default_directory(), fs::path("/data/kest/ksd"));
  ::setenv("HOME", "home", 1);
  EXPECT_EQ(home().error().message(), "macOS user home must be absolute");
  ::unsetenv("HOME");
  EXPECT_EQ(home().error().message(), "macOS user home is unavailable");
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_STATE_HOME");
  if (saved_home) ::setenv("HOME", home_copy.c_str(), 1);
}

TEST(KsdDesktopFolder, HoldWaitsForTheLockUntilItsDeadline) {
  auto dir = *kest::files::TemporaryDirectory::create();
  const auto lock = dir.path() / "drive" / "owner.lock";
  auto first = hold(lock, std::chrono::steady_clock::now());
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_EQ(mode_of(lock), 0600u);
  EXPECT_EQ(mode_of(lock.parent_path()), 0700u);
  auto second = hold(lock, std::chrono::steady_clock::now() + 100ms);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "another ksd is using this folder: " + lock.string() + " is held");
  std::thread release([&] {
    std::this_thread::sleep_for(100ms);
    first->reset();
  });
  auto third = hold(lock, std::chrono::steady_clock::now() + 5s);
  release.join();
  EXPECT_TRUE(third);
}

// The real `ksd --desktop` with its base directories in the test's folder.
struct Ran {
  int code;
  std::string log;
};
Ran desktop(const fs::path& dir, const fs::path& support) {
  const std::string command = "HOME=" + dir.string() + " XDG_STATE_HOME=" + (dir / "state").string() + " " +
                              KSD_BINARY + " --desktop --support-dir " + support.string() + " </dev/null >" +
                              (dir / "out").string() + " 2>&1";
  const int status = std::system(command.c_str());
  return {WEXITSTATUS(status), read(dir / "state/kest/logs/ksd.log") + read(dir / "out")};
}

TEST(KsdDesktopRuntime, StaysStoppedWhileSignedOutOrNotEnrolled) {
  auto dir = *kest::files::TemporaryDirectory::create();
  const auto support = dir.path() / "support";
  auto ran = desktop(dir.path(), support);
  EXPECT_EQ(ran.code, 0) << ran.log;
  EXPECT_NE(ran.log.find(std::string(kNotEnrolledLine) + "\n"), std::string::npos) << ran.log;
  EXPECT_EQ(mode_of(support), 0700u);

  // Signed out wins over a missing configuration; a dangling marker does not count.
  fs::create_symlink(dir.path() / "nothing", support / "signed-out");
  ran = desktop(dir.path(), support);
  EXPECT_EQ(ran.log.find(kSignedOutLine), std::string::npos) << ran.log;
  fs::remove(support / "signed-out");
  std::ofstream(support / "signed-out") << "";
  fs::remove(dir.path() / "state/kest/logs/ksd.log");
  ran = desktop(dir.path(), support);
  EXPECT_EQ(ran.code, 0);
  EXPECT_NE(ran.log.find(kSignedOutLine), std::string::npos) << ran.log;
  EXPECT_EQ(ran.log.find(kNotEnrolledLine), std::string::npos) << ran.log;

  ::chmod(support.c_str(), 0750);
  ran = desktop(dir.path(), support);
  EXPECT_EQ(ran.code, 1);
  EXPECT_NE(ran.log.find("Error: desktop runtime requires a private directory (mode 0700)"), std::string::npos)
      << ran.log;
}

TEST(KsdDesktopRuntime, AnEnrolledFolderRunsTheSupervisor) {
  auto dir = *kest::files::TemporaryDirectory::create();
  const auto support = dir.path() / "support";
  ASSERT_TRUE(prepare_directory(support));
  // A linked configuration counts as present; this one cannot start a worker.
  std::ofstream(dir.path() / "config.json") << "{}";
  fs::create_symlink(dir.path() / "config.json", support / "config.json");
  auto ran = desktop(dir.path(), support);
  EXPECT_EQ(ran.code, 1) << ran.log;
  EXPECT_NE(ran.log.find("Error: DAEMON_WORKER_EXITED: exit status 1"), std::string::npos) << ran.log;
  const auto status = read(support / "updates/status.json");
  EXPECT_NE(status.find("\"state\":\"error\",\"generation\":0,\"detail\":\"Daemon exited: exit status 1\""),
            std::string::npos)
      << status;
  EXPECT_EQ(mode_of(support / "updates"), 0700u);
}

}  // namespace
}  // namespace ksd::desktop
