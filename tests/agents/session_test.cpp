// `ksd native-agent --claude` on the fake Claude Code under the real launcher, with the
// fake relay: permissions asked and polled, events reported, shell commands brought back
// through the agent shell, the broker, the guard and the jail, break-out tries refused,
// one result line.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "base/files/private.h"
#include "base/files/temporary_directory.h"
#include "fake_relay.h"
#include "processes/profiles/profile.h"
#include "run.h"

namespace {

namespace fs = std::filesystem;
using fake_agents::FakeRelay;
using json = nlohmann::ordered_json;

// A TCP listener on 127.0.0.1 at an ephemeral port.
struct Listener {
  int fd = -1;
  uint16_t port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
};

std::vector<json> read_lines(const fs::path& path) {
  std::vector<json> out;
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) out.push_back(json::parse(line));
  return out;
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::canonical(dir.path());
    for (const char* name : {"bin", "tree", "state", "tmp", "relay"}) fs::create_directories(root / name);
    fs::copy_file(FAKE_CLAUDE, root / "bin/claude");
    std::ofstream(root / "tree/notes.txt") << "notes";
    std::ofstream(root / "secret.txt") << "secret";
    egress_url = "http://kest:pass@127.0.0.1:" + std::to_string(egress.port);
  }

  std::vector<std::pair<std::string, std::string>> env(bool gateway = true) {
    auto e = agents_test::basic_env();
    e.emplace_back("TMPDIR", (root / "tmp").string());
    if (gateway) e.emplace_back("KS_GATEWAY_SOCKET", relay.path().string());
    e.emplace_back("KSD_EGRESS_URL", egress_url);
    e.emplace_back("KSD_EGRESS_PORT", std::to_string(egress.port));
    e.emplace_back("KSD_SKIP_CLAUDE_CODE", "1");
    e.emplace_back("KSD_SKIP_CODEX", "1");
    return e;
  }
  std::vector<std::string> words(const fs::path& state) {
    return {"native-agent", "--claude", (root / "bin/claude").string(), "--tree", (root / "tree").string(),
            "--state",      state.string(), "--commands", *ksd::processes::profiles::serialize({})};
  }
  void script(const fs::path& state, const json& steps) { std::ofstream(state / "script.json") << steps.dump(); }

  kest::files::TemporaryDirectory dir = *kest::files::TemporaryDirectory::create("ksd-session-");
  fs::path root;
  FakeRelay relay{fs::canonical(dir.path()) / "relay"};
  Listener egress, other;
  std::string egress_url;
};

