/*
 * Runs converse() against a scripted Codex on real pipes. A player thread acts out Codex's side
 * through FakeCodex while the test thread runs the conversation, with a gateway that records its
 * calls and replies from queues. After the thread is joined, the tests compare the ending, the raw
 * lines the daemon wrote and the gateway calls. Recorded lines and calls pile up over several
 * conversations in one test, so fixed indexes refer to the first of them.
 */
#include "native_agent/codex/conversation.h"

#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <thread>

#include "base/files/temporary_directory.h"
#include "native_agent/codex/installation.h"

namespace ksd::native_agent::codex {
namespace {

namespace fs = std::filesystem;
using kest::files::Fd;

// A JSON value from its text, with "@TREE" standing for the tree's path.
std::string tree_text;
// Replaces all occurrences, searching from the start each time, so the tree's path must not itself
// contain the marker. SetUp() has to fill tree_text first.
Json J(std::string text) {
  for (size_t at; (at = text.find("@TREE")) != std::string::npos;) text.replace(at, 5, tree_text);
  return Json::parse(text);
}

// Codex's side of the pipes, played by a test thread.
class FakeCodex {
 public:
  // Reads the daemon's next line; null at its end.
  Json next() {
    // Reads byte by byte so that nothing beyond the line feed is consumed; no buffer has to
    // survive between calls.
    std::string line;
    char c;
    while (::read(from_daemon_.get(), &c, 1) == 1) {
      if (c == '\n') {
        // Keeps the raw text, not the parsed value, so that tests can also check the order of
        // keys.
        seen.push_back(line);
        return Json::parse(line);
      }
      line.push_back(c);
    }
    return Json();
  }
  void say(const Json& message) { raw(message.dump()); }
  void raw(const std::string& line) {
    std::string text = line + "\n";
    (void)!::write(to_daemon_.get(), text.data(), text.size());
  }
  // Answers the next request, checking its method.
  Json answer(const std::string& method, Json result) {
    // Echoes the id it received, since ask() accepts a reply only under the id it is waiting for.
    // At the end of the input it returns null instead of replying.
    Json request = next();
    EXPECT_TRUE(request.is_object()) << "awaiting " << method;
    if (!request.is_object()) return request;
    EXPECT_EQ(request.value("method", ""), method);
    say(Json{{"id", request["id"]}, {"result", std::move(result)}});
    return request;
  }
  // Closing the write end is what the daemon sees as the end of Codex's output.
  void hang_up() { to_daemon_.reset(); }

  // Filled by the player thread without a lock, so the test reads it only after converse_with()
  // has joined that thread.
  std::vector<std::string> seen;
  Fd from_daemon_, to_daemon_;
};

// Matches the settings check in run() for a web search mode other than "enabled"; for "enabled"
// the value must be "live".
Json good_config(const std::string& web = "disabled") {
  Json features = Json::object();
  for (auto f : kDisabledFeatures) features[std::string(f)] = false;
  Json config = J(R"({"config":{"mcp_servers":{},"cli_auth_credentials_store":"file"}})");
  config["config"]["features"] = features;
  config["config"]["web_search"] = web;
  return config;
}

// The opening up to a started turn, answered as a good Codex would.
void opening(FakeCodex& codex, const std::string& thread = "th-1", const std::string& web = "disabled") {
  codex.say(J(R"({"method":"codex/event","params":{}})"));  // before the first answer
  // The version stands between the slash and the first space, here 0.170.1, above the required
  // minimum.
  codex.answer("initialize", Json{{"userAgent", "codex_cli_rs/0.170.1 (Linux; x86_64) term"}});
  EXPECT_EQ(codex.next(), J(R"({"method":"initialized"})"));
  codex.answer("config/read", good_config(web));
  codex.answer("account/read", J(R"({"account":{"type":"chatgpt"}})"));
  // Answered by hand because the method is "thread/start" or "thread/resume" depending on the
  // test. The reply has to repeat the approval policy and reviewer or the daemon refuses to go on.
  Json start = codex.next();
  Json result = J(R"({"thread":{"id":""},"approvalPolicy":"untrusted","approvalsReviewer":"user"})");
  result["thread"]["id"] = thread;
  codex.say(Json{{"id", start["id"]}, {"result", result}});
  codex.answer("turn/start", J(R"({"turn":{"id":"turn-1"}})"));
}

class ConversationTest : public ::testing::Test {
 protected:
  // The canonical path is needed because expected paths are compared as text and the temporary
  // folder may be reached through a symbolic link. SIGPIPE is ignored so that writing to a closed
  // pipe returns an error instead of ending the test program.
  void SetUp() override {
    tree = fs::canonical(dir.path());
    tree_text = tree.string();
    ::signal(SIGPIPE, SIG_IGN);
    fs::create_directories(tree / "src");
  }

