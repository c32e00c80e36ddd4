// Ordered publishing against the fake-file-service program: a workload of store
// intents and captures goes out through the write-back task, and the service's tree
// (its tree.json, contents by sha256sum) and journal show each request applied once.
#include <gtest/gtest.h>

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
  // Runs the write-back until nothing is owed, at most `within`.
  bool published(std::chrono::seconds within = 60s) {
    b.runtime->spawn(Writeback::run(b.writeback, Signals{&wake, &progress, &reason, &access, true}));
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

}  // namespace
}  // namespace ksfs_mount::writeback
