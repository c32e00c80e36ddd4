// engine-driver session with the engine's own write-back against a running
// fake-file-service: durable changes return once the service holds them, another
// computer reads what was published, the waits end in the service's refusals, kept
// items stay here, and the folder walks the engine turns on fetch files ahead.
#include <gtest/gtest.h>

#include <algorithm>

#include "session_support.h"

namespace {

using namespace engine_driver::testing;
using kest::json::Json;
using namespace std::chrono_literals;

const std::string kRoot = R"([{"path":"/","workspace":"ws","repository":"repo","branch":"main"}])";

// The namespace changes the service has not accepted yet (an accepted one stays until
// the watch passes it).
std::string intents(const Session& s) {
  return shell("sqlite3 " + (s.temporary.path() / "state" / "state.db").string() +
               " 'SELECT count(*) FROM intents WHERE accepted_seq IS NULL'");
}

// An open handle on a new file of the root with `bytes` written; its inode and handle.
std::pair<std::string, std::string> written(Session& s, const std::string& root, const std::string& name,
                                            const std::string& bytes) {
  const Json made = s.ask(op("create", {{"parent", root}, {"name", text(name)}, {"kind", "1"}}));
  EXPECT_EQ(made["kind"], 1) << kest::json::dump(made).value_or("");
  const std::string ino = num(made["ino"]);
  const std::string handle = num(s.ask(op("open", {{"ino", ino}}))["handle"]);
  EXPECT_EQ(s.ask(op("write", {{"handle", handle}, {"data", b64(bytes)}}))["written"], bytes.size());
  return {ino, handle};
}

TEST(SessionPublish, DurableChangesReturnOnceTheServiceHoldsThemAndAnotherComputerReadsThem) {
  Session s(kRoot, {"durable_sync=true"});
  const std::string root = num(s.ask(R"({"op":"roots"})")["roots"][0]);
  const auto [ino, handle] = written(s, root, "new.txt", "published bytes");
  // The create waited for the service: nothing of it is owed any more.
  EXPECT_EQ(intents(s), "0\n");
  EXPECT_EQ(s.ask(op("fsync", {{"handle", handle}})), Json::object());
  EXPECT_EQ(s.ask(op("close", {{"handle", handle}})), Json::object());
  EXPECT_EQ(s.ask(op("rename", {{"parent", root}, {"name", text("new.txt")}, {"new_parent", root},
                                {"new_name", text("final.txt")}})),
            Json::object());
  EXPECT_EQ(intents(s), "0\n");
  EXPECT_EQ(s.ask(op("sync_remote", {})), Json::object());
  s.end();

  // A new state folder is another computer: it lists and reads what was published.
  s.start("state2", "cache2");
  const std::string other = num(s.ask(R"({"op":"roots"})")["roots"][0]);
  EXPECT_EQ(names(s.ask(op("readdir", {{"ino", other}}))), (std::vector<std::string>{"a.txt", "final.txt", "sub"}));
  const Json found = s.ask(op("lookup", {{"parent", other}, {"name", text("final.txt")}}));
  EXPECT_EQ(found["size"], 15);
  const auto out = s.temporary.path() / "read.bin";
  EXPECT_EQ(s.ask(op("read", {{"ino", num(found["ino"])}, {"size", "100"}, {"out", text(out.string())}}))["length"], 15);
  EXPECT_EQ(sha256_file(out), sha256_of("published bytes"));
  s.end();
}

TEST(SessionPublish, AnEditTheServiceRefusesFailsOneFileSyncAndOneVolumeSync) {
  Session s(kRoot, {"durable_sync=true"});
  const std::string root = num(s.ask(R"({"op":"roots"})")["roots"][0]);
  const auto [ino, handle] = written(s, root, "bad.txt", "refused");
  s.control(R"({"fault":{"method":"ApplyEdits","code":3,"message":"INVALID: the content is refused","times":1}})");
  EXPECT_EQ(s.ask(op("fsync", {{"handle", handle}})), Json({{"errno", "EIO"}}));
  EXPECT_EQ(s.ask(op("fsync", {{"handle", handle}})), Json::object());
  EXPECT_EQ(s.ask(op("syncfs", {})), Json({{"errno", "EIO"}}));
  EXPECT_EQ(s.ask(op("syncfs", {})), Json::object());
  EXPECT_EQ(s.ask(op("close", {{"handle", handle}})), Json::object());
  s.end();
  EXPECT_EQ(shell("sqlite3 " + (s.temporary.path() / "state" / "state.db").string() +
                  " \"SELECT phase FROM generations WHERE ino = " + ino + " ORDER BY generation LIMIT 1\""),
            "refused\n");
}

TEST(SessionPublish, AWriteOverTheQuotaFailsItsSyncWithEdquot) {
  Session s(kRoot, {"durable_sync=true"});
  const std::string root = num(s.ask(R"({"op":"roots"})")["roots"][0]);
  const auto [ino, handle] = written(s, root, "big.txt", std::string(200, 'q'));
  s.control(R"({"quota":20})");
  EXPECT_EQ(s.ask(op("fsync", {{"handle", handle}})), Json({{"errno", "EDQUOT"}}));
  EXPECT_EQ(s.ask(op("close", {{"handle", handle}})), Json::object());
  s.end();
}

// Asks `command` until its answer's names hold `name` (10 s at most); the last names.
std::vector<std::string> listed_with(Session& s, const std::string& command, const std::string& name) {
  std::vector<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    seen = names(s.ask(command));
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) break;
    std::this_thread::sleep_for(50ms);
  }
  return seen;
}

