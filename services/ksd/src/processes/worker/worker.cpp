#include "processes/worker/worker.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <deque>

#include "base/encoding/uuid.h"
#include "base/files/beneath.h"
#include "base/files/file_lock.h"
#include "base/files/private.h"
#include "base/process/child.h"
#include "jail/jail.h"
#include "native_agent/driver.h"
#include "platform/sandbox/run.h"
#include "processes/control.h"
#include "processes/journal.h"
#include "processes/logs/log.h"
#include "processes/packages/install.h"
#include "processes/packages/solve.h"
#include "processes/profiles/installation.h"
#include "processes/profiles/profile.h"

namespace ksd::processes::worker {

namespace fs = std::filesystem;
using kest::Error;
using kest::Result;
using kest::sqlite::Transaction;
using kest::sqlite::TransactionMode;

namespace {

constexpr std::chrono::seconds kStartWait{30};            // for "Start" after the launch of the supervisor
constexpr std::chrono::milliseconds kJournalPoll{20};      // input, cancel and lease checks
constexpr std::chrono::seconds kDrainWait{2};              // output after the command has ended
constexpr std::chrono::milliseconds kEndGrace{5000};       // for the run to end after it is told to
constexpr uint64_t kDefaultTailBytes = 2048;

kest::unexpected<Error> code(std::string text) { return kest::fail(Error::with_code(std::move(text))); }

int64_t now_ms() { return unix_ms(std::chrono::system_clock::now()); }

// Tells the manager that the launch is recorded (the command started, or why not):
// one byte on standard output, which is then closed. A manager that is gone is no matter.
void report_launch() {
  static bool done = false;
  if (done) return;
  done = true;
  char byte = '1';
  (void)!::write(STDOUT_FILENO, &byte, 1);
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
}

// The agent's state folder is named after the conversation (the command's session, when
// it is one plain name), so that a later run can resume it; else after the operation.
std::string conversation_folder(const BashCommand& command) {
  const std::string& session = command.session_id;
  bool plain = !session.empty() && session.size() <= 128 && session != "." && session != "..";
  for (char c : session)
    plain = plain && (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.');
  return plain ? session : command.operation_id;
}

// The reason a driver error gives: its code word, or the generic one.
std::string reason_of(const Error& error) {
  const std::string& text = error.message();
  bool word = !text.empty();
  for (char c : text) word = word && ((c >= 'A' && c <= 'Z') || c == '_');
  return word ? text : "native_agent_unavailable";
}

bool hung_up(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return true;
  if (p.revents & POLLIN) {
    char c;
    return ::read(fd, &c, 1) == 0;
  }
  return false;
}

Result<void> finish_facts(kest::sqlite::Connection& journal, std::string_view operation_id, const Fact& first,
                          Phase phase, std::optional<Fact> second = std::nullopt) {
  auto tx = TRY(Transaction::begin(journal, TransactionMode::immediate));
  auto snap = TRY(snapshot(journal, operation_id));
  if (finished(snap.phase)) return {};
  TRY(append_fact(journal, snap, first, phase));
  if (second) TRY(append_fact(journal, snap, *second, phase));
  return tx.commit();
}

// One accepted input action taken from the journal, being written.
struct Pending {
  int64_t sequence = 0;  // 0 for the initial standard input
  std::string bytes;
  size_t written = 0;
  bool eof = false;
  bool dropped = false;  // the command closed its input before all bytes were written
};

class Supervisor {
 public:
  Supervisor(kest::sqlite::Connection& journal, Layout layout, std::string operation_id, BashCommand command,
             profiles::Profile profile)
      : journal_(journal),
        layout_(std::move(layout)),
        id_(std::move(operation_id)),
        command_(std::move(command)),
        profile_(std::move(profile)) {}

  Result<void> run();

 private:
  Result<std::optional<Stop>> before_launch();
  Result<void> launch(logs::Log& log);
  Result<void> solve_packages(logs::Log& log);
  Result<std::optional<Stop>> install_packages(logs::Log& log);
  Result<std::optional<Stop>> stop_before_launch();
  Result<void> supervise(logs::Log& log, kest::process::Child& child, int output, int input);
  Result<void> poll_journal(kest::process::Child& child, int input);
  Result<void> mark_applied(const Pending& pending);
  void kill(kest::process::Child& child, std::string reason, Phase phase);

  kest::sqlite::Connection& journal_;
  Layout layout_;
  std::string id_;
  BashCommand command_;
  profiles::Profile profile_;
  bool cancel_ = false;
  bool control_open_ = true;
  std::deque<Pending> pending_;
  int64_t taken_sequence_ = 0;
  bool input_closed_ = false;
  std::optional<std::pair<std::string, Phase>> killed_;
  std::chrono::steady_clock::time_point killed_at_{};
  int64_t started_ms_ = 0;
};

}  // namespace

Result<std::optional<Stop>> stopped(kest::sqlite::Connection& journal, std::string_view operation_id,
                                    bool cancel_requested, bool manager_lost) {
  if (manager_lost) return std::optional<Stop>(Stop::manager_lost());
  auto cancelled = Stop::not_started(Phase::cancelled, "cancelled_before_launch");
  if (cancel_requested) return std::optional<Stop>(cancelled);
  auto snap = TRY(snapshot(journal, operation_id));
  if (snap.cancel_requested) return std::optional<Stop>(cancelled);
  if (TRY(lease_expired(journal, operation_id, std::chrono::system_clock::now())))
    return std::optional<Stop>(Stop::not_started(Phase::timed_out, "lease_expired_before_launch"));
  return std::optional<Stop>();
}

Result<void> record(kest::sqlite::Connection& journal, std::string_view operation_id, const Stop& stop) {
  auto recorded = stop.kind == Stop::Kind::manager_lost
                      ? finish_facts(journal, operation_id, facts::OutcomeUnknown{stop.reason}, Phase::outcome_unknown)
                      : finish_facts(journal, operation_id, facts::NotStarted{stop.reason}, stop.phase);
  report_launch();
  return recorded;
}

namespace {

Result<std::optional<Stop>> Supervisor::before_launch() {
  bool lost = false;
  auto control = read_control(kControlFd, kStartWait);
  if (!control) return kest::fail(control.error().context("the supervisor's control pipe"));
  if (!*control) {
    lost = true;  // the manager went before it sent "Start"
  } else if (**control == Control::cancel) {
    cancel_ = true;
  }
  if (!lost) lost = hung_up(kLifelineFd);
  return stopped(journal_, id_, cancel_, lost);
}

Result<void> Supervisor::run() {
  if (auto stop = TRY(before_launch())) return record(journal_, id_, *stop);
  if (TRY(snapshot(journal_, id_)).phase != Phase::prepared) {
    report_launch();  // already closed by the manager: nothing to launch
    return {};
  }
  uint64_t tail = command_.excerpt_tail_bytes ? command_.excerpt_tail_bytes : kDefaultTailBytes;
  auto log = TRY(logs::Log::open(logs::log_file(layout_.logs(), id_), tail));
  const bool solves = !command_.packages.empty() && !command_.package_lock;
  // The cryptography library is set up here, on the main thread, before a solve's or an
  // install's threads hash anything: its setup keeps error state for the thread that runs
  // it, and a blocking-pool thread that ran it left that state unfreed when the supervisor
  // ended. A plain command needs none of it, and its start does not wait for the setup.
  if (solves || profile_.packages) OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
  if (solves) return solve_packages(log);
  if (profile_.packages)
    if (auto stop = TRY(install_packages(log))) return record(journal_, id_, *stop);
  auto launched = launch(log);
  std::error_code ec;
  fs::remove_all(layout_.scratch() / id_, ec);
  return launched;
}

// The stop check while the packages are solved: a Cancel may arrive meanwhile.
Result<std::optional<Stop>> Supervisor::stop_before_launch() {
  pollfd p{kControlFd, POLLIN, 0};
  if (control_open_ && ::poll(&p, 1, 0) > 0) {
    auto control = read_control(kControlFd, std::chrono::milliseconds(100));
    if (!control || !*control) control_open_ = false;
    else if (**control == Control::cancel) cancel_ = true;
  }
  return stopped(journal_, id_, cancel_, hung_up(kLifelineFd));
}

// A command that names packages without a lock is not run: its packages are solved and
// the answer ends it as started and exited "packages_solved".
Result<void> Supervisor::solve_packages(logs::Log& log) {
  std::optional<Stop> halted;
  auto check = [&]() -> Result<bool> {
    if (!halted) halted = TRY(stop_before_launch());
    return halted.has_value();
  };
  auto outcome = TRY(packages::solve(layout_.root.parent_path(), command_.packages, log, check));
  if (halted) return record(journal_, id_, *halted);
  if (auto* halt = std::get_if<packages::Halt>(&outcome))
    return record(journal_, id_, Stop::not_started(Phase::failed, halt->reason));
  if (std::holds_alternative<packages::Stopped>(outcome))
    return record(journal_, id_, Stop::not_started(Phase::cancelled, "cancelled_before_launch"));
  {
    auto tx = TRY(Transaction::begin(journal_, TransactionMode::immediate));
    auto snap = TRY(snapshot(journal_, id_));
    if (snap.phase != Phase::prepared) {
      report_launch();
      return {};
    }
    TRY(append_fact(journal_, snap, facts::Started{kest::encoding::Uuid::random().to_string(), ::getpid()}));
    TRY(tx.commit());
  }
  report_launch();
  facts::Exited exited;
  exited.exit_code = 0;
  exited.reason = "packages_solved";
  facts::OutputClosed closed{false, log.excerpt()};
  return finish_facts(journal_, id_, exited, Phase::completed, Fact(closed));
}

// A command whose profile grants packages launches once their environment is installed,
// sealed and unchanged; otherwise it ends before launch with the install's reason.
Result<std::optional<Stop>> Supervisor::install_packages(logs::Log& log) {
  std::optional<Stop> halted;
  auto check = [&]() -> Result<bool> {
    if (!halted) halted = TRY(stop_before_launch());
    return halted.has_value();
  };
  auto outcome = TRY(packages::install(layout_.root.parent_path(), journal_, *profile_.packages, log, check));
  if (halted) return halted;
  if (auto* halt = std::get_if<packages::Halt>(&outcome))
    return std::optional<Stop>(Stop::not_started(Phase::failed, halt->reason));
  if (std::holds_alternative<packages::Stopped>(outcome))
    return std::optional<Stop>(Stop::not_started(Phase::cancelled, "cancelled_before_launch"));
  return std::optional<Stop>();
}

Result<void> Supervisor::launch(logs::Log& log) {
  // The working tree arrives as a descriptor; its path is what the jail confines to.
  std::error_code ec;
  fs::path root = fs::read_symlink("/proc/self/fd/" + std::to_string(kRootFd), ec);
  if (ec || !root.is_absolute()) return record(journal_, id_, Stop::not_started(Phase::failed, "WORKING_TREE_MISSING"));
  fs::path cwd = root;
  if (!command_.cwd.empty()) {
    auto dir = kest::files::open_beneath(kRootFd, command_.cwd, O_RDONLY | O_DIRECTORY);
    if (!dir) return record(journal_, id_, Stop::not_started(Phase::failed, "WORKING_DIRECTORY_MISSING"));
    cwd = root / command_.cwd;
  }
  fs::path scratch = layout_.scratch() / id_;
  TRY(kest::files::ensure_private_directory(scratch));
  TRY(kest::files::ensure_private_directory(scratch / "home"));

  if (const char* url = std::getenv("KSD_EGRESS_URL"); url && *url) profile_.egress_url = url;
  kest::Result<kest::process::Command> command = kest::fail("no command");
  if (profile_.native_agent && !profile_.runtime_setup) {
    // An agent run: the daemon's native-agent mode in place of a shell command.
    bool codex = profile_.native_agent->kind == profiles::RuntimeKind::codex;
    fs::path state = layout_.root.parent_path() / (codex ? "native-agents/codex" : "native-agents/claude-code") /
                     conversation_folder(command_);
    // The installation's grant names its folder; the driver takes the program in it.
    profiles::RuntimeGrant agent = *profile_.native_agent;
    std::error_code folder_ec;
    if (fs::is_directory(agent.root, folder_ec))
      agent.root = (fs::path(agent.root) / profiles::program_of(agent.kind)).string();
    // The run's relay socket, which the manager serves for it, and the output log folder.
    std::optional<fs::path> relay;
    if (const char* socket = std::getenv("KS_GATEWAY_SOCKET"); socket && *socket) relay = fs::path(socket);
    command = native_agent::driver(agent, root, scratch, state, relay, layout_.logs(), profile_);
    if (!command) {
      (void)log.write("The agent could not be prepared: " + command.error().chain() + "\n");
      return record(journal_, id_, Stop::not_started(Phase::failed, reason_of(command.error())));
    }
    command->cwd = root.string();
  } else {
    shell::jail::Extras extras;
    extras.terminal = command_.terminal.has_value();
    command = shell::jail::command_with_profile(root, cwd, scratch, {"/bin/bash", "-c", command_.source}, extras,
                                                profiles::run_profile(command_.profile_id, profile_));
    if (!command) {
      (void)log.write("The command could not be confined: " + command.error().chain() + "\n");
      return record(journal_, id_, Stop::not_started(Phase::failed, "JAIL_UNAVAILABLE"));
    }
  }
  command->grouping = kest::process::Grouping::new_group;

  kest::files::Fd in_read, in_write, out_read, out_write;
  if (command_.terminal) {
    command->pty = true;
    command->fds.clear();
  } else {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return kest::fail_errno("pipe");
    in_read.reset(in[0]);
    in_write.reset(in[1]);
    out_read.reset(out[0]);
    out_write.reset(out[1]);
    command->fds = {{0, in_read.get()}, {1, out_write.get()}, {2, out_write.get()}};
  }
  auto child = kest::process::spawn(*command);
  if (!child) {
    (void)log.write("The command could not start: " + child.error().chain() + "\n");
    return record(journal_, id_, Stop::not_started(Phase::failed, "spawn_failed"));
  }
  in_read.reset();
  out_write.reset();
  int output = command_.terminal ? child->pty().get() : out_read.get();
  int input = command_.terminal ? child->pty().get() : in_write.get();
  if (command_.terminal) {
    winsize size{};
    size.ws_row = static_cast<unsigned short>(command_.terminal->rows);
    size.ws_col = static_cast<unsigned short>(command_.terminal->columns);
    ::ioctl(output, TIOCSWINSZ, &size);
  }
  ::fcntl(output, F_SETFL, ::fcntl(output, F_GETFL) | O_NONBLOCK);
  if (!command_.terminal) ::fcntl(input, F_SETFL, ::fcntl(input, F_GETFL) | O_NONBLOCK);

  started_ms_ = now_ms();
  std::string process_id = kest::encoding::Uuid::random().to_string();
  // "started" is committed without waiting for the disk, so that the manager hears of
  // the launch sooner: a crash of any process keeps it, and it is put on the disk right
  // after the report. The manager does the same before it hands the fact on, so nothing
  // leaves the node that a power loss could take back.
  auto record_started = [&]() -> Result<bool> {
    auto tx = TRY(Transaction::begin(journal_, TransactionMode::immediate));
    auto snap = TRY(snapshot(journal_, id_));
    if (snap.phase != Phase::prepared) return false;
    TRY(append_fact(journal_, snap, facts::Started{process_id, child->pid()}));
    TRY(tx.commit());
    return true;
  };
  TRY(journal_.exec("PRAGMA synchronous=NORMAL"));
  auto recorded = record_started();
  TRY(journal_.exec("PRAGMA synchronous=FULL"));
  if (!TRY(std::move(recorded))) {
    // The manager closed the operation meanwhile (fail_unlaunched): the command goes.
    (void)shell::jail::end_command(*child, kEndGrace);
    report_launch();
    return {};
  }
  report_launch();
  // A failure here leaves the fact to the next FULL commit and to the manager's own sync.
  (void)make_durable(layout_);
  if (!command_.initial_stdin.empty()) pending_.push_back(Pending{0, command_.initial_stdin, 0, false});
  if (!command_.stdin_open) {
    if (command_.terminal) {
      input_closed_ = true;
    } else if (pending_.empty()) {
      in_write.reset();
      input = -1;
      input_closed_ = true;
    } else {
      pending_.back().eof = true;
    }
  }
  auto result = supervise(log, *child, output, input);
  if (!result) {
    // The command must not outlive a supervisor that can no longer watch it.
    (void)child->kill(SIGKILL);
    return result;
  }
  return {};
}

// Tells the launcher to end the run; it exits once the last process of the run is
// gone, so that the outcome is recorded and the scratch folder removed only then.
// A launcher that does not end within the grace is killed with its group.
void Supervisor::kill(kest::process::Child& child, std::string reason, Phase phase) {
  if (killed_) return;
  killed_ = {std::move(reason), phase};
  killed_at_ = std::chrono::steady_clock::now();
  (void)child.signal(kest::platform::sandbox::end_signal);
}

Result<void> Supervisor::mark_applied(const Pending& pending) {
  if (pending.sequence == 0) return {};
  auto stmt = TRY(journal_.prepare(
      "UPDATE input SET state = ?4, written_bytes = ?3 WHERE operation_id = ?1 AND sequence = ?2 "
      "AND state = 'accepted'"));
  TRY(stmt.bind_all(id_, pending.sequence, static_cast<int64_t>(pending.written),
                    pending.dropped ? "abandoned" : "applied"));
  return stmt.run();
}

Result<void> Supervisor::poll_journal(kest::process::Child& child, int input) {
  auto snap = TRY(snapshot(journal_, id_));
  if (snap.cancel_requested || cancel_) kill(child, "cancelled", Phase::cancelled);
  // The reasons in the words the receipts carry: the lease, the hard deadline, the
  // command's own time budget.
  if (TRY(lease_expired(journal_, id_, std::chrono::system_clock::now())))
    kill(child, "lease_or_deadline_expired", Phase::timed_out);
  int64_t now = now_ms();
  int64_t limit = started_ms_ + static_cast<int64_t>(command_.max_runtime_ms);
  if (now >= command_.deadline_unix_ms) kill(child, "hard_deadline_expired", Phase::timed_out);
  if (now >= limit) kill(child, "timed_out", Phase::timed_out);
  if (!command_.stdin_open || input_closed_ || input < 0) return {};

  auto ctl = TRY(journal_.prepare("SELECT epoch FROM controllers WHERE operation_id = ?1"));
  TRY(ctl.bind(1, id_));
  if (!TRY(ctl.step())) return {};
  int64_t epoch = ctl.column_int64(0);
  auto rows = TRY(journal_.prepare(
      "SELECT sequence, action FROM input WHERE operation_id = ?1 AND epoch = ?2 AND state = 'accepted' "
      "AND sequence > ?3 ORDER BY sequence"));
  TRY(rows.bind_all(id_, epoch, taken_sequence_));
  while (TRY(rows.step())) {
    int64_t sequence = rows.column_int64(0);
    auto action = TRY(input_action_from_json(TRY(kest::json::parse(rows.column_text(1)))));
    taken_sequence_ = sequence;
    if (const auto* write = std::get_if<actions::Write>(&action)) {
      pending_.push_back(Pending{sequence, write->bytes, 0, write->eof});
      if (write->eof) break;
    } else {
      const auto& size = std::get<actions::Resize>(action).size;
      winsize ws{};
      ws.ws_row = static_cast<unsigned short>(size.rows);
      ws.ws_col = static_cast<unsigned short>(size.columns);
      ::ioctl(input, TIOCSWINSZ, &ws);
      pending_.push_back(Pending{sequence, "", 0, false});
    }
  }
  return {};
}

Result<void> Supervisor::supervise(logs::Log& log, kest::process::Child& child, int output, int input) {
  std::optional<kest::process::ExitStatus> status;
  bool output_open = true;
  auto last_poll = std::chrono::steady_clock::now() - kJournalPoll;
  std::chrono::steady_clock::time_point drain_deadline{};
  char buffer[65536];

  while (output_open || !status) {
    auto now = std::chrono::steady_clock::now();
    if (!status && now - last_poll >= kJournalPoll) {
      TRY(poll_journal(child, input));
      last_poll = now;
    }
    if (!status && killed_ && now - killed_at_ >= kEndGrace) (void)child.kill(SIGKILL);
    // Finished writes (and resizes) are marked applied; an end closes the command's input.
    while (!pending_.empty() && (pending_.front().dropped || pending_.front().written == pending_.front().bytes.size())) {
      TRY(mark_applied(pending_.front()));
      bool eof = pending_.front().eof;
      pending_.pop_front();
      if (eof && input >= 0 && !command_.terminal) {
        ::close(input);
        input = -1;
        input_closed_ = true;
      }
    }
    if (status && now >= drain_deadline) break;

    pollfd fds[4];
    int count = 0;
    int out_index = -1, in_index = -1, pid_index = -1, control_index = -1;
    if (output_open) fds[out_index = count++] = {output, POLLIN, 0};
    if (!status && input >= 0 && !pending_.empty()) fds[in_index = count++] = {input, POLLOUT, 0};
    if (!status) fds[pid_index = count++] = {child.pidfd(), POLLIN, 0};
    if (!status && control_open_) fds[control_index = count++] = {kControlFd, POLLIN, 0};
    int wait = static_cast<int>(kJournalPoll.count());
    if (status) wait = std::max<int>(1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                             drain_deadline - now).count()));
    int ready = ::poll(fds, count, wait);
    if (ready < 0 && errno != EINTR) return kest::fail_errno("poll");
    if (ready <= 0) continue;

