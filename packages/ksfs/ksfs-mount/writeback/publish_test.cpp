// Ordered publishing against the fake-file-service program: a workload of store
// intents and captures goes out through the write-back task, and the service's tree
// (its tree.json, contents by sha256sum) and journal show each request applied once.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "writeback/test_support.h"

namespace ksfs_mount::writeback {
namespace {

using namespace testing;

std::span<const uint8_t> bytes_of(const std::string& text) {
  return std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

struct Publishing : ::testing::Test {
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(b.start(false, true)); }
  void TearDown() override {
    if (b.runtime) b.runtime->shutdown();
  }
  store::Store& s() { return b.store(); }
  uint64_t root() { return b.drive->root; }

  uint64_t put(uint64_t dir, const std::string& name, const std::string& bytes) {
    auto ino = s().create(dir, name, store::Kind::file(), 0644);
    EXPECT_TRUE(ino) << ino.error().display();
    EXPECT_TRUE(s().write(*ino, 0, bytes_of(bytes)));
    auto captured = s().capture_pending(*ino, true, false);
    EXPECT_TRUE(captured && *captured);
    return *ino;
  }
  void hash_ready() {
    auto rows = s().outstanding();
    ASSERT_TRUE(rows);
    for (const auto& r : *rows)
      if (r.generation.phase == store::Phase::local_ready)
        ASSERT_NO_FATAL_FAILURE(b.hashed(store::Captured{r.generation.ino, r.generation.generation, r.generation.length}));
  }
  bool intents_empty() {
    auto intents = s().intents();
    return intents && intents->empty();
  }
  // Publishes what is owed with passes of this thread's own (no run loop yet).
  void publish_now() {
    for (int i = 0; i < 20; ++i) {
      ASSERT_NO_FATAL_FAILURE(hash_ready());
      auto pass = b.block(b.writeback->ordered(false));
      ASSERT_TRUE(pass) << pass.error().display();
      auto intents = s().intents();
      auto rows = s().outstanding();
      ASSERT_TRUE(intents && rows);
      if (intents->empty() && std::all_of(rows->begin(), rows->end(), [](const auto& r) {
            return r.generation.phase == store::Phase::ready || r.generation.phase == store::Phase::reclaimable;
          }))
        return;
    }
    FAIL() << "still owed";
  }
  // Runs the write-back until nothing is owed, at most `within`.
  bool published(std::chrono::seconds within = 60s) {
    if (!running) b.runtime->spawn(Writeback::run(b.writeback, Signals{&wake, &progress, &reason, &access, true}));
    running = true;
    const auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
      auto intents = s().intents();
      auto rows = s().outstanding();
      bool owed = !intents || !intents->empty() || !rows;
      if (rows)
        for (const auto& r : *rows)
          owed = owed || (r.generation.phase != store::Phase::ready && r.generation.phase != store::Phase::reclaimable);
      if (!owed) return true;
      wake.notify_one();
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  kest::json::Json tree() {
    std::ifstream in(b.service.dir / "tree.json");
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = kest::json::parse(text.str());
    EXPECT_TRUE(parsed) << text.str();
    return parsed ? *parsed : kest::json::Json();
  }
  std::string sha256(const std::string& bytes) {
    const auto file = b.scratch.path() / "content";
    std::ofstream(file, std::ios::binary) << bytes;
    return run("sha256sum < '" + file.string() + "'").substr(0, 64);
  }

  bool running = false;
  kest::async::Notify wake, access;
  kest::async::Watch<uint64_t> progress{0};
  kest::async::Watch<std::optional<std::string>> reason{std::nullopt};
  Bench b;
};

TEST_F(Publishing, AWorkloadReachesTheServiceInOrderAndOnce) {
  auto docs = s().create(root(), "docs", store::Kind::directory(), 0755);
  ASSERT_TRUE(docs);
  const std::string small(1000, 'a');
  std::string big(20 * 1'048'576 + 1, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 7);
  put(*docs, "a.txt", small);
  const uint64_t big_ino = put(root(), "big.bin", big);
  ASSERT_TRUE(s().rename(*docs, "a.txt", *docs, "b.txt", 0));
  ASSERT_TRUE(s().set_mode(big_ino, 0600));

  ASSERT_TRUE(published()) << b.state("SELECT seq, op, ino, batch FROM intents; SELECT ino, phase FROM generations;")
                           << reason.get().value_or("");
  const auto t = tree();
  EXPECT_EQ(t.size(), 3u) << t.dump();
  EXPECT_EQ(t["docs"]["kind"], "directory");
  EXPECT_EQ(t["docs/b.txt"]["sha256"], sha256(small));
  EXPECT_EQ(t["docs/b.txt"]["length"], 1000);
  EXPECT_EQ(t["big.bin"]["sha256"], sha256(big));
  EXPECT_EQ(t["big.bin"]["mode"], 0600);

  // No identity was applied twice; each edit went once.
  std::set<std::string> identities;
  size_t edits = 0;
  for (const auto& line : b.service.applied()) {
    EXPECT_TRUE(identities.insert(std::string(line["retry_scope"]) + "/" + std::string(line["request_id"])).second);
    if (line["method"] == "FileService/ApplyEdits") {
      const std::string body = run("echo '" + std::string(line["body"]) +
                                   "' | xxd -r -p | protoc --decode=kest.ksfs.v1.ApplyEditsRequest -I '" +
                                   std::string(KEST_PROTO_DIR) + "' kest/ksfs/v1/service.proto");
      for (size_t at = body.find("\nedits {"); at != std::string::npos; at = body.find("\nedits {", at + 1)) ++edits;
      if (body.starts_with("edits {")) ++edits;
    }
  }
  // mkdir, create, write, create, write, move, chmod.
  EXPECT_EQ(edits, 7u);
  EXPECT_EQ(reason.get(), std::nullopt);
}

TEST_F(Publishing, ADirectoryAnotherClientMadeFirstIsAdopted) {
  const std::string node = b.service.control(R"({"mkdir": "shared"})").value("node_id", "");
  ASSERT_FALSE(node.empty());
  auto dir = s().create(root(), "Shared", store::Kind::directory(), 0755);
  ASSERT_TRUE(dir);
  ASSERT_TRUE(published()) << reason.get().value_or("");
  const auto t = tree();
  EXPECT_EQ(t.size(), 1u) << t.dump();
  EXPECT_EQ(b.state("SELECT node_id FROM items WHERE ino = " + std::to_string(*dir) + ";"), node + "\n");
}

// The folder comes back and the frozen create, sent again under its identity, lands.
TEST_F(Publishing, AFolderRemovedOnTheServiceIsRecoveredForWorkInIt) {
  auto dir = s().create(root(), "d", store::Kind::directory(), 0755);
  ASSERT_TRUE(dir);
  ASSERT_TRUE(published());
  ASSERT_TRUE(b.service.control(R"({"remove": "d"})").value("ok", false));
  put(*dir, "x.txt", "written while the folder was gone");
  ASSERT_TRUE(published()) << reason.get().value_or("");
  const auto t = tree();
  EXPECT_TRUE(t.contains("d")) << t.dump();
  EXPECT_EQ(t["d/x.txt"]["sha256"], sha256("written while the folder was gone")) << t.dump();
  std::vector<std::string> recovers;
  for (const auto& line : b.service.requests())
    if (line["method"] == "VersionService/Recover") recovers.push_back(line["request_id"]);
  EXPECT_EQ(recovers.size(), 1u);
  // The create went again under the identity it was refused under.
  std::map<std::string, int> sent;
  for (const auto& line : b.service.requests())
    if (line["method"] == "FileService/ApplyEdits") ++sent[line["request_id"]];
  for (const auto& line : b.service.applied())
    if (line["method"] == "FileService/ApplyEdits") EXPECT_GE(sent[line["request_id"]], 1);
  EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [](const auto& e) { return e.second == 2; }));
  EXPECT_EQ(b.state("SELECT count(*) FROM incidents;"), "0\n");
}

TEST_F(Publishing, ABatchWhoseInlineSpoolIsGoneIsAskedAboutThenPlannedAnew) {
  // Frozen and sent once without an answer, then its small content's spool goes.
  b.service.control(R"({"fault": {"method": "ApplyEdits", "code": 14, "message": "down"}})");
  const uint64_t ino = put(root(), "a.txt", "small");
  auto rows = s().outstanding();
  ASSERT_TRUE(rows && rows->size() == 1);
  const auto& g = rows->front().generation;
  ASSERT_NO_FATAL_FAILURE(b.hashed(store::Captured{g.ino, g.generation, g.length}));
  auto pass = b.block(b.writeback->ordered(false));
  ASSERT_FALSE(pass);
  ASSERT_EQ(b.state("SELECT count(*) FROM batches; SELECT batch IS NOT NULL FROM generations;"), "1\n1\n");
  std::string frozen_id = b.state("SELECT request_id FROM batches;");
  frozen_id.pop_back();
  const std::string generation = b.state("SELECT generation FROM generations WHERE ino = " + std::to_string(ino) + ";");
  std::filesystem::remove(b.store().spool(ino, std::stoull(generation)));
  b.runtime->spawn(Writeback::run(b.writeback, Signals{&wake, &progress, &reason, &access, true}));
  running = true;
  const auto end = std::chrono::steady_clock::now() + 20s;
  const std::string incidents = "SELECT kind, ino FROM incidents;";
  while (b.state(incidents).empty() && std::chrono::steady_clock::now() < end) {
    wake.notify_one();
    std::this_thread::sleep_for(20ms);
  }
  // One incident; the capture is given up for good.
  EXPECT_EQ(b.state(incidents), "missing_spool|" + std::to_string(ino) + "\n");
  EXPECT_EQ(b.state("SELECT count(*) FROM generations WHERE ino = " + std::to_string(ino) +
                    " AND phase != 'reclaimable';"),
            "0\n");
  // The frozen batch was never applied: the service was only asked about it.
  for (const auto& line : b.service.applied()) EXPECT_NE(line["request_id"], frozen_id);
}

TEST_F(Publishing, AFrozenBatchWhoseScopeExpiredGoesAgainUnderANewOne) {
  b.service.control(R"({"fault": {"method": "ApplyEdits", "code": 14, "message": "down"}})");
  ASSERT_TRUE(s().create(root(), "later", store::Kind::directory(), 0755));
  ASSERT_FALSE(b.block(b.writeback->ordered(false)));
  std::string frozen = b.state("SELECT scope || '/' || request_id FROM batches;");
  ASSERT_FALSE(frozen.empty());
  frozen.pop_back();
  ASSERT_TRUE(b.service.control(R"({"expire": "scopes"})").value("ok", false));
  ASSERT_TRUE(published()) << reason.get().value_or("");
  EXPECT_EQ(tree()["later"]["kind"], "directory");
  // Sent again under the old identity, asked about under it, then published under a new one.
  std::vector<std::string> sent;
  for (const auto& line : b.service.requests())
    if (line["method"] == "FileService/ApplyEdits")
      sent.push_back(std::string(line["retry_scope"]) + "/" + std::string(line["request_id"]));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], frozen);
  EXPECT_NE(sent[1].substr(0, sent[1].find('/')), frozen.substr(0, frozen.find('/')));
  ASSERT_EQ(b.service.applied().size(), 1u);
  EXPECT_NE(std::string(b.service.applied()[0]["request_id"]), frozen.substr(frozen.find('/') + 1));
}

