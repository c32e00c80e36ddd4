/*
 * Answers HTTP/1.1 requests on loopback from an in-memory map of objects, with a backing as
 * fallback, and misbehaves on a path for which a test has queued a fault. start() binds the
 * listener and launches accept_loop(), which hands new clients to threads running serve(); adopt()
 * brings in connections accepted elsewhere. serve() cuts header blocks out of a byte buffer and
 * passes them to answer(), which takes the fault, logs the request and replies. mutex_ guards the
 * maps, the log, the stop flag and the stall generation, and changed_ wakes stalled transfers and
 * waiting tests.
 */
#include "byte_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"

namespace fake_file_service {

namespace {

constexpr std::size_t max_header_bytes = 64 * 1024;
// Large enough for a whole 1 GiB file, the upload benchmark's reference.
constexpr std::size_t max_body_bytes = 1280 * 1024 * 1024;
// An idle keep-alive connection, or a client that stops sending mid-request, is dropped
// after this long.
constexpr int idle_ms = 10'000;

std::string lower(std::string text) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return std::string(text);
}

// `more` holds the bytes back until the next send (the reply's body after its headers), so a
// small reply leaves in one segment instead of waiting for the client's delayed ACK.
bool send_all(int fd, std::string_view data, bool more = false) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising SIGPIPE,
    // which would end the whole test process. A send may take just part of the data, so the loop
    // drops what went out and sends the rest.
    ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Reads more bytes into `buffer`; false on close, error or idle timeout.
bool receive(int fd, std::string& buffer) {
  pollfd entry{fd, POLLIN, 0};
  // The socket is blocking, so poll supplies the time limit that recv lacks. A timeout returns 0
  // and ends the connection just as an error does.
  int ready = ::poll(&entry, 1, idle_ms);
  if (ready <= 0) return false;
  char chunk[16 * 1024];
  ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
  if (got <= 0) return false;
  buffer.append(chunk, static_cast<std::size_t>(got));
  return true;
}

// Both ends are inclusive, as in the header, so the length is last - first + 1.
struct Range {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

// "bytes=a-b" or "bytes=a-" within an object of `size` bytes; nullopt when unsatisfiable.
std::optional<Range> parse_range(const std::string& value, std::uint64_t size) {
  if (!value.starts_with("bytes=")) return std::nullopt;
  std::string spec = value.substr(6);
  auto dash = spec.find('-');
  // A dash at position 0 is the suffix form "bytes=-500", and a comma means several ranges.
  // Neither is supported, and answer() turns the nullopt into a 416.
  if (dash == std::string::npos || dash == 0 || spec.find(',') != std::string::npos) return std::nullopt;
  try {
    std::size_t used = 0;
    Range range;
    range.first = std::stoull(spec.substr(0, dash), &used);
    // stoull stops quietly at the first character it cannot use, so the count must reach the dash.
    // "1x-5" parses as 1 with one character used while the dash is at 2, and is refused.
    if (used != dash) return std::nullopt;
    std::string rest = spec.substr(dash + 1);
    if (rest.empty()) {
      range.last = size == 0 ? 0 : size - 1;
    } else {
      range.last = std::stoull(rest, &used);
      if (used != rest.size()) return std::nullopt;
    }
    // Refusing first >= size also covers an empty object, so size - 1 below cannot wrap. With size
    // 1000, "990-5000" is clipped to 990-999 and "1000-1001" is refused.
    if (range.first >= size || range.last < range.first) return std::nullopt;
    range.last = std::min(range.last, size - 1);
    return range;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A code without a case goes out as 500, so a status newly used by answer() or returned by a
// backing needs its own line here.
std::string status_line(int code) {
  switch (code) {
    case 100: return "HTTP/1.1 100 Continue\r\n";
    case 200: return "HTTP/1.1 200 OK\r\n";
    case 206: return "HTTP/1.1 206 Partial Content\r\n";
    case 400: return "HTTP/1.1 400 Bad Request\r\n";
    case 403: return "HTTP/1.1 403 Forbidden\r\n";
    case 404: return "HTTP/1.1 404 Not Found\r\n";
    case 405: return "HTTP/1.1 405 Method Not Allowed\r\n";
    case 411: return "HTTP/1.1 411 Length Required\r\n";
    case 409: return "HTTP/1.1 409 Conflict\r\n";
    case 412: return "HTTP/1.1 412 Precondition Failed\r\n";
    case 413: return "HTTP/1.1 413 Content Too Large\r\n";
    case 416: return "HTTP/1.1 416 Range Not Satisfiable\r\n";
    default: return "HTTP/1.1 500 Internal Server Error\r\n";
  }
}

// Without a '?' find returns npos, and substr then yields the whole target.
std::string path_of(const std::string& target) { return target.substr(0, target.find('?')); }

std::string query_of(const std::string& target) {
  auto mark = target.find('?');
  return mark == std::string::npos ? std::string() : target.substr(mark + 1);
}

}  // namespace

kest::Result<std::unique_ptr<ByteServer>> ByteServer::start() {
  std::unique_ptr<ByteServer> server(new ByteServer());
  server->listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!server->listener_) return kest::fail_errno("byte server socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, so servers can run side by side; getsockname below
  // reads back the one it chose.
  address.sin_port = 0;
  if (::bind(server->listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return kest::fail_errno("byte server bind");
  if (::listen(server->listener_.get(), 64) != 0) return kest::fail_errno("byte server listen");
  socklen_t length = sizeof address;
  if (::getsockname(server->listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return kest::fail_errno("byte server getsockname");
  server->port_ = ntohs(address.sin_port);
  // The thread starts last because accept_loop() reads listener_ without the lock. The raw pointer
  // stays good after the return, since moving the unique_ptr does not move the server itself.
  server->acceptor_ = std::thread([raw = server.get()] { raw->accept_loop(); });
  return server;
}

ByteServer::~ByteServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // shutdown wakes a thread blocked on the socket but leaves the descriptor number taken.
    // Closing is left to the connection's own thread, which may still be using it.
    for (const auto& [id, fd] : open_) ::shutdown(fd, SHUT_RDWR);
    changed_.notify_all();
  }
  if (acceptor_.joinable()) acceptor_.join();
  // The acceptor has ended, so what remains is to join the connection threads, and that must
  // happen without the lock: serve() takes mutex_ to erase its id before it returns, and joining
  // under the lock would deadlock.
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mutex_);
    connections.swap(connections_);
  }
  for (std::thread& connection : connections) connection.join();
}

std::string ByteServer::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string ByteServer::url(std::string_view path) const { return origin() + std::string(path); }

void ByteServer::put(const std::string& path, std::vector<std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  objects_[path] = std::move(bytes);
}

std::optional<std::vector<std::uint8_t>> ByteServer::object(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto found = objects_.find(path);
  if (found == objects_.end()) return std::nullopt;
  return found->second;
}

std::string ByteServer::etag_of(std::span<const std::uint8_t> bytes) {
  auto digest = kest::crypto::sha256(bytes);
  // 32 hex digits are the first 16 bytes of the digest. The quotes belong to the value, so it can
  // be compared directly with an If-Match header.
  return "\"" + kest::encoding::hex(digest).substr(0, 32) + "\"";
}

void ByteServer::set_backing(std::shared_ptr<Backing> backing) {
  std::lock_guard lock(mutex_);
  backing_ = std::move(backing);
}

void ByteServer::adopt(kest::files::Fd connection) {
  std::lock_guard lock(mutex_);
  // Once the destructor has walked open_, a connection added later would miss its shutdown, so it
  // is dropped unserved.
  if (stopping_) return;
  int id = next_id_++;
  open_[id] = connection.get();
  connections_.emplace_back([this, id, fd = connection.release()] { serve(id, kest::files::Fd(fd)); });
}

std::size_t ByteServer::connections() const {
  std::lock_guard lock(mutex_);
  // Ids count up from 0 and are not reused, so the next id equals the number of connections so
  // far, closed ones included.
  return static_cast<std::size_t>(next_id_);
}

void ByteServer::fault(const std::string& path, Fault fault, std::size_t times) {
  std::lock_guard lock(mutex_);
  // Replaces whatever fault was still pending on the path; faults do not queue up.
  faults_[path] = {fault, times};
}

void ByteServer::release_stalls() {
  std::lock_guard lock(mutex_);
  // A counter rather than a flag: a stall ends when the number differs from the one it saw on
  // entry. A release made before a stall begins therefore has no effect on it.
  ++stall_generation_;
  changed_.notify_all();
}

std::vector<ByteRequest> ByteServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool ByteServer::wait_for_requests(std::size_t count, std::chrono::nanoseconds wait) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, wait, [&] { return requests_.size() >= count; });
}

Fault ByteServer::take_fault(const std::string& path) {
  std::lock_guard lock(mutex_);
  auto found = faults_.find(path);
  if (found == faults_.end()) return Fault::None;
  Fault fault = found->second.first;
  // Uses up one of the requested times. With times = 2 the first request leaves 1, the second
  // erases the entry and the third gets None.
  if (--found->second.second == 0) faults_.erase(found);
  return fault;
}

void ByteServer::stall() {
  std::unique_lock lock(mutex_);
  const std::uint64_t generation = stall_generation_;
  // Bounded like every wait: a stall that nobody releases ends with the idle time.
  changed_.wait_for(lock, std::chrono::milliseconds(idle_ms * 6),
                    [&] { return stopping_ || stall_generation_ != generation; });
}

void ByteServer::accept_loop() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    pollfd entry{listener_.get(), POLLIN, 0};
    // The destructor does not touch the listener, so the loop wakes at least every 50 ms to look
    // at stopping_ again.
    if (::poll(&entry, 1, 50) <= 0) continue;
    kest::files::Fd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) continue;
    int on = 1;
    ::setsockopt(connection.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::lock_guard lock(mutex_);
    // stopping_ may have been set since the check at the top. Registering the connection now would
    // leave it out of the destructor's shutdown pass, and the join would wait for its idle
    // timeout.
    if (stopping_) return;
    int id = next_id_++;
    open_[id] = connection.get();
    connections_.emplace_back([this, id, fd = connection.release()] { serve(id, kest::files::Fd(fd)); });
  }
}

