// The read lease table's timing rules, and the reader's acquisition against the fake.
#include "read/leases.h"

#include <gtest/gtest.h>

namespace ksfs_mount::read {
namespace {

using namespace std::chrono_literals;
using Instant = Leases::Instant;
const RepositoryKey kRepo{"ws", "repo"};
// Instants are passed in, so the tests step ages by arithmetic and never sleep.
const Instant t0{std::chrono::hours(1000)};

remote::Outcome<void> ok() { return {}; }
// `lapsed` looks only at the message, so the code used here does not affect which branch `ended`
// takes.
remote::Outcome<void> failure(std::string message) {
  return remote::failed(remote::make_status(::grpc::StatusCode::UNAVAILABLE, std::move(message)));
}

TEST(Leases, AnswersAtOnceAndStartsOneAcquisition) {
  Leases leases;
  auto first = leases.take(kRepo, t0);
  EXPECT_FALSE(first.id);
  ASSERT_TRUE(first.start);
  EXPECT_EQ(first.start->size(), 32u);
  // The first request is still pending and nothing has been granted, so there is neither an id nor
  // a second start.
  auto second = leases.take(kRepo, t0 + 10s);
  EXPECT_FALSE(second.id);
  EXPECT_FALSE(second.start);
  leases.ended(kRepo, *first.start, t0, ok());
  EXPECT_EQ(leases.take(kRepo, t0 + 11s).id, first.start);
}

// Ages after an acquisition granted at t0: whether the id is handed out and whether a
// renewal starts. Each row starts from a fresh table.
TEST(Leases, HandsOutAndRenewsByAge) {
  struct Row {
    std::chrono::seconds age;
    bool usable;
    bool renews;
  };
  // The rows sit on both sides of the limits at 300 s and 1200 s; from 300 to 1199 s the old id is
  // usable and a renewal starts in the same call.
  for (const Row& row : {Row{299s, true, false}, Row{300s, true, true}, Row{1199s, true, true},
                         Row{1200s, false, true}}) {
    Leases leases;
    auto first = leases.take(kRepo, t0);
    leases.ended(kRepo, *first.start, t0, ok());
    auto taken = leases.take(kRepo, t0 + row.age);
    EXPECT_EQ(taken.id.has_value(), row.usable) << row.age.count();
    EXPECT_EQ(taken.start.has_value(), row.renews) << row.age.count();
  }
}

// The failure clears the pending mark but keeps the request time t0, so 29 s is still held back
// and 30 s is not. The id stays the same, since only a lapsed answer replaces it.
TEST(Leases, FailedAcquisitionIsRetriedAfterThirtySeconds) {
  Leases leases;
  auto first = leases.take(kRepo, t0);
  leases.ended(kRepo, *first.start, t0, failure("down"));
  EXPECT_FALSE(leases.take(kRepo, t0 + 29s).start);
  auto again = leases.take(kRepo, t0 + 30s);
  EXPECT_EQ(again.start, first.start);
}

TEST(Leases, LapsedAnswerGivesANewIdWithoutInstants) {
  Leases leases;
  auto first = leases.take(kRepo, t0);
  leases.ended(kRepo, *first.start, t0, failure("READ_LEASE_EXPIRED: read lease lapsed"));
  auto entry = leases.entry(kRepo);
  ASSERT_TRUE(entry);
  EXPECT_NE(entry->id, *first.start);
  EXPECT_FALSE(entry->acquired);
  EXPECT_FALSE(entry->requested);
  // One second after the request a new one starts, because the lapse also cleared the request time
  // that would impose the 30 s wait.
  EXPECT_EQ(leases.take(kRepo, t0 + 1s).start, entry->id);
}

TEST(Leases, LateAnswerForAForgottenOrRemadeEntryChangesNothing) {
  Leases leases;
  auto first = leases.take(kRepo, t0);
  leases.forget(kRepo);
  // A late grant must not recreate the forgotten entry.
  leases.ended(kRepo, *first.start, t0, ok());
  EXPECT_FALSE(leases.entry(kRepo));
  auto remade = leases.take(kRepo, t0 + 1s);
  // The remade entry has its own random id, so the old id no longer matches and the newer request
  // stays pending.
  leases.ended(kRepo, *first.start, t0, ok());
  EXPECT_FALSE(leases.entry(kRepo)->acquired);
  EXPECT_TRUE(leases.entry(kRepo)->pending);
  EXPECT_NE(remade.start, first.start);
}

// `ended` is never called here: at 299 s the pending mark still blocks, at 300 s it no longer
// counts.
TEST(Leases, AcquisitionPendingForFiveMinutesNoLongerBlocks) {
  Leases leases;
  EXPECT_TRUE(leases.take(kRepo, t0).start);
  EXPECT_FALSE(leases.take(kRepo, t0 + 299s).start);
  EXPECT_TRUE(leases.take(kRepo, t0 + 300s).start);
}

// The match is a case-sensitive prefix, so text may follow the word but a missing last letter
// fails.
TEST(Leases, LapsedNeedsTheWholeWord) {
  auto status = [](std::string m) { return remote::make_status(::grpc::StatusCode::NOT_FOUND, std::move(m)); };
  EXPECT_FALSE(lapsed(status("READ_LEASE_EXPIRE")));
  EXPECT_TRUE(lapsed(status("READ_LEASE_EXPIRED")));
  EXPECT_TRUE(lapsed(status("READ_LEASE_EXPIRED: lease x lapsed")));
  EXPECT_FALSE(lapsed(status("read_lease_expired")));
}

}  // namespace
}  // namespace ksfs_mount::read
