// The egress proxy: listener, admission table, CONNECT handling and tunnels.
#include "egress/egress.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "base/encoding/base64.h"
#include "base/encoding/hex.h"
#include "base/files/fd.h"
#include "log/line.h"

namespace ksd::egress {

std::atomic<Proxy*> PROXY{nullptr};

namespace {

using namespace std::chrono_literals;
using kest::files::Fd;

constexpr size_t max_head_bytes = 16 * 1024;
constexpr auto head_deadline = 10s;
constexpr auto connect_deadline = 10s;
constexpr auto poll_interval = 500ms;
constexpr size_t max_tunnels = 4096;
constexpr const char* user_name = "kest";

int millis(std::chrono::steady_clock::duration d) {
  return int(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(size_t(sent));
  }
  return true;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// One tunnel: the client and upstream sockets, shut down from another thread
// when the pass goes.
struct Tunnel {
  std::mutex mutex;
  int client = -1;
  int upstream = -1;
  bool shut = false;
  void shut_down() {
    std::lock_guard lock(mutex);
    shut = true;
    if (client >= 0) ::shutdown(client, SHUT_RDWR);
    if (upstream >= 0) ::shutdown(upstream, SHUT_RDWR);
  }
};

struct Entry {
  std::string name;
  Network network;
  std::string token;  // base64 of "kest:CREDENTIAL", as sent in Proxy-Authorization
  bool revoked = false;
  std::set<std::shared_ptr<Tunnel>> tunnels;
};

}  // namespace

class Proxy {
 public:
  explicit Proxy(Fd listener, uint16_t port) : listener_(std::move(listener)), port_(port) {}

  uint16_t port() const { return port_; }

  void start() {
    std::thread([this] { accept_loop(); }).detach();
  }

  void add(const std::string& credential, std::shared_ptr<Entry> entry) {
    std::lock_guard lock(mutex_);
    entries_[credential] = std::move(entry);
  }

  void change(const std::string& credential, const Network& network) {
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(credential); it != entries_.end()) it->second->network = network;
  }

  void revoke(const std::string& credential) {
    std::shared_ptr<Entry> entry;
    {
      std::lock_guard lock(mutex_);
      auto it = entries_.find(credential);
      if (it == entries_.end()) return;
      entry = it->second;
      entries_.erase(it);
      entry->revoked = true;
    }
    std::set<std::shared_ptr<Tunnel>> tunnels;
    {
      std::lock_guard lock(mutex_);
      tunnels.swap(entry->tunnels);
    }
    for (const auto& tunnel : tunnels) tunnel->shut_down();
  }

 private:
  void accept_loop() {
    while (true) {
      pollfd p{listener_.get(), POLLIN, 0};
      int ready = ::poll(&p, 1, millis(poll_interval));
      if (ready <= 0) continue;
      Fd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client) continue;
      if (active_.fetch_add(1) >= max_tunnels) {
        active_.fetch_sub(1);
        continue;  // closes the connection
      }
      std::thread([this, fd = client.release()] {
        serve_connection(Fd(fd));
        active_.fetch_sub(1);
      }).detach();
    }
  }

