/*
 * Runs the whole solve against a small channel built on disk and reads the outcome, the command's
 * log and the lock folder. The fixture publishes the packages and points the channel variable at
 * them; each test then calls `run`, which opens the log and solves with the default settings.
 * Several packages are there to be passed over, so that a wrong choice shows up in the versions of
 * the answer. The last test leaves the fixture aside and checks which channel settings are
 * accepted.
 */
#include "solve.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdio>

#include "base/files/read.h"
#include "base/files/temporary_directory.h"
#include "channel.h"
#include "fetch.h"
#include "store.h"
#include "virtual_packages.h"

namespace ksd::processes::packages {
namespace {

namespace fs = std::filesystem;
using kest::json::Json;

// The digest comes from the system's own program, so the lock's name is checked against a second
// implementation. The first 64 characters of its output are the hex digest; the file name after
// them is not read.
std::string sha256sum(const fs::path& file) {
  FILE* out = ::popen(("sha256sum " + file.string()).c_str(), "r");
  char buf[65] = {};
  size_t n = std::fread(buf, 1, 64, out);
  ::pclose(out);
  return std::string(buf, n);
}

class SolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv(kStoreVariable);
    fs::create_directories(dir_.path() / "state");
    ::mkdir((dir_.path() / "state" / "packages").c_str(), 0700);
    auto channel = conda_channel::Channel::create(dir_.path() / "forge", *kest_conda::platform_subdir());
    ASSERT_TRUE(channel);
    channel_ = std::make_unique<conda_channel::Channel>(std::move(*channel));
    using conda_channel::Package;
    std::string platform = channel_->platform();
    ASSERT_TRUE(channel_->add(
        Package{.name = "tool", .version = "1.0", .subdir = platform, .depends = {"libz >=1"}}));
    // `__glibc` is a virtual package and not in the channel. Version 2.0 can be chosen only if the
    // packages detected on this machine reach the solver; otherwise 1.0 would win.
    ASSERT_TRUE(channel_->add(Package{
        .name = "tool", .version = "2.0", .subdir = platform, .depends = {"libz >=1", "__glibc >=2.17"}}));
    // One millisecond past the limit: the highest version, and still not to be considered.
    ASSERT_TRUE(channel_->add(
        Package{.name = "tool", .version = "9.0", .subdir = platform, .timestamp_ms = kNewestPackageMs + 1}));
    // Packed as .tar.bz2 while `tool` is a .conda file, so one solve reads records of both
    // formats.
    ASSERT_TRUE(
        channel_->add(Package{.name = "libz", .version = "1.3", .format = conda_channel::Format::TarBz2}));
    // The higher version has the gpl build, so without the pin 6.1 would be chosen over 6.0.
    ASSERT_TRUE(
        channel_->add(Package{.name = "ffmpeg", .version = "6.1", .build = "gpl_h0", .subdir = platform}));
    ASSERT_TRUE(
        channel_->add(Package{.name = "ffmpeg", .version = "6.0", .build = "lgpl_h0", .subdir = platform}));
    // The channel's one `libz` is 1.3, so this package can never be installed.
    ASSERT_TRUE(channel_->add(Package{.name = "needy", .version = "1", .depends = {"libz >=7"}}));
    ASSERT_TRUE(channel_->publish());
    ::setenv(kChannelVariable, channel_->url().c_str(), 1);
  }
  // The variable belongs to the process and names a folder that goes away with the fixture, so it
  // must not outlive the test.
  void TearDown() override { ::unsetenv(kChannelVariable); }

  // No host search is passed in, so the machine's usual folders are looked at before the channel.
  kest::Result<SolveOutcome> run(
      const std::vector<std::string>& specs, StopCheck stop = [] { return false; }) {
    auto log = TRY(logs::Log::open(dir_.path() / "out.log", 4096));
    return solve(state(), specs, log, stop);
  }
  fs::path state() const { return dir_.path() / "state"; }
  std::string output() { return kest::files::read_bounded(dir_.path() / "out.log", 1 << 20).value_or(""); }
  std::vector<fs::path> locks() {
    std::vector<fs::path> out;
    // With the error code, a lock folder that was never made reads as an empty list instead of
    // throwing.
    std::error_code ec;
    for (auto& e : fs::directory_iterator(state() / "packages" / "locks", ec)) out.push_back(e.path());
    return out;
  }

  kest::files::TemporaryDirectory dir_ = *kest::files::TemporaryDirectory::create("solve-");
  std::unique_ptr<conda_channel::Channel> channel_;
};