// Reads "kestignore.json" of the session's state until it holds `part` (10 s at most),
// listing `root` meanwhile so that the rules are read; the last text read.
std::string saved_with(Session& s, const std::string& root, const std::string& part) {
  const auto saved = s.temporary.path() / "state" / "kestignore.json";
  std::string record;
  for (int i = 0; i < 400 && record.find(part) == std::string::npos; ++i) {
    s.ask(op("readdir", {{"ino", root}}));
    std::ifstream in(saved);
    std::getline(in, record);
    if (record.find(part) == std::string::npos) std::this_thread::sleep_for(25ms);
  }
  return record;
}

TEST(SessionPublish, ARuleFileKeepsANewBuildFolderHereWhileItsSiblingsPublish) {
  Session s(kRoot, {"durable_sync=true"});
  s.control(R"({"write": ".kestignore", "text": "build/\n"})");
  const std::string root = num(s.ask(R"({"op":"roots"})")["roots"][0]);
  ASSERT_NE(saved_with(s, root, "build/").find("build/"), std::string::npos);

  const std::string build = num(s.ask(op("create", {{"parent", root}, {"name", text("build")}, {"kind", "2"}}))["ino"]);
  const auto [out_ino, out] = written(s, build, "out.o", "object code");
  EXPECT_EQ(s.ask(op("close", {{"handle", out}})), Json::object());
  const auto [src_ino, src] = written(s, root, "src.txt", "source text");
  EXPECT_EQ(s.ask(op("close", {{"handle", src}})), Json::object());
  EXPECT_EQ(s.ask(op("sync_remote", {})), Json::object());
  EXPECT_EQ(intents(s), "0\n");
  s.end();
  const auto kept = s.temporary.path() / "state" / "local" / "%2F@repo@branch-main" / "build";
  EXPECT_TRUE(std::filesystem::is_directory(kept));
  EXPECT_EQ(sha256_file(kept / "out.o"), sha256_of("object code"));

  // Another computer sees the sibling, not the kept folder.
  s.start("state2", "cache2");
  const std::string other = num(s.ask(R"({"op":"roots"})")["roots"][0]);
  EXPECT_EQ(names(s.ask(op("readdir", {{"ino", other}}))),
            (std::vector<std::string>{".kestignore", "a.txt", "src.txt", "sub"}));
  s.end();
}

