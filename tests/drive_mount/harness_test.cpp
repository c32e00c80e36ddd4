// The harness's own drive path, proved on the mount channel's stand-in of the drive file
// system: the configuration lands in the mailbox, the mount stands as "fuse.kest" from the
// drive's URL, its server is found by its command line, and unmounting (normal or lazy)
// leaves neither the mount nor the server behind.
#include <gtest/gtest.h>
#include <signal.h>

#include "drive_keychain.h"
#include "harness.h"

namespace kest::drive_mount {
namespace {

TEST(DriveHarness, AMountThroughTheChannelIsFoundAndLeavesNothingBehind) {
  if (auto why = cannot_mount()) GTEST_SKIP() << *why;
  auto dir = files::TemporaryDirectory::create("kest-drive-mount-" + std::to_string(::getpid()) + "-");
  ASSERT_TRUE(dir);
  fs::create_directories(dir->path() / "seed");
  auto fake = FakeService::start(dir->path() / "fake", dir->path() / "seed");
  ASSERT_TRUE(fake) << fake.error().chain();
  const auto home = DriveHome::in(dir->path());
  DriveOptions options;
  options.program = KEST_FILE_SYSTEM_STANDIN;

  for (bool forced : {false, true}) {
    const auto point = dir->path() / (forced ? "lazy" : "normal");
    fs::create_directories(point);
    auto mount = DriveMount::start(*fake, home, point, options);
    ASSERT_TRUE(mount) << mount.error().chain();
    EXPECT_TRUE((*mount)->mounted());
    EXPECT_EQ(sh("findmnt -no FSTYPE,SOURCE " + shell_word(point)).output, "fuse.kest " + (*mount)->url() + "\n");
    const pid_t server = (*mount)->pid();
    ASSERT_GT(server, 0);
    EXPECT_EQ(::kill(server, 0), 0);

    kest_drive::DriveKeychain keychain(std::string(kest_drive::kKeychainGroup), home.data / "kest" / "keychain");
    auto configuration = keychain.configuration((*mount)->uuid());
    ASSERT_TRUE(configuration) << configuration.error().chain();
    EXPECT_EQ(configuration->api, fake->origin());
    EXPECT_EQ(configuration->token, fake->token());

    if (forced)
      mount->reset();  // what a failed test's teardown does
    else
      ASSERT_TRUE((*mount)->unmount());
    EXPECT_EQ(sh("findmnt -n " + shell_word(point)).output, "");
    EXPECT_TRUE(eventually([&] { return ::kill(server, 0) != 0; }));
  }
}

}  // namespace
}  // namespace kest::drive_mount
