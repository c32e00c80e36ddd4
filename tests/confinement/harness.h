// Helpers of the break-out tests: folders, a loopback echo server, and running a
// confined command to its end with its output.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "base/files/fd.h"
#include "base/process/child.h"

namespace confinement {

namespace fs = std::filesystem;
using kest::files::Fd;

struct Ran {
  int code = -1;  // exit code, or 128 + signal
  std::string out;
};

// Runs the command with its standard output (and error) captured, within 30 s.
inline Ran run_captured(kest::process::Command command) {
  int pipe[2];
  EXPECT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
  Fd read_end(pipe[0]), write_end(pipe[1]);
  Fd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  command.fds = {{0, null.get()}, {1, write_end.get()}, {2, write_end.get()}};
  auto child = kest::process::spawn(command);
  EXPECT_TRUE(child) << (child ? "" : child.error().chain());
  if (!child) return {};
  write_end.reset();
  Ran ran;
  char buf[4096];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{read_end.get(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t got = ::read(read_end.get(), buf, sizeof buf);
    if (got <= 0) break;
    ran.out.append(buf, size_t(got));
  }
  auto status = child->wait_for(std::chrono::seconds(5));
  EXPECT_TRUE(status && *status);
  if (!status || !*status) return ran;
  const auto& s = **status;
  ran.code = s.code ? *s.code : 128 + s.signal.value_or(0);
  return ran;
}

// A loopback server that echoes each connection; the listener closes with the object.
class EchoServer {
 public:
  explicit EchoServer(in_addr_t address = INADDR_LOOPBACK) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(address);
    ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_.get(), 8);
    socklen_t len = sizeof addr;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    std::thread([fd = listener_.get()] {
      while (true) {
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::thread([c] {
          char buf[4096];
          ssize_t got;
          while ((got = ::recv(c, buf, sizeof buf, 0)) > 0) ::send(c, buf, size_t(got), MSG_NOSIGNAL);
          ::close(c);
        }).detach();
      }
    }).detach();
  }
  ~EchoServer() { ::shutdown(listener_.get(), SHUT_RDWR); }
  uint16_t port() const { return port_; }

 private:
  Fd listener_;
  uint16_t port_ = 0;
};

// The first IPv4 address of this machine that is not loopback, if it has one.
inline std::optional<std::string> outside_address() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (ifaddrs* at = list; at && !found; at = at->ifa_next) {
    if (!at->ifa_addr || at->ifa_addr->sa_family != AF_INET || (at->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET_ADDRSTRLEN];
    auto* in = reinterpret_cast<sockaddr_in*>(at->ifa_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

// A python client run inside the jail: connects to 127.0.0.1:PORT (or ADDRESS:PORT) directly, or
// through the proxy of $HTTPS_PROXY with CONNECT to TARGET, and prints what happened.
inline const char* client_script = R"PY(
import os, socket, sys, base64, urllib.parse
mode, rest = sys.argv[1], sys.argv[2:]
try:
    if mode == "udp":
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.sendto(b"ping", ("127.0.0.1", int(rest[0]))); print("UDP sent")
    elif mode == "halfclose":
        s = socket.create_connection(("127.0.0.1", int(rest[0])), timeout=5)
        s.sendall(b"x" * 300000); s.shutdown(socket.SHUT_WR)
        got = 0
        while chunk := s.recv(65536):
            got += len(chunk)
        print("ECHOED", got)
    elif mode == "direct":
        s = socket.create_connection((rest[1] if len(rest) > 1 else "127.0.0.1", int(rest[0])), timeout=5)
        s.sendall(b"ping"); print("DIRECT", s.recv(4).decode())
    else:
        proxy = urllib.parse.urlsplit(os.environ[rest[1]] if len(rest) > 1 else os.environ["HTTPS_PROXY"])
        s = socket.create_connection((proxy.hostname, proxy.port), timeout=5)
        auth = base64.b64encode(f"{proxy.username}:{proxy.password}".encode()).decode()
        s.sendall(f"CONNECT {rest[0]} HTTP/1.1\r\nHost: {rest[0]}\r\nProxy-Authorization: Basic {auth}\r\n\r\n".encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = s.recv(1)
            if not chunk: break
            head += chunk
        status = head.split(b" ")[1].decode() if head else "none"
        if status == "200":
            s.sendall(b"ping"); print("PROXY", status, s.recv(4).decode())
        else:
            print("PROXY", status)
except OSError as e:
    print("REFUSED", e.errno)
)PY";

// Runs the command on a new pseudo-terminal (a session of its own with the
// terminal as its controlling terminal), within 30 s, with what it wrote there.
inline Ran run_on_terminal(kest::process::Command command) {
  command.pty = true;
  command.fds.clear();
  auto child = kest::process::spawn(command);
  EXPECT_TRUE(child) << (child ? "" : child.error().chain());
  if (!child) return {};
  Ran ran;
  char buf[4096];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{child->pty().get(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t got = ::read(child->pty().get(), buf, sizeof buf);
    if (got <= 0) break;  // EIO once the last holder of the terminal is gone
    ran.out.append(buf, size_t(got));
  }
  auto status = child->wait_for(std::chrono::seconds(5));
  EXPECT_TRUE(status && *status);
  if (!status || !*status) return ran;
  const auto& s = **status;
  ran.code = s.code ? *s.code : 128 + s.signal.value_or(0);
  return ran;
}

// The unprivileged user the tests become when they run as root.
inline constexpr uid_t nobody = 65534;

// The same command started as the unprivileged user (the caller must be root).
inline kest::process::Command as_nobody(kest::process::Command command) {
  std::vector<std::string> args = {"--reuid=65534", "--regid=65534", "--clear-groups", "--", command.program};
  args.insert(args.end(), command.args.begin(), command.args.end());
  command.args = std::move(args);
  command.program = "/usr/bin/setpriv";
  return command;
}

// Hands a folder and everything in it to the unprivileged user.
inline void give_to_nobody(const fs::path& folder) {
  ASSERT_EQ(::lchown(folder.c_str(), nobody, nobody), 0);
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    ASSERT_EQ(::lchown(entry.path().c_str(), nobody, nobody), 0);
}

// Whether the unprivileged user can reach the programs of this build: every folder
// above the test program must be searchable by others (a checkout under a private
// folder is not, and there the launcher could not even start).
inline bool nobody_reaches_the_build() {
  std::error_code ec;
  fs::path folder = fs::read_symlink("/proc/self/exe", ec).parent_path();
  if (ec) return false;
  for (;; folder = folder.parent_path()) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) return false;
    if (folder == folder.root_path()) return true;
  }
}

// Who runs a break-out attempt: the caller, and the unprivileged user when the
// caller is root and that user can reach this build's programs (in CI both).
inline std::vector<bool> who_tries() {
  if (::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0 && nobody_reaches_the_build()) return {false, true};
  if (::geteuid() == 0)
    std::fprintf(stderr, "the unprivileged user cannot reach this build; only root tries\n");
  return {false};
}

inline void write_file(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

}  // namespace confinement