  Ended converse_with(const std::function<void(FakeCodex&)>& play, const Json& task = Json{{"prompt", "go"}},
                      std::string mode = "restricted") {
    // Pipe a carries the daemon's lines to Codex and pipe b carries Codex's lines back. Index 0 is
    // the read end, index 1 the write end.
    int a[2], b[2];
    (void)!::pipe2(a, O_CLOEXEC);
    (void)!::pipe2(b, O_CLOEXEC);
    codex.from_daemon_.reset(a[0]);
    codex.to_daemon_.reset(b[1]);
    Fd daemon_out(b[0]);
    // After the script the player hangs up, then keeps reading until the daemon closes its input.
    // That drain also records a late message such as the interrupt.
    std::thread player([&] {
      play(codex);
      codex.hang_up();
      while (!codex.next().is_null()) {
      }
    });
    // The pause function records the wait and returns at once, so polling costs the test no time.
    Ended ended = converse(daemon_out.get(), Fd(a[1]), gateway(), tree, task, mode, false,
                           [this](std::chrono::milliseconds p) { pauses.push_back(p); });
    daemon_out.reset();  // a Codex still writing sees the reader gone
    // The drain ends because converse() has closed its input by now; the join would otherwise wait
    // for ever.
    player.join();
    return ended;
  }

  // Each method has its own queue of replies. An empty queue gives an empty object, which permit()
  // reads as a refusal, and the string "fail" stands for a gateway error.
  Gateway gateway() {
    return [this](std::string_view method, const Json& params) -> kest::Result<Json> {
      calls.emplace_back(std::string(method), params);
      auto& queue = answers[std::string(method)];
      if (queue.empty()) return Json::object();
      Json next = queue.front();
      queue.pop_front();
      if (next.is_string() && next.get<std::string>() == "fail") return kest::fail(std::string(method) + " answered 503: null");
      return next;
    };
  }

