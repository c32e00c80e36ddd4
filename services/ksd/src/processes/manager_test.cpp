// The process manager with real supervisors: facts, cancel, deadlines, input, restarts
// and refused input, checked through the API and by reading the journal with sqlite3.
#include "processes/manager.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/encoding/hex.h"
#include "base/encoding/uuid.h"
#include "base/files/beneath.h"
#include "base/files/fd.h"
#include "base/files/file_lock.h"
#include "base/files/private.h"
#include "base/files/temporary_directory.h"
#include "channel.h"
#include "compute/digest.h"
#include "processes/packages/fetch.h"
#include "processes/packages/lock.h"
#include "processes/packages/store.h"
#include "server.h"
#include "virtual_packages.h"

namespace ksd::processes {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fresh random id on each call: tests use it for the ids a command must carry and, as in
// `cancel(uuid())`, for an operation the journal has no row for.
std::string uuid() { return kest::encoding::Uuid::random().to_string(); }

// Returns the shell's standard output whole, final newline included, which is why expected values
// read like "4\n". A failed popen gives an empty string and the exit status is dropped, so a
// missing sqlite3 shows up as a comparison with an empty text. What the shell writes on standard
// error goes to the fixture's capture file.
std::string run(const std::string& shell) {
  std::string out;
  FILE* pipe = ::popen(shell.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// A file that is missing or cannot be opened reads as an empty string, the same as an empty file.
// The polling loops on logs depend on that: a log not yet created just counts as not showing the
// wanted text.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The children of this process that have not ended (zombies aside).
std::vector<pid_t> live_children() {
  // The kernel lists children under the thread that created them, so the files of all threads are
  // read; looking at the main thread alone could miss some.
  std::vector<pid_t> live;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream children(task.path() / "children");
    for (pid_t pid; children >> pid;) {
      // The stat line is `pid (name) state ...` and the name may itself hold spaces and
      // parentheses, so the state is found from the last ')'. In "12 (a) b) S 1" that is index 8,
      // and the state 'S' is at 10. A process that ended meanwhile reads as an empty string, has
      // no ')' and is not counted.
      std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
      auto close = stat.rfind(')');
      if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z') live.push_back(pid);
    }
  }
  return live;
}

// A sanitizer's report in `text`, if any: its first line.
std::optional<std::string> sanitizer_report(const std::string& text) {
  // The marks are tried in this order, so with several reports in the text the one whose mark
  // comes first in the list is returned, not the one printed first.
  for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                           ": runtime error: "}) {
    auto at = text.find(mark);
    if (at == std::string::npos) continue;
    // Widens the match to its line. In "ok\nx.cpp:3: runtime error: y\nz" the mark starts at 10,
    // the newline before it is at 2, so the line begins at 3 and runs 25 characters to the newline
    // at 28. Without a newline before it the line begins at 0; without one after it, substr stops
    // at the end of the text.
    auto begin = text.rfind('\n', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    return text.substr(begin, text.find('\n', at) - begin);
  }
  return std::nullopt;
}

// Gives each test its own state folder, working tree and manager, which starts real supervisors. A
// test normally builds a command, prepares and starts it, waits with `wait_finished` and then
// `facts_after_finish`, and compares receipts, log and journal. The manager is optional so that a
// test can drop it, and with it the manager lock, before opening another on the same folder.
class ManagerTest : public ::testing::Test {
 protected:
  // Standard error is redirected before the manager opens, so that whatever the manager starts
  // inherits the capture file.
  void SetUp() override {
    auto dir = kest::files::TemporaryDirectory::create("ksd-processes-");
    ASSERT_TRUE(dir) << dir.error().chain();
    temp_ = std::move(*dir);
    // The supervisors write on this program's standard error, and nothing reads their
    // status: a sanitizer's report from one of them, or from a program it starts, is
    // caught here and fails the test.
    stderr_ = temp_.path() / "stderr";
    // O_APPEND puts every write at the current end, since several processes write here. O_CLOEXEC
    // affects this descriptor only: the copy dup2 makes on standard error does not carry the flag,
    // so children inherit that one, and it keeps the file open after `capture` closes.
    kest::files::Fd capture(::open(stderr_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    ASSERT_TRUE(capture);
    // Asks for a number of at least 3, so the saved copy cannot land on a standard stream, and
    // with close-on-exec, so that programs started by the test do not keep the real standard error
    // open.
    saved_stderr_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    ASSERT_GE(saved_stderr_, 0);
    ::dup2(capture.get(), STDERR_FILENO);
    state_ = temp_.path() / "state";
    tree_ = temp_.path() / "tree";
    ASSERT_TRUE(kest::files::ensure_private_directory(state_));
    fs::create_directories(tree_);
    manager_ = open_manager();
  }

  void TearDown() override {
    // Still -1 when SetUp failed before the redirection. GoogleTest calls TearDown in that case
    // too, and there is nothing to restore or read.
    if (saved_stderr_ < 0) return;
    // Each supervisor ends once its manager has gone; its report, if any, is written by then.
    manager_.reset();
    // The wait comes before the capture file is read, or a report written while a supervisor exits
    // would be missed. The limit keeps a child that never ends from hanging the whole test
    // program.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!live_children().empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    ::dup2(saved_stderr_, STDERR_FILENO);
    ::close(saved_stderr_);
    const std::string text = read_file(stderr_);
    // Passes the captured text on to the real standard error, so it is seen for tests that succeed
    // as well. The `!` uses the result of write, because GCC warns about an ignored result even
    // behind a plain cast to void.
    if (!text.empty()) (void)!::write(STDERR_FILENO, text.data(), text.size());
    auto report = sanitizer_report(text);
    // The message part is evaluated only when the check fails, so `*report` is not read while it
    // is empty.
    EXPECT_FALSE(report) << "a child of the test: " << *report;
  }

  // Opens a manager on the fixture's folder, with the built supervisor program and otherwise
  // default options, so bindings go to the relay authority of the whole process. A failure is
  // reported here and gives nullopt. The previous manager must be gone first, because it holds the
  // folder's lock.
  std::optional<Manager> open_manager(std::chrono::milliseconds start_wait = 10s) {
    ManagerOptions options;
    options.start_wait = start_wait;
    options.worker_program = KSD_WORKER_PROGRAM;
    auto manager = Manager::open(state_ / "processes", options);
    EXPECT_TRUE(manager) << manager.error().chain();
    if (!manager) return std::nullopt;
    return std::move(*manager);
  }

  // Builds a command that `prepare` admits as it stands; tests then change single fields. The
  // digest covers `command_bytes` alone, so source, profile or limits can be changed afterwards
  // without a DIGEST_MISMATCH. The default profile is writable and therefore takes the mutation
  // lane; tests that keep several commands open at once mostly switch to a read-only one.
  BashCommand command(std::string source) {
    BashCommand c;
    c.operation_id = uuid();
    c.tree_id = uuid();
    c.lease_id = uuid();
    c.workspace_id = uuid();
    c.session_id = uuid();
    c.command_bytes = "admitted " + c.operation_id;
    auto digest = compute::domain_digest(compute::Domain::NodeCommand, c.command_bytes);
    c.command_sha256 = kest::encoding::hex(digest);
    c.source = std::move(source);
    c.root = temp_.path().string();
    c.profile_id = "workspace.writable.v1";
    // The deadline is a point in wall-clock time, counted from the Unix epoch, so it comes from
    // system_clock; `max_runtime_ms` is a length of time.
    c.deadline_unix_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>((std::chrono::system_clock::now() + 60s).time_since_epoch())
            .count();
    c.max_runtime_ms = 60000;
    return c;
  }

  // Opens both descriptors anew on each call, because the manager takes them over. The lock file
  // is opened but not locked here, which lets a test hold a lock on the same file and see `start`
  // refused.
  kest::Result<Snapshot> start(const std::string& id) {
    auto root = kest::files::open_directory(tree_.c_str());
    if (!root) return kest::fail(root.error());
    int lock = ::open((temp_.path() / "tree.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    return manager_->start(id, std::move(*root), kest::files::Fd(lock));
  }

  // Polls the journal, where the supervisor itself writes the facts. Past the limit it returns the
  // last, unfinished snapshot, so the caller's check of the phase fails instead of the test
  // hanging; a read error gives an empty Snapshot. A finished phase does not mean that all
  // receipts are there.
  Snapshot wait_finished(const std::string& id, std::chrono::seconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      auto snap = snapshot(manager_->journal(), id);
      EXPECT_TRUE(snap) << snap.error().chain();
      if (!snap || finished(snap->phase) || std::chrono::steady_clock::now() > deadline) return snap.value_or(Snapshot{});
      std::this_thread::sleep_for(10ms);
    }
  }

  // Waits until the last fact has been appended too (output_closed follows exited).
  std::vector<Receipt> facts_after_finish(const std::string& id, size_t count) {
    // `count` is a minimum: more receipts are returned as they are, and fewer after 20 s, so
    // callers compare the size themselves. A launched run gives 4 (prepared, started, exited,
    // output closed); a command refused or cancelled before its launch gives 2 (prepared, not
    // started).
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (true) {
      auto receipts = manager_->updates(id, 0, 100);
      EXPECT_TRUE(receipts) << receipts.error().chain();
      if (!receipts || receipts->size() >= count || std::chrono::steady_clock::now() > deadline)
        return receipts.value_or(std::vector<Receipt>{});
      std::this_thread::sleep_for(10ms);
    }
  }

  // The query stands in double quotes inside a shell line, so it may contain single quotes but no
  // double ones. A JSON path such as `$.phase` survives, because the shell expands no parameter
  // after `$` when a dot follows.
  std::string sql(const std::string& query) {
    return run("sqlite3 '" + (state_ / "processes" / "operations.sqlite").string() + "' \"" + query + "\"");
  }

  // Holds a placeholder folder until SetUp moves the real one in. It is declared before `manager_`
  // because members are destroyed in reverse order: the manager goes before the folder it works in
  // is removed.
  kest::files::TemporaryDirectory temp_ = std::move(*kest::files::TemporaryDirectory::create("ksd-unused-"));
  fs::path state_, tree_, stderr_;
  // The descriptor of the real standard error during a test; -1 means it was never redirected.
  int saved_stderr_ = -1;
  std::optional<Manager> manager_;
};

// Follows one command through its whole life and compares the same facts in the receipts, the
// snapshot, the log and the journal as a separate sqlite3 process reads it.
TEST_F(ManagerTest, EchoRunsConfinedAndRecordsItsFacts) {
  auto c = command("echo hi");
  auto prepared = manager_->prepare(c, 60s);
  ASSERT_TRUE(prepared) << prepared.error().chain();
  EXPECT_EQ(prepared->phase, Phase::prepared);
  // Preparing already appends the first receipt, so the sequence is 1 before anything has run.
  EXPECT_EQ(prepared->daemon_sequence, 1u);

  auto started = start(c.operation_id);
  ASSERT_TRUE(started) << started.error().chain();
  // The exact phase is left open: a command this short may be running or already completed when
  // `start` returns.
  EXPECT_NE(started->phase, Phase::prepared);
  auto done = wait_finished(c.operation_id);
  EXPECT_EQ(done.phase, Phase::completed);
  auto receipts = facts_after_finish(c.operation_id, 4);
  ASSERT_EQ(receipts.size(), 4u);
  // Sequence numbers start at 1 and have no gaps, so a receipt's index plus one is its number.
  for (size_t i = 0; i < receipts.size(); ++i) EXPECT_EQ(receipts[i].sequence, i + 1);
  EXPECT_TRUE(std::holds_alternative<facts::Prepared>(receipts[0].fact));
  auto started_fact = std::get<facts::Started>(receipts[1].fact);
  EXPECT_EQ(done.process_id, started_fact.process_id);
  EXPECT_GT(started_fact.os_pid, 0);
  auto exited = std::get<facts::Exited>(receipts[2].fact);
  EXPECT_EQ(exited.exit_code, 0);
  EXPECT_EQ(exited.reason, "exited");
  auto closed = std::get<facts::OutputClosed>(receipts[3].fact);
  EXPECT_FALSE(closed.incomplete);
  ASSERT_TRUE(closed.excerpt);
  // The text drops the final newline while the counts describe the raw output: "hi\n" is 3 bytes
  // and 1 line.
  EXPECT_EQ(closed.excerpt->text, "hi");
  EXPECT_EQ(closed.excerpt->bytes, 3u);
  EXPECT_EQ(closed.excerpt->lines, 1u);

  auto log = manager_->log_path(c.operation_id);
  ASSERT_TRUE(log);
  EXPECT_EQ(read_file(*log), "hi\n");
  // The journal as another reader sees it.
  EXPECT_EQ(sql("SELECT json_extract(snapshot, '$.phase') FROM operations"), "completed\n");
  EXPECT_EQ(sql("SELECT json_extract(fact, '$.excerpt.text') FROM receipts WHERE sequence = 4"), "hi\n");
  // The journal's format number. The test of a newer journal at the end of the file writes 5, one
  // above it, so the two change together.
  EXPECT_EQ(sql("PRAGMA user_version"), "4\n");
  EXPECT_EQ(sql("SELECT json_extract(p.profile, '$.read_only') FROM operation_profiles p JOIN operations o ON "
                "o.id=p.operation_id"),
            "0\n");
  // Already admitted: the same command gives the stored snapshot; another digest is refused.
  auto again = manager_->prepare(c, 60s);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->phase, Phase::completed);
  // The digest is computed anew so that bytes and digest agree. The refusal then concerns an
  // operation id already stored with another digest, and not a DIGEST_MISMATCH.
  auto changed = c;
  changed.command_bytes += "!";
  changed.command_sha256 = kest::encoding::hex(compute::domain_digest(compute::Domain::NodeCommand, changed.command_bytes));
  EXPECT_EQ(manager_->prepare(changed, 60s).error().message(), "OPERATION_CHANGED");
}

// The command runs in the jail: the tree is writable, a folder beside it is not.
TEST_F(ManagerTest, TheCommandIsConfined) {
  // A sibling of the tree. The first touch proves that the command ran and could write in its
  // tree; because of `&&`, the failing second touch becomes the exit status, which gives the phase
  // failed.
  auto outside = temp_.path() / "outside";
  auto c = command("touch inside && touch '" + outside.string() + "'");
  ASSERT_TRUE(manager_->prepare(c, 60s));
  ASSERT_TRUE(start(c.operation_id));
  EXPECT_EQ(wait_finished(c.operation_id).phase, Phase::failed);
  EXPECT_TRUE(fs::exists(tree_ / "inside"));
  EXPECT_FALSE(fs::exists(outside));
}

TEST_F(ManagerTest, CancelBeforeLaunchFinishesWithoutASupervisor) {
  auto c = command("echo never");
  ASSERT_TRUE(manager_->prepare(c, 60s));
  auto cancelled = manager_->cancel(c.operation_id);
  ASSERT_TRUE(cancelled) << cancelled.error().chain();
  EXPECT_EQ(cancelled->phase, Phase::cancelled);
  EXPECT_TRUE(cancelled->cancel_requested);
  // Cursor 1 skips the prepared receipt, leaving the one the cancel appended.
  auto receipts = manager_->updates(c.operation_id, 1, 10);
  ASSERT_TRUE(receipts);
  ASSERT_EQ(receipts->size(), 1u);
  EXPECT_EQ(std::get<facts::NotStarted>(receipts->front().fact).reason, "cancelled_before_launch");
  // Starting an operation that has already ended is no error: it returns the stored snapshot. The
  // sequence still being 2 shows that no further fact was recorded.
  auto later = start(c.operation_id);
  ASSERT_TRUE(later) << later.error().chain();
  EXPECT_EQ(later->phase, Phase::cancelled);
  EXPECT_EQ(later->daemon_sequence, 2u);
  EXPECT_EQ(manager_->cancel(uuid()).error().message(), "PROCESS_UNKNOWN");
}

TEST_F(ManagerTest, CancelOfARunningCommandKillsIt) {
  auto c = command("sleep 30");
  ASSERT_TRUE(manager_->prepare(c, 60s));
  ASSERT_TRUE(start(c.operation_id));
  // `start` returned once the launch was recorded, so the first supervisor is alive and holds the
  // operation's lock when the second call comes.
  EXPECT_EQ(start(c.operation_id).error().message(), "PROCESS_SUPERVISOR_ALREADY_RUNNING");
  // For a running command the cancel is a request that the supervisor picks up from the journal,
  // so the cancelled phase is checked after waiting, not on this result.
  auto cancelled = manager_->cancel(c.operation_id);
  ASSERT_TRUE(cancelled);
  auto done = wait_finished(c.operation_id, 10s);
  EXPECT_EQ(done.phase, Phase::cancelled);
  auto receipts = facts_after_finish(c.operation_id, 4);
  ASSERT_EQ(receipts.size(), 4u);
  EXPECT_EQ(std::get<facts::Exited>(receipts[2].fact).reason, "cancelled");
}

TEST_F(ManagerTest, DeadlineKillsTheWholeGroup) {
  // A process the command left in the background (its pid is one of the run's own
  // PID namespace, so it is known only by what it would do later).
  auto c = command("setsid sh -c 'sleep 0.6; echo late > late' & sleep 30");
  // The background process would write its file about 600 ms after it starts, so a limit of 300 ms
  // strikes while it still sleeps. `setsid` gives it a session and process group of its own, so a
  // signal to the shell's group alone would miss it.
  c.max_runtime_ms = 300;
  ASSERT_TRUE(manager_->prepare(c, 60s));
  ASSERT_TRUE(start(c.operation_id));
  auto done = wait_finished(c.operation_id, 10s);
  EXPECT_EQ(done.phase, Phase::timed_out);
  auto receipts = facts_after_finish(c.operation_id, 4);
  ASSERT_EQ(receipts.size(), 4u);
  auto exited = std::get<facts::Exited>(receipts[2].fact);
  EXPECT_EQ(exited.reason, "timed_out");
  EXPECT_EQ(exited.signal, SIGKILL);
  // Waits past the moment the file would appear: the run ended at about 300 ms, and 900 ms more is
  // well beyond 600. Checking at once would pass even with the process still alive.
  std::this_thread::sleep_for(900ms);
  EXPECT_FALSE(std::filesystem::exists(tree_ / "late"));
}

// The exit reason each end records, in the words the receipts carry.
TEST_F(ManagerTest, EachEndRecordsItsReason) {
  // The two time limits are told apart by making one short and leaving the other at 60 s: 300 ms
  // of run time gives "timed_out", a deadline 400 ms away gives "hard_deadline_expired", and both
  // end in the phase timed_out. A command that ends itself has the reason "exited" even when a
  // signal ended it; the signal is then recorded and the phase is failed.
  struct Case {
    const char* source;
    uint64_t max_runtime_ms;
    std::chrono::milliseconds deadline;  // from now
    const char* reason;
    Phase phase;
    std::optional<int32_t> signal;
  } cases[] = {
      {"exit 0", 60000, 60s, "exited", Phase::completed, std::nullopt},
      {"exit 3", 60000, 60s, "exited", Phase::failed, std::nullopt},
      {"kill -TERM $$", 60000, 60s, "exited", Phase::failed, SIGTERM},
      {"sleep 30", 300, 60s, "timed_out", Phase::timed_out, SIGKILL},
      {"sleep 30", 60000, 400ms, "hard_deadline_expired", Phase::timed_out, SIGKILL},
  };
  for (const auto& each : cases) {
    auto c = command(each.source);
    c.profile_id = "workspace.readonly.v1";
    c.max_runtime_ms = each.max_runtime_ms;
    // The deadline is fixed before `prepare`, so its 400 ms also cover preparing and launching,
    // while `max_runtime_ms` limits the run.
    c.deadline_unix_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             (std::chrono::system_clock::now() + each.deadline).time_since_epoch())
                             .count();
    ASSERT_TRUE(manager_->prepare(c, 60s));
    ASSERT_TRUE(start(c.operation_id));
    EXPECT_EQ(wait_finished(c.operation_id, 10s).phase, each.phase) << each.source;
    auto receipts = facts_after_finish(c.operation_id, 4);
    ASSERT_EQ(receipts.size(), 4u) << each.source;
    auto exited = std::get<facts::Exited>(receipts[2].fact);
    EXPECT_EQ(exited.reason, each.reason) << each.source;
    EXPECT_EQ(exited.signal, each.signal) << each.source;
  }
}

// A daemon killed between prepare and the launch: the next manager closes the operation
// instead of leaving it prepared for ever.
TEST_F(ManagerTest, ANewManagerClosesWhatWasNeverLaunched) {
  auto c = command("echo never");
  ASSERT_TRUE(manager_->prepare(c, 60s));
  // The reset has to be a step of its own. In `manager_ = open_manager()` the right side runs
  // first, while the old manager would still hold the lock, and the open would fail with
  // PROCESS_MANAGER_ALREADY_RUNNING.
  manager_.reset();
  manager_ = open_manager();
  ASSERT_TRUE(manager_);
  auto snap = snapshot(manager_->journal(), c.operation_id);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->phase, Phase::outcome_unknown);
  auto receipts = manager_->updates(c.operation_id, 0, 10);
  ASSERT_TRUE(receipts && receipts->size() == 2u);
  EXPECT_EQ(std::get<facts::OutcomeUnknown>((*receipts)[1].fact).reason, "manager_lost_before_launch");
}

TEST_F(ManagerTest, OnlyAgentOperationsAreBoundForTheRelay) {
  // Both commands stay prepared together. That works because this one is read-only and takes no
  // mutation lane, while the agent profile is writable and does.
  auto plain = command("echo plain");
  plain.profile_id = "workspace.readonly.v1";
  auto agent = command("true");
  agent.runtime_ids = {"codex.v1"};
  agent.profile_id = "agent.codex.v1";
  ASSERT_TRUE(manager_->register_runtime("codex.v1", profiles::RuntimeKind::codex, "/opt/codex"));
  ASSERT_TRUE(manager_->prepare(plain, 60s));
  auto prepared_agent = manager_->prepare(agent, 60s);
  ASSERT_TRUE(prepared_agent) << prepared_agent.error().chain();
  auto lease = manager_->relay().connect({"https://inference.example", "node", "secret", 1});
  ASSERT_TRUE(lease) << lease.error().chain();
  // Binding a plain command succeeds without any effect, so a caller need not tell the two kinds
  // apart; the lookup proves that nothing was stored. For the agent the binding carries the
  // attempt epoch given and the workspace of the command. An epoch of 0 is refused.
  EXPECT_TRUE(manager_->bind_inference(plain.operation_id, 2));
  EXPECT_FALSE(manager_->relay().lookup(plain.operation_id));
  EXPECT_TRUE(manager_->bind_inference(agent.operation_id, 2));
  auto bound = manager_->relay().lookup(agent.operation_id);
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->second.attempt_epoch, 2);
  EXPECT_EQ(bound->second.workspace_id, agent.workspace_id);
  EXPECT_EQ(manager_->bind_inference(agent.operation_id, 0).error().message(), "INVALID_ATTEMPT_EPOCH");
}

