/*
 * Runs a real Relay on its Unix socket and checks both the answers and what reached the code
 * behind it. A test starts a relay in a fresh temporary folder with a lambda as its forwarder,
 * sends one JSON line through exchange and compares the JSON line that comes back. The forwarder
 * runs while exchange blocks on the test thread, so a test looks at the recorded calls only after
 * the answer has arrived. One test leaves the socket out and checks Authority alone, and the last
 * one joins Authority, relay and a small HTTP server.
 */
#include "relay.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "base/files/fd.h"
#include "base/files/temporary_directory.h"

namespace kest_gateway {
namespace {

using kest::files::Fd;

// Connects to the relay, sends `request` and reads the whole answer.
std::string exchange(const std::filesystem::path& socket, const std::string& request) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, socket.c_str());
  // The failure comes back as text, so it shows up in the caller's comparison instead of passing
  // for an empty answer.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "connect failed";
  // A receive limit of five seconds turns a relay that never closes into a failed comparison
  // rather than a hanging test.
  timeval tv{5, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
  ::shutdown(fd.get(), SHUT_WR);
  // The half-close above ends the request but leaves the reading side open. The loop stops at the
  // relay's close (0) and also on a timeout or error (-1), keeping what had arrived by then.
  std::string answer;
  char buf[4096];
  ssize_t got;
  while ((got = ::recv(fd.get(), buf, sizeof buf, 0)) > 0) answer.append(buf, size_t(got));
  return answer;
}

// Gives each test its own temporary directory. folder() names a subdirectory that the fixture does
// not create, so Relay::start has to make it.
class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = kest::files::TemporaryDirectory::create("relay-test-");
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the bodies can use dir_
    // without checking it.
    ASSERT_TRUE(dir);
    dir_.emplace(std::move(*dir));
  }
  std::filesystem::path folder() const { return dir_->path() / "relay"; }
  std::optional<kest::files::TemporaryDirectory> dir_;
};

