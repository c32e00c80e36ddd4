// `ksd install-runtime chromium.v1` from outside: with a fake browser first on the PATH,
// with none, with one that is not an ELF program, and killed midway.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/files/fd.h"
#include "base/files/temporary_directory.h"
#include "base/process/child.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the real install command as a child process and judges it by exit code, error text and the
// files under the state folder. start() spawns without waiting, so that tests can overlap or kill
// installs, while install() waits and returns the exit code. Each start() empties the shared log,
// so err() speaks of what was written since the latest one. The tests with the slow browser find
// the copied program through /proc, and after killing the install they kill that copy separately.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Returns standard output alone and drops the exit status, so callers must judge by the text,
// including its final newline.
std::string shell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// Kills every process whose program is `program` (what a killed install leaves running).
void kill_running(const fs::path& program) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only the numeric names under /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end between the listing and this read, or its link may be unreadable; the
    // error code makes the loop pass over it instead of throwing.
    std::error_code ec;
    const fs::path exe = fs::read_symlink(entry.path() / "exe", ec);
    // Linux adds " (deleted)" to the link's text once the program's file is gone, so a copy whose
    // folder was removed is still found.
    if (!ec && (exe == program || exe.string() == program.string() + " (deleted)"))
      ::kill(std::stoi(name), SIGKILL);
  }
}

