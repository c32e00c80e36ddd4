#include "native_agent/gateway.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/files/temporary_directory.h"
#include "fake_relay.h"

namespace ksd::native_agent {
namespace {

namespace fs = std::filesystem;
using fake_agents::FakeRelay;

struct Pauses {
  std::vector<std::chrono::milliseconds> taken;
  Pause pause() {
    return [this](std::chrono::milliseconds p) { taken.push_back(p); };
  }
};

class GatewayTest : public ::testing::Test {
 protected:
  kest::files::TemporaryDirectory dir = *kest::files::TemporaryDirectory::create("ksd-gateway-");
  FakeRelay relay{dir.path()};
  Pauses pauses;
};

TEST_F(GatewayTest, ReturnsTheBodyOfA200AndNullWithoutOne) {
  relay.script("ReportEvents", {FakeRelay::ok({{"seen", true}})});
  auto body = call_again(relay.path(), "ReportEvents", Json{{"sequence", 1}}, pauses.pause());
  ASSERT_TRUE(body) << body.error().chain();
  EXPECT_EQ(*body, Json({{"seen", true}}));
  ASSERT_EQ(relay.calls().size(), 1u);
  EXPECT_EQ(relay.calls()[0].method, "ReportEvents");
  EXPECT_EQ(relay.calls()[0].params, nlohmann::json({{"sequence", 1}}));

  relay.script("ReportEvents", {FakeRelay::ok(nullptr)});
  body = call_again(relay.path(), "ReportEvents", Json::object(), pauses.pause());
  ASSERT_TRUE(body);
  EXPECT_TRUE(body->is_null());
  EXPECT_TRUE(pauses.taken.empty());
}

TEST_F(GatewayTest, A4xxFailsAtOnceWithTheBodyInItsText) {
  relay.script("RequestPermission", {FakeRelay::status(404, {{"error", "no such run"}})});
  auto body = call_again(relay.path(), "RequestPermission", Json::object(), pauses.pause());
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message(), "RequestPermission answered 404: {\"error\":\"no such run\"}");
  EXPECT_EQ(relay.calls().size(), 1u);
  EXPECT_TRUE(pauses.taken.empty());
}

TEST_F(GatewayTest, ABodyQuotingAnswered4DoesNotStopTheRetries) {
  // The decision rests on the status number, not on the words of the error.
  relay.script("ReportEvents", {FakeRelay::status(503, {{"error", "upstream answered 404"}}),
                                FakeRelay::ok({{"ok", 1}})});
  auto body = call_again(relay.path(), "ReportEvents", Json::object(), pauses.pause());
  ASSERT_TRUE(body) << body.error().chain();
  EXPECT_EQ(relay.calls().size(), 2u);
}

TEST_F(GatewayTest, A503IsTriedFiveTimesWithDoublingPauses) {
  relay.fallback(FakeRelay::status(503));
  auto body = call_again(relay.path(), "GetPermission", Json::object(), pauses.pause());
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message(), "GetPermission answered 503: {}");
  EXPECT_EQ(relay.calls().size(), 5u);
  using ms = std::chrono::milliseconds;
  EXPECT_EQ(pauses.taken, (std::vector<ms>{ms(250), ms(500), ms(1000), ms(2000), ms(4000)}));
}

TEST_F(GatewayTest, ASilentCloseIsRetried) {
  relay.script("ReportEvents", {FakeRelay::silent(), FakeRelay::ok({{"n", 2}})});
  auto body = call_again(relay.path(), "ReportEvents", Json::object(), pauses.pause());
  ASSERT_TRUE(body) << body.error().chain();
  EXPECT_EQ(*body, Json({{"n", 2}}));
  EXPECT_EQ(relay.connections(), 2);
  EXPECT_EQ(pauses.taken.size(), 1u);
}

TEST_F(GatewayTest, NoSocketIsGatewayUnavailableAfterFiveAttempts) {
  auto body = call_again(dir.path() / "missing.sock", "ReportEvents", Json::object(), pauses.pause());
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message(), "GATEWAY_UNAVAILABLE");
  EXPECT_EQ(pauses.taken.size(), 5u);
}

class TreePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::canonical(dir.path());
    fs::create_directories(root / "docs");
    std::ofstream(root / "docs/readme.txt") << "x";
    fs::create_directories(root / "out");
    fs::create_symlink("/etc", root / "etc-link");
    fs::create_symlink(root / "nowhere", root / "dangling");
  }
  kest::files::TemporaryDirectory dir = *kest::files::TemporaryDirectory::create("ksd-tree-");
  fs::path root;
};

TEST_F(TreePathTest, Places) {
  struct Row {
    std::string path;
    std::string want;
  };
  const Row rows[] = {
      {"docs/readme.txt", "docs/readme.txt"},
      {"out/new/a.txt", "out/new/a.txt"},
      {"/etc/hosts", ""},
      {".", "."},
      {"etc-link/hosts", ""},
      {"dangling", ""},
      {"docs/../docs/readme.txt", "docs/readme.txt"},
      {"missing/../../x", ""},
  };
  for (const Row& row : rows) {
    fs::path p = row.path.starts_with("/") ? fs::path(row.path) : root / row.path;
    EXPECT_EQ(tree_path(root, p), row.want) << row.path;
  }
  EXPECT_EQ(tree_path(root, root), ".");
}

