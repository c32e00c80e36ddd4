// The launcher, the run's init and the command.
#include "platform/sandbox/run.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/files/fd.h"
#include "platform/sandbox/forwarder.h"
#include "platform/sandbox/launcher.h"

namespace kest::platform::sandbox {
namespace {

using files::Fd;

constexpr size_t max_forwarded_ports = 64;

[[noreturn]] void give_up(const std::string& message) {
  std::fprintf(stderr, "kest-sandbox: %s\n", message.c_str());
  std::fflush(stderr);
  ::_exit(launcher_failure_status);
}

// Brings up the loopback interface of the caller's (new) network namespace.
Result<void> loopback_up() {
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail_errno("a socket for the loopback interface");
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(fd.get(), SIOCGIFFLAGS, &request) != 0) return fail_errno("reading the loopback interface");
  request.ifr_flags = short(request.ifr_flags | IFF_UP);
  if (::ioctl(fd.get(), SIOCSIFFLAGS, &request) != 0) return fail_errno("bringing up the loopback interface");
  return {};
}

// A listener on the loopback address of `family` at `port`; an absent IPv6 gives none.
Result<Fd> loopback_listener(int family, uint16_t port) {
  Fd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    if (family == AF_INET6) return Fd();
    return fail_errno("a forwarding socket");
  }
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int bound;
  if (family == AF_INET) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    bound = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    address.sin6_port = htons(port);
    bound = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    if (bound != 0) return Fd();  // no IPv6 in this kernel's loopback
  }
  if (bound != 0) return fail_errno("binding the forwarded port " + std::to_string(port));
  if (::listen(fd.get(), 128) != 0)
    return fail_errno("listening on the forwarded port " + std::to_string(port));
  return fd;
}

// A network namespace holding only loopback, with a listener at each granted port.
Result<std::vector<Fd>> private_network(const std::vector<uint16_t>& ports) {
  if (ports.size() > max_forwarded_ports)
    return fail("more than " + std::to_string(max_forwarded_ports) + " loopback ports cannot be forwarded");
  if (::unshare(CLONE_NEWNET) != 0) return fail_errno("a private network");
  TRY(loopback_up());
  std::vector<Fd> listeners;
  for (uint16_t port : ports) {
    for (int family : {AF_INET, AF_INET6}) {
      Fd fd = TRY(loopback_listener(family, port));
      if (fd) listeners.push_back(std::move(fd));
    }
  }
  return listeners;
}

Result<void> send_descriptors(int socket, const std::vector<Fd>& fds) {
  char byte = 'L';
  iovec iov{&byte, 1};
  std::vector<char> control(CMSG_SPACE(sizeof(int) * std::max<size_t>(fds.size(), 1)));
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  if (!fds.empty()) {
    message.msg_control = control.data();
    message.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    int* out = reinterpret_cast<int*>(CMSG_DATA(header));
    for (size_t i = 0; i < fds.size(); ++i) out[i] = fds[i].get();
  }
  if (::sendmsg(socket, &message, MSG_NOSIGNAL) != 1) return fail_errno("handing over the forwarded ports");
  return {};
}

// The listeners the init hands over; none when it failed before.
std::vector<Fd> receive_descriptors(int socket) {
  char byte;
  iovec iov{&byte, 1};
  std::vector<char> control(CMSG_SPACE(sizeof(int) * 2 * max_forwarded_ports));
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  std::vector<Fd> fds;
  ssize_t got;
  do {
    got = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return fds;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    const int* in = reinterpret_cast<const int*>(CMSG_DATA(header));
    for (size_t i = 0; i < count; ++i) fds.emplace_back(in[i]);
  }
  return fds;
}

bool write_all(int fd, const void* data, size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t put = ::write(fd, at, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    at += put;
    size -= size_t(put);
  }
  return true;
}

// The mask the launcher started with, less the end signal (hold_end_signal).
sigset_t g_started_mask;
bool g_held = false;

// Ends this process the way `status` ended a child: the same exit code or signal.
int mirror(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  int sig = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
  rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  std::signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  return 128 + sig;
}

