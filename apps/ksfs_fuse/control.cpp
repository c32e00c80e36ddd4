/*
 * Carries one request line and one answer line over a Unix stream socket, for both ends. The
 * serving side polls and accepts on one thread and hands each connection to a detached one, which
 * reads, calls the answer function and closes. ask() is the client side and uses the same line
 * reader and writer. State the connection threads need is in a shared block, so they can outlive
 * the ControlSocket.
 */
#include "control.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ksfs_tree {

namespace {

constexpr size_t kLineLimit = 8192;

kest::Result<sockaddr_un> address_of(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path as long as sun_path is refused too, which keeps one byte of the zeroed address as the
  // terminator.
  if (path.native().size() >= sizeof address.sun_path)
    return kest::fail("control socket path too long for a socket address: " + path.string());
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  return address;
}

// Reads up to and including a line feed, within the deadline.
kest::Result<std::string> read_line(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string line;
  while (line.size() < kLineLimit) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return kest::fail("no answer in time");
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return kest::fail_errno("poll");
    if (ready == 0) continue;
    char buffer[512];
    // Peeking first lets the read below take bytes only up to the line feed. With "unsent\nxy"
    // waiting, 9 bytes are seen, 7 are taken and "xy" stays in the socket.
    const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, kLineLimit - line.size()), MSG_PEEK);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return kest::fail_errno("read");
    // The peer closed: what came so far is returned as a success, possibly empty and without a
    // line feed.
    if (n == 0) return line;
    const void* feed = std::memchr(buffer, '\n', static_cast<size_t>(n));
    const size_t take = feed ? static_cast<size_t>(static_cast<const char*>(feed) - buffer) + 1 : static_cast<size_t>(n);
    const ssize_t got = ::read(fd, buffer, take);
    if (got <= 0) return kest::fail_errno("read");
    line.append(buffer, static_cast<size_t>(got));
    if (feed) return line;
  }
  return kest::fail("line too long");
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a peer that has gone a failed send instead of a SIGPIPE that could end
    // the process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

kest::Result<std::unique_ptr<ControlSocket>> ControlSocket::open(std::filesystem::path path, Answer answer) {
  auto address = address_of(path);
  if (!address) return kest::fail(address.error());
  struct stat st {};
  // lstat does not follow a link, so a symbolic link to a socket is refused rather than replaced.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return kest::fail("not a socket, left in place: " + path.string());
    ::unlink(path.c_str());
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kest::fail_errno("socket");
  // The socket file is 0600 from the moment bind makes it (0777 without 0177). The mask belongs to
  // the whole process, so it is put back right after.
  const mode_t before = ::umask(0177);
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
  const int bind_errno = errno;
  ::umask(before);
  if (bound != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return kest::fail_errno("control socket " + path.string(), bound != 0 ? bind_errno : errno);
  }
  return std::unique_ptr<ControlSocket>(new ControlSocket(std::move(path), fd, std::move(answer)));
}

ControlSocket::ControlSocket(std::filesystem::path path, int fd, Answer answer)
    : path_(std::move(path)), fd_(fd), shared_(std::make_shared<Shared>()) {
  shared_->answer = std::move(answer);
  // Started last, since run() uses the members at once.
  thread_ = std::thread([this] { run(); });
}

ControlSocket::~ControlSocket() {
  // The flag comes before the shutdown, so a woken loop sees it; the loop also looks at least
  // every 200 ms. The descriptor is closed only after the join, because run() still polls it until
  // then.
  stopping_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  thread_.join();
  ::close(fd_);
  ::unlink(path_.c_str());
  // Connections still being answered finish on their own threads: a while is waited
  // for them, then they are left to end with the process.
  for (int i = 0; i < 500 && shared_->serving.load() > 0; ++i) ::usleep(10000);
}

void ControlSocket::run() {
  while (!stopping_) {
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, 200);
    if (ready <= 0 || stopping_) continue;
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // Counted before the thread starts, so the destructor, which reads the count after joining
    // this loop, misses no connection.
    ++shared_->serving;
    // Holds the shared block and not `this`, which may be gone before the thread ends. Several
    // connections can call the answer function at the same time, so it must bear that.
    std::thread([shared = shared_, client] {
      auto line = read_line(client, std::chrono::steady_clock::now() + std::chrono::seconds(5));
      // A line that failed or took over 5 seconds gets no answer; the client just sees the
      // connection close.
      if (line) (void)write_all(client, shared->answer(*line) + "\n");
      ::close(client);
      --shared->serving;
    }).detach();
  }
}

kest::Result<std::string> ask(const std::filesystem::path& path, const std::string& line,
                              std::chrono::milliseconds limit) {
  auto address = address_of(path);
  if (!address) return kest::fail(address.error());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kest::fail_errno("socket");
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    const int e = errno;
    ::close(fd);
    return kest::fail_errno("no serving process answers at " + path.string(), e);
  }
  // The line is sent as given, so the caller must end it with a line feed; without one the server
  // waits for more until its time runs out.
  if (!write_all(fd, line)) {
    ::close(fd);
    return kest::fail_errno("send to " + path.string());
  }
  auto answer = read_line(fd, std::chrono::steady_clock::now() + limit);
  ::close(fd);
  return answer;
}

}  // namespace ksfs_tree
