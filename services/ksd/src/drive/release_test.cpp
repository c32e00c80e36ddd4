// Volume release on the fake clock, with a scripted fusermount3 and a mount table kept in
// a file (the script removes the volume when it unmounts it): a volume already gone, a
// plain eject, a busy one flushed and forced off, other failures, the fresh look after a
// failed forced run, a volume mounted elsewhere or something else on its point, the 2 s
// and 4 s limits; and a real busy mount of the drive file system's stand-in forced off.
#include "drive/release.h"
#include "drive/drive_testing.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include "base/async/test_support.h"
#include "base/encoding/uuid.h"
#include "base/files/fd.h"
#include "base/files/temporary_directory.h"
#include "drive/tool.h"

namespace ksd::drive {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kest::async::testing::eventually;

const std::string kId = "0B7E3C54-2F1A-4C9D-8E6F-123456789ABC";
const std::string kResource = "kest-drive://network/" + kId;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct VolumeRelease : ::testing::Test {
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }

  // The scripted fusermount3: `plain` runs for "-u POINT", `forced` for "-u -z POINT";
  // "$on" is the mount table's file.
  void tool(const std::string& plain, const std::string& forced) {
    const fs::path script = dir.path() / "fusermount3";
    std::ofstream(script) << "#!/bin/sh\n"
                          << "on='" << (dir.path() / "on").string() << "'\n"
                          << "echo \"$*\" >> '" << (dir.path() / "calls").string() << "'\n"
                          << "if [ \"$2\" = -z ]; then " << forced << "; else " << plain << "; fi\n";
    fs::permissions(script, fs::perms::owner_all);
  }
  void mounted(const std::string& what) { std::ofstream(dir.path() / "on") << what; }

  Tools tools() {
    Tools t = Tools::standard("/no/KestHost");
    t.umount = dir.path() / "fusermount3";
    const fs::path on = dir.path() / "on", at = dir.path() / "at";
    const fs::path p = point;
    t.mounted_on = [on](const fs::path&) -> kest::Result<std::optional<std::string>> {
      if (!fs::exists(on)) return std::optional<std::string>();
      return std::optional<std::string>(read_file(on));
    };
    t.mounted_at = [on, at, p](std::string_view resource) -> kest::Result<std::optional<std::string>> {
      if (fs::exists(at)) return std::optional<std::string>(read_file(at));
      if (fs::exists(on) && read_file(on) == resource) return std::optional<std::string>(p.string());
      return std::optional<std::string>();
    };
    return t;
  }

  // Runs the release on the fake clock from a thread of its own; `clock` moves time.
  std::pair<kest::Result<>, std::string> release(const std::function<void()>& clock = {}) {
    ::testing::internal::CaptureStderr();
    auto running = std::async(std::launch::async, [&] { return fake.rt().block_on(release_volume(tools(), kId, point)); });
    if (clock) clock();
    auto outcome = running.get();
    return {std::move(outcome), ::testing::internal::GetCapturedStderr()};
  }
  std::string calls() { return read_file(dir.path() / "calls"); }

  kest::files::TemporaryDirectory dir = *kest::files::TemporaryDirectory::create("drive-release-");
  fs::path point = dir.path() / "Design";
  kest::async::testing::FakeRuntime fake;
};

const std::string kBusy = "echo \"fusermount3: failed to unmount: Device or resource busy\" >&2; exit 1";
const std::string kGone = "rm -f \"$on\"; exit 0";

