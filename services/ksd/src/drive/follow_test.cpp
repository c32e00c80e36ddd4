// The follow stream against the scripted host tool on the fake clock: the opening text,
// lines routed without regard to case, freshness, replaced and dropped subscriptions,
// the unfollow line, decide lines queued for the next start, the back-off after exits,
// the silence limit, stopping lines starting one release a subscription; and the real
// KestHost following a volume.
#include "drive/follow.h"

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "base/async/test_support.h"
#include "base/files/temporary_directory.h"

namespace ksd::drive {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kest::async::Task;
using kest::async::testing::eventually;

const std::string kA = "0B7E3C54-2F1A-4C9D-8E6F-123456789ABC";
const std::string kB = "5D3A1F00-7777-4AAA-9BBB-CCCCDDDDEEEE";

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

struct FollowStream : ::testing::Test {
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    ::setenv("KEST_FAKE_HOST", dir.path().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("KEST_FAKE_HOST"); }

  // The script the fake host runs for --follow; it records its pid in "pids".
  void script(const std::string& body) {
    std::ofstream(dir.path() / "follow") << "echo $$ >> \"$KEST_FAKE_HOST/pids\"\n" << body;
  }
  size_t calls() { return lines_of(dir.path() / "calls").size(); }
  pid_t last_pid() {
    auto pids = lines_of(dir.path() / "pids");
    return pids.empty() ? 0 : static_cast<pid_t>(std::stol(pids.back()));
  }
  // The `n`th child has been started, ended and reaped, and the task waits on its clock.
  void child_ended(size_t n) {
    ASSERT_TRUE(eventually([&] { return lines_of(dir.path() / "pids").size() >= n; }));
    pid_t pid = static_cast<pid_t>(std::stol(lines_of(dir.path() / "pids")[n - 1]));
    ASSERT_TRUE(eventually([&] { return gone(pid); })) << pid;
    ASSERT_TRUE(fake.clock->wait_for_sleepers(1, 10s));
  }
  Follow follow(Followers& followers, std::string id, fs::path point) {
    auto made = fake.rt().block_on([&]() -> Task<kest::Result<Follow>> {
      co_return followers.follow(tools, std::move(id), std::move(point));
    }());
    return std::move(*made);
  }
  double now_seconds() {
    return std::chrono::duration<double>(fake.clock->system_now().time_since_epoch()).count();
  }

  kest::files::TemporaryDirectory dir = *kest::files::TemporaryDirectory::create("drive-follow-");
  kest::async::testing::FakeRuntime fake;
  Tools tools = Tools::standard(KEST_FAKE_HOST_PROGRAM);
};

// Every command line read is appended to "input"; each follow line is answered with a
// status of the followed volume, its id in lower case.
const std::string kEcho =
    "while IFS= read -r line; do\n"
    "  printf '%s\\n' \"$line\" >> \"$KEST_FAKE_HOST/input\"\n"
    "  case \"$line\" in *'\"follow\"'*) id=${line#*'\"follow\":\"'}; id=${id%%'\"'*}\n"
    "    id=$(printf %s \"$id\" | tr A-Z a-z)\n"
    "    printf '{\"id\":\"%s\",\"status\":{\"updated\":1700000000,\"pending\":2,\"failing\":false},"
    "\"repairBlocked\":true}\\n' \"$id\" ;;\n"
    "  esac\n"
    "done\n";

TEST_F(FollowStream, OneChildFollowsEveryVolumeAndRoutesItsLinesWithoutRegardToCase) {
  // The child answers nothing until the test has seen the follow without a status.
  script("until [ -e \"$KEST_FAKE_HOST/go\" ]; do sleep 0.01; done\n" + kEcho);
  Followers followers;
  auto a = follow(followers, lower(kA), "/k/Design");
  EXPECT_FALSE(a.latest(fake.clock->now(), fake.clock->system_now()).first);
  std::ofstream(dir.path() / "go") << "";
  ASSERT_TRUE(eventually([&] { return a.value().has_value(); }));
  auto [status, fresh] = a.latest(fake.clock->now(), fake.clock->system_now());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->pending, 2u);
  EXPECT_TRUE(status->repair_blocked);
  EXPECT_TRUE(fresh);
  // 3 s later the same status is no longer fresh.
  EXPECT_FALSE(a.latest(fake.clock->now() + 3s, fake.clock->system_now() + 3s).second);
  // An `updated` 3 s before the line's arrival is not fresh either.
  EXPECT_FALSE(a.latest(fake.clock->now(), fake.clock->system_now() + 3s).second);

