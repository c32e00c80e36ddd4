/*
 * Admits commands as journalled operations, hands each to a supervisor process and reports what
 * became of it. An operation goes from prepare to start, which launches the supervisor and waits
 * until the journal shows the launch or its failure; supervisors write their facts to the same
 * journal, so it, and not memory, decides an operation's phase. A per-operation lock tells whether
 * a supervisor still lives, which lets runs outlast the manager and lets a new one take them up in
 * open. Callers are expected to call tick repeatedly, as it closes operations whose supervisor is
 * gone and drops relays and network passes that are no longer needed. Manager's methods share one
 * State behind a mutex.
 */
#include "processes/manager.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/encoding/hex.h"
#include "base/encoding/uuid.h"
#include "base/files/atomic.h"
#include "base/files/beneath.h"
#include "base/files/file_lock.h"
#include "base/files/private.h"
#include "base/files/read.h"
#include "base/process/child.h"
#include "compute/digest.h"
#include "ksfs/codes.h"
#include "log/line.h"
#include "processes/control.h"
#include "processes/launcher/launcher.h"
#include "processes/packages/fetch.h"
#include "processes/packages/store.h"
#include "processes/profiles/installation.h"
#include "processes/profiles/prepare.h"

namespace ksd::processes {

namespace fs = std::filesystem;
using kest::Error;
using kest::Result;
using kest::sqlite::Transaction;
using kest::sqlite::TransactionMode;

namespace {

// The text is the error's code and not its message: prepare, for one, tells an unknown operation
// from other failures by comparing it.
kest::unexpected<Error> code(std::string text) { return kest::fail(Error::with_code(std::move(text))); }

// The nil UUID parses well but names nothing, so it is refused along with malformed text.
bool is_uuid(std::string_view text) {
  auto id = kest::encoding::Uuid::parse(text);
  return id && *id != kest::encoding::Uuid();
}

const ProfileRow* find_profile(std::string_view id) {
  for (const auto& row : kProfiles)
    if (row.id == id) return &row;
  return nullptr;
}

// A working folder relative to the tree (empty for its root), never through a
// protected name.
Result<void> check_cwd(std::string_view path) {
  if (path.empty()) return {};
  return ksfs::command_path(path);
}

bool terminal_ok(const TerminalSize& size) {
  return size.rows >= 1 && size.rows <= 1000 && size.columns >= 1 && size.columns <= 1000;
}

// The rules of an admitted command, in the order they are checked.
Result<void> validate(const BashCommand& c, std::chrono::nanoseconds lease) {
  // The digest comes before every other rule, so a command altered on its way is reported as
  // DIGEST_MISMATCH and not as some invalid field. The order inside the condition matters too:
  // digest is dereferenced only after the check that it was decoded.
  auto digest = kest::encoding::unhex(c.command_sha256);
  if (!kest::encoding::is_lower_hex(c.command_sha256, 64) || !digest ||
      !compute::digest_matches(compute::Domain::NodeCommand, c.command_bytes,
                               std::string_view(reinterpret_cast<const char*>(digest->data()), digest->size())))
    return code("DIGEST_MISMATCH");
  // Packages without a lock ask for the lock to be worked out, and such a command may come without
  // a source; any other needs one.
  bool solve = !c.packages.empty() && !c.package_lock;
  // The limits are 1 MiB of source, 16 packages, 4 runtimes and a run of 24 hours (86,400,000 ms).
  // Later code leans on this check: build_profile dereferences each runtime's kind and prepare the
  // profile row without testing them again.
  bool ok = is_uuid(c.operation_id) && is_uuid(c.tree_id) && is_uuid(c.lease_id) && is_uuid(c.workspace_id) &&
            is_uuid(c.session_id) && find_profile(c.profile_id) != nullptr &&
            fs::path(c.root).is_absolute() && c.source.size() <= 1048576 &&
            c.source.find('\0') == std::string::npos && (solve || !c.source.empty()) &&
            c.packages.size() <= 16 && c.runtime_ids.size() <= 4 && c.deadline_unix_ms >= 1 &&
            c.max_runtime_ms >= 1 && c.max_runtime_ms <= 86'400'000 && c.excerpt_tail_bytes <= kInputLimit &&
            (!c.package_lock || kest::encoding::is_lower_hex(*c.package_lock, 64));
  // Each id must name a known kind and be new. The search covers just the ids before it and
  // returns the end of that range when nothing matches: for a, b, a the third finds index 0
  // instead of 2 and fails. With four ids at most, the repeated scan costs nothing.
  for (size_t i = 0; ok && i < c.runtime_ids.size(); ++i) {
    ok = profiles::kind_from_runtime_id(c.runtime_ids[i]).has_value() &&
         std::find(c.runtime_ids.begin(), c.runtime_ids.begin() + i, c.runtime_ids[i]) == c.runtime_ids.begin() + i;
  }
  if (!ok) return code("INVALID_COMMAND");
  TRY(check_cwd(c.cwd));
  if (c.terminal && !terminal_ok(*c.terminal)) return code("INVALID_TERMINAL_SIZE");
  if (c.initial_stdin.size() > kInputLimit) return code("INPUT_TOO_LARGE");
  // A negative or overlong lease is a malformed request, while exactly zero is a well-formed lease
  // with no time left, hence two codes.
  if (lease.count() < 0 || lease > kLongestLease) return code("INVALID_LEASE_DURATION");
  if (lease.count() == 0) return code("LEASE_EXPIRED");
  return {};
}

Result<Snapshot> read_snapshot_text(std::string_view text) {
  auto value = TRY(kest::json::parse(text));
  return snapshot_from_json(value);
}

// A supervisor this manager launched. Either child or pidfd is set, depending on how it was
// started. The control and lifeline members are the write ends of pipes whose read ends the
// supervisor holds, so erasing the entry from the map also closes them.
struct Running {
  std::optional<kest::process::Child> child;  // started as `ksd process-worker`
  kest::files::Fd pidfd;                      // or forked by the launcher
  kest::files::Fd control;
  kest::files::Fd lifeline;

  // Whether the supervisor has ended, waiting at most `timeout`.
  Result<bool> ended(std::chrono::milliseconds timeout) {
    // wait_for gives a value only once the child has exited; an empty result means that the
    // timeout passed first.
    if (child) return TRY(child->wait_for(timeout)).has_value();
    // A pidfd turns readable when its process terminates, so poll can stand in for waiting on a
    // process that may not be our child. An interrupted poll counts as "not ended", and the caller
    // simply asks again later.
    pollfd p{pidfd.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (ready < 0 && errno != EINTR) return kest::fail_errno("wait for the process supervisor");
    return ready > 0;
  }
  void detach() {
    if (child) child->detach();
  }
};

Result<kest::files::Fd> open_null() {
  int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fd < 0) return kest::fail_errno("open /dev/null");
  return kest::files::Fd(fd);
}

// The read end comes first, the write end second. Close-on-exec keeps both out of programs started
// meanwhile; a stray copy of a write end would stop the reader from seeing the end of the pipe.
Result<std::pair<kest::files::Fd, kest::files::Fd>> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return kest::fail_errno("pipe");
  return std::pair{kest::files::Fd(fds[0]), kest::files::Fd(fds[1])};
}

// Whether the operation's supervisor holds its lock.
Result<bool> supervisor_alive(const Layout& layout, std::string_view operation_id) {
  // The lock is probed by trying to take it: failing to get it means that a supervisor holds it. A
  // lock the probe does get is local and goes with the return. This works across restarts, where
  // no child handle or pidfd is left to ask.
  auto lock = TRY(kest::files::FileLock::try_acquire(layout.supervisor_lock(operation_id)));
  return !lock.has_value();
}

}  // namespace

