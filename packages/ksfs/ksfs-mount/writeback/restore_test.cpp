// Restoring held deletes against the fake-file-service program: the Recover's identity
// is in state.db before its first send, a lost reply is resent under that identity and
// applied once, and items that could not come back are reported.
#include <gtest/gtest.h>

#include "writeback/test_support.h"

namespace ksfs_mount::writeback {
namespace {

using namespace testing;

struct Restores : ::testing::Test {
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(b.start(false, true)); }
  void TearDown() override {
    if (b.runtime) b.runtime->shutdown();
  }
  // A file the service had and lost: its node id.
  std::string deleted(const std::string& name) {
    auto made = b.service.control(R"({"write": ")" + name + R"(", "text": "kept"})");
    const std::string node = made.value("node_id", "");
    EXPECT_FALSE(node.empty()) << made.dump();
    EXPECT_EQ(b.service.control(R"({"remove": ")" + name + R"("})").value("ok", false), true);
    return node;
  }
  // A hold the person answered Restore, with those nodes to bring back.
  void restoring(const std::vector<std::string>& nodes) {
    std::string sql =
        "INSERT INTO delete_holds (workspace_id, repo_id, branch_id, started_ns, files, state) VALUES ('ws', "
        "'repo', '', 0, " + std::to_string(nodes.size()) + ", 'restoring');";
    for (const auto& node : nodes)
      sql += "INSERT INTO delete_hold_nodes (hold_id, node_id) VALUES (1, '" + node + "');";
    ASSERT_EQ(b.state(sql), "");
  }
  std::vector<kest::json::Json> recovers() {
    std::vector<kest::json::Json> out;
    for (auto& line : b.service.requests())
      if (line["method"].get<std::string>().ends_with("/Recover")) out.push_back(line);
    return out;
  }
  Result<bool> pass() {
    auto task = b.writeback->ordered(true);
    return b.runtime->block_on(std::move(task)).value();
  }
  Bench b;
};

TEST_F(Restores, TheIdentityIsStoredBeforeTheFirstSendAndALostReplyIsResentUnderIt) {
  const std::string a = deleted("a.txt"), c = deleted("c.txt");
  ASSERT_NO_FATAL_FAILURE(restoring({a, c}));
  // The first Recover is applied but its answer is lost.
  b.service.control(R"({"fault": {"method": "Recover", "code": 14, "message": "down", "apply": true}})");
  auto first = pass();
  ASSERT_FALSE(first);
  ASSERT_EQ(recovers().size(), 1u);
  std::string stored = b.state("SELECT recover_scope || ' ' || recover_request FROM delete_holds;");
  const auto sent = recovers()[0];
  EXPECT_EQ(stored, sent["retry_scope"].get<std::string>() + " " + sent["request_id"].get<std::string>() + "\n");
  EXPECT_EQ(b.state("SELECT count(*) FROM delete_hold_nodes;"), "2\n");

  // The next pass (once the repository is no longer parked) sends the same Recover.
  std::this_thread::sleep_for(150ms);
  auto second = pass();
  ASSERT_TRUE(second) << reason(second.error());
  EXPECT_TRUE(*second);
  const auto all = recovers();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1]["request_id"], sent["request_id"]);
  EXPECT_EQ(all[1]["body"], sent["body"]);
  EXPECT_EQ(b.state("SELECT count(*) FROM delete_holds; SELECT count(*) FROM delete_hold_nodes;"), "0\n0\n");
  // Applied once: the files are back under their own names.
  size_t applied = 0;
  for (auto& line : b.service.applied()) applied += line["request_id"] == sent["request_id"];
  EXPECT_EQ(applied, 1u);
  std::ifstream in(b.service.dir / "tree.json");
  std::stringstream text;
  text << in.rdbuf();
  auto tree = kest::json::parse(text.str());
  ASSERT_TRUE(tree);
  EXPECT_TRUE(tree->contains("a.txt") && tree->contains("c.txt")) << text.str();
  EXPECT_EQ(b.state("SELECT count(*) FROM incidents;"), "0\n");
  // Nothing is left: the next pass changes nothing.
  auto third = pass();
  ASSERT_TRUE(third);
  EXPECT_FALSE(*third);
}

TEST_F(Restores, ItemsThatCannotComeBackAreReportedAndTheHoldEnds) {
  const std::string a = deleted("a.txt");
  ASSERT_NO_FATAL_FAILURE(restoring({a, "never-known"}));
  auto done = pass();
  ASSERT_TRUE(done) << reason(done.error());
  EXPECT_TRUE(*done);
  EXPECT_EQ(b.state("SELECT kind, detail FROM incidents;"),
            "restore_refused|1 deleted item(s) could not come back: no longer kept in Recently deleted\n");
  EXPECT_EQ(b.state("SELECT count(*) FROM delete_holds;"), "0\n");
  // The body sent: both records, with the fixed message.
  const auto sent = recovers();
  ASSERT_EQ(sent.size(), 1u);
  const std::string decoded = run("echo " + sent[0]["body"].get<std::string>() + " | xxd -r -p | protoc -I" +
                                  KEST_PROTO_DIR + " --decode=kest.ksfs.v1.RecoverRequest kest/ksfs/v1/service.proto");
  EXPECT_NE(decoded.find("message: \"Restore deletes this computer held\""), std::string::npos) << decoded;
  EXPECT_NE(decoded.find("node_id: \"never-known\""), std::string::npos) << decoded;
}