TEST_F(SolveTest, AnswersWithALockNamedByItsDigest) {
  // `tool` stands first on purpose for the order of the search: when the host does not serve it,
  // the search ends there and an ffmpeg installed on the machine is not asked about.
  auto outcome = run({"tool", "ffmpeg"});
  ASSERT_TRUE(outcome) << outcome.error().chain();
  ASSERT_TRUE(std::holds_alternative<std::string>(*outcome)) << output();
  Json answer = *kest::json::parse(std::get<std::string>(*outcome));
  EXPECT_EQ(output(), std::get<std::string>(*outcome) + "\n");
  // Sorted by name; the newest tool published in time; ffmpeg pinned to its lgpl build.
  Json names = Json::array();
  for (const Json& p : answer["packages"])
    names.push_back(p["name"].get<std::string>() + "=" + p["version"].get<std::string>());
  // Two specs give three packages, as `libz` comes in through `tool`.
  EXPECT_EQ(names, (Json{"ffmpeg=6.0", "libz=1.3", "tool=2.0"}));
  uint64_t total = 0;
  for (const Json& p : answer["packages"]) total += p["bytes"].get<uint64_t>();
  EXPECT_EQ(answer["download_bytes"], total);
  auto files = locks();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename(), answer["lock"].get<std::string>() + ".json");
  // The name is the digest of the file's exact bytes, so a change to how the lock is written
  // changes its name.
  EXPECT_EQ(sha256sum(files[0]), answer["lock"]);
  auto lock = records(state(), answer["lock"].get<std::string>());
  ASSERT_TRUE(lock) << lock.error().chain();
  // The positions follow the order by name: 0 is `ffmpeg`, 1 `libz`, 2 `tool`.
  EXPECT_EQ((*lock)[0].build(), "lgpl_h0");
  EXPECT_EQ((*lock)[2].url(), channel_->url() + "/" + channel_->platform() + "/tool-2.0-0.conda");

  // The same specs again: the same lock.
  auto again = run({"tool", "ffmpeg"});
  EXPECT_EQ((*kest::json::parse(std::get<std::string>(*again)))["lock"], answer["lock"]);
}

TEST_F(SolveTest, RefusesSpecsWithTheirLines) {
  struct Case {
    std::vector<std::string> specs;
    std::string line;
  };
  const std::string only = " is not a conda-forge package spec: packages come from conda-forge only\n";
  // The first six fail while the specs are checked, before any fetch; `tool >=` shows that a good
  // spec ahead of a bad one does not help. The last two reach the solver. `tool >=9` finds nothing
  // although 9.0 is in the channel, because it was published too late.
  const Case cases[] = {
      {{"conda-forge::tool"}, "conda-forge::tool" + only},
      {{"tool[subdir=noarch]"}, "tool[subdir=noarch]" + only},
      {{"https://x.example/noarch/tool-1-0.conda"}, "https://x.example/noarch/tool-1-0.conda" + only},
      {{"tool-1-0.tar.bz2"}, "tool-1-0.tar.bz2" + only},
      {{"py*"}, "py* is not a conda-forge package spec: it must name one package exactly\n"},
      {{"tool", "tool >="},
       "tool >= is not a conda-forge package spec: invalid match spec \"tool >=\": invalid version spec "
       "\">=\": missing version\n"},
      {{"needy"},
       "conda-forge has no packages that satisfy needy:\nnothing provides libz >=7 needed by needy-1-0\n"},
      {{"tool >=9"}, "conda-forge has no packages that satisfy tool >=9:\nnothing provides tool >=9\n"},
  };
  for (const Case& c : cases) {
    // Without the old file, the log holds this case's line alone and can be compared whole.
    fs::remove(dir_.path() / "out.log");
    auto outcome = run(c.specs);
    ASSERT_TRUE(outcome) << outcome.error().chain();
    ASSERT_TRUE(std::holds_alternative<Halt>(*outcome)) << c.line;
    EXPECT_EQ(std::get<Halt>(*outcome), Halt{"package_unsolvable"});
    EXPECT_EQ(output(), c.line);
  }
  EXPECT_TRUE(locks().empty());
}

TEST_F(SolveTest, AStopEndsTheSolveWithoutALock) {
  auto outcome = run({"tool"}, [] { return true; });
  ASSERT_TRUE(outcome) << outcome.error().chain();
  EXPECT_TRUE(std::holds_alternative<Stopped>(*outcome));
  EXPECT_TRUE(locks().empty());
  // A stop check that fails is not a stop: the solve itself still returns a value, a halt with its
  // line in the log.
  auto failed = run({"tool"}, []() -> kest::Result<bool> { return kest::fail("journal gone"); });
  ASSERT_TRUE(failed);
  EXPECT_EQ(std::get<Halt>(*failed), Halt{"package_install_failed"});
  EXPECT_EQ(output(), "Could not check packages: journal gone\n");
}

TEST_F(SolveTest, AnUnreachableChannelIsOffline) {
  // A loopback port nobody listens on.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  // The port stays 0, so the system picks a free one, and `getsockname` tells which. The socket
  // never listens and is closed before the solve, so connecting is refused at once.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  ::setenv(kChannelVariable, ("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/forge").c_str(), 1);
  auto outcome = run({"tool"});
  ASSERT_TRUE(outcome) << outcome.error().chain();
  EXPECT_EQ(std::get<Halt>(*outcome), Halt{"package_offline"});
  EXPECT_EQ(output(), "Could not check packages: conda-forge could not be reached\n");
}

TEST(ChannelSettingTest, AcceptsHttpsLoopbackHttpAndFileChannels) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, true},
      {"https://conda.example/forge/", true},
      {"http://127.0.0.1:8080/forge", true},
      {"http://localhost/forge", true},
      {"http://[::1]:9/forge", true},
      {"file:///srv/forge", true},
      {"http://conda.example/forge", false},
      {"http://127.0.0.1.example/forge", false},
      {"https://user:pw@conda.example/forge", false},
      {"ftp://conda.example/forge", false},
      {"file://relative/forge", false},
      {"file:///srv/../etc", false},
      {"https://conda.example/forge?x=1", false},
  };
  for (const auto& [setting, ok] : cases)
    EXPECT_EQ(bool(channel_url(setting)), ok) << setting.value_or("(unset)");
  EXPECT_EQ(*channel_url(std::nullopt), kDefaultChannel);
}

}  // namespace
}  // namespace ksd::processes::packages