  auto b = follow(followers, kB, "/k/Other");
  ASSERT_TRUE(eventually([&] { return b.value().has_value(); }));
  auto replaced = follow(followers, kB, "/k/Other");  // replaces b's subscription
  { Follow dropped = std::move(b); }                  // neither removes it nor writes
  ASSERT_TRUE(eventually([&] { return replaced.value().has_value(); }));
  { Follow dropped = std::move(replaced); }           // removes it: the unfollow line
  ASSERT_TRUE(eventually([&] { return lines_of(dir.path() / "input").size() == 4; }));
  // The opening text names the volume by its upper-case key; a later follow line as given.
  EXPECT_EQ(lines_of(dir.path() / "input"), (std::vector<std::string>{
                                                "{\"follow\":\"" + kA + "\",\"point\":\"/k/Design\"}",
                                                "{\"follow\":\"" + kB + "\",\"point\":\"/k/Other\"}",
                                                "{\"follow\":\"" + kB + "\",\"point\":\"/k/Other\"}",
                                                "{\"unfollow\":\"" + kB + "\"}",
                                            }));
  EXPECT_EQ(calls(), 1u);
  EXPECT_EQ(read_file(dir.path() / "calls"), "--filesystem --follow\n");

  // The last guard gone: the child is stopped without a failure and the next
  // subscription starts a new one at once, its opening text that volume's line.
  pid_t first = last_pid();
  { Follow dropped = std::move(a); }
  ASSERT_TRUE(eventually([&] { return gone(first); }));
  fs::remove(dir.path() / "input");
  auto again = follow(followers, kB, "/k/Other");
  ASSERT_TRUE(eventually([&] { return again.value().has_value(); }));
  EXPECT_EQ(calls(), 2u);
  EXPECT_EQ(lines_of(dir.path() / "input"),
            (std::vector<std::string>{"{\"follow\":\"" + kB + "\",\"point\":\"/k/Other\"}"}));
}

TEST_F(FollowStream, AChildThatExitsIsStartedAgainAfterADoublingDelayThatALineResets) {
  // Exits at once, except after the file "talk" appears: then reads its opening text and
  // writes one line first.
  script("[ -f \"$KEST_FAKE_HOST/talk\" ] && IFS= read -r line && printf '{\"id\":\"x\"}\\n'\nexit 0\n");
  Followers followers;
  auto a = follow(followers, kA, "/k/Design");
  ASSERT_TRUE(eventually([&] { return calls() == 1; }));
  const std::chrono::seconds delays[] = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s};
  size_t expected = 1;
  for (auto delay : delays) {
    child_ended(expected);
    fake.clock->advance(delay - 1ms);
    ASSERT_TRUE(fake.clock->wait_for_sleepers(1, 10s));
    EXPECT_EQ(calls(), expected) << "started before its delay of " << delay.count() << " s";
    fake.clock->advance(1ms);
    ++expected;
    ASSERT_TRUE(eventually([&] { return calls() == expected; })) << delay.count();
  }
  // One line read resets the delay to 1 s.
  std::ofstream(dir.path() / "talk") << "";
  child_ended(expected);
  fake.clock->advance(60s);
  ++expected;
  ASSERT_TRUE(eventually([&] { return calls() == expected; }));
  child_ended(expected);
  fake.clock->advance(1s);
  ++expected;
  ASSERT_TRUE(eventually([&] { return calls() == expected; }));
}

TEST_F(FollowStream, ASilentChildIsKilledAfterTenSecondsAndFollowedAgain) {
  // Answers the first follow line once, then keeps still (a child of its own holds the
  // output open).
  script(
      "IFS= read -r line\n"
      "printf '{\"id\":\"" + kA + "\",\"status\":{\"updated\":1700000000,\"pending\":0,\"failing\":false}}\\n'\n"
      "exec sleep 1000\n");
  ::testing::internal::CaptureStderr();
  Followers followers;
  auto a = follow(followers, kA, "/k/Design");
  bool heard = eventually([&] { return a.value().has_value(); });
  pid_t first = last_pid();
  ASSERT_TRUE(fake.clock->wait_for_sleepers(1, 10s));
  fake.clock->advance(10s - 1ms);
  fake.clock->advance(1ms);
  bool killed = eventually([&] { return first != 0 && gone(first); });
  child_ended(1);
  fake.clock->advance(1s);
  bool restarted = eventually([&] { return calls() == 2; });
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(heard);
  EXPECT_TRUE(killed);
  EXPECT_TRUE(restarted);
  EXPECT_NE(log.find(kFollowStopped), std::string::npos) << log;
  // After the restart the volume keeps its last status until new lines come.
  EXPECT_TRUE(a.value().has_value());
}

