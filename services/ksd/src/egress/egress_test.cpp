#include "egress/egress.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/encoding/base64.h"
#include "base/files/fd.h"

namespace ksd::egress {
namespace {

using kest::files::Fd;

Fd connect_to(uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  timeval tv{5, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Reads until the blank line that ends a response head (or the peer closes).
std::string read_head(int fd) {
  std::string data;
  char c;
  while (data.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) data.push_back(c);
  return data;
}

// A loopback server that echoes every connection, on a thread of its own.
class EchoServer {
 public:
  EchoServer() {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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
  uint16_t port() const { return port_; }

 private:
  Fd listener_;
  uint16_t port_ = 0;
};

// "user:secret" of a pass URL.
std::string userinfo(const std::string& url) {
  auto start = url.find("//") + 2;
  return url.substr(start, url.find('@') - start);
}

std::string connect_request(const std::string& target, const std::string& userinfo) {
  std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (!userinfo.empty())
    request += "Proxy-Authorization: Basic " + kest::encoding::base64_encode(userinfo) + "\r\n";
  return request + "\r\n";
}

TEST(EgressTest, PassUrlPortAndEnvironment) {
  ASSERT_TRUE(serve());
  ASSERT_TRUE(serve());  // once per process
  auto pass = admit("run-a", {});
  ASSERT_TRUE(pass) << pass.error().chain();
  auto proxy_port = port();
  ASSERT_TRUE(proxy_port);
  std::string url = pass->url();
  std::string prefix = "http://kest:";
  ASSERT_TRUE(url.starts_with(prefix)) << url;
  std::string secret = url.substr(prefix.size(), url.find('@') - prefix.size());
  EXPECT_EQ(secret.size(), 48u);  // 24 random bytes
  EXPECT_EQ(url.substr(url.find('@')), "@127.0.0.1:" + std::to_string(*proxy_port));
  auto other = admit("run-b", {});
  ASSERT_TRUE(other);
  EXPECT_NE(other->url(), url);

  using Vars = std::vector<std::pair<std::string, std::string>>;
  const std::string none = "localhost,127.0.0.1,::1";
  EXPECT_EQ(environment(url), (Vars{{"HTTPS_PROXY", url},
                                    {"https_proxy", url},
                                    {"HTTP_PROXY", url},
                                    {"http_proxy", url},
                                    {"ALL_PROXY", url},
                                    {"all_proxy", url},
                                    {"NO_PROXY", none},
                                    {"no_proxy", none},
                                    {"NODE_USE_ENV_PROXY", "1"}}));

  kest::process::Command command;
  inherit(command);
  ASSERT_EQ(command.env.size(), 1u);
  EXPECT_EQ(command.env[0],
            (std::pair<std::string, std::string>{"KSD_EGRESS_PORT", std::to_string(*proxy_port)}));
}

TEST(EgressTest, WithoutProxyAdmissionAndPortAreUnavailable) {
  if (PROXY.load()) GTEST_SKIP() << "a proxy already runs in this process";
  ::unsetenv("KSD_EGRESS_PORT");
  auto pass = admit("run", {});
  ASSERT_FALSE(pass);
  EXPECT_EQ(pass.error().chain(), "EGRESS_UNAVAILABLE");
  EXPECT_FALSE(port());
  ::setenv("KSD_EGRESS_PORT", "4312", 1);
  EXPECT_EQ(port().value_or(0), 4312);
  ::setenv("KSD_EGRESS_PORT", "43x", 1);
  EXPECT_FALSE(port());
}

TEST(EgressTest, RefusesWrongCredentialsAndHostsOffTheList) {
  EchoServer echo;
  ASSERT_TRUE(serve());
  uint16_t proxy = *port();
  auto listed = admit("listed", Network{{"LOCALHOST"}, false});
  auto unlisted = admit("unlisted", Network{{"example.com"}, false});
  auto open = admit("open", Network{{}, true});
  ASSERT_TRUE(listed && unlisted && open);
  std::string target = "localhost:" + std::to_string(echo.port());

  // Capture the log lines to check that no credential reaches them.
  char log_path[] = "/tmp/egress-log-XXXXXX";
  Fd log_fd(::mkstemp(log_path));
  int saved = ::dup(2);
  ::dup2(log_fd.get(), 2);

  struct Case {
    std::string name;
    std::string userinfo;
    std::string status;
  };
  std::string forged = "kest:" + std::string(48, 'a');
  const Case cases[] = {
      {"no credentials", "", "HTTP/1.1 407"},
      {"wrong secret", forged, "HTTP/1.1 407"},
      {"wrong user", "other:" + userinfo(listed->url()).substr(5), "HTTP/1.1 407"},
      {"host not on the run's list", userinfo(unlisted->url()), "HTTP/1.1 403"},
      {"listed host, any case", userinfo(listed->url()), "HTTP/1.1 200"},
      {"open access", userinfo(open->url()), "HTTP/1.1 200"},
  };
  for (const Case& c : cases) {
    Fd client = connect_to(proxy);
    std::string request = connect_request(target, c.userinfo);
    ASSERT_EQ(::send(client.get(), request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
    std::string head = read_head(client.get());
    EXPECT_TRUE(head.starts_with(c.status)) << c.name << ": " << head;
    if (c.status == "HTTP/1.1 200") {
      ASSERT_EQ(::send(client.get(), "ping", 4, MSG_NOSIGNAL), 4);
      char buf[4];
      ASSERT_EQ(::recv(client.get(), buf, 4, MSG_WAITALL), 4) << c.name;
      EXPECT_EQ(std::string(buf, 4), "ping");
    }
  }
  {
    Fd client = connect_to(proxy);
    std::string request = "GET http://" + target + "/ HTTP/1.1\r\nProxy-Authorization: Basic " +
                          kest::encoding::base64_encode(userinfo(listed->url())) + "\r\n\r\n";
    ::send(client.get(), request.data(), request.size(), MSG_NOSIGNAL);
    EXPECT_TRUE(read_head(client.get()).starts_with("HTTP/1.1 405"));
  }
  ::dup2(saved, 2);
  ::close(saved);
  std::ifstream in(log_path);
  std::stringstream log;
  log << in.rdbuf();
  ::unlink(log_path);
  EXPECT_NE(log.str().find("refused a request without valid credentials"), std::string::npos) << log.str();
  EXPECT_NE(log.str().find("localhost for run unlisted"), std::string::npos) << log.str();
  for (const auto* pass : {&*listed, &*unlisted, &*open}) {
    std::string secret = userinfo(pass->url()).substr(5);
    EXPECT_EQ(log.str().find(secret), std::string::npos);
    EXPECT_EQ(log.str().find(kest::encoding::base64_encode("kest:" + secret)), std::string::npos);
  }
}

// A renewed policy changes the hosts of the pass in place: its credential stays good.
TEST(EgressTest, AChangedPassKeepsItsCredential) {
  EchoServer echo;
  ASSERT_TRUE(serve());
  auto pass = admit("changed", Network{{"example.com"}, false});
  ASSERT_TRUE(pass);
  const std::string url = pass->url();
  const std::string target = "localhost:" + std::to_string(echo.port());
  auto status = [&] {
    Fd client = connect_to(*port());
    std::string request = connect_request(target, userinfo(url));
    ::send(client.get(), request.data(), request.size(), MSG_NOSIGNAL);
    return read_head(client.get()).substr(0, 12);
  };
  EXPECT_EQ(status(), "HTTP/1.1 403");
  pass->change(Network{{"localhost"}, false});
  EXPECT_EQ(pass->url(), url);
  EXPECT_EQ(status(), "HTTP/1.1 200");
  pass->change(Network{{}, false});
  EXPECT_EQ(status(), "HTTP/1.1 403");
}

TEST(EgressTest, DroppedPassClosesItsTunnelsAndRefusesItsCredential) {
  EchoServer echo;
  ASSERT_TRUE(serve());
  uint16_t proxy = *port();
  auto pass = admit("short", Network{{"localhost"}, false});
  ASSERT_TRUE(pass);
  std::string credentials = userinfo(pass->url());
  std::string target = "localhost:" + std::to_string(echo.port());
  Fd tunnel = connect_to(proxy);
  std::string request = connect_request(target, credentials);
  ::send(tunnel.get(), request.data(), request.size(), MSG_NOSIGNAL);
  ASSERT_TRUE(read_head(tunnel.get()).starts_with("HTTP/1.1 200"));

  { auto gone = std::move(*pass); }  // the pass is dropped here

  char buf[8];
  EXPECT_LE(::recv(tunnel.get(), buf, sizeof buf, 0), 0);  // the tunnel was closed
  Fd again = connect_to(proxy);
  ::send(again.get(), request.data(), request.size(), MSG_NOSIGNAL);
  EXPECT_TRUE(read_head(again.get()).starts_with("HTTP/1.1 407"));
}

}  // namespace
}  // namespace ksd::egress
