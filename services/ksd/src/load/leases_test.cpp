/*
 * Drives the lease table through its public calls and compares trees() and current() with the
 * exact expected contents, order included. Most holds are entered with explicit instants counted
 * from one fixed start, so ages are checked without waiting. The last test goes through
 * working_tree_command instead, whose holds take the runtime's clock, and therefore checks only
 * which pairs remain and in what order.
 */
#include "load/leases.h"

#include <gtest/gtest.h>

namespace ksd::load {
namespace {

using std::chrono::seconds;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Pads n to twelve digits, giving a distinct, well-formed UUID for each small number; hold() would
// ignore anything else. The text is 36 characters plus the terminator.
std::string lease(int n) {
  char text[37];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

const Instant t0 = Instant(seconds(1000));

TEST(Leases, ATreeHasOneHolderAndALeaseMovesWithoutLosingItsAge) {
  Leases table;
  table.hold(lease(1), "T", t0);
  // The second lease takes T over, so lease 1 disappears from the table altogether.
  table.hold(lease(2), "T", t0 + seconds(1));
  EXPECT_EQ(table.trees(), (Pairs{{lease(2), "T"}}));
  table.hold(lease(2), "U", t0 + seconds(200));
  // The empty tree must neither clear U nor renew the entry time, which stays at t0 + 1 s.
  table.hold(lease(2), "", t0 + seconds(300));
  EXPECT_EQ(table.trees(), (Pairs{{lease(2), "U"}}));
  // Entered at t0 + 1 s: recent 119 s later, not 121 s later.
  EXPECT_EQ(table.current(t0 + seconds(120)).recent, 1u);
  EXPECT_EQ(table.current(t0 + seconds(122)).recent, 0u);
  table.hold("not-a-uuid", "V", t0);
  EXPECT_EQ(table.trees().size(), 1u);
  table.forget(lease(2));
  EXPECT_TRUE(table.trees().empty());
}

TEST(Leases, KeepsTheNewest32NewestFirst) {
  Leases table;
  // The 33rd hold pushes out lease 0. At t0 + 33 s the remaining ages run from 1 s to 32 s, so all
  // of them are recent.
  for (int i = 0; i < 33; ++i) table.hold(lease(i), "", t0 + seconds(i));
  const auto current = table.current(t0 + seconds(33));
  ASSERT_EQ(current.leases.size(), 32u);
  EXPECT_EQ(current.leases.front(), lease(32));
  EXPECT_EQ(current.leases.back(), lease(1));
  EXPECT_EQ(current.recent, 32u);
}

TEST(Leases, AdoptKeepsOnlyTheWelcomesLeases) {
  Leases table;
  table.hold(lease(1), "A", t0);
  table.hold(lease(2), "B", t0);
  kest::compute::v1::NodeWelcome welcome;
  auto* kept = welcome.add_leases();
  kept->set_lease_id(lease(2));
  kept->set_working_tree_id("C");
  auto* fresh = welcome.add_leases();
  fresh->set_lease_id(lease(3));
  // Lease 1 is not listed and goes, lease 2 moves from B to C in place, and lease 3 enters behind
  // it without a tree.
  table.adopt(welcome.leases());
  EXPECT_EQ(table.trees(), (Pairs{{lease(2), "C"}, {lease(3), ""}}));
  table.adopt(kest::compute::v1::NodeWelcome().leases());
  EXPECT_TRUE(table.trees().empty());
}

TEST(Leases, WorkingTreeCommandsHoldAndRelease) {
  using kest::compute::v1::WorkingTreeCommand;
  Leases table;
  WorkingTreeCommand prepare;
  prepare.set_id("cmd-1");
  prepare.set_compute_lease_id(lease(1));
  prepare.mutable_prepare();
  working_tree_command(table, prepare);  // a prepare without a tree id holds the command's id
  WorkingTreeCommand execute;
  execute.set_compute_lease_id(lease(2));
  execute.mutable_execute()->set_working_tree_id("T");
  working_tree_command(table, execute);
  WorkingTreeCommand sync;
  sync.set_compute_lease_id(lease(3));
  sync.set_working_tree_id("U");
  // The command already names U, so the id inside the action must have no effect.
  sync.mutable_sync()->set_working_tree_id("ignored");
  working_tree_command(table, sync);
  EXPECT_EQ(table.trees(), (Pairs{{lease(1), "cmd-1"}, {lease(2), "T"}, {lease(3), "U"}}));

  table.hold(lease(4), "", t0);
  WorkingTreeCommand release;
  // The release names no lease, yet it removes lease 2, the holder of T.
  release.set_release("T");
  working_tree_command(table, release);
  WorkingTreeCommand drain;
  drain.mutable_drain()->set_working_tree_id("U");
  working_tree_command(table, drain);
  EXPECT_EQ(table.trees(), (Pairs{{lease(1), "cmd-1"}, {lease(4), ""}}));
  WorkingTreeCommand release_empty;
  // Releasing the empty tree removes the holds that have none, here lease 4, and leaves lease 1
  // alone.
  release_empty.set_release("");
  working_tree_command(table, release_empty);
  EXPECT_EQ(table.trees(), (Pairs{{lease(1), "cmd-1"}}));
}

}  // namespace
}  // namespace ksd::load
