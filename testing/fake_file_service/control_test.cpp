// Control lines against an in-process stateful fake: each line's answer and what it
// changed in the repository, read back from the model.
#include "control.h"

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "http_fetch.h"

namespace fake_file_service {
namespace {

using kest::json::Json;

TEST(ControlLines, EditAndChangeTheServiceOrAreRefused) {
  auto model = std::make_shared<Model>();
  // The test keeps its own pointer to the model it hands to the service, so it can look at the
  // repository directly after each line.
  auto started = FakeFileService::start(Options{.model = model, .token = "tok"});
  ASSERT_TRUE(started) << started.error().chain();
  FakeFileService& fake = **started;

  // The rows run in order against one service and build on each other. The first two writes must
  // leave the sequence at 2, so the first one counts once although it also makes folder "a". The
  // second "mkdir" of d/e is refused because the first made it. A quota of 10 refuses the 19 bytes
  // for big.txt and stays in force until the null row lifts it.
  struct Row {
    std::string line;
    bool ok;
    std::function<bool()> effect;
  } rows[] = {
      {R"({"write": "a/b.txt", "text": "hi"})", true, [&] { return model->node_at("a/b.txt").has_value(); }},
      {R"({"write": "a/b.txt", "base64": "AAEC"})", true, [&] { return model->repo_seq() == 2; }},
      {R"({"write": "c.bin", "base64": "not base64!"})", false, [&] { return !model->node_at("c.bin"); }},
      {R"({"mkdir": "d/e"})", true, [&] { return model->node_at("d/e").has_value(); }},
      {R"({"mkdir": "d/e"})", false, [] { return true; }},
      {R"({"rename": "a/b.txt", "to": "d/e/b.txt"})", true,
       [&] { return model->node_at("d/e/b.txt").has_value(); }},
      {R"({"remove": "a"})", true, [&] { return !model->node_at("a"); }},
      {R"({"remove": "nothing/here"})", false, [] { return true; }},
      {R"({"apply": {"edits": [{"createDirectory": {"parent": {"nodeId": "ROOT"}, "name": "f"}}]}})", true,
       [&] { return model->node_at("f").has_value(); }},
      {R"({"apply": {"edits": [{"noSuchEdit": {}}]}})", false, [] { return true; }},
      {R"({"fault": {"method": "Stat", "code": 14, "message": "m", "metadata": {"retry-after": "3"}}})", true,
       [] { return true; }},
      {R"({"fault": {"method": "Stat", "apply": true}})", false, [] { return true; }},
      {R"({"fault": {"code": 14}})", false, [] { return true; }},
      {R"({"expire": "scopes"})", true, [] { return true; }},
      {R"({"expire": "everything"})", false, [] { return true; }},
      {R"({"quota": 10})", true, [] { return true; }},
      {R"({"write": "big.txt", "text": "more than ten bytes"})", false,
       [&] { return !model->node_at("big.txt"); }},
      {R"({"quota": null})", true, [] { return true; }},
      {R"({"cut_log": true})", true,
       [&] { return model->events_after(model->repository(), 0, 10).refusal.has_value(); }},
      {R"({"token": "other"})", true, [] { return true; }},
      {R"({"listed": "d", "base64": "CgFu"})", true, [] { return true; }},
      {R"({"listed": "d/nothing", "base64": "CgFu"})", false, [] { return true; }},
      {R"({"listed": "d", "base64": "not base64!"})", false, [] { return true; }},
      {R"({"content": "d/e"})", false, [] { return true; }},
      {R"({"content": "nothing/here"})", false, [] { return true; }},
      {R"({"calls": true})", true, [] { return true; }},
      {R"({"unknown": 1})", false, [] { return true; }},
      {R"(not json)", false, [] { return true; }},
  };
  for (Row& row : rows) {
    std::string line = row.line;
    // The root's id is known only once the model exists, so the rows carry the four letters ROOT
    // and the real id is put in before the line is run.
    if (auto at = line.find("ROOT"); at != std::string::npos) line.replace(at, 4, model->root_node_id());
    auto answer = kest::json::parse(control(fake, line));
    // Even the row that is not JSON must be answered with a line that parses.
    ASSERT_TRUE(answer) << row.line;
    EXPECT_EQ((*answer)["ok"], row.ok) << row.line << " -> " << answer->dump();
    if (!row.ok) {
      EXPECT_TRUE((*answer)["error"].is_string()) << row.line;
    }
    // Checked after the line has run and before the next row, so it sees the state that this row
    // left; for refused rows it can show that nothing was made.
    EXPECT_TRUE(row.effect()) << row.line;
  }
}

// The content line names a path byte URL on the service's origin that serves the file's
// whole current bytes.
TEST(ControlLines, ContentNamesTheFilesWholeBytes) {
  auto model = std::make_shared<Model>();
  auto started = FakeFileService::start(Options{.model = model, .token = "tok"});
  ASSERT_TRUE(started) << started.error().chain();
  FakeFileService& fake = **started;
  ASSERT_EQ((*kest::json::parse(control(fake, R"({"write": "a/b.txt", "text": "first"})")))["ok"], true);
  // A second write to the same path, so that serving the file's older bytes would show as "first"
  // in the last check.
  ASSERT_EQ((*kest::json::parse(control(fake, R"({"write": "a/b.txt", "text": "second"})")))["ok"], true);
  auto answer = kest::json::parse(control(fake, R"({"content": "a/b.txt"})"));
  ASSERT_TRUE(answer);
  ASSERT_EQ((*answer)["ok"], true) << answer->dump();
  const std::string path = (*answer)["path"].get<std::string>();
  ASSERT_TRUE(path.starts_with("/content/")) << path;
  CURL* curl = curl_easy_init();
  // This goes to the same port as gRPC. The request starts with "GET" and not with the HTTP/2
  // preface, so the service passes the connection to its byte server.
  auto got = fetch(curl, "GET", fake.origin() + path);
  curl_easy_cleanup(curl);
  EXPECT_EQ(got.result, CURLE_OK);
  EXPECT_EQ(got.code, 200);
  EXPECT_EQ(got.body, "second");
}

}  // namespace
}  // namespace fake_file_service