void ByteServer::serve(int id, kest::files::Fd connection) {
  // Carries bytes from one round to the next: what follows a header block is the start of the body
  // or of the next request, and must not be lost.
  std::string pending;
  for (;;) {
    std::size_t end;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
      if (pending.size() > max_header_bytes || !receive(connection.get(), pending)) goto done;
    }
    {
      ByteRequest request;
      std::string head = pending.substr(0, end);
      pending.erase(0, end + 4);
      std::size_t line_end = head.find("\r\n");
      std::string line = head.substr(0, line_end);
      auto first = line.find(' ');
      auto second = line.find(' ', first + 1);
      // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4.
      // With no space at all, first + 1 wraps to 0 and the second search fails as well.
      if (first == std::string::npos || second == std::string::npos) {
        send_all(connection.get(), status_line(400) + "Content-Length: 0\r\nConnection: close\r\n\r\n");
        goto done;
      }
      request.method = line.substr(0, first);
      request.target = line.substr(first + 1, second - first - 1);
      std::size_t at = line_end == std::string::npos ? head.size() : line_end + 2;
      while (at < head.size()) {
        std::size_t next = head.find("\r\n", at);
        if (next == std::string::npos) next = head.size();
        std::string header = head.substr(at, next - at);
        // A line without a colon is skipped, and a repeated header keeps its last value.
        if (auto colon = header.find(':'); colon != std::string::npos)
          request.headers[lower(header.substr(0, colon))] = trim(header.substr(colon + 1));
        at = next + 2;
      }
      if (!answer(connection.get(), request, pending)) goto done;
    }
  }
