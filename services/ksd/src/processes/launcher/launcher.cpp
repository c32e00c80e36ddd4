#include "processes/launcher/launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace ksd::processes::launcher {

namespace {

constexpr size_t kMessageLimit = 64 * 1024;
constexpr size_t kFdLimit = 16;
// Received descriptors are first moved above every number a supervisor is given.
constexpr int kParking = 400;

std::mutex current_mutex;
std::shared_ptr<Launcher> current_launcher;

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Strings are written as their length (4 bytes) and bytes.
void put(std::string& out, std::string_view text) {
  uint32_t n = static_cast<uint32_t>(text.size());
  out.append(reinterpret_cast<const char*>(&n), sizeof n);
  out.append(text);
}
bool get(std::string_view& in, std::string& out) {
  uint32_t n = 0;
  if (in.size() < sizeof n) return false;
  std::memcpy(&n, in.data(), sizeof n);
  in.remove_prefix(sizeof n);
  if (in.size() < n) return false;
  out.assign(in.substr(0, n));
  in.remove_prefix(n);
  return true;
}

ssize_t send_with_fds(int socket, const std::string& bytes, const std::vector<int>& fds) {
  iovec io{const_cast<char*>(bytes.data()), bytes.size()};
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  std::vector<char> control(CMSG_SPACE(sizeof(int) * std::max<size_t>(fds.size(), 1)));
  if (!fds.empty()) {
    msg.msg_control = control.data();
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  }
  ssize_t n;
  do n = ::sendmsg(socket, &msg, MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  return n;
}

// One message and its descriptors (close-on-exec); 0 at the end of the socket.
ssize_t receive_with_fds(int socket, std::string& bytes, std::vector<int>& fds) {
  bytes.assign(kMessageLimit, '\0');
  iovec io{bytes.data(), bytes.size()};
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  std::vector<char> control(CMSG_SPACE(sizeof(int) * kFdLimit));
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  ssize_t n;
  do n = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC);
  while (n < 0 && errno == EINTR);
  fds.clear();
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    std::vector<int> got(count);
    std::memcpy(got.data(), CMSG_DATA(c), count * sizeof(int));
    fds.insert(fds.end(), got.begin(), got.end());
  }
  if (n < 0 || (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC))) {
    for (int fd : fds) ::close(fd);
    fds.clear();
    return n < 0 ? -1 : -2;
  }
  bytes.resize(static_cast<size_t>(n));
  return n;
}

// A launch request: the state directory, the operation, the descriptors' numbers in
// the supervisor and its environment.
struct Parsed {
  std::string state_dir, operation_id;
  std::vector<int> targets;
  std::vector<std::string> env;
};

bool parse(std::string_view in, Parsed& out) {
  std::string count_text;
  bool ok = get(in, out.state_dir) && get(in, out.operation_id) && get(in, count_text);
  size_t count = ok ? std::strtoul(count_text.c_str(), nullptr, 10) : 0;
  for (size_t i = 0; ok && i < count; ++i) {
    std::string target;
    ok = get(in, target);
    out.targets.push_back(std::atoi(target.c_str()));
  }
  while (ok && !in.empty()) {
    std::string entry;
    ok = get(in, entry);
    out.env.push_back(std::move(entry));
  }
  return ok;
}

// What a supervisor does before it knows its operation: default signals, nothing
// blocked, a session of its own.
void prepare_supervisor() {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
  if (::setsid() < 0) ::_exit(127);
}

// In the new supervisor: its descriptors at their numbers, nothing else open, its
// environment; then the body.
[[noreturn]] void become_supervisor(Body body, const Parsed& request, const std::vector<int>& fds) {
  std::vector<int> parked;
  for (int fd : fds) {
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, kParking);
    if (moved < 0) ::_exit(127);
    parked.push_back(moved);
  }
  const auto& targets = request.targets;
  for (size_t i = 0; i < targets.size(); ++i)
    if (::dup2(parked[i], targets[i]) < 0) ::_exit(127);
  // Every other descriptor closes, a range at a time between the kept ones.
  std::vector<int> kept = targets;
  std::sort(kept.begin(), kept.end());
  unsigned next = 0;
  for (int t : kept) {
    if (t < 0 || static_cast<unsigned>(t) < next) continue;
    if (static_cast<unsigned>(t) > next) ::close_range(next, static_cast<unsigned>(t) - 1, 0);
    next = static_cast<unsigned>(t) + 1;
  }
  ::close_range(next, ~0U, 0);
  ::clearenv();
  for (const auto& entry : request.env) ::putenv(const_cast<char*>(entry.c_str()));
  ::_exit(body(request.state_dir, request.operation_id));
}

// A supervisor forked ahead of its request, so that a launch costs no fork: it waits
// on its channel for one request (the daemon's message and descriptors, passed on) and
// ends without one when the server's end closes.
struct Spare {
  pid_t pid = -1;
  int channel = -1;
};

