// Local settlement against a real store: changes to removed items settle without the
// service, writes captured after a removal are dropped once the removal is out, and a
// folder waiting for its create is not an orphan.
#include <gtest/gtest.h>

#include "writeback/test_support.h"

namespace ksfs_mount::writeback {
namespace {

using namespace testing;

struct Local : ::testing::Test {
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(b.start(true)); }
  store::Store& s() { return b.store(); }
  // One local settlement from what the store owes now.
  Result<bool> once() {
    auto captures = s().outstanding();
    auto intents = s().intents();
    EXPECT_TRUE(captures && intents);
    std::vector<uint64_t> inodes;
    for (const auto& c : *captures) inodes.push_back(c.generation.ino);
    for (const auto& i : *intents) inodes.push_back(i.ino);
    auto bindings = s().bindings(inodes);
    auto deferral = s().deferral();
    EXPECT_TRUE(bindings && deferral);
    return b.writeback->settle_locally(*captures, *intents, *bindings, *deferral);
  }
  std::vector<store::Intent> intents() { return s().intents().value(); }
  Bench b;
};

TEST_F(Local, AModeChangeAfterARemovalSettlesWithoutBeingSent) {
  const auto f = b.local("f.txt", "bytes", "n1", 1);
  ASSERT_TRUE(s().remove(b.drive->root, "f.txt", false));
  ASSERT_TRUE(s().set_mode(f.ino, 0600));
  auto changed = once();
  ASSERT_TRUE(changed) << reason(changed.error());
  EXPECT_TRUE(*changed);
  EXPECT_EQ(b.state("SELECT op, accepted_seq FROM intents WHERE op = 'mode';"), "mode|0\n");
  // The removal itself still goes to the service.
  for (const auto& i : intents()) EXPECT_EQ(i.op, store::Op::Delete);
}

TEST_F(Local, AWriteCapturedAfterARemovalIsDroppedOnceTheRemovalIsOut) {
  const auto f = b.local("f.txt", "bytes", "n1", 1);
  ASSERT_TRUE(s().remove(b.drive->root, "f.txt", false));
  const std::string more = "written to the open file after its removal";
  ASSERT_TRUE(s().write(f.ino, 0, std::span(reinterpret_cast<const uint8_t*>(more.data()), more.size())));
  auto captured = s().capture_pending(f.ino, true, false);
  ASSERT_TRUE(captured && *captured);
  const auto later = **captured;
  // While the removal is pending nothing changes for the later write.
  for (bool pending : {true, false}) {
    if (!pending) {
      store::Intent removal;
      for (const auto& i : intents())
        if (i.op == store::Op::Delete) removal = i;
      ASSERT_TRUE(s().settle_intent(removal, std::nullopt, false, 2));
    }
    const std::string live = "SELECT count(*) FROM generations WHERE ino = " + std::to_string(f.ino) +
                             " AND generation = " + std::to_string(later.generation) + " AND phase != 'reclaimable';";
    bool changed = true;
    for (int i = 0; i < 5 && changed; ++i) {
      auto step = once();
      ASSERT_TRUE(step) << reason(step.error());
      changed = *step;
    }
    EXPECT_EQ(b.state(live), pending ? "1\n" : "0\n");
  }
  EXPECT_EQ(b.state("SELECT count(*) FROM incidents;"), "0\n");
}

TEST_F(Local, AFolderWaitingForItsCreateIsNoOrphanButItsRemovedPartsAre) {
  auto dir = s().create(b.drive->root, "d", store::Kind::directory(), 0755);
  ASSERT_TRUE(dir);
  auto inner = s().create(*dir, "x", store::Kind::directory(), 0755);
  ASSERT_TRUE(inner);
  auto all = intents();
  auto answer = b.writeback->orphaned(*dir, std::nullopt, all);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(*answer);
  answer = b.writeback->orphaned(b.drive->root, std::nullopt, all);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(*answer);
  // Without the folder's create among the intents, its missing node means it was refused.
  std::vector<store::Intent> without;
  for (const auto& i : all)
    if (i.ino != *dir) without.push_back(i);
  answer = b.writeback->orphaned(b.drive->root, *dir, without);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(*answer);
}

// A folder whose create the service refused for quota, removed since with a file made
// inside it: both go without the service and without an incident.
TEST_F(Local, ACreationRefusedForQuotaAndRemovedSinceIsForgotten) {
  auto dir = s().create(b.drive->root, "d", store::Kind::directory(), 0755);
  ASSERT_TRUE(dir);
  auto file = s().create(*dir, "f.txt", store::Kind::file(), 0644);
  ASSERT_TRUE(file);
  const std::string bytes = "inside";
  ASSERT_TRUE(s().write(*file, 0, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
  ASSERT_TRUE(s().capture_pending(*file, true, false));
  uint64_t seq = 0;
  for (const auto& i : intents())
    if (i.ino == *dir) seq = i.seq;
  b.writeback->starve({*dir, 0}, seq, "repo", own(::grpc::StatusCode::RESOURCE_EXHAUSTED, "QUOTA_EXHAUSTED: full"));
  ASSERT_TRUE(s().remove(*dir, "f.txt", false));
  ASSERT_TRUE(s().remove(b.drive->root, "d", true));
  bool changed = true;
  for (int i = 0; i < 5 && changed; ++i) {
    auto step = once();
    ASSERT_TRUE(step) << reason(step.error());
    changed = *step;
  }
  EXPECT_TRUE(intents().empty()) << b.state("SELECT seq, op, ino FROM intents;");
  EXPECT_EQ(b.state("SELECT count(*) FROM generations WHERE phase NOT IN ('ready', 'reclaimable');"), "0\n");
  EXPECT_EQ(b.state("SELECT count(*) FROM incidents;"), "0\n");
}

// Work on an item whose create was refused is refused too, the change and the capture.
TEST_F(Local, WorkOnAnItemWhoseCreateWasRefusedIsRefused) {
  auto file = s().create(b.drive->root, "f.txt", store::Kind::file(), 0644);
  ASSERT_TRUE(file);
  const std::string bytes = "never sent";
  ASSERT_TRUE(s().write(*file, 0, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
  ASSERT_TRUE(s().capture_pending(*file, true, false));
  for (const auto& i : intents())
    if (i.op == store::Op::Create) ASSERT_TRUE(s().reject_intent(i, "INVALID: refused here"));
  ASSERT_TRUE(s().set_mode(*file, 0600));
  bool changed = true;
  for (int i = 0; i < 5 && changed; ++i) {
    auto step = once();
    ASSERT_TRUE(step) << reason(step.error());
    changed = *step;
  }
  EXPECT_TRUE(intents().empty()) << b.state("SELECT seq, op, ino FROM intents;");
  EXPECT_EQ(b.state("SELECT count(*) FROM generations WHERE phase NOT IN ('ready', 'reclaimable', 'refused');"), "0\n")
      << b.state("SELECT ino, generation, phase FROM generations;");
  EXPECT_NE(b.state("SELECT group_concat(detail, '|') FROM incidents;").find("its create was refused"), std::string::npos)
      << b.state("SELECT kind, detail FROM incidents;");
}

}  // namespace
}  // namespace ksfs_mount::writeback
