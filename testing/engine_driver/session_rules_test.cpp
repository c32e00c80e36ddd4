// engine-driver session and the folder rules of its binding: a rule file is read without
// anyone listing the binding's root, and every edit of it made through the engine (write,
// rewrite, truncate, rename onto it, remove) is in force within seconds, leaving a kept
// folder kept with its bytes once its rule is gone.
#include <gtest/gtest.h>

#include <fstream>

#include "session_support.h"

namespace {

using namespace engine_driver::testing;
using kest::json::Json;
using namespace std::chrono_literals;

const std::string kRoot = R"([{"path":"/","workspace":"ws","repository":"repo","branch":"main"}])";
const std::string kSpace = "%2F@repo@branch-main";

// The saved rules record of the one binding.
std::string record(const std::string& kept, const std::string& rules) {
  return R"({")" + kSpace + R"(":{"kept":)" + kept + R"(,"rules":)" + rules + "}}";
}

// Reads the session's "kestignore.json" until it is `want` (30 s at most), asking the
// engine nothing meanwhile; the last text read.
std::string saved_as(Session& s, const std::string& want) {
  const auto saved = s.temporary.path() / "state" / "kestignore.json";
  std::string text;
  for (int i = 0; i < 600; ++i) {
    std::ifstream in(saved);
    text.clear();
    std::getline(in, text);
    if (text == want) break;
    std::this_thread::sleep_for(50ms);
  }
  return text;
}

// Writes `bytes` over the whole of the file `ino` through one handle, as a shell's `>` does.
void overwrite(Session& s, const std::string& ino, const std::string& bytes) {
  const std::string handle = num(s.ask(op("open", {{"ino", ino}}))["handle"]);
  EXPECT_EQ(s.ask(op("truncate", {{"ino", ino}, {"size", "0"}})), Json::object());
  EXPECT_EQ(s.ask(op("write", {{"handle", handle}, {"offset", "0"}, {"data", b64(bytes)}}))["written"], bytes.size());
  EXPECT_EQ(s.ask(op("close", {{"handle", handle}})), Json::object());
}

// A new file of `parent` holding `bytes`; its inode.
std::string made(Session& s, const std::string& parent, const std::string& name, const std::string& bytes) {
  const Json file = s.ask(op("create", {{"parent", parent}, {"name", text(name)}, {"kind", "1"}}));
  EXPECT_EQ(file["kind"], 1) << kest::json::dump(file).value_or("");
  const std::string ino = num(file["ino"]);
  overwrite(s, ino, bytes);
  return ino;
}

TEST(SessionRules, TheServicesRuleFileIsAppliedWithoutAListingOfTheRoot) {
  Session s(kRoot);
  s.control(R"({"write": ".kestignore", "text": "build/\n"})");
  // Nothing lists the root: the rules task lists it itself.
  EXPECT_EQ(saved_as(s, record("[]", R"(["build/"])")), record("[]", R"(["build/"])"));
  s.end();
}

TEST(SessionRules, EachLocalEditOfTheRuleFileIsInForceAndAKeptFolderOutlivesItsRule) {
  Session s(kRoot);
  const std::string root = num(s.ask(R"({"op":"roots"})")["roots"][0]);
  const std::string rules = made(s, root, ".kestignore", "build/\n");
  EXPECT_EQ(saved_as(s, record("[]", R"(["build/"])")), record("[]", R"(["build/"])"));

  const Json build = s.ask(op("create", {{"parent", root}, {"name", text("build")}, {"kind", "2"}}));
  ASSERT_EQ(build["kind"], 2) << kest::json::dump(build).value_or("");
  made(s, num(build["ino"]), "x", "z\n");
  const auto kept = s.temporary.path() / "state" / "local" / kSpace / "build" / "x";
  EXPECT_EQ(sha256_file(kept), sha256_of("z\n"));

  // Rewritten: the folder its old rule kept stays kept by name.
  overwrite(s, rules, "other/\n");
  EXPECT_EQ(saved_as(s, record(R"([["build"]])", R"(["other/"])")), record(R"([["build"]])", R"(["other/"])"));
  // Emptied.
  EXPECT_EQ(s.ask(op("truncate", {{"ino", rules}, {"size", "0"}})), Json::object());
  EXPECT_EQ(saved_as(s, record(R"([["build"]])", "[]")), record(R"([["build"]])", "[]"));
  // Replaced by a rename onto it: the rule keeps the folder again.
  made(s, root, "next", "build/\n");
  EXPECT_EQ(s.ask(op("rename", {{"parent", root}, {"name", text("next")}, {"new_parent", root},
                                {"new_name", text(".kestignore")}})),
            Json::object());
  EXPECT_EQ(saved_as(s, record("[]", R"(["build/"])")), record("[]", R"(["build/"])"));
  // Removed.
  EXPECT_EQ(s.ask(op("remove", {{"parent", root}, {"name", text(".kestignore")}, {"is_folder", "false"}})),
            Json::object());
  EXPECT_EQ(saved_as(s, record(R"([["build"]])", "[]")), record(R"([["build"]])", "[]"));

  EXPECT_EQ(sha256_file(kept), sha256_of("z\n"));
  EXPECT_EQ(s.ask(op("sync_remote", {})), Json::object());
  s.end();
  // The service never saw the kept folder.
  s.start("state2", "cache2");
  const std::string other = num(s.ask(R"({"op":"roots"})")["roots"][0]);
  EXPECT_EQ(names(s.ask(op("readdir", {{"ino", other}}))), (std::vector<std::string>{"a.txt", "sub"}));
  s.end();
}

}  // namespace
