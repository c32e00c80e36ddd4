/*
 * Checks the gate's answers to ordinary and refreshing opens, and how often body and undo run.
 * Most overlaps are made on one thread, by letting the body itself begin the truncation. The test
 * with two opens needs real threads, held inside their bodies by a latch and a promise.
 */
#include "truncate_gate.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <latch>
#include <thread>

namespace kest_drive {
namespace {

TEST(TruncateGate, AnOrdinaryOpenWaitsOutARunningRefreshTruncationWhileARefreshingOnePasses) {
  TruncateGate gate;
  int bodies = 0;
  int undos = 0;
  auto body = [&] { ++bodies; return 0; };
  auto undo = [&] { ++undos; };

  gate.truncating(7);
  // Refused at once rather than held until answered(), so the body count stays 0.
  EXPECT_EQ(gate.open(7, false, body, undo), EAGAIN);
  EXPECT_EQ(bodies, 0);
  EXPECT_EQ(gate.open(7, true, body, undo), 0);
  EXPECT_EQ(bodies, 1);
  // Another inode is not held up.
  EXPECT_EQ(gate.open(8, false, body, undo), 0);
  EXPECT_EQ(bodies, 2);

  gate.answered(7);
  EXPECT_EQ(gate.open(7, false, body, undo), 0);
  EXPECT_EQ(bodies, 3);
  EXPECT_EQ(undos, 0);
}

TEST(TruncateGate, WhatBeginsWhileTheBodyRunsDecidesTheOpen) {
  // The body itself starts a truncation, which also shows the gate's lock is free
  // while the body runs.
  struct Case {
    const char* what;
    uint64_t truncated;  // 0: none
    int body_status;
    int answer;
    int undos;
  };
  const Case cases[] = {
      {"no truncation", 0, 0, 0, 0},
      {"truncation of the same inode", 5, 0, EAGAIN, 1},
      {"truncation of another inode", 6, 0, 0, 0},
      {"the body fails while a truncation begins", 5, ENOENT, ENOENT, 0},
      {"the body fails alone", 0, EIO, EIO, 0},
  };
  for (const Case& c : cases) {
    // A fresh gate for each case: these truncations are never answered, so inode 5 would stay
    // refused in the cases that follow.
    TruncateGate gate;
    int undos = 0;
    auto body = [&] {
      if (c.truncated != 0) gate.truncating(c.truncated);
      return c.body_status;
    };
    auto undo = [&] { ++undos; };
    EXPECT_EQ(gate.open(5, false, body, undo), c.answer) << c.what;
    EXPECT_EQ(undos, c.undos) << c.what;
  }
}

TEST(TruncateGate, TwoOpensInFlightAreBothUndoneByOneTruncationAndTheNextOpenAfterItsAnswerPasses) {
  TruncateGate gate;
  std::latch inside(2);
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  std::atomic<int> undos = 0;
  auto body = [&] {
    inside.count_down();
    released.wait();
    return 0;
  };
  auto undo = [&] { undos += 1; };
  auto first = std::async(std::launch::async, [&] { return gate.open(3, false, body, undo); });
  auto second = std::async(std::launch::async, [&] { return gate.open(3, false, body, undo); });
  // Both opens must be past their snapshots before the truncation begins. One that came later
  // would be refused without running its body, and undo would run once, not twice.
  inside.wait();
  gate.truncating(3);
  go.set_value();
  EXPECT_EQ(first.get(), EAGAIN);
  EXPECT_EQ(second.get(), EAGAIN);
  EXPECT_EQ(undos.load(), 2);

  gate.answered(3);
  // The latch is already at zero and must not be counted down again, so this open gets a body of
  // its own.
  auto plain = [] { return 0; };
  EXPECT_EQ(gate.open(3, false, plain, undo), 0);
  EXPECT_EQ(undos.load(), 2);
}

TEST(TruncateGate, ATruncationWithNoOpenUnderWayDoomsNoLaterOpen) {
  TruncateGate gate;
  int undos = 0;
  auto body = [] { return 0; };
  auto undo = [&] { ++undos; };
  // No open has an entry for inode 4, so the truncation is not counted and the later open starts
  // from 0.
  gate.truncating(4);
  gate.answered(4);
  EXPECT_EQ(gate.open(4, false, body, undo), 0);
  EXPECT_EQ(undos, 0);
}

}  // namespace
}  // namespace kest_drive
