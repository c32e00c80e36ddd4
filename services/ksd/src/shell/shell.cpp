// The shell runner and the jail-command mode body.
#include "shell/shell.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "base/files/beneath.h"
#include "base/files/temporary_directory.h"
#include "base/process/child.h"
#include "jail/jail.h"
#include "ksfs/codes.h"

extern char** environ;

namespace ksd::shell {
namespace {

using namespace std::chrono_literals;
using kest::files::Fd;
using Clock = std::chrono::steady_clock;

// Limits how long jail_command waits for the whole request, length and body together.
constexpr auto request_deadline = 30s;
// How long past the command's own limit the parent waits for the child's answer.
constexpr auto answer_margin = 30s;
// Limits the wait for a child to be reaped, after a kill as well as after a normal end.
constexpr auto reap_deadline = 5s;

kest::Error invalid_command() { return kest::Error::with_code("INVALID_COMMAND"); }
kest::Error jail_unavailable() { return kest::Error::with_code("JAIL_UNAVAILABLE"); }

int millis(Clock::duration d) {
  return int(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

// Reads exactly `size` bytes before the deadline.
bool read_exact(int fd, char* out, size_t size, Clock::time_point deadline) {
  while (size > 0) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, millis(deadline - Clock::now())) <= 0) return false;
    ssize_t got = ::read(fd, out, size);
    if (got < 0 && errno == EINTR) continue;
    // An end of input before all the bytes have come is a failure, so a cut-off request is never
    // parsed.
    if (got <= 0) return false;
    out += got;
    size -= size_t(got);
  }
  return true;
}

// Goes on after short writes, since a pipe may take only part of a large message at once.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    bytes.remove_prefix(size_t(put));
  }
  return true;
}

// Both ends close on exec, so a spawned process gets only the ends listed in its fds. A stray copy
// of a write end would keep the reader from ever seeing the end of the stream.
struct Pipe {
  Fd read, write;
  static kest::Result<Pipe> make() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return kest::fail_errno("pipe");
    return Pipe{Fd(fds[0]), Fd(fds[1])};
  }
};

// The exit code -1 marks a run without an exit code of its own.
WorkingTreeExecutionResult interrupted(std::string reason) {
  WorkingTreeExecutionResult result;
  result.set_exit_code(-1);
  result.set_interruption_reason(std::move(reason));
  return result;
}

}  // namespace

// Run by execute before it spawns anything and again by jail_command on what it received, so
// run_pinned can count on a program name and a positive timeout. Only the first word must not be
// empty; later empty arguments pass. The total counts the bytes of the words alone: "ls" and "-l"
// make 4.
kest::Result<void> validate(const ExecuteWorkingTree& request) {
  if (request.argv_size() < 1 || size_t(request.argv_size()) > max_argv_entries || request.argv(0).empty())
    return kest::fail(invalid_command());
  size_t total = 0;
  for (const std::string& word : request.argv()) {
    total += word.size();
    // Arguments reach a program as NUL-terminated strings, so a word holding a NUL would be cut
    // short there.
    if (word.find('\0') != std::string::npos) return kest::fail(invalid_command());
  }
  if (total > max_argv_bytes) return kest::fail(invalid_command());
  if (request.timeout_ms() < 1 || request.timeout_ms() > max_timeout_ms) return kest::fail(invalid_command());
  // The one protected-name check of working folders: no `.git` or the like.
  if (!request.cwd().empty() && !ksfs::command_path(request.cwd())) return kest::fail(invalid_command());
  return {};
}

