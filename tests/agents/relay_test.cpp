// An agent operation end to end: the real `ksd --config` pulls an agent command from the
// stateful fake gateway, serves the run's gateway relay, and runs `ksd native-agent` on
// the fake Claude Code under its supervisor; the permission is decided by the gateway's
// native-agent service, which sees every call with the operation's identity; the run's
// shell command goes through the broker and the jail, and its result line reaches the
// operation's log. Across a SIGKILL of the daemon the relay is served again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "agent_service.h"
#include "base/files/fd.h"
#include "base/files/private.h"
#include "base/files/temporary_directory.h"
#include "fake_gateway.h"
#include "daemon.h"
#include "harness.h"
#include "stateful.h"

namespace {

using namespace std::chrono_literals;
using fake_gateway::AgentAnswer;
using fake_gateway::AgentService;
using fake_gateway::FakeGateway;
using fake_gateway::StatefulGateway;
using fake_gateway::Step;
using kest::files::Fd;
using kest::json::Json;
using kest::testing::slurp;
namespace fs = std::filesystem;
using Ledger = std::map<std::pair<std::string, uint64_t>, fake_gateway::LedgerEntry>;

// Used in the node's configuration, in the offered command and in the header check, so all three
// speak of the same node.
constexpr const char* kNode = "6f1c2b9e-4d3a-4c5b-9e8f-0a1b2c3d4e5f";
constexpr const char* kToken = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
// Names the node's tree folders and the tree of the offered command. The two must agree for the
// command to run in the folder that the tests look into.
constexpr const char* kTree = "2b3c4d5e-6f70-4812-9345-6789abcdef01";

// The stateful gateway with its native-agent service named in the welcome.
struct Gateway {
  // The order matters: the native-agent service must be running before its address is known, and
  // the address must be in the state before a node connects and is answered from it.
  Gateway() {
    auto started = FakeGateway::start();
    EXPECT_TRUE(started) << started.error().chain();
    fake = std::move(*started);
    auto service = AgentService::start();
    EXPECT_TRUE(service) << service.error().chain();
    agents = std::move(*service);
    state.set_inference_api_url(agents->url());
    fake->script("Connect", {{Step::await_messages(1), Step::silence()}});
    fake->respond("Connect", state.responder());
  }
  // Declared first and so destroyed last: the fake gateway answers `Connect` through a responder
  // taken from this object and must be gone before it.
  StatefulGateway state;
  std::unique_ptr<FakeGateway> fake;
  std::unique_ptr<AgentService> agents;
};

// A node whose configuration names the fake Claude Code as its runtime.
class Node {
 public:
  explicit Node(const std::string& url) {
    // Resolved, because a test compares the tree's path with what `pwd` prints inside the jail.
    root_ = fs::canonical(dir_.path());
    // Relay sockets are made below this folder, and a Unix socket address holds a path of only
    // about a hundred bytes, so a longer name here takes from that room.
    state_ = root_ / "s";
    fs::create_directories(state_);
    ::chmod(state_.c_str(), 0700);
    // The tree id has a folder in two places, under `folders` and under `trees`. The second is
    // where commands run and where `made.txt` appears.
    fs::create_directories(state_ / "filesystem" / "folders" / kTree);
    tree_ = state_ / "filesystem" / "trees" / kTree;
    fs::create_directories(tree_);
    // The configuration names the folder `claude` as the runtime's root, and the program lies at
    // `bin/claude` below it. Codex is laid out in the same way.
    fs::create_directories(root_ / "claude/bin");
    fs::copy_file(FAKE_CLAUDE, root_ / "claude/bin/claude");
    fs::create_directories(root_ / "codex/bin");
    fs::copy_file(FAKE_CODEX, root_ / "codex/bin/codex");
    config_ = root_ / "config.json";
    // The runtime ids here are the ones `agent_operation` asks for. The stream is closed at the
    // end of this statement, so the text is complete before the file, which holds the token, is
    // narrowed to its owner.
    std::ofstream(config_) << R"({"node_id":")" << kNode << R"(","gateway_url":")" << url
                           << R"(","bootstrap_token":")" << kToken
                           << R"(","runtimes":[{"id":"claude-code.v1","kind":"claude_code","root":")"
                           << (root_ / "claude").string() << R"("},{"id":"codex.v1","kind":"codex","root":")"
                           << (root_ / "codex").string() << R"("}]})";
    ::chmod(config_.c_str(), 0600);
  }

  // Variables the daemon gets beside this process's own.
  std::vector<std::pair<std::string, std::string>> extra_env;

  // Can be called again after `kill`: the configuration and the state folder stay the same, so the
  // new daemon meets what the old one left. The ASSERT leaves this method alone, and the test
  // itself goes on to its next wait.
  void start() {
    auto env = kest::testing::environment();
    // Takes out variables that may be set around the tests to keep agents from being found, since
    // these tests need both. The extra variables are added afterwards and so are not filtered.
    std::erase_if(env, [](const auto& e) { return e.first.starts_with("KSD_SKIP_"); });
    for (const auto& e : extra_env) env.push_back(e);
    auto started = daemon_.start(KSD_BINARY, config_, state_, std::move(env), root_ / "err");
    ASSERT_TRUE(started) << started.error().chain();
  }
  void kill() { daemon_.kill(); }
  void stop() { daemon_.stop(); }
  std::string err() const { return slurp(root_ / "err"); }
  const fs::path& state() const { return state_; }
  const fs::path& tree() const { return tree_; }
  // The agent's state folder, named after the command's session.
  fs::path agent_state(const std::string& session, const char* agent = "claude-code") const {
    // The tests put the fake's script here before the daemon starts and read its record here
    // afterwards, so the layout must match the one the daemon uses.
    return state_ / "native-agents" / agent / session;
  }
  // The relay sockets served now.
  std::vector<fs::path> relay_sockets() const {
    std::vector<fs::path> out;
    // Before the first run the `relays` folder may not exist. With the error code that reads as no
    // relays and does not throw, which lets the tests poll this from the start.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(state_ / "processes" / "relays", ec))
      if (fs::exists(entry.path() / "gateway.sock")) out.push_back(entry.path() / "gateway.sock");
    return out;
  }

 private:
  // Declared first, so it is removed last, after `daemon_`, the last member, is destroyed.
  kest::files::TemporaryDirectory dir_ = std::move(*kest::files::TemporaryDirectory::create("ksd-relay-"));
  fs::path root_, state_, tree_, config_;
  kest::testing::Daemon daemon_;
};