  kest::files::TemporaryDirectory dir = *kest::files::TemporaryDirectory::create("ksd-codex-talk-");
  fs::path tree;
  FakeCodex codex;
  std::vector<std::pair<std::string, Json>> calls;
  std::map<std::string, std::deque<Json>> answers;
  std::vector<std::chrono::milliseconds> pauses;
};

// Plays one turn through accepted, declined and unsupported requests, then checks the exact text
// sent on both sides.
TEST_F(ConversationTest, AWholeTurnWithApprovalsAndItems) {
  // The first request, for the command, stays pending until the single GetPermission reply allows
  // it; the second, for the file change, is denied with a message.
  answers["RequestPermission"] = {J(R"({"decision":"pending"})"), J(R"({"decision":"deny","message":"not that file"})")};
  answers["GetPermission"] = {J(R"({"decision":"allow"})")};
  Ended ended = converse_with([&](FakeCodex& c) {
    opening(c);
    c.say(J(R"({"method":"item/started","params":{"item":{"type":"commandExecution","id":"call_1","command":"ls","cwd":"@TREE"}}})"));
    c.say(J(R"({"method":"item/commandExecution/requestApproval","id":12,"params":{"itemId":"call_1","approvalId":"a2","kind":"command","command":"ls","cwd":"@TREE"}})"));
    EXPECT_EQ(c.next(), J(R"({"id":12,"result":{"decision":"accept"}})"));
    Json done = J(R"({"method":"item/completed","params":{"item":{"type":"commandExecution","id":"call_1","status":"completed","exitCode":0}}})");
    // Longer than the 65536 bytes kept of a tool result, so the report must be cut to exactly that
    // size.
    done["params"]["item"]["aggregatedOutput"] = std::string(70000, 'x');
    c.say(done);
    c.say(J(R"({"method":"item/started","params":{"item":{"type":"fileChange","id":"fc","changes":[{"path":"@TREE/src/a.txt","kind":{"type":"update","move_path":"/elsewhere/b.txt"},"diff":"+x"}]}}})"));
    // A string id, in contrast to the number 12 above; each must come back in its own type.
    c.say(J(R"({"method":"item/fileChange/requestApproval","id":"r-2","params":{"itemId":"fc"}})"));
    EXPECT_EQ(c.next(), J(R"({"id":"r-2","result":{"decision":"decline"}})"));
    c.say(J(R"({"method":"item/completed","params":{"item":{"type":"fileChange","id":"fc","status":"declined"}}})"));
    c.say(J(R"({"method":"item/fileChange/requestApproval","id":14,"params":{"itemId":"fc"}})"));
    EXPECT_EQ(c.next(), J(R"({"id":14,"result":{"decision":"decline"}})")) << "a finished change is declined";
    // An empty object is not null, so this counts as a network approval and is declined without a
    // gateway call.
    c.say(J(R"({"method":"item/commandExecution/requestApproval","id":15,"params":{"itemId":"n","kind":"command","networkApprovalContext":{}}})"));
    EXPECT_EQ(c.next(), J(R"({"id":15,"result":{"decision":"decline"}})"));
    c.say(J(R"({"method":"item/permissions/requestApproval","id":16,"params":{}})"));
    EXPECT_EQ(c.next().dump(), R"({"id":16,"result":{"permissions":{},"scope":"turn"}})");
    c.say(J(R"({"method":"mcp/elicit","id":17,"params":{}})"));
    EXPECT_EQ(c.next().dump(), R"({"id":17,"error":{"code":-32601,"message":"Kest does not handle this request"}})");
    c.say(J(R"({"method":"item/completed","params":{"item":{"type":"webSearch","id":"ws","query":"q","action":"search"}}})"));
    c.raw("not json");
    // Neither this message nor the failed turn of the same foreign thread below may affect the
    // ending.
    c.say(J(R"({"method":"item/completed","params":{"threadId":"other","item":{"type":"agentMessage","id":"m0","text":"theirs"}}})"));
    c.say(J(R"({"method":"item/completed","params":{"threadId":"th-1","item":{"type":"agentMessage","id":"m1","text":"All tidy."}}})"));
    c.say(J(R"({"method":"turn/completed","params":{"threadId":"other","turn":{"status":"failed"}}})"));
    c.say(J(R"({"method":"turn/completed","params":{"threadId":"th-1","turn":{"status":"completed"}}})"));
  });
  EXPECT_EQ(ended.status, "done");
  EXPECT_EQ(ended.summary, "All tidy.");
  EXPECT_EQ(ended.session_id, "th-1");

  // The daemon's own requests, byte for byte.
  EXPECT_EQ(codex.seen[0],
            R"({"method":"initialize","id":1,"params":{"clientInfo":{"name":"kest","title":"Kest","version":"0.1.0"},"capabilities":{"experimentalApi":false,"requestAttestation":false}}})");
  // seen[1] is the "initialized" notification, which has no id, so the second request is found at
  // index 2 with id 2.
  EXPECT_EQ(codex.seen[2], R"({"method":"config/read","id":2,"params":{"includeLayers":false,"cwd":")" + tree.string() + R"("}})");
  EXPECT_EQ(codex.seen[3], R"({"method":"account/read","id":3,"params":{"refreshToken":false}})");
  EXPECT_EQ(codex.seen[4], R"({"method":"thread/start","id":4,"params":{"cwd":")" + tree.string() +
                               R"(","approvalPolicy":"untrusted","approvalsReviewer":"user","sandbox":"danger-full-access"}})");
  EXPECT_EQ(codex.seen[5], R"({"method":"turn/start","id":5,"params":{"threadId":"th-1","input":[{"type":"text","text":"go","text_elements":[]}],"sandboxPolicy":{"type":"externalSandbox","networkAccess":"restricted"}}})");

  std::vector<std::string> methods;
  for (auto& [m, p] : calls) methods.push_back(m);
  // In order: command started, its request and one poll, command output, file change started, its
  // request, its refusal, the search's call and result, and the message. The requests declined on
  // the spot leave no trace here.
  EXPECT_EQ(methods, (std::vector<std::string>{"ReportEvents", "RequestPermission", "GetPermission", "ReportEvents",
                                               "ReportEvents", "RequestPermission", "ReportEvents", "ReportEvents",
                                               "ReportEvents", "ReportEvents"}));
  EXPECT_EQ(calls[0].second.dump(),
            R"({"sequence":1,"events":[{"kind":"assistant","text":"","calls":[{"id":"call_1","name":"commandExecution","input":{"command":"ls","cwd":")" +
                tree.string() + R"("}}]}]})");
  EXPECT_EQ(calls[1].second.dump(), R"({"requestId":"12","toolUseId":"call_1:a2","toolName":"commandExecution","input":{"command":"ls","cwd":")" +
                                        tree.string() + R"("},"treePaths":["."],"outsideTree":false})");
  EXPECT_EQ(calls[2].second.dump(), R"({"requestId":"12","toolUseId":"call_1:a2"})");
  const Json& output = calls[3].second["events"][0];
  EXPECT_EQ(output["text"].get<std::string>().size(), 65536u);
  EXPECT_EQ(output["is_error"], false);
  EXPECT_EQ(calls[4].second["events"][0]["calls"][0]["input"].dump(),
            R"({"changes":[{"path":"src/a.txt","kind":"update","move_path":"/elsewhere/b.txt","diff":"+x"}]})");
  // The source lies in the tree and is given relative to it; the target of the move lies outside
  // and becomes an empty string.
  EXPECT_EQ(calls[5].second["treePaths"], Json::array({"src/a.txt", ""}));
  EXPECT_EQ(calls[5].second["requestId"], "r-2");
  // The gateway's message, kept from the denied request, takes the place of the plain "Declined.".
  EXPECT_EQ(calls[6].second["events"][0].dump(), R"({"kind":"tool_result","tool_use_id":"fc","text":"not that file","is_error":true})");
  EXPECT_EQ(calls[7].second["events"][0]["calls"][0]["name"], "webSearch");
  EXPECT_EQ(calls[8].second["events"][0].dump(), R"({"kind":"tool_result","tool_use_id":"ws","text":"","is_error":false})");
  // Only reports are numbered: ten calls less the three permission calls make seven.
  EXPECT_EQ(calls[9].second["sequence"], 7);
  EXPECT_EQ(calls[9].second["events"][0]["text"], "All tidy.");
  // One pending reply means one pause of a second before the poll.
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(1000)});
}