TEST_F(ManagerTest, AnExpiredLeaseEndsTheRunUnlessRenewed) {
  // The lease leaves room for starting both runs on a loaded machine or a sanitizer
  // build; the renewed run outlives it.
  auto renewed = command("sleep 4; echo kept");
  auto dropped = command("sleep 30");
  // Both must be open at the same time, and two writable commands would collide on the mutation
  // lane.
  dropped.profile_id = renewed.profile_id = "workspace.readonly.v1";
  ASSERT_TRUE(manager_->prepare(renewed, 2s));
  ASSERT_TRUE(manager_->prepare(dropped, 2s));
  ASSERT_TRUE(start(renewed.operation_id));
  ASSERT_TRUE(start(dropped.operation_id));
  // Both leases end 2 s after their `prepare`. The renewed command sleeps 4 s, so it completes
  // only if the renewal took effect; the other would sleep 30 s and is ended by its lease.
  ASSERT_TRUE(manager_->renew(renewed.operation_id, 30s));
  EXPECT_EQ(wait_finished(dropped.operation_id, 10s).phase, Phase::timed_out);
  EXPECT_EQ(std::get<facts::Exited>(facts_after_finish(dropped.operation_id, 4)[2].fact).reason, "lease_or_deadline_expired");
  EXPECT_EQ(wait_finished(renewed.operation_id, 10s).phase, Phase::completed);
}

