// What held-back units keep behind them within one pass (`Blocked`), and which deletes
// the mass-delete guard still defers (`Deferred`), on plain intents and captures.
#include <gtest/gtest.h>

#include "store/namespace/drive_test_support.h"
#include "writeback/units.h"

namespace ksfs_mount::writeback {
namespace {

using store::Intent;
using store::Kind;
using store::Op;

// The settle time is not a parameter; the Deferred tests set it afterwards.
Intent intent(uint64_t seq, Op op, uint64_t ino, std::optional<uint64_t> parent = std::nullopt,
              std::optional<std::string> name = std::nullopt) {
  Intent i;
  i.seq = seq;
  i.op = op;
  i.ino = ino;
  i.parent = parent;
  i.name = std::move(name);
  return i;
}

// Fills both places of the move but not `replaced`, so no test here covers a move over an existing
// target.
Intent move(uint64_t seq, uint64_t ino, uint64_t from, std::string from_name, uint64_t to, std::string to_name) {
  Intent i = intent(seq, Op::Move, ino, from, std::move(from_name));
  i.to_parent = to;
  i.to_name = std::move(to_name);
  return i;
}

store::Outstanding capture(uint64_t seq, uint64_t ino) {
  store::Outstanding o;
  o.generation.seq = seq;
  o.generation.ino = ino;
  o.generation.generation = 1;
  return o;
}

// The delete and the capture share inode 5 and would hold each other back; with nothing added,
// holds returns before it compares anything.
TEST(Blocked, NothingHeldBackHoldsNothing) {
  const Blocked blocked;
  const Intent remove = intent(1, Op::Delete, 5, 1, "a");
  const auto c = capture(2, 5);
  EXPECT_FALSE(blocked.holds(Unit{&remove}, false));
  EXPECT_FALSE(blocked.holds(Unit{&c}, false));
}

TEST(Blocked, AHeldCreateKeepsWhatDependsOnIt) {
  Blocked blocked;
  const Intent create = intent(1, Op::Create, 10, 1, "Straße");
  // Passing true makes no difference to `dir_moved_`, which only a held move sets; that is why the
  // create of "other" below stays free.
  blocked.add(Unit{&create}, true);
  struct Row {
    const char* what;
    Intent unit;
    bool held;
  };
  // The first and last rows are held because their parent is inode 10, the second because its
  // folded name in directory 1 matches. The free rows share neither an inode nor a name with the
  // held create, though "other" lies in the same directory.
  const Row rows[] = {
      {"a create inside it", intent(2, Op::Create, 11, 10, "x"), true},
      {"the same name folded", intent(3, Op::Create, 12, 1, "STRASSE"), true},
      {"another name beside it", intent(4, Op::Create, 13, 1, "other"), false},
      {"a mode change of another file", intent(5, Op::Mode, 14), false},
      {"a move out of it", move(6, 15, 10, "x", 1, "y"), true},
  };
  for (const auto& row : rows) EXPECT_EQ(blocked.holds(Unit{&row.unit}, false), row.held) << row.what;
  // The capture of inode 10 needs the held create; inode 99 is unrelated.
  const auto write = capture(7, 10), other = capture(8, 99);
  EXPECT_TRUE(blocked.holds(Unit{&write}, false));
  EXPECT_FALSE(blocked.holds(Unit{&other}, false));
}

TEST(Blocked, AHeldDirectoryMoveKeepsLaterCreatesAndMoves) {
  Blocked blocked;
  const Intent moved = move(1, 20, 1, "dir", 2, "dir");
  blocked.add(Unit{&moved}, true);
  // Directory 7 and these inodes have nothing in common with the held move (inode 20, directories
  // 1 and 2), so only the directory-move flag can hold the create and the file move. The mode
  // change, the delete and the capture do not look at that flag.
  const Intent create = intent(2, Op::Create, 30, 7, "new");
  const Intent file_move = move(3, 31, 7, "a", 7, "b");
  const Intent mode = intent(4, Op::Mode, 32);
  const Intent remove = intent(5, Op::Delete, 33, 7, "gone");
  const auto write = capture(6, 34);
  EXPECT_TRUE(blocked.holds(Unit{&create}, false));
  EXPECT_TRUE(blocked.holds(Unit{&file_move}, false));
  EXPECT_FALSE(blocked.holds(Unit{&mode}, false));
  EXPECT_FALSE(blocked.holds(Unit{&remove}, false));
  EXPECT_FALSE(blocked.holds(Unit{&write}, false));
}

TEST(Blocked, AHeldDeleteKeepsDirectoryMovesAndItsFolder) {
  Blocked blocked;
  const Intent remove = intent(1, Op::Delete, 40, 8, "child");
  blocked.add(Unit{&remove}, false);
  // Both moves are unrelated to inode 40 and directory 8. They differ in the `is_dir` passed to
  // holds, and this alone decides: a held delete keeps back directory moves, not file moves.
  const Intent dir_move = move(2, 41, 1, "d", 1, "e");
  const Intent file_move = move(3, 42, 1, "f", 1, "g");
  // Inode 8 itself was never added; it is found as the parent of the held delete.
  const Intent folder_delete = intent(4, Op::Delete, 8, 1, "parent");
  EXPECT_TRUE(blocked.holds(Unit{&dir_move}, true));
  EXPECT_FALSE(blocked.holds(Unit{&file_move}, false));
  EXPECT_TRUE(blocked.holds(Unit{&folder_delete}, true));
}

// Takes the deferral from a real store, then pins the time to 1000 s and the window to 3 s, so
// that the tests can place settle times exactly.
struct DeferredTest : ::testing::Test {
  store::testing::Drive drive;
  store::Deferral deferral() {
    auto d = drive.store->deferral();
    EXPECT_TRUE(d);
    d->now_ns = 1'000'000'000'000;
    d->settle_ns = 3'000'000'000;
    return *d;
  }
};

TEST_F(DeferredTest, DeletesWithinOneWindowAreDeferred) {
  const auto d = deferral();
  Intent soon = intent(1, Op::Delete, 50, 1, "a"), far = intent(2, Op::Delete, 51, 1, "b");
  soon.settle_ns = d.now_ns + 2'000'000'000;
  far.settle_ns = d.now_ns + 4'000'000'000;  // beyond a window: the clock went back, so due
  const std::vector<Intent> intents{soon, far};
  // Deferred keeps copies of the sequences and names, but the units below point into `intents`,
  // which has to stay alive.
  const Deferred deferred(d, intents);
  EXPECT_EQ(deferred.off(Unit{&intents[0]}, d), Deferred::Answer::deferred);
  EXPECT_EQ(deferred.off(Unit{&intents[1]}, d), Deferred::Answer::free);
  // With the guard off nothing is deferred.
  auto off = d;
  // With a window of 0, the settle time 2 s ahead is already too far away to count.
  off.settle_ns = 0;
  const Deferred none(off, intents);
  EXPECT_EQ(none.off(Unit{&intents[0]}, off), Deferred::Answer::free);
}

TEST_F(DeferredTest, ACreateOfANameAfterItsDeferredDeleteNeedsIt) {
  const auto d = deferral();
  // Two deletes of one folded name, at 5 and 9: the map must keep 5.
  Intent first = intent(5, Op::Delete, 60, 1, "name"), second = intent(9, Op::Delete, 61, 1, "NAME");
  first.settle_ns = second.settle_ns = d.now_ns + 1'000'000'000;
  const std::vector<Intent> intents{first, second};
  const Deferred deferred(d, intents);
  // The create at 4 precedes both deletes and is free. The one at 6 follows the delete at 5 and
  // waits; had 9 taken its place in the map, 9 < 6 would fail and the create would pass.
  const Intent before = intent(4, Op::Create, 62, 1, "name"), after = intent(6, Op::Create, 63, 1, "Name");
  EXPECT_EQ(deferred.needed_by(Unit{&before}, d), Deferred::Answer::free);
  EXPECT_EQ(deferred.needed_by(Unit{&after}, d), Deferred::Answer::deferred);
  // A capture written after its file's deferred unlink waits; one before it does not.
  auto late = capture(7, 60), early = capture(3, 60);
  // Both captures carry the unlink at 5, so only their own sequences, 7 and 3, decide.
  late.unlinked_seq = early.unlinked_seq = 5;
  EXPECT_EQ(deferred.off(Unit{&late}, d), Deferred::Answer::deferred);
  EXPECT_EQ(deferred.off(Unit{&early}, d), Deferred::Answer::free);
}

}  // namespace
}  // namespace ksfs_mount::writeback