Spare fork_spare(Body body, int socket) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return {};
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pair[0]);
    ::close(pair[1]);
    return {};
  }
  if (pid == 0) {
    ::close(socket);
    ::close(pair[0]);
    prepare_supervisor();
    std::string bytes;
    std::vector<int> fds;
    ssize_t n;
    do n = receive_with_fds(pair[1], bytes, fds);
    while (n == -1 && errno == EINTR);
    Parsed request;
    if (n <= 0 || !parse(bytes, request) || request.targets.size() != fds.size()) ::_exit(0);
    become_supervisor(body, request, fds);
  }
  ::close(pair[1]);
  return Spare{pid, pair[0]};
}

// Reaps the supervisors that have ended.
void reap() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

[[noreturn]] void server(Body body, int socket) {
  ::signal(SIGPIPE, SIG_IGN);
  // The daemon's standard input and output are not the server's to hold open.
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::close(null);
  }
  Spare spare = fork_spare(body, socket);
  for (;;) {
    pollfd p{socket, POLLIN, 0};
    int ready = ::poll(&p, 1, 1000);
    reap();
    if (ready <= 0) continue;
    std::string bytes;
    std::vector<int> fds;
    ssize_t n = receive_with_fds(socket, bytes, fds);
    if (n == 0) ::_exit(0);
    if (n < 0) continue;
    Parsed request;
    bool ok = parse(bytes, request);
    std::string answer;
    std::vector<int> answer_fds;
    bool used_spare = false;
    if (!ok || request.targets.size() != fds.size()) {
      put(answer, "invalid launch request");
    } else {
      pid_t pid = -1;
      // The spare takes the request when it is still there; else a fork now.
      if (spare.pid > 0 && send_with_fds(spare.channel, bytes, fds) == static_cast<ssize_t>(bytes.size())) {
        pid = spare.pid;
        used_spare = true;
      } else {
        // A spare that is gone is replaced after this launch.
        if (spare.channel >= 0) ::close(spare.channel);
        spare = Spare{};
        pid = ::fork();
        if (pid == 0) {
          ::close(socket);
          prepare_supervisor();
          become_supervisor(body, request, fds);
        }
      }
      if (pid < 0) {
        put(answer, std::string("fork: ") + std::strerror(errno));
      } else {
        int pidfd = pidfd_open(pid);
        put(answer, "");
        put(answer, std::to_string(pid));
        if (pidfd >= 0) answer_fds.push_back(pidfd);
      }
    }
    for (int fd : fds) ::close(fd);
    (void)send_with_fds(socket, answer, answer_fds);
    for (int fd : answer_fds) ::close(fd);
    // The next spare is forked once the answer is out.
    if (used_spare || spare.pid <= 0) {
      if (spare.channel >= 0) ::close(spare.channel);
      spare = fork_spare(body, socket);
    }
  }
}

}  // namespace

kest::Result<std::shared_ptr<Launcher>> Launcher::serve(Body body) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return kest::fail_errno("socketpair");
  kest::files::Fd ours(pair[0]), theirs(pair[1]);
  pid_t pid = ::fork();
  if (pid < 0) return kest::fail_errno("fork the supervisor launcher");
  if (pid == 0) {
    ours.reset();
    // Its own process group: a signal to the daemon's group leaves it alone, and it
    // ends on its own when the daemon's end closes.
    ::setpgid(0, 0);
    server(body, theirs.get());
  }
  theirs.reset();
  return std::make_shared<Launcher>(std::move(ours), pid);
}

kest::Result<Launched> Launcher::launch(const Request& request) {
  if (request.fds.size() > kFdLimit) return kest::fail("too many descriptors for a supervisor");
  std::string bytes;
  put(bytes, request.state_dir);
  put(bytes, request.operation_id);
  put(bytes, std::to_string(request.fds.size()));
  std::vector<int> fds;
  for (const auto& [target, fd] : request.fds) {
    put(bytes, std::to_string(target));
    fds.push_back(fd);
  }
  for (const auto& [name, value] : request.env) put(bytes, name + "=" + value);
  if (bytes.size() > kMessageLimit) return kest::fail("launch request too long");
  if (send_with_fds(socket_.get(), bytes, fds) < 0) return kest::fail_errno("ask the supervisor launcher");
  pollfd p{socket_.get(), POLLIN, 0};
  int ready;
  do ready = ::poll(&p, 1, 10000);
  while (ready < 0 && errno == EINTR);
  if (ready <= 0) return kest::fail("the supervisor launcher did not answer");
  std::string answer;
  std::vector<int> got;
  ssize_t n = receive_with_fds(socket_.get(), answer, got);
  std::vector<kest::files::Fd> owned;
  for (int fd : got) owned.emplace_back(fd);
  if (n <= 0) return kest::fail("the supervisor launcher is gone");
  std::string_view in = answer;
  std::string error, pid_text;
  if (!get(in, error)) return kest::fail("the supervisor launcher answered garbage");
  if (!error.empty()) return kest::fail(error);
  if (!get(in, pid_text) || owned.size() != 1) return kest::fail("the supervisor launcher answered garbage");
  return Launched{static_cast<pid_t>(std::atol(pid_text.c_str())), std::move(owned.front())};
}

void set_current(std::shared_ptr<Launcher> launcher) {
  std::lock_guard lock(current_mutex);
  current_launcher = std::move(launcher);
}

std::shared_ptr<Launcher> current() {
  std::lock_guard lock(current_mutex);
  return current_launcher;
}

}  // namespace ksd::processes::launcher
