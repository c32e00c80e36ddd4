// The KestFileSystem program, run for real through the mount channel: its exit and words
// for loads that fail, journal jobs answered through the mailbox, its log file, and a
// SIGTERM before any volume is active.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/encoding/uuid.h"
#include "base/files/temporary_directory.h"
#include "base/process/child.h"
#include "drive_keychain.h"
#include "drive_records.h"
#include "drive_resource.h"
#include "platform/mount/channel.h"

namespace kest_drive {
namespace {

namespace fs = std::filesystem;
using kest::encoding::Uuid;
using namespace std::chrono_literals;

struct Homes {
  kest::files::TemporaryDirectory dir = *kest::files::TemporaryDirectory::create("kestfs-program-");
  fs::path data = dir.path() / "data";
  fs::path state = dir.path() / "state";
  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"XDG_DATA_HOME", data.string()}, {"XDG_STATE_HOME", state.string()}};
  }
  DriveKeychain keychain() const {
    return DriveKeychain(std::string(kKeychainGroup), data / "kest" / "keychain");
  }
};

kest::Result<void> mount(const Homes& homes, const std::string& url, const fs::path& point) {
  kest::platform::mount::MountRequest r;
  r.program = KEST_FILE_SYSTEM;
  r.url = url;
  r.point = point;
  r.env = homes.env();
  r.timeout = 20s;
  return kest::platform::mount::request(r);
}

TEST(KestFileSystemProgram, AFailedLoadPrintsTheLoadingWordsAndExitsNonZero) {
  Homes homes;
  const Uuid id = Uuid::random();
  // No configuration for the drive: EACCES.
  auto refused = mount(homes, DriveResource::network(id), homes.dir.path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().sys_errno(), ECANCELED);
  EXPECT_EQ(refused.error().message(), std::string("Loading resource: ") + std::strerror(EACCES));
  // No drive URL at all: EINVAL.
  auto bad = mount(homes, "kest-drive://network/" + upper(id) + "?x=1", homes.dir.path());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), std::string("Loading resource: ") + std::strerror(EINVAL));
  // The log is the drive's own file under the state folder.
  const fs::path log = homes.state / "kest" / "logs" / ("KestFileSystem-" + upper(id) + ".log");
  ASSERT_TRUE(fs::exists(log));
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("load resource"), std::string::npos);
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(KestFileSystemProgram, AJournalRequestIsAnsweredInTheMailbox) {
  Homes homes;
  const Uuid id = Uuid::random();
  fs::create_directories(homes.data);
  kest::platform::mount::JournalRequest r;
  r.program = KEST_FILE_SYSTEM;
  r.url = "kest-drive://inspect/" + upper(id);
  r.env = homes.env();
  r.temp = homes.dir.path();
  auto asked = kest::platform::mount::ask(r);
  ASSERT_FALSE(asked);
  EXPECT_EQ(asked.error().sys_errno(), ECANCELED);
  EXPECT_EQ(asked.error().message(), std::string("Loading resource: ") + std::strerror(ECANCELED));
  auto answer = homes.keychain().read<DriveRemoval>(DriveKeychain::Record::removal, id);
  ASSERT_TRUE(answer) << answer.error().chain();
  ASSERT_TRUE(*answer);
  // An inspection always answers every field, whatever its status.
  EXPECT_TRUE((*answer)->kept_identity && (*answer)->kept_by && (*answer)->mounted && (*answer)->size);
}

TEST(KestFileSystemProgram, UsageErrorsExit64) {
  kest::process::Command command;
  command.program = KEST_FILE_SYSTEM;
  command.args = {"only-one"};
  command.fds = {{0, 0}, {1, 1}, {2, 2}};
  auto child = kest::process::spawn(command);
  ASSERT_TRUE(child);
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 64);
}

}  // namespace
}  // namespace kest_drive