TEST(SessionPublish, AKeptFileOutlivesItsRuleAndASyncedNamesakeIsMovedAsideAndPublished) {
  Session s(kRoot, {"durable_sync=true"});
  s.control(R"({"write": ".kestignore", "text": "notes.md\n"})");
  const std::string root = num(s.ask(R"({"op":"roots"})")["roots"][0]);
  ASSERT_NE(saved_with(s, root, "notes.md").find("notes.md"), std::string::npos);
  const auto [kept_ino, kept] = written(s, root, "notes.md", "my own notes");
  EXPECT_EQ(s.ask(op("close", {{"handle", kept}})), Json::object());
  const auto host = s.temporary.path() / "state" / "local" / "%2F@repo@branch-main" / "notes.md";
  EXPECT_EQ(sha256_file(host), sha256_of("my own notes"));

  // Another client empties the rule file: the kept file stays kept, by the kept set.
  s.control(R"({"write": ".kestignore", "text": ""})");
  EXPECT_EQ(saved_with(s, root, R"([["notes.md"]])"), R"({"%2F@repo@branch-main":{"kept":[["notes.md"]],"rules":[]}})");
  EXPECT_EQ(sha256_file(host), sha256_of("my own notes"));

  // Then it publishes its own notes.md: that arrives through the watch and moves aside
  // (kept items list after the synced ones).
  s.control(R"({"write": "notes.md", "text": "their notes"})");
  EXPECT_EQ(listed_with(s, op("readdir", {{"ino", root}}), "notes (conflict 1).md"),
            (std::vector<std::string>{".kestignore", "a.txt", "notes (conflict 1).md", "sub", "notes.md"}));
  EXPECT_EQ(s.ask(op("lookup", {{"parent", root}, {"name", text("notes.md")}}))["size"], 12);
  EXPECT_EQ(s.ask(op("sync_remote", {})), Json::object());
  s.end();

  s.start("state2", "cache2");
  const std::string other = num(s.ask(R"({"op":"roots"})")["roots"][0]);
  EXPECT_EQ(names(s.ask(op("readdir", {{"ino", other}}))),
            (std::vector<std::string>{".kestignore", "a.txt", "notes (conflict 1).md", "sub"}));
  EXPECT_EQ(s.ask(op("lookup", {{"parent", other}, {"name", text("notes (conflict 1).md")}}))["size"], 11);
  s.end();
}

TEST(SessionPublish, ReadingAFoldersFilesInNameOrderFetchesTheNextOnesAhead) {
  Session s(kRoot);
  for (const char* name : {"1", "2", "3", "4"})
    s.control(std::string(R"({"write": "w/)") + name + R"(.txt", "text": "file )" + name + R"("})");
  const std::string root = num(s.ask(R"({"op":"roots"})")["roots"][0]);
  const std::string w = num(s.ask(op("lookup", {{"parent", root}, {"name", text("w")}}))["ino"]);
  ASSERT_EQ(names(s.ask(op("readdir", {{"ino", w}}))).size(), 4u);
  const auto chunks = s.temporary.path() / "cache" / "chunks";
  const std::string count = "find " + chunks.string() + " -type f | wc -l";
  for (const char* name : {"1.txt", "2.txt"}) {
    const std::string ino = num(s.ask(op("lookup", {{"parent", w}, {"name", text(name)}}))["ino"]);
    EXPECT_EQ(s.ask(op("read", {{"ino", ino}, {"size", "100"}}))["length"], 6);
  }
  // The engine walks the folder: the next file is fetched ahead of its read.
  int cached = 0;
  for (int i = 0; i < 200 && (cached = std::stoi(shell(count))) < 3; ++i) std::this_thread::sleep_for(25ms);
  EXPECT_GE(cached, 3);
  s.end();
}

}  // namespace
