/*
 * Runs small shell scripts as probes in the real command jail and checks their output, their
 * failures and both ways of ending them early. The fixture points TMPDIR at a folder of its own,
 * so the tests can see a running probe's working folder and count what is left behind. Tests of
 * the limit and the stop run the probe on a second thread and move a fake clock, so 30 seconds
 * pass without being waited for.
 */
#include "probes.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "base/files/temporary_directory.h"
#include "shell/available.h"

namespace ksd::processes::packages {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

StopCheck never() {
  return []() -> kest::Result<bool> { return false; };
}

class ProbeTest : public ::testing::Test {
 protected:
  // Without a working jail the tests are skipped, not failed.
  void SetUp() override {
    if (!shell::available()) GTEST_SKIP() << "the command jail does not work here";
    const char* build = std::getenv("KEST_BINARY_DIR");
    auto dir = kest::files::TemporaryDirectory::create("kest-probe-test-", build ? fs::path(build) : fs::path());
    ASSERT_TRUE(dir);
    dir_ = std::move(*dir);
    root_ = fs::canonical(dir_.path());
    fs::create_directory(root_ / "bin");
    fs::create_directory(root_ / "tmp");
    // TMPDIR belongs to the whole process, so the old value is kept for TearDown; an unset
    // variable is kept as empty and unset again there.
    old_tmp_ = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    // The grant names only the bin folder, so a program elsewhere under root_ lies outside it.
    grant_ = {std::string(64, '0'), {(root_ / "bin").string()}, {(root_ / "bin").string()}, true};
  }
  void TearDown() override {
    if (old_tmp_.empty())
      ::unsetenv("TMPDIR");
    else
      ::setenv("TMPDIR", old_tmp_.c_str(), 1);
  }
  // Writing the same name again replaces the script, so a test can run several bodies as "tool".
  fs::path script(const std::string& name, const std::string& body) {
    fs::path p = root_ / "bin" / name;
    std::ofstream(p) << "#!/bin/sh\n" << body;
    ::chmod(p.c_str(), 0755);
    return p;
  }
  // Waits until a running probe has written its pid file into its working folder (its
  // temporary folder is a file system of the run's own, not seen from here).
  bool started() {
    // At most 500 rounds of 10 ms, about 5 seconds.
    for (int i = 0; i < 500; ++i) {
      for (const auto& e : fs::directory_iterator(root_ / "tmp"))
        if (fs::exists(e.path() / "pid")) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Entries left in the probes' temporary folder.
  size_t leftovers() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(root_ / "tmp")) ++n;
    return n;
  }