TEST_F(ManagerTest, ATreeBeingReplacedIsNotStarted) {
  auto c = command("true");
  ASSERT_TRUE(manager_->prepare(c, 60s));
  // The same file that the `start` helper opens. While this lock is held, the shared lock a run
  // needs on the tree cannot be had.
  auto lock = kest::files::FileLock::acquire(temp_.path() / "tree.lock", 1s);
  ASSERT_TRUE(lock);
  EXPECT_EQ(start(c.operation_id).error().message(), "TREE_REPLACEMENT_BUSY");
  // The refusal is not recorded as an outcome: the operation stays prepared.
  EXPECT_EQ(snapshot(manager_->journal(), c.operation_id)->phase, Phase::prepared);
}

// Sends input in numbered pieces to `cat`, whose log then shows what arrived and in which order.
// The initial input comes before any numbered write, so the log begins with "0:".
TEST_F(ManagerTest, StandardInputInPiecesArrivesInOrder) {
  auto c = command("cat");
  c.stdin_open = true;
  c.initial_stdin = "0:";
  ASSERT_TRUE(manager_->prepare(c, 60s));
  // Epoch 1 with nothing accepted yet: the first write must carry sequence 1.
  EXPECT_EQ(manager_->controller(c.operation_id).value(), (Controller{1, 0}));
  ASSERT_TRUE(start(c.operation_id));
  auto write = [](std::string bytes, bool eof = false) { return InputAction(actions::Write{std::move(bytes), eof}); };
  auto first = manager_->input(c.operation_id, 1, 1, write("ab"));
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_EQ(first->state, InputState::accepted);
  // Refusals change nothing.
  struct Case {
    // After the accepted write 1 of epoch 1, the next valid one is sequence 2 of epoch 1. So 3
    // leaves a gap, 1 with other bytes contradicts what is stored, epoch 2 is not the current
    // controller, and 0 is below the first sequence. The long write is 65537 bytes, one over the
    // limit, and a resize needs a terminal, which this command does not have.
    int64_t epoch, sequence;
    InputAction action;
    const char* code;
  } cases[] = {
      {1, 3, write("ef"), "INPUT_SEQUENCE_GAP"},
      {1, 1, write("xx"), "INPUT_CHANGED"},
      {2, 2, write("cd"), "STALE_CONTROLLER_EPOCH"},
      {1, 0, write("cd"), "INVALID_INPUT_SEQUENCE"},
      {1, 2, write(""), "EMPTY_INPUT"},
      {1, 2, write(std::string(kInputLimit + 1, 'x')), "INPUT_TOO_LARGE"},
      {1, 2, InputAction(actions::Resize{{10, 10}}), "PTY_REQUIRED"},
  };
  for (const auto& k : cases) {
    auto refused = manager_->input(c.operation_id, k.epoch, k.sequence, k.action);
    ASSERT_FALSE(refused) << k.code;
    EXPECT_EQ(refused.error().message(), k.code);
  }
  // One row, from the first write: none of the refused ones was stored, and sequence 2 is still
  // free for the next line.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM input"), "1\n");
  ASSERT_TRUE(manager_->input(c.operation_id, 1, 2, write("cd")));
  // The last piece carries bytes and the end of input together: "ef" is still delivered, `cat`
  // then sees the end and exits, and sequence 4 is refused.
  ASSERT_TRUE(manager_->input(c.operation_id, 1, 3, write("ef", true)));
  EXPECT_EQ(manager_->input(c.operation_id, 1, 4, write("gh")).error().message(), "PROCESS_INPUT_CLOSED");
  auto done = wait_finished(c.operation_id);
  EXPECT_EQ(done.phase, Phase::completed);
  auto receipts = facts_after_finish(c.operation_id, 4);
  ASSERT_EQ(receipts.size(), 4u);
  EXPECT_EQ(read_file(manager_->log_path(c.operation_id).value()), "0:abcdef");
  auto status = manager_->input_status(c.operation_id, 2);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (InputStatus{1, 2, InputState::applied}));
  // A sequence never written is reported by the error code for no rows, so the code is compared
  // here and not the message.
  EXPECT_EQ(manager_->input_status(c.operation_id, 9).error().code(), kNoRows);
}

