// The bounds of a run through `ksd --check`, as root and as the unprivileged user: a
// run that takes every task it can is refused more with EAGAIN while another run
// goes on, and a run that fills its scratch folder gets ENOSPC at its own size.
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/files/temporary_directory.h"
#include "harness.h"
#include "platform/sandbox/landlock.h"

extern char** environ;

namespace confinement {
namespace {

using namespace std::chrono_literals;

// Forks children that wait for their pipe to close until a fork is refused (at most
// 1,500, so that an unbounded run cannot take the machine), says so, marks "a-full"
// and holds them until "release" appears (at most 30 s).
const char* fork_script = R"PY(
import errno, os, sys, time
r, w = os.pipe()
children = 0
outcome = "all started"
for _ in range(1500):
    try:
        pid = os.fork()
    except OSError as e:
        outcome = "fork refused: " + errno.errorcode.get(e.errno, str(e.errno))
        break
    if pid == 0:
        os.close(w)
        os.read(r, 1)
        os._exit(0)
    children += 1
print(outcome, "after", children, flush=True)
open("a-full", "w").close()
deadline = time.time() + 30
while not os.path.exists("release") and time.time() < deadline:
    time.sleep(0.05)
os.close(w)
for _ in range(children):
    os.wait()
print("released", flush=True)
)PY";

const char* thread_script =
    "import threading; threading.stack_size(65536); e=threading.Event(); "
    "[threading.Thread(target=e.wait, daemon=True).start() for _ in range(2000)]; print('ok')";

std::string who(bool nobody) { return nobody ? "as nobody: " : "as the caller: "; }

class RunBounds : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kest::platform::sandbox::kernel_abi() < 6) GTEST_SKIP() << "needs Landlock ABI 6 or later";
    auto dir = kest::files::TemporaryDirectory::create("run-bounds-");
    ASSERT_TRUE(dir);
    dir_.emplace(std::move(*dir));
    base_ = fs::canonical(dir_->path());
    write_file(base_ / "forks.py", fork_script);
  }

  // `ksd --check -- WORDS` in `work` (made now), as the unprivileged user when `nobody`.
  kest::process::Command check(const fs::path& work, std::vector<std::string> words, bool nobody,
                               std::vector<std::pair<std::string, std::string>> extra = {}) {
    fs::create_directories(work);
    if (nobody) give_to_nobody(base_);
    kest::process::Command command;
    command.program = KSD_BINARY;
    command.args = {"--check", "--"};
    command.args.insert(command.args.end(), words.begin(), words.end());
    for (char** e = environ; *e; ++e) {
      std::string item(*e);
      auto eq = item.find('=');
      if (eq != std::string::npos && item.substr(0, eq) != "KSD_SCRATCH_SIZE")
        command.env.emplace_back(item.substr(0, eq), item.substr(eq + 1));
    }
    for (auto& kv : extra) command.env.push_back(kv);
    command.cwd = work.string();
    return nobody ? as_nobody(command) : command;
  }

  std::optional<kest::files::TemporaryDirectory> dir_;
  fs::path base_;
};