// Checks about every 20 ms until the limit. The last check, after the deadline, catches a
// condition that came true during the final sleep.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// Gives a predicate for the ledger: the operation is finished when its messages 1 to 4 are all
// there and each was acknowledged at least once. The id is captured by value, so the predicate may
// outlive the argument.
auto finished(const std::string& operation) {
  return [operation](const Ledger& ledger) {
    for (uint64_t s = 1; s <= 4; ++s) {
      auto it = ledger.find({operation, s});
      if (it == ledger.end() || it->second.acks == 0) return false;
    }
    return true;
  };
}

// An agent command of the fake gateway on the node's tree.
fake_gateway::OfferedOperation agent_operation(const std::string& session, bool codex = false) {
  // The session id names the agent's state folder, so it must be the one whose folder the test
  // filled. The profile id and the runtime id differ, `agent.codex.v1` against `codex.v1`, and the
  // latter must be one of the configuration's.
  fake_gateway::CommandSpec spec;
  spec.node_id = kNode;
  spec.source = "agent";
  spec.tree_id = kTree;
  spec.session_id = session;
  spec.profile_id = codex ? "agent.codex.v1" : "agent.claude-code.v1";
  spec.runtime_ids = {codex ? "codex.v1" : "claude-code.v1"};
  spec.network_hosts = {"api.anthropic.com"};
  spec.stdin_bytes = R"({"prompt":"Say hello"})";
  return fake_gateway::make_operation(spec);
}