TEST_F(ManagerTest, TerminalCommandGetsItsSizeAndResizes) {
  // `read line` stops the command between its two size reports, which gives the resize a definite
  // place: after the first report and before the second.
  auto c = command("stty size; read line; stty size; echo \"[$line]\"");
  c.terminal = TerminalSize{30, 100};
  c.stdin_open = true;
  ASSERT_TRUE(manager_->prepare(c, 60s));
  ASSERT_TRUE(start(c.operation_id));
  // A terminal has no separate end of input, so a write that asks for one is refused. The refusal
  // uses up no number: the resize below takes sequence 1 again.
  EXPECT_EQ(manager_->input(c.operation_id, 1, 1, actions::Write{"x", true}).error().message(),
            "PTY_EOF_REQUIRES_TERMINAL_INPUT");
  // The resize goes only once the command has shown its first size.
  const auto log_path = manager_->log_path(c.operation_id).value();
  // Waits at most 1000 times 10 ms, about 10 s. A resize applied before the first `stty` would
  // replace 30 by 100 before it was ever printed.
  for (int i = 0; i < 1000 && read_file(log_path).find("30 100") == std::string::npos; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(manager_->input(c.operation_id, 1, 1, actions::Resize{{40, 120}}));
  // Sent after the resize with the next sequence, so the new size is in place before this line
  // lets `read` return and the second `stty` run.
  ASSERT_TRUE(manager_->input(c.operation_id, 1, 2, actions::Write{"go\n", false}));
  auto done = wait_finished(c.operation_id);
  EXPECT_EQ(done.phase, Phase::completed);
  facts_after_finish(c.operation_id, 4);
  auto log = read_file(manager_->log_path(c.operation_id).value());
  // The pieces are searched for instead of comparing the whole log, because a terminal may also
  // echo the typed line into it.
  EXPECT_NE(log.find("30 100"), std::string::npos) << log;
  EXPECT_NE(log.find("40 120"), std::string::npos) << log;
  EXPECT_NE(log.find("[go]"), std::string::npos) << log;
}

TEST_F(ManagerTest, RuntimesAreGrantedFromTheOfferedInstallations) {
  EXPECT_EQ(manager_->register_runtime("node.v2", profiles::RuntimeKind::node, "/opt/node").error().message(),
            "UNSUPPORTED_RUNTIME");
  EXPECT_EQ(manager_->register_runtime("node.v1", profiles::RuntimeKind::node, "opt/node").error().message(),
            "INVALID_RUNTIME_ROOT");
  ASSERT_TRUE(manager_->register_runtime("node.v1", profiles::RuntimeKind::node, "/opt/node"));
  // The offer replaces the node.v1 registered just before: the grant below points to /opt/node2,
  // not /opt/node.
  ASSERT_TRUE(manager_->offer_runtimes({{"node.v1", profiles::RuntimeKind::node, "/opt/node2"},
                                        {"codex.v1", profiles::RuntimeKind::codex, "/opt/codex"}}));
  auto c = command("true");
  c.runtime_ids = {"node.v1", "codex.v1"};
  ASSERT_TRUE(manager_->prepare(c, 60s));
  auto profile = load_profile(manager_->journal(), c.operation_id).value();
  // Two runtimes are named but one is listed here, because the agent is kept apart as
  // `native_agent`. For an installation given as a folder, the grant's bin is `bin` beneath the
  // root.
  ASSERT_EQ(profile.runtimes.size(), 1u);
  EXPECT_EQ(profile.runtimes[0], (profiles::RuntimeGrant{"/opt/node2", "/opt/node2/bin", profiles::RuntimeKind::node}));
  EXPECT_EQ(profile.native_agent, (profiles::RuntimeGrant{"/opt/codex", "/opt/codex/bin", profiles::RuntimeKind::codex}));
  // One agent runtime among the ids is enough, here codex.v1 beside node.v1.
  EXPECT_TRUE(relayed(c.runtime_ids));
  // An agent found on this machine is offered with its program as the root: its folder is
  // the grant's bin.
  const fs::path program = temp_.path() / "agents" / "claude";
  fs::create_directories(program.parent_path());
  std::ofstream(program) << "agent";
  ASSERT_TRUE(manager_->offer_runtimes({{"claude-code.v1", profiles::RuntimeKind::claude_code, program.string()}}));
  auto agent = command("true");
  agent.runtime_ids = {"claude-code.v1"};
  // The writable command above is still prepared and holds the mutation lane, so this one has to
  // be read-only to be admitted.
  agent.profile_id = "workspace.readonly.v1";
  ASSERT_TRUE(manager_->prepare(agent, 60s));
  EXPECT_EQ(load_profile(manager_->journal(), agent.operation_id)->native_agent,
            (profiles::RuntimeGrant{program.string(), program.parent_path().string(),
                                    profiles::RuntimeKind::claude_code}));
  EXPECT_FALSE(relayed({"node.v1", "ks.v1"}));
  // Stale installations are dropped by the next offer.
  ASSERT_TRUE(manager_->offer_runtimes({}));
  auto later = command("true");
  later.runtime_ids = {"node.v1"};
  later.profile_id = "workspace.readonly.v1";
  EXPECT_EQ(manager_->prepare(later, 60s).error().message(), "RUNTIME_UNAVAILABLE");
}

TEST_F(ManagerTest, ControllerAdvanceRules) {
  auto c = command("cat");
  c.stdin_open = true;
  ASSERT_TRUE(manager_->prepare(c, 60s));
  // Accepted before any start. With no supervisor to apply it, the write stays pending, which is
  // what the change of controller acts on below.
  ASSERT_TRUE(manager_->input(c.operation_id, 1, 1, actions::Write{"a", false}));
  // The cases run in order on one operation and build on each other. With write 1 accepted in
  // epoch 1, repeating (1, 0) is allowed, but the same epoch with floor 5 is a conflict. Epoch 2
  // may not begin below the accepted sequence, so floor 0 is refused and floor 1 taken; after
  // that, epoch 1 is stale.
  struct Case {
    int64_t epoch, floor;
    const char* code;  // nullptr: accepted
  } cases[] = {
      {0, 0, "INVALID_CONTROLLER_EPOCH"}, {1, -1, "INVALID_CONTROLLER_EPOCH"}, {1, 0, nullptr},
      {1, 5, "CONTROLLER_CHANGED"},       {2, 0, "CONTROLLER_SEQUENCE_REGRESSED"}, {2, 1, nullptr},
      {1, 1, "STALE_CONTROLLER_EPOCH"},
  };
  for (const auto& k : cases) {
    auto result = manager_->advance_controller_to(c.operation_id, k.epoch, k.floor);
    if (!k.code) {
      EXPECT_TRUE(result) << result.error().chain();
    } else {
      ASSERT_FALSE(result) << k.code;
      EXPECT_EQ(result.error().message(), k.code);
    }
  }
  // The pending write belonged to epoch 1. Once epoch 2 takes over it is marked superseded, while
  // its sequence remains used: the controller stands at (2, 1).
  EXPECT_EQ(manager_->input_status(c.operation_id, 1)->state, InputState::superseded);
  EXPECT_EQ(manager_->controller(c.operation_id).value(), (Controller{2, 1}));
  auto closed = command("true");
  closed.profile_id = "workspace.readonly.v1";
  ASSERT_TRUE(manager_->prepare(closed, 60s));
  EXPECT_EQ(manager_->advance_controller_to(closed.operation_id, 2, 0).error().message(), "STDIN_DISABLED");
  EXPECT_EQ(manager_->input(closed.operation_id, 1, 1, actions::Write{"a", false}).error().message(), "STDIN_DISABLED");
}

// The output of a command never reaches the journal's structure: quotes, backslashes and
// bytes that are not UTF-8 stay inside the excerpt's text.
TEST_F(ManagerTest, HostileOutputStaysInsideTheExcerpt) {
  // After the C++ and shell quoting, printf receives `\"x\\\377y` and writes 5 bytes: a quote, x,
  // a backslash, the byte 0xFF and y.
  auto c = command("printf '\\\"x\\\\\\377y'");
  ASSERT_TRUE(manager_->prepare(c, 60s));
  ASSERT_TRUE(start(c.operation_id));
  wait_finished(c.operation_id);
  auto receipts = facts_after_finish(c.operation_id, 4);
  ASSERT_EQ(receipts.size(), 4u);
  auto closed = std::get<facts::OutputClosed>(receipts[3].fact);
  // 0xFF is not valid UTF-8 and is replaced by U+FFFD, three bytes in UTF-8. The text is thus 7
  // bytes long while `bytes` still counts the 5 the command wrote.
  EXPECT_EQ(closed.excerpt->text, "\"x\\\xEF\xBF\xBDy");
  EXPECT_EQ(closed.excerpt->bytes, 5u);
  EXPECT_EQ(sql("SELECT json_valid(fact) FROM receipts WHERE sequence = 4"), "1\n");
}

// A supervisor's process id, found by its command line.
std::optional<pid_t> supervisor_pid(const std::string& operation_id) {
  // Both the subcommand and the operation id must occur, so other supervisors do not match. The
  // arguments in `cmdline` are separated by zero bytes, which std::string searches without
  // trouble. A process that ends during the walk reads as empty and is skipped.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    // Passes over the entries of /proc that are not processes, so the conversion below gets digits
    // only.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = read_file(entry.path() / "cmdline");
    if (cmdline.find("process-worker") != std::string::npos && cmdline.find(operation_id) != std::string::npos)
      return std::stoi(name);
  }
  return std::nullopt;
}

