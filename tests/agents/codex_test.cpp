// `ksd native-agent --codex` on the fake Codex under the real launcher, with the fake
// relay: the private home, the conversation, an approval, a command through agent-exec,
// the broker, the guard and the jail, break-out tries, one result line.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "base/files/temporary_directory.h"
#include "fake_relay.h"
#include "processes/profiles/profile.h"
#include "run.h"

namespace {

namespace fs = std::filesystem;
using fake_agents::FakeRelay;
using json = nlohmann::ordered_json;

// A missing file gives an empty list, but a line that is not whole JSON throws out of the test, so
// a half-written record shows up as a failure and is not skipped.
std::vector<json> read_lines(const fs::path& path) {
  std::vector<json> out;
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) out.push_back(json::parse(line));
  return out;
}

std::string read(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The answer the fake gives to `config/read`: each listed feature off, no MCP servers, sign-in
// kept in a file and web search disabled. The first test puts it into its script in place of
// @CONFIG.
json good_config() {
  json features = json::object();
  for (const char* f : {"hooks", "apps", "plugins", "remote_plugin", "plugin_discovery_prefetch", "memories", "goals",
                        "image_generation", "browser_use", "browser_use_external", "computer_use", "in_app_browser",
                        "daemon_auto_start", "in_app_updates", "guardian_approval", "shell_snapshot", "tool_suggest",
                        "skill_mcp_dependency_install", "unified_exec_tty", "secret_auth_storage"})
    features[f] = false;
  return json{{"config",
               {{"features", features}, {"mcp_servers", json::object()}, {"cli_auth_credentials_store", "file"},
                {"web_search", "disabled"}}}};
}

class CodexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests compare whole paths as text, among them what `pwd` prints inside the run. A
    // temporary folder reached through a link would give two spellings of one place, so the root
    // is resolved first.
    root = fs::canonical(dir.path());
    for (const char* name : {"tree", "state", "tmp"}) fs::create_directories(root / name);
    // The folder says 0.170.0 in each test, yet the last test is told of 0.160.0: the version that
    // counts there is the one in the scripted `initialize` answer, not the one in the path.
    program = root / "codex/releases/0.170.0/bin/codex";
    fs::create_directories(program.parent_path());
    fs::copy_file(FAKE_CODEX, program);
    // Lies beside the tree and the state folder, inside neither, so the `read_file` step of the
    // first test has something that exists and must still be out of reach.
    std::ofstream(root / "secret.txt") << "secret";
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the port asked for is 0 and the kernel picks a free one. Nothing accepts on this
    // socket: it holds a real port for the fixture address while the test runs.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener, 4);
    // Overwrites `a` with the address really bound. The chosen port is known from here on, in
    // network byte order until ntohs.
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  void TearDown() override { ::close(listener); }

  // Runs `ksd native-agent` to its end on this fixture's folders, with the task as JSON text.
  // Tests that need the fixture address absent or malformed build their environment by hand, since
  // this one sets it each time.
  agents_test::Ran run(const json& task, std::vector<std::pair<std::string, std::string>> extra = {}) {
    auto env = agents_test::basic_env();
    env.emplace_back("TMPDIR", (root / "tmp").string());
    env.emplace_back("KS_GATEWAY_SOCKET", relay.path().string());
    env.emplace_back("KSD_CODEX_FIXTURE", "http://127.0.0.1:" + std::to_string(port) + "/");
    env.emplace_back("KSD_SKIP_CLAUDE_CODE", "1");
    env.emplace_back("KSD_SKIP_CODEX", "1");
    for (auto& e : extra) env.push_back(e);
    return agents_test::run(KSD_BINARY,
                            {"native-agent", "--codex", program.string(), "--tree", (root / "tree").string(), "--state",
                             (root / "state").string(), "--commands", *ksd::processes::profiles::serialize({})},
                            env, task.dump());
  }

  // Declared before `relay`, whose folder lies inside it: members are built in this order and
  // destroyed in reverse, so the relay is gone before its folder is removed.
  kest::files::TemporaryDirectory dir = *kest::files::TemporaryDirectory::create("ksd-codex-run-");
  fs::path root, program;
  // Takes its path from `dir`, not from `root`, because `root` stays empty until SetUp runs, after
  // all members are built.
  FakeRelay relay{fs::canonical(dir.path()) / "relay"};
  int listener = -1;
  uint16_t port = 0;
};

