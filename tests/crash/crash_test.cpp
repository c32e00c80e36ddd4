// The crash reporter from outside: a program that panics posts one scrubbed event to
// the fake collector; a collector that never answers does not keep it past the flush;
// the daemon built without an address says so and sends nothing; a panic in the
// daemon's node mode ends it with one scrubbed report and no credential written.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sys/stat.h>
#include <sstream>
#include <thread>

#include "base/files/fd.h"
#include "base/files/temporary_directory.h"
#include "base/process/child.h"
#include "fake_collector/fake_collector.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Ran {
  kest::process::ExitStatus status;
  std::string err;
};

// Runs a program to its end (at most 20 s), its standard error to a file, with the
// variables of `extra` added to the environment.
Ran run(const fs::path& dir, const std::string& program, std::vector<std::string> args,
        std::vector<std::pair<std::string, std::string>> extra = {}) {
  const fs::path err = dir / "stderr";
  kest::files::Fd err_fd(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  kest::files::Fd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  kest::process::Command command;
  command.program = program;
  command.args = std::move(args);
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) command.env.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  for (auto& variable : extra) command.env.push_back(std::move(variable));
  command.fds = {{0, null.get()}, {1, null.get()}, {2, err_fd.get()}};
  auto child = kest::process::spawn(command);
  EXPECT_TRUE(child) << child.error().chain();
  auto status = child->wait_for(20s);
  EXPECT_TRUE(status && *status);
  Ran ran;
  if (status && *status) ran.status = **status;
  ran.err = slurp(err);
  return ran;
}

std::string check(const fs::path& body, const std::string& thread, const std::string& location,
                  const std::string& environment = "staging") {
  auto dir = kest::files::TemporaryDirectory::create("kest-crash-check-");
  Ran ran = run(dir->path(), "/usr/bin/python3", {KEST_CHECK_EVENT, body.string(), thread, location, environment});
  if (!ran.status.success()) return ran.err;
  return "ok";
}

class CrashReport : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::move(*kest::files::TemporaryDirectory::create("kest-crash-"));
    fs::create_directory(dir_.path() / "collector");
  }
  kest::files::TemporaryDirectory dir_ = std::move(*kest::files::TemporaryDirectory::create("kest-unused-"));
};

TEST_F(CrashReport, AnUncaughtThrowOnMainReachesTheCollectorScrubbed) {
  auto collector = kest::testing::FakeCollector::start(dir_.path() / "collector");
  ASSERT_TRUE(collector);
  Ran ran = run(dir_.path(), PANIC_PROGRAM, {"terminate", (*collector)->address(), "main"});
  EXPECT_EQ(ran.status.signal, SIGABRT) << ran.err;
  auto bodies = (*collector)->bodies();
  ASSERT_EQ(bodies.size(), 1u) << ran.err;
  EXPECT_EQ(check(bodies[0], "main", "tests/crash/panic_program.cpp:"), "ok");
  const std::string head = slurp(dir_.path() / "collector" / "event-1.head");
  EXPECT_NE(head.find("POST /api/1/events HTTP/1.1"), std::string::npos) << head;
  EXPECT_NE(head.find("Kest-Crash-Key: 00112233445566778899aabbccddeeff"), std::string::npos) << head;
}

TEST_F(CrashReport, ThreadTagsAreReportedOnlyForTheListedNames) {
  auto collector = kest::testing::FakeCollector::start(dir_.path() / "collector");
  ASSERT_TRUE(collector);
  Ran log_thread = run(dir_.path(), PANIC_PROGRAM, {"caught", (*collector)->address(), "ksd-log"});
  EXPECT_TRUE(log_thread.status.success()) << log_thread.err;
  Ran pool = run(dir_.path(), PANIC_PROGRAM, {"pool", (*collector)->address()});
  EXPECT_TRUE(pool.status.success()) << pool.err;
  auto bodies = (*collector)->bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(check(bodies[0], "-", "tests/crash/panic_program.cpp:"), "ok");
  EXPECT_EQ(check(bodies[1], "runtime-worker", "tests/crash/panic_program.cpp:"), "ok");
}

