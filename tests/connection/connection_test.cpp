// The node against the fake gateway: the hello, the welcome check, keepalives, the
// reconnect waits, the saved identity and the state directory's lock.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/files/fd.h"
#include "base/files/temporary_directory.h"
#include "base/json/json.h"
#include "base/process/child.h"
#include "fake_gateway.h"
#include "kest/compute/v1/working_tree.pb.h"
#include "kest/compute/v1/gateway.pb.h"
#include "harness.h"
#include "work.h"

namespace {

using kest::testing::slurp;
using kest::testing::shell;

using namespace std::chrono_literals;
using fake_gateway::FakeGateway;
using fake_gateway::Script;
using fake_gateway::Step;
using kest::files::Fd;
namespace v1 = kest::compute::v1;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// kNode goes into each configuration written here and is what the hello and the Drive request are
// compared with. kToken is the bootstrap token alone: the authorization header is checked against
// the credential in identity.json, not against this value.
constexpr const char* kNode = "6f1c2b9e-4d3a-4c5b-9e8f-0a1b2c3d4e5f";
constexpr const char* kToken = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
// The bare method name, as the fake's script and calls take it. A recorded call carries a longer
// path, which is why the keepalive test matches on "/Connect" at its end.
constexpr const char* kConnect = "Connect";

// Runs a shell command and returns its standard output.
v1::ConnectResponse welcome(int64_t generation = 5, std::vector<std::string> enabled = {}) {
  // Builds a welcome the node accepts as it stands, so a test that wants a refusal changes one
  // field and knows which one caused it.
  v1::ConnectResponse r;
  auto* w = r.mutable_welcome();
  w->set_connection_generation(generation);
  // One second brings three keepalives within a few seconds, while the recovery poll at 20 s stays
  // out of the way of a test that counts heartbeats.
  w->set_heartbeat_interval_seconds(1);
  w->set_recovery_poll_interval_seconds(20);
  w->set_compatibility(1);
  w->set_selected_protocol(2);
  // A name passed here has to be one the hello offered; any other makes the node end the
  // connection with CAPABILITY_NOT_OFFERED.
  for (auto& name : enabled) w->add_enabled_capabilities(name);
  return r;
}

// A welcome, then the gateway stays silent (until the node goes).
Script welcome_then_silence(const v1::ConnectResponse& w = welcome()) {
  // The wait for one message puts the hello before the welcome. The closing silence holds the call
  // open: a finished call counts as a closed connection, and the node would call again and upset
  // tests that expect exactly one call.
  return {Step::await_messages(1), Step::send(w), Step::silence()};
}

// A state directory, a configuration and a running `ksd --config` whose standard error
// goes to a file.
class Node {
 public:
  // Only prepares the files; start() runs the program, so a test can rewrite the configuration in
  // between. Passing `state` lets a node use another node's identity and lock. The state directory
  // is not created here, which lets a test check that a refused configuration leaves none behind.
  explicit Node(const std::string& gateway_url, fs::path state = {}) {
    dir_ = std::move(*kest::files::TemporaryDirectory::create("ksd-connection-"));
    state_ = state.empty() ? dir_.path() / "state" : state;
    config_ = dir_.path() / "config.json";
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // mode is set and before the daemon reads it. Mode 0600 is needed: the node refuses a
    // configuration that others may read.
    std::ofstream(config_) << R"({"node_id":")" << kNode << R"(","gateway_url":")" << gateway_url
                           << R"(","bootstrap_token":")" << kToken << "\"}";
    ::chmod(config_.c_str(), 0600);
  }
  // Returns void because ASSERT_TRUE can only be used in such a function. Each pair in `extra`
  // replaces the inherited variable of the same name.
  void start(const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    Fd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    // O_TRUNC starts each run with an empty log, so err() holds the output of the latest start
    // alone. These descriptors close when start() returns; the child goes on with its own copies.
    Fd err(::open((dir_.path() / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    Fd out(::open((dir_.path() / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    kest::process::Command command;
    command.program = KSD_BINARY;
    command.args = {"--config", config_.string(), "--state-dir", state_.string()};
    command.env = kest::testing::environment();
    for (const auto& [key, value] : extra) {
      // The old entry goes first so that the name appears once. With two HOME entries, which one
      // counts would be up to the program that reads them.
      std::erase_if(command.env, [&](const auto& entry) { return entry.first == key; });
      command.env.emplace_back(key, value);
    }
    // Each pair is the child's descriptor number, then the one of ours that it gets.
    command.fds = {{0, null.get()}, {1, out.get()}, {2, err.get()}};
    auto child = kest::process::spawn(command);
    ASSERT_TRUE(child) << child.error().chain();
    child_.emplace(std::move(*child));
  }
  // Waits until standard error holds `text` (at most `limit`).
  bool logged(const std::string& text, std::chrono::milliseconds limit = 10s) const {
    // The deadline is on the steady clock, so a change of the system time neither cuts the wait
    // short nor stretches it.
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (err().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    // One last look after the deadline catches text that was written during the final sleep.
    return err().find(text) != std::string::npos;
  }
  // Reads the file afresh on each call. With a file instead of a pipe the daemon cannot block on a
  // reader that is not there, and its output can still be read after it has ended.
  std::string err() const { return slurp(dir_.path() / "err"); }
  // Gives nullopt when the wait fails or the limit passes with the daemon still running, so a
  // comparison with 1 fails instead of hanging. Call it after start() and before stop(), since it
  // uses child_ without a check.
  std::optional<int> exit_code(std::chrono::milliseconds limit = 10s) {
    auto status = child_->wait_for(limit);
    if (!status || !status->has_value()) return std::nullopt;
    return (*status)->code;
  }
  // Stops the daemon first so that whatever it logs on its way out is searched too. The log still
  // exists at this point, because dir_ is destroyed after this body has run.
  ~Node() {
    stop();
    EXPECT_EQ(err().find("assertion failed"), std::string::npos) << err();
  }
  // Asks with SIGTERM and waits up to 10 s. Clearing child_ makes a second call do nothing, so a
  // test may stop a node early and the destructor can still call this.
  void stop() {
    if (child_) {
      (void)child_->signal(SIGTERM);
      (void)child_->wait_for(10s);
      child_.reset();
    }
  }
  const fs::path& state() const { return state_; }
  const fs::path& config() const { return config_; }

 private:
  kest::files::TemporaryDirectory dir_ = std::move(*kest::files::TemporaryDirectory::create("ksd-connection-"));
  fs::path state_, config_;
  // Empty before start() and after stop(). It is declared after dir_ and so is destroyed before
  // the directory the daemon works in.
  std::optional<kest::process::Child> child_;
};

std::unique_ptr<FakeGateway> gateway() {
  auto started = FakeGateway::start();
  EXPECT_TRUE(started) << started.error().chain();
  return std::move(*started);
}

// Counts the calls of every method, not just Connect. The tests that use it script Connect alone,
// so n = 2 means the first connection and one reconnect.
bool calls_at_least(FakeGateway& g, size_t n, std::chrono::milliseconds limit = 10s) {
  return g.wait_for([n](const auto& calls) { return calls.size() >= n; }, limit);
}

// An identity.json that does not parse gives an empty string, which then fails the caller's
// comparison or length check.
std::string credential_of(const fs::path& state) {
  auto json = kest::json::parse(slurp(state / "identity.json"));
  return json ? (*json)["credential"].get<std::string>() : "";
}

TEST(NodeConnection, TheHelloCarriesTheIdentityAndTheCapabilities) {
  auto g = gateway();
  g->script(kConnect, {welcome_then_silence()});
  Node node(g->url());
  node.start();
  ASSERT_TRUE(node.logged("Node connected (generation 5)")) << node.err();
  // This build has no crash-report address: it says so once and sends nothing.
  EXPECT_NE(node.err().find("ksd reports no panics: its crash-report address is invalid: no address was set in "
                            "this build"),
            std::string::npos)
      << node.err();
  // Safe to read once the "Node connected" line is there: it follows the welcome, which the script
  // sends only after the hello has arrived.
  const auto calls = g->calls(kConnect);
  ASSERT_EQ(calls.size(), 1u);
  const auto& call = calls[0];
  const std::string credential = credential_of(node.state());
  // Checked before the credential is used, since an empty one would reduce the header check below
  // to a bare "Bearer " and the search of the log to an empty text.
  ASSERT_EQ(credential.size(), 43u);
  EXPECT_EQ(call.metadata.find("authorization")->second, "Bearer " + credential);
  EXPECT_EQ(call.metadata.find("x-client-version")->second, "ksd:0.1.0+401");
  EXPECT_TRUE(call.metadata.find("user-agent")->second.starts_with("ksd/0.1.0")) << call.metadata.find("user-agent")->second;
  ASSERT_FALSE(call.messages.empty());

  // The hello's bytes, read by protoc.
  const fs::path bytes = node.state().parent_path() / "hello.bin";
  // The stream closes at the semicolon, so protoc finds the whole message. The file lies beside
  // the state directory, inside the node's temporary directory.
  std::ofstream(bytes, std::ios::binary) << call.messages[0];
  // Decoding against the .proto file checks the field numbers and types on the wire without
  // relying on the generated classes that this test also links.
  const std::string text = shell("protoc --decode=kest.compute.v1.ConnectRequest -I " KEST_PROTO_DIR
                                 " kest/compute/v1/gateway.proto < '" + bytes.string() + "'");
  std::string expected = "hello {\n  node_id: \"" + std::string(kNode) + "\"\n";
  // node_id has to be the first field printed. The lines after it are searched for anywhere in the
  // text, so their order does not matter.
  EXPECT_TRUE(text.starts_with(expected)) << text;
  // The indentation is part of the check: two spaces mark a field of the hello itself, four a
  // field of a message inside it. A minimum and maximum protocol of 2 leave 2 as the one value a
  // welcome may select.
  for (const char* line : {"  version: \"0.1.0\"\n", "    protocol: 2\n", "    compatibility: 1\n",
                           "    offered_capabilities: \"ksfs.working-trees.v3\"\n",
                           "    offered_capabilities: \"compute.lease-lanes.v2\"\n", "  protocol_min: 2\n",
                           "  protocol_max: 2\n", "  journal_write: 4\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
  // Without KEST_FILESYSTEM_HOST the drive is not offered; commands are, since the operation
  // runtime is there and the jail works.
  EXPECT_EQ(text.find("ksfs.drive.v1"), std::string::npos) << text;
  EXPECT_NE(text.find("    offered_capabilities: \"compute.bash.v1\"\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("draining"), std::string::npos) << "draining is false";

  // The digest is the credential's, as sha256sum computes it.
  v1::ConnectRequest hello;
  ASSERT_TRUE(hello.ParseFromString(call.messages[0]));
  // printf '%s' adds no newline, so the hash covers the credential's bytes and nothing else. cut
  // does end its line with one, which is why the hex on the other side gets a "\n" added.
  const std::string digest = shell("printf '%s' '" + credential + "' | sha256sum | cut -d' ' -f1");
  EXPECT_EQ(kest::encoding::hex(std::span(reinterpret_cast<const uint8_t*>(hello.hello().credential_sha256().data()),
                                          hello.hello().credential_sha256().size())) + "\n",
            digest);
  EXPECT_FALSE(node.err().find(credential) != std::string::npos) << "the credential is never logged";
}

TEST(NodeConnection, TheIdentityIsMadeOnceAndASecondDaemonIsRefused) {
  auto g = gateway();
  g->script(kConnect, {welcome_then_silence()});
  Node first(g->url());
  first.start();
  ASSERT_TRUE(first.logged("Node connected")) << first.err();
  const std::string credential = credential_of(first.state());
  struct stat st;
  ASSERT_EQ(::stat((first.state() / "identity.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Shares the first node's state directory while that node is still running and holds the lock.
  Node second(g->url(), first.state());
  second.start();
  EXPECT_EQ(second.exit_code(), 1);
  // Crash reporting starts before the state directory opens, so its line comes first.
  EXPECT_NE(second.err().find("crash-report address is invalid"), std::string::npos) << second.err();
  // The leading newline pins "Error:" to the start of a line that has another before it.
  EXPECT_NE(second.err().find("\nError: another ksd is using this state directory\n\nCaused by:"), std::string::npos)
      << second.err();

  // stop() waits for the daemon to end, which frees the lock. Without it the next node would be
  // refused just as `second` was.
  first.stop();
  Node again(g->url(), first.state());
  again.start();
  ASSERT_TRUE(again.logged("Node connected")) << again.err();
  EXPECT_EQ(credential_of(first.state()), credential);
  const auto calls = g->calls(kConnect);
  // The first call is from `first` and the last from `again`; at least two are asked for, so a
  // reconnect in between does no harm. Equal authorization headers show that the stored credential
  // was used again.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls.front().metadata.find("authorization")->second, calls.back().metadata.find("authorization")->second);
}

TEST(NodeConnection, BadConfigurationsAreRefusedAndNothingIsWritten) {
  struct Case {
    std::string config;
    mode_t mode;
    std::string error;
  };
  const std::string good = std::string(R"({"node_id":")") + kNode +
                           R"(","gateway_url":"https://gw.example","bootstrap_token":")" + kToken + "\"}";
  // Each case breaks one thing: the file's mode, an extra member put in by cutting off the closing
  // brace, the size, or plain http to a host that is not loopback. The 16385 spaces are no JSON
  // either, yet the size error is what comes back, so size is checked before parsing.
  const Case cases[] = {
      {good, 0644, "credential files must be regular private files (mode 0600)"},
      {good.substr(0, good.size() - 1) + R"(,"extra":true})", 0600, "invalid ksd configuration"},
      {std::string(16385, ' '), 0600, "credential file exceeds size limit"},
      {std::string(R"({"node_id":")") + kNode + R"(","gateway_url":"http://gw.example","bootstrap_token":")" + kToken +
           "\"}",
       0600, "gateway requires TLS except on loopback or the Docker development control service"},
  };
  for (const auto& c : cases) {
    Node node("https://gw.example");
    // Truncating an existing file keeps its mode, here 0600 from the constructor, so the case's
    // own mode has to be set separately afterwards.
    std::ofstream(node.config(), std::ios::trunc) << c.config;
    ::chmod(node.config().c_str(), c.mode);
    node.start();
    EXPECT_EQ(node.exit_code(), 1);
    // The whole output is compared, not searched. It is one line, without the crash-report notice
    // other tests see, so the configuration is checked before crash reporting starts.
    EXPECT_EQ(node.err(), "Error: " + c.error + "\n");
    EXPECT_FALSE(fs::exists(node.state())) << c.error;
  }
}

TEST(NodeConnection, EveryRefusedWelcomeEndsTheConnectionWithItsCode) {
  struct Case {
    // The status name is followed by an error code if there is one, then the colon. The gateway's
    // refusals elsewhere read "PermissionDenied NODE_RETIRED: retired"; these ends have no such
    // code, which leaves a space before the colon.
    std::string ended;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(v1::NodeWelcome&);
  };
  // Each entry changes a single field of an otherwise good welcome. Compatibility shows why the
  // texts are exact: 1 is accepted, 2 gives INCOMPATIBLE_CAPABILITIES and 3 gives
  // COMPATIBILITY_REQUIRED.
  const Case cases[] = {
      {"FailedPrecondition : INVALID_WELCOME", [](v1::NodeWelcome& w) { w.set_heartbeat_interval_seconds(31); }},
      {"FailedPrecondition : INCOMPATIBLE_CAPABILITIES", [](v1::NodeWelcome& w) { w.set_compatibility(2); }},
      {"FailedPrecondition : COMPATIBILITY_REQUIRED", [](v1::NodeWelcome& w) { w.set_compatibility(3); }},
      {"FailedPrecondition : PROTOCOL_NOT_OFFERED", [](v1::NodeWelcome& w) { w.set_selected_protocol(1); }},
      {"FailedPrecondition : CAPABILITY_NOT_OFFERED",
       [](v1::NodeWelcome& w) { w.add_enabled_capabilities("compute.other.v1"); }},
  };
  // Each case has its own gateway and node, all at once.
  std::vector<std::unique_ptr<FakeGateway>> gateways;
  // Declared after the gateways and so destroyed before them: each node is stopped while its
  // gateway is still there.
  std::vector<std::unique_ptr<Node>> nodes;
  for (const auto& c : cases) {
    auto w = welcome();
    c.change(*w.mutable_welcome());
    gateways.push_back(gateway());
    gateways.back()->script(kConnect, {welcome_then_silence(w)});
    nodes.push_back(std::make_unique<Node>(gateways.back()->url()));
    nodes.back()->start();
  }
  for (size_t i = 0; i < nodes.size(); ++i) {
    EXPECT_TRUE(nodes[i]->logged("Node connection ended: " + cases[i].ended + "; reconnecting")) << nodes[i]->err();
    // The text "Node connected" does not occur in "Node connection ended", so this finds only an
    // accepted welcome and is not set off by the line just waited for.
    EXPECT_EQ(nodes[i]->err().find("Node connected"), std::string::npos);
    EXPECT_TRUE(calls_at_least(*gateways[i], 2)) << "the node connects again";
  }
}

TEST(NodeConnection, GarbageSilenceAndStaleRepliesEndTheConnection) {
  v1::ConnectResponse stale;
  // One less than the 5 that welcome() hands out, so the reply belongs to an earlier connection
  // than the one it arrives on.
  stale.mutable_keepalive_accepted()->set_connection_generation(4);
  v1::ConnectResponse heartbeat_reply;
  // The generation is right here; the reply is wrong because it comes in place of the welcome.
  heartbeat_reply.mutable_heartbeat_accepted()->set_connection_generation(5);
  struct Case {
    Script script;
    std::string ended;
  };
  // The unparsable bytes are matched by the common prefix alone, which leaves the wording of that
  // error open. A second welcome is refused even with the same generation: after the first, a
  // welcome is just another unexpected response.
  const Case cases[] = {
      {{Step::await_messages(1), Step::send_bytes("\xff\xff\xff")}, "Node connection ended: "},
      {{Step::await_messages(1), Step::send(heartbeat_reply)}, "FailedPrecondition : expected Node welcome"},
      {{Step::await_messages(1), Step::send(welcome()), Step::send(stale), Step::silence()},
       "FailedPrecondition : unexpected Node response"},
      {{Step::await_messages(1), Step::send(welcome()), Step::send(welcome()), Step::silence()},
       "FailedPrecondition : unexpected Node response"},
      {{Step::await_messages(1), Step::finish()}, "Unavailable : gateway closed connection"},
      {{Step::await_messages(1), Step::refuse(grpc::StatusCode::PERMISSION_DENIED, "NODE_RETIRED", "retired")},
       "PermissionDenied NODE_RETIRED: retired"},
  };
  std::vector<std::unique_ptr<FakeGateway>> gateways;
  std::vector<std::unique_ptr<Node>> nodes;
  for (const auto& c : cases) {
    gateways.push_back(gateway());
    gateways.back()->script(kConnect, {c.script});
    nodes.push_back(std::make_unique<Node>(gateways.back()->url()));
    nodes.back()->start();
  }
  for (size_t i = 0; i < nodes.size(); ++i) {
    EXPECT_TRUE(nodes[i]->logged(cases[i].ended)) << cases[i].ended << "\n" << nodes[i]->err();
    EXPECT_TRUE(calls_at_least(*gateways[i], 2)) << "the node connects again: " << cases[i].ended;
  }
}

TEST(NodeConnection, KeepalivesAndHeartbeatsKeepTheConnection) {
  auto g = gateway();
  g->script(kConnect, {welcome_then_silence(welcome(9, {"compute.load.v1", "compute.lease-lanes.v2"}))});
  // Every keepalive and heartbeat is answered, as a gateway does.
  g->respond(kConnect, [](std::string_view raw) {
    // Turns one request into its serialized replies. The hello gets none from here, since the
    // script already answers it and a second welcome would end the connection. The replies carry
    // 9, the generation of this welcome; a reply with another generation is refused as unexpected.
    v1::ConnectRequest request;
    std::vector<std::string> out;
    if (!request.ParseFromArray(raw.data(), static_cast<int>(raw.size()))) return out;
    v1::ConnectResponse reply;
    if (request.has_keepalive()) reply.mutable_keepalive_accepted()->set_connection_generation(9);
    else if (request.has_heartbeat()) reply.mutable_heartbeat_accepted()->set_connection_generation(9);
    else return out;
    out.push_back(reply.SerializeAsString());
    return out;
  });
  Node node(g->url());
  node.start();
  ASSERT_TRUE(node.logged("Node connected (generation 9)")) << node.err();
  // Three keepalives (one a second) and the heartbeat due at once, well before the
  // recovery tick 20 s on: waited for by what the gateway received, not by a sleep.
  EXPECT_TRUE(g->wait_for(
      [](const auto& all) {
        // Counted from zero on each run, because the predicate is handed the full list of calls
        // every time and not just what is new.
        size_t keepalives = 0, heartbeats = 0;
        for (const auto& call : all) {
          // The slash makes the match cover the whole method name, so a method whose name merely
          // ends in "Connect" is passed over.
          if (!call.method.ends_with(std::string("/") + kConnect)) continue;
          for (const auto& raw : call.messages) {
            v1::ConnectRequest request;
            if (!request.ParseFromString(raw)) continue;
            keepalives += request.has_keepalive();
            heartbeats += request.has_heartbeat();
          }
        }
        return keepalives >= 3 && heartbeats >= 1;
      },
      15s));
  EXPECT_EQ(node.err().find("Node connection ended"), std::string::npos) << node.err();
  const auto calls = g->calls(kConnect);
  // A single call, together with no "ended" line in the log, shows that the connection held
  // throughout and was not quietly replaced.
  ASSERT_EQ(calls.size(), 1u);
  // Counted again on this copy, now checking the contents as well. More keepalives may have
  // arrived since the wait ended, so three is a lower bound.
  size_t keepalives = 0, heartbeats = 0, loads = 0;
  for (const auto& raw : calls[0].messages) {
    v1::ConnectRequest request;
    ASSERT_TRUE(request.ParseFromString(raw));
    if (request.has_keepalive()) {
      ++keepalives;
      EXPECT_EQ(request.keepalive().connection_generation(), 9);
      EXPECT_FALSE(request.keepalive().has_draining());
    }
    if (request.has_heartbeat()) {
      ++heartbeats;
      EXPECT_EQ(request.heartbeat().connection_generation(), 9);
      // The first report after the welcome is due at once; idle is told only after a
      // recovery tick found nothing held.
      EXPECT_FALSE(request.heartbeat().idle());
    }
    loads += request.has_load();
  }
  EXPECT_GE(keepalives, 3u);
  EXPECT_EQ(heartbeats, 1u) << "one empty heartbeat after the welcome";
  // The welcome did enable compute.load.v1, so it is the lack of leases that keeps the load
  // reports away.
  EXPECT_EQ(loads, 0u) << "no leases, no load reports";
}

// The real node after each kind of end: it logs the end and calls again. The waits it
// chooses are checked on the fake clock (ReconnectWaits in the node's own tests).
TEST(NodeReconnect, EachEndIsLoggedAndTheNodeCallsAgain) {
  // Three kinds of end: a gateway that names a wait of one second, one that is unavailable without
  // naming any, and one that refuses with an error code.
  auto hinted = gateway();
  hinted->script(kConnect, {{Step::await_messages(1), Step::retry_after(1s)}});
  auto plain = gateway();
  plain->script(kConnect, {{Step::await_messages(1), Step::finish(grpc::StatusCode::UNAVAILABLE, "busy")}});
  auto refusing = gateway();
  refusing->script(kConnect, {{Step::await_messages(1), Step::refuse(grpc::StatusCode::UNAUTHENTICATED, "BAD_NODE")}});
  Node a(hinted->url()), b(plain->url()), c(refusing->url());
  a.start();
  b.start();
  c.start();
  // Four calls mean three ends, each followed by a new call. The long limit leaves room for the
  // node's waits between them.
  EXPECT_TRUE(calls_at_least(*hinted, 4, 60s)) << a.err();
  EXPECT_TRUE(calls_at_least(*plain, 4, 60s)) << b.err();
  EXPECT_TRUE(calls_at_least(*refusing, 3, 60s)) << c.err();
  // The scripts for `hinted` and `refusing` give no message of their own; "try later" and
  // "refused" are the texts the fake supplies.
  EXPECT_TRUE(a.logged("Node connection ended: Unavailable : try later; reconnecting"));
  EXPECT_TRUE(b.logged("Node connection ended: Unavailable : busy; reconnecting"));
  EXPECT_TRUE(c.logged("Node connection ended: Unauthenticated BAD_NODE: refused; reconnecting"));
}

// A loopback port nobody listens on: connecting to it is refused.
int refused_port() {
  Fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // Port 0 in the zeroed address lets the kernel pick a free port, and getsockname reads back
  // which one it took. As listen is not called, a connection to it is refused. A failure gives 0,
  // which the caller checks for.
  if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
    return 0;
  return ntohs(address.sin_port);  // closed again as `socket` goes
}

// A gateway whose port refuses: the channel cannot connect, and the connection ends
// UNAVAILABLE "gateway unavailable" before any call.
TEST(NodeReconnect, AGatewayThatCannotBeReachedIsUnavailable) {
  const int port = refused_port();
  ASSERT_NE(port, 0);
  Node node("http://127.0.0.1:" + std::to_string(port));
  node.start();
  EXPECT_TRUE(node.logged("Node connection ended: Unavailable : gateway unavailable; reconnecting", 30s))
      << node.err();
}

TEST(LifecycleWorker, ChecksTheConfigurationThenTheInstance) {
  auto dir = std::move(*kest::files::TemporaryDirectory::create("ksd-worker-"));
  const fs::path config = dir.path() / "config.json";
  std::ofstream(config) << R"({"node_id":")" << kNode << R"(","gateway_url":"https://gw.example","bootstrap_token":")"
                        << kToken << "\"}";
  ::chmod(config.c_str(), 0600);
  auto run = [&](const std::string& instance) {
    // The paths are quoted but the instance is not, so that the shell carries out a command
    // substitution passed in it.
    const std::string command = std::string(KSD_BINARY) + " --lifecycle-worker --config '" + config.string() +
                                "' --state-dir '" + (dir.path() / "state").string() + "' --filesystem-dir '" +
                                (dir.path() / "fs").string() + "' --update-dir '" + dir.path().string() +
                                "' --instance " + instance + " < /dev/null 2> '" + (dir.path() / "err").string() + "'";
    // std::system returns a wait status, not the exit code: on Linux an exit with 1 comes back as
    // 256, and WEXITSTATUS takes the 1 out of it.
    const int code = WEXITSTATUS(std::system(command.c_str()));
    return std::make_pair(code, slurp(dir.path() / "err"));
  };
  // C++ turns the double backslash into one, and the shell's printf turns \377 into the single
  // byte 0xFF, which cannot occur in valid UTF-8.
  auto [code, err] = run("$(printf '\\377')");
  EXPECT_EQ(code, 1);
  EXPECT_TRUE(err.ends_with("crash-report address is invalid: no address was set in this build\n"
                           "Error: invalid instance\n"))
      << err;
  EXPECT_TRUE(fs::exists(dir.path() / "state" / "identity.json")) << "the state opens before the instance is checked";
  ::chmod(config.c_str(), 0640);
  // The configuration is now readable by its group and is refused before the instance is looked
  // at. The redirection empties the err file, so the text compared below comes from this run
  // alone.
  std::tie(code, err) = run("a");
  EXPECT_EQ(code, 1);
  EXPECT_EQ(err, "Error: credential files must be regular private files (mode 0600)\n");
}

TEST(LoadMode, PrintsOneLineOrRefusesAMissingPath) {
  // Each run has its own temporary directory, so two can go at once without mixing their output.
  // The results go out through references because one of the runs is on a thread.
  auto run = [](const std::string& path, std::string& out, std::string& err, int& code) {
    auto dir = std::move(*kest::files::TemporaryDirectory::create("ksd-load-"));
    const std::string command = std::string(KSD_BINARY) + " --load '" + path + "' > '" + (dir.path() / "out").string() +
                                "' 2> '" + (dir.path() / "err").string() + "'";
    code = WEXITSTATUS(std::system(command.c_str()));
    out = slurp(dir.path() / "out");
    err = slurp(dir.path() / "err");
  };
  std::string out_ok, err_ok, out_missing, err_missing;
  int code_ok = -1, code_missing = -1;
  std::thread missing([&] { run("/no/such/directory", out_missing, err_missing, code_missing); });
  run("/", out_ok, err_ok, code_ok);
  // The thread writes the *_missing variables, so they may be read only after this join. The run
  // on "/" uses a separate set.
  missing.join();
  EXPECT_EQ(code_ok, 0) << err_ok;
  ASSERT_FALSE(out_ok.empty());
  EXPECT_EQ(out_ok.back(), '\n');
  auto line = kest::json::parse(out_ok);
  ASSERT_TRUE(line) << out_ok;
  std::vector<std::string> keys;
  for (auto it = line->begin(); it != line->end(); ++it) keys.push_back(it.key());
  // The list is not in alphabetical order, so this checks the order in which the fields are
  // printed as well as that none is missing or extra.
  EXPECT_EQ(keys, (std::vector<std::string>{"full", "reason", "memory_total_bytes", "memory_available_bytes",
                                            "memory_pressure_percent", "memory_pressure_level", "disk_total_bytes",
                                            "disk_free_bytes", "cpu_busy_percent", "gpu_memory_total_bytes",
                                            "gpu_memory_free_bytes", "gpu_unreadable"}));
  EXPECT_TRUE((*line)["memory_pressure_percent"].is_null());
  EXPECT_EQ(code_missing, 1);
  EXPECT_EQ(out_missing, "");
  EXPECT_EQ(err_missing, "Error: NO_RELIABLE_MEASUREMENT\n");
}

// A desktop's drive: fake-file-service seeded from a folder, the drive the gateway hands
// out for its one Space "Design" (repository "repo"), and the surroundings of a node that
// mounts it under ~/Kest with the real host tool.
class DriveRoad {
 public:
  // Starts the service on the files written into `seed()` by `fill`.
  explicit DriveRoad(const std::function<void(const fs::path&)>& fill) {
    // The state directory is left out because the node makes it itself. The runtime folder gets
    // mode 0700, as the XDG rules ask for a directory that only its owner can enter.
    for (const fs::path& p : {seed(), service(), home(), dir_.path() / "data", dir_.path() / "xstate", runtime()})
      fs::create_directories(p);
    ::chmod(runtime().c_str(), 0700);
    // Has to come before the spawn, since the service is started with this folder as its seed.
    fill(seed());
    int in[2];
    // This pipe is the service's standard input: write() sends lines through it and closing it
    // tells the service to end. O_CLOEXEC keeps the write end out of child processes; a child
    // holding a copy would keep the input open after ours is closed.
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    to_service_ = Fd(in[1]);
    Fd service_input(in[0]);
    auto started = kest::process::spawn({.program = std::string(KEST_FAKE_FILE_SERVICE),
                                         .args = {"--dir", service().string(), "--seed", seed().string()},
                                         .fds = {{0, service_input.get()}, {1, 2}, {2, 2}}});
    EXPECT_TRUE(started) << started.error().chain();
    if (started) fake_service_.emplace(std::move(*started));
    // The service is ready once both files exist. If they have not appeared after 60 s the
    // constructor still returns, with an empty origin, and the tests assert on that before going
    // further.
    const auto deadline = Clock::now() + 60s;
    while (Clock::now() < deadline && !(fs::exists(service() / "origin") && fs::exists(service() / "token")))
      std::this_thread::sleep_for(20ms);
    origin_ = shell("tr -d '\\n' < '" + (service() / "origin").string() + "' 2>/dev/null || true");
    token_ = shell("tr -d '\\n' < '" + (service() / "token").string() + "' 2>/dev/null || true");
  }
  ~DriveRoad() {
    // The mount lies inside dir_, so it is detached before the service ends and the directory is
    // removed. The -z option detaches it even while something still uses it. After stop() there is
    // normally nothing left to do here.
    if (!mounted_type().empty()) (void)std::system(("fusermount3 -u -z '" + point().string() + "'").c_str());
    if (!fake_service_) return;
    // Closing the pipe ends the service's input. It then has 10 s to finish before it is killed.
    to_service_.reset();
    auto ended = fake_service_->wait_for(10s);
    if (!ended || !*ended) (void)fake_service_->kill();
  }

  // The gateway's answer to the node's Drive call: the service, a sign-in for two hours
  // and one Space mounted on its own.
  v1::DriveResponse answer() const {
    v1::DriveResponse answer;
    answer.set_workspace_id("ws");
    answer.set_api_origin(origin_ + "/api");
    answer.set_token(token_);
    // The expiry is counted from the Unix epoch, hence the system clock and not the steady Clock
    // used for the waits.
    answer.mutable_expires_at()->set_seconds(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
        7200);
    answer.set_space_level_mounts(true);
    // point() ends in this name and the working tree test prepares "repo", so a change to either
    // value has to be made there too.
    auto* space = answer.add_spaces();
    space->set_repository_id("repo");
    space->set_name("Design");
    return answer;
  }
  // The node's environment: this home, private XDG folders and the real host tool.
  std::vector<std::pair<std::string, std::string>> environment() const {
    return {{"HOME", home().string()},
            {"XDG_DATA_HOME", (dir_.path() / "data").string()},
            {"XDG_STATE_HOME", (dir_.path() / "xstate").string()},
            {"XDG_RUNTIME_DIR", runtime().string()},
            {"KEST_FILESYSTEM_HOST", KEST_HOST_PROGRAM}};
  }
  // Writes a file into the service as another client and waits until its tree holds it.
  bool write(const std::string& path, const std::string& text) {
    kest::json::Json line;
    line["write"] = path;
    line["text"] = text;
    // The service takes one JSON object per line, so the newline completes the request.
    const std::string bytes = kest::json::dump(line).value_or("") + "\n";
    if (::write(to_service_.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return false;
    const auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline) {
      // The quotes keep "notes.txt" from matching inside a longer name such as "old-notes.txt".
      // Use a path the tree does not hold yet: one already listed returns at once, whether or not
      // the new text has arrived.
      if (slurp(service() / "tree.json").find("\"" + path + "\"") != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::string mounted_type() const {
    // findmnt prints nothing when nothing is mounted there, so an empty result means unmounted.
    // The newline is kept, which is why callers compare with "fuse.kest\n".
    return shell("findmnt -n -o FSTYPE --mountpoint '" + point().string() + "' || true");
  }
  // Stops the node, unmounts what it left and waits for the drive file system, which
  // writes its last records on its way out, to end.
  template <class N>
  void stop(N& node) {
    // The mount's source is read before the node stops, because it can no longer be looked up once
    // the mount is gone, and it is what identifies the file system's process below.
    const std::string resource = shell("findmnt -n -o SOURCE --mountpoint '" + point().string() + "' | tr -d '\\n'");
    node.stop();
    if (!mounted_type().empty()) (void)std::system(("fusermount3 -u -z '" + point().string() + "'").c_str());
    // pgrep -f searches whole command lines, including that of the shell running it. For a source
    // "kest-x" the pattern is "[k]est-x": it matches "kest-x" but not its own text with the
    // brackets. This relies on the source starting with "k".
    const std::string running = "pgrep -f '[k]" + resource.substr(resource.empty() ? 0 : 1) + "' > /dev/null";
    // Waits at most 300 times 100 ms, about 30 s, while pgrep still finds the process. An empty
    // source means there was no mount, and the loop is skipped.
    for (int i = 0; i < 300 && !resource.empty() && std::system(running.c_str()) == 0; ++i)
      std::this_thread::sleep_for(100ms);
  }

  fs::path state() const { return dir_.path() / "state"; }
  fs::path seed() const { return dir_.path() / "seed"; }
  fs::path service() const { return dir_.path() / "service"; }
  fs::path home() const { return dir_.path() / "home"; }
  fs::path runtime() const { return dir_.path() / "run"; }
  fs::path point() const { return home() / "Kest" / "Design"; }
  const std::string& origin() const { return origin_; }
  const std::string& token() const { return token_; }

 private:
  // Declared first and so destroyed last, after the service's process and its pipe.
  kest::files::TemporaryDirectory dir_ = std::move(*kest::files::TemporaryDirectory::create("ksd-drive-road-"));
  Fd to_service_;
  std::optional<kest::process::Child> fake_service_;
  std::string origin_, token_;
};

// The drive on a desktop node: KEST_FILESYSTEM_HOST names the real host tool, the hello
// offers the drive, the node asks the gateway for it over its connection, signs in,
// stores drive.json, mounts the Space's volume with the real drive file system from
// fake-file-service under ~/Kest, publishes status.json, and a file copied in reaches the
// service's tree.
TEST(NodeDrive, TheNodeMountsTheDriveTheGatewayGivesIt) {
  if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "needs root and /dev/fuse";
  DriveRoad road([](const fs::path& seed) { std::ofstream(seed / "hello.txt") << "hello from the service\n"; });
  ASSERT_FALSE(road.origin().empty());
  const std::string& token = road.token();

  auto g = gateway();
  g->script(kConnect, {welcome_then_silence()});
  // Drive is a call of its own beside the open Connect call: one answer, then the end.
  g->script("Drive", {{Step::send(road.answer()), Step::finish()}});

  // The state directory belongs to `road`, which is declared earlier and so outlives the node.
  Node node(g->url(), road.state());
  node.start(road.environment());
  const fs::path point = road.point();
  ASSERT_TRUE(node.logged("Kest drive mounted at " + point.string(), 90s)) << node.err();
  EXPECT_EQ(road.mounted_type(), "fuse.kest\n");

  // The hello offered the drive; the Drive call carried the node and its credential.
  const auto connects = g->calls(kConnect);
  ASSERT_FALSE(connects.empty());
  v1::ConnectRequest hello;
  ASSERT_TRUE(hello.ParseFromString(connects[0].messages.at(0)));
  const auto& offered = hello.hello().capabilities().offered_capabilities();
  EXPECT_NE(std::find(offered.begin(), offered.end(), "ksfs.drive.v1"), offered.end());
  const auto drives = g->calls("Drive");
  ASSERT_EQ(drives.size(), 1u);
  v1::DriveRequest request;
  ASSERT_TRUE(request.ParseFromString(drives[0].messages.at(0)));
  EXPECT_EQ(request.node_id(), kNode);
  // 5 is the generation welcome() gives by default, so the Drive call is tied to the connection it
  // was made on.
  EXPECT_EQ(request.connection_generation(), 5);
  EXPECT_EQ(drives[0].metadata.find("authorization")->second, "Bearer " + credential_of(node.state()));

  // drive.json and status.json as python3 reads them; the sign-in is in neither.
  const fs::path folder = node.state() / "drive";
  const std::string stored = shell("python3 -c 'import json,sys; r=json.load(open(sys.argv[1])); "
                                   "print(r[\"per_space\"], r[\"volumes\"][0][\"folders\"][0][\"name\"])' '" +
                                   (folder / "drive.json").string() + "'");
  EXPECT_EQ(stored, "True Design\n");
  std::string status;
  // The status file may lag behind the log line, so it is polled for about 10 s. Until it exists
  // and parses, the command prints nothing and the loop goes on.
  for (int i = 0; i < 100 && status != "mounted\n"; ++i) {
    std::this_thread::sleep_for(100ms);
    status = shell("python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[\"state\"])' '" +
                   (folder / "status.json").string() + "' 2>/dev/null || true");
  }
  EXPECT_EQ(status, "mounted\n");
  EXPECT_EQ(slurp(folder / "drive.json").find(token), std::string::npos);
  EXPECT_EQ(slurp(folder / "status.json").find(token), std::string::npos);
  EXPECT_EQ(node.err().find(token), std::string::npos);

  // A file copied in reaches the service's tree.
  EXPECT_EQ(slurp(point / "hello.txt"), "hello from the service\n");
  std::ofstream(point / "copied.txt") << "copied in\n";
  bool reached = false;
  // The copy into the mount returns before the service need have the file, so its tree is polled
  // for up to about 30 s.
  for (int i = 0; i < 300 && !reached; ++i) {
    std::this_thread::sleep_for(100ms);
    reached = slurp(road.service() / "tree.json").find("copied.txt") != std::string::npos;
  }
  EXPECT_TRUE(reached) << slurp(road.service() / "tree.json");
  // Waits for the drive file system to write its last records while the service and its folders
  // are still there. If an assertion returns early, the destructors stop the node and unmount
  // instead.
  road.stop(node);
}

// A working tree on the drive: the gateway prepares a tree of the Space "Design" once the
// node has mounted it, the tree is recorded at the Space's folder on the mounted drive,
// and a program run in the tree through the jail, then a file operation, read a file
// another client wrote into the service: its bytes are those the service holds.
TEST(NodeDrive, AWorkingTreeCommandReadsAFileOfTheMountedDrive) {
  if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "needs root and /dev/fuse";
  DriveRoad road([](const fs::path& seed) { std::ofstream(seed / "hello.txt") << "hello from the service\n"; });
  ASSERT_FALSE(road.origin().empty());
  // The file comes from another client of the service, whose tree then records it.
  const std::string notes = "notes of the Design Space\nsecond line\n";
  ASSERT_TRUE(road.write("notes.txt", notes)) << slurp(road.service() / "tree.json");

  // The work gateway outlives the fake whose responders call into it.
  fake_gateway::WorkGateway work;
  auto g = gateway();
  work.serve(*g);
  g->script("Drive", {{Step::send(road.answer()), Step::finish()}});
  Node node(g->url(), road.state());
  node.start(road.environment());
  ASSERT_TRUE(node.logged("Kest drive mounted at " + road.point().string(), 90s)) << node.err();

  // Hands over one command and blocks until the result with the same id arrives, so each command
  // needs its own id. On a timeout it records the failure and returns an empty result, whose blank
  // status fails the caller's next check.
  const auto run = [&](const v1::WorkingTreeCommand& command) {
    work.hand(command);
    auto result = work.wait_for_result(command.id(), 90s);
    EXPECT_TRUE(result.has_value()) << command.id() << ": " << node.err();
    return result.value_or(v1::WorkingTreeResult());
  };
  constexpr const char* kTree = "2b3c4d5e-6f70-4812-9345-6789abcdef01";
  v1::WorkingTreeCommand prepare;
  prepare.set_id("00000001-1a2b-4c3d-8e4f-5a6b7c8d9e0f");
  prepare.set_attempt_epoch(1);
  auto* p = prepare.mutable_prepare();
  p->set_api_origin(road.origin() + "/api");
  p->set_token(road.token());
  p->set_working_tree_id(kTree);
  p->set_workspace_id("ws");
  p->set_repository_id("repo");
  const auto ready = run(prepare);
  ASSERT_EQ(ready.status(), "ready") << ready.error_code() << "\n" << node.err();
  // The tree's root is the mount point itself, so commands work on the Space's folder and not on a
  // copy elsewhere.
  EXPECT_EQ(ready.root_path(), road.point().string());
  EXPECT_EQ(ready.backing(), v1::WORKING_TREE_BACKING_DRIVE_FOLDER);
  EXPECT_EQ(slurp(road.state() / "filesystem" / "folders" / kTree / "drive"), road.point().string());
  EXPECT_EQ(road.mounted_type(), "fuse.kest\n");

  v1::WorkingTreeCommand cat;
  cat.set_id("00000002-1a2b-4c3d-8e4f-5a6b7c8d9e0f");
  cat.set_attempt_epoch(1);
  cat.mutable_execute()->set_working_tree_id(kTree);
  cat.mutable_execute()->add_argv("cat");
  cat.mutable_execute()->add_argv("notes.txt");
  // Shorter than the 90 s that run() waits, so a command that hangs has time to come back as a
  // timed-out result instead of no result.
  cat.mutable_execute()->set_timeout_ms(30000);
  const auto ran = run(cat);
  EXPECT_EQ(ran.status(), "executed") << ran.error_code() << "\n" << node.err();
  EXPECT_EQ(ran.execution().exit_code(), 0) << ran.execution().stderr();
  EXPECT_EQ(ran.execution().stdout(), notes);
  // The service's own record of the file: the same length and SHA-256, as python3 reads them.
  const fs::path out = road.seed().parent_path() / "stdout.bin";
  // Saves what cat printed so that python3 hashes the bytes that came through the jail, not the
  // string this test started from.
  std::ofstream(out, std::ios::binary) << ran.execution().stdout();
  const std::string held = shell("python3 -c 'import json,sys; e=json.load(open(sys.argv[1]))[\"notes.txt\"]; "
                                 "print(e[\"length\"], e[\"sha256\"])' '" + (road.service() / "tree.json").string() +
                                 "'");
  // Both sides have the form "38 <digest>" with a newline from print: 26 bytes for the first line
  // of the notes and 12 for the second.
  EXPECT_EQ(held, std::to_string(notes.size()) + " " +
                      shell("python3 -c 'import hashlib,sys; print(hashlib.sha256(open(sys.argv[1],\"rb\").read())"
                            ".hexdigest())' '" + out.string() + "'"))
      << held;
  // A file operation on the tree reads the same bytes.
  v1::WorkingTreeCommand read;
  read.set_id("00000003-1a2b-4c3d-8e4f-5a6b7c8d9e0f");
  read.set_attempt_epoch(1);
  read.mutable_file_operation()->set_working_tree_id(kTree);
  read.mutable_file_operation()->set_read_file("notes.txt");
  const auto got = run(read);
  EXPECT_EQ(got.status(), "operated") << got.error_code();
  EXPECT_EQ(got.file_result().content(), notes);
  EXPECT_EQ(node.err().find(road.token()), std::string::npos);
  road.stop(node);
}

}  // namespace