// Each case stops the handshake at a different step, and the summary shows which check ended it.
TEST_F(ConversationTest, ChecksBeforeTheTurn) {
  auto hello = [](const std::string& agent) {
    return [agent](FakeCodex& c) { c.answer("initialize", Json{{"userAgent", agent}}); };
  };
  EXPECT_EQ(converse_with(hello("codex/0.160.0 x")).summary,
            "This Mac has Codex 0.160.0. Kest needs Codex 0.166.0 or later: update Codex, then ask again.");
  // Without a slash no version is found, so its place in the sentence stays empty.
  EXPECT_TRUE(converse_with(hello("no slash")).summary.starts_with("This Mac has Codex . Kest needs"));

  auto with_config = [](Json config) {
    return [config](FakeCodex& c) {
      c.answer("initialize", Json{{"userAgent", "codex/0.170.0"}});
      // Consumes the "initialized" notification, which gets no reply, so that the next line read
      // is the config request.
      c.next();
      c.answer("config/read", config);
    };
  };
  Json memories = good_config();
  memories["config"]["features"]["memories"] = true;
  Json servers = good_config();
  servers["config"]["mcp_servers"] = J(R"({"one":{}})");
  // One enabled feature, one configured server, and a live web search although the default mode
  // here is "restricted": each alone is enough to fail.
  for (const Json& config : {memories, servers, good_config("live")})
    EXPECT_EQ(converse_with(with_config(config)).summary, "Kest doesn't work with Codex 0.170.0 yet.") << config;

  auto with_account = [](Json reply, bool refuse) {
    return [reply, refuse](FakeCodex& c) {
      c.answer("initialize", Json{{"userAgent", "codex/0.170.0"}});
      c.next();
      c.answer("config/read", good_config());
      Json request = c.next();
      // A refused account request must give the sentence about reaching the service, unlike a null
      // account, which means not signed in.
      if (refuse) c.say(Json{{"id", request["id"]}, {"error", J(R"({"code":1,"message":"offline"})")}});
      else c.say(Json{{"id", request["id"]}, {"result", reply}});
    };
  };
  EXPECT_EQ(converse_with(with_account(Json{{"account", nullptr}}, false)).summary, std::string(kNotSignedIn));
  EXPECT_EQ(converse_with(with_account(Json::object(), true)).summary,
            "Codex couldn't reach OpenAI to check its sign-in. Try again in a moment. (offline)");
}