// Gives back a result in every case: a failure to set up the jail becomes the interruption
// "jail_failed" with the cause in stderr. The caller must already have checked cwd through the
// root. A negative `stopped` means no stop signal, as poll skips negative descriptors.
WorkingTreeExecutionResult run_pinned(const root::Root& root, const std::filesystem::path& cwd,
                                      const ExecuteWorkingTree& request, std::chrono::milliseconds timeout,
                                      int stopped) {
  auto failed = [](std::string why) {
    WorkingTreeExecutionResult result = interrupted("jail_failed");
    result.set_stderr(why);
    return result;
  };
  auto scratch_dir = kest::files::TemporaryDirectory::create("kest-tree-command-");
  if (!scratch_dir) return failed(scratch_dir.error().chain());
  std::error_code ec;
  auto scratch = std::filesystem::canonical(scratch_dir->path(), ec);
  if (ec || !std::filesystem::create_directory(scratch / "home", ec)) return failed("scratch folder");
  std::vector<std::string> words(request.argv().begin(), request.argv().end());
  auto command = jail::command_with_profile(root.path(), cwd, scratch, words, {},
                                            jail::RunProfile{"working-tree", {}, {}, {}, {}});
  if (!command) return failed(command.error().chain());
  auto out = Pipe::make();
  auto err = Pipe::make();
  Fd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!out || !err || !null) return failed("pipes");
  command->fds = {{0, null.get()}, {1, out->write.get()}, {2, err->write.get()}};
  command->grouping = kest::process::Grouping::new_group;
  auto child = kest::process::spawn(*command);
  if (!child) return failed(child.error().chain());
  // Our copies of the write ends must go, or the reads would never reach the end of the output
  // once the command has finished.
  out->write.reset();
  err->write.reset();

  WorkingTreeExecutionResult result;
  std::string kept[2];
  bool open[2] = {true, true};
  bool exited = false;
  auto deadline = Clock::now() + timeout;
  char buffer[16384];
  std::string reason;
  // The exit alone does not end the loop: both streams must also end, so output still in the pipes
  // is read. A background process that keeps a stream open therefore holds the loop until the
  // deadline.
  while (open[0] || open[1] || !exited) {
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
      result.set_timed_out(true);
      break;
    }
    pollfd p[4] = {{out->read.get(), short(open[0] ? POLLIN : 0), 0},
                   {err->read.get(), short(open[1] ? POLLIN : 0), 0},
                   {child->pidfd(), short(exited ? 0 : POLLIN), 0},
                   {stopped, short(stopped >= 0 ? POLLIN : 0), 0}};
    int ready = ::poll(p, 4, millis(left));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    // A hangup is the expected signal, but a byte sent after the request counts as a stop too.
    if (p[3].revents & (POLLIN | POLLHUP | POLLERR)) {
      reason = "cancelled";
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(p[i].fd, buffer, sizeof buffer);
      if (got <= 0) {
        open[i] = false;
        continue;
      }
      // Output past the limit is still read and dropped, so the command does not block on a full
      // pipe. With 10 bytes of room and 30 read, 10 are kept and the result is marked truncated; a
      // read that fills the room exactly is not.
      size_t room = max_stream_bytes - std::min(max_stream_bytes, kept[i].size());
      kept[i].append(buffer, std::min(room, size_t(got)));
      if (size_t(got) > room) result.set_output_truncated(true);
    }
    if (p[2].revents & POLLIN) exited = true;
  }
  if (result.timed_out() || !reason.empty()) (void)child->kill(SIGKILL);
  auto status = child->wait_for(reap_deadline);
  result.set_stdout(kept[0]);
  result.set_stderr(kept[1]);
  result.set_exit_code(-1);
  // A real exit code is reported only when the command ended by itself with one. After a timeout
  // or a cancel it stays -1, while the output gathered so far is kept.
  if (status && *status && (*status)->code && !result.timed_out() && reason.empty())
    result.set_exit_code(*(*status)->code);
  if (!reason.empty()) result.set_interruption_reason(reason);
  return result;
}

// Reads a request from standard input as a 4-byte length and that many bytes, runs it, and writes
// the bare result to standard output. The result has no length of its own: execute reads until
// this process closes the pipe.
kest::Result<void> jail_command(const std::filesystem::path& tree) {
  for (int fd : {lease_descriptor, root_descriptor}) {
    // Keeps the lease and root descriptors from passing to the command through exec. It also fails
    // when either one was not handed over.
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0)
      return kest::fail(kest::Error::with_code("INVALID_COMMAND_LEASE"));
  }
  auto deadline = Clock::now() + request_deadline;
  uint32_t length = 0;
  if (!read_exact(STDIN_FILENO, reinterpret_cast<char*>(&length), sizeof length, deadline))
    return kest::fail(invalid_command());
  // Checked before the buffer is made, so the length alone cannot cause a large allocation.
  if (length > max_request_bytes) return kest::fail(invalid_command());
  std::string bytes(length, '\0');
  if (!read_exact(STDIN_FILENO, bytes.data(), length, deadline)) return kest::fail(invalid_command());
  ExecuteWorkingTree request;
  if (!request.ParseFromString(bytes)) return kest::fail(invalid_command());
  TRY(validate(request));

  WorkingTreeExecutionResult result;
  auto root = root::Root::open(tree, Fd(root_descriptor));
  kest::Result<std::filesystem::path> cwd = root ? root->folder(request.cwd()) : kest::fail(root.error());
  if (!root || !cwd) {
    // A changed folder is an answer, not a failure of this mode: the process still exits 0 and
    // execute returns the reason to its caller, not JAIL_UNAVAILABLE.
    result = interrupted("working_directory_changed");
  } else {
    // The parent closing our standard input is the stop signal.
    result = run_pinned(*root, *cwd, request, std::chrono::milliseconds(request.timeout_ms()), STDIN_FILENO);
  }
  std::string encoded;
  if (!result.SerializeToString(&encoded)) return kest::fail("encoding the result");
  if (!write_all(STDOUT_FILENO, encoded)) return kest::fail_errno("writing the result");
  return {};
}

