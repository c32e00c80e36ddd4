// Working-tree commands through `jail-command`: a real child of the program with
// the root at descriptor 199 and the lease at 198.
#include <cstdlib>

#include "base/files/temporary_directory.h"
#include "harness.h"
#include "platform/sandbox/landlock.h"

extern char** environ;

namespace confinement {
namespace {

class ShellProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kest::platform::sandbox::kernel_abi() < 6) GTEST_SKIP() << "needs Landlock ABI 6 or later";
    auto dir = kest::files::TemporaryDirectory::create("shell-program-");
    ASSERT_TRUE(dir);
    dir_.emplace(std::move(*dir));
    tree_ = fs::canonical(dir_->path()) / "tree";
    fs::create_directories(tree_ / "sub");
    write_file(tree_ / "sub" / "file", "in-the-tree");
    write_file(fs::canonical(dir_->path()) / "secret", "outside-secret");
  }

  Ran execute(std::vector<std::string> argv, int timeout_ms = 10'000, std::string cwd = ".",
              int stop_after_ms = 0, bool nobody = false) {
    kest::process::Command command;
    command.program = CONFINEMENT_KSD;
    command.args = {"execute", tree_.string(), std::to_string(timeout_ms), cwd, std::to_string(stop_after_ms),
                    "--"};
    command.args.insert(command.args.end(), argv.begin(), argv.end());
    for (char** e = environ; *e; ++e) {
      std::string item(*e);
      auto eq = item.find('=');
      if (eq != std::string::npos) command.env.emplace_back(item.substr(0, eq), item.substr(eq + 1));
    }
    return run_captured(nobody ? as_nobody(command) : command);
  }

  std::optional<kest::files::TemporaryDirectory> dir_;
  fs::path tree_;
};

TEST_F(ShellProgramTest, RunsInThePinnedTreeAndKeepsItsOutputs) {
  Ran ran = execute({"/bin/sh", "-c", "cat file; echo err >&2; exit 4"}, 10'000, "sub");
  EXPECT_EQ(ran.code, 0) << ran.out;
  EXPECT_NE(
      ran.out.find("exit=4 timed_out=0 truncated=0 reason= stdout_bytes=11 stderr_bytes=4\nin-the-tree"),
      std::string::npos)
      << ran.out;

  Ran outside = execute({"/bin/sh", "-c", "cat ../../secret || echo DENIED"}, 10'000, "sub");
  EXPECT_NE(outside.out.find("DENIED"), std::string::npos) << outside.out;
  EXPECT_EQ(outside.out.find("outside-secret"), std::string::npos);
}

TEST_F(ShellProgramTest, LimitsEndOrCutTheCommand) {
  struct Case {
    std::string name;
    std::vector<std::string> argv;
    int timeout_ms;
    int stop_after_ms;
    std::string expected;
  };
  const Case cases[] = {
      {"output beyond the limit",
       {"/bin/sh", "-c", "head -c 100000 /dev/zero; exit 0"},
       10'000,
       0,
       "exit=0 timed_out=0 truncated=1 reason= stdout_bytes=65536"},
      {"timeout", {"/bin/sleep", "30"}, 300, 0, "exit=-1 timed_out=1 truncated=0 reason="},
      {"killed by a signal", {"/bin/sh", "-c", "kill -9 $$"}, 10'000, 0, "exit=-1 timed_out=0"},
      {"stopped", {"/bin/sleep", "30"}, 20'000, 300, "exit=-1 timed_out=0 truncated=0 reason=cancelled"},
  };
  for (const Case& c : cases) {
    auto start = std::chrono::steady_clock::now();
    Ran ran = execute(c.argv, c.timeout_ms, ".", c.stop_after_ms);
    EXPECT_NE(ran.out.find(c.expected), std::string::npos) << c.name << ": " << ran.out;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << c.name;
  }
}

// A process that leaves the command's session still ends with the command: at
// its timeout, when it is stopped, and when it simply exits.
TEST_F(ShellProgramTest, NoProcessOutlivesTheCommand) {
  // The late write comes well after each case's end (exit, a 300 ms time-out, a stop at
  // 200 ms), so a file appears only if the child outlived its command.
  const std::string late = "setsid sh -c 'sleep 1; echo late > late' & ";
  struct Case {
    std::string name;
    std::string script;
    int timeout_ms;
    int stop_after_ms;
    std::string expected;
  };
  const Case cases[] = {
      {"exit", late + "exit 0", 10'000, 0, "exit=0 timed_out=0"},
      {"timeout", late + "sleep 30", 300, 0, "exit=-1 timed_out=1"},
      {"stopped", late + "sleep 30", 20'000, 200, "reason=cancelled"},
  };
  for (bool nobody : who_tries()) {
    if (nobody) give_to_nobody(dir_->path());
    for (const Case& c : cases) {
      fs::remove(tree_ / "late");
      Ran ran = execute({"/bin/sh", "-c", c.script}, c.timeout_ms, ".", c.stop_after_ms, nobody);
      EXPECT_NE(ran.out.find(c.expected), std::string::npos) << c.name << ": " << ran.out;
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      EXPECT_FALSE(fs::exists(tree_ / "late")) << (nobody ? "as nobody: " : "") << c.name;
    }
  }
}

TEST_F(ShellProgramTest, ChangedOrMissingFolderIsReported) {
  Ran ran = execute({"/bin/true"}, 10'000, "missing");
  EXPECT_NE(ran.out.find("exit=-1 timed_out=0 truncated=0 reason=working_directory_changed"),
            std::string::npos)
      << ran.out;
  // A link inside the tree is not followed as the working folder.
  fs::create_directory_symlink("/etc", tree_ / "link");
  ran = execute({"/bin/true"}, 10'000, "link");
  EXPECT_NE(ran.out.find("reason=working_directory_changed"), std::string::npos) << ran.out;
}

// A protected name is never a command's working folder, at any depth and in any
// case, so a command cannot run inside the tree's repository or key folders.
TEST_F(ShellProgramTest, ProtectedNamesAreNeverTheWorkingFolder) {
  fs::create_directories(tree_ / ".git" / "hooks");
  fs::create_directories(tree_ / "src" / ".ssh");
  const std::string folders[] = {".git", ".git/hooks", ".GIT", "src/.ssh"};
  for (bool nobody : who_tries()) {
    if (nobody) give_to_nobody(dir_->path());
    for (const std::string& folder : folders) {
      Ran ran = execute({"/bin/sh", "-c", "echo ran > marker"}, 10'000, folder, 0, nobody);
      EXPECT_EQ(ran.code, 1) << folder << ": " << ran.out;
      EXPECT_NE(ran.out.find("INVALID_COMMAND"), std::string::npos) << folder << ": " << ran.out;
      EXPECT_FALSE(fs::exists(tree_ / folder / "marker")) << (nobody ? "as nobody: " : "") << folder;
    }
  }
}

TEST_F(ShellProgramTest, BadRequestsAndMissingDescriptorsAreRefused) {
  Ran invalid = execute({""});
  EXPECT_EQ(invalid.code, 1);
  EXPECT_NE(invalid.out.find("INVALID_COMMAND"), std::string::npos) << invalid.out;

  // The mode body itself, started without descriptors 198 and 199.
  kest::process::Command command;
  command.program = CONFINEMENT_KSD;
  command.args = {"jail-command", "--root", tree_.string()};
  Ran no_lease = run_captured(command);
  EXPECT_EQ(no_lease.code, 1);
  EXPECT_NE(no_lease.out.find("INVALID_COMMAND_LEASE"), std::string::npos) << no_lease.out;
}

}  // namespace
}  // namespace confinement