TEST_F(CrashReport, ACollectorThatNeverAnswersDoesNotKeepTheProcess) {
  auto collector = kest::testing::FakeCollector::start(dir_.path() / "collector", /*silent=*/true);
  ASSERT_TRUE(collector);
  const auto start = std::chrono::steady_clock::now();
  Ran ran = run(dir_.path(), PANIC_PROGRAM, {"terminate", (*collector)->address(), "main"});
  EXPECT_EQ(ran.status.signal, SIGABRT) << ran.err;
  // The flush gives up after 2 seconds, well before the request's own 10.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
}

TEST_F(CrashReport, WithoutAnAddressNothingIsSent) {
  Ran ran = run(dir_.path(), PANIC_PROGRAM, {"terminate", "", "main"});
  EXPECT_EQ(ran.status.signal, SIGABRT);
  EXPECT_NE(ran.err.find("ksd reports no panics: its crash-report address is invalid: no address was set in this build"),
            std::string::npos)
      << ran.err;
  // Plain http to a host that is not loopback is refused in the same way.
  Ran remote = run(dir_.path(), PANIC_PROGRAM,
                   {"caught", "http://00112233445566778899aabbccddeeff@example.com/1", "main"});
  EXPECT_NE(remote.err.find("the address must use https"), std::string::npos) << remote.err;
}

// The whole daemon in its main mode, with a panic at each place in turn: the process
// ends as an internal failure, the collector gets one scrubbed report, and the
// credential in the exception's text is written nowhere.
TEST_F(CrashReport, APanicInTheNodeModeEndsTheDaemonWithOneScrubbedReport) {
  struct Case {
    std::string panic;
    std::optional<int> code, signal;
    std::string line;    // the internal-failure line on standard error
    std::string thread;  // the report's thread tag, "-" for none
  };
  const std::string redacted = "Authorization: Bearer [redacted]";
  const Case cases[] = {
      {"state", 101, std::nullopt, "ksd: internal failure: " + redacted + "\n", "runtime-worker"},
      {"loop", 101, std::nullopt, "ksd: internal failure: race contestant failed: " + redacted + "\n",
       "runtime-worker"},
      {"supervision", 101, std::nullopt, "ksd: internal failure: race contestant failed: " + redacted + "\n",
       "runtime-worker"},
      {"thread", std::nullopt, SIGABRT, "ksd: internal failure: terminate called: " + redacted + "\n", "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.panic);
    const fs::path dir = dir_.path() / c.panic;
    fs::create_directories(dir / "collector");
    auto collector = kest::testing::FakeCollector::start(dir / "collector");
    ASSERT_TRUE(collector);
    const fs::path config = dir / "config.json";
    std::ofstream(config) << R"({"node_id":"6f1c2b9e-4d3a-4c5b-9e8f-0a1b2c3d4e5f",)"
                          << R"("gateway_url":"http://127.0.0.1:1",)"
                          << R"("bootstrap_token":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"})";
    ::chmod(config.c_str(), 0600);
    Ran ran = run(dir, KSD_WITH_COLLECTOR, {"--config", config.string(), "--state-dir", (dir / "state").string()},
                  {{"KSD_TEST_CRASH_ADDRESS", (*collector)->address()}, {"KSD_TEST_PANIC", c.panic}});
    EXPECT_EQ(ran.status.code, c.code) << ran.err;
    EXPECT_EQ(ran.status.signal, c.signal) << ran.err;
    EXPECT_NE(ran.err.find(c.line), std::string::npos) << ran.err;
    EXPECT_EQ(ran.err.find("Bearer abc"), std::string::npos) << ran.err;
    EXPECT_EQ(ran.err.find("what()"), std::string::npos) << ran.err;
    auto bodies = (*collector)->bodies();
    EXPECT_EQ(bodies.size(), 1u) << ran.err;
    if (bodies.size() == 1) {
      EXPECT_EQ(check(bodies[0], c.thread, "tests/crash/ksd_with_collector.cpp:", "development"), "ok");
    }
  }
}

}  // namespace
