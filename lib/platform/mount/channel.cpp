/*
 * Mounts and unmounts drive file systems by running helper programs and turning their outcome into
 * errors. Both directions go through one runner, which collects the helper's output, enforces a
 * time limit and reaps the child. A mount request passes a URL and a folder to the given program;
 * a journal request is the same call on a throwaway folder. Ejecting consults the mount table
 * before and after fusermount3, so success there means the drive is gone from that point as well
 * as a clean exit.
 */
#include "platform/mount/channel.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "base/encoding/uuid.h"
#include "base/files/fd.h"
#include "base/process/child.h"
#include "platform/mount/mountinfo.h"

extern char** environ;

namespace kest::platform::mount {
namespace {

using files::Fd;
using Clock = std::chrono::steady_clock;

// Bounds the helper output kept for an error message; drain reads and discards the rest.
constexpr size_t kWordsLimit = 4096;
constexpr auto kKillGrace = std::chrono::seconds(5);

// Inherited variables named in `extra` are left out before `extra` is appended, so the child does
// not see both an old and a new value. Entries without '=' are dropped.
std::vector<std::pair<std::string, std::string>> environment(
    const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::pair<std::string, std::string>> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string name = entry.substr(0, eq);
    bool replaced = false;
    for (const auto& [key, value] : extra) replaced = replaced || key == name;
    if (!replaced) env.emplace_back(std::move(name), entry.substr(eq + 1));
  }
  for (const auto& entry : extra) env.push_back(entry);
  return env;
}

// Output of nothing but spaces and newlines becomes empty, which lets callers put their own words
// in its place.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  size_t start = 0;
  while (start < text.size() && (text[start] == '\n' || text[start] == ' ')) ++start;
  return text.substr(start);
}

// Reads what the pipe holds now (it never blocks) into `words`, up to the limit.
void drain(int fd, std::string& words) {
  char buffer[1024];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end of the pipe; a negative result is normally EAGAIN, meaning it is empty for
    // now.
    if (n <= 0) return;
    // Appends no more than the room left: with 4000 bytes held and 1024 read, 96 are kept. Reading
    // goes on at the limit so that a talkative child does not stall on a full pipe.
    words.append(buffer, static_cast<size_t>(std::min<size_t>(n, kWordsLimit - std::min(words.size(), kWordsLimit))));
  }
}

struct Ran {
  process::ExitStatus status;
  std::string words;
  // Stays true even if the program exits with success after SIGTERM.
  bool timed_out = false;
};

// Runs a command with its output collected, waiting at most `timeout` before SIGTERM and
// the grace after it before SIGKILL. The output is read only while the program itself
// runs: a server it leaves behind may keep the pipe open.
Result<Ran> run(process::Command command, std::chrono::milliseconds timeout) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) return fail_errno("pipe");
  Fd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  // Standard output and error share one pipe, so an error message may come from either.
  command.fds = {{0, 0}, {1, write_end.get()}, {2, write_end.get()}};
  auto child = TRY(process::spawn(command));
  // The parent's copy must be closed, or the pipe would never report a hang-up.
  write_end.reset();
  Ran ran;
  const auto deadline = Clock::now() + timeout;
  bool terminated = false;
  bool pipe_open = true;
  for (;;) {
    // With a 30 second timeout, SIGTERM goes out at 30 seconds and SIGKILL at 35.
    auto limit = terminated ? deadline + kKillGrace : deadline;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now()).count();
    if (left <= 0) {
      if (!terminated) {
        ran.timed_out = true;
        (void)child.signal(SIGTERM);
        terminated = true;
        continue;
      }
      (void)child.kill(SIGKILL);
      break;
    }
    // The pidfd becomes readable when the child exits. A descriptor of -1 makes poll skip the pipe
    // once it has closed.
    pollfd p[2] = {{child.pidfd(), POLLIN, 0}, {pipe_open ? read_end.get() : -1, POLLIN, 0}};
    // Waits at most a second per round, which also keeps a long timeout within the range of int.
    int n = ::poll(p, 2, static_cast<int>(std::min<int64_t>(left, 1000)));
    if (n < 0 && errno != EINTR) return fail_errno("poll");
    if (p[1].revents & POLLIN) drain(read_end.get(), ran.words);
    // A hang-up is reported on every poll, so leaving the pipe in the set would spin the loop
    // until the child exits. While data is still readable, draining comes first.
    if ((p[1].revents & (POLLHUP | POLLERR)) && !(p[1].revents & POLLIN)) pipe_open = false;
    if (p[0].revents & POLLIN) break;
  }
  // Reached after a normal exit and after SIGKILL alike, so the child is reaped either way.
  ran.status = TRY(child.wait());
  // Picks up what was written between the last poll and the exit. The pipe is non-blocking, so a
  // server that still holds it cannot stall this.
  drain(read_end.get(), ran.words);
  ran.words = trimmed(std::move(ran.words));
  return ran;
}