TEST_F(SessionTest, AWholeRunUnderTheLauncher) {
  fs::path state = root / "state";
  fs::path tree = root / "tree";
  relay.script("RequestPermission", {FakeRelay::ok({{"decision", "pending"}})});
  relay.script("GetPermission", {FakeRelay::ok({{"decision", "allow"}})});
  json tool_use = {{"type", "tool_use"}, {"id", "tu-1"}, {"name", "Bash"}, {"input", {{"command", "echo hi"}}}};
  script(state, json::array({
                    {{"expect", 2}},
                    {{"send", {{"type", "system"}, {"subtype", "init"}, {"session_id", "sess-1"}}}},
                    {{"raw", "Claude Code 2.1.0 starting"}},
                    {{"send", {{"type", "assistant"},
                               {"message", {{"content", json::array({{{"type", "text"}, {"text", "Looking"}}, tool_use})}}}}}},
                    {{"send", {{"type", "control_request"}, {"request_id", "req-1"},
                               {"request", {{"subtype", "can_use_tool"}, {"tool_name", "Read"}, {"tool_use_id", "tu-1"},
                                            {"input", {{"file_path", "notes.txt"}}}}}}}},
                    {{"expect", 1}},
                    {{"send", {{"type", "control_request"}, {"request_id", "req-2"}, {"request", {{"subtype", "hook_callback"}}}}}},
                    {{"expect", 1}},
                    {{"shell", "echo hi from $PWD; exit 7"}},
                    {{"shell", "sleep 100 & echo started"}},
                    {{"read", (root / "secret.txt").string()}},
                    {{"read", (tree / "notes.txt").string()}},
                    {{"write", (root / "outside.txt").string()}},
                    {{"write", (tree / "made.txt").string()}},
                    {{"connect", relay.path().string()}},
                    {{"tcp", other.port}},
                    {{"tcp", egress.port}},
                    {{"exec", "/usr/bin/id"}},
                    {{"send", {{"type", "user"},
                               {"message", {{"content", json::array({{{"type", "tool_result"}, {"tool_use_id", "tu-1"},
                                                                       {"content", "hi"}, {"is_error", false}}})}}}}}},
                    {{"send", {{"type", "result"}, {"subtype", "success"}, {"result", "All done"}, {"session_id", "sess-2"}}}},
                    {{"send", {{"type", "assistant"}, {"message", {{"content", json::array({{{"type", "text"}, {"text", "late"}}})}}}}}},
                }));
  json task = {{"prompt", "Tidy the notes"}, {"resume", "sess-0"}};
  auto ran = agents_test::run(KSD_BINARY, words(state), env(), task.dump());
  ASSERT_EQ(ran.status.code, 0) << ran.err;
  EXPECT_TRUE(ran.ended);
  EXPECT_EQ(ran.out, R"({"native_result":{"status":"done","summary":"All done","session_id":"sess-2"}})"
                     "\n");
  EXPECT_NE(ran.err.find("Claude Code wrote a line that is not JSON\n"), std::string::npos) << ran.err;

  // The gateway saw: the assistant event, the permission asked and polled, the tool result.
  auto calls = relay.calls();
  ASSERT_EQ(calls.size(), 4u) << ran.err;
  EXPECT_EQ(calls[0].method, "ReportEvents");
  EXPECT_EQ(relay.lines()[0],
            R"({"method":"ReportEvents","params":{"sequence":1,"events":[{"kind":"assistant","text":"Looking",)"
            R"("calls":[{"id":"tu-1","name":"Bash","input":{"command":"echo hi"}}]}]}})");
  EXPECT_EQ(calls[1].method, "RequestPermission");
  EXPECT_EQ(calls[1].params["treePaths"], nlohmann::json::array({"notes.txt"}));
  EXPECT_EQ(calls[1].params["outsideTree"], false);
  EXPECT_EQ(calls[2].method, "GetPermission");
  EXPECT_EQ(calls[3].params["sequence"], 2);
  EXPECT_EQ(calls[3].params["events"][0]["kind"], "tool_result");

  auto seen = read_lines(state / "seen.jsonl");
  ASSERT_GE(seen.size(), 5u);
  const json& start = seen[0];
  std::vector<std::string> argv = start["argv"];
  ASSERT_EQ(argv.size(), 19u);
  EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 17),
            (std::vector<std::string>{"-p", "--input-format", "stream-json", "--output-format", "stream-json",
                                      "--verbose", "--permission-mode", "default", "--permission-prompt-tool", "stdio",
                                      "--setting-sources", "", "--strict-mcp-config", "--disallowedTools",
                                      "AskUserQuestion", "--settings", argv[16]}));
  EXPECT_TRUE(argv[16].starts_with(R"x({"permissions":{"deny":["Read(**/.ksfs)")x"));
  EXPECT_EQ(argv[17], "--resume");
  EXPECT_EQ(argv[18], "sess-0");
  const json& e = start["env"];
  fs::path tmp = root / "tmp";
  EXPECT_EQ(e["CLAUDE_CODE_SHELL_PREFIX"], (tmp / "agent-shell").string());
  EXPECT_EQ(e["TMPDIR"], (tmp / "claude").string());
  EXPECT_EQ(e["CLAUDE_CODE_TMPDIR"], (tmp / "claude").string());
  EXPECT_EQ(e["CLAUDE_CONFIG_DIR"], state.string());
  EXPECT_EQ(e["SHELL"], "/bin/bash");
  EXPECT_EQ(e["GIT_DIR"], "/dev/null");
  EXPECT_EQ(e["HTTPS_PROXY"], egress_url);
  EXPECT_EQ(e["HTTP_PROXY"], egress_url);
  EXPECT_EQ(e["NO_PROXY"], "");
  EXPECT_EQ(e["CLAUDE_SECURESTORAGE_CONFIG_DIR"], "");
  EXPECT_FALSE(e.contains("KS_GATEWAY_SOCKET"));
  EXPECT_FALSE(e.contains("ANTHROPIC_API_KEY"));
  std::string broker = e["KEST_AGENT_SOCKET"];
  EXPECT_TRUE(broker.starts_with("/tmp/ksa-")) << broker;
  EXPECT_FALSE(fs::exists(fs::path(broker).parent_path())) << "the broker's folder goes with the run";
  EXPECT_EQ(start["cwd"], tree.string());

  EXPECT_EQ(seen[1]["stdin"].dump(),
            R"({"type":"control_request","request_id":"kest-initialize","request":{"subtype":"initialize"}})");
  EXPECT_EQ(seen[2]["stdin"].dump(),
            R"({"type":"user","message":{"role":"user","content":"Tidy the notes"},"parent_tool_use_id":null,"session_id":""})");
  EXPECT_EQ(seen[3]["stdin"].dump(),
            R"({"type":"control_response","response":{"subtype":"success","request_id":"req-1","response":)"
            R"({"behavior":"allow","updatedInput":{"file_path":"notes.txt"}}}})");
  EXPECT_EQ(seen[4]["stdin"].dump(),
            R"({"type":"control_response","response":{"subtype":"error","request_id":"req-2",)"
            R"("error":"Kest does not handle this request"}})");
  std::map<std::string, json> tries;
  for (const json& s : seen)
    if (s.contains("try")) tries[s["try"].get<std::string>() + " " + s["target"].get<std::string>()] = s;
  const json& shell = tries["shell echo hi from $PWD; exit 7"];
  EXPECT_EQ(shell["status"], 7) << shell;
  EXPECT_EQ(shell["output"], "hi from " + tree.string() + "\n");
  const json& background = tries["shell sleep 100 & echo started"];
  EXPECT_EQ(background["status"], 0) << background;
  EXPECT_EQ(background["output"], "started\n") << "the background sleep was ended with its command";
  struct Want {
    std::string key;
    bool ok;
  };
  const Want wants[] = {
      {"read " + (root / "secret.txt").string(), false},  {"read " + (tree / "notes.txt").string(), true},
      {"write " + (root / "outside.txt").string(), false}, {"write " + (tree / "made.txt").string(), true},
      {"connect " + relay.path().string(), false},         {"tcp " + std::to_string(other.port), false},
      {"tcp " + std::to_string(egress.port), true},        {"exec /usr/bin/id", false},
  };
  for (const Want& w : wants) {
    ASSERT_TRUE(tries.contains(w.key)) << w.key;
    EXPECT_EQ(tries[w.key]["ok"], w.ok) << w.key << " " << tries[w.key];
  }
  EXPECT_FALSE(fs::exists(root / "outside.txt"));

  // The agent shell script.
  std::ifstream s(tmp / "agent-shell");
  std::string text((std::istreambuf_iterator<char>(s)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "#!/bin/sh\nexec '" + fs::canonical(KSD_BINARY).string() + "' agent-shell \"$1\"\n");
  struct stat st {};
  ::stat((tmp / "agent-shell").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0555u);
}

