#include "native_agent/events.h"

#include <gtest/gtest.h>

namespace ksd::native_agent {
namespace {

TEST(AssistantEvents, TextAndCalls) {
  EXPECT_FALSE(assistant_events(Json::object()));
  EXPECT_FALSE(assistant_events(Json::array({{{"type", "thinking"}, {"thinking", "x"}}})));
  EXPECT_FALSE(assistant_events(Json::array({{{"type", "text"}, {"text", ""}}})));
  auto two_empty = assistant_events(Json::array({{{"type", "text"}, {"text", ""}}, {{"type", "text"}, {"text", ""}}}));
  ASSERT_TRUE(two_empty);
  EXPECT_EQ((*two_empty)[0]["text"], "\n\n");
  auto full = assistant_events(Json::array({{{"type", "text"}, {"text", "a"}},
                                            {{"type", "tool_use"}, {"id", "t1"}, {"name", "Bash"}, {"input", {{"command", "ls"}}}},
                                            {{"type", "text"}, {"text", "b"}},
                                            {{"type", "tool_use"}}}));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->dump(),
            R"([{"kind":"assistant","text":"a\n\nb","calls":[{"id":"t1","name":"Bash","input":{"command":"ls"}},{"id":null,"name":null,"input":null}]}])");
}

TEST(ToolResultEvents, OnePerResult) {
  EXPECT_FALSE(tool_result_events("text"));
  EXPECT_FALSE(tool_result_events(Json::array({{{"type", "text"}, {"text", "x"}}})));
  auto events = tool_result_events(Json::array({
      {{"type", "tool_result"}, {"tool_use_id", "a"}, {"content", "plain"}, {"is_error", true}},
      {{"type", "tool_result"}, {"tool_use_id", "b"},
       {"content", Json::array({{{"type", "text"}, {"text", "one"}}, {{"type", "image"}}, {{"text", "two"}}})},
       {"is_error", "yes"}},
      {{"type", "tool_result"}, {"is_error", 1}},
  }));
  ASSERT_TRUE(events);
  EXPECT_EQ(events->dump(),
            R"([{"kind":"tool_result","tool_use_id":"a","text":"plain","is_error":true},)"
            R"({"kind":"tool_result","tool_use_id":"b","text":"one\ntwo","is_error":false},)"
            R"({"kind":"tool_result","tool_use_id":null,"text":"","is_error":false}])");
}

TEST(ResultLine, FitsAndCuts) {
  EXPECT_EQ(result_line("done", "all good", "s-1"),
            R"({"native_result":{"status":"done","summary":"all good","session_id":"s-1"}})");
  // A summary that fits keeps its own ellipsis.
  EXPECT_EQ(result_line("done", "so\xE2\x80\xA6", ""),
            "{\"native_result\":{\"status\":\"done\",\"summary\":\"so\xE2\x80\xA6\",\"session_id\":\"\"}}");
  std::string line = result_line("failed", std::string(10000, 'a'), "s");
  EXPECT_EQ(line.size(), 6144u);
  EXPECT_TRUE(line.ends_with("aaa\xE2\x80\xA6\",\"session_id\":\"s\"}}"));
  // Line feeds cost two bytes each; the cut never splits an escape.
  std::string feeds = result_line("failed", std::string(5000, '\n'), "s");
  EXPECT_LE(feeds.size(), 6144u);
  EXPECT_GE(feeds.size(), 6143u);
  EXPECT_TRUE(kest::json::parse(feeds));
  // Multi-byte characters are never cut in the middle.
  std::string wide;
  for (int i = 0; i < 3000; ++i) wide += "\xC3\xA9";
  std::string cut = result_line("failed", wide, "");
  EXPECT_LE(cut.size(), 6144u);
  EXPECT_TRUE(kest::json::parse(cut)) << "valid UTF-8 and JSON";
  // A control character without a short escape costs six.
  std::string controls = result_line("failed", std::string(2000, '\x01'), "");
  EXPECT_LE(controls.size(), 6144u);
  EXPECT_GT(controls.size(), 6144u - 6);
}

TEST(TextOf, Forms) {
  EXPECT_EQ(text_of("x"), "x");
  EXPECT_EQ(text_of(Json::array({{{"text", "a"}}, {{"text", 3}}, {{"text", "b"}}})), "a\nb");
  EXPECT_EQ(text_of(nullptr), "");
  EXPECT_EQ(text_of(5), "");
}

TEST(Reporter, NumbersEveryReport) {
  std::vector<Json> sent;
  Reporter reporter([&](std::string_view method, const Json& params) -> kest::Result<Json> {
    EXPECT_EQ(method, "ReportEvents");
    sent.push_back(params);
    if (sent.size() == 2) return kest::fail("ReportEvents answered 503: null");
    return Json();
  });
  ASSERT_TRUE(reporter.report(Json::array({1})));
  EXPECT_FALSE(reporter.report(Json::array({2})));
  ASSERT_TRUE(reporter.report(Json::array({3})));
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].dump(), R"({"sequence":1,"events":[1]})");
  EXPECT_EQ(sent[2].dump(), R"({"sequence":3,"events":[3]})");
}

}  // namespace
}  // namespace ksd::native_agent