namespace {
// Whether a peer of a relay is the run's own: a process of the operation's command,
// whose process group the supervisor made with the command's pid (its "started" fact).
// Called on the relay's thread, which reads the journal through a connection of its own.
kest_gateway::PeerCheck run_member(const Layout& layout, std::string operation_id) {
  struct Known {
    std::optional<kest::sqlite::Connection> journal;
    pid_t group = 0;
  };
  // Copies of the returned closure share this cache, so the journal is opened once and the group
  // looked up until it is found, not for each connection.
  auto known = std::make_shared<Known>();
  return [layout, operation_id, known](pid_t peer) {
    if (known->group == 0) {
      // Opened on the first check and not when the closure is made, so that the connection is
      // created on the thread that uses it.
      if (!known->journal)
        if (auto opened = open_journal(layout, false)) known->journal.emplace(std::move(*opened));
      if (!known->journal) return false;
      auto stmt = known->journal->prepare(
          "SELECT json_extract(fact, '$.os_pid') FROM receipts WHERE operation_id = ?1 "
          "AND json_extract(fact, '$.type') = 'started'");
      // Until the "started" fact is written there is no group to compare with and a peer is
      // refused. Nothing is remembered from that, so the next connection looks again.
      if (!stmt || !stmt->bind(1, operation_id)) return false;
      auto row = stmt->step();
      if (!row || !*row) return false;
      known->group = static_cast<pid_t>(stmt->column_int64(0));
    }
    // getpgid returns -1 when the peer is already gone; as a match requires a group above 0, that
    // can't pass as membership.
    pid_t group = ::getpgid(peer);
    return known->group > 0 && group == known->group;
  };
}
}  // namespace

// One relayed runtime among several is enough; a command without runtimes gets no relay.
bool relayed(const std::vector<std::string>& runtime_ids) {
  for (const auto& id : runtime_ids)
    for (auto agent : kRelayedRuntimes)
      if (id == agent) return true;
  return false;
}

// What the manager's methods share. They take the mutex and State's own functions do not: these
// expect it to be held already, and since std::mutex is not recursive, calling back into a locking
// Manager method from here would deadlock.
struct Manager::State {
  State(Layout layout, ManagerOptions options, kest::files::FileLock lock, kest::sqlite::Connection journal)
      : layout(std::move(layout)), options(std::move(options)), lock(std::move(lock)), journal(std::move(journal)) {}
  Layout layout;
  ManagerOptions options;
  // Members are destroyed in reverse order, so the journal below is closed before this lock is
  // given up and another manager can open the folder.
  kest::files::FileLock lock;
  kest::sqlite::Connection journal;
  std::mutex mutex;
  // The transparent comparison lets these maps be searched with a string_view, without building a
  // string for each lookup.
  std::map<std::string, Running, std::less<>> running;
  // Network passes of the commands themselves; agent_passes holds those of the agents. An
  // operation may have one in each, and start hands them over in separate variables.
  std::map<std::string, egress::Pass, std::less<>> passes;
  std::map<std::string, egress::Pass, std::less<>> agent_passes;
  // The gateway relays of running agent operations, one socket a run.
  std::map<std::string, std::unique_ptr<kest_gateway::Relay>, std::less<>> relays;
  // Set when the manager goes: a relayed call waiting for a connection gives up at once,
  // so that the relays' threads end without delay (the next manager serves them again).
  std::shared_ptr<std::atomic<bool>> relays_going = std::make_shared<std::atomic<bool>>(false);
  // Operations whose "started" fact this manager has put on the disk: a supervisor commits
  // it without waiting for the disk, and nothing tells of it before it is there.
  std::set<std::string, std::less<>> started_on_disk;

  // Wall time and not a steady clock, because lease deadlines are stored in the journal and must
  // keep their meaning in the next process.
  int64_t now_ms() const { return unix_ms(options.clock->system_now()); }

  // Puts the journal's log on the disk once per started operation, before its start is told.
  Result<void> started_durable(std::string_view operation_id) {
    if (started_on_disk.contains(operation_id)) return {};
    // The operation is noted only after this succeeds, so a failed flush is tried again by the
    // next call that wants to tell of the start.
    TRY(make_durable(layout));
    started_on_disk.emplace(operation_id);
    return {};
  }

  // Serves the operation's relay: anew in a fresh secret folder, or again in the one an
  // earlier daemon made (`secret`). The folder names its operation in "operation".
  Result<const kest_gateway::Relay*> serve_relay(std::string_view operation_id, const BashCommand& command,
                                                 std::optional<fs::path> secret = std::nullopt) {
    // Serving twice is harmless: a start repeated after a failed launch gets the relay, and so the
    // socket path, it had before.
    if (auto it = relays.find(operation_id); it != relays.end()) return it->second.get();
    // The forwarder shares relays_going with the manager, which is how a call that waits for a
    // binding learns that the manager is leaving.
    kest_gateway::Forwarder forwarder =
        kest_gateway::gateway_forwarder(*options.relay, std::string(operation_id), kest_gateway::bind_wait, relays_going);
    // The hook is optional on two levels: the option may be unset, and it may have nothing for
    // this tree. Only a hook that is really there wraps the forwarder.
    if (options.command_sync)
      if (auto hook = options.command_sync(layout.root, command.tree_id))
        forwarder = kest_gateway::syncing(std::move(forwarder), std::move(*hook));
    auto peer = run_member(layout, std::string(operation_id));
    std::unique_ptr<kest_gateway::Relay> relay;
    if (secret) {
      relay = TRY_CONTEXT("serve the gateway relay again",
                          kest_gateway::Relay::serve(*secret, std::move(forwarder), std::move(peer)));
    } else {
      relay = TRY_CONTEXT("serve the gateway relay",
                          kest_gateway::Relay::start(layout.relays(), std::move(forwarder), std::move(peer)));
      // Without this file the next manager could not tell whose folder it is and would remove it
      // in serve_surviving_relays. It is written before the relay enters the map, so a relay whose
      // folder could not be named is not kept.
      TRY(kest::files::atomic_write(relay->path().parent_path() / "operation", operation_id));
    }
    return relays.emplace(std::string(operation_id), std::move(relay)).first->second.get();
  }

  // Relays of operations that have ended go, their folders with them.
  void drop_relays() {
    for (auto it = relays.begin(); it != relays.end();) {
      // An operation whose snapshot can't be read loses its relay as well, just like one that has
      // finished.
      auto snap = snapshot(journal, it->first);
      if (!snap || finished(snap->phase)) it = relays.erase(it);
      else ++it;
    }
  }

  // A new manager serves the relays of agent runs whose supervisors live on, before any
  // connection reports them; folders of runs that ended are removed.
  Result<void> serve_surviving_relays() {
    // A missing folder is the normal case when no agent has ever run here, not a failure.
    std::error_code ec;
    if (!fs::is_directory(layout.relays(), ec)) return {};
    TRY(kest::files::check_private_directory(layout.relays()));
    // The paths are gathered first because the loop below removes folders, and changing a
    // directory while iterating over it gives unspecified results.
    std::vector<fs::path> folders;
    for (const auto& entry : fs::directory_iterator(layout.relays(), ec)) folders.push_back(entry.path());
    for (const auto& folder : folders) {
      // A UUID's text has 36 characters, so 64 bytes are ample, and a larger file is not read
      // whole.
      auto named = kest::files::read_bounded(folder / "operation", 64);
      std::optional<Snapshot> snap;
      if (named && is_uuid(*named))
        if (auto found = snapshot(journal, *named)) snap = *found;
      // All three must hold: the folder names a known operation, the operation has not finished,
      // and its supervisor still holds its lock. The name may be dereferenced here because snap is
      // set only when it was read.
      bool live = snap && !finished(snap->phase) && TRY(supervisor_alive(layout, *named));
      if (!live) {
        fs::remove_all(folder, ec);
        continue;
      }
      auto command = TRY(load_command(journal, *named));
      // A relay that can't be served again is logged and passed over, so one broken run doesn't
      // keep the manager from opening.
      if (auto served = serve_relay(*named, command, folder); !served)
        log::line("The gateway relay of ", *named, " could not be served again: ", served.error().chain());
    }
    return {};
  }

  Result<Snapshot> record(std::string_view operation_id, const Fact& fact, Phase phase) {
    auto tx = TRY(Transaction::begin(journal, TransactionMode::immediate));
    auto snap = TRY(snapshot(journal, operation_id));
    TRY(append_fact(journal, snap, fact, phase));
    TRY(tx.commit());
    return snap;
  }