// The run's init, pid 1 of the new PID namespace: never returns.
[[noreturn]] void init_main(const Policy& policy, int abi, const Scratch& scratch, char** argv,
                            const sigset_t& original, int status_pipe, int handover, int lifeline) {
  // Ends with the launcher; a launcher already gone ends the run before it starts.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  pollfd alive{lifeline, POLLIN, 0};
  if (::poll(&alive, 1, 0) != 0) ::_exit(launcher_failure_status);
  ::sigprocmask(SIG_SETMASK, &original, nullptr);

  const ClassPolicy& connect = policy.of(AccessClass::connect);
  if (connect.confined) {
    auto listeners = private_network(connect.ports);
    if (!listeners) give_up(listeners.error().chain());
    if (auto sent = send_descriptors(handover, *listeners); !sent) give_up(sent.error().chain());
  }
  if (handover >= 0) ::close(handover);
  if (auto mounted = build_mounts(policy, true); !mounted) give_up(mounted.error().chain());
  if (!scratch.scratch.empty()) {
    // The working folder is entered again, so that one inside the scratch folder is
    // the one on the run's own file system.
    char* here = ::getcwd(nullptr, 0);
    if (!here) give_up(std::string("reading the working folder: ") + std::strerror(errno));
    std::string cwd = here;
    std::free(here);
    if (auto mounted = mount_scratch(scratch.scratch, scratch.scratch_bytes); !mounted)
      give_up(mounted.error().chain());
    if (::chdir(cwd.c_str()) != 0) give_up("entering the working folder " + cwd + ": " + std::strerror(errno));
  }

  pid_t command = ::fork();
  if (command < 0) give_up(std::string("starting the command: ") + std::strerror(errno));
  if (command == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::close(status_pipe);
    ::close(lifeline);
    if (auto confined = confine(policy, abi); !confined) give_up(confined.error().chain());
    ::execvp(argv[0], argv);
    int err = errno;
    std::fprintf(stderr, "kest-sandbox: %s: %s\n", argv[0], std::strerror(err));
    ::_exit(err == ENOENT ? 127 : 126);
  }
  ::close(lifeline);
  // Reaps whatever is orphaned here until the command ends; then the run ends.
  while (true) {
    int status = 0;
    pid_t pid = ::waitpid(-1, &status, 0);
    if (pid < 0 && errno == EINTR) continue;
    if (pid < 0) ::_exit(launcher_failure_status);
    if (pid == command) {
      write_all(status_pipe, &status, sizeof status);
      ::_exit(0);
    }
  }
}

}  // namespace

void hold_end_signal() {
  sigset_t end;
  sigemptyset(&end);
  sigaddset(&end, end_signal);
  ::sigprocmask(SIG_BLOCK, &end, &g_started_mask);
  sigdelset(&g_started_mask, end_signal);
  g_held = true;
}