TEST_F(RunBounds, ARunThatTakesEveryTaskIsRefusedAloneWhileAnotherRunGoesOn) {
  for (bool nobody : who_tries()) {
    const fs::path full = base_ / (nobody ? "nobody-full" : "root-full");
    const fs::path other = base_ / (nobody ? "nobody-other" : "root-other");
    fs::create_directories(full);
    fs::copy_file(base_ / "forks.py", full / "forks.py");
    kest::process::Command command = check(full, {"/usr/bin/python3", "forks.py"}, nobody);
    Fd out(::open((full / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    Fd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    command.fds = {{0, null.get()}, {1, out.get()}, {2, out.get()}};
    auto taker = kest::process::spawn(command);
    ASSERT_TRUE(taker) << taker.error().chain();
    out.reset();
    for (int i = 0; i < 600 && !fs::exists(full / "a-full"); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(fs::exists(full / "a-full")) << who(nobody) << "the run never filled up";

    // While the first run holds all it may, another run starts processes and ends.
    Ran ran = run_captured(
        check(other, {"/bin/sh", "-c", "for i in 1 2 3 4 5 6 7 8; do sleep 0.01 & done; wait; echo fine"}, nobody));
    EXPECT_EQ(ran.code, 0) << who(nobody) << ran.out;
    EXPECT_NE(ran.out.find("fine\n"), std::string::npos) << who(nobody) << ran.out;

    write_file(full / "release", "");
    auto status = taker->wait_for(30s);
    ASSERT_TRUE(status && *status) << who(nobody);
    EXPECT_TRUE((*status)->success()) << who(nobody) << (*status)->describe();
    std::ifstream in(full / "out");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("fork refused: EAGAIN after "), std::string::npos) << who(nobody) << text;
    EXPECT_NE(text.find("released\n"), std::string::npos) << who(nobody) << text;

    // Nor can a run leave its bound by moving itself to another group.
    Ran moved = run_captured(check(
        other,
        {"/bin/sh", "-c",
         "for f in /sys/fs/cgroup/cgroup.procs /sys/fs/cgroup/*/cgroup.procs; do "
         "[ -e \"$f\" ] && (echo $$ > \"$f\") 2>/dev/null && echo \"moved to $f\"; done; echo tried"},
        nobody));
    EXPECT_NE(moved.out.find("tried\n"), std::string::npos) << who(nobody) << moved.out;
    EXPECT_EQ(moved.out.find("moved to"), std::string::npos) << who(nobody) << moved.out;

    // Threads are tasks too.
    Ran threads = run_captured(check(base_ / (nobody ? "nobody-threads" : "root-threads"),
                                     {"/usr/bin/python3", "-c", thread_script}, nobody));
    EXPECT_NE(threads.out.find("can't start new thread"), std::string::npos) << who(nobody) << threads.out;
    EXPECT_EQ(threads.out.find("ok\n"), std::string::npos) << who(nobody) << threads.out;
  }
}

// A launcher killed before it removed its task group leaves it empty; the next run
// removes it, and never the group of a launcher that still runs.
TEST_F(RunBounds, TheGroupOfAKilledLauncherIsRemovedByTheNextRun) {
  const fs::path pids = "/sys/fs/cgroup/pids";
  if (::geteuid() != 0 || !fs::exists(pids / "cgroup.procs")) GTEST_SKIP() << "no pids hierarchy of root's here";
  std::ifstream own("/proc/self/cgroup");
  std::string line;
  bool at_top = false;
  while (std::getline(own, line)) at_top |= line.ends_with(":pids:/");
  if (!at_top) GTEST_SKIP() << "this process is not in the top pids group";
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const fs::path left = pids / ("kest-run-" + std::to_string(gone));
  const fs::path alive = pids / ("kest-run-" + std::to_string(::getpid()));
  ASSERT_EQ(::mkdir(left.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(alive.c_str(), 0755), 0);
  Ran ran = run_captured(check(base_ / "sweep", {"/bin/true"}, false));
  EXPECT_EQ(ran.code, 0) << ran.out;
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(alive));
  ::rmdir(left.c_str());
  ::rmdir(alive.c_str());
}

TEST_F(RunBounds, AFullScratchFolderGivesNoSpaceToThatRunAlone) {
  const std::string script =
      "echo h > \"$HOME/h\" && echo home-ok; "
      "fallocate -l 48M \"$TMPDIR/f\" && echo first-ok; "
      "fallocate -l 32M \"$TMPDIR/g\" || echo second-refused; "
      "stat -f -c 'fs %T %b %S' \"$TMPDIR\"";
  struct Case {
    std::optional<std::string> setting;
    std::string file_system;
  };
  const Case cases[] = {{"64M", "fs tmpfs 16384 4096\n"}, {std::nullopt, "fs tmpfs 262144 4096\n"}};
  for (bool nobody : who_tries()) {
    for (const auto& c : cases) {
      std::vector<std::pair<std::string, std::string>> extra;
      if (c.setting) extra.emplace_back("KSD_SCRATCH_SIZE", *c.setting);
      const fs::path work = base_ / ((nobody ? "nobody-" : "root-") + c.setting.value_or("default"));
      Ran ran = run_captured(check(work, {"/bin/sh", "-c", script}, nobody, extra));
      const std::string what = who(nobody) + c.setting.value_or("default") + ": " + ran.out;
      EXPECT_EQ(ran.code, 0) << what;
      EXPECT_NE(ran.out.find("home-ok\n"), std::string::npos) << what;
      EXPECT_NE(ran.out.find("first-ok\n"), std::string::npos) << what;
      EXPECT_NE(ran.out.find(c.file_system), std::string::npos) << what;
      const bool capped = c.setting.has_value();
      EXPECT_EQ(ran.out.find("No space left on device") != std::string::npos, capped) << what;
      EXPECT_EQ(ran.out.find("second-refused\n") != std::string::npos, capped) << what;
    }
  }
  // With a setting the launcher would not read, no command runs in the jail.
  Ran bad = run_captured(check(base_ / "bad", {"/bin/echo", "ran"}, false, {{"KSD_SCRATCH_SIZE", "1M,nr_inodes=1"}}));
  EXPECT_EQ(bad.code, 1) << bad.out;
  EXPECT_NE(bad.out.find("Error: JAIL_UNAVAILABLE"), std::string::npos) << bad.out;
  EXPECT_EQ(bad.out.find("ran\n"), std::string::npos) << bad.out;
}

}  // namespace
}  // namespace confinement