  // The grants of a command's runtimes, from the registered installations.
  Result<profiles::Profile> build_profile(const BashCommand& c) {
    profiles::Profile profile;
    const ProfileRow* row = find_profile(c.profile_id);
    profile.read_only = row && row->read_only;
    // Found anywhere in the id, whereas the runtime setup below must be its prefix.
    profile.local_development = c.profile_id.find("local-development") != std::string::npos;
    profile.runtime_setup = c.profile_id.starts_with("runtime-setup.");
    for (const auto& id : c.runtime_ids) {
      auto kind = *profiles::kind_from_runtime_id(id);
      auto stmt = TRY(journal.prepare("SELECT root FROM runtimes WHERE id = ?1"));
      TRY(stmt.bind(1, id));
      // The runtimes are those registered at this moment. An id of a known kind that no
      // installation was registered for ends the preparation.
      if (!TRY(stmt.step())) return code("RUNTIME_UNAVAILABLE");
      std::string root(stmt.column_text(0));
      // By default the programs are looked for in the root's "bin" folder; the agent branch below
      // may replace that.
      profiles::RuntimeGrant grant{root, (fs::path(root) / "bin").string(), kind};
      if (profiles::agent_kind(kind)) {
        // An offered agent is registered with its program as the root.
        std::error_code ec;
        // For a root of /opt/tool/agent that is a regular file, the bin becomes /opt/tool. If the
        // root is a folder, the default "bin" below it stays.
        if (fs::is_regular_file(root, ec)) grant.bin = fs::path(root).parent_path().string();
        profile.native_agent = grant;
      }
      else if (kind == profiles::RuntimeKind::blender)
        profile.blender = grant;
      else
        profile.runtimes.push_back(grant);
    }
    if (c.package_lock) profile.packages = profiles::prepare(layout.root.parent_path(), *c.package_lock);
    return profile;
  }

  // Lanes held by prepared or running writable operations not released by a service.
  Result<std::vector<std::pair<std::string, std::string>>> held_lanes() {
    auto stmt = TRY(journal.prepare(
        "SELECT o.id, o.lease_id FROM operations o WHERE o.read_only = 0 "
        "AND json_extract(o.snapshot, '$.phase') IN ('prepared', 'running') "
        "AND NOT EXISTS (SELECT 1 FROM services s WHERE s.operation_id = o.id "
        "AND json_extract(s.record, '$.mutation_lane_released') = 1) ORDER BY o.id"));
    // The texts are copied into strings because SQLite's column pointers are valid only until the
    // next step.
    std::vector<std::pair<std::string, std::string>> out;
    while (TRY(stmt.step())) out.emplace_back(std::string(stmt.column_text(0)), std::string(stmt.column_text(1)));
    return out;
  }

  // Forgets the supervisors that have ended, without waiting for the others. Erasing an entry
  // closes its pipes and lets start and tick judge the operation by its lock and phase alone.
  Result<void> reap() {
    for (auto it = running.begin(); it != running.end();) {
      if (TRY(it->second.ended(std::chrono::milliseconds(0)))) {
        started_on_disk.erase(it->first);
        // erase returns the following entry, so the loop advances only in the other branch;
        // otherwise it would skip one.
        it = running.erase(it);
      } else {
        ++it;
      }
    }
    return {};
  }

  // Expects the service's record in column 0 and its operation's snapshot in column 1, as the
  // queries of services, service and service_for_operation select them. The running flag is worked
  // out anew from the snapshot, because the one stored at promotion doesn't follow the operation.
  Result<Service> read_service(kest::sqlite::Statement& stmt) {
    auto value = TRY(kest::json::parse(stmt.column_text(0)));
    auto service = TRY(service_from_json(value));
    auto snap = TRY(read_snapshot_text(stmt.column_text(1)));
    service.running = snap.phase == Phase::running;
    return service;
  }

  // Turns a stored word into the state to report. Only "accepted" depends on the phase, since
  // nobody goes back to rewrite such rows here when a run ends: in a live run it is still
  // accepted, after an unknown outcome its delivery is unknown too, and in a finished one it
  // counts as abandoned. An unknown word sets bad and leaves the judgement to the caller.
  InputStatus status_of(int64_t epoch, uint64_t written, std::string_view stored, Phase phase, bool& bad) {
    InputStatus status{epoch, written, InputState::accepted};
    bad = false;
    if (stored == "applied") status.state = InputState::applied;
    else if (stored == "superseded") status.state = InputState::superseded;
    else if (stored == "abandoned") status.state = InputState::abandoned;
    else if (stored == "accepted") {
      if (phase == Phase::prepared || phase == Phase::running) status.state = InputState::accepted;
      else if (phase == Phase::outcome_unknown) status.state = InputState::delivery_unknown;
      else status.state = InputState::abandoned;
    } else {
      bad = true;
    }
    return status;
  }

  Result<InputStatus> read_input_status(std::string_view operation_id, int64_t sequence) {
    auto snap = TRY(snapshot(journal, operation_id));
    auto stmt = TRY(journal.prepare(
        "SELECT epoch, written_bytes, state FROM input WHERE operation_id = ?1 AND sequence = ?2"));
    TRY(stmt.bind_all(operation_id, sequence));
    // A sequence that was never stored is an error of its own, distinct from an unknown operation,
    // which the snapshot above has already reported.
    if (!TRY(stmt.step())) return kest::fail(no_rows());
    bool bad = false;
    auto status = status_of(stmt.column_int64(0), static_cast<uint64_t>(stmt.column_int64(1)), stmt.column_text(2),
                            snap.phase, bad);
    if (bad) return code("INVALID_INPUT_STATE");
    return status;
  }
};

// State sits behind a pointer, so that a manager can be moved although its mutex can't, and
// references into the State stay good across the move.
Manager::Manager(std::unique_ptr<State> state) : state_(std::move(state)) {}
Manager::Manager(Manager&&) noexcept = default;
Manager& Manager::operator=(Manager&&) noexcept = default;

Manager::~Manager() {
  // A manager that was moved from has no state and nothing to let go of.
  if (!state_) return;
  // The supervisors run on without this manager; the next one finds them by their locks.
  for (auto& [id, running] : state_->running) running.detach();
  // Their relays' sockets stay for the next manager to serve again.
  state_->relays_going->store(true);
  // This has to come before the state is destroyed, which would otherwise take the relays' folders
  // with it and leave running agents without their socket.
  for (auto& [id, relay] : state_->relays) relay->keep();
}

// The mutex is not taken here, so whoever uses the reference must keep that use apart from calls
// on other threads.
kest::sqlite::Connection& Manager::journal() { return state_->journal; }

Result<Manager> Manager::open(const fs::path& directory, ManagerOptions options) {
  Layout layout{directory};
  TRY_CONTEXT("create the process manager's folder", kest::files::ensure_private_directory(directory));
  // Taken before the journal is opened or any operation judged, as two managers on one folder
  // would each take the other's operations for abandoned. A held lock is reported at once instead
  // of waited for.
  auto lock = TRY(kest::files::FileLock::try_acquire(layout.manager_lock()));
  if (!lock) return code("PROCESS_MANAGER_ALREADY_RUNNING");
  for (const auto& folder : {layout.logs(), layout.supervisors(), layout.scratch()})
    TRY(kest::files::ensure_private_directory(folder));
  auto journal = TRY(open_journal(layout, true));
  if (!options.launcher) options.launcher = launcher::current();
  // The supervisor is this same executable started with other arguments, so the default path is
  // read from Linux's link to the running program.
  if (options.worker_program.empty()) {
    std::error_code ec;
    options.worker_program = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return kest::fail(Error("find this executable: " + ec.message()));
  }
  if (!options.relay) options.relay = &kest_gateway::authority();
  // What an earlier manager prepared and never launched can no longer start: its
  // supervisor would have held the lock.
  std::vector<std::string> prepared;
  {
    // The ids are collected and the statement ended before anything is written, so the loop below
    // doesn't change rows that a query is still walking.
    auto stmt = TRY(journal.prepare(
        "SELECT id FROM operations WHERE json_extract(snapshot, '$.phase') = 'prepared' ORDER BY id"));
    while (TRY(stmt.step())) prepared.emplace_back(stmt.column_text(0));
  }
  for (const auto& id : prepared) {
    // A live supervisor may be about to launch the command, so its operation stays as it is.
    if (TRY(supervisor_alive(layout, id))) continue;
    auto tx = TRY(Transaction::begin(journal, TransactionMode::immediate));
    auto snap = TRY(snapshot(journal, id));
    // The phase is read again within the transaction: between the query above and here a
    // supervisor may have recorded its launch and ended.
    if (snap.phase == Phase::prepared)
      TRY(append_fact(journal, snap, facts::OutcomeUnknown{"manager_lost_before_launch"}));
    TRY(tx.commit());
  }
  // The lock moves into the state and is thus held for as long as the manager lives. The layout
  // and options are moved as well and must not be used after this.
  auto state = std::make_unique<State>(std::move(layout), std::move(options), std::move(*lock), std::move(journal));
  TRY(state->serve_surviving_relays());
  return Manager(std::move(state));
}