// The prompt is a number and the model is empty: the first is sent as empty text, and the second
// is left out of the thread parameters.
TEST_F(ConversationTest, ResumeAndModel) {
  Ended ended = converse_with(
      [&](FakeCodex& c) {
        opening(c, "th-9", "live");
        // An interrupted turn ends as a failure, but still names the session so that it can be
        // resumed.
        c.say(J(R"({"method":"turn/completed","params":{"threadId":"th-9","turn":{"status":"interrupted"}}})"));
      },
      J(R"({"prompt":5,"resume":"th-9","model":""})"), "enabled");
  EXPECT_EQ(ended.summary, "Codex stopped before finishing its turn.");
  EXPECT_EQ(ended.session_id, "th-9");
  EXPECT_EQ(codex.seen[4], R"({"method":"thread/resume","id":4,"params":{"cwd":")" + tree.string() +
                               R"(","approvalPolicy":"untrusted","approvalsReviewer":"user","sandbox":"danger-full-access","threadId":"th-9","excludeTurns":true}})");
  EXPECT_NE(codex.seen[5].find(R"("text":"")"), std::string::npos);
  EXPECT_NE(codex.seen[5].find(R"("networkAccess":"enabled")"), std::string::npos);
}

TEST_F(ConversationTest, FailedTurnsAndBrokenOutput) {
  auto failing = [](Json error, bool retry_note) {
    return [error, retry_note](FakeCodex& c) {
      opening(c);
      if (retry_note) {
        c.say(J(R"({"method":"error","params":{"willRetry":false,"error":{"message":"quota"}}})"));
        // Announced as retried, so it must not replace "quota" as the reason.
        c.say(J(R"({"method":"error","params":{"willRetry":true,"error":{"message":"later"}}})"));
      }
      Json turn = J(R"({"status":"failed"})");
      if (!error.is_null()) turn["error"] = error;
      Json done = J(R"({"method":"turn/completed","params":{"threadId":"th-1"}})");
      done["params"]["turn"] = turn;
      c.say(done);
    };
  };
  EXPECT_EQ(converse_with(failing(nullptr, false)).summary, "Codex stopped: it gave no reason");
  EXPECT_EQ(converse_with(failing(nullptr, true)).summary, "Codex stopped: quota");
  EXPECT_EQ(converse_with(failing(J(R"({"message":"bad key","codexErrorInfo":"unauthorized"})"), false)).summary,
            std::string(kNotSignedIn) + " (bad key)");
  // The other form of the error info, where the status code sits one level down under a key the
  // daemon does not look at.
  EXPECT_EQ(converse_with(failing(J(R"({"message":"401","codexErrorInfo":{"http":{"httpStatusCode":401}}})"), false))
                .summary,
            std::string(kNotSignedIn) + " (401)");

  // Codex's output ends in the middle of the turn: the turn is interrupted.
  Ended ended = converse_with([](FakeCodex& c) { opening(c); });
  EXPECT_EQ(ended.status, "failed");
  EXPECT_EQ(ended.summary, "Codex ended without finishing its turn.");
  EXPECT_EQ(ended.session_id, "th-1");
  // The opening used ids 1 to 5, so the interrupt is number 6. It is the last line because the
  // daemon closes its input right after sending it.
  EXPECT_EQ(codex.seen.back(), R"({"method":"turn/interrupt","id":6,"params":{"threadId":"th-1","turnId":"turn-1"}})");

  // A failed report ends the run with its error.
  answers["ReportEvents"] = {Json("fail")};
  // The message triggers the first report, whose queued "fail" becomes the run's error and so the
  // summary.
  ended = converse_with([](FakeCodex& c) {
    opening(c);
    c.say(J(R"({"method":"item/completed","params":{"threadId":"th-1","item":{"type":"agentMessage"}}})"));
  });
  EXPECT_EQ(ended.summary, "ReportEvents answered 503: null");
}

TEST_F(ConversationTest, ALineLargerThanTheLimit) {
  // Nine MiB without a line feed inside the limit. The daemon gives up while the player is still
  // blocked writing, and closing the read end in converse_with() is what releases it.
  Ended ended = converse_with([](FakeCodex& c) { c.raw(std::string(9 * 1024 * 1024, 'x')); });
  EXPECT_EQ(ended.summary, "Codex sent a message larger than Kest reads.");
}

}  // namespace
}  // namespace ksd::native_agent::codex