TEST_F(ManagerTest, SupervisorOutlivesAKilledManager) {
  auto c = command("echo survived; sleep 30");
  // Released before the fork, so that the child can take the manager lock itself. The command was
  // built earlier, so both processes know the same operation id.
  manager_.reset();
  pid_t daemon = ::fork();
  ASSERT_GE(daemon, 0);
  if (daemon == 0) {
    auto manager = open_manager();
    manager_ = std::move(manager);
    bool ok = manager_ && manager_->prepare(c, 60s) && start(c.operation_id);
    // Leaves without running destructors, because the child's copy of the fixture would otherwise
    // clean up the folder the parent still uses. Status 3 is an ordinary exit and not a signal, so
    // the parent's WIFSIGNALED check tells a failed start from the intended kill.
    if (!ok) ::_exit(3);
    ::kill(::getpid(), SIGKILL);  // the daemon dies without a word
  }
  int status = 0;
  ASSERT_EQ(::waitpid(daemon, &status, 0), daemon);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the daemon stand-in failed to start the command";

  // The next manager finds the supervisor alive and can still reach it.
  manager_ = open_manager();
  ASSERT_TRUE(manager_);
  // The supervisor still holds its operation's lock, so tick must leave the operation running and
  // not declare it lost.
  ASSERT_TRUE(manager_->tick());
  EXPECT_EQ(snapshot(manager_->journal(), c.operation_id)->phase, Phase::running);
  auto log = manager_->log_path(c.operation_id).value();
  // The cancel must not come before the echo has run, or the excerpt checked below would lack
  // "survived".
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (read_file(log) != "survived\n" && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  // This manager did not start the supervisor and has no control pipe to it; the request travels
  // through the journal.
  ASSERT_TRUE(manager_->cancel(c.operation_id));
  auto done = wait_finished(c.operation_id);
  EXPECT_EQ(done.phase, Phase::cancelled);
  auto receipts = facts_after_finish(c.operation_id, 4);
  ASSERT_EQ(receipts.size(), 4u);
  EXPECT_EQ(std::get<facts::Exited>(receipts[2].fact).reason, "cancelled");
  EXPECT_EQ(std::get<facts::OutputClosed>(receipts[3].fact).excerpt->text, "survived");
  // The supervisor has recorded the end, and its lock becomes free when it exits. Tick looks at
  // open operations, so a finished one keeps its phase.
  ASSERT_TRUE(manager_->tick());
  EXPECT_EQ(snapshot(manager_->journal(), c.operation_id)->phase, Phase::cancelled);
}

TEST_F(ManagerTest, ASupervisorThatDiedBecomesOutcomeUnknown) {
  auto c = command("sleep 30");
  ASSERT_TRUE(manager_->prepare(c, 60s));
  auto started = start(c.operation_id);
  ASSERT_TRUE(started);
  auto pid = supervisor_pid(c.operation_id);
  ASSERT_TRUE(pid);
  ::kill(*pid, SIGKILL);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  Snapshot snap;
  // A killed supervisor records nothing itself: tick writes the outcome once it finds the lock
  // free. The lock is freed when the process has actually died, which may be a little after the
  // signal, so tick is repeated.
  do {
    std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(manager_->tick());
    snap = snapshot(manager_->journal(), c.operation_id).value();
  } while (snap.phase == Phase::running && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(snap.phase, Phase::outcome_unknown);
  // Cursor 2 skips prepared and started; the one receipt left is what tick appended.
  auto receipts = manager_->updates(c.operation_id, 2, 10).value();
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(std::get<facts::OutcomeUnknown>(receipts[0].fact).reason, "supervisor_lost");
  // The command's group is left to itself by the dead supervisor; end it here.
  auto command_pid = std::get<facts::Started>(manager_->updates(c.operation_id, 1, 1).value()[0].fact).os_pid;
  ::killpg(static_cast<pid_t>(command_pid), SIGKILL);
}

TEST_F(ManagerTest, RefusedCommandsLeaveNoTrace) {
  // Each case changes a valid command in one respect. `.git` is refused as a working folder at any
  // depth and in any letter case, as `src/.Git/hooks` shows. A lease of 25 h exceeds the longest
  // of 24 h and -1 s is no duration, while 0 s is a valid duration that has already run out and so
  // gets a code of its own. node.v1 is unavailable because this manager was offered no runtimes.
  struct Case {
    const char* code;
    void (*change)(BashCommand&);
    std::chrono::nanoseconds lease;
  } cases[] = {
      {"DIGEST_MISMATCH", [](BashCommand& c) { c.command_bytes += "x"; }, 60s},
      {"DIGEST_MISMATCH", [](BashCommand& c) { c.command_sha256 = "00"; }, 60s},
      {"INVALID_COMMAND", [](BashCommand& c) { c.session_id = "not-a-uuid"; }, 60s},
      {"PATH_NOT_REPRESENTABLE", [](BashCommand& c) { c.cwd = "../outside"; }, 60s},
      {"INVALID_COMMAND_CWD", [](BashCommand& c) { c.cwd = ".git"; }, 60s},
      {"INVALID_COMMAND_CWD", [](BashCommand& c) { c.cwd = "src/.Git/hooks"; }, 60s},
      {"INVALID_COMMAND", [](BashCommand& c) { c.profile_id = "workspace.root.v1"; }, 60s},
      {"INVALID_COMMAND", [](BashCommand& c) { c.runtime_ids = {"node.v1", "node.v1"}; }, 60s},
      {"INVALID_COMMAND", [](BashCommand& c) { c.source.clear(); }, 60s},
      {"INVALID_TERMINAL_SIZE", [](BashCommand& c) { c.terminal = TerminalSize{0, 80}; }, 60s},
      {"INPUT_TOO_LARGE", [](BashCommand& c) { c.initial_stdin.assign(kInputLimit + 1, 'x'); }, 60s},
      {"INVALID_LEASE_DURATION", [](BashCommand&) {}, -1s},
      {"INVALID_LEASE_DURATION", [](BashCommand&) {}, 25h},
      {"LEASE_EXPIRED", [](BashCommand&) {}, 0s},
      {"RUNTIME_UNAVAILABLE", [](BashCommand& c) { c.runtime_ids = {"node.v1"}; }, 60s},
  };
  for (const auto& k : cases) {
    auto c = command("true");
    k.change(c);
    auto refused = manager_->prepare(c, k.lease);
    ASSERT_FALSE(refused) << k.code;
    EXPECT_EQ(refused.error().message(), k.code);
  }
  // Neither an operation nor a receipt remains from any refusal above, so every check comes before
  // the first lasting write.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM operations; SELECT COUNT(*) FROM receipts"), "0\n0\n");
}

TEST_F(ManagerTest, ReceiptsLeasesAndListings) {
  auto c = command("true");
  ASSERT_TRUE(manager_->prepare(c, 60s));
  // One receipt exists, so a cursor of 2 lies beyond the last.
  EXPECT_EQ(manager_->updates(c.operation_id, 2, 10).error().message(), "INVALID_RECEIPT_CURSOR");
  EXPECT_EQ(manager_->updates(c.operation_id, 0, 0).error().message(), "INVALID_RECEIPT_LIMIT");
  EXPECT_EQ(manager_->snapshots("", 0).error().message(), "INVALID_SNAPSHOT_LIMIT");
  EXPECT_EQ(manager_->services("", 0).error().message(), "INVALID_SERVICE_LIMIT");
  EXPECT_EQ(manager_->snapshots("", 10)->size(), 1u);
  // A lane is named by the lease id of the command holding it. A prepared command already holds
  // it, before any launch.
  EXPECT_EQ(manager_->busy_lanes().value(), std::vector<std::string>{c.lease_id});
  EXPECT_FALSE(manager_->idle().value());
  // With a lane held, another writable command of any lease waits; with lease lanes only the same lease.
  auto other = command("true");
  EXPECT_EQ(manager_->prepare(other, 60s).error().message(), "MUTATION_LANE_BUSY");
  // `other` has a lease id of its own, so it is admitted as soon as lanes are counted per lease.
  manager_->lease_lanes = true;
  EXPECT_TRUE(manager_->prepare(other, 60s));
  EXPECT_TRUE(manager_->renew(c.operation_id, 30s));
  EXPECT_EQ(manager_->renew(c.operation_id, 0s).error().message(), "INVALID_LEASE_DURATION");
  // Closes an operation that could not be launched; the code given becomes the reason in its
  // receipt. From then on its lease cannot be renewed.
  ASSERT_TRUE(manager_->fail_unlaunched(c.operation_id, "WORKING_TREE_MISSING"));
  EXPECT_EQ(manager_->renew(c.operation_id, 30s).error().message(), "PROCESS_NOT_RENEWABLE");
  auto receipts = manager_->updates(c.operation_id, 0, 10).value();
  ASSERT_EQ(receipts.size(), 2u);
  EXPECT_EQ(std::get<facts::NotStarted>(receipts[1].fact).reason, "WORKING_TREE_MISSING");
  EXPECT_EQ(snapshot(manager_->journal(), c.operation_id)->phase, Phase::failed);
  // Acknowledged to the end, a finished operation leaves the listing.
  ASSERT_TRUE(manager_->acknowledge(c.operation_id, 2));
  // The last receipt is 2, so 3 would acknowledge something that was never issued.
  EXPECT_EQ(manager_->acknowledge(c.operation_id, 3).error().message(), "INVALID_ACKNOWLEDGEMENT");
  auto listed = manager_->snapshots("", 10).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].operation_id, other.operation_id);
  EXPECT_EQ(sql("SELECT resolved FROM operations WHERE id = '" + c.operation_id + "'"), "1\n");
  // Unlike the refused call above, this sets the mark directly, and here it moves backwards, from
  // 2 to 1.
  ASSERT_TRUE(manager_->reconcile_acknowledged(c.operation_id, 1));
  EXPECT_EQ(snapshot(manager_->journal(), c.operation_id)->acknowledged_sequence, 1u);
  EXPECT_TRUE(manager_->busy_lanes().value() == std::vector<std::string>{other.lease_id});
}

