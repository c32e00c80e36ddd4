// Tool runs and reasons: real /bin/sh children under the guard, the limit on a fake
// clock, and the reason tables.
#include "toolbox/runs.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <thread>

#include "base/files/temporary_directory.h"

namespace ksd::toolbox {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

kest::process::Command sh(std::string script) {
  kest::process::Command command;
  command.program = "/bin/sh";
  command.args = {"-c", std::move(script)};
  command.env = {{"PATH", "/usr/bin:/bin"}};
  return command;
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class RunsTest : public ::testing::Test {
 protected:
  fs::path log() const { return dir_.path() / "run.log"; }
  kest::files::TemporaryDirectory dir_ = std::move(*kest::files::TemporaryDirectory::create("toolbox-runs-"));
};

TEST_F(RunsTest, ExitStatusAndBothStreamsInTheLog) {
  std::ofstream(log()) << "old content that goes\n";
  auto status = ended(sh("echo out; echo err >&2; exit 3"), log(), 60s);
  ASSERT_TRUE(status) << status.error().chain();
  EXPECT_EQ(status->code, 3);
  EXPECT_EQ(slurp(log()), "out\nerr\n");
}

TEST_F(RunsTest, FinishTakesTheLastLineOfTheLog) {
  struct Case {
    std::string script;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"echo 'Traceback'; echo '  boom  '; exit 0", ""},
      {"printf 'first\\nlast line\\r\\n\\n  \\n'; exit 2", "last line (exit status 2)"},
      {"exit 4", "no output (exit status 4)"},
      {"printf '\\n \\n\\t\\n'; exit 1", "no output (exit status 1)"},
      {"echo 'proxy http://kest:s3cret@127.0.0.1:1 refused'; exit 1",
       "proxy http://kest:[redacted]@127.0.0.1:1 refused (exit status 1)"},
      {"kill -9 $$", "no output (killed by signal 9)"},
  };
  for (const auto& c : cases) {
    auto done = finish(sh(c.script), log(), 60s, kest::async::real_clock(), {"s3cret"});
    if (c.error.empty()) {
      EXPECT_TRUE(done) << c.script << ": " << done.error().chain();
    } else {
      ASSERT_FALSE(done) << c.script;
      EXPECT_EQ(done.error().chain(), c.error) << c.script;
    }
  }
}

// A tool that never ends is killed with its whole group once the limit passes on the
// clock; a grandchild in its group goes too.
TEST_F(RunsTest, AHungToolIsKilledWithItsGroupAtTheLimit) {
  kest::async::FakeClock clock;
  const fs::path pid_file = dir_.path() / "grandchild";
  auto run = std::async(std::launch::async, [&] {
    return ended(sh("sleep 1000 & echo $! > '" + pid_file.string() + "'; wait"), log(), 30min, clock);
  });
  for (int i = 0; i < 200 && slurp(pid_file).empty(); ++i) std::this_thread::sleep_for(20ms);
  const std::string text = slurp(pid_file);
  ASSERT_FALSE(text.empty());
  const pid_t grandchild = std::stoi(text);
  clock.advance(29min);
  EXPECT_EQ(run.wait_for(300ms), std::future_status::timeout);
  clock.advance(1min);
  auto status = run.get();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().chain(), "it took over 30 minutes");
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = ::kill(grandchild, 0) != 0;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

TEST(Why, PicksTheTellingLine) {
  struct Case {
    std::string log;
    std::string reason;
  };
  const Case cases[] = {
      {"", "no output"},
      {"\n  \n^^^^\n", "no output"},
      {"Traceback (most recent call last):\n  File \"<string>\", line 3, in <module>\n"
       "ImportError: libGL.so.1: cannot open shared object file\n",
       "ImportError: libGL.so.1: cannot open shared object file"},
      {"Traceback:\n  x = 1\n      ^^^\nnumpy.core._exceptions._ArrayMemoryError: no memory\n  \n",
       "numpy.core._exceptions._ArrayMemoryError: no memory"},
      {"ModuleNotFoundError: No module named 'cv2'\nsome note\n", "ModuleNotFoundError: No module named 'cv2'"},
      {"pkg.CustomException: bad\n", "pkg.CustomException: bad"},
      {"Some Error: two words before the colon\nsecond line\n", "Some Error: two words before the colon"},
      {"Illegal instruction\n", "Illegal instruction"},
      {"Fatal Python error:\ncannot start\n", "Fatal Python error: cannot start"},
      {"Error: short\r\n", "Error: short"},
      {"  12345\nÉchec\n", "Échec"},
  };
  for (const auto& c : cases) EXPECT_EQ(why(c.log), c.reason) << c.log;
}

TEST(Brief, TrimsDotsAndCutsAt300Characters) {
  const std::string a300(300, 'a');
  std::string e300;
  for (int i = 0; i < 300; ++i) e300 += "é";
  struct Case {
    std::string text;
    std::string out;
  };
  const Case cases[] = {
      {"  it failed...  ", "it failed"},
      {"done.", "done"},
      {"", ""},
      {a300, a300},
      {a300 + "b", a300 + "…"},
      {e300 + "é.", e300 + "…"},
      {e300, e300},
  };
  for (const auto& c : cases) EXPECT_EQ(brief(c.text), c.out) << c.text;
}

}  // namespace
}  // namespace ksd::toolbox