    if (out_index >= 0 && fds[out_index].revents) {
      ssize_t n = ::read(output, buffer, sizeof buffer);
      if (n > 0) {
        TRY(log.write(std::string_view(buffer, static_cast<size_t>(n))));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        output_open = false;  // the end, or EIO once a terminal's last holder is gone
      }
    }
    if (in_index >= 0 && fds[in_index].revents) {
      auto& front = pending_.front();
      if (fds[in_index].revents & (POLLERR | POLLHUP)) {
        front.dropped = true;  // the command closed its input
      } else {
        ssize_t n = ::write(input, front.bytes.data() + front.written, front.bytes.size() - front.written);
        if (n > 0) front.written += static_cast<size_t>(n);
        else if (n < 0 && errno == EPIPE) front.dropped = true;
      }
    }
    if (control_index >= 0 && fds[control_index].revents) {
      auto control = read_control(kControlFd, std::chrono::milliseconds(100));
      if (!control || !*control) {
        control_open_ = false;  // the manager is gone (or spoke nonsense): the run goes on
      } else if (**control == Control::cancel) {
        cancel_ = true;
        kill(child, "cancelled", Phase::cancelled);
      }
    }
    if (pid_index >= 0 && fds[pid_index].revents) {
      status = TRY(child.wait());
      // What the command left behind in its group goes with it.
      ::killpg(child.pid(), SIGKILL);
      drain_deadline = std::chrono::steady_clock::now() + kDrainWait;
    }
  }

