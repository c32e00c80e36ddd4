/*
 * Runs the same checks over every id kind, then tests the refusals of the CBOR decoder and the
 * ordering of time-based ids. The ordering tests share the process-wide counter in id.cpp, so they
 * compare stamps with one another and not with fixed values.
 */
#include "ksfs-format/id/id.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "ksfs-format/testing/hex_bytes.h"

namespace ksfs_format::id {
namespace {

using testing::bytes_of;

// Every kind behaves the same; the test walks all seventeen with their names.
template <class Id>
void check_kind(std::string_view name) {
  SCOPED_TRACE(std::string(name));
  const std::string refusal = "invalid value: " + std::string(name) + " text";
  // Upper-case input shows that parsing takes either case while the text form comes out in lower
  // case.
  auto id = Id::parse("00112233445566778899AABBCCDDEEFF").value();
  EXPECT_EQ(id.to_string(), "00112233445566778899aabbccddeeff");
  EXPECT_EQ(id.debug(), std::string(name) + "(aabbccddeeff)");
  EXPECT_EQ(Id::parse(id.to_string()).value(), id);
  // In order: empty, 31 digits, 33 digits, then 32 characters with a bad one at the start, at the
  // end and inside.
  for (std::string_view bad : {"", "00112233445566778899aabbccddeef", "00112233445566778899aabbccddeeff0",
                               "g0112233445566778899aabbccddeeff", "00112233445566778899aabbccddeefg",
                               "00112233445566778899aabbccddee f"}) {
    auto parsed = Id::parse(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().text(), refusal);
  }
  cbor::Encoder e;
  id.encode(e);
  // 50 is the CBOR head of a byte string of length 16, so an encoded id takes 17 bytes.
  EXPECT_EQ(e.buffer(), bytes_of("50 00112233445566778899aabbccddeeff"));
  EXPECT_EQ(cbor::decode(e.buffer(), Id::decode).value(), id);
  EXPECT_NE(Id::random(), Id::random());
}

TEST(Id, EveryKindParsesShowsAndEncodes) {
  check_kind<WorkspaceId>("WorkspaceId");
  check_kind<RepoId>("RepoId");
  check_kind<BranchId>("BranchId");
  check_kind<RevisionId>("RevisionId");
  check_kind<NodeId>("NodeId");
  check_kind<AdmissionId>("AdmissionId");
  check_kind<UploadId>("UploadId");
  check_kind<AllocationId>("AllocationId");
  check_kind<ConflictId>("ConflictId");
  check_kind<RootId>("RootId");
  check_kind<OperationId>("OperationId");
  check_kind<RunId>("RunId");
  check_kind<ResultId>("ResultId");
  check_kind<GrantId>("GrantId");
  check_kind<ActorId>("ActorId");
  check_kind<ScopeId>("ScopeId");
  check_kind<LeaseId>("LeaseId");
}

TEST(Id, DecodeRefusesOtherItems) {
  struct Case {
    const char* bytes;
    const char* text;
  };
  // The heads say: byte string of 15, byte string of 17, text string of 16, and byte string of 16
  // with only two bytes following.
  const Case cases[] = {
      {"4f 00112233445566778899aabbccddee", "malformed encoding: wrong byte length"},
      {"51 00112233445566778899aabbccddeeff00", "malformed encoding: wrong byte length"},
      {"70 00112233445566778899aabbccddeeff", "malformed encoding: unexpected item type"},
      {"50 0011", "malformed encoding: truncated"},
  };
  for (const auto& c : cases) {
    auto id = cbor::decode(bytes_of(c.bytes), LeaseId::decode);
    ASSERT_FALSE(id) << c.bytes;
    EXPECT_EQ(id.error().text(), c.text);
  }
}

// Reads back the big-endian time part; the random half is ignored.
uint64_t timestamp_of(const IdBytes& b) {
  uint64_t t = 0;
  for (int i = 0; i < 8; ++i) t = (t << 8) | b[i];
  return t;
}

TEST(Id, OrderedIdsCountUpWhenTheClockStandsStillOrGoesBack) {
  // A year ahead, so that stamps made earlier from the real clock lie below it and the first call
  // takes the given time.
  const auto now = std::chrono::system_clock::now() + std::chrono::hours(24 * 365);
  const auto first = ordered_bytes_at(now);
  const auto same = ordered_bytes_at(now);
  EXPECT_EQ(timestamp_of(same), timestamp_of(first) + 1);
  // An hour back is below the last stamp, so the counter wins and adds 1.
  const auto back = ordered_bytes_at(now - std::chrono::hours(1));
  EXPECT_EQ(timestamp_of(back), timestamp_of(same) + 1);
  EXPECT_LT(first, same);
  EXPECT_LT(same, back);
  // A clock before the epoch counts as 0, and the count still goes on.
  const auto before = ordered_bytes_at(std::chrono::system_clock::time_point(std::chrono::seconds(-5)));
  EXPECT_EQ(timestamp_of(before), timestamp_of(back) + 1);
}

TEST(Id, OrderedIdsFromManyThreadsAreDistinctAndSortInEachThread) {
  constexpr int kThreads = 4, kEach = 2000;
  // Sized before the threads start; each thread then appends only to its own inner vector, so no
  // lock is needed.
  std::vector<std::vector<RunId>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kEach; ++i) made[t].push_back(RunId::ordered());
    });
  for (auto& thread : threads) thread.join();
  std::set<uint64_t> stamps;
  for (const auto& ids : made) {
    // The text has a fixed width and lower-case digits, so it sorts in the same order as the
    // bytes.
    for (size_t i = 1; i < ids.size(); ++i) EXPECT_LT(ids[i - 1].to_string(), ids[i].to_string());
    for (const auto& id : ids) stamps.insert(timestamp_of(id.bytes()));
  }
  // 4 threads with 2000 ids each must leave 8000 stamps. Only the time part is collected, so
  // random tails cannot hide a stamp given out twice.
  EXPECT_EQ(stamps.size(), size_t{kThreads * kEach});
}

}  // namespace
}  // namespace ksfs_format::id
