// The relay socket and its HTTP forwarder.
#include "relay.h"

#include <curl/curl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "base/crypto/random.h"
#include "base/encoding/hex.h"
#include "base/files/fd.h"
#include "base/files/private.h"

namespace kest_gateway {
namespace {

using namespace std::chrono_literals;
using kest::files::Fd;

// A caller writes its line at once; a connection that says nothing holds the relay
// (one thread a run) no longer than this.
constexpr auto read_deadline = 5s;
constexpr auto write_deadline = 30s;
constexpr auto gateway_deadline = 30s;
constexpr auto poll_interval = 200ms;

int millis(std::chrono::steady_clock::duration d) {
  return int(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

bool write_all(int fd, std::string_view bytes) {
  auto deadline = std::chrono::steady_clock::now() + write_deadline;
  while (!bytes.empty()) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, millis(deadline - std::chrono::steady_clock::now())) <= 0) return false;
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(size_t(sent));
  }
  return true;
}

void answer(int fd, long status, const nlohmann::json& body) {
  nlohmann::ordered_json out;
  out["status"] = status;
  out["body"] = body;
  write_all(fd, out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

void refuse(int fd, long status, const std::string& message) {
  answer(fd, status, nlohmann::json{{"error", message}});
}

// The request line: up to the first line feed (or the end), at most 2 MiB.
kest::Result<std::string> read_line(int fd) {
  auto deadline = std::chrono::steady_clock::now() + read_deadline;
  std::string data;
  char buffer[65536];
  while (true) {
    auto newline = data.find('\n');
    if (newline != std::string::npos) {
      if (newline > max_request_bytes) break;
      data.resize(newline);
      return data;
    }
    if (data.size() > max_request_bytes) break;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, millis(deadline - std::chrono::steady_clock::now()));
    if (ready <= 0) return kest::fail("the request did not arrive in time");
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return kest::fail_errno("reading the request");
    if (got == 0) {
      if (data.empty()) return kest::fail("empty request");
      if (data.size() > max_request_bytes) break;
      return data;
    }
    data.append(buffer, size_t(got));
  }
  return kest::fail("the request is larger than 2 MiB");
}

kest::Result<Call> parse_call(const std::string& line) {
  nlohmann::json value = nlohmann::json::parse(line, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return kest::fail("the request is not a JSON object");
  Call call;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (it.key() == "method") {
      if (!it->is_string()) return kest::fail("\"method\" must be a string");
      call.method = it->get<std::string>();
    } else if (it.key() == "params") {
      call.params = *it;
    } else {
      return kest::fail("unknown key \"" + it.key() + "\"");
    }
  }
  if (!value.contains("method")) return kest::fail("missing key \"method\"");
  if (!value.contains("params")) call.params = nlohmann::json::object();
  bool known = false;
  for (auto m : relayed_methods) known |= call.method == m;
  if (!known) return kest::fail("the relay does not forward \"" + call.method + "\"");
  return call;
}

size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* out = static_cast<std::string*>(user);
  if (out->size() + size * count > 16 * max_request_bytes) return 0;
  out->append(data, size * count);
  return size * count;
}

}  // namespace

void forward(int connection, const Forwarder& forwarder, const PeerCheck& check) {
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::geteuid()) {
    std::fprintf(stderr, "gateway relay: refused a connection from uid %u\n", unsigned(peer.uid));
    return;
  }
  bool ours = true;
  try {
    ours = !check || check(peer.pid);
  } catch (const std::exception&) {
    ours = false;
  }
  if (!ours) return refuse(connection, 403, "this relay serves another run");
  auto line = read_line(connection);
  if (!line) return refuse(connection, 400, line.error().chain());
  auto call = parse_call(*line);
  if (!call) return refuse(connection, 400, call.error().chain());
  kest::Result<Answer> result = kest::fail("no forwarder");
  try {
    result = forwarder(*call);
  } catch (const std::exception& e) {
    result = kest::fail(std::string("forwarding failed: ") + e.what());
  }
  if (!result) return refuse(connection, 502, result.error().without_causes().message());
  answer(connection, result->status, result->body);
}