  facts::Exited exited;
  exited.exit_code = status->code;
  exited.signal = status->signal;
  Phase phase;
  if (killed_) {
    exited.reason = killed_->first;
    phase = killed_->second;
  } else {
    // Any end of the command's own, by exit or by a signal it got.
    exited.reason = "exited";
    phase = status->code && *status->code == 0 ? Phase::completed : Phase::failed;
  }
  facts::OutputClosed closed{output_open, log.excerpt()};
  return finish_facts(journal_, id_, exited, phase, Fact(closed));
}

}  // namespace

Result<void> worker_main(const fs::path& state_dir, std::string_view operation_id) {
  auto parsed = kest::encoding::Uuid::parse(operation_id);
  if (!parsed || parsed->to_string() != operation_id) return code("INVALID_OPERATION_ID");
  ::signal(SIGPIPE, SIG_IGN);
  for (int fd : {kControlFd, kRootFd, kTreeLockFd, kLifelineFd}) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) return code("INVALID_SUPERVISOR_DESCRIPTORS");
    ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  Layout layout{state_dir / "processes"};
  TRY_CONTEXT("the process manager's folder", kest::files::check_private_directory(layout.root));
  auto lock = TRY(kest::files::FileLock::try_acquire(layout.supervisor_lock(operation_id)));
  if (!lock) return code("PROCESS_SUPERVISOR_ALREADY_RUNNING");
  auto journal = TRY(open_journal(layout, false));
  auto command = TRY(load_command(journal, operation_id));
  auto profile = TRY(load_profile(journal, operation_id));
  Supervisor supervisor(journal, layout, std::string(operation_id), std::move(command), std::move(profile));
  return supervisor.run();
}

}  // namespace ksd::processes::worker