  // Reads the request head up to the blank line; what follows it is kept in `extra`.
  static bool read_head(int fd, std::string& head, std::string& extra) {
    auto deadline = std::chrono::steady_clock::now() + head_deadline;
    std::string data;
    char buffer[4096];
    while (true) {
      auto end = data.find("\r\n\r\n");
      if (end != std::string::npos) {
        head = data.substr(0, end);
        extra = data.substr(end + 4);
        return true;
      }
      if (data.size() > max_head_bytes) return false;
      pollfd p{fd, POLLIN, 0};
      int ready = ::poll(&p, 1, millis(deadline - std::chrono::steady_clock::now()));
      if (ready <= 0) return false;
      ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) return false;
      data.append(buffer, size_t(got));
    }
  }

  // The entry whose token equals `token`, compared in constant time against every entry.
  std::shared_ptr<Entry> authenticate(const std::string& token) {
    std::lock_guard lock(mutex_);
    std::shared_ptr<Entry> found;
    for (const auto& [credential, entry] : entries_) {
      if (entry->token.size() == token.size() &&
          CRYPTO_memcmp(entry->token.data(), token.data(), token.size()) == 0)
        found = entry;
    }
    return found;
  }

  static Fd connect_upstream(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = AF_UNSPEC;
    addrinfo* list = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0) return Fd();
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(list, ::freeaddrinfo);
    auto deadline = std::chrono::steady_clock::now() + connect_deadline;
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
      Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
      if (!fd) continue;
      int rc = ::connect(fd.get(), ai->ai_addr, ai->ai_addrlen);
      if (rc != 0 && errno != EINPROGRESS) continue;
      if (rc != 0) {
        pollfd p{fd.get(), POLLOUT, 0};
        if (::poll(&p, 1, millis(deadline - std::chrono::steady_clock::now())) <= 0) continue;
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) continue;
      }
      int flags = ::fcntl(fd.get(), F_GETFL);
      ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
      return fd;
    }
    return Fd();
  }

  // Splits "host:port" or "[v6]:port"; false for anything else.
  static bool split_target(const std::string& target, std::string& host, std::string& port) {
    std::string::size_type colon;
    if (!target.empty() && target[0] == '[') {
      auto close = target.find(']');
      if (close == std::string::npos || close + 1 >= target.size() || target[close + 1] != ':') return false;
      host = target.substr(1, close - 1);
      colon = close + 1;
    } else {
      colon = target.rfind(':');
      if (colon == std::string::npos) return false;
      host = target.substr(0, colon);
      if (host.find(':') != std::string::npos) return false;
    }
    port = target.substr(colon + 1);
    if (host.empty() || port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos)
      return false;
    int number = std::atoi(port.c_str());
    if (number < 1 || number > 65535) return false;
    for (char c : host) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' || c == ':'))
        return false;
    }
    return true;
  }

  static bool allowed(const Network& network, std::string host) {
    if (network.open) return true;
    host = lower(host);
    if (host.size() > 1 && host.back() == '.') host.pop_back();
    for (const auto& h : network.hosts) {
      std::string entry = lower(h);
      if (entry.size() > 1 && entry.back() == '.') entry.pop_back();
      if (!entry.empty() && entry == host) return true;
    }
    return false;
  }

  void serve_connection(Fd client) {
    std::string head, extra;
    if (!read_head(client.get(), head, extra)) {
      send_all(client.get(), "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    auto line_end = head.find("\r\n");
    std::string request = head.substr(0, line_end);
    auto s1 = request.find(' ');
    auto s2 = s1 == std::string::npos ? s1 : request.find(' ', s1 + 1);
    if (s2 == std::string::npos) {
      send_all(client.get(), "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    std::string method = request.substr(0, s1);
    std::string target = request.substr(s1 + 1, s2 - s1 - 1);

    std::string token;
    size_t at = line_end == std::string::npos ? head.size() : line_end + 2;
    while (at < head.size()) {
      auto next = head.find("\r\n", at);
      std::string field = head.substr(at, next == std::string::npos ? std::string::npos : next - at);
      at = next == std::string::npos ? head.size() : next + 2;
      auto colon = field.find(':');
      if (colon == std::string::npos || lower(field.substr(0, colon)) != "proxy-authorization") continue;
      std::string value = field.substr(colon + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
      if (lower(value.substr(0, 6)) == "basic ") {
        token = value.substr(6);
        token.erase(0, token.find_first_not_of(' '));
      }
    }

    std::shared_ptr<Entry> entry = token.empty() ? nullptr : authenticate(token);
    if (!entry) {
      ksd::log::line("Egress proxy refused a request without valid credentials");
      send_all(client.get(),
               "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"kest\"\r\n"
               "Content-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    if (method != "CONNECT") {
      send_all(client.get(),
               "HTTP/1.1 405 Method Not Allowed\r\nAllow: CONNECT\r\nContent-Length: 0\r\nConnection: "
               "close\r\n\r\n");
      return;
    }
    std::string host, port;
    if (!split_target(target, host, port)) {
      send_all(client.get(), "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    Network network;
    {
      std::lock_guard lock(mutex_);
      network = entry->network;
    }
    if (!allowed(network, host)) {
      ksd::log::line("Egress proxy refused ", host, " for run ", entry->name, ": not on the run's host list");
      send_all(client.get(), "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    Fd upstream = connect_upstream(host, port);
    if (!upstream) {
      send_all(client.get(), "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    auto tunnel = std::make_shared<Tunnel>();
    tunnel->client = client.get();
    tunnel->upstream = upstream.get();
    {
      std::lock_guard lock(mutex_);
      if (entry->revoked) return;
      entry->tunnels.insert(tunnel);
    }
    if (send_all(client.get(), "HTTP/1.1 200 Connection established\r\n\r\n") &&
        (extra.empty() || send_all(upstream.get(), extra)))
      relay(client.get(), upstream.get(), *tunnel);
    {
      std::lock_guard lock(mutex_);
      entry->tunnels.erase(tunnel);
    }
    // Closing under the tunnel's lock keeps a late shut_down off reused descriptors.
    std::lock_guard lock(tunnel->mutex);
    tunnel->client = tunnel->upstream = -1;
    client.reset();
    upstream.reset();
  }

  static void relay(int a, int b, Tunnel& tunnel) {
    bool a_open = true, b_open = true;  // whether each side still sends
    char buffer[16384];
    while (a_open || b_open) {
      {
        std::lock_guard lock(tunnel.mutex);
        if (tunnel.shut) return;
      }
      pollfd p[2] = {{a, short(a_open ? POLLIN : 0), 0}, {b, short(b_open ? POLLIN : 0), 0}};
      int ready = ::poll(p, 2, millis(poll_interval));
      if (ready < 0 && errno != EINTR) return;
      if (ready <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        int from = i == 0 ? a : b, to = i == 0 ? b : a;
        ssize_t got = ::recv(from, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
          (i == 0 ? a_open : b_open) = false;
          ::shutdown(to, SHUT_WR);
          if (got < 0) return;
          continue;
        }
        if (!send_all(to, std::string_view(buffer, size_t(got)))) return;
      }
    }
  }

  Fd listener_;
  uint16_t port_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Entry>> entries_;
  std::atomic<size_t> active_{0};
};

kest::Result<void> serve() {
  static std::mutex serving;
  std::lock_guard lock(serving);
  if (PROXY.load()) return {};
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return kest::fail_errno("egress proxy socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return kest::fail_errno("egress proxy bind");
  if (::listen(listener.get(), 128) != 0) return kest::fail_errno("egress proxy listen");
  socklen_t len = sizeof addr;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return kest::fail_errno("egress proxy address");
  auto* proxy = new Proxy(std::move(listener), ntohs(addr.sin_port));  // lives for the process
  try {
    proxy->start();
  } catch (const std::exception& e) {
    delete proxy;
    return kest::fail(std::string("egress proxy thread: ") + e.what());
  }
  PROXY.store(proxy);
  return {};
}

Pass& Pass::operator=(Pass&& other) noexcept {
  if (this != &other) {
    release();
    proxy_ = std::exchange(other.proxy_, nullptr);
    credential_ = std::move(other.credential_);
    port_ = other.port_;
  }
  return *this;
}

Pass::~Pass() { release(); }

void Pass::release() {
  if (proxy_) proxy_->revoke(credential_);
  proxy_ = nullptr;
}

void Pass::change(const Network& network) {
  if (proxy_) proxy_->change(credential_, network);
}

std::string Pass::url() const {
  return std::string("http://") + user_name + ":" + credential_ + "@127.0.0.1:" + std::to_string(port_);
}

kest::Result<Pass> admit(const std::string& name, const Network& network) {
  Proxy* proxy = PROXY.load();
  if (!proxy) return kest::fail(kest::Error::with_code("EGRESS_UNAVAILABLE"));
  uint8_t secret[24];
  if (::getrandom(secret, sizeof secret, 0) != ssize_t(sizeof secret))
    return kest::fail(kest::Error::with_code("EGRESS_UNAVAILABLE"));
  std::string credential = kest::encoding::hex(secret);
  auto entry = std::make_shared<Entry>();
  entry->name = name;
  entry->network = network;
  entry->token = kest::encoding::base64_encode(std::string(user_name) + ":" + credential);
  proxy->add(credential, std::move(entry));
  return Pass(proxy, std::move(credential), proxy->port());
}

kest::Result<uint16_t> port() {
  if (Proxy* proxy = PROXY.load()) return proxy->port();
  const char* value = std::getenv("KSD_EGRESS_PORT");
  if (value && *value && std::string_view(value).size() <= 5 &&
      std::string_view(value).find_first_not_of("0123456789") == std::string_view::npos) {
    long number = std::atol(value);
    if (number >= 1 && number <= 65535) return uint16_t(number);
  }
  return kest::fail(kest::Error::with_code("EGRESS_UNAVAILABLE"));
}

void inherit(kest::process::Command& command) {
  auto set = [&](std::string name, std::string value) {
    for (auto& [key, val] : command.env) {
      if (key == name) {
        val = std::move(value);
        return;
      }
    }
    command.env.emplace_back(std::move(name), std::move(value));
  };
  if (auto known = port()) set("KSD_EGRESS_PORT", std::to_string(*known));
  if (const char* socket = std::getenv("KSD_EGRESS_SOCKET")) set("KSD_EGRESS_SOCKET", socket);
}

std::vector<std::pair<std::string, std::string>> environment(const std::string& url) {
  std::vector<std::pair<std::string, std::string>> vars;
  for (const char* name :
       {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"})
    vars.emplace_back(name, url);
  vars.emplace_back("NO_PROXY", "localhost,127.0.0.1,::1");
  vars.emplace_back("no_proxy", "localhost,127.0.0.1,::1");
  vars.emplace_back("NODE_USE_ENV_PROXY", "1");
  return vars;
}

}  // namespace ksd::egress