// The fake Claude Code's script: one tool permission, one shell command through the
// broker and the jail, its result reported, the end.
void write_script(const fs::path& folder, const Json& before_shell = Json::array()) {
  // The script is written before the daemon first runs, so the folders above do not exist yet and
  // are made here as well.
  ASSERT_TRUE(kest::files::ensure_private_directory(folder, kest::files::Parents::create));
  Json steps = Json::array();
  steps.push_back({{"expect", 2}});
  steps.push_back({{"send", {{"type", "system"}, {"subtype", "init"}, {"session_id", "claude-1"}}}});
  // The tool request under the id `p1`. The relay test later finds this id and the tool name
  // `Bash` in the gateway's permission call.
  steps.push_back({{"send",
                    {{"type", "control_request"},
                     {"request_id", "p1"},
                     {"request",
                      {{"subtype", "can_use_tool"}, {"tool_name", "Bash"}, {"tool_use_id", "tu-1"},
                       {"input", {{"command", "echo hello > made.txt"}}}}}}}});
  // Holds the script until the answer to `p1`, so the shell command comes after the decision. The
  // test that kills the daemon does so during this wait.
  steps.push_back({{"expect", 1}});
  for (const auto& step : before_shell) steps.push_back(step);
  // Not the text that the permission was asked for: the words `from the jail` show that the file
  // came from this step. The `cat` brings them into the command's output too, so both can be
  // checked.
  steps.push_back({{"shell", "echo hello from the jail > made.txt; cat made.txt"}});
  steps.push_back(
      {{"send",
        {{"type", "user"},
         {"message",
          {{"content", Json::array({{{"type", "tool_result"}, {"tool_use_id", "tu-1"}, {"content", "hello"}}})}}}}}});
  steps.push_back({{"send", {{"type", "result"}, {"subtype", "success"}, {"result", "Said hello."}, {"session_id", "claude-1"}}}});
  std::ofstream(folder / "script.json") << steps.dump();
}

// Leaves out lines that do not parse and gives an empty list for a missing file, so a test sees a
// missing record and not an exception.
std::vector<Json> read_lines(const fs::path& path) {
  std::vector<Json> out;
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line))
    if (auto parsed = kest::json::parse(line)) out.push_back(*parsed);
  return out;
}

// Sends one request line to a relay socket; the answer, or "" when the connection was
// refused or closed without one.
std::string call(const fs::path& socket, const std::string& line) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies at most one byte less than the field holds, and the address was zeroed, so the path
  // stays terminated. A longer path would be cut and name another place.
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return "";
  // A relay that neither answers nor closes ends the wait after 10 seconds: `recv` fails, the loop
  // stops, and what had arrived is returned.
  timeval limit{10, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  (void)!::send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL);
  // Reads until the other side closes, not up to the first newline, so anything sent after the
  // answer would show in the comparison.
  std::string answer;
  char buffer[4096];
  ssize_t got;
  while ((got = ::recv(fd.get(), buffer, sizeof buffer, 0)) > 0) answer.append(buffer, size_t(got));
  return answer;
}

// Picks out the calls of one method in the order of the service's own list, so `[0]` is the first
// and `back()` the latest.
std::vector<fake_gateway::AgentCall> calls_of(const Gateway& gateway, const std::string& method) {
  std::vector<fake_gateway::AgentCall> out;
  for (const auto& c : gateway.agents->calls())
    if (c.method == method) out.push_back(c);
  return out;
}