TEST_F(TreePathTest, ToolInputs) {
  EXPECT_EQ(tree_paths(root, root, "Edit", Json{{"file_path", "docs/readme.txt"}, {"path", "/etc"}}),
            (std::vector<std::string>{"docs/readme.txt", ""}));
  EXPECT_EQ(tree_paths(root, root, "Glob", Json{{"pattern", "../*.txt"}}), (std::vector<std::string>{""}));
  EXPECT_EQ(tree_paths(root, root, "Glob", Json{{"pattern", "~/x"}}), (std::vector<std::string>{""}));
  EXPECT_EQ(tree_paths(root, root, "Glob", Json{{"pattern", "src/**/*.c"}}), (std::vector<std::string>{}));
  EXPECT_EQ(tree_paths(root, root, "Grep", Json{{"glob", "/x"}, {"path", "docs"}}),
            (std::vector<std::string>{"docs", ""}));
  EXPECT_EQ(tree_paths(root, root, "Bash", Json{{"command", "ls"}}), (std::vector<std::string>{}));
  // Only Glob and Grep have pattern members.
  EXPECT_EQ(tree_paths(root, root, "Read", Json{{"pattern", "/x"}}), (std::vector<std::string>{}));
}

class PermissionTest : public GatewayTest {
 protected:
  Json ask(Json request) {
    Json message = {{"type", "control_request"}, {"request_id", "r-7"}, {"request", std::move(request)}};
    auto answer = permission(bind_gateway(relay.path(), pauses.pause()), fs::canonical(dir.path()), message,
                             pauses.pause());
    EXPECT_TRUE(answer) << answer.error().chain();
    return answer ? *answer : Json();
  }
};

TEST_F(PermissionTest, PendingIsPolledUntilAllowed) {
  relay.script("RequestPermission", {FakeRelay::ok({{"decision", "pending"}})});
  relay.script("GetPermission", {FakeRelay::ok({{"decision", "pending"}}), FakeRelay::ok({{"decision", "allow"}})});
  Json input = {{"file_path", "a.txt"}};
  Json answer = ask({{"subtype", "can_use_tool"}, {"tool_name", "Write"}, {"tool_use_id", "t-1"}, {"input", input},
                     {"decision_reason_type", "workingDir"}});
  EXPECT_EQ(answer.dump(),
            R"({"type":"control_response","response":{"subtype":"success","request_id":"r-7","response":{"behavior":"allow","updatedInput":{"file_path":"a.txt"}}}})");
  auto calls = relay.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].method, "RequestPermission");
  EXPECT_EQ(calls[0].params.dump(),
            R"({"input":{"file_path":"a.txt"},"outsideTree":true,"requestId":"r-7","toolName":"Write","toolUseId":"t-1","treePaths":["a.txt"]})");
  EXPECT_EQ(relay.lines()[0],
            R"({"method":"RequestPermission","params":{"requestId":"r-7","toolUseId":"t-1","toolName":"Write","input":{"file_path":"a.txt"},"treePaths":["a.txt"],"outsideTree":true}})");
  EXPECT_EQ(calls[1].method, "GetPermission");
  EXPECT_EQ(calls[1].params.dump(), R"({"requestId":"r-7","toolUseId":"t-1"})");
  using ms = std::chrono::milliseconds;
  EXPECT_EQ(pauses.taken, (std::vector<ms>{ms(1000), ms(1000)}));
}

TEST_F(PermissionTest, RefusalsAndOddDecisions) {
  struct Row {
    Json body;
    std::string message;
  };
  const Row rows[] = {
      {{{"decision", "deny"}, {"message", "not here"}}, "not here"},
      {{{"decision", "deny"}}, "Kest denied this."},
      {nullptr, "Kest denied this."},
      {{{"decision", 1}}, "Kest denied this."},
      {{{"decision", "ALLOW"}, {"message", 5}}, "Kest denied this."},
  };
  for (const Row& row : rows) {
    relay.script("RequestPermission", {FakeRelay::ok(row.body)});
    Json answer = ask({{"subtype", "can_use_tool"}, {"tool_name", "Bash"}, {"input", {{"command", "ls"}}}});
    EXPECT_EQ(answer["response"]["response"], Json({{"behavior", "deny"}, {"message", row.message}})) << row.body;
  }
  // The request's own id and missing members travel as they are.
  EXPECT_EQ(relay.calls().back().params.dump(),
            R"({"input":{"command":"ls"},"outsideTree":false,"requestId":"r-7","toolName":"Bash","toolUseId":null,"treePaths":[]})");
}

TEST_F(PermissionTest, AFailedCallIsAnError) {
  relay.script("RequestPermission", {FakeRelay::status(403)});
  Json message = {{"request_id", "r"}, {"request", {{"subtype", "can_use_tool"}}}};
  auto answer = permission(bind_gateway(relay.path(), pauses.pause()), dir.path(), message, pauses.pause());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "RequestPermission answered 403: {}");
}

}  // namespace
}  // namespace ksd::native_agent
