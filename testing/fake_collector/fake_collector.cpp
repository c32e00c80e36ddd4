/*
 * Accepts HTTP requests on a loopback port and saves each one's head and body as numbered files.
 * start() prepares the listener and a wake pipe before the thread exists; run() polls both and
 * passes connections one by one to serve(). The count in received_ links that thread to bodies(),
 * which derives the file names from it.
 */
#include "fake_collector/fake_collector.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

namespace kest::testing {
namespace fs = std::filesystem;

kest::Result<std::unique_ptr<FakeCollector>> FakeCollector::start(fs::path directory, bool silent) {
  std::unique_ptr<FakeCollector> c(new FakeCollector());
  c->directory_ = std::move(directory);
  c->silent_ = silent;
  c->listener_ = kest::files::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!c->listener_) return kest::fail_errno("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(c->listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return kest::fail_errno("bind");
  if (::listen(c->listener_.get(), 16) != 0) return kest::fail_errno("listen");
  // The bind left the port at 0, so the kernel chose a free one; it is read back here.
  socklen_t len = sizeof addr;
  ::getsockname(c->listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  c->port_ = ntohs(addr.sin_port);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return kest::fail_errno("pipe");
  c->wake_read_ = kest::files::Fd(fds[0]);
  c->wake_write_ = kest::files::Fd(fds[1]);
  c->thread_ = std::thread([raw = c.get()] { raw->run(); });
  return c;
}

FakeCollector::~FakeCollector() {
  // After a start() that failed early there is no pipe or thread yet, hence both checks. The byte
  // ends a poll that has no timeout.
  if (wake_write_) (void)::write(wake_write_.get(), "x", 1);
  if (thread_.joinable()) thread_.join();
}

std::string FakeCollector::address() const {
  return "http://00112233445566778899aabbccddeeff@127.0.0.1:" + std::to_string(port_) + "/1";
}

std::vector<fs::path> FakeCollector::bodies() const {
  std::vector<fs::path> out;
  for (int i = 1; i <= received_.load(); ++i) out.push_back(directory_ / ("event-" + std::to_string(i) + ".json"));
  return out;
}

void FakeCollector::run() {
  for (;;) {
    pollfd p[2] = {{listener_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents) return;
    kest::files::Fd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) continue;
    if (silent_) {
      // Dropping the descriptor would close the connection, and the client would see an end
      // instead of waiting.
      held_.push_back(std::move(connection));  // never answered, closed at the end
      continue;
    }
    serve(std::move(connection));
  }
}

void FakeCollector::serve(kest::files::Fd connection) {
  std::string data;
  char buffer[8192];
  size_t header_end = std::string::npos, length = 0;
  for (;;) {
    pollfd p{connection.get(), POLLIN, 0};
    // A client that sends nothing for 5 seconds is dropped without files or a count.
    if (::poll(&p, 1, 5000) <= 0) return;
    const ssize_t n = ::read(connection.get(), buffer, sizeof buffer);
    if (n <= 0) return;
    data.append(buffer, static_cast<size_t>(n));
    if (header_end == std::string::npos) {
      header_end = data.find("\r\n\r\n");
      if (header_end == std::string::npos) continue;
      std::string head = data.substr(0, header_end);
      std::string lower = head;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      const auto at = lower.find("content-length:");
      // Lowercasing keeps offsets, so a position in lower fits head; 15 is the length of
      // "content-length:". stoul skips the space and stops at the line's end. Without the header,
      // length stays 0 and the body is empty.
      if (at != std::string::npos) length = std::stoul(head.substr(at + 15));
    }
    // The 4 is the blank line's "\r\n\r\n": with header_end 100 and length 20, reading goes on
    // until 124 bytes are there.
    if (data.size() >= header_end + 4 + length) break;
  }
  const int number = received_.load() + 1;
  std::ofstream(directory_ / ("event-" + std::to_string(number) + ".head"), std::ios::binary)
      << data.substr(0, header_end);
  std::ofstream(directory_ / ("event-" + std::to_string(number) + ".json"), std::ios::binary)
      << data.substr(header_end + 4, length);
  // Counted after both temporary streams have closed, so bodies() does not name a file still being
  // written, and before the answer, so a client that has its 200 finds its request counted.
  received_.store(number);
  static constexpr std::string_view answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
  (void)::write(connection.get(), answer.data(), answer.size());
}

}  // namespace kest::testing