Result<Snapshot> Manager::prepare(const BashCommand& command, std::chrono::nanoseconds lease) {
  // Needs neither journal nor mutex, so a malformed command is refused without holding up others.
  TRY(validate(command, lease));
  auto& s = *state_;
  std::lock_guard guard(s.mutex);
  // An immediate transaction takes SQLite's write lock at its beginning. The look for an existing
  // operation, the lane check and the inserts therefore act on one state, which no supervisor's
  // connection can change in between.
  auto tx = TRY(Transaction::begin(s.journal, TransactionMode::immediate));
  // Makes a repeated prepare harmless: the same id with the same digest answers with the present
  // snapshot, whatever its phase, and doesn't touch the lease. The same id with another digest is
  // refused.
  if (auto existing = snapshot(s.journal, command.operation_id)) {
    if (existing->command_sha256 != command.command_sha256) return code("OPERATION_CHANGED");
    return *existing;
  } else if (existing.error().code() != "PROCESS_UNKNOWN") {
    // Only PROCESS_UNKNOWN means that the id is free. Any other failure to read ends here, so that
    // a damaged entry isn't mistaken for a new operation.
    return kest::fail(existing.error());
  }
  const ProfileRow* row = find_profile(command.profile_id);
  if (!row->read_only) {
    // A writable command needs its lane free. With lease_lanes unset, one held lane blocks all;
    // with it set, only a lane of the same lease does, so commands under different leases may
    // write at the same time. Read-only commands skip this check.
    for (const auto& [id, lane] : TRY(s.held_lanes()))
      if (!lease_lanes || lane == command.lease_id) return code("MUTATION_LANE_BUSY");
  }
  // The grants are settled now and stored with the operation below, so runtimes offered later
  // don't change what an admitted command gets.
  auto profile = TRY(s.build_profile(command));
  Snapshot snap;
  snap.operation_id = command.operation_id;
  snap.command_sha256 = command.command_sha256;
  auto command_text = TRY(dump(command));
  auto snapshot_text = TRY(dump(snap));
  auto insert = TRY(s.journal.prepare(
      "INSERT INTO operations(id, command, snapshot, resolved, lease_id, read_only, prepared_unix_ms) "
      "VALUES(?1, ?2, ?3, 0, ?4, ?5, ?6)"));
  TRY(insert.bind_all(command.operation_id, command_text, snapshot_text, command.lease_id,
                      int64_t(row->read_only ? 1 : 0), s.now_ms()));
  TRY(insert.run());
  auto lease_ms = std::chrono::duration_cast<std::chrono::milliseconds>(lease).count();
  auto leases = TRY(s.journal.prepare("INSERT INTO leases(operation_id, expires_unix_ms, closed) VALUES(?1, ?2, 0)"));
  // The cast to milliseconds cuts off fractions: a lease of 300 microseconds becomes 0 and would
  // be over the moment it is stored, hence at least 1.
  TRY(leases.bind_all(command.operation_id, s.now_ms() + std::max<int64_t>(lease_ms, 1)));
  TRY(leases.run());
  auto profiles_insert = TRY(s.journal.prepare("INSERT INTO operation_profiles(operation_id, profile) VALUES(?1, ?2)"));
  TRY(profiles_insert.bind_all(command.operation_id, TRY(profiles::serialize(profile))));
  TRY(profiles_insert.run());
  if (command.stdin_open) {
    // Input begins at epoch 1 with floor 0, so the first action accepted has sequence 1. A command
    // without open stdin gets no row, which input later answers with STDIN_DISABLED.
    auto controller = TRY(s.journal.prepare(
        "INSERT INTO controllers(operation_id, epoch, sequence_floor, input_closed) VALUES(?1, 1, 0, 0)"));
    TRY(controller.bind(1, command.operation_id));
    TRY(controller.run());
  }
  // The first receipt joins the rows above in the same transaction, so either all of them are
  // there after a crash or none.
  TRY(append_fact(s.journal, snap, facts::Prepared{}));
  TRY(tx.commit());
  return snap;
}