int run_confined(const Policy& policy, const AbiProbe& probe, const Scratch& scratch, char** argv) {
  auto refuse = [](const std::string& message) {
    std::fprintf(stderr, "kest-sandbox: %s\n", message.c_str());
    return launcher_failure_status;
  };
  // Standard streams the caller left closed read as /dev/null, so that no
  // descriptor of the launcher's own takes their numbers.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0 && ::open("/dev/null", O_RDWR) != fd)
      return refuse("standard streams: " + std::string(std::strerror(errno)));
  }
  // The run ends when the process that started the launcher is gone: nothing is
  // left behind that no one can watch or stop.
  Fd parent(int(::syscall(SYS_pidfd_open, ::getppid(), 0)));
  auto abi = check_kernel(policy, probe);
  if (!abi) return refuse(abi.error().chain());
  // The run's tasks: a group of their own where one can be made; else, for a
  // launcher that is not root, a user namespace of the run's own, in which the
  // user's task limit counts this run alone. (Root is not held by that limit.)
  std::optional<TaskGroup> group;
  if (auto made = TaskGroup::make(run_task_limit)) group.emplace(std::move(*made));
  if (!group && ::geteuid() != 0) {
    if (auto own = own_user_namespace(); !own) return refuse(own.error().chain());
    if (auto limited = limit_user_tasks(run_task_limit); !limited) return refuse(limited.error().chain());
  }
  if (::unshare(CLONE_NEWPID) != 0) {
    if (errno != EPERM) return refuse(std::string("a PID namespace for the run: ") + std::strerror(errno));
    if (auto own = own_user_namespace(); !own) return refuse(own.error().chain());
    if (::unshare(CLONE_NEWPID) != 0)
      return refuse(std::string("a PID namespace for the run: ") + std::strerror(errno));
  }
  int status_fds[2], lifeline_fds[2], handover_fds[2] = {-1, -1};
  if (::pipe2(status_fds, O_CLOEXEC) != 0 || ::pipe2(lifeline_fds, O_CLOEXEC) != 0)
    return refuse(std::string("pipes: ") + std::strerror(errno));
  Fd status_read(status_fds[0]), status_write(status_fds[1]);
  Fd lifeline_read(lifeline_fds[0]), lifeline_write(lifeline_fds[1]);
  bool network = policy.of(AccessClass::connect).confined;
  if (network && ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, handover_fds) != 0)
    return refuse(std::string("a socket pair: ") + std::strerror(errno));
  Fd handover_mine(handover_fds[0]), handover_theirs(handover_fds[1]);

  // The end signal and the init's exit arrive on a descriptor, from before the fork on.
  sigset_t ending, original;
  sigemptyset(&ending);
  for (int sig : {end_signal, SIGCHLD}) sigaddset(&ending, sig);
  ::sigprocmask(SIG_BLOCK, &ending, &original);
  // The command never starts with the end signal blocked.
  if (g_held) original = g_started_mask;
  sigdelset(&original, end_signal);
  Fd signals(::signalfd(-1, &ending, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signals) return refuse(std::string("signalfd: ") + std::strerror(errno));

  std::fflush(nullptr);
  pid_t init = ::fork();
  if (init < 0) return refuse(std::string("starting the run: ") + std::strerror(errno));
  if (init == 0) {
    status_read.reset();
    lifeline_write.reset();
    handover_mine.reset();
    signals.reset();
    init_main(policy, *abi, scratch, argv, original, status_write.release(), handover_theirs.release(),
              lifeline_read.release());
  }
  status_write.reset();
  lifeline_read.reset();
  handover_theirs.reset();
  // What a terminal sends its foreground group (interrupt, quit, hang-up, stop) is
  // for the command; the launcher stays until the run ends.
  for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTSTP, SIGTTIN, SIGTTOU}) std::signal(sig, SIG_IGN);

  Forwarder forwarder(network ? receive_descriptors(handover_mine.get()) : std::vector<Fd>{});
  handover_mine.reset();
  // The run's standard streams belong to the run; the launcher keeps none open.
  Fd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (null)
    for (int fd : {0, 1, 2}) ::dup2(null.get(), fd);

  bool ended = false;  // the launcher was told to end the run
  int init_status = 0;
  while (true) {
    std::vector<pollfd> fds = {{signals.get(), POLLIN, 0}, {parent.get(), short(parent ? POLLIN : 0), 0}};
    forwarder.want(fds);
    int ready = ::poll(fds.data(), fds.size(), 1000);
    bool orphaned = ready > 0 && (fds[1].revents & POLLIN);
    if ((ready < 0 && errno != EINTR) || orphaned) {
      if (!ended) ::kill(init, SIGKILL);  // no one is left to watch the run, or nothing can be watched
      ended = true;
      parent.reset();
    }
    if (ready > 0 && (fds[0].revents & POLLIN)) {
      signalfd_siginfo info{};
      while (::read(signals.get(), &info, sizeof info) == ssize_t(sizeof info)) {
        if (info.ssi_signo != SIGCHLD && !ended) {
          ::kill(init, SIGKILL);
          ended = true;
        }
      }
    }
    pid_t gone = ::waitpid(init, &init_status, WNOHANG);
    if (gone == init) break;
    if (ready > 0) forwarder.serve(fds, 2);
  }
  int command_status = 0;
  ssize_t got = ::read(status_read.get(), &command_status, sizeof command_status);
  group.reset();  // every task of the run is gone; the launcher may end by a signal next
  constexpr int killed = SIGKILL;    // the wait status of a process killed by SIGKILL
  if (ended) return mirror(killed);  // told to end the run: the launcher goes as if killed
  if (got == ssize_t(sizeof command_status)) return mirror(command_status);
  return mirror(init_status);
}

}  // namespace kest::platform::sandbox