TEST_F(Restores, AccessCountsAsReturnedOnceTheRepositoryOwesNothing) {
  const std::string refused = "SELECT count(*) FROM repos WHERE access_refused_ns IS NOT NULL;";
  ASSERT_TRUE(b.store().access_refused("ws", "repo"));
  ASSERT_TRUE(b.store().create(b.drive->root, "d", store::Kind::directory(), 0755));
  // While the folder's create is owed, the refusal stays.
  auto intents = b.store().intents();
  ASSERT_TRUE(intents);
  std::vector<uint64_t> inodes;
  for (const auto& i : *intents) inodes.push_back(i.ino);
  auto bindings = b.store().bindings(inodes);
  ASSERT_TRUE(bindings);
  auto kept = b.block(b.writeback->access_back({}, *intents, *bindings));
  ASSERT_TRUE(kept);
  EXPECT_EQ(b.state(refused), "1\n");
  // Published, then a pass with nothing owed counts access as returned.
  for (int i = 0; i < 5 && b.state(refused) != "0\n"; ++i) ASSERT_TRUE(pass());
  EXPECT_EQ(b.state(refused), "0\n");
  EXPECT_TRUE(b.store().access_lost().empty());
}

// A restore of 25,000 nodes goes out as Recovers of 10,000, 10,000 and 5,000 records,
// one a pass, and the hold ends with the last.
TEST_F(Restores, ALargeRestoreGoesOutOverThreePasses) {
  ASSERT_NO_FATAL_FAILURE(restoring({}));
  ASSERT_EQ(b.state("UPDATE delete_holds SET files = 25000; INSERT INTO delete_hold_nodes (hold_id, node_id) WITH "
                    "RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 24999) SELECT 1, 'gone-' || i "
                    "FROM n;"),
            "");
  std::vector<std::string> left;
  for (int i = 0; i < 3; ++i) {
    auto done = pass();
    ASSERT_TRUE(done) << reason(done.error());
    EXPECT_TRUE(*done);
    left.push_back(b.state("SELECT count(*) FROM delete_hold_nodes;"));
  }
  EXPECT_EQ(left, (std::vector<std::string>{"15000\n", "5000\n", "0\n"}));
  EXPECT_EQ(b.state("SELECT count(*) FROM delete_holds;"), "0\n");
  std::vector<size_t> records;
  for (const auto& sent : recovers()) {
    const auto hex = b.scratch.path() / "body.hex";
    std::ofstream(hex) << sent["body"].get<std::string>();
    const std::string decoded = run("xxd -r -p '" + hex.string() + "' | protoc -I" + KEST_PROTO_DIR +
                                    " --decode=kest.ksfs.v1.RecoverRequest kest/ksfs/v1/service.proto" +
                                    " | grep -c '^records {'");
    records.push_back(std::stoul("0" + decoded));
  }
  EXPECT_EQ(records, (std::vector<size_t>{10000, 10000, 5000}));
  auto after = pass();
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
}

// A restore waits while its repository still has work waiting: here a delete the guard
// defers for its settle time.
TEST_F(Restores, ARestoreWaitsForItsRepositorysDeferredWork) {
  const std::string a = deleted("a.txt");
  const std::string root_node = b.service.root;
  b.drive->cache("INSERT INTO dirs (repo_id, node_id, complete) VALUES ('repo', '" + root_node + "', 1);");
  b.drive->cache("INSERT INTO entries (repo_id, node_id, parent_id, name, fold_key, kind, length, conflicted, "
                 "symlink_target) VALUES ('repo', 'n0', '" + root_node + "', 'f0', 'f0', 1, 10, 0, '');");
  store::DeleteGuardSettings settings;
  settings.min_files = settings.emptied_files = 1000;
  settings.settle = 3s;
  b.store().guard_deletes(settings);
  ASSERT_TRUE(b.store().remove(b.drive->root, "f0", false));
  ASSERT_NO_FATAL_FAILURE(restoring({a}));
  auto first = pass();
  ASSERT_TRUE(first) << reason(first.error());
  EXPECT_FALSE(*first);
  EXPECT_TRUE(recovers().empty());
  {
    std::lock_guard lock(b.writeback->restore_wait_mutex);
    EXPECT_TRUE(b.writeback->restore_wait.contains("repo"));
  }
  // Once the delete is due it goes, and then the restore.
  b.drive->clock.advance(4s);
  for (int i = 0; i < 5 && recovers().empty(); ++i) ASSERT_TRUE(pass());
  std::vector<std::string> order;
  for (const auto& line : b.service.requests())
    if (line["method"] != "RepositoryService/IssueRetryScope") order.push_back(line["method"]);
  EXPECT_EQ(order, (std::vector<std::string>{"FileService/ApplyEdits", "VersionService/Recover"}));
  EXPECT_EQ(b.state("SELECT count(*) FROM delete_holds;"), "0\n");
}

TEST(Unrecovered, DetailsNameEachReasonOnceInByteOrder) {
  using O = v1::Recovery;
  struct Row {
    std::vector<O::Outcome> outcomes;
    std::optional<std::string> detail;
  };
  const Row rows[] = {
      {{O::OUTCOME_RESTORED, O::OUTCOME_PRESENT, O::OUTCOME_RENAMED, O::OUTCOME_MERGED}, std::nullopt},
      {{O::OUTCOME_ENDED, O::OUTCOME_UNREADY, O::OUTCOME_ENDED},
       "3 deleted item(s) could not come back: no longer kept in Recently deleted; their upload never finished"},
      {{O::OUTCOME_TOO_DEEP, O::OUTCOME_RESTORED, O::OUTCOME_ENDED},
       "2 deleted item(s) could not come back: no longer kept in Recently deleted; they would sit inside too many "
       "folders"},
  };
  for (const auto& row : rows) {
    v1::RecoverResponse reply;
    for (auto o : row.outcomes) reply.add_recoveries()->set_outcome(o);
    EXPECT_EQ(unrecovered(reply), row.detail);
  }
}

}  // namespace
}  // namespace ksfs_mount::writeback
