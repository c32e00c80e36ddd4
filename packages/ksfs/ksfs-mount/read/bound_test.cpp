// Bound: the check of an OpenRead reply, the byte sources of its chunks, and when its
// links are due.
#include "read/bound.h"

#include <gtest/gtest.h>

#include <functional>

namespace ksfs_mount::read {
namespace {

using namespace std::chrono_literals;
// A fixed steady instant, so the age checks do not depend on how long the test runs.
const Bound::Instant t0{std::chrono::hours(1000)};
const std::string kDigest(64, 'a');

v1::OpenReadResponse reply(std::vector<uint64_t> lengths, bool urls) {
  v1::OpenReadResponse r;
  uint64_t total = 0;
  for (uint64_t length : lengths) {
    auto* chunk = r.add_chunks();
    chunk->set_digest(kDigest);
    chunk->set_length(length);
    total += length;
    // The size is read after add_chunks, so numbering starts at 1: chunk index 1 gets /chunk/2.
    if (urls) r.add_chunk_urls("/chunk/" + std::to_string(r.chunks_size()));
  }
  r.set_length(total);
  r.set_admission_id("adm");
  r.set_selected_revision_id("rev");
  r.set_download_url("/content/c");
  r.set_validator("\"c\"");
  return r;
}

std::optional<Bound> open(const v1::OpenReadResponse& r) {
  return Bound::opened_from(7, {"ws", "repo"}, "node", std::nullopt, r, t0);
}

TEST(Bound, RefusesUnsoundReplies) {
  struct Row {
    const char* what;
    std::function<void(v1::OpenReadResponse&)> spoil;
  };
  // Each row spoils a sound reply of lengths 8, 8, 4 and total 20. Raising the length to 21 fails
  // the final sum check; lowering it to 19 fails inside the loop, at the third chunk.
  const Row rows[] = {
      {"upper-case digest", [](auto& r) { r.mutable_chunks(0)->set_digest(std::string(64, 'A')); }},
      {"short digest", [](auto& r) { r.mutable_chunks(0)->set_digest(std::string(63, 'a')); }},
      {"chunk over 64 MiB",
       [](auto& r) {
         r.mutable_chunks(0)->set_length((64u << 20) + 1);
         // The total grows with the chunk, so the sum still matches and only the chunk limit can
         // refuse it.
         r.set_length(r.length() + (64u << 20) + 1 - 8);
       }},
      {"lengths short of length", [](auto& r) { r.set_length(r.length() + 1); }},
      {"lengths past length", [](auto& r) { r.set_length(r.length() - 1); }},
      {"length over 2^36 - 1", [](auto& r) { r.set_length(uint64_t{1} << 36); }},
      {"too few chunk URLs", [](auto& r) { r.mutable_chunk_urls()->RemoveLast(); }},
      {"wrapping lengths",
       [](auto& r) {
         // Over the chunk limit, so it is refused before it is added to the running total.
         r.mutable_chunks(0)->set_length(~uint64_t{0});
         r.set_length(8);
       }},
  };
  // The unspoiled reply must pass, or the refusals below would prove nothing.
  ASSERT_TRUE(open(reply({8, 8, 4}, true)));
  for (const Row& row : rows) {
    auto r = reply({8, 8, 4}, true);
    row.spoil(r);
    EXPECT_FALSE(open(r)) << row.what;
  }
  // An empty file, with no chunks and length 0, is sound.
  EXPECT_TRUE(open(reply({}, false)));
}

TEST(Bound, SourcesNameChunkUrlsOrSpansOfTheDownloadUrl) {
  auto with = *open(reply({8, 8, 4}, true));
  auto s = with.source(1);
  EXPECT_EQ(s.url, "/chunk/2");
  EXPECT_EQ(s.validator, "");
  EXPECT_EQ(s.start, 0u);
  EXPECT_EQ(s.end, 8u);
  auto without = *open(reply({8, 8, 4}, false));
  s = without.source(2);
  EXPECT_EQ(s.url, "/content/c");
  EXPECT_EQ(s.validator, "\"c\"");
  // The third chunk follows two of 8 bytes, so it spans 16 to 20 of the whole content.
  EXPECT_EQ(s.start, 16u);
  EXPECT_EQ(s.end, 20u);
  EXPECT_EQ(without.length(), 20u);
}

TEST(Bound, LinksAreDueAfter240sWithChunkUrlsAnd840sWithout) {
  auto with = *open(reply({8}, true));
  EXPECT_FALSE(with.due(t0 + 239s));
  EXPECT_TRUE(with.due(t0 + 240s));
  auto without = *open(reply({8}, false));
  EXPECT_FALSE(without.due(t0 + 839s));
  EXPECT_TRUE(without.due(t0 + 840s));
}

TEST(Bound, LinksAreDueThirtySecondsBeforeTheAnswerSaysTheyExpire) {
  struct Row {
    const char* what;
    std::chrono::seconds lifetime;  // none when zero
    std::chrono::seconds fresh;     // still fresh then
    std::chrono::seconds due;
  };
  // The 100 s row falls due near 70 s. The wall clock moves between setting the expiry and
  // opening, so the checks keep a second either side. An hour's expiry would count only from 3570
  // s, so the 840 s age limit comes first.
  const Row rows[] = {
      {"no expiry given", 0s, 839s, 840s},
      {"expires in 100 s", 100s, 69s, 71s},
      {"expires in an hour", 3600s, 839s, 840s},
      {"expired already", -5s, 0s, 0s},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto r = reply({8}, false);
    // A zero lifetime leaves the field unset, which reads as no expiry stated.
    if (row.lifetime != 0s)
      r.set_expires_at_ns(std::chrono::duration_cast<std::chrono::nanoseconds>(
                              (std::chrono::system_clock::now() + row.lifetime).time_since_epoch())
                              .count());
    auto bound = *open(r);
    if (row.fresh > 0s) EXPECT_FALSE(bound.due(t0 + row.fresh));
    EXPECT_TRUE(bound.due(t0 + row.due));
    // A renewal takes the new answer's expiry.
    bound.renew(std::nullopt, reply({8}, false), t0 + row.due);
    // The renewing reply states no expiry, so the old one must be gone: the 100 s row is renewed
    // at 71 s and must still be fresh at 910 s.
    EXPECT_FALSE(bound.due(t0 + row.due + 839s));
  }
}

TEST(Bound, AdoptTakesARenewalOfTheSameVersionOnce) {
  auto handle = *open(reply({8}, true));
  auto copy = handle;
  // Dropping and then renewing moves the ticket twice, hence 2 below, while the handle stays at 0
  // with its own links.
  copy.drop_chunk_urls();
  copy.renew("lease", reply({8}, false), t0 + 300s);
  EXPECT_EQ(copy.ticket, 2u);
  handle.adopt(copy, 0);
  EXPECT_EQ(handle.ticket, 2u);
  EXPECT_EQ(handle.lease_id, "lease");
  EXPECT_FALSE(handle.has_chunk_urls);
  EXPECT_EQ(handle.link_epoch, copy.link_epoch);
  auto other = copy;
  other.admission_id = "changed";
  // Ticket 3 is new and the handle does stand at 2, so only the changed admission can stop this
  // adopt.
  other.ticket = 3;
  handle.adopt(other, 2);
  EXPECT_EQ(handle.ticket, 2u);
}

}  // namespace
}  // namespace ksfs_mount::read