TEST_F(Publishing, AnUnansweredDeleteHoldKeepsOnlyItsDeletesBack) {
  // Five cached files of the root; removing three of them makes a delete hold.
  const std::string root_node = b.service.root;
  b.drive->cache("INSERT INTO dirs (repo_id, node_id, complete) VALUES ('repo', '" + root_node + "', 1);");
  for (int i = 0; i < 5; ++i)
    b.drive->cache("INSERT INTO entries (repo_id, node_id, parent_id, name, fold_key, kind, length, conflicted, "
                   "symlink_target) VALUES ('repo', 'n" + std::to_string(i) + "', '" + root_node + "', 'f" +
                   std::to_string(i) + "', 'f" + std::to_string(i) + "', 1, 10, 0, '');");
  store::DeleteGuardSettings settings;
  settings.hold_files = 3;
  settings.min_files = settings.emptied_files = 1000;
  s().guard_deletes(settings);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s().remove(root(), "f" + std::to_string(i), false));
  ASSERT_EQ(b.state("SELECT files, state FROM delete_holds;"), "3|held\n");
  // Later work goes out while the person has not answered.
  ASSERT_TRUE(s().create(root(), "later", store::Kind::directory(), 0755));
  ASSERT_TRUE(published());
  EXPECT_EQ(tree()["later"]["kind"], "directory");
  EXPECT_EQ(b.state("SELECT count(*) FROM intents WHERE op = 'delete' AND hold_id IS NOT NULL AND "
                    "accepted_seq IS NULL AND batch IS NULL;"),
            "3\n");
}


