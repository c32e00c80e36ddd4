// The plan of the next edit batch over a real store: node references to creates in the
// same batch, the batch limits, and young file creates held back for their content.
#include <gtest/gtest.h>

#include "writeback/test_support.h"

namespace ksfs_mount::writeback {
namespace {

using namespace testing;

struct Planning : ::testing::Test {
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(b.start(true)); }
  store::Store& s() { return b.store(); }

  uint64_t file(const std::string& name, const std::string& bytes, bool hash = true) {
    auto ino = s().create(b.drive->root, name, store::Kind::file(), 0644);
    EXPECT_TRUE(ino);
    if (bytes.empty()) return *ino;
    EXPECT_TRUE(s().write(*ino, 0, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
    auto captured = s().capture_pending(*ino, true, false);
    EXPECT_TRUE(captured && *captured);
    if (hash) b.hashed(**captured);
    return *ino;
  }
  Plan plan(bool wait = false) {
    captures = *s().outstanding();
    intents = *s().intents();
    std::vector<uint64_t> inodes{b.drive->root};
    for (const auto& c : captures) inodes.push_back(c.generation.ino);
    for (const auto& i : intents) inodes.push_back(i.ino);
    bindings = *s().bindings(inodes);
    list = units(captures, intents);
    auto made = b.writeback->plan(list, captures, bindings, wait);
    EXPECT_TRUE(made) << made.error().display();
    return made ? std::move(*made) : Plan{};
  }

  Bench b;
  std::vector<store::Outstanding> captures;
  std::vector<store::Intent> intents;
  std::map<uint64_t, store::Binding> bindings;
  std::vector<Unit> list;
};

TEST_F(Planning, WritesOfNewFilesNameTheirCreatesInTheBatch) {
  file("one", "");
  file("two", std::string(1024, '2'));
  const Plan p = plan();
  ASSERT_EQ(p.edits.size(), 3u);
  EXPECT_TRUE(p.edits[0].has_create_file());
  EXPECT_EQ(p.edits[0].create_file().parent().node_id(), b.drive->root_binding.node_id);
  EXPECT_TRUE(p.edits[1].has_create_file());
  ASSERT_TRUE(p.edits[2].has_write_file());
  EXPECT_EQ(p.edits[2].write_file().node().created_index(), 1u);
  EXPECT_EQ(p.edits[2].write_file().manifest().total_length(), 1024u);
  EXPECT_TRUE(p.edits[2].write_file().inline_content().empty());  // filled at each send
}

TEST_F(Planning, SixtyFourInlineContentsGoInOneBatch) {
  for (int i = 0; i < 65; ++i) file("f" + std::to_string(i), "small " + std::to_string(i));
  const Plan p = plan();
  // 64 creates with their writes, then the 65th create; its write starts the next batch.
  ASSERT_EQ(p.units.size(), 129u);
  EXPECT_TRUE(p.edits.back().has_create_file());
}

TEST_F(Planning, AThousandUnitsAtMost) {
  for (int i = 0; i < 1001; ++i) ASSERT_TRUE(s().create(b.drive->root, "d" + std::to_string(i), store::Kind::directory(), 0755));
  EXPECT_EQ(plan().units.size(), 1000u);
}

TEST_F(Planning, AYoungEmptyFileWaitsForItsContent) {
  file("empty", "");
  Plan p = plan(true);
  EXPECT_TRUE(p.units.empty());
  EXPECT_TRUE(b.writeback->soon.load());
  b.drive->clock.advance(std::chrono::milliseconds(250));
  p = plan(true);
  EXPECT_EQ(p.units.size(), 1u);
  EXPECT_FALSE(b.writeback->soon.load());
  // Without the wait flag it goes at once.
  file("other", "");
  EXPECT_EQ(plan(false).units.size(), 2u);
}

TEST_F(Planning, AnUnhashedOrUploadingCaptureWaitsAndSoDoesWhatFollowsIt) {
  const uint64_t big = file("big", std::string(65'537, 'b'));
  ASSERT_TRUE(s().set_mode(big, 0600));
  file("local", "not hashed yet", false);
  const Plan p = plan();
  // The two creates go; the uploading write, the mode change behind it and the
  // unhashed write wait.
  ASSERT_EQ(p.units.size(), 2u);
  EXPECT_TRUE(p.edits[0].has_create_file());
  EXPECT_TRUE(p.edits[1].has_create_file());
}

}  // namespace
}  // namespace ksfs_mount::writeback