// Waits (at most 5 s) until a process runs `program`.
bool running(const fs::path& program) {
  for (int i = 0; i < 500; ++i) {
    // Looks at the programs being run, not at command lines, so the grep that carries the path as
    // an argument does not match itself. -F takes dots in the path literally, and a count of zero
    // prints as "0" and a newline.
    if (shell("ls -l /proc/[0-9]*/exe 2>/dev/null | grep -c -F '" + program.string() + "'") != "0\n") return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class InstallRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::move(*kest::files::TemporaryDirectory::create("ksd-runtime-"));
    // The links in /proc show resolved paths, so running() and kill_running() would miss the copy
    // if this path went through a symbolic link.
    base_ = fs::canonical(dir_.path());
    fs::create_directory(base_ / "bin");
    fs::create_directory(base_ / "state");
    fs::create_directory(base_ / "tmp");
    ::chmod((base_ / "state").c_str(), 0700);
  }
  // Overwriting lets a test replace the slow browser with the usual one between two installs.
  void browser(const fs::path& from) {
    fs::copy_file(from, base_ / "bin" / "chromium", fs::copy_options::overwrite_existing);
    ::chmod((base_ / "bin" / "chromium").c_str(), 0755);
  }
  // Starts the install with the test's bin first on the PATH and its scratch folders in
  // the test's own (an install killed midway cannot remove its own).
  kest::process::Child start() {
    kest::process::Command command;
    command.program = KSD_BINARY;
    command.args = {"install-runtime", "chromium.v1", "--state-dir", (base_ / "state").string()};
    for (char** e = environ; *e; ++e) {
      std::string entry(*e);
      auto eq = entry.find('=');
      if (eq == std::string::npos) continue;
      const std::string name = entry.substr(0, eq);
      if (name == "PATH" || name == "TMPDIR") continue;
      command.env.emplace_back(name, entry.substr(eq + 1));
    }
    command.env.emplace_back("PATH", (base_ / "bin").string() + ":/usr/bin:/bin");
    command.env.emplace_back("TMPDIR", (base_ / "tmp").string());
    // Truncates, so a test can compare the whole log with one expected message. A process started
    // earlier keeps its own descriptor to the same file.
    err_ = kest::files::Fd(::open((base_ / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    null_ = kest::files::Fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    command.fds = {{0, null_.get()}, {1, null_.get()}, {2, err_.get()}};
    auto child = kest::process::spawn(command);
    EXPECT_TRUE(child) << child.error().chain();
    return std::move(*child);
  }
  // Gives no value if the wait fails or the install is still running after 30 seconds; that equals
  // neither 0 nor 1, so the comparison in the test fails.
  std::optional<int> install() {
    auto child = start();
    auto status = child.wait_for(30s);
    if (!status || !*status) return std::nullopt;
    return (*status)->code;
  }
  fs::path processes() const { return base_ / "state" / "processes"; }
  std::string err() const { return slurp(base_ / "err"); }

  kest::files::TemporaryDirectory dir_ = std::move(*kest::files::TemporaryDirectory::create("ksd-unused-"));
  fs::path base_;
  kest::files::Fd err_, null_;
};

TEST_F(InstallRuntime, InstallsTheBrowserOfThePathOnce) {
  browser(FAKE_CHROMIUM);
  ASSERT_EQ(install(), 0) << err();
  const fs::path root = processes() / "chromium";
  // This is the fake's answer with the newline that puts adds, so the browser was really run.
  EXPECT_EQ(slurp(root / ".installed"), "Chromium 120.0.6099.224 built on Debian 12.4, running on Debian 12.4\n");
  EXPECT_EQ(slurp(root / "version"), slurp(root / ".installed"));
  // Read through standard input, sha256sum prints "-" for the name; with file names the two lines
  // would differ even for equal contents.
  EXPECT_EQ(shell("sha256sum < '" + (root / "bin/chromium").string() + "'"),
            shell("sha256sum < '" + std::string(FAKE_CHROMIUM) + "'"));
  EXPECT_FALSE(fs::exists(processes() / "chromium.partial"));
  struct stat before {};
  ASSERT_EQ(::stat((root / ".installed").c_str(), &before), 0);

  // A second run finds it installed and changes nothing, even without a browser.
  fs::remove(base_ / "bin" / "chromium");
  ASSERT_EQ(install(), 0) << err();
  struct stat after {};
  ASSERT_EQ(::stat((root / ".installed").c_str(), &after), 0);
  // A marker replaced by a newly created file would normally have another inode.
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(InstallRuntime, WithoutAUsableBrowserItFailsAndWritesNothing) {
  struct Case {
    std::string script;  // the PATH's chromium, or none
    std::string error;
  } cases[] = {
      {"", "Error: no chromium browser on the PATH\n"},
      {"#!/bin/sh\necho Chromium 1\n", "Error: the chromium program is not an ELF file\n"},
  };
  for (const auto& c : cases) {
    // In the first round there is no file to remove, which is not an error.
    fs::remove(base_ / "bin" / "chromium");
    if (!c.script.empty()) {
      std::ofstream(base_ / "bin" / "chromium") << c.script;
      ::chmod((base_ / "bin" / "chromium").c_str(), 0755);
    }
    EXPECT_EQ(install(), 1) << c.error;
    EXPECT_EQ(err(), c.error);
    EXPECT_FALSE(fs::exists(processes() / "chromium")) << c.error;
    EXPECT_FALSE(fs::exists(processes() / "chromium.partial")) << c.error;
    // Checked for the missing browser alone; with the script, only the two runtime folders are
    // required to be absent.
    if (c.script.empty()) EXPECT_FALSE(fs::exists(processes())) << "nothing is written without a browser";
  }
}

TEST_F(InstallRuntime, OneInstallAtATime) {
  browser(FAKE_CHROMIUM_SLOW);
  auto first = start();
  const fs::path copy = processes() / "chromium.partial" / "bin" / "chromium";
  ASSERT_TRUE(running(copy)) << err();
  auto second = start();
  // Shorter than the slow browser's 30 seconds, so the second install must refuse at once and not
  // wait for the first.
  auto status = second.wait_for(10s);
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->code, 1);
  // Searches instead of comparing the whole log, because the first install writes to the same
  // file.
  EXPECT_NE(err().find("Error: another install of the chromium runtime is running\n"), std::string::npos) << err();
  EXPECT_TRUE(fs::exists(copy)) << "the running install keeps its folder";
  ASSERT_TRUE(first.kill(SIGKILL));
  (void)first.wait_for(5s);
  kill_running(copy);
}

TEST_F(InstallRuntime, AnInstallKilledMidwayLeavesNoMarker) {
  browser(FAKE_CHROMIUM_SLOW);
  auto child = start();
  const fs::path copy = processes() / "chromium.partial" / "bin" / "chromium";
  // Wait until the copy runs inside the jail, then kill the install.
  ASSERT_TRUE(running(copy)) << err();
  ASSERT_TRUE(child.kill(SIGKILL));
  (void)child.wait_for(5s);
  kill_running(copy);
  EXPECT_FALSE(fs::exists(processes() / "chromium" / ".installed"));

  // The next install starts again from nothing.
  browser(FAKE_CHROMIUM);
  // Succeeds even though the killed install could not clear its partial folder, which must be gone
  // afterwards.
  ASSERT_EQ(install(), 0) << err();
  EXPECT_TRUE(fs::exists(processes() / "chromium" / ".installed"));
  EXPECT_FALSE(fs::exists(processes() / "chromium.partial"));
}

}  // namespace
