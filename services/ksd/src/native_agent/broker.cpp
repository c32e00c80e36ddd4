/*
 * Runs shell commands for clients of a private Unix socket and answers each with its exit status
 * as decimal text. Broker::start sets up the folder and socket and detaches a thread that accepts
 * connections; each accepted one gets a thread in run_command, which starts a guard process and a
 * watcher for the client's hang-up. The shared Active set, under its lock, holds the process
 * groups still running. Whoever erases a group from it is the one to end it, so the command's
 * normal end, the watcher and the Broker's destructor do not compete.
 */
#include "native_agent/broker.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/encoding/utf8.h"
#include "base/files/fd.h"
#include "base/json/json.h"
#include "base/process/child.h"
#include "egress/egress.h"

namespace ksd::native_agent {

namespace fs = std::filesystem;
using kest::Error;
using kest::Result;
using kest::files::Fd;

namespace {

kest::unexpected<Error> code(std::string text) { return kest::fail(Error::with_code(std::move(text))); }

// The direct children of one process: every thread's children list, or a scan of
// the parents in /proc where the kernel has no such list.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  std::string task = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  bool listed = false;
  for (auto it = fs::directory_iterator(task, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::ifstream file(it->path() / "children");
    if (!file) continue;
    listed = true;
    pid_t child;
    while (file >> child) out.push_back(child);
  }
  // A list that was read but is empty still counts as an answer. The slower scan below runs only
  // if no thread's file could be opened.
  if (listed) return out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long id = std::strtol(entry->d_name, &end, 10);
    if (!end || *end || id <= 0) continue;
    std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The name in parentheses may itself hold spaces and parentheses, so the fields are read after
    // the last one. From "42 (a) b) S 7" the rest is " S 7", which gives state S and parent 7.
    size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    long parent = 0;
    rest >> state >> parent;
    if (parent == pid) out.push_back(static_cast<pid_t>(id));
  }
  ::closedir(proc);
  return out;
}

Result<Fd> listen_at(const fs::path& path) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return kest::fail_errno("socket");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path needs room for its terminating zero byte, hence >= and not >.
  if (path.native().size() >= sizeof address.sun_path)
    return kest::fail(Error::from_errno("bind " + path.native(), ENAMETOOLONG));
  std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return kest::fail_errno("bind " + path.native());
  // The mode is set before listen, so no client can connect while the socket still has the mode
  // the umask gave it.
  if (::chmod(path.c_str(), 0600) != 0) return kest::fail_errno("chmod " + path.native());
  if (::listen(fd.get(), 64) != 0) return kest::fail_errno("listen " + path.native());
  return fd;
}

// Loops because a stream may deliver fewer bytes than asked. An end before the last byte is an
// error; a request for zero bytes succeeds without reading.
Result<void> read_exact(int fd, char* into, size_t bytes) {
  while (bytes > 0) {
    ssize_t n = ::read(fd, into, bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return kest::fail_errno("reading the broker request");
    if (n == 0) return kest::fail("reading the broker request: the stream ended early");
    into += n;
    bytes -= static_cast<size_t>(n);
  }
  return {};
}

// Follows the shell's convention: exit code 3 gives "3", death by signal 9 gives "137", and a
// status that is neither gives "128".
std::string status_text(int wait_status) {
  int status = 128;
  if (WIFEXITED(wait_status)) status = WEXITSTATUS(wait_status);
  else if (WIFSIGNALED(wait_status)) status = 128 + WTERMSIG(wait_status);
  return std::to_string(status) + "\n";
}

// Removes `group` from the set and ends it, unless another end already did.
void end_if_active(Active& active, pid_t group) {
  // The lock is held through end_group too, so a group can't be seen as gone from the set while
  // its processes are still being ended.
  std::lock_guard hold(active.lock);
  if (active.groups.erase(group)) end_group(group);
}

// Blocks until the client hangs up or sends another byte; either one ends the command. The
// shutdown at the end of run_command also wakes it, but by then the group has left the set and
// nothing is signalled.
void watch(Fd connection, std::shared_ptr<Active> active, pid_t group) {
  char byte;
  while (::read(connection.get(), &byte, 1) < 0 && errno == EINTR) {
  }
  end_if_active(*active, group);
}

void serve(Fd listener, BrokerSettings settings, std::shared_ptr<Active> active) {
  uid_t own = ::getuid();
  while (true) {
    int accepted = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0) continue;
    Fd connection(accepted);
    // Only the session's own user may hand commands over.
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(connection.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != own) continue;
    try {
      // The thread owns the connection and shares Active, so the set stays valid for a command
      // that is still finishing after the Broker is gone.
      std::thread([connection = std::move(connection), settings, active]() mutable {
        auto done = run_command(connection.get(), settings, active);
        if (!done) std::fprintf(stderr, "A command did not run: %s\n", done.error().chain().c_str());
      }).detach();
    } catch (const std::system_error&) {
      // No thread: the connection is dropped and the client sees an empty answer.
    }
  }
}

}  // namespace