// Runs this same executable again as jail-command, sends it the request and waits for its answer.
// root_fd and lease_fd are only lent to the call. A command that fails or times out is still a
// result; an error means that the request was refused or no usable answer came.
kest::Result<WorkingTreeExecutionResult> execute(const std::filesystem::path& root, int root_fd,
                                                 const ExecuteWorkingTree& request, int lease_fd,
                                                 Stop& stop) {
  TRY(validate(request));
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return kest::fail(jail_unavailable());
  auto in = TRY(Pipe::make());
  auto out = TRY(Pipe::make());
  Fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!null) return kest::fail_errno("/dev/null");

  kest::process::Command command;
  command.program = self.string();
  command.args = {"jail-command", "--root", root.string()};
  for (char** e = environ; e && *e; ++e) {
    std::string_view item(*e);
    // Splits at the first equals sign, so "A=b=c" gives the name A and the value "b=c". Entries
    // without one are left out.
    auto eq = item.find('=');
    if (eq != std::string_view::npos) command.env.emplace_back(item.substr(0, eq), item.substr(eq + 1));
  }
  command.fds = {{0, in.read.get()},
                 {1, out.write.get()},
                 {2, null.get()},
                 {root_descriptor, root_fd},
                 {lease_descriptor, lease_fd}};
  command.grouping = kest::process::Grouping::new_group;
  auto child = kest::process::spawn(command);
  if (!child) return kest::fail(jail_unavailable());
  in.read.reset();
  out.write.reset();

  std::string encoded;
  if (!request.SerializeToString(&encoded)) return kest::fail("encoding the request");
  // Sent in the machine's own byte order, which suits both ends because they are the same program
  // on one machine.
  uint32_t length = uint32_t(encoded.size());
  bool sent =
      write_all(in.write.get(), std::string_view(reinterpret_cast<const char*>(&length), sizeof length)) &&
      write_all(in.write.get(), encoded);
  // From here closing the child's standard input stops the command.
  stop.hold(std::move(in.write));

  std::string answer;
  // The child enforces the command's timeout itself; the margin leaves it time to report that. A
  // timeout of 1000 ms gives 31 seconds here.
  auto deadline = Clock::now() + std::chrono::milliseconds(request.timeout_ms()) + answer_margin;
  char buffer[16384];
  bool complete = false;
  while (sent && Clock::now() < deadline) {
    pollfd p{out.read.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, millis(deadline - Clock::now()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    ssize_t got = ::read(out.read.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      complete = got == 0;
      break;
    }
    // An answer over the limit is given up whole, since a cut-off message could not be decoded
    // reliably.
    if (answer.size() + size_t(got) > max_result_bytes) break;
    answer.append(buffer, size_t(got));
  }
  if (!complete) (void)child->kill(SIGKILL);
  auto status = child->wait_for(reap_deadline);
  // Comes after the wait: had the child's standard input closed earlier, run_pinned would have
  // taken it for a stop.
  stop.release();
  // Even a fully read answer is dropped unless the child also exited with success in time.
  if (!complete || !status || !*status || !(*status)->success()) return kest::fail(jail_unavailable());
  WorkingTreeExecutionResult result;
  if (!result.ParseFromString(answer))
    return kest::fail("failed to decode the working-tree execution result");
  return result;
}

}  // namespace ksd::shell