// fusermount3 by absolute path, never looked up in a PATH.
std::string fusermount() {
  // When none is executable the first path is returned anyway, and the failure shows up when the
  // command is run.
  for (const char* path : {"/usr/bin/fusermount3", "/bin/fusermount3", "/usr/local/bin/fusermount3"})
    if (::access(path, X_OK) == 0) return path;
  return "/usr/bin/fusermount3";
}

// Makes "/mnt/a/../drive/" and "/mnt/drive" compare equal. It works on the text alone and makes no
// file call on the mount point, and "/" keeps its slash.
std::string normal(const std::filesystem::path& point) {
  std::string text = point.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

Result<void> request(const MountRequest& request) {
  // Only an absolute path to an executable file starts: never a name looked up in PATH.
  struct stat st {};
  if (!request.program.is_absolute()) return fail(Error(std::string(kNoExtension)).set_errno(ENOENT));
  if (::stat(request.program.c_str(), &st) != 0) return fail(Error(std::string(kNoExtension)).set_errno(errno));
  if (!S_ISREG(st.st_mode) || ::access(request.program.c_str(), X_OK) != 0)
    return fail(Error(std::string(kNoExtension)).set_errno(EACCES));
  process::Command command;
  command.program = request.program.string();
  command.args = {request.url, request.point.string()};
  if (request.read_only) {
    command.args.push_back("-o");
    command.args.push_back("ro");
  }
  command.env = environment(request.env);
  auto ran = run(std::move(command), request.timeout);
  // A failure to run the program at all looks to the caller like a missing program: same message,
  // with the underlying errno where there is one and ENOENT otherwise.
  if (!ran) return fail(Error(std::string(kNoExtension)).set_errno(ran.error().sys_errno() ? ran.error().sys_errno() : ENOENT));
  // Must precede the exit status check: a program ended by a signal gets ETIMEDOUT, while one that
  // exits with a failure gets ECANCELED.
  if (ran->timed_out || ran->status.signal) {
    std::string words = ran->words.empty() ? "the drive file system did not finish the mount" : ran->words;
    return fail(Error(std::move(words)).set_errno(ETIMEDOUT));
  }
  if (!ran->status.success()) {
    std::string words = ran->words.empty() ? "the drive file system refused the mount: " + ran->status.describe()
                                           : ran->words;
    return fail(Error(std::move(words)).set_errno(ECANCELED));
  }
  return {};
}

Result<void> ask(const JournalRequest& journal) {
  std::filesystem::path temp = journal.temp;
  if (temp.empty()) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // A relative or empty XDG_RUNTIME_DIR is ignored in favour of /tmp.
    temp = runtime != nullptr && runtime[0] == '/' ? std::filesystem::path(runtime) : std::filesystem::path("/tmp");
  }
  std::string id = encoding::Uuid::random().to_string();
  for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::filesystem::path folder = temp / ("ksfs-request-" + id);
  // Never the parents: the temporary folder must stand already.
  if (::mkdir(folder.c_str(), 0700) != 0) return fail_errno("create " + folder.string());
  MountRequest mount;
  mount.program = journal.program;
  mount.url = journal.url;
  mount.point = folder;
  mount.env = journal.env;
  mount.timeout = journal.timeout;
  // The result is held until the folder has been removed, on success and failure alike. rmdir
  // deletes nothing but an empty folder, and its own failure does not change the answer.
  auto result = request(mount);
  (void)::rmdir(folder.c_str());
  return result;
}

// Returns the first entry in mount table order whose source and type both match; an empty optional
// means not mounted, which is distinct from failing to read the table.
Result<std::optional<std::filesystem::path>> find(std::string_view source, std::string_view type) {
  auto all = TRY(mounts());
  for (const auto& m : all)
    if (m.source == source && m.type == type) return std::optional<std::filesystem::path>(m.point);
  return std::optional<std::filesystem::path>();
}

Result<void> eject(std::string_view source, const std::filesystem::path& point, Unmount how, std::string_view type) {
  auto mounted = TRY(find(source, type));
  // Refuses before running anything unless this very source is mounted at the point, so another
  // file system there is not unmounted by mistake.
  if (!mounted || normal(*mounted) != normal(point))
    return fail(Error::from_errno("the drive is not mounted at " + point.string(), EINVAL));
  process::Command command;
  command.program = fusermount();
  command.args = {"-u"};
  // "-z" asks for a lazy unmount, which detaches the mount point even while files on it are in
  // use.
  if (how == Unmount::forced) command.args.push_back("-z");
  command.args.push_back(normal(point));
  command.env = environment({});
  auto ran = TRY(run(std::move(command), std::chrono::seconds(30)));
  if (!ran.status.success()) {
    std::string words = ran.words.empty() ? "fusermount3 " + ran.status.describe() : ran.words;
    return fail(Error("unmount " + point.string() + ": " + words).set_errno(EBUSY));
  }
  // A zero exit status is not taken as proof; the mount table is read again.
  auto still = TRY(find(source, type));
  if (still && normal(*still) == normal(point))
    return fail(Error::from_errno("the drive is still mounted at " + point.string(), EBUSY));
  return {};
}

}  // namespace kest::platform::mount
