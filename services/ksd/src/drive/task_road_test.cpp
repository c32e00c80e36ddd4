// The drive task's road on real parts: the gateway's Drive answer from the fake gateway,
// the real host tool and the real drive file system over fake-file-service. The passes
// sign in, store drive.json, configure and mount the Space's volume under ~/Kest, share
// the shown view and write status.json; a file copied in reaches the service's tree.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "base/async/runtime.h"
#include "base/async/test_support.h"
#include "base/files/fd.h"
#include "base/files/temporary_directory.h"
#include "base/process/child.h"
#include "drive/drive_testing.h"
#include "drive/task.h"
#include "fake_gateway.h"
#include "kest/compute/v1/gateway.pb.h"

namespace ksd::drive {
namespace {

namespace fs = std::filesystem;
namespace v1 = kest::compute::v1;
using namespace std::chrono_literals;
using kest::async::testing::eventually;

// A file that cannot be opened reads as an empty string, so a poll for a file not yet written
// simply tries again.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(DriveRoad, ThePassesSignInMountTheSpaceAndACopiedFileReachesTheService) {
  // The test mounts a real file system, which needs both; elsewhere it is skipped, not failed.
  if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "needs root and /dev/fuse";
  ::signal(SIGPIPE, SIG_IGN);
  kest::files::TemporaryDirectory dir = *kest::files::TemporaryDirectory::create("drive-task-road-");
  // The seed is filled before the service starts, so that readme.txt is there to be found through
  // the mount later.
  const fs::path seed = dir.path() / "seed", service = dir.path() / "service";
  fs::create_directories(seed);
  std::ofstream(seed / "readme.txt") << "read me\n";
  auto fake = testing::FakeFileService::start(service, seed);
  ASSERT_TRUE(fake) << fake.error().chain();
  const std::string origin = (*fake)->origin, token = (*fake)->token;
  for (const char* name : {"support", "Kest"}) fs::create_directories(dir.path() / name);
  // Undone by drop_private_homes at the end of the test.
  testing::use_private_homes(dir.path());

  auto gateway = std::move(*fake_gateway::FakeGateway::start());
  v1::DriveResponse answer;
  answer.set_workspace_id("ws");
  // The answer's origin carries a path, while the record is later expected to hold the bare
  // origin: "/api" is dropped on the way.
  answer.set_api_origin(origin + "/api");
  answer.set_token(token);
  // This test runs on the real clock, so the expiry is counted from the present time. Two hours
  // keep the sign-in valid through all the waits below.
  answer.mutable_expires_at()->set_seconds(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
      7200);
  answer.set_space_level_mounts(true);
  auto* space = answer.add_spaces();
  space->set_repository_id("repo");
  space->set_name("Design");
  gateway->script("Drive", {{fake_gateway::Step::send(answer), fake_gateway::Step::finish()}});
  auto client = compute::NodeGatewayServiceClient::create({.gateway_url = gateway->url()});
  ASSERT_TRUE(client);
  // The link stays registered while this is held; without it the passes would make no call.
  auto registered = connected(Link{*client, "node-1", "cred-1", 1});