TEST(AgentRelay, AClaudeOperationRunsToItsResultLineThroughTheRelay) {
  Gateway gateway;
  Node node(gateway.fake->url());
  const std::string session = "6a1d7c10-5b1e-4c61-9d35-0e2f4c1b7a01";
  const auto operation = agent_operation(session);
  const std::string& id = operation.operation_id;
  // `pending` followed by `allow` makes the run ask once and poll once, which is why each count
  // below is exactly 1.
  gateway.agents->script("RequestPermission", {AgentAnswer{200, Json{{"decision", "pending"}}}});
  gateway.agents->script("GetPermission", {AgentAnswer{200, Json{{"decision", "allow"}}}});
  write_script(node.agent_state(session));
  // Offered before the daemon starts, with the script already in place, so the command can be
  // taken as soon as the node connects.
  gateway.state.offer(operation);
  node.start();

  // While the run lives its relay is served; the daemon's own test process is not the
  // run, so the relay refuses it.
  ASSERT_TRUE(eventually([&] { return !node.relay_sockets().empty(); }, 30s)) << node.err();
  // Kept as a path of its own, since the relay is gone from the list by the time the end of the
  // test checks this very file.
  const fs::path socket = node.relay_sockets().front();
  struct stat st {};
  ASSERT_EQ(::stat(socket.c_str(), &st), 0);
  // Just the owner may use the socket, and just the owner may enter its folder. The request below
  // therefore comes from the right user and is still refused, because it does not come from the
  // run.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(socket.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string refused = call(socket, R"({"method":"GetPermission","params":{}})" "\n");
  EXPECT_EQ(refused, R"({"status":403,"body":{"error":"this relay serves another run"}})" "\n");

  // Waits for all four acknowledged messages. The checks below read files and calls that are
  // complete only once the operation has ended.
  ASSERT_TRUE(gateway.state.wait_for(finished(id), 60s)) << node.err();
  // The text after `<<` is evaluated just when the check fails, that is when the list has an
  // entry, so `front` is not called on an empty list.
  EXPECT_TRUE(gateway.state.refusals().empty()) << gateway.state.refusals().front();

  // The gateway decided the permission and saw the events, each call with the identity.
  const auto calls = gateway.agents->calls();
  ASSERT_GE(calls.size(), 3u) << node.err();
  std::vector<std::string> methods;
  for (const auto& c : calls) methods.push_back(c.method);
  EXPECT_EQ(calls_of(gateway, "RequestPermission").size(), 1u);
  EXPECT_EQ(calls_of(gateway, "GetPermission").size(), 1u);
  ASSERT_FALSE(calls_of(gateway, "ReportEvents").empty());
  EXPECT_EQ(calls_of(gateway, "RequestPermission")[0].body["toolName"], "Bash");
  // The id is the one from the fake's own request, carried through ksd and the relay unchanged.
  EXPECT_EQ(calls_of(gateway, "RequestPermission")[0].body["requestId"], "p1");
  // Events come in batches and their number is not fixed, so each event of each report is
  // searched.
  bool tool_result = false;
  for (const auto& c : calls_of(gateway, "ReportEvents"))
    for (const auto& e : c.body["events"]) tool_result |= e["kind"] == "tool_result";
  EXPECT_TRUE(tool_result);
  // The identity must be on each call, the event reports included. A header that is absent makes
  // `at` throw, which fails the test as well.
  for (const auto& c : calls) {
    EXPECT_EQ(c.headers.at("x-kest-operation-id"), id) << c.method;
    // The first attempt. The test with the killed daemon sees 2 here after the restart.
    EXPECT_EQ(c.headers.at("x-kest-attempt-epoch"), "1") << c.method;
    EXPECT_EQ(c.headers.at("x-kest-node-id"), kNode) << c.method;
    // The workspace id is chosen by the gateway's side, so the length is checked and not the
    // value: 36 characters is a UUID in its usual written form.
    EXPECT_EQ(c.headers.at("x-kest-workspace-id").size(), 36u) << c.method;
    EXPECT_TRUE(c.headers.contains("authorization-sha256")) << c.method;
    EXPECT_EQ(c.headers.at("content-type"), "application/json") << c.method;
  }

  // The shell command ran in the tree through the jail, and the log holds the result line.
  std::map<std::string, Json> tries;
  // Records are kept by the name of the try. If the shell step left none, the lookup below gives
  // null and the expectation fails.
  for (const Json& s : read_lines(node.agent_state(session) / "seen.jsonl"))
    if (s.contains("try")) tries[s["try"].get<std::string>()] = s;
  EXPECT_EQ(tries["shell"]["status"], 0) << tries["shell"];
  EXPECT_EQ(tries["shell"]["output"], "hello from the jail\n");
  // The same text as the output, now read from outside the jail: the command wrote into the node's
  // real tree and not into a copy.
  EXPECT_EQ(slurp(node.tree() / "made.txt"), "hello from the jail\n");
  // The operation's log is named after its id. It may hold other text as well, so the result line
  // is searched for and not compared with the whole.
  const std::string log = slurp(node.state() / "processes" / "logs" / (id + ".log"));
  EXPECT_NE(log.find(R"({"native_result":{"status":"done","summary":"Said hello.","session_id":"claude-1"}})"),
            std::string::npos)
      << log;

  // The relay goes with the run.
  EXPECT_TRUE(eventually([&] { return node.relay_sockets().empty(); }, 10s));
  EXPECT_FALSE(fs::exists(socket));
  // Earlier the same request was answered with 403. Now nothing listens at the path, so the
  // connection fails and the answer is empty.
  EXPECT_EQ(call(socket, R"({"method":"GetPermission","params":{}})" "\n"), "");
}