done:
  // The id leaves open_ while `connection` still holds the descriptor, so the server's destructor
  // cannot shut down a number that has since been given to another socket.
  std::lock_guard lock(mutex_);
  open_.erase(id);
}

bool ByteServer::answer(int fd, ByteRequest& request, std::string& pending) {
  const std::string path = path_of(request.target);
  // Taken before the method is looked at, so a HEAD or PUT on the path uses up a fault as well,
  // even one such as Refused that acts on GET alone.
  const Fault fault = take_fault(path);
  const bool close = lower(request.headers["connection"]) == "close";
  // Returns whether the connection may serve another request: false when sending failed or the
  // client asked to close.
  auto finish = [&](int code, std::string headers, std::string_view body = {}) {
    std::string reply = status_line(code) + headers + "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (close) reply += "Connection: close\r\n";
    reply += "\r\n";
    reply += body;
    return send_all(fd, reply) && !close;
  };
  // Logs a copy of the request as it is now, so a PUT calls this after its body is read unless it
  // is refused or stalled first. It runs before the final reply, so a client that has its answer
  // finds the request in requests().
  auto keep = [&] {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    changed_.notify_all();
  };

  if (fault == Fault::Refused && request.method == "GET") {
    keep();
    return finish(403, "Content-Type: application/xml\r\n",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>AccessDenied</Code>"
                  "<Message>Request has expired</Message></Error>");
  }
  if (fault == Fault::Forbidden || fault == Fault::PreconditionFailed) {
    keep();
    // The body of a refused upload is not read, so the connection cannot be reused.
    bool has_body = request.headers.contains("content-length") && request.headers["content-length"] != "0";
    bool reusable = finish(fault == Fault::Forbidden ? 403 : 412,
                           has_body ? "Connection: close\r\n" : "");
    return reusable && !has_body;
  }

  if (request.method == "PUT") {
    auto length_header = request.headers.find("content-length");
    if (length_header == request.headers.end()) {
      keep();
      finish(411, "Connection: close\r\n");
      return false;
    }
    std::uint64_t length = 0;
    try {
      length = std::stoull(length_header->second);
    } catch (const std::exception&) {
      keep();
      finish(400, "Connection: close\r\n");
      return false;
    }
    if (length > max_body_bytes) {
      keep();
      finish(413, "Connection: close\r\n");
      return false;
    }
    if (fault == Fault::Stall) {
      // Logged before stalling, so that a test can wait for the request and then release it.
      keep();
      stall();
      return false;
    }
    if (lower(request.headers["expect"]) == "100-continue" && !send_all(fd, status_line(100) + "\r\n")) return false;
    // serve() may already have read some or all of the body into `pending`. Bytes beyond `length`
    // stay there for the next request.
    while (pending.size() < length)
      if (!receive(fd, pending)) return false;
    request.body.assign(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(length));
    pending.erase(0, length);
    keep();
    std::shared_ptr<Backing> backing;
    {
      std::lock_guard lock(mutex_);
      // A path with an object of its own is overwritten here and does not reach the backing. The
      // pointer is copied so that the backing runs without mutex_ and stays alive if set_backing()
      // replaces it meanwhile.
      if (!objects_.contains(path)) backing = backing_;
    }
    if (backing) {
      if (auto outcome = backing->put(path, query_of(request.target), request.headers,
                                      std::string(request.body.begin(), request.body.end()))) {
        if (outcome->http_status >= 200 && outcome->http_status < 300)
          return finish(outcome->http_status, "ETag: " + (fault == Fault::WrongEtag ? "\"wrong\"" : outcome->etag) + "\r\n");
        return finish(outcome->http_status, "Content-Type: application/json\r\n", outcome->body);
      }
    }
    std::string etag = fault == Fault::WrongEtag ? "\"wrong\"" : etag_of(request.body);
    {
      std::lock_guard lock(mutex_);
      objects_[path] = request.body;
    }
    return finish(200, "ETag: " + etag + "\r\n");
  }

  keep();
  if (request.method != "GET" && request.method != "HEAD") return finish(405, "Allow: GET, HEAD, PUT\r\n");
  std::shared_ptr<const std::string> stored;
  std::string actual_etag;
  if (auto local = object(path)) {
    stored = std::make_shared<const std::string>(local->begin(), local->end());
    actual_etag = etag_of(*local);
  } else {
    std::shared_ptr<Backing> backing;
    {
      std::lock_guard lock(mutex_);
      backing = backing_;
    }
    if (backing)
      if (auto served = backing->object(path)) {
        stored = served->bytes;
        actual_etag = served->etag;
      }
  }
  if (!stored) return finish(404, "");
  const std::string etag = fault == Fault::WrongEtag ? "\"wrong\"" : actual_etag;
  const std::uint64_t size = stored->size();
  // Compared with the real ETag, so the WrongEtag fault changes what is sent but not how a
  // precondition is judged.
  if (auto match = request.headers.find("if-match"); match != request.headers.end() && match->second != "*" &&
                                                     match->second != actual_etag)
    return finish(412, "");

  std::uint64_t first = 0;
  std::uint64_t count = size;
  int code = 200;
  std::string headers = "ETag: " + etag + "\r\nAccept-Ranges: bytes\r\n";
  if (auto range_header = request.headers.find("range");
      range_header != request.headers.end() && fault != Fault::WholeBody) {
    auto range = parse_range(range_header->second, size);
    if (!range) return finish(416, "Content-Range: bytes */" + std::to_string(size) + "\r\n");
    first = range->first;
    count = range->last - range->first + 1;
    code = 206;
    headers += "Content-Range: bytes " + std::to_string(range->first) + "-" + std::to_string(range->last) + "/" +
               std::to_string(size) + "\r\n";
  }
  std::string reply = status_line(code) + headers + "Content-Length: " + std::to_string(count) + "\r\n";
  if (close) reply += "Connection: close\r\n";
  reply += "\r\n";
  // Holding back is asked for when a body follows; on a HEAD or an empty object nothing would come
  // to push the headers out.
  if (!send_all(fd, reply, request.method != "HEAD" && count > 0)) return false;
  if (request.method == "HEAD") return !close;

  std::string_view body(reinterpret_cast<const char*>(stored->data()) + first, count);
  // The headers have already promised `count` bytes. For 1000 bytes 500 are sent, so the client
  // can tell that the transfer was cut when the connection closes.
  if (fault == Fault::ShortBody || fault == Fault::Stall) {
    send_all(fd, body.substr(0, body.size() / 2));
    if (fault == Fault::Stall) stall();
    return false;
  }
  return send_all(fd, body) && !close;
}

}  // namespace fake_file_service