  auto runtime = *kest::async::Runtime::create({.workers = 2});
  {
    // The drive lives in an inner block, so it is destroyed before the link is dropped and before
    // the runtime its tasks ran on.
    Drive drive = *Drive::open(dir.path() / "support", KEST_HOST_PROGRAM, dir.path() / "Kest");
    // Set between opening and the first pass, since a pass may already start the mount tool.
    drive.tools.mount = KEST_FILE_SYSTEM_PROGRAM;
    // One round of passes() without its sleep: step, decide, share, publish, in that order. The
    // test sets the pace itself, and a publish error is reported ahead of the step's result.
    const auto pass = [&] {
      auto stepped = runtime->block_on([&]() -> kest::async::Task<kest::Result<>> {
        auto done = co_await drive.step();
        drive.decide();
        drive.share();
        if (auto published = drive.publish(); !published) co_return published;
        co_return done;
      }());
      EXPECT_TRUE(stepped) << stepped.error().chain();
    };
    const fs::path point = dir.path() / "Kest" / "Design";
    // One pass need not be enough, so passes are repeated until the volume is live. On a timeout
    // the message gives the drive's state if no volume exists yet, and the volume's otherwise.
    ASSERT_TRUE(eventually(
        [&] {
          pass();
          return !drive.volumes.empty() && drive.volumes[0].live() != nullptr;
        },
        90s))
        << (drive.volumes.empty() ? std::string(drive.state) + ": " + drive.message
                                  : std::string(drive.volumes[0].state) + ": " + drive.volumes[0].message);
    // However many passes that took, one call was made: after a taken answer the next is due 300 s
    // later, and the wait above ends at 90 s.
    EXPECT_EQ(gateway->calls("Drive").size(), 1u);
    // The mount is checked from the system's side too: its type, then the volume's resource as its
    // source.
    EXPECT_EQ(testing::findmnt(point), "fuse.kest " + drive.record->volumes[0].resource() + "\n");

    // drive.json as python3 reads it: the Space's volume with its sign-in times.
    const std::string stored = testing::python_round_trip(drive.folder / "drive.json");
    EXPECT_NE(stored.find("\"Design\""), std::string::npos) << stored;
    EXPECT_NE(stored.find(drive.record->volumes[0].id), std::string::npos) << stored;
    EXPECT_EQ(stored.find(token), std::string::npos) << "the sign-in is not stored";
    // The volume's stored expiry equals that of the drive's token, which shows the sign-in was
    // recorded for this volume.
    EXPECT_EQ(drive.record->volumes[0].expires_at, drive.token_expires);
    EXPECT_EQ(drive.record->api, origin);

    // The shown view and the status file.
    ASSERT_TRUE(eventually([&] {
      pass();
      // This lookup reads the view that share() hands out, not the drive object, hence the passes
      // inside the wait.
      auto folder = drive::folder("repo");
      return std::holds_alternative<fs::path>(folder) && std::get<fs::path>(folder) == point;
    }, 30s));
    const std::string status = testing::python_round_trip(drive.folder / "status.json");
    EXPECT_NE(status.find("\"volumes\":[{\"repository\":\"repo\",\"name\":\"Design\",\"point\":\"" +
                          point.string() + "\",\"state\":\"mounted\""),
              std::string::npos)
        << status;
    EXPECT_EQ(status.find(token), std::string::npos) << status;

    // A file copied in shows in the service's tree.
    ASSERT_TRUE(eventually([&] { return fs::exists(point / "readme.txt"); }, 30s));
    // The copy is made by another process, so it goes through the kernel's mount as a user's copy
    // would. The quotes keep the path one word for the shell.
    ASSERT_EQ(std::system(("cp /etc/hostname '" + (point / "copied.txt").string() + "'").c_str()), 0);
    ASSERT_TRUE(eventually(
        [&] {
          // Passes go on while the file travels, and the service's tree is read anew after each.
          pass();
          return read_all(service / "tree.json").find("copied.txt") != std::string::npos;
        },
        60s))
        << read_all(service / "tree.json");

    // Taken before the unmount, because it is what identifies the file system's process
    // afterwards.
    const std::string resource = drive.record->volumes[0].resource();
    (void)std::system(("fusermount3 -u -z '" + point.string() + "'").c_str());
    // No pass runs from here on, since a pass could mount the volume again. The unmount command's
    // own status is ignored: the mount and then the process must be gone.
    EXPECT_TRUE(eventually([&] { return testing::findmnt(point).empty(); }, 30s));
    EXPECT_TRUE(eventually([&] { return !testing::file_system_running(resource); }, 30s));
  }
  // Dropped by hand so that the link is unregistered before the private homes go.
  registered.reset();
  testing::drop_private_homes();
}

}  // namespace
}  // namespace ksd::drive