// Launches the prepared operation's supervisor and returns once the journal shows that the
// operation has left the prepared phase. The mutex is held during the wait, so other calls on this
// manager stand still for up to start_wait.
Result<Snapshot> Manager::start(std::string_view operation_id, kest::files::Fd root, kest::files::Fd tree_lock) {
  auto& s = *state_;
  std::lock_guard guard(s.mutex);
  // Entries of supervisors that have ended go first, or the check below would take them for
  // running ones.
  TRY(s.reap());
  auto snap = TRY(snapshot(s.journal, operation_id));
  if (s.running.contains(operation_id) || TRY(supervisor_alive(s.layout, operation_id)))
    return code("PROCESS_SUPERVISOR_ALREADY_RUNNING");
  // An operation past this phase is answered with its snapshot and not launched a second time. The
  // lock check above comes first, so a run that is still going gives an error instead.
  if (snap.phase != Phase::prepared) return snap;
  if (!root || !tree_lock) return kest::fail(Error("the working tree's descriptors are not open"));
  // Shared, so several commands can work in one tree, while a holder of the exclusive lock keeps
  // them out; the call doesn't wait. A flock belongs to the open file description, which the
  // supervisor's descriptor shares, so the lock lives on there after this process closes its own.
  if (::flock(tree_lock.get(), LOCK_SH | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return code("TREE_REPLACEMENT_BUSY");
    return kest::fail_errno("lock the working tree");
  }
  // Control and lifeline lead to the supervisor, report comes back from it. The child gets one end
  // of each, and this process keeps the other.
  auto [control_read, control_write] = TRY(make_pipe());
  auto [lifeline_read, lifeline_write] = TRY(make_pipe());
  auto [report_read, report_write] = TRY(make_pipe());
  auto null = TRY(open_null());

  kest::process::Command command;
  command.program = s.options.worker_program.string();
  command.args = {"process-worker", "--state-dir", s.layout.root.parent_path().string(), "--operation",
                  std::string(operation_id)};
  command.grouping = kest::process::Grouping::new_session;
  // Each pair gives the number in the child first and the descriptor here second. Standard output
  // carries the launch report, so the supervisor must not print anything else there before the
  // launch.
  command.fds = {{0, null.get()},
                 {1, report_write.get()},
                 {2, STDERR_FILENO},
                 {kControlFd, control_read.get()},
                 {kRootFd, root.get()},
                 {kTreeLockFd, tree_lock.get()},
                 {kLifelineFd, lifeline_read.get()}};
  command.env = {{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}};
  // The agents' fixture settings reach the driver, which passes each to its own agent.
  for (const char* name : {"LANG", "LC_ALL", "HOME", "USER", "LOGNAME", "TERM", "KEST_SANDBOX_PROBE",
                           "KSD_SCRATCH_SIZE", packages::kChannelVariable, "KSD_CLAUDE_CODE_FIXTURE",
                           "KSD_CODEX_FIXTURE", "KSD_CODEX_REFRESH_LOGIN"})
    if (const char* value = std::getenv(name)) command.env.emplace_back(name, value);
  if (auto store = packages::kept(s.layout.root.parent_path()))
    command.env.emplace_back(packages::kStoreVariable, store->string());
  // The address is read once, here, so network and agent_network must have been called before
  // start for a pass to reach the command. Later calls change the policy of the same pass, and the
  // address stays.
  if (auto pass = s.passes.find(operation_id); pass != s.passes.end())
    command.env.emplace_back("KSD_EGRESS_URL", pass->second.url());
  if (auto pass = s.agent_passes.find(operation_id); pass != s.agent_passes.end())
    command.env.emplace_back("KSD_AGENT_EGRESS_URL", pass->second.url());
  // The proxy's port, the only one an agent's commands may reach the network through.
  egress::inherit(command);
  // An agent run talks to the gateway through a relay of its own, served while it runs.
  if (auto admitted = TRY(load_command(s.journal, operation_id)); relayed(admitted.runtime_ids)) {
    // Served before the supervisor is launched, so the socket exists by the time the command
    // learns its path. Connections are still refused until the "started" fact names the process
    // group.
    const kest_gateway::Relay* relay = TRY(s.serve_relay(operation_id, admitted));
    command.env.emplace_back("KS_GATEWAY_SOCKET", relay->path().string());
  }
  Running started;
  // Forked by the launcher when there is one (a fork instead of a program start), else
  // the program itself; a launcher that fails is not asked again.
  if (s.options.launcher) {
    // Carries the same folder, operation, descriptors and environment as the command above, so
    // both ways of starting give the supervisor the same surroundings.
    launcher::Request request{s.layout.root.parent_path().string(), std::string(operation_id), {}, command.env};
    for (const auto& fd : command.fds) request.fds.emplace_back(fd.child_fd, fd.parent_fd);
    auto launched = s.options.launcher->launch(request);
    if (launched) started.pidfd = std::move(launched->pidfd);
    else s.options.launcher.reset();
  }
  // Reached with no launcher as well as after one failed, since both leave the pidfd empty.
  if (!started.pidfd) started.child = TRY_CONTEXT("start the process supervisor", kest::process::spawn(command));
  started.control = std::move(control_write);
  started.lifeline = std::move(lifeline_write);
  std::string start = encode(Control::start);
  // The supervisor need not be reading yet, as the pipe keeps the bytes until it does.
  TRY_CONTEXT("send Start to the supervisor", kest::files::write_all(started.control.get(),
                                                                     {reinterpret_cast<const uint8_t*>(start.data()),
                                                                      start.size()}));
  // Recorded before the wait, so a launch that takes too long is still tracked: cancel can reach
  // it and reap can collect it after this call has returned an error.
  auto& running = s.running.insert_or_assign(std::string(operation_id), std::move(started)).first->second;

  // Wait until the supervisor has launched the command or recorded why not: it writes
  // one byte on its standard output then, and the pipe ends when it does.
  report_write.reset();
  // A steady clock, so setting the system's time can't stretch or cut the wait. What is left is
  // worked out on each round, and an interrupted poll doesn't start the time afresh.
  auto deadline = std::chrono::steady_clock::now() + s.options.start_wait;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{report_read.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    // The byte is only a wake-up; the journal says what happened. It is read before a timeout or a
    // closed pipe is judged, so a launch recorded at the last moment, or by a supervisor that
    // ended right after, still counts.
    snap = TRY(snapshot(s.journal, operation_id));
    if (snap.phase != Phase::prepared) return snap;
    if (ready < 0) return kest::fail_errno("wait for the process supervisor");
    if (ready == 0) return kest::fail(Error("the process supervisor did not report the launch in time"));
    char byte;
    // A result of 0 means that the pipe has closed with the operation still prepared, so no report
    // can come. After a byte the loop polls again instead.
    if (::read(report_read.get(), &byte, 1) <= 0) {
      (void)running.ended(std::chrono::milliseconds(100));
      return kest::fail(Error("the process supervisor ended before the launch"));
    }
  }
}

Result<Snapshot> Manager::fail_unlaunched(std::string_view operation_id, std::string reason) {
  auto& s = *state_;
  std::lock_guard guard(s.mutex);
  auto tx = TRY(Transaction::begin(s.journal, TransactionMode::immediate));
  auto snap = TRY(snapshot(s.journal, operation_id));
  // Closes only what has not been launched. The test and the fact share one transaction, so a
  // launch recorded just before wins and this call fails.
  if (snap.phase != Phase::prepared) return code("PROCESS_NOT_PREPARED");
  // A supervisor that has not reported its launch yet sees the closed operation and
  // ends its command itself.
  TRY(append_fact(s.journal, snap, facts::NotStarted{std::move(reason)}, Phase::failed));
  TRY(tx.commit());
  // What was set up for the run is dropped only after the commit; had that failed, the operation
  // could still be started and would need it.
  s.passes.erase(std::string(operation_id));
  s.agent_passes.erase(std::string(operation_id));
  s.relays.erase(std::string(operation_id));
  return snap;
}

namespace {
// A renewal changes the hosts of the pass the command already holds, so its proxy
// credential stays good; a first policy admits the run.
Result<void> admit_pass(std::map<std::string, egress::Pass, std::less<>>& passes, std::string_view operation_id,
                        const egress::Network& policy) {
  // A held pass takes on whatever policy comes, even an empty one, which leaves the address in
  // place but with no hosts. The test for an empty policy below concerns first calls only.
  if (auto held = passes.find(operation_id); held != passes.end()) {
    held->second.change(policy);
    return {};
  }
  // A closed policy without hosts allows nothing, so no pass is made and start sets no address for
  // it.
  if (!policy.open && policy.hosts.empty()) return {};
  auto pass = TRY(egress::admit(std::string(operation_id), policy));
  passes.emplace(std::string(operation_id), std::move(pass));
  return {};
}
}  // namespace

Result<void> Manager::network(std::string_view operation_id, const egress::Network& policy) {
  auto& s = *state_;
  std::lock_guard guard(s.mutex);
  // Only for its error: a pass for an unknown operation would belong to nothing.
  TRY(snapshot(s.journal, operation_id));
  return admit_pass(s.passes, operation_id, policy);
}

// Works as network does, on the separate map whose address reaches the run as
// KSD_AGENT_EGRESS_URL.
Result<void> Manager::agent_network(std::string_view operation_id, const egress::Network& policy) {
  auto& s = *state_;
  std::lock_guard guard(s.mutex);
  TRY(snapshot(s.journal, operation_id));
  return admit_pass(s.agent_passes, operation_id, policy);
}

Result<std::vector<Receipt>> Manager::updates(std::string_view operation_id, int64_t cursor, int64_t limit) {
  auto& s = *state_;
  std::lock_guard guard(s.mutex);
  auto snap = TRY(snapshot(s.journal, operation_id));
  // The cursor is the last sequence the caller has, and receipts after it are returned. With a
  // daemon sequence of 5, cursor 3 gives 4 and 5, cursor 5 gives an empty list and 6 is refused.
  if (cursor < 0 || static_cast<uint64_t>(cursor) > snap.daemon_sequence) return code("INVALID_RECEIPT_CURSOR");
  if (limit < 1 || limit > 1000) return code("INVALID_RECEIPT_LIMIT");
  auto stmt = TRY(s.journal.prepare(
      "SELECT sequence, fact FROM receipts WHERE operation_id = ?1 AND sequence > ?2 ORDER BY sequence LIMIT ?3"));
  TRY(stmt.bind_all(operation_id, cursor, limit));
  std::vector<Receipt> out;
  bool started = false;
  while (TRY(stmt.step())) {
    auto value = TRY(kest::json::parse(stmt.column_text(1)));
    out.push_back(Receipt{static_cast<uint64_t>(stmt.column_int64(0)), TRY(fact_from_json(value))});
    started = started || std::holds_alternative<facts::Started>(out.back().fact);
  }
  // Done before the list leaves, and once for the whole page. If the flush fails, the caller gets
  // the error and no receipts.
  if (started) TRY(s.started_durable(operation_id));
  return out;
}

namespace {
// Stores how far the caller has taken in an operation's receipts, and from that whether it is
// resolved: finished, with its last receipt acknowledged.
Result<void> set_acknowledged(kest::sqlite::Connection& journal, std::string_view operation_id, uint64_t sequence,
                              bool only_forward) {
  auto tx = TRY(Transaction::begin(journal, TransactionMode::immediate));
  auto snap = TRY(snapshot(journal, operation_id));
  if (sequence > snap.daemon_sequence) return code("INVALID_ACKNOWLEDGEMENT");
  // A late or repeated acknowledgement is no error; it succeeds and changes nothing.
  if (only_forward && sequence <= snap.acknowledged_sequence) return {};
  snap.acknowledged_sequence = sequence;
  TRY(store_snapshot(journal, snap));
  // Worked out anew each time, so moving the mark back also takes the resolved flag away.
  bool resolved = finished(snap.phase) && snap.acknowledged_sequence == snap.daemon_sequence;
  auto stmt = TRY(journal.prepare("UPDATE operations SET resolved = ?2 WHERE id = ?1"));
  TRY(stmt.bind_all(operation_id, int64_t(resolved ? 1 : 0)));
  TRY(stmt.run());
  return tx.commit();
}
}  // namespace

Result<void> Manager::acknowledge(std::string_view operation_id, uint64_t sequence) {
  std::lock_guard guard(state_->mutex);
  return set_acknowledged(state_->journal, operation_id, sequence, true);
}

// Sets the mark to the given sequence even if that is lower. With 7 receipts all acknowledged, a
// call with 4 makes a finished operation unresolved, and snapshots lists it again because 4 is
// below 7.
Result<void> Manager::reconcile_acknowledged(std::string_view operation_id, uint64_t sequence) {
  std::lock_guard guard(state_->mutex);
  return set_acknowledged(state_->journal, operation_id, sequence, false);
}

Result<void> Manager::bind_inference(std::string_view operation_id, int64_t attempt_epoch) {
  auto& s = *state_;
  std::lock_guard guard(s.mutex);
  auto command = TRY(load_command(s.journal, operation_id));
  if (attempt_epoch < 1) return code("INVALID_ATTEMPT_EPOCH");
  // A command without a relayed runtime has nothing to bind, and the call succeeds, so callers
  // needn't know which commands are agents.
  if (!relayed(command.runtime_ids)) return {};
  s.options.relay->bind(std::string(operation_id), attempt_epoch, command.workspace_id);
  return {};
}

kest_gateway::Authority& Manager::relay() { return *state_->options.relay; }

// Empty for operations that have no relay here: those without an agent, those not yet started and
// those whose relay has been dropped.
std::optional<fs::path> Manager::relay_socket(std::string_view operation_id) {
  std::lock_guard guard(state_->mutex);
  auto it = state_->relays.find(operation_id);
  if (it == state_->relays.end()) return std::nullopt;
  return it->second->path();
}

Result<Snapshot> Manager::cancel(std::string_view operation_id) {
  auto& s = *state_;
  std::lock_guard guard(s.mutex);
  auto tx = TRY(Transaction::begin(s.journal, TransactionMode::immediate));
  auto snap = TRY(snapshot(s.journal, operation_id));
  // Cancelling a finished operation answers with its outcome and leaves the record alone.
  if (finished(snap.phase)) return snap;
  auto running = s.running.find(operation_id);
  // Three signs are needed. The phase may still be prepared while a supervisor is on its way to
  // the launch, and one started by an earlier manager shows only through its lock.
  bool launched = snap.phase == Phase::running || running != s.running.end() ||
                  TRY(supervisor_alive(s.layout, operation_id));
  snap.cancel_requested = true;
  if (!launched) {
    // With no supervisor to act on the request, the operation is closed here; otherwise only the
    // flag is stored and the supervisor brings the run to its end.
    TRY(append_fact(s.journal, snap, facts::NotStarted{"cancelled_before_launch"}, Phase::cancelled));
  } else {
    TRY(store_snapshot(s.journal, snap));
  }
  TRY(tx.commit());
  // The supervisor also sees the request in the journal; the pipe only makes it quicker.
  if (running != s.running.end() && running->second.control) {
    std::string text = encode(Control::cancel);
    // A failed write only closes this pipe and isn't reported, since the request is already
    // committed.
    if (!kest::files::write_all(running->second.control.get(),
                                {reinterpret_cast<const uint8_t*>(text.data()), text.size()}))
      running->second.control.reset();
  }
  return snap;
}

Result<Snapshot> Manager::renew(std::string_view operation_id, std::chrono::nanoseconds duration) {
  auto& s = *state_;
  if (duration.count() <= 0 || duration > kLongestLease) return code("INVALID_LEASE_DURATION");
  std::lock_guard guard(s.mutex);
  auto tx = TRY(Transaction::begin(s.journal, TransactionMode::immediate));
  auto snap = TRY(snapshot(s.journal, operation_id));
  auto stmt = TRY(s.journal.prepare("SELECT expires_unix_ms, closed FROM leases WHERE operation_id = ?1"));
  TRY(stmt.bind(1, operation_id));
  // The row must be fetched before its columns are read, so step comes first. A lease that has run
  // out can't be revived: expiry at exactly the present millisecond already counts as past.
  if (!TRY(stmt.step()) || stmt.column_int64(1) != 0 || finished(snap.phase) || stmt.column_int64(0) <= s.now_ms())
    return code("PROCESS_NOT_RENEWABLE");
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  auto update = TRY(s.journal.prepare("UPDATE leases SET expires_unix_ms = ?2 WHERE operation_id = ?1"));
  // Counted from now, not added to what remains: a lease with 50 seconds left that is renewed for
  // 30 ends in 30.
  TRY(update.bind_all(operation_id, s.now_ms() + std::max<int64_t>(ms, 1)));
  TRY(update.run());
  TRY(tx.commit());
  return snap;
}

Result<void> Manager::tick() {
  auto& s = *state_;
  std::lock_guard guard(s.mutex);
  TRY(s.reap());
  // The open operations are listed first and the query ended, as the loop below opens a write
  // transaction for each one that needs closing.
  std::vector<std::pair<std::string, Phase>> open;
  {
    auto stmt = TRY(s.journal.prepare(
        "SELECT id, snapshot FROM operations WHERE json_extract(snapshot, '$.phase') IN ('prepared', 'running') "
        "ORDER BY id"));
    while (TRY(stmt.step())) {
      auto snap = TRY(read_snapshot_text(stmt.column_text(1)));
      open.emplace_back(std::string(stmt.column_text(0)), snap.phase);
    }
  }
  auto now = s.options.clock->system_now();
  for (const auto& [id, phase] : open) {
    bool ours = s.running.contains(id);
    // A supervisor that is tracked or still holds its lock records the end itself; only operations
    // with neither are dealt with here.
    if (ours || TRY(supervisor_alive(s.layout, id))) continue;
    auto tx = TRY(Transaction::begin(s.journal, TransactionMode::immediate));
    // Read again under the write lock, since the supervisor may have recorded the end after the
    // list was made. In that case neither branch applies and no fact is added.
    auto snap = TRY(snapshot(s.journal, id));
    if (snap.phase == Phase::running) {
      // The command may have done its work before the supervisor vanished, so the outcome is
      // called unknown and not failed.
      TRY(append_fact(s.journal, snap, facts::OutcomeUnknown{"supervisor_lost"}));
    } else if (snap.phase == Phase::prepared && TRY(lease_expired(s.journal, id, now))) {
      // A prepared operation whose lease still runs is left alone, because start may yet come for
      // it.
      TRY(append_fact(s.journal, snap, facts::NotStarted{"lease_expired_before_launch"}, Phase::timed_out));
    }
    TRY(tx.commit());
  }
  // After the loop, so that operations it has just closed lose their relays and passes in the same
  // tick.
  s.drop_relays();
  // Passes of operations that have ended are dropped.
  for (auto* passes : {&s.passes, &s.agent_passes}) {
    for (auto it = passes->begin(); it != passes->end();) {
      // As with the relays, an operation that can't be read counts as ended.
      auto snap = snapshot(s.journal, it->first);
      if (!snap || finished(snap->phase)) it = passes->erase(it);
      else ++it;
    }
  }
  return {};
}

Result<std::vector<Snapshot>> Manager::snapshots(std::string_view cursor, int64_t limit) {
  if (limit < 1 || limit > 1000) return code("INVALID_SNAPSHOT_LIMIT");
  auto& s = *state_;
  std::lock_guard guard(s.mutex);
  // Lists operations that are open or have receipts not yet acknowledged. Pages go by id: the last
  // id of one page is the cursor of the next, and an empty cursor starts at the front. Operations
  // added between two calls don't shift the pages.
  auto stmt = TRY(s.journal.prepare(
      "SELECT snapshot FROM operations WHERE id > ?1 AND (json_extract(snapshot, '$.phase') IN ('prepared', "
      "'running') OR json_extract(snapshot, '$.acknowledged_sequence') < json_extract(snapshot, "
      "'$.daemon_sequence')) ORDER BY id LIMIT ?2"));
  TRY(stmt.bind_all(cursor, limit));
  std::vector<Snapshot> out;
  while (TRY(stmt.step())) {
    out.push_back(TRY(read_snapshot_text(stmt.column_text(0))));
    // A running snapshot tells of "started", which leaves only once it is on the disk.
    if (out.back().phase == Phase::running) TRY(s.started_durable(out.back().operation_id));
  }
  return out;
}

Result<bool> Manager::idle() {
  std::lock_guard guard(state_->mutex);
  // Read-only commands and released services hold no lane, so the manager can be idle while they
  // run.
  return TRY(state_->held_lanes()).empty();
}

Result<std::vector<std::string>> Manager::busy_lanes() {
  std::lock_guard guard(state_->mutex);
  std::vector<std::string> out;
  // Two operations may hold the same lease's lane, so each lease is listed once: b, a, b becomes
  // a, b after the sort.
  for (auto& [id, lane] : TRY(state_->held_lanes()))
    if (std::find(out.begin(), out.end(), lane) == out.end()) out.push_back(lane);
  std::sort(out.begin(), out.end());
  return out;
}

namespace {
Result<void> check_installation(std::string_view id, profiles::RuntimeKind kind, std::string_view root) {
  // An id and a kind that disagree are refused, as build_profile finds a runtime by its id but
  // takes the kind from that id as well.
  if (profiles::runtime_id(kind) != id) return code("UNSUPPORTED_RUNTIME");
  if (!fs::path(root).is_absolute()) return code("INVALID_RUNTIME_ROOT");
  return {};
}
}  // namespace

Result<void> Manager::offer_runtimes(const std::vector<RuntimeInstallation>& runtimes) {
  // All are checked before the first change, so one bad entry leaves the registered set as it was.
  for (const auto& r : runtimes) TRY(check_installation(r.id, r.kind, r.root));
  auto& s = *state_;
  std::lock_guard guard(s.mutex);
  auto tx = TRY(Transaction::begin(s.journal, TransactionMode::immediate));
  // The offer replaces the whole set: a runtime missing from it can't be used by later commands.
  // The deletion and the inserts commit together.
  TRY(s.journal.exec("DELETE FROM runtimes"));
  for (const auto& r : runtimes) {
    // The table was just emptied, so a conflict can come only from an id that is listed twice; the
    // later entry then wins.
    auto stmt = TRY(s.journal.prepare(
        "INSERT INTO runtimes(id, kind, root) VALUES(?1, ?2, ?3) "
        "ON CONFLICT(id) DO UPDATE SET kind = excluded.kind, root = excluded.root"));
    TRY(stmt.bind_all(r.id, std::string(profiles::word(r.kind)), r.root));
    TRY(stmt.run());
  }
  return tx.commit();
}

Result<void> Manager::register_runtime(std::string_view id, profiles::RuntimeKind kind, std::string_view root) {
  TRY(check_installation(id, kind, root));
  auto& s = *state_;
  std::lock_guard guard(s.mutex);
  // Adds or replaces this one runtime and leaves the others, unlike offer_runtimes. A single
  // statement is atomic in itself and needs no explicit transaction.
  auto stmt = TRY(s.journal.prepare(
      "INSERT INTO runtimes(id, kind, root) VALUES(?1, ?2, ?3) "
      "ON CONFLICT(id) DO UPDATE SET kind = excluded.kind, root = excluded.root"));
  TRY(stmt.bind_all(id, std::string(profiles::word(kind)), root));
  return stmt.run();
}

Result<std::vector<Service>> Manager::services(std::string_view cursor, int64_t limit) {
  if (limit < 1 || limit > 1000) return code("INVALID_SERVICE_LIMIT");
  auto& s = *state_;
  std::lock_guard guard(s.mutex);
  // The join brings the operation's snapshot along for read_service. A service stays listed after
  // its run has ended until the last receipt is acknowledged.
  auto stmt = TRY(s.journal.prepare(
      "SELECT s.record, o.snapshot FROM services s JOIN operations o ON o.id = s.operation_id WHERE s.id > ?1 "
      "AND (json_extract(o.snapshot, '$.phase') IN ('prepared', 'running') OR "
      "json_extract(o.snapshot, '$.acknowledged_sequence') < json_extract(o.snapshot, '$.daemon_sequence')) "
      "ORDER BY s.id LIMIT ?2"));
  TRY(stmt.bind_all(cursor, limit));
  std::vector<Service> out;
  while (TRY(stmt.step())) out.push_back(TRY(s.read_service(stmt)));
  return out;
}

Result<Service> Manager::service(std::string_view service_id) {
  auto& s = *state_;
  std::lock_guard guard(s.mutex);
  auto stmt = TRY(s.journal.prepare(
      "SELECT s.record, o.snapshot FROM services s JOIN operations o ON o.id = s.operation_id WHERE s.id = ?1"));
  TRY(stmt.bind(1, service_id));
  if (!TRY(stmt.step())) return kest::fail(no_rows());
  return s.read_service(stmt);
}

Result<std::optional<Service>> Manager::service_for_operation(std::string_view operation_id) {
  auto& s = *state_;
  std::lock_guard guard(s.mutex);
  auto stmt = TRY(s.journal.prepare(
      "SELECT s.record, o.snapshot FROM services s JOIN operations o ON o.id = s.operation_id "
      "WHERE s.operation_id = ?1"));
  TRY(stmt.bind(1, operation_id));
  // Most callers can't know whether an operation became a service, so having none is an empty
  // result and not an error, unlike in service.
  if (!TRY(stmt.step())) return std::optional<Service>();
  return std::optional<Service>(TRY(s.read_service(stmt)));
}

Result<Service> Manager::promote_service(std::string_view service_id, std::string_view operation_id,
                                         std::string_view session_id, std::string_view expected_profile) {
  auto& s = *state_;
  std::lock_guard guard(s.mutex);
  auto tx = TRY(Transaction::begin(s.journal, TransactionMode::immediate));
  auto snap = TRY(snapshot(s.journal, operation_id));
  auto command = TRY(load_command(s.journal, operation_id));
  // The process id is copied into the record below, so a running phase alone is not enough.
  if (snap.phase != Phase::running || !snap.process_id) return code("PROCESS_NOT_RUNNING");
  if (command.profile_id != expected_profile) return code("SERVICE_PROFILE_MISMATCH");
  // Only the session the command was admitted for may bind it.
  if (command.session_id != session_id) return code("SERVICE_BINDING_CHANGED");
  Service service{std::string(service_id),
                  std::string(operation_id),
                  std::string(session_id),
                  command.profile_id,
                  *snap.process_id,
                  true,
                  true,
                  find_profile(command.profile_id)->read_only,
                  true};
  // Looks for either key, so that it finds the service bound to another operation as well as the
  // operation bound to another service.
  auto existing = TRY(s.journal.prepare("SELECT record FROM services WHERE id = ?1 OR operation_id = ?2"));
  TRY(existing.bind_all(service_id, operation_id));
  if (TRY(existing.step())) {
    auto stored = TRY(service_from_json(TRY(kest::json::parse(existing.column_text(0)))));
    // Only a record with the same service, operation, session and process is a repeat of this
    // call, which then returns it unchanged.
    if (stored.service_id != service.service_id || stored.operation_id != service.operation_id ||
        stored.session_id != service.session_id || stored.process_id != service.process_id)
      return code("SERVICE_BINDING_CHANGED");
    // A second row would mean that the service and the operation each have a record of their own,
    // so they can't be bound to each other.
    if (TRY(existing.step())) return code("SERVICE_BINDING_CHANGED");
    return stored;
  }
  auto insert = TRY(s.journal.prepare("INSERT INTO services(id, operation_id, record) VALUES(?1, ?2, ?3)"));
  TRY(insert.bind_all(service_id, operation_id, TRY(dump(service))));
  TRY(insert.run());
  TRY(tx.commit());
  return service;
}

Result<Controller> Manager::controller(std::string_view operation_id) {
  auto& s = *state_;
  std::lock_guard guard(s.mutex);
  auto stmt = TRY(s.journal.prepare("SELECT epoch, sequence_floor FROM controllers WHERE operation_id = ?1"));
  TRY(stmt.bind(1, operation_id));
  if (!TRY(stmt.step())) return kest::fail(no_rows());
  return Controller{stmt.column_int64(0), stmt.column_int64(1)};
}

Result<InputStatus> Manager::input_status(std::string_view operation_id, int64_t sequence) {
  std::lock_guard guard(state_->mutex);
  return state_->read_input_status(operation_id, sequence);
}

Result<InputStatus> Manager::input(std::string_view operation_id, int64_t epoch, int64_t sequence,
                                   const InputAction& action) {
  auto& s = *state_;
  if (sequence < 1) return code("INVALID_INPUT_SEQUENCE");
  if (epoch < 1) return code("STALE_CONTROLLER_EPOCH");
  const auto* write = std::get_if<actions::Write>(&action);
  // An empty write has a meaning only when it carries the end of input.
  if (write && write->bytes.empty() && !write->eof) return code("EMPTY_INPUT");
  if (write && write->bytes.size() > kInputLimit) return code("INPUT_TOO_LARGE");
  std::lock_guard guard(s.mutex);
  auto command = TRY(load_command(s.journal, operation_id));
  if (!write && !command.terminal) return code("PTY_REQUIRED");
  // The get can't throw: the only other action handled here is a resize, and a write has been
  // ruled out.
  if (!write && !terminal_ok(std::get<actions::Resize>(action).size)) return code("INVALID_TERMINAL_SIZE");
  if (write && !command.stdin_open) return code("STDIN_DISABLED");
  if (write && write->eof && command.terminal) return code("PTY_EOF_REQUIRES_TERMINAL_INPUT");
  // The action's text is stored and also compared with a later repeat, so the same action must
  // always be dumped to the same text.
  auto action_text = TRY(dump(action));

  auto tx = TRY(Transaction::begin(s.journal, TransactionMode::immediate));
  auto snap = TRY(snapshot(s.journal, operation_id));
  {
    // Repeats are recognised before the epoch, the closed flag and the order are tested. A caller
    // that lost the answer can thus ask again and get the input's status, even after the
    // controller has moved on or the run has ended.
    auto same = TRY(s.journal.prepare("SELECT epoch, action FROM input WHERE operation_id = ?1 AND sequence = ?2"));
    TRY(same.bind_all(operation_id, sequence));
    if (TRY(same.step())) {
      if (same.column_int64(0) != epoch || same.column_text(1) != action_text) return code("INPUT_CHANGED");
      return s.read_input_status(operation_id, sequence);
    }
  }
  auto ctl = TRY(s.journal.prepare(
      "SELECT epoch, sequence_floor, input_closed FROM controllers WHERE operation_id = ?1"));
  TRY(ctl.bind(1, operation_id));
  if (!TRY(ctl.step())) return code("STDIN_DISABLED");
  int64_t stored_epoch = ctl.column_int64(0), floor = ctl.column_int64(1);
  bool closed = ctl.column_int64(2) != 0;
  // Must match exactly; a higher epoch is refused too until advance_controller_to has made it the
  // current one.
  if (epoch != stored_epoch) return code("STALE_CONTROLLER_EPOCH");
  if (closed || finished(snap.phase)) return code("PROCESS_INPUT_CLOSED");
  if (sequence <= floor) return code("INVALID_INPUT_SEQUENCE");
  auto highest = TRY(s.journal.prepare("SELECT COALESCE(MAX(sequence), 0) FROM input WHERE operation_id = ?1"));
  TRY(highest.bind(1, operation_id));
  TRY(highest.step());
  // Sequences run without gaps from the higher of the last stored input and the floor. With inputs
  // up to 3 and a floor of 5, only 6 is accepted.
  if (sequence != std::max(highest.column_int64(0), floor) + 1) return code("INPUT_SEQUENCE_GAP");
  if (write) {
    uint64_t pending = 0;
    auto backlog = TRY(s.journal.prepare(
        "SELECT action FROM input WHERE operation_id = ?1 AND state = 'accepted'"));
    // Only writes still in the accepted state weigh on the backlog; resizes carry no bytes, and
    // applied or superseded input no longer counts.
    TRY(backlog.bind(1, operation_id));
    while (TRY(backlog.step())) {
      auto stored = TRY(input_action_from_json(TRY(kest::json::parse(backlog.column_text(0)))));
      if (const auto* w = std::get_if<actions::Write>(&stored)) pending += w->bytes.size();
    }
    if (pending + write->bytes.size() > kInputBacklogLimit) return code("INPUT_BACKPRESSURE");
  }
  auto insert = TRY(s.journal.prepare(
      "INSERT INTO input(operation_id, sequence, epoch, action, state, written_bytes) "
      "VALUES(?1, ?2, ?3, ?4, 'accepted', 0)"));
  TRY(insert.bind_all(operation_id, sequence, epoch, action_text));
  TRY(insert.run());
  if (write && write->eof) {
    // Further input is refused with PROCESS_INPUT_CLOSED from here on, in the same transaction
    // that stores the end of input.
    auto close = TRY(s.journal.prepare("UPDATE controllers SET input_closed = 1 WHERE operation_id = ?1"));
    TRY(close.bind(1, operation_id));
    TRY(close.run());
  }
  TRY(tx.commit());
  return InputStatus{epoch, 0, InputState::accepted};
}

// Hands an operation's input to a newer controller: raises the epoch, sets the floor from which
// its sequences go on and withdraws what older epochs had waiting.
Result<void> Manager::advance_controller_to(std::string_view operation_id, int64_t epoch, int64_t sequence_floor) {
  auto& s = *state_;
  if (epoch < 1 || sequence_floor < 0) return code("INVALID_CONTROLLER_EPOCH");
  std::lock_guard guard(s.mutex);
  auto command = TRY(load_command(s.journal, operation_id));
  if (!command.stdin_open) return code("STDIN_DISABLED");
  auto tx = TRY(Transaction::begin(s.journal, TransactionMode::immediate));
  auto ctl = TRY(s.journal.prepare("SELECT epoch, sequence_floor FROM controllers WHERE operation_id = ?1"));
  TRY(ctl.bind(1, operation_id));
  // Without a controller row both stay 0, and as the epoch must be at least 1, any caller may
  // become the first.
  int64_t stored_epoch = 0, stored_floor = 0;
  if (TRY(ctl.step())) {
    stored_epoch = ctl.column_int64(0);
    stored_floor = ctl.column_int64(1);
  }
  if (stored_epoch > epoch) return code("STALE_CONTROLLER_EPOCH");
  // The same epoch again is taken for a repeat and succeeds if the floor agrees too. A different
  // floor means that two controllers claim one epoch.
  if (stored_epoch == epoch) {
    if (sequence_floor != stored_floor) return code("CONTROLLER_CHANGED");
    return {};
  }
  auto highest = TRY(s.journal.prepare("SELECT COALESCE(MAX(sequence), 0) FROM input WHERE operation_id = ?1"));
  TRY(highest.bind(1, operation_id));
  TRY(highest.step());
  // The floor may leap ahead but not fall below a sequence already used, or numbers would come up
  // twice. With inputs up to 9 and a stored floor of 4, it must be 9 or more.
  if (sequence_floor < std::max(highest.column_int64(0), stored_floor)) return code("CONTROLLER_SEQUENCE_REGRESSED");
  // A new epoch also opens the input again if the earlier controller had sent its end.
  auto upsert = TRY(s.journal.prepare(
      "INSERT INTO controllers(operation_id, epoch, sequence_floor, input_closed) VALUES(?1, ?2, ?3, 0) "
      "ON CONFLICT(operation_id) DO UPDATE SET epoch = excluded.epoch, sequence_floor = excluded.sequence_floor, "
      "input_closed = 0"));
  TRY(upsert.bind_all(operation_id, epoch, sequence_floor));
  TRY(upsert.run());
  // Input already applied keeps its state. What is superseded here no longer counts towards the
  // backlog, so the new controller starts with all of it free.
  auto supersede = TRY(s.journal.prepare(
      "UPDATE input SET state = 'superseded' WHERE operation_id = ?1 AND state = 'accepted' AND epoch < ?2"));
  TRY(supersede.bind_all(operation_id, epoch));
  TRY(supersede.run());
  return tx.commit();
}

Result<fs::path> Manager::log_path(std::string_view operation_id) {
  auto& s = *state_;
  std::lock_guard guard(s.mutex);
  // Only for its error; the path is then composed from the id, and nothing here looks whether the
  // file exists yet.
  TRY(snapshot(s.journal, operation_id));
  return logs::log_file(s.layout.logs(), operation_id);
}

}  // namespace ksd::processes