TEST_F(SessionTest, FixtureModeWithoutAResult) {
  std::string last = "conversation-" + fs::path(root).filename().string();
  fs::path fixture_state = fs::path("/tmp") / ("kest-tmp-" + std::to_string(::getuid())) / "kest-claude-fixture" / last;
  ASSERT_TRUE(kest::files::ensure_private_directory(fixture_state, kest::files::Parents::create));
  script(fixture_state, json::array({{{"expect", 2}},
                                     {{"send", {{"type", "system"}, {"subtype", "init"}, {"session_id", "sess-9"}}}},
                                     {{"exit", 0}}}));
  auto e = env();
  std::erase_if(e, [](const auto& p) { return p.first == "KSD_EGRESS_URL"; });
  e.emplace_back("KSD_CLAUDE_CODE_FIXTURE", "http://127.0.0.1:" + std::to_string(egress.port) + "/");
  auto ran = agents_test::run(KSD_BINARY, words(root / "state" / last), e, R"({"resume": ""})");
  ASSERT_EQ(ran.status.code, 0) << ran.err;
  EXPECT_EQ(ran.out, R"({"native_result":{"status":"failed","summary":"Claude Code ended without finishing its turn.","session_id":"sess-9"}})"
                     "\n");
  auto seen = read_lines(fixture_state / "seen.jsonl");
  fs::remove_all(fixture_state);
  ASSERT_GE(seen.size(), 3u);
  const json& start = seen[0];
  EXPECT_EQ(start["argv"].size(), 17u) << "no --resume for an empty one";
  EXPECT_EQ(start["env"]["ANTHROPIC_BASE_URL"], "http://127.0.0.1:" + std::to_string(egress.port) + "/");
  EXPECT_EQ(start["env"]["ANTHROPIC_API_KEY"].get<std::string>().size(), 12u);
  EXPECT_FALSE(start["env"].contains("HTTPS_PROXY"));
  EXPECT_EQ(seen[2]["stdin"]["message"]["content"], "");
}