void end_group(pid_t group) {
  // With a group of 0 the last kill would reach the caller's own process group.
  if (group <= 0) return;
  std::vector<pid_t> found;
  bool grew = true;
  // Descendants may have moved to other process groups, where a signal to this group would miss
  // them, so they are collected by parentage first. Each one is stopped when found so that it
  // can't fork further, and the tree is scanned again until a pass finds nobody new. Killing at
  // once would hand orphans to another parent and lose their trail.
  while (grew) {
    grew = false;
    std::vector<pid_t> parents{group};
    parents.insert(parents.end(), found.begin(), found.end());
    for (pid_t parent : parents) {
      for (pid_t child : children_of(parent)) {
        // Skipping known processes is what lets the loop come to an end.
        if (child == group || std::find(found.begin(), found.end(), child) != found.end()) continue;
        ::kill(child, SIGSTOP);
        found.push_back(child);
        grew = true;
      }
    }
  }
  for (pid_t pid : found) ::kill(pid, SIGKILL);
  ::kill(-group, SIGKILL);
}

Result<Broker> Broker::start(const fs::path& tree, const fs::path& scratch, std::string profile,
                             std::optional<std::string> egress_url, std::optional<std::vector<std::string>> fixed_argv) {
  char name[] = "/tmp/ksa-XXXXXX";
  if (!::mkdtemp(name)) return kest::fail_errno("create the broker folder");
  Broker broker;
  broker.folder_ = name;
  // The destructor cleans up only if active_ is set, so this has to come before the first step
  // that can fail.
  broker.active_ = std::make_shared<Active>();
  std::error_code ec;
  fs::path canonical = fs::canonical(broker.folder_, ec);
  broker.path_ = (ec ? broker.folder_ : canonical) / "broker.sock";
  auto listener = listen_at(broker.path_);
  if (!listener) return kest::fail(listener.error());  // the destructor removes the folder
  // The driver is this process's id, which the guard receives as its first argument after the
  // subcommand.
  BrokerSettings settings{tree, scratch, std::move(profile), std::move(egress_url), std::move(fixed_argv), ::getpid()};
  try {
    std::thread thread([listener = std::move(*listener), settings = std::move(settings), active = broker.active_]() mutable {
      ::pthread_setname_np(::pthread_self(), "command-broker");
      serve(std::move(listener), std::move(settings), std::move(active));
    });
    thread.detach();
  } catch (const std::system_error& e) {
    return kest::fail(std::string("start the broker thread: ") + e.what());
  }
  return broker;
}

Broker::~Broker() {
  // A moved-from Broker has a null active_, so only the object that now holds the session ends its
  // commands and removes the folder.
  if (!active_) return;
  {
    std::lock_guard hold(active_->lock);
    // Calls end_group directly because end_if_active would take the lock already held here.
    // Watchers that wake later find the set empty.
    for (pid_t group : active_->groups) end_group(group);
    active_->groups.clear();
  }
  std::error_code ec;
  fs::remove_all(folder_, ec);
}