// Reconciliation: a frozen batch is sent, its answer is lost, and then its retry scope
// expires for sends and questions alike, so only the service's tree can tell whether it
// took effect. Each row is one workload, sent applied or not applied.
struct Lost {
  std::string name;
  bool applied;
};

struct Reconciling : Publishing, ::testing::WithParamInterface<Lost> {
  // Sends the next batch once, with its answer lost (applied or not), then expires every
  // scope and runs the write-back until nothing is owed.
  // `meanwhile` runs once the answer is lost, before the scopes expire (another client's work).
  void lose_and_expire(const std::function<void()>& meanwhile = {}) {
    const std::string fault = std::string(R"({"fault": {"method": "ApplyEdits", "code": 14, "message": "down", )") +
                              R"("metadata": {"retry-after": "1"}, "apply": )" + (GetParam().applied ? "true" : "false") +
                              "}}";
    ASSERT_TRUE(b.service.control(fault).value("ok", false));
    ASSERT_NO_FATAL_FAILURE(hash_ready());
    ASSERT_FALSE(b.block(b.writeback->ordered(false)));
    frozen = b.state("SELECT request_id FROM batches;");
    ASSERT_FALSE(frozen.empty());
    frozen.pop_back();
    before = applied_edits();
    if (meanwhile) ASSERT_NO_FATAL_FAILURE(meanwhile());
    ASSERT_TRUE(b.service.control(R"({"expire": "scopes"})").value("ok", false));
    ASSERT_TRUE(published()) << reason.get().value_or("")
                             << b.state("SELECT seq, op, batch FROM intents; SELECT ino, phase FROM generations;");
  }
  // The request ids of the applied ApplyEdits requests, in order.
  std::vector<std::string> applied_edits() {
    std::vector<std::string> out;
    for (const auto& line : b.service.applied())
      if (line["method"] == "FileService/ApplyEdits") out.push_back(line["request_id"]);
    return out;
  }
  std::string node(const std::string& path) { return b.service.control(R"({"node": ")" + path + R"("})").value("node_id", ""); }
  std::string node_of(uint64_t ino) {
    std::string n = b.state("SELECT node_id FROM items WHERE ino = " + std::to_string(ino) + ";");
    if (!n.empty()) n.pop_back();
    return n;
  }
  // After the workload: the batch applied exactly once, under the frozen identity when
  // it had been applied, else under a new one.
  void applied_once() {
    const auto after = applied_edits();
    ASSERT_EQ(after.size(), before.size() + (GetParam().applied ? 0 : 1));
    if (GetParam().applied) {
      ASSERT_FALSE(before.empty());
      EXPECT_EQ(before.back(), frozen);
    } else {
      EXPECT_NE(after.back(), frozen);
    }
    EXPECT_EQ(b.state("SELECT count(*) FROM batches;"), "0\n");
    EXPECT_EQ(b.state("SELECT count(*) FROM incidents;"), "0\n");
  }