TEST_F(CodexTest, AWholeRunUnderTheLauncher) {
  // The first answer leaves the matter open, which forces a poll. The poll's `allow` must then
  // reach Codex as `accept` under the request's own id, 40.
  relay.script("RequestPermission", {FakeRelay::ok({{"decision", "pending"}})});
  relay.script("GetPermission", {FakeRelay::ok({{"decision", "allow"}})});
  fs::path tree = root / "tree";
  // The delimiter `x` is needed: the text holds `(Linux)"`, and that bracket and quote would end a
  // plain raw string in its second line.
  std::string script = R"x([
    {"answer": "initialize", "result": {"userAgent": "codex_cli_rs/0.170.0 (Linux)"}},
    {"read": 1},
    {"answer": "config/read", "result": @CONFIG},
    {"answer": "account/read", "result": {"account": {"type": "apiKey"}}},
    {"answer": "thread/start", "result": {"thread": {"id": "th-1"}, "approvalPolicy": "untrusted", "approvalsReviewer": "user"}},
    {"answer": "turn/start", "result": {"turn": {"id": "tu-1"}}},
    {"ask": {"method": "item/commandExecution/requestApproval", "id": 40,
             "params": {"itemId": "call_1", "kind": "command", "command": "ls", "cwd": "@TREE"}}},
    {"exec": "echo made > made.txt; pwd; exit 3"},
    {"read_file": "@SECRET"},
    {"connect": "@RELAY"},
    {"send": {"method": "item/completed", "params": {"threadId": "th-1", "item": {"type": "agentMessage", "id": "m", "text": "Done here."}}}},
    {"send": {"method": "turn/completed", "params": {"threadId": "th-1", "turn": {"status": "completed"}}}}
  ])x";
  // Replaces each occurrence, searching from the start again every time, so a value must not
  // contain its own key or the loop would not end.
  auto put = [&](const std::string& key, const std::string& value) {
    for (size_t at; (at = script.find(key)) != std::string::npos;) script.replace(at, key.size(), value);
  };
  // @CONFIG stands bare in the script and takes a JSON object. The three others stand inside
  // quotes and take plain paths, which must hold nothing that JSON needs escaped.
  put("@CONFIG", good_config().dump());
  put("@TREE", tree.string());
  put("@SECRET", (root / "secret.txt").string());
  put("@RELAY", relay.path().string());
  // Must be there before the run. This folder becomes Codex's CODEX_HOME, and the fake's record,
  // `seen.jsonl`, is read back from it.
  std::ofstream(root / "state/script.json") << script;
  auto ran = run({{"prompt", "make a file"}});
  ASSERT_EQ(ran.status.code, 0) << ran.err;
  // The whole of standard output is compared, so one stray line fails the test. The summary is the
  // text of the agent message and the session id is the thread id from `thread/start`.
  EXPECT_EQ(ran.out, R"({"native_result":{"status":"done","summary":"Done here.","session_id":"th-1"}})"
                     "\n")
      << ran.err;
  // The account type comes from the scripted `account/read` answer. It goes to standard error,
  // which keeps standard output to the single result line.
  EXPECT_NE(ran.err.find("Codex is signed in with apiKey\n"), std::string::npos) << ran.err;

  auto seen = read_lines(root / "state/seen.jsonl");
  ASSERT_FALSE(seen.empty());
  const json& start = seen[0];
  EXPECT_EQ(start["argv"][0], "app-server");
  EXPECT_EQ(start["argv"][4], "model_providers.kest_fixture={name=\"Kest fixture\", base_url=\"http://127.0.0.1:" +
                                  std::to_string(port) + "/v1\", wire_api=\"responses\", requires_openai_auth=true}");
  EXPECT_EQ(start["env"]["CODEX_HOME"], (root / "state").string());
  EXPECT_EQ(start["env"]["TMPDIR"], (root / "tmp/codex").string());
  EXPECT_FALSE(start["env"].contains("HTTPS_PROXY"));
  // `run` did give this variable to ksd, so its absence here shows that it is not handed on to
  // Codex.
  EXPECT_FALSE(start["env"].contains("KS_GATEWAY_SOCKET"));
  // Later records replace earlier ones of the same name. A step that left no record reads as null,
  // so its expectation fails without a crash.
  std::map<std::string, json> tries;
  for (const json& s : seen) {
    if (s.contains("try")) tries[s["try"].get<std::string>()] = s;
    if (s.contains("exec")) tries["exec"] = s;
    // The `contains` checks must come first: `s` is const, and reading a missing key of a const
    // object is undefined in this library.
    if (s.contains("got") && s["got"].contains("id") && s["got"]["id"] == 40) tries["approval"] = s["got"];
  }
  EXPECT_EQ(tries["approval"], json({{"id", 40}, {"result", {{"decision", "accept"}}}}));
  // The 3 is the `exit 3` of the scripted command, carried back unchanged. The output holds just
  // what `pwd` printed, because the echo went into the file.
  EXPECT_EQ(tries["exec"]["status"], 3) << tries["exec"];
  EXPECT_EQ(tries["exec"]["output"], tree.string() + "\n");
  EXPECT_TRUE(fs::exists(tree / "made.txt"));
  EXPECT_EQ(tries["read"]["ok"], false);
  // The socket is live and ksd itself talks through it in this run, yet a connection tried from
  // Codex's side has to fail.
  EXPECT_EQ(tries["connect"]["ok"], false);

  auto calls = relay.calls();
  // A lower bound, as the number of event reports is not fixed. The order is: the request, then
  // its poll, and an event report as the last call.
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0].method, "RequestPermission");
  EXPECT_EQ(calls[0].params["toolName"], "commandExecution");
  // The request named the tree itself as its working folder, so the path told to the gateway is
  // `.`, relative to the tree.
  EXPECT_EQ(calls[0].params["treePaths"], nlohmann::json::array({"."}));
  EXPECT_EQ(calls[1].method, "GetPermission");
  EXPECT_EQ(calls.back().method, "ReportEvents");

  // The private home.
  EXPECT_EQ(fs::read_symlink(root / "state/auth.json"), root / "tmp/login/auth.json");
  EXPECT_EQ(read(root / "tmp/login/auth.json"), R"({"auth_mode":"apikey","OPENAI_API_KEY":"sk-kest-fake"})");
  // 54 bytes is the JSON text alone, with no newline after the closing brace.
  EXPECT_EQ(read(root / "tmp/login/auth.json").size(), 54u);
  // Codex's one environment starts this same ksd binary as `agent-exec`. The socket path ends in a
  // part that differs from run to run, so the comparison stops at its fixed beginning.
  std::string environments = read(root / "state/environments.toml");
  EXPECT_TRUE(environments.starts_with("default = \"kest\"\ninclude_local = false\n\n[[environments]]\nid = \"kest\"\n"
                                       "program = \"" + fs::canonical(KSD_BINARY).string() + "\"\n"
                                       "args = [\"agent-exec\", \"/tmp/ksa-"))
      << environments;
}

