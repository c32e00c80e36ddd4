/*
 * Runs a small HTTP/1.1 server on loopback that answers one request per connection from scripted
 * queues and records what came. start() binds the socket and launches the thread of run(), which
 * accepts a connection and hands it to serve(). There the request is read, recorded, matched with
 * an answer, shown to the observer and replied to, in that order. mutex_ guards the queues, the
 * record and the observer, which tests reach from their own threads. An answer must be scripted
 * before its request arrives, since an empty queue gives the default answer at once.
 */
#include "agent_service.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"

namespace fake_gateway {

namespace {

using kest::json::Json;
constexpr std::string_view kPrefix = "/kest.compute.v1.NativeAgentService/";
constexpr size_t kMaxRequest = 64 * 1024 * 1024;

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a write to a closed peer an error return; otherwise SIGPIPE could end the
    // whole test process.
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(size_t(sent));
  }
  return true;
}

// Reads until `data` holds `want` bytes (or the headers' end when want is 0), 10 s at most.
bool fill(int fd, std::string& data, size_t want) {
  // One deadline covers the whole call, so a peer that trickles bytes cannot restart the clock
  // with each read.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  char buffer[65536];
  while (want ? data.size() < want : data.find("\r\n\r\n") == std::string::npos) {
    if (data.size() > kMaxRequest) return false;
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, left) <= 0) return false;
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    // One read may bring more than was asked for: the bytes after the headers are the start of the
    // body, and serve() splits them off.
    data.append(buffer, size_t(got));
  }
  return true;
}

std::string lower(std::string text) {
  // The lambda takes an unsigned char because std::tolower is undefined for negative values.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return text;
}

std::string trim(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r')) text.pop_back();
  size_t start = text.find_first_not_of(' ');
  return start == std::string::npos ? "" : text.substr(start);
}

}  // namespace

Json record_of(const AgentCall& call) {
  Json line = Json::object();
  line["method"] = std::string(kPrefix) + call.method;
  Json metadata = Json::object();
  for (const auto& [key, value] : call.headers) metadata[key] = value;
  line["metadata"] = metadata;
  line["body"] = call.body;
  return line;
}

kest::Result<std::unique_ptr<AgentService>> AgentService::start() {
  std::unique_ptr<AgentService> service(new AgentService());
  service->listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!service->listener_) return kest::fail_errno("agent service socket");
  // The port stays zero, so the kernel picks a free one, which getsockname reads back below.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(service->listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(service->listener_.get(), 64) != 0)
    return kest::fail_errno("agent service listen");
  socklen_t length = sizeof address;
  ::getsockname(service->listener_.get(), reinterpret_cast<sockaddr*>(&address), &length);
  service->port_ = ntohs(address.sin_port);
  // Started last, since run() needs the listener. The raw pointer holds when the unique_ptr moves,
  // and the destructor joins the thread before the members go.
  service->thread_ = std::thread([s = service.get()] { s->run(); });
  return service;
}

AgentService::~AgentService() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

void AgentService::script(const std::string& method, std::vector<AgentAnswer> answers) {
  std::lock_guard lock(mutex_);
  auto& queue = queues_[method];
  for (auto& answer : answers) queue.push_back(std::move(answer));
}

void AgentService::on_call(std::function<void(const AgentCall&)> observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

std::vector<AgentCall> AgentService::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void AgentService::run() {
  while (!stopping_) {
    pollfd p{listener_.get(), POLLIN, 0};
    // The 100 ms limit is what lets the loop see stopping_ while no client connects.
    if (::poll(&p, 1, 100) <= 0) continue;
    kest::files::Fd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) continue;
    int one = 1;
    ::setsockopt(connection.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    serve(connection.get());
  }
}

void AgentService::serve(int connection) {
  std::string data;
  if (!fill(connection, data, 0)) return;
  size_t end = data.find("\r\n\r\n");
  std::string head = data.substr(0, end);
  std::string rest = data.substr(end + 4);
  AgentCall call;
  size_t line_end = head.find("\r\n");
  std::string request_line = head.substr(0, line_end);
  size_t length = 0;
  bool expect_continue = false;
  // `at` is the index of the CRLF before the next header, so its text begins at `at + 2`. It moves
  // on before the `continue`, or a line without a colon would loop forever.
  for (size_t at = line_end; at != std::string::npos && at < head.size();) {
    size_t next = head.find("\r\n", at + 2);
    std::string header = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
    at = next;
    size_t colon = header.find(':');
    if (colon == std::string::npos) continue;
    std::string name = lower(header.substr(0, colon)), value = trim(header.substr(colon + 1));
    // The credential is kept only as a hash of its whole trimmed value, scheme included. Headers
    // that match no branch are not recorded, and a repeated one keeps its last value.
    if (name == "content-length") length = size_t(std::strtoull(value.c_str(), nullptr, 10));
    else if (name == "expect" && lower(value) == "100-continue") expect_continue = true;
    else if (name == "authorization")
      call.headers["authorization-sha256"] = kest::encoding::hex(kest::crypto::sha256(value));
    else if (name.starts_with("x-kest-") || name == "content-type" || name == "connect-protocol-version")
      call.headers[name] = value;
  }
  if (length > kMaxRequest) return;
  // A client that sent Expect may hold its body back until this interim reply comes.
  if (expect_continue && !send_all(connection, "HTTP/1.1 100 Continue\r\n\r\n")) return;
  if (length > 0 && !fill(connection, rest, length)) return;
  // "POST /x HTTP/1.1" is cut at its last space to "POST /x", then after its first space to "/x".
  std::string path = request_line.substr(0, request_line.rfind(' '));
  path = path.substr(path.find(' ') + 1);
  AgentAnswer answer;
  if (!request_line.starts_with("POST ") || !path.starts_with(kPrefix)) {
    answer = AgentAnswer{404, Json{{"code", "not_found"}}};
    call.method = path;
  } else {
    call.method = path.substr(kPrefix.size());
  }
  auto body = kest::json::parse(rest.substr(0, length));
  call.body = body ? *body : Json();
  std::function<void(const AgentCall&)> observer;
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
    auto& queue = queues_[call.method];
    // A 404 answer skips this, so a wrong path never uses up a scripted answer.
    if (answer.status == 200 && !queue.empty()) {
      answer = std::move(queue.front());
      queue.pop_front();
    }
    // Copied so that it runs without the lock; it may then call script() or calls() without a
    // deadlock.
    observer = observer_;
  }
  // Runs before the reply is sent, so a client that has its answer knows the observer has
  // returned. The answer is already chosen, so what the observer scripts serves later calls.
  if (observer) observer(call);
  std::string text = answer.body.dump();
  send_all(connection, "HTTP/1.1 " + std::to_string(answer.status) +
                           " Fake\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) +
                           "\r\nConnection: close\r\n\r\n" + text);
}

}  // namespace fake_gateway