TEST_F(VolumeRelease, EachWayAnEjectEndsIsLogged) {
  struct Row {
    const char* name;
    std::string plain, forced;
    std::optional<std::string> on;    // what the mount table shows on the point
    std::optional<std::string> at;    // where it says the volume is mounted instead
    std::string calls;                // "P" stands for the point
    std::string log;                  // the end of the logged line
  } rows[] = {
      {"gone", "exit 9", "exit 9", std::nullopt, std::nullopt, "", " ejected in 0 ms as its file system stopped"},
      {"plain", kGone, "exit 9", kResource, std::nullopt, "-u P\n", " ejected in 0 ms as its file system stopped"},
      {"busy then forced", kBusy, kGone, kResource, std::nullopt, "-u P\n-u -z P\n",
       " ejected in 0 ms as its file system stopped"},
      {"other failure", "echo boom >&2; exit 1", kGone, kResource, std::nullopt, "-u P\n",
       " could not be ejected as its file system stopped: the drive could not be ejected: boom"},
      {"forced fails", kBusy, "echo still there >&2; exit 1", kResource, std::nullopt, "-u P\n-u -z P\n",
       " could not be ejected as its file system stopped: still there"},
      {"forced fails but the volume is gone", kBusy, "rm -f \"$on\"; echo late >&2; exit 1", kResource,
       std::nullopt, "-u P\n-u -z P\n", " ejected in 0 ms as its file system stopped"},
      {"mounted elsewhere", kGone, kGone, std::nullopt, std::string("/elsewhere"), "",
       " could not be ejected as its file system stopped: the drive is mounted at /elsewhere instead of P"},
      {"something else on the point", kGone, kGone, std::string("ext4 (/dev/sda1)"), std::nullopt, "",
       " could not be ejected as its file system stopped: ext4 (/dev/sda1) is mounted at P"},
  };
  auto with_point = [&](std::string text) {
    for (size_t at = 0; (at = text.find('P', at)) != std::string::npos; at += point.string().size())
      text.replace(at, 1, point.string());
    return text;
  };
  for (const auto& row : rows) {
    fs::remove(dir.path() / "on");
    fs::remove(dir.path() / "at");
    fs::remove(dir.path() / "calls");
    tool(row.plain, row.forced);
    if (row.on) mounted(*row.on);
    if (row.at) std::ofstream(dir.path() / "at") << *row.at;
    auto [outcome, log] = release();
    EXPECT_EQ(calls(), with_point(row.calls)) << row.name;
    const std::string expected = "Kest drive at " + point.string() + with_point(row.log) + "\n";
    EXPECT_TRUE(log.ends_with(expected)) << row.name << ": " << log;
    EXPECT_EQ(outcome.has_value(), row.log.starts_with(" ejected")) << row.name;
  }
}

TEST_F(VolumeRelease, AnEjectThatDoesNotAnswerIsForcedAfterTwoSeconds) {
  tool("exec sleep 100", kGone);
  mounted(kResource);
  auto [outcome, log] = release([&] {
    // The tool runs, under the release's 4 s, the eject's 2 s and its own deadline.
    ASSERT_TRUE(eventually([&] { return !calls().empty(); }));
    ASSERT_TRUE(fake.clock->wait_for_sleepers(3, 10s));
    fake.clock->advance(2s - 1ms);
    fake.clock->advance(1ms);
  });
  EXPECT_TRUE(outcome) << outcome.error().chain();
  EXPECT_EQ(calls(), "-u " + point.string() + "\n-u -z " + point.string() + "\n");
  EXPECT_TRUE(log.ends_with("Kest drive at " + point.string() + " ejected in 2000 ms as its file system stopped\n"))
      << log;
}

TEST_F(VolumeRelease, AReleasePastFourSecondsFails) {
  tool("exec sleep 100", "exec sleep 100");
  mounted(kResource);
  auto [outcome, log] = release([&] {
    ASSERT_TRUE(eventually([&] { return !calls().empty(); }));
    ASSERT_TRUE(fake.clock->wait_for_sleepers(3, 10s));
    fake.clock->advance(2s);
    ASSERT_TRUE(eventually([&] { return calls().find("-u -z ") != std::string::npos; }));
    fake.clock->advance(2s);
  });
  EXPECT_FALSE(outcome);
  EXPECT_TRUE(log.ends_with("Kest drive at " + point.string() +
                            " could not be ejected as its file system stopped: it took longer than 4s\n"))
      << log;
}

using testing::findmnt;

// A real mount held busy by an open folder is forced off within the release.
TEST(RealVolumeRelease, ABusyMountIsForcedOff) {
  if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "needs root and /dev/fuse";
  ::signal(SIGPIPE, SIG_IGN);
  ::unsetenv("KEST_STANDIN");
  auto dir = *kest::files::TemporaryDirectory::create("drive-release-real-");
  const fs::path point = dir.path() / "Design";
  fs::create_directory(point);
  const std::string id = kest::encoding::Uuid::random().to_string();
  const std::string url = "kest-drive://network/" + id;
  auto runtime = *kest::async::Runtime::create({.workers = 2});
  Tools tools = Tools::standard("/no/KestHost");
  tools.mount = KEST_FILE_SYSTEM_STANDIN;
  auto mounted = runtime->block_on(mount(tools, url, point, 60s));
  ASSERT_TRUE(mounted && mount_outcome(*mounted).kind == OutcomeKind::success);
  {
    kest::files::Fd held(::open(point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(held);
    auto released = runtime->block_on(release_volume(tools, id, point));
    EXPECT_TRUE(released) << released.error().chain();
    EXPECT_EQ(findmnt(point), "");
  }
  if (!findmnt(point).empty()) (void)std::system(("fusermount3 -u -z '" + point.string() + "'").c_str());
}

}  // namespace
}  // namespace ksd::drive