TEST_F(ManagerTest, ExpiredLeaseBeforeLaunchTimesOutOnTick) {
  auto c = command("true");
  // The lease has run out by the time tick is called, 5 ms later. An unlaunched operation has no
  // supervisor to watch its lease, so tick has to close it.
  ASSERT_TRUE(manager_->prepare(c, 1ms));
  std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(manager_->tick());
  auto snap = snapshot(manager_->journal(), c.operation_id).value();
  EXPECT_EQ(snap.phase, Phase::timed_out);
  EXPECT_EQ(std::get<facts::NotStarted>(manager_->updates(c.operation_id, 1, 1).value()[0].fact).reason,
            "lease_expired_before_launch");
}

// Turns a running command into a service. It has to be running, and session and profile must match
// those it was admitted with; each refusal leaves it free for the valid promotion that follows.
TEST_F(ManagerTest, ServicePromotion) {
  auto c = command("sleep 30");
  ASSERT_TRUE(manager_->prepare(c, 60s));
  auto service_id = uuid();
  EXPECT_EQ(manager_->promote_service(service_id, c.operation_id, c.session_id, c.profile_id).error().message(),
            "PROCESS_NOT_RUNNING");
  ASSERT_TRUE(start(c.operation_id));
  EXPECT_EQ(manager_->promote_service(service_id, c.operation_id, c.session_id, "workspace.readonly.v1")
                .error()
                .message(),
            "SERVICE_PROFILE_MISMATCH");
  EXPECT_EQ(manager_->promote_service(service_id, c.operation_id, uuid(), c.profile_id).error().message(),
            "SERVICE_BINDING_CHANGED");
  auto service = manager_->promote_service(service_id, c.operation_id, c.session_id, c.profile_id);
  ASSERT_TRUE(service) << service.error().chain();
  EXPECT_TRUE(service->running && service->confirmed && service->mutation_lane_released && !service->read_only);
  // The command is still sleeping, but promotion released its mutation lane, so the manager counts
  // as idle.
  EXPECT_TRUE(manager_->idle().value());
  // An operation belongs to one service: the same one cannot be bound again under another service
  // id.
  EXPECT_EQ(manager_->promote_service(uuid(), c.operation_id, c.session_id, c.profile_id).error().message(),
            "SERVICE_BINDING_CHANGED");
  EXPECT_EQ(manager_->service(service_id).value(), *service);
  EXPECT_EQ(manager_->service_for_operation(c.operation_id).value(), *service);
  EXPECT_EQ(manager_->services("", 32)->size(), 1u);
  EXPECT_EQ(manager_->service(uuid()).error().code(), kNoRows);
  ASSERT_TRUE(manager_->cancel(c.operation_id));
  wait_finished(c.operation_id);
  // The service's state follows its operation, so cancelling the command is enough to show it
  // stopped.
  EXPECT_FALSE(manager_->service(service_id)->running);
}