  // Only a placeholder, made so that the member has a value; SetUp moves the real folder over it.
  kest::files::TemporaryDirectory dir_ = std::move(*kest::files::TemporaryDirectory::create("kest-unused-"));
  fs::path root_;
  std::string old_tmp_;
  profiles::PackagesGrant grant_;
};

TEST_F(ProbeTest, OutputIsHandedBackBoundedAndOnlyFromAStandardOutput) {
  struct Case {
    std::string body;
    size_t bytes;
  };
  // The first case prints 19 bytes for the version line and 22 for the two arguments with their
  // space and newline, 41 in all. The second prints 100,000 bytes and is cut at the cap, and the
  // third shows that the error stream is not collected.
  const Case cases[] = {
      {"printf 'ffmpeg version 6.1\\n'; echo \"$1 $2\"\n", 41},
      {"head -c 100000 /dev/zero | tr '\\0' x\n", kMaxProbeOutput},
      {"echo only on the error stream >&2\n", 0},
  };
  for (const Case& c : cases) {
    auto program = script("tool", c.body);
    auto out = jailed(grant_, program, {"-hide_banner", "-version"}, never());
    ASSERT_TRUE(out) << out.error().chain();
    ASSERT_TRUE(std::holds_alternative<std::string>(*out));
    EXPECT_EQ(std::get<std::string>(*out).size(), c.bytes) << c.body;
  }
  auto out = jailed(grant_, script("tool", "printf 'v\\n'; echo \"$1 $2\"\n"), {"-hide_banner", "-version"}, never());
  ASSERT_TRUE(out);
  EXPECT_EQ(std::get<std::string>(*out), "v\n-hide_banner -version\n");
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(ProbeTest, AFailedRunFailsWhateverItPrinted) {
  // The first body ends with a bad exit code, the second by a signal; both must lose the output
  // already printed.
  for (const char* body : {"echo printed; exit 1\n", "echo printed; kill -9 $$\n"}) {
    auto out = jailed(grant_, script("tool", body), {}, never());
    ASSERT_FALSE(out) << body;
    EXPECT_EQ(out.error().message(), kProbeFailed);
  }
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(ProbeTest, AProgramOutsideTheGrantDoesNotStart) {
  fs::create_directory(root_ / "other");
  fs::path p = root_ / "other" / "tool";
  std::ofstream(p) << "#!/bin/sh\necho escaped\n";
  ::chmod(p.c_str(), 0755);
  auto out = jailed(grant_, p, {}, never());
  ASSERT_FALSE(out);
  // The refusal shows up as a failed run, not as an error of its own.
  EXPECT_EQ(out.error().message(), kProbeFailed);
}

TEST_F(ProbeTest, APathThatIsNotUtf8IsRefused) {
  // The byte 0xff occurs in no UTF-8 text. No such file is made, since the name is refused before
  // a program starts.
  auto out = jailed(grant_, root_ / "bin" / "\xff", {}, never());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), kPathNotRepresentable);
}

TEST_F(ProbeTest, AProbeThatNeverEndsIsKilledAtTheLimit) {
  kest::async::FakeClock clock;
  ProbeSettings settings;
  settings.clock = &clock;
  // The exec replaces the shell, so the process that sleeps is the very one that wrote its pid.
  auto program = script("tool", "echo $$ > pid; exec sleep 600\n");
  std::atomic<int> checks{0};
  StopCheck counting = [&]() -> kest::Result<bool> {
    ++checks;
    return false;
  };
  auto running = std::async(std::launch::async, [&] { return jailed(grant_, program, {}, counting, settings); });
  // Real time passes without the limit: only the fake clock's 30 s end the probe.
  ASSERT_TRUE(started());
  EXPECT_EQ(running.wait_for(300ms), std::future_status::timeout);
  // 29 s is one second short of the default limit of 30 s; the next second reaches the deadline
  // exactly, which is enough to end the probe.
  clock.advance(29s);
  EXPECT_EQ(running.wait_for(300ms), std::future_status::timeout);
  clock.advance(1s);
  ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
  auto out = running.get();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), kProbeFailed);
  // The jump of 29 s is far beyond the 200 ms between checks, yet it promises just one check, as
  // the loop asks once per pass and not once per missed interval.
  EXPECT_GE(checks.load(), 1);
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(ProbeTest, AStopEndsTheProbeAndAFailingCheckIsTheError) {
  kest::async::FakeClock clock;
  ProbeSettings settings;
  settings.clock = &clock;
  auto program = script("tool", "echo $$ > pid; exec sleep 600\n");
  std::atomic<bool> stop{false};
  StopCheck check = [&]() -> kest::Result<bool> { return stop.load(); };
  auto running = std::async(std::launch::async, [&] { return jailed(grant_, program, {}, check, settings); });
  ASSERT_TRUE(started());
  // One second makes a check due, and its answer is still no, so the probe must go on running.
  clock.advance(1s);
  EXPECT_EQ(running.wait_for(300ms), std::future_status::timeout);
  stop = true;
  // Exactly one check interval after the last check, so the next pass asks again and now hears
  // yes.
  clock.advance(200ms);
  ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
  auto out = running.get();
  ASSERT_TRUE(out) << out.error().chain();
  EXPECT_TRUE(std::holds_alternative<Stopped>(*out));

  StopCheck failing = []() -> kest::Result<bool> { return kest::fail("the journal is gone"); };
  auto failed = std::async(std::launch::async, [&] { return jailed(grant_, program, {}, failing, settings); });
  // The first probe's folders are gone by now, so the pid file found here is the second probe's.
  ASSERT_TRUE(started());
  clock.advance(1s);
  ASSERT_EQ(failed.wait_for(5s), std::future_status::ready);
  auto error = failed.get();
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error().message(), "the journal is gone");
  EXPECT_EQ(leftovers(), 0u);
}

}  // namespace
}  // namespace ksd::processes::packages