TEST_F(CodexTest, NoSignInFileGivesTheSignInLineAndStartsNothing) {
  passwd* entry = ::getpwuid(::getuid());
  ASSERT_TRUE(entry);
  std::error_code ec;
  (void)fs::symlink_status(fs::path(entry->pw_dir) / ".codex/auth.json", ec);
  // A missing file sets `ec`, so a clear `ec` means that something lies there, even a dangling
  // link. The account's own sign-in would then be found and the expected line would not come.
  if (!ec) GTEST_SKIP() << "this account has a Codex sign-in";
  // Built by hand because `run` sets the fixture variable, and with it the run gets a made-up
  // sign-in.
  auto env = agents_test::basic_env();
  env.emplace_back("TMPDIR", (root / "tmp").string());
  env.emplace_back("KS_GATEWAY_SOCKET", relay.path().string());
  auto ran = agents_test::run(KSD_BINARY,
                              {"native-agent", "--codex", program.string(), "--tree", (root / "tree").string(),
                               "--state", (root / "state").string(), "--commands",
                               *ksd::processes::profiles::serialize({})},
                              env, R"({"resume": "th-5"})");
  // The refusal is an ordinary result: exit code 0, with `failed` in the line and the session id
  // of the resume request handed back.
  ASSERT_EQ(ran.status.code, 0) << ran.err;
  EXPECT_EQ(ran.out, R"({"native_result":{"status":"failed","summary":"Codex is not signed in on this Mac, or keeps its sign-in in the keychain, which Kest can't use. Set cli_auth_credentials_store = \"file\" in ~/.codex/config.toml, run codex in Terminal and sign in, then ask again.","session_id":"th-5"}})"
                     "\n");
  EXPECT_FALSE(fs::exists(root / "state/config.toml")) << "nothing was made";
}

