// The supervisor's checks before launch: the id before any path, and the stop order;
// and what a launched command may do to its tree under each profile.
#include "processes/worker/worker.h"

#include <fcntl.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/encoding/hex.h"
#include "base/encoding/uuid.h"
#include "base/files/beneath.h"
#include "base/files/private.h"
#include "base/files/temporary_directory.h"
#include "compute/digest.h"
#include "platform/sandbox/landlock.h"
#include "processes/manager.h"

namespace ksd::processes::worker {
namespace {

using namespace std::chrono_literals;

// The state folder does not exist, so getting INVALID_OPERATION_ID rather than a file error shows
// the id is checked first. The last id is a well-formed UUID with one character too many (37
// instead of 36), so a valid prefix must not be enough.
TEST(Worker, RefusesAnOperationIdThatIsNotAUuid) {
  for (const char* id : {"../../etc", "", "0000", "4F0E5C1A-0000-4000-8000-000000000000x"}) {
    auto result = worker_main("/nonexistent", id);
    ASSERT_FALSE(result) << id;
    EXPECT_EQ(result.error().message(), "INVALID_OPERATION_ID") << id;
  }
}

// Puts one prepared operation through each stop reason by changing the flags and then the journal
// rows, without launching anything. The order of the steps matters: the expired lease stays in
// place while the stored cancel is added, so the last check has both reasons to choose from.
TEST(Worker, StopOrder) {
  auto temp = kest::files::TemporaryDirectory::create("ksd-worker-");
  ASSERT_TRUE(temp);
  auto manager = Manager::open(temp->path() / "processes");
  ASSERT_TRUE(manager) << manager.error().chain();
  BashCommand c;
  auto id = [] { return kest::encoding::Uuid::random().to_string(); };
  c.operation_id = id();
  c.tree_id = id();
  c.lease_id = id();
  c.workspace_id = id();
  c.session_id = id();
  c.command_bytes = "x";
  // Computed from command_bytes, so it has to follow the line that sets them.
  c.command_sha256 = kest::encoding::hex(compute::domain_digest(compute::Domain::NodeCommand, c.command_bytes));
  c.source = "true";
  c.root = "/";
  c.profile_id = "workspace.readonly.v1";
  // One millisecond after the epoch is long past, yet the check with both flags false expects no
  // stop. The command's own deadline is therefore not among the reasons that stopped weighs; the
  // lease is.
  c.deadline_unix_ms = 1;
  c.max_runtime_ms = 1;
  ASSERT_TRUE(manager->prepare(c, 60s));
  auto& journal = manager->journal();
  auto cancelled = Stop::not_started(Phase::cancelled, "cancelled_before_launch");
  // Both flags are set, so this fixes the order: a lost manager wins over a cancel.
  EXPECT_EQ(stopped(journal, c.operation_id, true, true).value(), Stop::manager_lost());
  EXPECT_EQ(stopped(journal, c.operation_id, true, false).value(), cancelled);
  EXPECT_EQ(stopped(journal, c.operation_id, false, false).value(), std::nullopt);
  // An id with no operation is an error, not an empty optional, so a caller cannot take it for
  // permission to launch.
  EXPECT_EQ(stopped(journal, id(), false, false).error().message(), "PROCESS_UNKNOWN");
  // An expired lease stops the launch; a stored cancel request comes before it.
  ASSERT_TRUE(journal.exec("UPDATE leases SET expires_unix_ms = 1"));
  EXPECT_EQ(stopped(journal, c.operation_id, false, false).value(),
            Stop::not_started(Phase::timed_out, "lease_expired_before_launch"));
  ASSERT_TRUE(journal.exec("UPDATE operations SET snapshot = json_set(snapshot, '$.cancel_requested', json('true'))"));
  // The cancel flag is false and the lease is still expired, so this answer can come only from the
  // stored snapshot, and it must win over the lease.
  EXPECT_EQ(stopped(journal, c.operation_id, false, false).value(), cancelled);
  ASSERT_TRUE(record(journal, c.operation_id, cancelled));
  auto snap = snapshot(journal, c.operation_id).value();
  EXPECT_EQ(snap.phase, Phase::cancelled);
  // The sequence counts the facts so far: after prepare and record it stands at 2, and an extra or
  // a missing fact would show here.
  EXPECT_EQ(snap.daemon_sequence, 2u);
}

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison in the caller.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs one command through the manager and a real supervisor on `tree` to its end.
Phase run_on_tree(const fs::path& state, const fs::path& tree, const std::string& profile_id,
                  const std::string& source) {
  ManagerOptions options;
  options.worker_program = KSD_WORKER_PROGRAM;
  auto manager = Manager::open(state / "processes", options);
  EXPECT_TRUE(manager) << manager.error().chain();
  // EXPECT does not leave the function, and ASSERT cannot be used in one that returns a value, so
  // each failed step returns by hand. Phase::failed is never what the callers expect, so the test
  // fails there too.
  if (!manager) return Phase::failed;
  BashCommand c;
  auto id = [] { return kest::encoding::Uuid::random().to_string(); };
  c.operation_id = id();
  c.tree_id = id();
  c.lease_id = id();
  c.workspace_id = id();
  c.session_id = id();
  // The fresh operation id makes the bytes, and so the digest, different for every run, even when
  // the same script runs twice on one tree.
  c.command_bytes = "admitted " + c.operation_id;
  c.command_sha256 = kest::encoding::hex(compute::domain_digest(compute::Domain::NodeCommand, c.command_bytes));
  c.source = source;
  // The command names the tree's parent as its root, while the tree itself is handed to start as
  // an open descriptor.
  c.root = tree.parent_path().string();
  c.profile_id = profile_id;
  // Sixty seconds from now on the system clock, as Unix milliseconds. This and max_runtime_ms are
  // both longer than the 20 seconds of polling below, so a stuck run ends the wait here first.
  c.deadline_unix_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           (std::chrono::system_clock::now() + 60s).time_since_epoch())
                           .count();
  c.max_runtime_ms = 60000;
  auto prepared = manager->prepare(c, 60s);
  EXPECT_TRUE(prepared) << prepared.error().chain();
  auto root = kest::files::open_directory(tree.c_str());
  EXPECT_TRUE(root);
  if (!prepared || !root) return Phase::failed;
  // The lock file lies beside the tree, not in it, so it does not disturb what the tests look for
  // inside. Its descriptor is given up to start together with that of the tree.
  int lock = ::open((tree.parent_path() / "tree.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  auto started = manager->start(c.operation_id, std::move(*root), kest::files::Fd(lock));
  EXPECT_TRUE(started) << started.error().chain();
  if (!started) return Phase::failed;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (true) {
    auto snap = snapshot(manager->journal(), c.operation_id);
    EXPECT_TRUE(snap) << snap.error().chain();
    if (!snap) return Phase::failed;
    // On a timeout the phase is returned as it stands, finished or not, so a run that hangs fails
    // the caller's comparison with completed instead of blocking the test.
    if (finished(snap->phase) || std::chrono::steady_clock::now() > deadline) return snap->phase;
    std::this_thread::sleep_for(10ms);
  }
}

TEST(WorkerConfinement, ReadOnlyProfileReadsTheTreeAndChangesNothing) {
  if (kest::platform::sandbox::kernel_abi() < 6) GTEST_SKIP() << "needs Landlock ABI 6 or later";
  auto temp = kest::files::TemporaryDirectory::create("ksd-worker-");
  ASSERT_TRUE(temp);
  // Resolves links in the temporary path, so the state and tree paths built from it are the real
  // ones.
  fs::path base = fs::canonical(temp->path());
  fs::path state = base / "state", tree = base / "tree";
  ASSERT_TRUE(kest::files::ensure_private_directory(state));
  fs::create_directories(tree / "dir");
  // Written without a line end, which the exact comparisons below depend on.
  std::ofstream(tree / "kept") << "kept-content";
  std::ofstream(tree / "dir" / "inner") << "inner";

  // Each change must fail and the reads, the home and the temporary folder must work,
  // so the command completes only when the tree was read-only to it.
  std::string script =
      "set -e; refused() { if sh -c \"$1\" 2>/dev/null; then exit 9; fi; }; "
      "grep -q kept-content kept; ls dir | grep -q inner; "
      "echo h > \"$HOME/h\"; echo t > \"$TMPDIR/t\"; "
      "refused 'echo x > new'; refused 'echo y >> kept'; refused 'rm -f kept'; refused 'rm -rf dir'; "
      "refused 'mkdir sub'; refused 'mv kept moved'; refused 'truncate -s 0 kept'";
  // Both profiles use the same tree in turn, which works because neither may change it. The files
  // are also checked from outside, so the result does not rest on the script's exit code alone.
  for (const char* profile : {"workspace.readonly.v1", "workspace.readonly.local-development.v1"}) {
    EXPECT_EQ(run_on_tree(state, tree, profile, script), Phase::completed) << profile;
    EXPECT_EQ(read_text(tree / "kept"), "kept-content") << profile;
    EXPECT_TRUE(fs::exists(tree / "dir" / "inner")) << profile;
    EXPECT_FALSE(fs::exists(tree / "new") || fs::exists(tree / "sub") || fs::exists(tree / "moved")) << profile;
  }

  // A writable profile on the same tree still changes it.
  EXPECT_EQ(run_on_tree(state, tree, "workspace.writable.v1",
                        "set -e; echo x > new; echo y >> kept; mkdir sub; rm dir/inner"),
            Phase::completed);
  EXPECT_EQ(read_text(tree / "new"), "x\n");
  // The original text had no line end, so the appended "y" joins it directly: "kept-content" and
  // "y\n" give "kept-contenty\n".
  EXPECT_EQ(read_text(tree / "kept"), "kept-contenty\n");
  EXPECT_TRUE(fs::is_directory(tree / "sub"));
  EXPECT_FALSE(fs::exists(tree / "dir" / "inner"));
}

// A supervised command's tasks and scratch folder are bounded for that run: taking
// every thread it can is refused, and its scratch folder (inside the daemon's state
// folder on the disk) is a file system of the run's own of the set size, so a full one
// gives ENOSPC and nothing reaches the state folder.
TEST(WorkerConfinement, TheRunsTasksAndScratchFolderAreBoundedForItAlone) {
  if (kest::platform::sandbox::kernel_abi() < 6) GTEST_SKIP() << "needs Landlock ABI 6 or later";
  auto temp = kest::files::TemporaryDirectory::create("ksd-worker-");
  ASSERT_TRUE(temp);
  fs::path base = fs::canonical(temp->path());
  fs::path state = base / "state", tree = base / "tree";
  ASSERT_TRUE(kest::files::ensure_private_directory(state));
  fs::create_directories(tree / "src");
  // Set before the run and removed after it, so the small size does not carry over to later tests
  // in this process.
  ASSERT_EQ(::setenv("KSD_SCRATCH_SIZE", "64M", 1), 0);
  // Exit 7 means all 2000 threads could be started, exit 8 that the scratch folder took more than
  // its size. With 64M set, the first 48M fits, but 32M more would make 80M and must be refused.
  // Small thread stacks of 64 KiB keep memory from being the likely limit, and the last step
  // leaves a mark in the tree.
  const std::string script =
      "set -e; "
      "if python3 -c 'import threading; threading.stack_size(65536); e=threading.Event(); "
      "[threading.Thread(target=e.wait, daemon=True).start() for _ in range(2000)]' 2>/dev/null; then exit 7; fi; "
      "fallocate -l 48M \"$TMPDIR/f\"; "
      "if fallocate -l 32M \"$TMPDIR/g\" 2>/dev/null; then exit 8; fi; "
      "test \"$(stat -f -c %T \"$TMPDIR\")\" = tmpfs; echo h > \"$HOME/h\"; "
      "echo ran > src/ran";
  EXPECT_EQ(run_on_tree(state, tree, "workspace.writable.v1", script), Phase::completed);
  ::unsetenv("KSD_SCRATCH_SIZE");
  EXPECT_EQ(read_text(tree / "src" / "ran"), "ran\n");
  // Had the scratch folder been a plain directory under the state folder, f could have been left
  // here.
  for (const auto& entry : fs::recursive_directory_iterator(state))
    EXPECT_FALSE(entry.path().filename() == "f" || entry.path().filename() == "g") << entry.path();
}

}  // namespace
}  // namespace ksd::processes::worker