TEST_F(RelayTest, AnswersOneRequestAConnectionOnAPrivateSocket) {
  std::vector<Call> seen;
  // The test thread is blocked in exchange while the handler runs, so the handler is on another
  // thread and seen is written under a lock.
  std::mutex mutex;
  auto relay = Relay::start(folder(), [&](const Call& call) -> kest::Result<Answer> {
    std::lock_guard lock(mutex);
    seen.push_back(call);
    return Answer{200, nlohmann::json{{"decision", "allow"}}};
  });
  ASSERT_TRUE(relay) << relay.error().chain();
  // gateway.sock in a private folder of a secret name inside the given one.
  auto secret = (*relay)->path().parent_path();
  EXPECT_EQ((*relay)->path().filename(), "gateway.sock");
  EXPECT_EQ(secret.parent_path(), folder());
  EXPECT_EQ(secret.filename().string().size(), 32u);
  struct stat st {};
  // Both levels must be closed to other users: the given folder and the secret one inside it. The
  // 0777 mask drops the file type bits from st_mode before the comparison.
  for (const auto& dir : {folder(), secret}) {
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  ASSERT_EQ(::stat((*relay)->path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The qualified name keeps std::exchange out of the overload set, which argument-dependent
  // lookup would add for these std arguments. The newline is a literal of its own because a raw
  // string does not process escapes.
  EXPECT_EQ(kest_gateway::exchange((*relay)->path(), R"({"method":"RequestPermission","params":{"tool":"Read"}})"
                                       "\n"),
            R"({"status":200,"body":{"decision":"allow"}})"
            "\n");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "RequestPermission");
  EXPECT_EQ(seen[0].params, (nlohmann::json{{"tool", "Read"}}));

  struct Case {
    std::string request;
    std::string error_part;
  };
  // Each entry breaks one rule: a method outside the forwarded set, an extra key, a value that is
  // no object, and a size over the limit. The last has no newline, so its refusal cannot depend on
  // a finished line.
  const Case refused[] = {
      {R"({"method":"DeleteEverything","params":{}})"
       "\n",
       "does not forward"},
      {R"({"method":"GetPermission","params":{},"extra":1})"
       "\n",
       "unknown key"},
      {"[1,2]\n", "not a JSON object"},
      {std::string(max_request_bytes + 10, 'x'), "larger than 2 MiB"},
  };
  for (const Case& c : refused) {
    // With exceptions switched off, a reply that is not JSON gives a discarded value, which the
    // next assertion reports.
    auto answer = nlohmann::json::parse(kest_gateway::exchange((*relay)->path(), c.request), nullptr, false);
    ASSERT_FALSE(answer.is_discarded());
    EXPECT_EQ(answer["status"], 400);
    EXPECT_NE(answer["body"]["error"].get<std::string>().find(c.error_part), std::string::npos)
        << answer.dump();
  }
  // Still the one call from the good request: the four refused ones were answered without reaching
  // the handler.
  EXPECT_EQ(seen.size(), 1u);
}

TEST_F(RelayTest, BadInputIsAnsweredOrClosedInTimeAndTheNextCallIsServed) {
  int forwarded = 0;
  auto relay = Relay::start(folder(), [&](const Call&) -> kest::Result<Answer> {
    ++forwarded;
    return Answer{200, nlohmann::json{{"decision", "allow"}}};
  });
  ASSERT_TRUE(relay);
  const std::string good = R"({"method":"GetPermission","params":{}})" "\n";
  const std::string allowed = R"({"status":200,"body":{"decision":"allow"}})" "\n";
  // A connection that says nothing is answered 400 after the read bound, and closed.
  {
    // Connects but neither writes nor half-closes, which is why exchange cannot be used here: its
    // shutdown would end the request at once.
    Fd silent(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, (*relay)->path().c_str());
    ASSERT_EQ(::connect(silent.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Longer than the ten seconds allowed below, so a relay that is late fails the time check, and
    // one that never closes ends the loop with -1.
    timeval tv{15, 0};
    ::setsockopt(silent.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto begun = std::chrono::steady_clock::now();
    std::string answer;
    char buffer[4096];
    ssize_t got;
    while ((got = ::recv(silent.get(), buffer, sizeof buffer, 0)) > 0) answer.append(buffer, size_t(got));
    // Zero is an orderly close by the relay, whereas the client's own timeout would leave -1.
    EXPECT_EQ(got, 0) << "closed";
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(10));
    EXPECT_EQ(answer, R"({"status":400,"body":{"error":"the request did not arrive in time"}})" "\n");
  }
  // The first line is one byte over the limit before its newline, the second is not JSON, and the
  // third names a method that is not forwarded.
  const std::string bad[] = {std::string(max_request_bytes + 1, 'x') + "\n", "not json\n",
                             R"({"method":"Inference","params":{}})" "\n"};
  for (const auto& line : bad) {
    auto answer = nlohmann::json::parse(kest_gateway::exchange((*relay)->path(), line), nullptr, false);
    ASSERT_FALSE(answer.is_discarded());
    EXPECT_EQ(answer["status"], 400) << line.substr(0, 40);
    // A good call straight after each bad one shows that the bad input did not stop the relay from
    // serving.
    EXPECT_EQ(kest_gateway::exchange((*relay)->path(), good), allowed) << "after " << line.substr(0, 40);
  }
  // One good call for each of the three bad lines; neither the bad lines nor the silent connection
  // were forwarded.
  EXPECT_EQ(forwarded, 3);
}

TEST_F(RelayTest, APeerOutsideTheRunIsRefused) {
  int forwarded = 0;
  pid_t asked = 0;
  auto relay = Relay::start(
      folder(),
      [&](const Call&) -> kest::Result<Answer> {
        ++forwarded;
        return Answer{200, nullptr};
      },
      [&](pid_t peer) {
        // Returning false turns the peer away, and the pid is kept to check which process the
        // relay asked about.
        asked = peer;
        return false;
      });
  ASSERT_TRUE(relay);
  EXPECT_EQ(kest_gateway::exchange((*relay)->path(), R"({"method":"GetPermission","params":{}})" "\n"),
            R"({"status":403,"body":{"error":"this relay serves another run"}})" "\n");
  // Client and relay share this process, so the pid of the peer is the test's own.
  EXPECT_EQ(asked, ::getpid());
  EXPECT_EQ(forwarded, 0);
}

TEST_F(RelayTest, TheTreeIsSyncedBeforeAToolResultIsReported) {
  std::vector<std::string> order;
  std::vector<uint64_t> limits;
  // syncing wraps the plain forwarder together with a publishing step. Both lambdas write to the
  // same order list, so their relative order can be checked.
  auto forwarder = syncing(
      [&](const Call& call) -> kest::Result<Answer> {
        order.push_back(call.method);
        return Answer{200, nlohmann::json::object()};
      },
      [&](uint64_t limit) {
        order.push_back("sync");
        limits.push_back(limit);
        return std::string("published");
      });
  auto relay = Relay::start(folder(), forwarder);
  ASSERT_TRUE(relay);
  for (const char* line :
       {R"({"method":"ReportEvents","params":{"sequence":1,"events":[{"kind":"assistant","text":"hi"}]}})",
        R"({"method":"RequestPermission","params":{"toolName":"Bash"}})",
        R"({"method":"ReportEvents","params":{"sequence":2,"events":[{"kind":"tool_result","id":"t"}]}})"})
    EXPECT_EQ(kest_gateway::exchange((*relay)->path(), std::string(line) + "\n"), R"({"status":200,"body":{}})" "\n");
  // Three requests give four entries: the assistant event and the permission request pass straight
  // through, and only the report holding a tool_result has a sync put before it.
  EXPECT_EQ(order, (std::vector<std::string>{"ReportEvents", "RequestPermission", "sync", "ReportEvents"}));
  EXPECT_EQ(limits, (std::vector<uint64_t>{sync_seconds}));
}

TEST_F(RelayTest, AKeptRelayIsServedAgainAtTheSamePath) {
  // The two relays answer 1 and 2, so the body tells which of them served a call.
  auto first = Relay::start(folder(), [](const Call&) -> kest::Result<Answer> { return Answer{200, 1}; });
  ASSERT_TRUE(first);
  const auto path = (*first)->path();
  (*first)->keep();
  // Resets the pointer held in the result, which destroys the relay itself. After keep() this must
  // leave the socket file in place.
  first->reset();
  EXPECT_TRUE(std::filesystem::exists(path)) << "a kept socket stays for the next daemon";
  // serve takes the secret folder that holds the socket, not the outer folder given to start, and
  // so the path stays the same for clients.
  auto again = Relay::serve(path.parent_path(), [](const Call&) -> kest::Result<Answer> { return Answer{200, 2}; });
  ASSERT_TRUE(again) << again.error().chain();
  EXPECT_EQ((*again)->path(), path);
  EXPECT_EQ(kest_gateway::exchange(path, R"({"method":"GetPermission","params":{}})" "\n"), R"({"status":200,"body":2})" "\n");
  // This relay was not kept, so destroying it removes the secret folder along with the socket.
  again->reset();
  EXPECT_FALSE(std::filesystem::exists(path.parent_path()));
}

TEST(AuthorityWaitTest, ACallWaitsForTheBindingOfTheNextConnection) {
  Authority authority;
  // Declared outside the thread so that the lease is still held when the lookup result is checked.
  std::optional<ConnectionLease> lease;
  std::thread later([&] {
    // The delay lets the lookup below begin before there is a connection or a binding, so it has
    // to wait for both.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    lease.emplace(std::move(*authority.connect({"http://127.0.0.1:1", "node", "fresh", 2})));
    authority.bind("op", 2, "ws");
  });
  auto found = authority.wait_lookup("op", std::chrono::seconds(10));
  // Join before the first ASSERT: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the process.
  later.join();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first.credential, "fresh");
  EXPECT_EQ(found->second.attempt_epoch, 2);
  EXPECT_FALSE(authority.wait_lookup("other", std::chrono::milliseconds(50)));
  // A relay that goes ends the wait at once.
  std::atomic<bool> going{true};
  // The flag is already true and the lookup may take 30 seconds, so returning within five shows
  // that the flag ended the wait and not the time limit.
  auto begun = std::chrono::steady_clock::now();
  EXPECT_FALSE(authority.wait_lookup("other", std::chrono::seconds(30), &going));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5));
}

TEST_F(RelayTest, RefusesPeersOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to switch users";
  bool called = false;
  auto relay = Relay::start(folder(), [&](const Call&) -> kest::Result<Answer> {
    called = true;
    return Answer{200, nullptr};
  });
  ASSERT_TRUE(relay);
  // Open the way on the file system so that only the peer check stands.
  ::chmod(dir_->path().c_str(), 0755);
  ::chmod(folder().c_str(), 0755);
  ::chmod((*relay)->path().parent_path().c_str(), 0755);
  ::chmod((*relay)->path().c_str(), 0777);
  // Only the forking thread exists in the child, so the relay goes on serving in the parent while
  // the child acts as the foreign client.
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group goes first, because after setuid has given up root the process may no longer
    // change its group. Exit code 2 marks a failed switch.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    // Success is an empty answer, a close without a word. A failed connect returns text and exits
    // with 1, so a blocked path cannot pass for a refusal. _exit keeps the child from running the
    // parent's cleanup.
    std::string answer = kest_gateway::exchange((*relay)->path(), R"({"method":"GetPermission","params":{}})"
                                                    "\n");
    ::_exit(answer.empty() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(called);
}

TEST_F(RelayTest, GatewayForwarderPostsConnectJsonWithTheOperationsIdentity) {
  // A one-shot HTTP server standing in for the gateway.
  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The port stays zero, so the kernel picks a free one, and getsockname reads it back for the
  // gateway URL.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::listen(listener.get(), 1);
  socklen_t len = sizeof addr;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  std::string received;
  std::thread server([&] {
    Fd c(::accept(listener.get(), nullptr, nullptr));
    char buf[8192];
    // Reads until the blank line after the headers and a closing brace have both arrived. That is
    // enough here because the expected body, {"id":"p1"}, has a single brace at its end.
    while (received.find("\r\n\r\n") == std::string::npos || received.find("}") == std::string::npos) {
      ssize_t got = ::recv(c.get(), buf, sizeof buf, 0);
      if (got <= 0) break;
      received.append(buf, size_t(got));
    }
    std::string body = R"({"state":"pending"})";
    std::string reply = "HTTP/1.1 202 Accepted\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    ::send(c.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
  });

  Authority authority;
  auto lease =
      authority.connect({"http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), "node-7", "tok", 1});
  ASSERT_TRUE(lease);
  // Ties op-9 to attempt 2 and workspace ws-3, the values expected in the request headers below.
  authority.bind("op-9", 2, "ws-3");
  auto relay = Relay::start(folder(), gateway_forwarder(authority, "op-9"));
  ASSERT_TRUE(relay);
  std::string answer = kest_gateway::exchange((*relay)->path(), R"({"method":"GetPermission","params":{"id":"p1"}})"
                                                  "\n");
  // The server thread fills received without a lock, so it must have ended before the string is
  // read.
  server.join();
  // The gateway's 202 and its body come through unchanged inside the relay's envelope.
  EXPECT_EQ(answer, R"({"status":202,"body":{"state":"pending"}})"
                    "\n");
  EXPECT_TRUE(received.starts_with("POST /kest.compute.v1.NativeAgentService/GetPermission HTTP/1.1\r\n"))
      << received;
  for (const char* header :
       {"authorization: Bearer tok", "x-kest-operation-id: op-9", "x-kest-attempt-epoch: 2",
        "x-kest-workspace-id: ws-3", "content-type: application/json"})
    EXPECT_NE(received.find(header), std::string::npos) << header;
  EXPECT_NE(received.find(R"({"id":"p1"})"), std::string::npos);

  // An operation that was never bound gets no call.
  auto unbound = Relay::start(dir_->path() / "other", gateway_forwarder(authority, "op-unknown", std::chrono::milliseconds(0)));
  // The wait of zero makes the lookup for an unknown operation give up at once instead of waiting
  // for a binding.
  ASSERT_TRUE(unbound);
  auto refused =
      nlohmann::json::parse(kest_gateway::exchange((*unbound)->path(), R"({"method":"GetPermission","params":{}})"
                                                         "\n"));
  EXPECT_EQ(refused["status"], 502);
  EXPECT_EQ(refused["body"]["error"], "INFERENCE_UNAVAILABLE");
}

}  // namespace
}  // namespace kest_gateway