  // After a workload that another client overtook: nothing was sent again, the batch is
  // gone, and nothing is left owed.
  void set_aside() {
    EXPECT_EQ(applied_edits(), before);
    EXPECT_EQ(b.state("SELECT count(*) FROM batches;"), "0\n");
    EXPECT_TRUE(intents_empty());
  }
  // Runs `change` as another client and checks that it was accepted.
  void other(const std::string& change) {
    ASSERT_TRUE(b.service.control(change).value("ok", false)) << change;
  }

  std::string frozen;
  std::vector<std::string> before;
};

TEST_P(Reconciling, TheTreeTellsWhatTookEffect) {
  const std::string small(1000, 'r');
  const std::string& name = GetParam().name;
  if (name == "creates") {
    // A folder, a file in it and the file's content, all made in one batch.
    auto docs = s().create(root(), "docs", store::Kind::directory(), 0755);
    ASSERT_TRUE(docs);
    const uint64_t file = put(*docs, "a.txt", small);
    ASSERT_NO_FATAL_FAILURE(lose_and_expire());
    ASSERT_NO_FATAL_FAILURE(applied_once());
    const auto t = tree();
    EXPECT_EQ(t.size(), 2u) << t.dump();
    EXPECT_EQ(t["docs/a.txt"]["sha256"], sha256(small));
    EXPECT_EQ(node_of(*docs), node("docs"));
    EXPECT_EQ(node_of(file), node("docs/a.txt"));
    EXPECT_EQ(b.state("SELECT phase FROM generations WHERE ino = " + std::to_string(file) + ";"), "ready\n");
  } else if (name == "delete") {
    auto dir = s().create(root(), "gone", store::Kind::directory(), 0755);
    ASSERT_TRUE(dir);
    ASSERT_NO_FATAL_FAILURE(publish_now());
    ASSERT_FALSE(node("gone").empty());
    ASSERT_TRUE(s().remove(root(), "gone", true));
    ASSERT_NO_FATAL_FAILURE(lose_and_expire());
    ASSERT_NO_FATAL_FAILURE(applied_once());
    EXPECT_FALSE(tree().contains("gone")) << tree().dump();
  } else if (name == "write") {
    // New content for a file the service has.
    const uint64_t ino = put(root(), "w.txt", "first");
    ASSERT_NO_FATAL_FAILURE(publish_now());
    ASSERT_TRUE(s().write(ino, 0, bytes_of(small)));
    auto captured = s().capture_pending(ino, true, false);
    ASSERT_TRUE(captured && *captured);
    const store::Captured g = **captured;
    ASSERT_NO_FATAL_FAILURE(lose_and_expire());
    ASSERT_NO_FATAL_FAILURE(applied_once());
    EXPECT_EQ(tree()["w.txt"]["sha256"], sha256(small));
    EXPECT_EQ(b.state("SELECT phase FROM generations WHERE ino = " + std::to_string(g.ino) +
                      " AND generation = " + std::to_string(g.generation) + ";"),
              "ready\n");
  } else if (name == "write-and-mode") {
    // New content and a mode change of one file: a write that did not take effect finds
    // the version it replaces, which is no other client's work, so the mode goes again too.
    const uint64_t ino = put(root(), "m.txt", "first");
    ASSERT_NO_FATAL_FAILURE(publish_now());
    ASSERT_TRUE(s().set_mode(ino, 0600));
    ASSERT_TRUE(s().write(ino, 0, bytes_of(small)));
    auto captured = s().capture_pending(ino, true, false);
    ASSERT_TRUE(captured && *captured);
    ASSERT_NO_FATAL_FAILURE(lose_and_expire());
    ASSERT_NO_FATAL_FAILURE(applied_once());
    const auto t = tree();
    EXPECT_EQ(t["m.txt"]["sha256"], sha256(small)) << t.dump();
    EXPECT_EQ(t["m.txt"]["mode"], 0600) << t.dump();
  } else if (name == "upload") {
    // Content that goes up as an upload: the write names the upload, not a manifest.
    const std::string large(70'000, 'u');
    const uint64_t ino = put(root(), "large.bin", large);
    ASSERT_NO_FATAL_FAILURE(hash_ready());
    ASSERT_TRUE(b.block(b.writeback->ordered(false)));  // the create goes first
    ASSERT_TRUE(intents_empty());
    ASSERT_TRUE(b.block(b.writeback->begin()));
    auto rows = s().outstanding();
    ASSERT_TRUE(rows && rows->size() == 1);
    ASSERT_TRUE(b.block(b.writeback->advance(rows->front().generation)));
    ASSERT_EQ(b.state("SELECT phase FROM generations WHERE ino = " + std::to_string(ino) + ";"), "stored\n");
    ASSERT_NO_FATAL_FAILURE(lose_and_expire());
    ASSERT_NO_FATAL_FAILURE(applied_once());
    EXPECT_EQ(tree()["large.bin"]["sha256"], sha256(large));
    EXPECT_EQ(b.state("SELECT phase FROM generations WHERE ino = " + std::to_string(ino) + ";"), "ready\n");
    EXPECT_EQ(node_of(ino), node("large.bin"));
  } else if (name == "replace") {
    // A rename over another published file.
    put(root(), "a.txt", "from a");
    put(root(), "b.txt", "from b");
    ASSERT_NO_FATAL_FAILURE(publish_now());
    ASSERT_TRUE(s().rename(root(), "a.txt", root(), "b.txt", 0));
    ASSERT_NO_FATAL_FAILURE(lose_and_expire());
    ASSERT_NO_FATAL_FAILURE(applied_once());
    const auto t = tree();
    EXPECT_EQ(t.size(), 1u) << t.dump();
    EXPECT_EQ(t["b.txt"]["sha256"], sha256("from a")) << t.dump();
  } else if (name == "moved-elsewhere") {
    // Another client moves the folder away before the scope expires: the rename and the
    // mode change on it are set aside as conflicted, never sent over that client's move.
    auto dir = s().create(root(), "old", store::Kind::directory(), 0755);
    ASSERT_TRUE(dir);
    ASSERT_NO_FATAL_FAILURE(publish_now());
    ASSERT_TRUE(s().rename(root(), "old", root(), "new", 0));
    ASSERT_TRUE(s().set_mode(*dir, 0700));
    const std::string from = GetParam().applied ? "new" : "old";
    ASSERT_NO_FATAL_FAILURE(lose_and_expire([&] { other(R"({"rename": ")" + from + R"(", "to": "theirs"})"); }));
    ASSERT_NO_FATAL_FAILURE(set_aside());
    const auto t = tree();
    EXPECT_EQ(t.size(), 1u) << t.dump();
    EXPECT_EQ(t["theirs"]["mode"], GetParam().applied ? 0700 : 0755) << t.dump();
    // One "another client changed it first" per edit set aside: the move, and the mode
    // change unless it took effect.
    EXPECT_EQ(b.state("SELECT kind, detail, count(*) FROM incidents GROUP BY kind, detail;"),
              "conflicted_edit|another client changed it first|" + std::string(GetParam().applied ? "1" : "2") + "\n");
  } else if (name == "upload-overtaken") {
    // Another client writes the file before the scope expires: the write that names its
    // upload is refused as overtaken, its bytes kept for the person, the other client's
    // content left in place.
    const std::string large(70'000, 'u');
    const uint64_t ino = put(root(), "large.bin", large);
    ASSERT_NO_FATAL_FAILURE(hash_ready());
    ASSERT_TRUE(b.block(b.writeback->ordered(false)));
    ASSERT_TRUE(intents_empty());
    ASSERT_TRUE(b.block(b.writeback->begin()));
    auto rows = s().outstanding();
    ASSERT_TRUE(rows && rows->size() == 1);
    ASSERT_TRUE(b.block(b.writeback->advance(rows->front().generation)));
    ASSERT_EQ(b.state("SELECT phase FROM generations WHERE ino = " + std::to_string(ino) + ";"), "stored\n");
    ASSERT_NO_FATAL_FAILURE(lose_and_expire([&] { other(R"({"write": "large.bin", "text": "theirs"})"); }));
    ASSERT_NO_FATAL_FAILURE(set_aside());
    EXPECT_EQ(tree()["large.bin"]["sha256"], sha256("theirs"));
    // The refusal is committed before its bytes move to the recovery folder (after a
    // sync), so nothing is owed a moment before the copy is in place.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (b.state("SELECT count(*) FROM incidents WHERE moved = 0;") != "0\n" &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(20ms);
    EXPECT_EQ(b.state("SELECT kind, detail, recovery_name IS NOT NULL FROM incidents;"),
              "rejected_write|another client changed the file before these bytes uploaded|1\n");
    const std::string kept = b.state("SELECT recovery_name FROM incidents;");
    ASSERT_FALSE(kept.empty());
    const auto path = b.drive->folders.state / "recovery" / kept.substr(0, kept.size() - 1);
    EXPECT_EQ(run("sha256sum < '" + path.string() + "'").substr(0, 64), sha256(large));
    EXPECT_EQ(b.state("SELECT count(*) FROM generations WHERE ino = " + std::to_string(ino) + " AND phase <> 'ready' AND phase <> 'reclaimable';"), "0\n");
  } else if (name == "move-and-mode") {
    auto dir = s().create(root(), "old", store::Kind::directory(), 0755);
    ASSERT_TRUE(dir);
    ASSERT_NO_FATAL_FAILURE(publish_now());
    ASSERT_TRUE(s().rename(root(), "old", root(), "new", 0));
    ASSERT_TRUE(s().set_mode(*dir, 0700));
    ASSERT_NO_FATAL_FAILURE(lose_and_expire());
    ASSERT_NO_FATAL_FAILURE(applied_once());
    const auto t = tree();
    EXPECT_EQ(t.size(), 1u) << t.dump();
    EXPECT_EQ(t["new"]["mode"], 0700) << t.dump();
  }
}

INSTANTIATE_TEST_SUITE_P(Workloads, Reconciling,
                         ::testing::Values(Lost{"creates", true}, Lost{"creates", false}, Lost{"delete", true},
                                           Lost{"delete", false}, Lost{"write", true}, Lost{"write", false},
                                           Lost{"write-and-mode", true}, Lost{"write-and-mode", false},
                                           Lost{"upload", true}, Lost{"upload", false},
                                           Lost{"replace", true}, Lost{"replace", false},
                                           Lost{"move-and-mode", true}, Lost{"move-and-mode", false},
                                           Lost{"moved-elsewhere", true}, Lost{"moved-elsewhere", false},
                                           Lost{"upload-overtaken", true}, Lost{"upload-overtaken", false}),
                         [](const auto& info) {
                           std::string out = info.param.name + (info.param.applied ? "_applied" : "_not_applied");
                           for (char& c : out)
                             if (c == '-') c = '_';
                           return out;
                         });

// A stored body that does not decode, or whose edits do not pair with the batch's
// members, fails the reconciliation with its reason and leaves the batch frozen.
TEST_F(Publishing, AFaultyStoredRequestStaysFrozen) {
  v1::ApplyEditsRequest two;
  two.add_edits()->mutable_create_directory()->set_name("a");
  two.add_edits()->mutable_create_directory()->set_name("b");
  const std::string miscounted = two.SerializeAsString();
  struct Row {
    std::vector<uint8_t> body;
    std::string error;
  };
  const Row rows[] = {
      {{0xff, 0xff, 0xff}, "the service: INTERNAL: stored request: the bytes are not an ApplyEdits request"},
      {std::vector<uint8_t>(miscounted.begin(), miscounted.end()), "a frozen request of 2 edits has 1 members"},
  };
  for (const Row& row : rows) {
    auto dir = s().create(root(), "d" + std::to_string(row.body.size()), store::Kind::directory(), 0755);
    ASSERT_TRUE(dir);
    uint64_t seq = 0;
    const auto owed = s().intents();
    ASSERT_TRUE(owed);
    for (const auto& i : *owed)
      if (i.ino == *dir) seq = i.seq;
    std::vector<store::Member> members{{store::Member::IntentSeq{seq}}};
    auto id = s().freeze_batch(members, {{seq, store::Op::Create}}, "scope", request_id(), row.body);
    ASSERT_TRUE(id && *id);
    auto batch = s().batch(**id);
    ASSERT_TRUE(batch && *batch);
    auto done = b.runtime->block_on(b.writeback->reconcile(**batch, members));
    ASSERT_TRUE(done);
    ASSERT_FALSE(*done);
    EXPECT_NE(done->error().display().find(row.error), std::string::npos) << done->error().display();
    EXPECT_EQ(b.state("SELECT count(*) FROM batches WHERE id = " + std::to_string(**id) + ";"), "1\n");
    EXPECT_EQ(b.state("SELECT batch FROM intents WHERE seq = " + std::to_string(seq) + ";"), std::to_string(**id) + "\n");
    ASSERT_TRUE(s().unfreeze_batch(**id, false));  // one frozen batch at a time
  }
  EXPECT_TRUE(b.service.requests().empty());
}

// An answer that names fewer created nodes than the batch creates binds nothing
// wrongly: the tree tells each created item its node, and the file inside the folder
// goes out.
TEST_F(Publishing, AnAnswerShortOfCreatedNodesIsReadFromTheTree) {
  ASSERT_TRUE(b.service.control(R"({"fault": {"method": "ApplyEdits", "short_created": true}})").value("ok", false));
  auto dir = s().create(root(), "d", store::Kind::directory(), 0755);
  ASSERT_TRUE(dir);
  const uint64_t file = put(*dir, "x.txt", "inside");
  ASSERT_TRUE(published()) << reason.get().value_or("");
  const auto t = tree();
  EXPECT_EQ(t.size(), 2u) << t.dump();
  EXPECT_EQ(t["d/x.txt"]["sha256"], sha256("inside"));
  for (const auto& [ino, path] : {std::pair{*dir, "d"}, std::pair{file, "d/x.txt"}})
    EXPECT_EQ(b.state("SELECT node_id FROM items WHERE ino = " + std::to_string(ino) + ";"),
              b.service.control(std::string(R"({"node": ")") + path + R"("})").value("node_id", "") + "\n");
  std::set<std::string> identities;
  for (const auto& line : b.service.applied()) EXPECT_TRUE(identities.insert(line["request_id"]).second);
  EXPECT_EQ(b.state("SELECT count(*) FROM incidents;"), "0\n");
}


// The delete guard's share rule needs the repository's size: the write-back asks the
// service for its node count, and three removals of ten nodes hold while three of
// twenty do not.
struct Counting : Publishing, ::testing::WithParamInterface<std::pair<int, bool>> {};

TEST_P(Counting, TheGuardHoldsOnTheServiceNodeCount) {
  const auto [written, held] = GetParam();
  for (int i = 0; i < written; ++i)
    ASSERT_TRUE(b.service.control(R"({"write": "s)" + std::to_string(i) + R"(.txt", "text": "x"})").value("ok", false));
  const std::string root_node = b.service.root;
  b.drive->cache("INSERT INTO dirs (repo_id, node_id, complete) VALUES ('repo', '" + root_node + "', 1);");
  for (int i = 0; i < 3; ++i)
    b.drive->cache("INSERT INTO entries (repo_id, node_id, parent_id, name, fold_key, kind, length, conflicted, "
                   "symlink_target) VALUES ('repo', 'n" + std::to_string(i) + "', '" + root_node + "', 'f" +
                   std::to_string(i) + "', 'f" + std::to_string(i) + "', 1, 10, 0, '');");
  store::DeleteGuardSettings settings;
  settings.hold_files = 500;
  settings.min_files = 3;
  settings.emptied_files = 1000;
  s().guard_deletes(settings);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s().remove(root(), "f" + std::to_string(i), false));
  EXPECT_EQ(b.state("SELECT count(*) FROM delete_holds;"), "0\n");
  ASSERT_TRUE(b.runtime->block_on(b.writeback->count_spaces()));
  EXPECT_EQ(b.state("SELECT count(*) FROM delete_holds;"), held ? "1\n" : "0\n");
  size_t asked = 0;
  for (const auto& line : b.service.requests()) asked += line["method"] == "VersionService/ListHistory";
  EXPECT_EQ(asked, 0u);  // a read, not a change: never journaled
}

// The service's count is the root and the files written there.
INSTANTIATE_TEST_SUITE_P(Totals, Counting, ::testing::Values(std::pair{9, true}, std::pair{19, false}),
                         [](const auto& info) { return std::to_string(info.param.first + 1) + "_nodes"; });

// Many generations nobody needs any more are reclaimed before anything is published;
// fewer wait until the pass has nothing to publish.
struct Reclaiming : Publishing, ::testing::WithParamInterface<int> {};

TEST_P(Reclaiming, ManyUnneededGenerationsGoFirst) {
  const int files = GetParam();
  std::vector<uint64_t> inodes;
  for (int i = 0; i < files; ++i) inodes.push_back(put(root(), "r" + std::to_string(i), "one"));
  ASSERT_NO_FATAL_FAILURE(publish_now());
  for (uint64_t ino : inodes) {
    ASSERT_TRUE(s().write(ino, 0, bytes_of("two")));
    auto captured = s().capture_pending(ino, true, false);
    ASSERT_TRUE(captured && *captured);
  }
  ASSERT_NO_FATAL_FAILURE(publish_now());
  const std::string reclaimable = "SELECT count(*) FROM generations WHERE phase = 'reclaimable';";
  ASSERT_EQ(b.state(reclaimable), std::to_string(files) + "\n");
  ASSERT_TRUE(s().create(root(), "later", store::Kind::directory(), 0755));
  const size_t applied = b.service.applied().size();
  auto pass = b.block(b.writeback->ordered(false));
  ASSERT_TRUE(pass && *pass);
  if (files >= 128) {
    EXPECT_EQ(b.state(reclaimable), "0\n");
    EXPECT_EQ(b.service.applied().size(), applied);
  } else {
    EXPECT_EQ(b.state(reclaimable), std::to_string(files) + "\n");
    EXPECT_EQ(b.service.applied().size(), applied + 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Counts, Reclaiming, ::testing::Values(127, 128));

}  // namespace
}  // namespace ksfs_mount::writeback