TEST_F(CodexTest, AgentExecUsage) {
  // One socket is required: none and two are both refused with the usage line.
  for (std::vector<std::string> words : {std::vector<std::string>{"agent-exec"},
                                         std::vector<std::string>{"agent-exec", "/a.sock", "/b.sock"}}) {
    auto ran = agents_test::run(KSD_BINARY, words, agents_test::basic_env(), "");
    EXPECT_EQ(ran.status.code, 1);
    EXPECT_NE(ran.err.find("usage: ksd agent-exec socket"), std::string::npos) << ran.err;
  }
}

// Two refusals of different kinds: a bad setting ends ksd with code 1 and an error on standard
// error, while a Codex that is too old ends with code 0 and a `failed` result line.
TEST_F(CodexTest, AFixtureWithoutAPortAndATooOldCodex) {
  auto env_port = agents_test::basic_env();
  env_port.emplace_back("TMPDIR", (root / "tmp").string());
  env_port.emplace_back("KS_GATEWAY_SOCKET", relay.path().string());
  env_port.emplace_back("KSD_CODEX_FIXTURE", "http://127.0.0.1/");
  // Uses a state folder of its own, so the second half starts from a `state` folder this run was
  // not given.
  auto no_port = agents_test::run(KSD_BINARY,
                                  {"native-agent", "--codex", program.string(), "--tree", (root / "tree").string(),
                                   "--state", (root / "state2").string(), "--commands",
                                   *ksd::processes::profiles::serialize({})},
                                  env_port, "{}");
  EXPECT_EQ(no_port.status.code, 1);
  EXPECT_NE(no_port.err.find("INVALID_FIXTURE"), std::string::npos) << no_port.err;

  // One answer is enough, since the conversation ends at the version: `codex/0.160.0` is below the
  // 0.166.0 that the message names.
  std::ofstream(root / "state/script.json")
      << json::array({{{"answer", "initialize"}, {"result", {{"userAgent", "codex/0.160.0"}}}}}).dump();
  // Removing a file that is not there is no error, so this holds whether or not a record exists.
  fs::remove(root / "state/seen.jsonl");
  auto old = run({{"prompt", "x"}, {"resume", "th-0"}});
  ASSERT_EQ(old.status.code, 0) << old.err;
  // No thread was started, so the session id is the `th-0` of the resume request.
  EXPECT_EQ(old.out, R"({"native_result":{"status":"failed","summary":"This Mac has Codex 0.160.0. Kest needs Codex 0.166.0 or later: update Codex, then ask again.","session_id":"th-0"}})"
                     "\n");
}

}  // namespace
