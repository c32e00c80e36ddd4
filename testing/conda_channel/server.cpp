/*
 * Answers HTTP requests one at a time on a single background thread. The accept loop hands each
 * connection to a function that reads the request headers, applies the current mode and writes one
 * reply, after which the connection closes. A pipe carries the stop signal: the waits for a
 * connection, for request bytes and for a mode change poll it too, so destruction can interrupt
 * them.
 */
#include "server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"

namespace conda_channel {

kest::Result<std::unique_ptr<Server>> Server::start(std::filesystem::path root) {
  std::unique_ptr<Server> s(new Server());
  s->root_ = std::move(root);
  s->listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s->listener_) return kest::fail_errno("socket");
  // The zeroed address leaves the port at 0, so the kernel picks a free one; getsockname below
  // reads it back for url().
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s->listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    return kest::fail_errno("bind");
  if (::listen(s->listener_.get(), 16) != 0) return kest::fail_errno("listen");
  socklen_t len = sizeof a;
  ::getsockname(s->listener_.get(), reinterpret_cast<sockaddr*>(&a), &len);
  s->port_ = ntohs(a.sin_port);
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return kest::fail_errno("pipe");
  s->stop_read_.reset(p[0]);
  s->stop_write_.reset(p[1]);
  // Started last, since the thread reads the root and descriptors without a lock. The raw pointer
  // stays valid when the unique_ptr moves, and the destructor joins before the members go.
  s->thread_ = std::thread([raw = s.get()] { raw->run(); });
  return s;
}

// The byte is never read, so the pipe stays readable and wakes every later poll as well, whether
// in the loop or within a request.
Server::~Server() {
  (void)!::write(stop_write_.get(), "x", 1);
  if (thread_.joinable()) thread_.join();
}

void Server::run() {
  while (true) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    kest::files::Fd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) continue;
    if (mode_ == Mode::refuse) continue;  // closed at once, before any answer
    answer(client.get());
  }
}

void Server::answer(int client) {
  std::string request;
  char buf[4096];
  // A request may arrive in pieces, so reading goes on until the blank line that ends the headers,
  // or until 64 KiB. Five seconds of silence drops the client.
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    pollfd fds[2] = {{client, POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
    if (::poll(fds, 2, 5000) <= 0 || fds[1].revents) return;
    ssize_t n = ::read(client, buf, sizeof buf);
    if (n <= 0) return;
    request.append(buf, static_cast<size_t>(n));
  }
  if (mode_ == Mode::hold) {
    pollfd stop{stop_read_.get(), POLLIN, 0};
    // Poll returns 0 after 20 ms without a stop, so a mode change is noticed within about that
    // time. Meanwhile other clients wait in the listen backlog.
    while (mode_ == Mode::hold && ::poll(&stop, 1, 20) == 0) {
    }
    if (stop.revents) return;
  }
  if (mode_ == Mode::stall) {
    pollfd stop{stop_read_.get(), POLLIN, 0};
    while (mode_ == Mode::stall && ::poll(&stop, 1, 20) == 0) {
    }
    return;
  }
  // Skips the four characters of "GET ": in "GET /a.json HTTP/1.1" the next space is at 11, giving
  // the 7 characters "/a.json".
  std::string path = request.substr(4, request.find(' ', 4) - 4);
  std::string reply;
  std::string body;
  bool found = mode_ != Mode::not_found && path.find("..") == std::string::npos && path.starts_with("/");
  if (found) {
    // The leading slash must go, because joining an absolute path would replace root_.
    std::ifstream in(root_ / path.substr(1), std::ios::binary);
    found = bool(in);
    std::stringstream ss;
    ss << in.rdbuf();
    body = ss.str();
    // A space before the last byte turns {"a":1} into {"a":1 }: still valid JSON, but with another
    // length and digest.
    if (mode_ == Mode::change_bytes && !body.empty()) body.insert(body.size() - 1, " ");
  }
  if (!found) {
    reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  } else {
    // Hashed after any change to the bytes, so altered content gets a new ETag and an old
    // If-None-Match no longer matches.
    auto d = kest::crypto::sha256(body);
    std::string etag = "\"" + kest::encoding::hex(std::span<const uint8_t>(d.data(), 8)) + "\"";
    std::string lower = request;
    // Header names are case-insensitive; lowering the whole request also means the ETag's hex
    // digits must be lower case to match.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find("if-none-match: " + etag) != std::string::npos) {
      ++not_modified_;
      reply = "HTTP/1.1 304 Not Modified\r\nETag: " + etag + "\r\nConnection: close\r\n\r\n";
    } else {
      // Counted before the reply is written, so a test that has received the answer already sees
      // it in the count.
      ++full_;
      reply = "HTTP/1.1 200 OK\r\nETag: " + etag +
              "\r\nLast-Modified: Thu, 09 Oct 2025 00:00:00 GMT\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    }
  }
  size_t done = 0;
  while (done < reply.size()) {
    ssize_t n = ::write(client, reply.data() + done, reply.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace conda_channel