Forwarder gateway_forwarder(const Authority& authority, std::string operation_id, std::chrono::milliseconds wait,
                            std::shared_ptr<const std::atomic<bool>> stop) {
  return [&authority, operation_id, wait, stop](const Call& call) -> kest::Result<Answer> {
    auto found = authority.wait_lookup(operation_id, wait, stop.get());
    if (!found) return kest::fail(kest::Error::with_code("INFERENCE_UNAVAILABLE"));
    const auto& [credential, binding] = *found;
    std::string url = credential.endpoint;
    while (!url.empty() && url.back() == '/') url.pop_back();
    url += "/" + std::string(service_name) + "/" + call.method;
    std::string body = call.params.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return kest::fail("INFERENCE_UNAVAILABLE");
    curl_slist* headers = nullptr;
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> owned_headers(nullptr, curl_slist_free_all);
    for (const std::string& h :
         {std::string("content-type: application/json"), std::string("connect-protocol-version: 1"),
          "authorization: Bearer " + credential.credential, "x-kest-node-id: " + credential.node_id,
          "x-kest-operation-id: " + binding.operation_id,
          "x-kest-attempt-epoch: " + std::to_string(binding.attempt_epoch),
          "x-kest-workspace-id: " + binding.workspace_id}) {
      if (h.find_first_of("\r\n") != std::string::npos)
        return kest::fail("a header value holds a line break");
      headers = curl_slist_append(headers, h.c_str());
      owned_headers.release();
      owned_headers.reset(headers);
    }
    std::string response;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &response);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS,
                     long(std::chrono::duration_cast<std::chrono::milliseconds>(gateway_deadline).count()));
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 0L);
    CURLcode code = curl_easy_perform(curl.get());
    if (code != CURLE_OK) return kest::fail(std::string("gateway call failed: ") + curl_easy_strerror(code));
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    Answer answer{status, nlohmann::json::object()};
    if (!response.empty()) {
      answer.body = nlohmann::json::parse(response, nullptr, false);
      if (answer.body.is_discarded()) answer.body = nlohmann::json{{"error", "the gateway answered no JSON"}};
    }
    return answer;
  };
}

Forwarder syncing(Forwarder forwarder, CommandSync sync) {
  return [forwarder = std::move(forwarder), sync = std::move(sync)](const Call& call) -> kest::Result<Answer> {
    bool tool_result = false;
    if (call.method == "ReportEvents" && call.params.is_object() && call.params.contains("events") &&
        call.params["events"].is_array())
      for (const auto& event : call.params["events"])
        tool_result |= event.is_object() && event.contains("kind") && event["kind"] == "tool_result";
    if (tool_result && sync) (void)sync(sync_seconds);
    return forwarder(call);
  };
}

kest::Result<std::unique_ptr<Relay>> Relay::start(const std::filesystem::path& folder, Forwarder forwarder,
                                                  PeerCheck peer) {
  TRY_CONTEXT("gateway relay folder", kest::files::ensure_private_directory(folder));
  // The socket lies in a folder of a secret name: a command of another run, which
  // has the daemon's uid but neither this run's environment nor a listing of the
  // folder, cannot name it.
  std::filesystem::path secret = folder / kest::encoding::hex(kest::crypto::random_bytes(16));
  return serve(secret, std::move(forwarder), std::move(peer));
}

kest::Result<std::unique_ptr<Relay>> Relay::serve(const std::filesystem::path& secret, Forwarder forwarder,
                                                  PeerCheck peer) {
  TRY_CONTEXT("gateway relay folder", kest::files::ensure_private_directory(secret));
  std::unique_ptr<Relay> relay(new Relay());
  relay->path_ = secret / socket_name;
  relay->forwarder_ = std::move(forwarder);
  relay->peer_ = std::move(peer);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = relay->path_.string();
  if (path.size() >= sizeof addr.sun_path) return kest::fail("gateway relay socket path too long");
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return kest::fail_errno("gateway relay socket");
  ::unlink(path.c_str());
  // The folder is private, so nobody can reach the socket before its mode is set.
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return kest::fail_errno("gateway relay bind");
  if (::chmod(path.c_str(), 0600) != 0) return kest::fail_errno("gateway relay socket mode");
  if (::listen(listener.get(), 16) != 0) return kest::fail_errno("gateway relay listen");
  relay->listener_ = listener.release();
  try {
    relay->thread_ = std::thread([r = relay.get()] { r->run(); });
  } catch (const std::exception& e) {
    ::close(relay->listener_);
    relay->listener_ = -1;
    return kest::fail(std::string("gateway relay thread: ") + e.what());
  }
  return relay;
}

void Relay::run() {
  while (!stopping_.load()) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, millis(poll_interval)) <= 0) continue;
    Fd connection(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
    if (connection) forward(connection.get(), forwarder_, peer_);
  }
}

Relay::~Relay() {
  stopping_.store(true);
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) ::close(listener_);
  if (keep_) return;
  ::unlink(path_.c_str());
  std::error_code ec;
  std::filesystem::remove_all(path_.parent_path(), ec);
}

}  // namespace kest_gateway
