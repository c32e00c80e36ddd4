// The self test run as a program, as `ksd --check` runs.
#include <cstdlib>

#include "base/files/temporary_directory.h"
#include "harness.h"
#include "platform/sandbox/landlock.h"
#include "platform/sandbox/launcher.h"

// Starts the check mode as a real child process and judges it by its exit status and by what it
// printed. The fixture builds each command with a copy of the caller's environment plus a test's
// own variables, and the harness runs it to its end on a pipe or a pseudo-terminal. The fixture's
// temporary folder is the child's working folder, so scripts are named relatively and a file left
// there shows that a command ran or outlived its end.
extern char** environ;

namespace confinement {
namespace {

class CheckProgramTest : public ::testing::Test {
 protected:
  // A skip or a failed assertion here keeps the test body from running, so the bodies may use dir_
  // without checking that it holds a folder.
  void SetUp() override {
    if (kest::platform::sandbox::kernel_abi() < 6) GTEST_SKIP() << "needs Landlock ABI 6 or later";
    program_ = CONFINEMENT_KSD;
    auto dir = kest::files::TemporaryDirectory::create("check-program-");
    ASSERT_TRUE(dir);
    dir_.emplace(std::move(*dir));
    write_file(dir_->path() / "client.py", client_script);
  }

  kest::process::Command check_command(std::vector<std::string> args,
                                       std::vector<std::pair<std::string, std::string>> extra = {}) {
    kest::process::Command command;
    command.program = program_.string();
    command.args = {"--check"};
    command.args.insert(command.args.end(), args.begin(), args.end());
    for (char** e = environ; *e; ++e) {
      std::string item(*e);
      // Only the first '=' splits, so "A=b=c" becomes the name "A" with the value "b=c"; an entry
      // without '=' is dropped.
      auto eq = item.find('=');
      if (eq != std::string::npos) command.env.emplace_back(item.substr(0, eq), item.substr(eq + 1));
    }
    for (auto& kv : extra) command.env.push_back(kv);
    command.cwd = dir_->path().string();
    return command;
  }
  Ran check(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> extra = {}) {
    return run_captured(check_command(std::move(args), std::move(extra)));
  }

  fs::path program_;
  std::optional<kest::files::TemporaryDirectory> dir_;
};

TEST_F(CheckProgramTest, ReportsTheJailAndRelaysExitStatus) {
  Ran plain = check({});
  EXPECT_EQ(plain.code, 0);
  // Standard error shares the captured pipe, so this exact match also fails on any stray message.
  EXPECT_EQ(plain.out, "{\"jail\":true,\"plain\":false,\"plain_error\":\"PLAIN_LINUX_ONLY\"}\n");

  struct Case {
    std::string script;
    int status;
  };
  // A command killed by a signal is reported as 128 plus its number: 9 gives 137 and 15 gives 143.
  const Case cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"kill -9 $$", 137}, {"kill -15 $$", 143}};
  for (const Case& c : cases) {
    Ran ran = check({"--", "/bin/sh", "-c", c.script});
    EXPECT_EQ(ran.code, c.status) << c.script << ": " << ran.out;
    // Only the start is compared, because the command's own output may follow the report line.
    EXPECT_TRUE(ran.out.starts_with(
        "{\"jail\":true,\"cuda\":false,\"plain\":false,\"plain_error\":\"PLAIN_LINUX_ONLY\"}\n"))
        << ran.out;
  }
}

TEST_F(CheckProgramTest, CommandRunsInTheJailWithAThrowAwayHome) {
  // The echo after || makes the shell end with 0 even though cat fails.
  Ran ran = check({"--", "/bin/sh", "-c", "echo \"$HOME\"; cat /etc/shadow || echo DENIED"});
  EXPECT_EQ(ran.code, 0);
  EXPECT_NE(ran.out.find("/home\n"), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("DENIED"), std::string::npos) << ran.out;
}

TEST_F(CheckProgramTest, TheCommandsProcessesEndWithIt) {
  // setsid puts the writer in a session of its own, so ending the shell's process group alone
  // would miss it.
  Ran ran = check({"--", "/bin/sh", "-c", "setsid sh -c 'sleep 0.5; echo late > late' & exit 5"});
  EXPECT_EQ(ran.code, 5) << ran.out;
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_FALSE(fs::exists(dir_->path() / "late"));
}