// A command naming packages without a lock is not run: its supervisor answers with a
// lock of the channel's packages, or refuses a spec with its line.
TEST_F(ManagerTest, PackageSpecsAreSolvedAndAnswered) {
  // A local package channel stands in for the public one. Its address goes into the environment
  // before `start`, so that the supervisor can find it.
  auto channel = conda_channel::Channel::create(temp_.path() / "forge", *kest_conda::platform_subdir());
  ASSERT_TRUE(channel);
  ASSERT_TRUE(channel->add({.name = "tool", .version = "2.0", .subdir = channel->platform(), .depends = {"libz"}}));
  ASSERT_TRUE(channel->add({.name = "libz", .version = "1.3", .format = conda_channel::Format::TarBz2}));
  ASSERT_TRUE(channel->publish());
  ::setenv(packages::kChannelVariable, channel->url().c_str(), 1);

  auto c = command("echo never");
  c.packages = {"tool"};
  ASSERT_TRUE(manager_->prepare(c, 60s));
  ASSERT_TRUE(start(c.operation_id));
  EXPECT_EQ(wait_finished(c.operation_id).phase, Phase::completed);
  auto receipts = facts_after_finish(c.operation_id, 4);
  ASSERT_EQ(receipts.size(), 4u);
  EXPECT_TRUE(std::holds_alternative<facts::Started>(receipts[1].fact));
  // Solving leaves the same four receipts as a run, and this reason tells them apart: the
  // command's own source was not executed.
  EXPECT_EQ(std::get<facts::Exited>(receipts[2].fact).reason, "packages_solved");
  EXPECT_TRUE(std::holds_alternative<facts::OutputClosed>(receipts[3].fact));
  std::string answer = read_file(*manager_->log_path(c.operation_id));
  ASSERT_TRUE(answer.starts_with(R"({"lock":")")) << answer;
  // The answer begins with `{"lock":"`, 9 characters, and the lock's name follows as 64
  // hexadecimal digits.
  std::string lock = answer.substr(9, 64);
  fs::path lock_file = state_ / "packages" / "locks" / (lock + ".json");
  // A lock file is named by the SHA-256 of its own bytes, and sha256sum prints that digest as the
  // first 64 characters of its line.
  EXPECT_EQ(run("sha256sum " + lock_file.string()).substr(0, 64), lock);
  EXPECT_NE(answer.find(R"({"name":"libz","version":"1.3","bytes":)"), std::string::npos) << answer;

  auto refused = command("echo never");
  refused.packages = {"tool", "conda-forge::libz"};
  ASSERT_TRUE(manager_->prepare(refused, 60s));
  ASSERT_TRUE(start(refused.operation_id));
  EXPECT_EQ(wait_finished(refused.operation_id).phase, Phase::failed);
  // A refused spec ends before any launch, so there are two receipts and not four; the explanation
  // for the user goes to the log.
  auto facts = facts_after_finish(refused.operation_id, 2);
  ASSERT_EQ(facts.size(), 2u);
  EXPECT_EQ(std::get<facts::NotStarted>(facts[1].fact).reason, "package_unsolvable");
  EXPECT_EQ(read_file(*manager_->log_path(refused.operation_id)),
            "conda-forge::libz is not a conda-forge package spec: packages come from conda-forge only\n");
  ::unsetenv(packages::kChannelVariable);
}

// A command naming an approved lock installs its environment before launch, sealed, and
// runs its program confined; the next one finds it ready.
TEST_F(ManagerTest, AnApprovedLockIsInstalledAndItsProgramRunsConfined) {
  auto channel = conda_channel::Channel::create(temp_.path() / "forge", *kest_conda::platform_subdir());
  ASSERT_TRUE(channel);
  ASSERT_TRUE(channel->add({.name = "tool", .version = "2.0", .subdir = channel->platform(), .depends = {"libz"},
                            .files = {{"bin/tool", "#!/bin/sh\necho tool runs\n", true}}}));
  ASSERT_TRUE(channel->add({.name = "libz", .version = "1.3", .files = {{"lib/libz.txt", "z"}},
                            .format = conda_channel::Format::TarBz2}));
  ASSERT_TRUE(channel->publish());
  ::setenv(packages::kChannelVariable, channel->url().c_str(), 1);
  // A first command only solves the packages. It leaves behind the lock file that the next one
  // names.
  auto solve = command("echo never");
  solve.packages = {"tool"};
  ASSERT_TRUE(manager_->prepare(solve, 60s));
  ASSERT_TRUE(start(solve.operation_id));
  EXPECT_EQ(wait_finished(solve.operation_id).phase, Phase::completed);
  std::string lock = read_file(*manager_->log_path(solve.operation_id)).substr(9, 64);
  ::unsetenv(packages::kChannelVariable);

  // An environment's folder is named by the first 16 of the lock's 64 digits.
  fs::path env = state_ / "packages" / "envs" / lock.substr(0, 16);
  // Three probes, each with a line in the log: the installed program runs ("tool runs"), a file
  // cannot be created in the environment ("read-only"), and the lock file outside the granted
  // folders cannot be read ("unseen").
  auto c = command("'" + env.string() + "/bin/tool'; touch '" + env.string() + "/new' 2>/dev/null || echo read-only; " +
                   "cat '" + (state_ / "packages" / "locks" / (lock + ".json")).string() + "' >/dev/null 2>&1 || echo unseen");
  c.package_lock = lock;
  ASSERT_TRUE(manager_->prepare(c, 60s));
  auto started = start(c.operation_id);
  ASSERT_TRUE(started) << started.error().chain();
  EXPECT_EQ(wait_finished(c.operation_id).phase, Phase::completed);
  std::string log = read_file(*manager_->log_path(c.operation_id));
  // Start and end are compared separately because the download size between them is not fixed by
  // the test.
  EXPECT_TRUE(log.starts_with("Installing 2 packages from conda-forge (")) << log;
  EXPECT_TRUE(log.ends_with(" MB) for this command: libz 1.3, tool 2.0\nVerifying the packages\nInstalled\n"
                            "tool runs\nread-only\nunseen\n")) << log;
  EXPECT_EQ(read_file(state_ / "packages" / "envs" / (lock.substr(0, 16) + ".json")),
            "{\"lock\":\"" + lock + "\",\"executables\":[]}");
  // The grant the journal keeps: the environment's bin to run, the environment to read.
  EXPECT_EQ(sql("SELECT json_extract(profile, '$.packages.bin[0]') || ' ' || json_extract(profile, '$.packages.roots[0]') "
                "FROM operation_profiles WHERE operation_id = '" + c.operation_id + "'"),
            (env / "bin").string() + " " + env.string() + "\n");

  auto again = command("'" + env.string() + "/bin/tool'");
  again.package_lock = lock;
  ASSERT_TRUE(manager_->prepare(again, 60s));
  ASSERT_TRUE(start(again.operation_id));
  EXPECT_EQ(wait_finished(again.operation_id).phase, Phase::completed);
  // Only the program's own output: with the environment ready, no installation line is written.
  EXPECT_EQ(read_file(*manager_->log_path(again.operation_id)), "tool runs\n");

  // A lock this computer does not have.
  auto missing = command("echo never");
  // Well formed, so `prepare` admits it. That no such lock exists is found by the supervisor,
  // which is why the refusal is a receipt and not an error from `prepare`.
  missing.package_lock = std::string(64, 'e');
  ASSERT_TRUE(manager_->prepare(missing, 60s));
  ASSERT_TRUE(start(missing.operation_id));
  EXPECT_EQ(wait_finished(missing.operation_id).phase, Phase::failed);
  auto facts = facts_after_finish(missing.operation_id, 2);
  ASSERT_EQ(facts.size(), 2u);
  EXPECT_EQ(std::get<facts::NotStarted>(facts[1].fact).reason, "package_lock_missing");
  EXPECT_EQ(read_file(*manager_->log_path(missing.operation_id)),
            "This computer no longer has the package lock this command names; check the packages again.\n");
}

// Two supervisors on one new lock: one download, the second waits and finds it ready; a
// cancel during a held download ends the command and leaves no environment.
TEST_F(ManagerTest, SupervisorsShareOneInstallAndACancelEndsADownload) {
  manager_.reset();
  manager_ = open_manager(1s);  // the launch waits for the install: start returns early here
  auto channel = conda_channel::Channel::create(temp_.path() / "forge", *kest_conda::platform_subdir());
  ASSERT_TRUE(channel);
  auto server = std::move(*conda_channel::Server::start(channel->root()));
  // Makes a lock without a solve: adds the package to the channel, builds its record with this
  // server's address, and writes the lock file under the name derived from its bytes. Returns that
  // name.
  auto lock_of = [&](const conda_channel::Package& p) {
    auto fn = channel->add(p);
    auto record = kest_conda::Record::from_repodata(channel->entry("noarch/" + *fn), *fn, server->url(), "noarch");
    std::string bytes = *packages::lock_bytes(packages::CondaLock{{*record}});
    std::string name = packages::lock_name(bytes);
    fs::create_directories(state_ / "packages" / "locks");
    std::ofstream(state_ / "packages" / "locks" / (name + ".json")) << bytes;
    return name;
  };
  std::string lock = lock_of({.name = "tool", .version = "1", .files = {{"bin/tool", "#!/bin/sh\necho tool runs\n", true}}});
  std::string other = lock_of({.name = "other", .version = "1", .files = {{"bin/other", "x", true}}});
  fs::path env = state_ / "packages" / "envs" / lock.substr(0, 16);

  // Answers are held back before either command starts, so the first install cannot finish before
  // the second supervisor arrives.
  server->set_mode(conda_channel::Server::Mode::hold);
  auto a = command("'" + env.string() + "/bin/tool'");
  auto b = command("'" + env.string() + "/bin/tool'");
  a.package_lock = b.package_lock = lock;
  // Both have to be open at once, which two writable commands could not be.
  a.profile_id = b.profile_id = "workspace.readonly.v1";
  for (auto* c : {&a, &b}) {
    auto prepared = manager_->prepare(*c, 60s);
    ASSERT_TRUE(prepared) << prepared.error().chain();
    (void)start(c->operation_id);  // still installing, or waiting for the install, when it returns
  }
  server->set_mode(conda_channel::Server::Mode::serve);
  EXPECT_EQ(wait_finished(a.operation_id).phase, Phase::completed);
  EXPECT_EQ(wait_finished(b.operation_id).phase, Phase::completed);
  EXPECT_TRUE(read_file(*manager_->log_path(a.operation_id)).ends_with("Installed\ntool runs\n"));
  // The first command was given its second of `start` before the second was even prepared, so it
  // is the one installing and this one waits.
  EXPECT_EQ(read_file(*manager_->log_path(b.operation_id)),
            "Waiting for another command to finish installing packages\ntool runs\n");
  // One complete download for two commands: the second used the environment the first had
  // installed.
  EXPECT_EQ(server->full_answers(), 1);

  server->set_mode(conda_channel::Server::Mode::hold);
  auto cancelled = command("echo never");
  cancelled.package_lock = other;
  cancelled.profile_id = "workspace.readonly.v1";
  ASSERT_TRUE(manager_->prepare(cancelled, 60s));
  (void)start(cancelled.operation_id);
  // The download is still held, so the cancel meets a supervisor that has not launched its
  // command. The receipt is therefore "not started", with the same reason as a cancel without any
  // supervisor.
  ASSERT_TRUE(manager_->cancel(cancelled.operation_id));
  EXPECT_EQ(wait_finished(cancelled.operation_id).phase, Phase::cancelled);
  auto facts = facts_after_finish(cancelled.operation_id, 2);
  ASSERT_EQ(facts.size(), 2u);
  EXPECT_EQ(std::get<facts::NotStarted>(facts[1].fact).reason, "cancelled_before_launch");
  EXPECT_FALSE(fs::exists(state_ / "packages" / "envs" / other.substr(0, 16)));
}

TEST(ManagerOpen, OneManagerAFolderAndNoNewerJournal) {
  auto temp = kest::files::TemporaryDirectory::create("ksd-processes-");
  ASSERT_TRUE(temp);
  auto dir = temp->path() / "processes";
  {
    // The inner block ends this manager, and with it the lock, before the journal is changed from
    // outside and opened again.
    auto first = Manager::open(dir);
    ASSERT_TRUE(first) << first.error().chain();
    auto second = Manager::open(dir);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "PROCESS_MANAGER_ALREADY_RUNNING");
  }
  run("sqlite3 '" + (dir / "operations.sqlite").string() + "' 'PRAGMA user_version = 5'");
  auto newer = Manager::open(dir);
  ASSERT_FALSE(newer);
  EXPECT_EQ(newer.error().message(), "JOURNAL_FORMAT_UNSUPPORTED: 5");
  // The refused open left the file as it was: the newer format number is still there and was not
  // set back to 4.
  EXPECT_EQ(run("sqlite3 '" + (dir / "operations.sqlite").string() + "' 'PRAGMA user_version'"), "5\n");
}

}  // namespace
}  // namespace ksd::processes
