// The store's crash suite: seeded runs of `engine-driver store run` are killed with
// SIGKILL after a random number of journal lines, or at a kill point of the store's
// disk, and `engine-driver store check` then reopens the store and finds every
// acknowledged write still there, nothing doubled and the snapshot in agreement.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "base/files/fd.h"
#include "base/files/temporary_directory.h"
#include "base/process/child.h"

namespace {

using namespace std::chrono_literals;
using kest::files::Fd;

std::string bin(const std::string& name) { return std::string(std::getenv("KEST_BINARY_DIR")) + "/bin/" + name; }

// The next line from `fd`; none at its end or after `limit`.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char c;
    if (read(fd, &c, 1) != 1) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return std::nullopt;
}

struct Drive {
  kest::files::TemporaryDirectory temporary = *kest::files::TemporaryDirectory::create("store-suite-");
  std::filesystem::path state = temporary.path() / "state", cache = temporary.path() / "cache",
                        journal = temporary.path() / "journal";

  // Starts the driver with `args`; its standard output comes back on `out`.
  kest::process::Child start(std::vector<std::string> args, Fd& out) {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    Fd write_end(fds[1]);
    out = Fd(fds[0]);
    args.insert(args.begin(), {"store"});
    for (const std::string& a : {std::string("--state-dir"), state.string(), std::string("--cache-dir"), cache.string()})
      args.push_back(a);
    auto child = kest::process::spawn({.program = bin("engine-driver"), .args = args,
                                       .fds = {{1, write_end.get()}, {2, 2}}});
    EXPECT_TRUE(child) << child.error().message();
    return std::move(*child);
  }

  // One run, killed after `kill_after` journal lines unless it ends first; its journal
  // lines are added to the journal file. Answers how it ended.
  kest::process::ExitStatus run(uint64_t seed, bool deferred, std::optional<size_t> kill_after,
                                std::optional<std::string> kill_point = std::nullopt, int steps = 30) {
    std::vector<std::string> args{"run", "--seed", std::to_string(seed), "--steps", std::to_string(steps)};
    if (deferred) args.push_back("--deferred");
    if (kill_point) {
      args.push_back("--kill");
      args.push_back(*kill_point);
    }
    Fd out;
    auto child = start(args, out);
    std::ofstream journal_file(journal, std::ios::app);
    size_t lines = 0;
    while (auto line = read_line(out.get(), 20s)) {
      journal_file << *line << "\n";
      if (kill_after && ++lines >= *kill_after) {
        EXPECT_TRUE(child.kill(SIGKILL));
        break;
      }
    }
    // What the killed run wrote before it died is still in the pipe.
    while (kill_after)
      if (auto line = read_line(out.get(), 1s)) journal_file << *line << "\n"; else break;
    return finish(child);
  }

  // The child's end, waited for a bounded time; one that hangs is killed.
  static kest::process::ExitStatus finish(kest::process::Child& child) {
    auto status = child.wait_for(30s);
    EXPECT_TRUE(status && *status) << "the driver did not end";
    if (status && *status) return **status;
    (void)child.kill(SIGKILL);
    auto killed = child.wait();
    return killed ? *killed : kest::process::ExitStatus{};
  }

  // The check's answer line and whether it passed.
  std::pair<std::string, bool> check() {
    Fd out;
    auto child = start({"check", "--journal", journal.string()}, out);
    auto line = read_line(out.get(), 20s);
    return {line.value_or(""), finish(child).success()};
  }
};

// A run ends by itself or by SIGKILL, never by a store error of its own.
void expect_ended_well(const kest::process::ExitStatus& status, uint64_t seed) {
  EXPECT_TRUE(status.success() || status.signal == SIGKILL) << "seed " << seed << ": " << status.describe();
}

// Six seeds each time; STORE_SUITE_SEEDS asks for more in a longer run by hand.
uint64_t seeds() {
  const char* asked = std::getenv("STORE_SUITE_SEEDS");
  return asked ? std::max<uint64_t>(1, std::strtoull(asked, nullptr, 10)) : 6;
}

void random_kills(bool deferred, uint64_t first_seed) {
  for (uint64_t seed = first_seed; seed < first_seed + seeds(); ++seed) {
    Drive d;
    std::mt19937_64 random(seed);
    for (int round = 0; round < 3; ++round) {
      // Most rounds die part-way; the last one may finish.
      std::optional<size_t> kill_after;
      if (round < 2 || random() % 2 == 0) kill_after = 1 + random() % 40;
      expect_ended_well(d.run(seed * 10 + round, deferred, kill_after), seed);
      auto [answer, passed] = d.check();
      EXPECT_TRUE(passed) << "seed " << seed << " round " << round << ": " << answer;
      EXPECT_EQ(answer, R"({"ok":true})");
    }
  }
}

TEST(StoreCrashSuite, RandomKillsLoseNothingAcknowledged) { random_kills(false, 1); }

TEST(StoreCrashSuite, RandomKillsWithDeferredAcknowledgments) { random_kills(true, 101); }

// Kill points in the middle of the store's multi-step work, in a run that first
// recovers what a randomly killed run left: inside captures (the move or copy into
// spool/ and its sync before the row), moves into recovery/ (between the rename and the
// row that marks it moved), the removal of reclaimed or superseded spool files, writes,
// and the sync of a folder.
TEST(StoreCrashSuite, KillPointsInsideMultiStepWork) {
  struct Case {
    const char* point;
    bool deferred;
  };
  const Case cases[] = {
      {"rename:/work/3:0", false}, {"sync_file::2", false}, {"remove::0", false},
      {"sync_dir:/recovery:0", false}, {"write_at::3", false}, {"copy::0", true},
      {"sync_dir:/work:0", true}, {"sync_dir:/spool:2", true}, {"sync_file::4", true},
  };
  uint64_t seed = 500;
  size_t fired = 0;
  for (const Case& c : cases) {
    Drive d;
    std::mt19937_64 random(seed);
    expect_ended_well(d.run(seed++, c.deferred, 1 + random() % 40), seed);
    const auto killed = d.run(seed++, c.deferred, std::nullopt, std::string(c.point), 80);
    expect_ended_well(killed, seed);
    if (killed.signal == SIGKILL) ++fired;
    auto [answer, passed] = d.check();
    EXPECT_TRUE(passed) << c.point << ": " << answer;
    expect_ended_well(d.run(seed++, c.deferred, std::nullopt), seed);
    std::tie(answer, passed) = d.check();
    EXPECT_TRUE(passed) << c.point << ", then a whole run: " << answer;
  }
  // What a run meets depends on where the run before it died: most points must be met.
  EXPECT_GE(fired, std::size(cases) - 2);
}

}  // namespace