TEST_F(CheckProgramTest, NetworkOnlyWhenAsked) {
  EchoServer echo;
  std::string port = std::to_string(echo.port());
  // Errno 13 is EACCES: the connection was forbidden. With nobody listening it would be
  // ECONNREFUSED, 111.
  Ran offline = check({"--", "/usr/bin/python3", "client.py", "direct", port});
  EXPECT_NE(offline.out.find("REFUSED 13"), std::string::npos) << offline.out;

  Ran open = check({"--", "/usr/bin/python3", "client.py", "proxy", "localhost:" + port},
                   {{"KSD_CHECK_NETWORK", "*"}});
  EXPECT_NE(open.out.find("PROXY 200 ping"), std::string::npos) << open.out;

  // The empty entry between the commas must not keep localhost, which follows it, from being
  // allowed.
  Ran listed = check({"--", "/usr/bin/python3", "client.py", "proxy", "localhost:" + port},
                     {{"KSD_CHECK_NETWORK", "example.com,,localhost"}});
  EXPECT_NE(listed.out.find("PROXY 200 ping"), std::string::npos) << listed.out;

  Ran unlisted = check({"--", "/usr/bin/python3", "client.py", "proxy", "localhost:" + port},
                       {{"KSD_CHECK_NETWORK", "example.com"}});
  EXPECT_NE(unlisted.out.find("PROXY 403"), std::string::npos) << unlisted.out;
}

// Started from a terminal, the command gets no hold on it: it cannot push input
// into the caller's shell, nor reach the console, nor open the terminal by name.
TEST_F(CheckProgramTest, TheCallersTerminalTakesNoInputFromTheCommand) {
  // The kernel reads only the low 32 bits of an ioctl request, so "sti-high" is the same request
  // to it, while a filter comparing all 64 bits would see a different one.
  write_file(dir_->path() / "tty.py", R"PY(
import fcntl, os, termios
def attempt(name, body):
    try:
        body(); print(name, "ok")
    except OSError as e:
        print(name, e.errno)
attempt("sti", lambda: fcntl.ioctl(0, termios.TIOCSTI, b"#"))
attempt("sti-high", lambda: fcntl.ioctl(0, termios.TIOCSTI | (1 << 32), b"#"))
attempt("console", lambda: fcntl.ioctl(0, 0x541C, b"\x00" * 8))
attempt("tty", lambda: os.close(os.open("/dev/tty", os.O_RDWR)))
print("isatty", os.isatty(0))
)PY");
  for (bool nobody : who_tries()) {
    if (nobody) give_to_nobody(dir_->path());
    auto command = check_command({"--", "/usr/bin/python3", "tty.py"});
    Ran ran = run_on_terminal(nobody ? as_nobody(command) : command);
    EXPECT_EQ(ran.code, 0) << ran.out;
    // Errno 1 is EPERM, and 6 is ENXIO, meaning no controlling terminal. The terminal turns "\n"
    // into "\r\n", and matching that ending keeps "sti 1" from accepting "sti 13".
    for (const char* want : {"sti 1", "sti-high 1", "console 1", "tty 6", "isatty True"})
      EXPECT_NE(ran.out.find(std::string(want) + "\r\n"), std::string::npos)
          << (nobody ? "as nobody: " : "") << want << " in\n" << ran.out;
  }
}

TEST_F(CheckProgramTest, WithoutLandlockTheJailIsReportedUnusable) {
  std::pair<std::string, std::string> no_landlock{kest::platform::sandbox::probe_variable, "unavailable"};
  Ran plain = check({}, {no_landlock});
  EXPECT_EQ(plain.code, 0);
  EXPECT_EQ(plain.out, "{\"jail\":false,\"plain\":false,\"plain_error\":\"PLAIN_LINUX_ONLY\"}\n");
  // With a command, a missing jail is an error rather than a report, and the absent file shows
  // that the command was not run unconfined instead.
  Ran with_command = check({"--", "/bin/sh", "-c", "touch ran"}, {no_landlock});
  EXPECT_EQ(with_command.code, 1);
  EXPECT_NE(with_command.out.find("JAIL_UNAVAILABLE"), std::string::npos) << with_command.out;
  EXPECT_FALSE(fs::exists(dir_->path() / "ran"));
}

}  // namespace
}  // namespace confinement