// Takes the broker by value, so its destructor runs on return. Commands still active after the
// wait are killed there; with none running, the wait ends at once.
void Broker::close(Broker broker) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard hold(broker.active_->lock);
      if (broker.active_->groups.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Takes one request through receiving, checking, starting the guard, waiting and answering. The
// request is a four-byte length followed by JSON, with the descriptors attached to the first
// bytes. An error return sends the client no status.
Result<void> run_command(int connection, const BrokerSettings& settings, const std::shared_ptr<Active>& active) {
  ::pthread_setname_np(::pthread_self(), "command");
  std::vector<char> buffer(kFirstReceiveBytes);
  // Room for one header and exactly three descriptors: a fourth arrives truncated.
  alignas(cmsghdr) char control[CMSG_LEN(3 * sizeof(int))];
  iovec io{buffer.data(), buffer.size()};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got;
  do got = ::recvmsg(connection, &message, MSG_CMSG_CLOEXEC);
  while (got < 0 && errno == EINTR);
  if (got <= 0) return code("BROKER_REQUEST_EMPTY");

  // Descriptors are taken into ownership before anything is judged, since from recvmsg on they are
  // open in this process.
  std::vector<Fd> streams;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // The payload length over the size of an int: three descriptors take 12 bytes, and 12 / 4 = 3.
    size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    int* fds = reinterpret_cast<int*>(CMSG_DATA(c));
    for (size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, fds + i, sizeof fd);
      streams.emplace_back(fd);
    }
  }
  // Every received descriptor closes with `streams` on the error paths below.
  if (message.msg_flags & MSG_CTRUNC) return code("BROKER_REQUEST_TRUNCATED");
  std::string data(buffer.data(), static_cast<size_t>(got));
  // The first receive may return even less than the length prefix, so the missing part is read
  // before decoding.
  if (data.size() < 4) {
    char rest[4];
    TRY(read_exact(connection, rest, 4 - data.size()));
    data.append(rest, 4 - data.size());
  }
  // The length is big-endian: the bytes 0, 0, 1, 2 mean 258.
  uint32_t length = (uint32_t(uint8_t(data[0])) << 24) | (uint32_t(uint8_t(data[1])) << 16) |
                    (uint32_t(uint8_t(data[2])) << 8) | uint32_t(uint8_t(data[3]));
  // Checked before the resize below, so a client's number can't force a larger allocation than the
  // limit.
  if (length > kMaxRequestBytes) return code("BROKER_REQUEST_INVALID");
  // A connection carries one request, so bytes beyond the announced length make it invalid.
  if (data.size() > 4 + size_t(length)) return code("BROKER_REQUEST_INVALID");
  size_t have = data.size();
  data.resize(4 + size_t(length));
  // Reads only what is still missing. If 65536 bytes came first and the length is 100000, the
  // whole is 100004 and 34468 are read here.
  TRY(read_exact(connection, data.data() + have, data.size() - have));

  for (const Fd& fd : streams) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return code("INVALID_STREAM");
    if (!S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode) && !S_ISREG(st.st_mode) && !S_ISSOCK(st.st_mode))
      return code("INVALID_STREAM");
  }
  if (streams.size() != 3) return code("THREE_STREAMS_REQUIRED");
  auto request = TRY(kest::json::parse(std::string_view(data).substr(4)));

  std::vector<std::string> argv;
  // With a fixed argv the request's "command" is neither needed nor looked at, though its "cwd"
  // still counts.
  if (settings.fixed_argv) {
    argv = *settings.fixed_argv;
  } else {
    auto command = request.is_object() ? request.find("command") : request.end();
    if (!request.is_object() || command == request.end() || !command->is_string()) return code("COMMAND_REQUIRED");
    argv = {"/bin/bash", "-c", command->get<std::string>()};
  }
  fs::path cwd = settings.tree;
  if (request.is_object()) {
    auto asked = request.find("cwd");
    if (asked != request.end() && asked->is_string()) {
      std::error_code ec;
      // Resolving links and ".." first means the comparison below sees where the folder really is.
      // A path that can't be resolved leaves the tree as working folder.
      fs::path resolved = fs::canonical(asked->get<std::string>(), ec);
      if (!ec) {
        auto t = settings.tree.begin();
        auto r = resolved.begin();
        bool inside = true;
        // Compares whole path components, not text: for the tree /w/app the folder /w/app/src is
        // inside, while /w/app2 is not, although its text starts the same. A folder outside is not
        // an error; the command then runs in the tree.
        for (; t != settings.tree.end(); ++t, ++r) {
          if (t->empty()) continue;
          if (r == resolved.end() || *r != *t) {
            inside = false;
            break;
          }
        }
        if (inside) cwd = resolved;
      }
    }
  }
  for (const fs::path* p : std::initializer_list<const fs::path*>{&settings.tree, &settings.scratch, &cwd})
    if (!kest::encoding::is_utf8(p->native())) return code("PATH_NOT_UTF8");
  // Bytes that are not UTF-8 are replaced, because a strict dump would throw on them.
  std::string argv_json = kest::json::Json(argv).dump(-1, ' ', false, kest::json::Json::error_handler_t::replace);

  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return kest::fail("find the daemon executable: " + ec.message());
  kest::process::Command guard;
  guard.program = self.string();
  guard.args = {"agent-guard", std::to_string(settings.driver), settings.tree.string(), settings.scratch.string(),
                cwd.string(), settings.profile, argv_json};
  guard.fds = {{0, streams[0].get()}, {1, streams[1].get()}, {2, streams[2].get()}};
  // In its own group the guard's process id is also the group id, which is what gets stored in
  // Active below.
  guard.grouping = kest::process::Grouping::new_group;
  egress::inherit(guard);
  if (settings.egress_url) guard.env.emplace_back("KSD_EGRESS_URL", *settings.egress_url);
  kest::process::Child child = TRY(kest::process::spawn(guard));
  // Closing these copies matters for pipes: while the daemon held a write end, the reader would
  // not see the end of the output.
  streams.clear();  // the guard has them now
  pid_t group = child.pid();
  {
    std::lock_guard hold(active->lock);
    active->groups.insert(group);
  }
  // The watcher gets a descriptor of its own, so the caller may close the connection without
  // leaving it to read from a number that has since been reused.
  Fd duplicate(::fcntl(connection, F_DUPFD_CLOEXEC, 0));
  bool watching = false;
  if (duplicate) {
    try {
      std::thread(watch, std::move(duplicate), active, group).detach();
      watching = true;
    } catch (const std::system_error&) {
    }
  }
  if (!watching) {
    // Without its watcher a client's hang-up would go unseen: the command does not go on.
    end_if_active(*active, group);
    (void)child.wait();
    return kest::fail("the command's watcher could not start");
  }
  if (group == 0) return code("INVALID_PROCESS_ID");
  siginfo_t info{};
  // WNOWAIT leaves the exited guard unreaped, which keeps its process id from being reused. The
  // group is ended first and the guard reaped after, so the signals can't hit an unrelated new
  // process.
  while (::waitid(P_PID, static_cast<id_t>(group), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return kest::fail_errno("waiting for the agent guard");
  }
  end_if_active(*active, group);
  auto status = TRY(child.wait());
  // Packs the result back into the form wait uses, for status_text to unpack: exit code 3 becomes
  // 0x300, signal 9 stays 9.
  int wait_status = 0;
  if (status.code) wait_status = (*status.code & 0xff) << 8;
  else if (status.signal) wait_status = *status.signal;
  std::string reply = status_text(wait_status);
  std::string_view rest(reply);
  while (!rest.empty()) {
    // MSG_NOSIGNAL turns a client that has hung up into an error return; otherwise SIGPIPE could
    // end the daemon.
    ssize_t sent = ::send(connection, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0) return kest::fail_errno("writing the exit status");
    rest.remove_prefix(static_cast<size_t>(sent));
  }
  ::shutdown(connection, SHUT_RDWR);
  return {};
}

}  // namespace ksd::native_agent