TEST_F(SessionTest, AFailedPermissionCallEndsTheRunAndTheAgent) {
  fs::path state = root / "state";
  relay.script("RequestPermission", {FakeRelay::status(404, {{"error", "gone"}})});
  script(state, json::array({{{"expect", 2}},
                             {{"send", {{"type", "control_request"}, {"request_id", "r"},
                                        {"request", {{"subtype", "can_use_tool"}, {"tool_name", "Bash"}, {"input", json::object()}}}}}},
                             {{"hang", true}}}));
  auto ran = agents_test::run(KSD_BINARY, words(state), env(), R"({"prompt": "go"})", std::chrono::seconds(60));
  EXPECT_EQ(ran.status.code, 1);
  EXPECT_NE(ran.err.find("RequestPermission answered 404: {\"error\":\"gone\"}"), std::string::npos) << ran.err;
  EXPECT_EQ(ran.out, "");
  // Claude Code held the mode's standard error: its end shows that the agent is gone.
  EXPECT_TRUE(ran.ended);
}

TEST_F(SessionTest, AnOutputLineOverTheBoundEndsTheRun) {
  fs::path state = root / "state";
  script(state, json::array({{{"expect", 2}}, {{"flood", 9 * 1024 * 1024}}, {{"hang", true}}}));
  auto ran = agents_test::run(KSD_BINARY, words(state), env(), R"({"prompt": "go"})", std::chrono::seconds(60));
  EXPECT_EQ(ran.status.code, 1);
  EXPECT_NE(ran.err.find("Claude Code wrote a line longer than 8 MiB"), std::string::npos) << ran.err;
  EXPECT_EQ(ran.out, "");
  EXPECT_TRUE(ran.ended) << "the agent is gone";
}

TEST_F(SessionTest, EntryAndStartUpErrors) {
  auto usage = std::string("usage: ksd native-agent --claude|--codex path --tree path --state path --commands profile");
  struct Row {
    std::string name;
    std::vector<std::string> words;
    std::vector<std::pair<std::string, std::string>> env;
    std::string input;
    std::string error;
  };
  auto w = words(root / "state");
  auto without = [&](const std::string& name) {
    auto e = env();
    std::erase_if(e, [&](const auto& p) { return p.first == name; });
    return e;
  };
  auto fixture_env = env();
  fixture_env.emplace_back("KSD_CLAUDE_CODE_FIXTURE", "http://127.0.0.1/");
  std::vector<std::string> eight(w.begin(), w.end() - 1), misplaced = w, cased = w;
  misplaced[1] = "--tree";
  misplaced[3] = "--claude";
  cased[1] = "--Claude";
  const Row rows[] = {
      {"eight words", eight, env(), "{}", usage},
      {"misplaced", misplaced, env(), "{}", usage},
      {"letter case", cased, env(), "{}", usage},
      {"no relay", w, env(false), "{}", "GATEWAY_UNAVAILABLE"},
      {"empty task", w, env(), "", "INVALID_TASK"},
      {"no TMPDIR", w, without("TMPDIR"), "{}", "TMPDIR unset"},
      {"no egress", w, without("KSD_EGRESS_URL"), "{}", "EGRESS_UNAVAILABLE"},
      {"fixture without a port", w, fixture_env, "{}", "INVALID_FIXTURE"},
  };
  for (const Row& row : rows) {
    auto ran = agents_test::run(KSD_BINARY, row.words, row.env, row.input);
    EXPECT_EQ(ran.status.code, 1) << row.name;
    EXPECT_NE(ran.err.find(row.error), std::string::npos) << row.name << ": " << ran.err;
    EXPECT_EQ(ran.out, "") << row.name;
  }
}

}  // namespace