TEST(AgentRelay, AKilledDaemonServesTheRelayAgainAndThePermissionIsAnswered) {
  Gateway gateway;
  Node node(gateway.fake->url());
  const std::string session = "6a1d7c10-5b1e-4c61-9d35-0e2f4c1b7a02";
  const auto operation = agent_operation(session);
  const std::string& id = operation.operation_id;
  gateway.agents->script("RequestPermission", {AgentAnswer{200, Json{{"decision", "pending"}}}});
  // One answer for each poll expected: the first arrives before the kill, and the `allow` comes
  // with the third, so the permission is still open when the daemon dies.
  gateway.agents->script("GetPermission", {AgentAnswer{200, Json{{"decision", "pending"}}},
                                           AgentAnswer{200, Json{{"decision", "pending"}}},
                                           AgentAnswer{200, Json{{"decision", "allow"}}}});
  write_script(node.agent_state(session));
  gateway.state.offer(operation);
  node.start();
  // The agent waits for the permission: the first poll came.
  ASSERT_TRUE(eventually([&] { return !calls_of(gateway, "GetPermission").empty(); }, 60s)) << node.err();
  // Taken while the first daemon serves it. `at` throws if no relay is there, which ends the test
  // and avoids reading past an empty list.
  const fs::path socket = node.relay_sockets().at(0);
  // A kill gives the daemon no chance to tidy up, so the new one starts on the state folder as it
  // was left, with the agent still waiting for its answer.
  node.kill();
  node.start();

  ASSERT_TRUE(gateway.state.wait_for(finished(id), 60s)) << node.err();
  EXPECT_TRUE(gateway.state.refusals().empty()) << gateway.state.refusals().front();
  const Ledger ledger = gateway.state.ledger();
  // Exactly four messages, each received once: the restart neither lost one nor made the gateway
  // take one twice.
  EXPECT_EQ(ledger.size(), 4u);
  for (uint64_t s = 1; s <= 4; ++s) EXPECT_EQ(ledger.at({id, s}).copies, 1u) << "sequence " << s;
  const auto polls = calls_of(gateway, "GetPermission");
  // All three scripted answers were used up and no further poll followed the `allow`.
  ASSERT_EQ(polls.size(), 3u) << node.err();
  EXPECT_EQ(polls.back().headers.at("x-kest-attempt-epoch"), "2") << "the new connection's attempt";
  const std::string log = slurp(node.state() / "processes" / "logs" / (id + ".log"));
  EXPECT_NE(log.find(R"({"native_result":{"status":"done","summary":"Said hello.","session_id":"claude-1"}})"),
            std::string::npos)
      << log << node.err();
  EXPECT_TRUE(eventually([&] { return !fs::exists(socket); }, 10s)) << "the relay went with the run";
}