TEST_F(FollowStream, DecideLinesWaitForTheNextStartAfterTheFollowLines) {
  // The first run exits at once; later ones record what they read.
  script(
      "if [ ! -f \"$KEST_FAKE_HOST/ran\" ]; then : > \"$KEST_FAKE_HOST/ran\"; exit 0; fi\n"
      "while IFS= read -r line; do printf '%s\\n' \"$line\" >> \"$KEST_FAKE_HOST/input\"; done\n");
  Followers followers;
  auto a = follow(followers, lower(kA), "/k/Design");
  child_ended(1);
  kest::json::Json hold;
  hold["hold"] = -3;
  hold["repository"] = "r1";
  hold["answer"] = "restore";
  a.decide(hold);
  kest::json::Json kept;
  kept["decide"] = "placeholder";
  kept["kept"] = 7;
  kept["keptNs"] = 1;
  kept["action"] = "remove";
  a.decide(kept);
  fake.clock->advance(1s);
  ASSERT_TRUE(eventually([&] { return lines_of(dir.path() / "input").size() == 3; }));
  EXPECT_EQ(lines_of(dir.path() / "input"),
            (std::vector<std::string>{
                "{\"follow\":\"" + kA + "\",\"point\":\"/k/Design\"}",
                "{\"hold\":-3,\"repository\":\"r1\",\"answer\":\"restore\",\"decide\":\"" + lower(kA) + "\"}",
                "{\"decide\":\"" + lower(kA) + "\",\"kept\":7,\"keptNs\":1,\"action\":\"remove\"}",
            }));
}

TEST_F(FollowStream, StoppingLinesStartOneReleaseASubscription) {
  // Each follow line is answered by two stopping lines of that volume.
  script(
      "while IFS= read -r line; do\n"
      "  printf '%s\\n' \"$line\" >> \"$KEST_FAKE_HOST/input\"\n"
      "  printf '{\"id\":\"" + lower(kA) + "\",\"stopping\":true}\\n{\"id\":\"" + kA + "\",\"stopping\":true}\\n'\n"
      "done\n");
  struct Seen {
    std::mutex mutex;
    std::vector<std::pair<std::string, fs::path>> releases;
  };
  auto seen = std::make_shared<Seen>();
  Followers followers([seen](Tools, std::string id, fs::path point) -> Task<void> {
    std::lock_guard lock(seen->mutex);
    seen->releases.emplace_back(id, point);
    co_return;
  });
  auto count = [&] {
    std::lock_guard lock(seen->mutex);
    return seen->releases.size();
  };
  auto first = follow(followers, kA, "/k/Design");
  ASSERT_TRUE(eventually([&] { return count() == 1 && first.released(); }));
  EXPECT_TRUE(eventually([&] { return !followers.releasing(kA); }));  // finished
  auto second = follow(followers, lower(kA), "/k/Design2");
  ASSERT_TRUE(eventually([&] { return count() == 2 && second.released(); }));
  EXPECT_FALSE(first.released());
  EXPECT_TRUE(second.released());
  // Still one release a subscription once every line is read.
  ASSERT_TRUE(eventually([&] { return lines_of(dir.path() / "input").size() == 2; }));
  std::lock_guard lock(seen->mutex);
  ASSERT_EQ(seen->releases.size(), 2u);
  EXPECT_EQ(seen->releases[0], (std::pair<std::string, fs::path>{kA, "/k/Design"}));
  EXPECT_EQ(seen->releases[1], (std::pair<std::string, fs::path>{kA, "/k/Design2"}));
  EXPECT_FALSE(first.value().has_value());  // stopping lines carry no status
}

TEST_F(FollowStream, AHostThatCannotStartIsLoggedAndTriedAgain) {
  tools.host = dir.path() / "missing-host";
  ::testing::internal::CaptureStderr();
  Followers followers;
  auto a = follow(followers, kA, "/k/Design");
  bool waiting = fake.clock->wait_for_sleepers(1, 10s);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(waiting);
  EXPECT_NE(log.find("Kest drive's status could not be followed: "), std::string::npos) << log;
}

// The real host tool answers the follow line of a volume it has no status of with its
// id alone, every second.
TEST(RealFollow, TheRealHostToolAnswersAFollowedVolume) {
  auto dir = *kest::files::TemporaryDirectory::create("drive-follow-real-");
  const fs::path data = dir.path() / "data";
  fs::create_directory(data);
  fs::create_directory(dir.path() / "Design");
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  auto runtime = *kest::async::Runtime::create({.workers = 2});
  Tools tools = Tools::standard(KEST_HOST_PROGRAM);
  Followers followers;
  auto a = runtime->block_on([&]() -> Task<kest::Result<Follow>> {
    co_return followers.follow(tools, lower(kA), dir.path() / "Design");
  }());
  ASSERT_TRUE(a);
  ASSERT_TRUE(eventually([&] { return a->value().has_value(); }, 20s));
  // A volume that the drive file system has not reported on yet has no status.
  EXPECT_FALSE(a->latest().first);
}

}  // namespace
}  // namespace ksd::drive
