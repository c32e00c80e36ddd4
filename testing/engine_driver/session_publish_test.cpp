// engine-driver session with the engine's own write-back against a running
// fake-file-service: durable changes return once the service holds them, another
// computer reads what was published, and the waits end in the service's refusals.
#include <gtest/gtest.h>

#include "session_support.h"

namespace {

using namespace engine_driver::testing;
using kest::json::Json;

const std::string kRoot = R"([{"path":"/","workspace":"ws","repository":"repo","branch":"main"}])";

std::string intents(const Session& s) {
  return shell("sqlite3 " + (s.temporary.path() / "state" / "state.db").string() + " 'SELECT count(*) FROM intents'");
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

}  // namespace