TEST(AgentRelay, ACodexOperationHasItsApprovalDecidedByTheGateway) {
  Gateway gateway;
  Node node(gateway.fake->url());
  // Codex in its fixture mode: a model address of its own, a sign-in made for the run.
  node.extra_env = {{"KSD_CODEX_FIXTURE", gateway.agents->url() + "/"}};
  const std::string session = "6a1d7c10-5b1e-4c61-9d35-0e2f4c1b7a03";
  // The second argument selects Codex's profile and runtime; the tree and the prompt are the same
  // as for Claude Code.
  const auto operation = agent_operation(session, true);
  const std::string& id = operation.operation_id;
  gateway.agents->script("RequestPermission", {AgentAnswer{200, Json{{"decision", "pending"}}}});
  gateway.agents->script("GetPermission", {AgentAnswer{200, Json{{"decision", "allow"}}}});
  // Under `codex`, not the default `claude-code`. The fake Codex reads its script from this folder
  // and leaves its record in it.
  const fs::path home = node.agent_state(session, "codex");
  ASSERT_TRUE(kest::files::ensure_private_directory(home, kest::files::Parents::create));
  // The same settings as `good_config` in the Codex tests. The two lists are separate copies, so a
  // change to one has to be made in the other.
  Json features = Json::object();
  for (const char* f : {"hooks", "apps", "plugins", "remote_plugin", "plugin_discovery_prefetch", "memories", "goals",
                        "image_generation", "browser_use", "browser_use_external", "computer_use", "in_app_browser",
                        "daemon_auto_start", "in_app_updates", "guardian_approval", "shell_snapshot", "tool_suggest",
                        "skill_mcp_dependency_install", "unified_exec_tty", "secret_auth_storage"})
    features[f] = false;
  Json config = {{"config",
                  {{"features", features}, {"mcp_servers", Json::object()}, {"cli_auth_credentials_store", "file"},
                   {"web_search", "disabled"}}}};
  // Braces decide the type here: a list of pairs that begin with a string becomes an object, so
  // `{{"read", 1}}` is an object, while `{"read", 1}` would be an array of two values. The outer
  // `Json::array` keeps the steps a list.
  Json script = Json::array({
      {{"answer", "initialize"}, {"result", {{"userAgent", "codex_cli_rs/0.170.0 (Linux)"}}}},
      {{"read", 1}},
      {{"answer", "config/read"}, {"result", config}},
      {{"answer", "account/read"}, {"result", {{"account", {{"type", "apiKey"}}}}}},
      {{"answer", "thread/start"},
       {"result", {{"thread", {{"id", "th-1"}}}, {"approvalPolicy", "untrusted"}, {"approvalsReviewer", "user"}}}},
      {{"answer", "turn/start"}, {"result", {{"turn", {{"id", "tu-1"}}}}}},
      {{"ask",
        {{"method", "item/commandExecution/requestApproval"},
         {"id", 40},
         {"params", {{"itemId", "call_1"}, {"kind", "command"}, {"command", "ls"}, {"cwd", node.tree().string()}}}}}},
      {{"exec", "echo made by codex > made.txt; pwd"}},
      {{"send",
        {{"method", "item/completed"},
         {"params", {{"threadId", "th-1"}, {"item", {{"type", "agentMessage"}, {"id", "m"}, {"text", "Done here."}}}}}}}},
      {{"send", {{"method", "turn/completed"}, {"params", {{"threadId", "th-1"}, {"turn", {{"status", "completed"}}}}}}}},
  });
  std::ofstream(home / "script.json") << script.dump();
  gateway.state.offer(operation);
  node.start();

  ASSERT_TRUE(gateway.state.wait_for(finished(id), 60s)) << node.err();
  const std::string log = slurp(node.state() / "processes" / "logs" / (id + ".log"));
  EXPECT_NE(log.find(R"({"native_result":{"status":"done","summary":"Done here.","session_id":"th-1"}})"),
            std::string::npos)
      << log << node.err();
  // One approval in the script must give one permission call, and the scripted `allow` settles it
  // at the first poll.
  const auto asked = calls_of(gateway, "RequestPermission");
  ASSERT_EQ(asked.size(), 1u) << log;
  EXPECT_EQ(asked[0].body["toolName"], "commandExecution");
  EXPECT_EQ(calls_of(gateway, "GetPermission").size(), 1u);
  EXPECT_FALSE(calls_of(gateway, "ReportEvents").empty());
  for (const auto& c : gateway.agents->calls()) EXPECT_EQ(c.headers.at("x-kest-operation-id"), id) << c.method;
  std::map<std::string, Json> seen;
  // Picks two records: the command's outcome and the reply Codex got to its request 40. The checks
  // for `got` and `id` come first, because not each record has them.
  for (const Json& s : read_lines(home / "seen.jsonl")) {
    if (s.contains("exec")) seen["exec"] = s;
    if (s.contains("got") && s["got"].contains("id") && s["got"]["id"] == 40) seen["approval"] = s["got"];
  }
  // The gateway's word is `allow`, Codex's is `accept`: the reply is translated and carries the id
  // of the request it answers.
  EXPECT_EQ(seen["approval"], Json({{"id", 40}, {"result", {{"decision", "accept"}}}}));
  // The echo went into the file, so the output is the line from `pwd` alone, which shows that the
  // command ran in the node's tree.
  EXPECT_EQ(seen["exec"]["output"], node.tree().string() + "\n") << seen["exec"];
  EXPECT_EQ(slurp(node.tree() / "made.txt"), "made by codex\n");
}

}  // namespace
