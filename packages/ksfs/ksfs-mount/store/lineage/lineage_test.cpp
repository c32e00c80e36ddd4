// The write lineage: its records on their own, and through a real store, where a
// manifest built with the reused digests must equal the one an independent hashlib
// script computes from the spool file.
#include "store/lineage/lineage.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "base/async/clock.h"
#include "kest/ksfs/v1/records.pb.h"
#include "store/store.h"
#include "store/test_support.h"

namespace ksfs_mount::store::lineage {
namespace {

using namespace std::chrono_literals;

ChunkId chunk(uint8_t fill, uint64_t length = kChunk) {
  std::vector<uint8_t> bytes(32, fill);
  return ChunkId{ksfs_format::hash::Digest::from_hex(std::string(64, "0123456789abcdef"[fill % 16])).value(),
                 length};
}

std::set<uint64_t> written_after(uint64_t offset, uint64_t length) {
  Lineages lineages;
  lineages.started(1, 0);
  lineages.wrote(1, offset, length);
  return lineages.state().open.at(1).written;
}

TEST(Lineage, WritesRecordTheChunksTheyTouch) {
  struct Case {
    uint64_t offset, length;
    std::set<uint64_t> chunks;
  };
  const uint64_t top = ~uint64_t{0} / kChunk;
  for (const auto& c :
       {Case{0, 0, {}}, Case{kChunk - 1, 2, {0, 1}}, Case{0, kChunk, {0}}, Case{3 * kChunk, 1, {3}}}) {
    EXPECT_EQ(written_after(c.offset, c.length), c.chunks) << c.offset << "+" << c.length;
  }
  auto huge = written_after(~uint64_t{0} - kChunk, 2 * kChunk);
  EXPECT_EQ(*huge.begin(), top - 1);
  EXPECT_EQ(*huge.rbegin(), top);
  EXPECT_EQ(huge.size(), 2u);
}

TEST(Lineage, CutsAndTheLastChunkAreNeverReused) {
  const Chunks three =
      std::make_shared<const std::vector<ChunkId>>(std::vector<ChunkId>{chunk(1), chunk(2), chunk(3, 5)});
  HashBase at_boundary{Changes{kChunk / kChunk, 0, {}}, three};
  EXPECT_TRUE(at_boundary.unchanged(0, 3 * kChunk));
  EXPECT_FALSE(at_boundary.unchanged(1, 3 * kChunk));
  HashBase below{Changes{(kChunk - 1) / kChunk, 0, {}}, three};
  EXPECT_FALSE(below.unchanged(0, 3 * kChunk));
  HashBase clean{Changes{std::nullopt, 0, {1}}, three};
  EXPECT_TRUE(clean.unchanged(0, 2 * kChunk));
  EXPECT_FALSE(clean.unchanged(0, kChunk - 1));  // the generation no longer holds it whole
  EXPECT_FALSE(clean.unchanged(1, 3 * kChunk));  // written
  EXPECT_FALSE(clean.unchanged(2, 3 * kChunk));  // short last chunk
  EXPECT_FALSE(clean.unchanged(3, 4 * kChunk));  // beyond the list
}

TEST(Lineage, BaseMergesTheChainOfCaptures) {
  Lineages lineages;
  lineages.started(7, 4);
  lineages.hashed(7, 4, {chunk(1), chunk(2), chunk(3)});
  lineages.wrote(7, 0, 1);
  lineages.captured(7, 5, true);
  lineages.wrote(7, 2 * kChunk, 1);
  lineages.captured(7, 6, true);
  auto base = lineages.base(7, 6, nullptr);
  ASSERT_TRUE(base);
  EXPECT_EQ(base->changes.since, 4u);
  EXPECT_EQ(base->changes.written, (std::set<uint64_t>{0, 2}));
  EXPECT_TRUE(base->unchanged(1, 3 * kChunk));
  EXPECT_FALSE(base->unchanged(0, 3 * kChunk));

  // A later base is not replaced by an older hash.
  lineages.hashed(7, 9, {chunk(4), chunk(5)});
  lineages.hashed(7, 7, {chunk(6), chunk(7)});
  EXPECT_EQ(lineages.state().bases.at(7).first, 9u);

  // Without a record there is no base, even with a kept list.
  EXPECT_FALSE(lineages.base(7, 8, nullptr));
  // After forget, writes go unrecorded and the next capture files nothing.
  lineages.forget(7);
  lineages.wrote(7, 0, 1);
  lineages.captured(7, 10, false);
  EXPECT_FALSE(lineages.base(7, 10, nullptr));

  // A base generation whose list the lineage does not hold is read from the store.
  Lineages fresh;
  fresh.started(3, 2);
  fresh.captured(3, 3, false);
  auto stored =
      fresh.base(3, 3, [](uint64_t ino, uint64_t generation) -> std::optional<std::vector<ChunkId>> {
        if (ino == 3 && generation == 2) return std::vector<ChunkId>{chunk(8), chunk(9)};
        return std::nullopt;
      });
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->unchanged(1, 2 * kChunk), chunk(9));
}

// A python3 with cbor2, which the manifest script needs.
std::string python() {
  for (const char* candidate : {"/usr/bin/python3", "python3"})
    if (std::system((std::string(candidate) + " -c 'import cbor2' 2>/dev/null").c_str()) == 0)
      return candidate;
  return {};
}

class LineageStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Store::open(std::make_shared<RealDisk>(clock), f.state, f.cache);
    ASSERT_TRUE(opened) << opened.error().display();
    store = *opened;
    auto locked = store->lock();
    ASSERT_TRUE(
        locked->state.exec("INSERT INTO items (ino, workspace_id, repo_id, branch_id, node_id, admission_id, "
                           "kind) VALUES (30, 'W', "
                           "'R', 'B', NULL, '', 1)"));
  }

  // Hashes a captured generation as the write-back does: reused digests where the
  // lineage allows, the spool file's bytes elsewhere; records the manifest.
  ksfs_format::manifest::Manifest hash(uint64_t generation, uint64_t length, uint64_t& reused) {
    auto base = store->hash_base(30, generation);
    std::vector<ChunkId> chunks;
    for (uint64_t i = 0; i * kChunk < length; ++i) {
      if (base) {
        if (auto same = base->unchanged(i, length)) {
          chunks.push_back(*same);
          ++reused;
          continue;
        }
      }
      auto bytes =
          store->read_range(30, generation, i * kChunk, std::min(kChunk, length - i * kChunk)).value();
      chunks.push_back(ChunkId::of(bytes));
    }
    auto manifest = ksfs_format::manifest::Manifest::create(chunks).value();
    kest::ksfs::v1::ContentManifest stored;
    stored.set_total_length(length);
    for (const auto& c : chunks) {
      auto* ref = stored.add_chunks();
      ref->set_digest(c.digest.to_hex());
      ref->set_length(c.length);
    }
    const std::string encoded = stored.SerializeAsString();
    EXPECT_TRUE(store->hashed(
        30, generation, std::span(reinterpret_cast<const uint8_t*>(encoded.data()), encoded.size()), chunks));
    return manifest;
  }

  testing::Folders f;
  kest::async::FakeClock clock;
  std::shared_ptr<Store> store;
};

TEST_F(LineageStoreTest, ReusedDigestsGiveTheManifestOfAFullHash) {
  const std::string py = python();
  if (py.empty()) GTEST_SKIP() << "python3 with cbor2 is not installed";
  std::mt19937_64 random(2026);
  std::vector<uint8_t> block(1 << 20);
  uint64_t reused = 0;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    // Fresh random bytes over three chunks, captured and hashed whole: the base.
    for (uint64_t offset = 0; offset < 2 * kChunk + (3 << 20); offset += block.size()) {
      for (auto& b : block) b = static_cast<uint8_t>(random());
      ASSERT_TRUE(store->write(30, offset, block));
    }
    auto base = store->capture_pending(30, false, false).value();
    ASSERT_TRUE(base);
    clock.advance(2s);
    uint64_t ignored = 0;
    hash(base->generation, base->length, ignored);

    // A few random writes and truncations, each round starting further into the file;
    // a truncation may cut into the first chunks before one back past them, leaving
    // zeros that no write touched.
    const uint64_t from = static_cast<uint64_t>(round % 3) * kChunk;
    for (int op = 0; op < 4; ++op) {
      if (random() % 3 == 0) {
        ASSERT_TRUE(store->truncate(30, from + kChunk / 2 + random() % (2 * kChunk)));
        ASSERT_TRUE(store->truncate(30, 2 * kChunk + random() % (kChunk - 1) + 1));
      } else {
        std::vector<uint8_t> bytes(1 + random() % 70'000, static_cast<uint8_t>(random()));
        ASSERT_TRUE(store->write(30, from + random() % (2 * kChunk + (1 << 20) - from), bytes));
      }
    }
    // Copying and taking captures alternate.
    auto captured = store->capture_pending(30, round % 2 == 1, false).value();
    ASSERT_TRUE(captured);
    clock.advance(2s);
    auto manifest = hash(captured->generation, captured->length, reused);
    auto oracle = testing::run(py + " '" + KSFS_MANIFEST_ORACLE + "' '" +
                               store->spool(30, captured->generation).string() + "'");
    std::ostringstream ours;
    for (const auto& c : manifest.chunks()) ours << "chunk " << c.digest.to_hex() << " " << c.length << "\n";
    ASSERT_EQ(oracle.substr(0, ours.str().size()), ours.str());
    EXPECT_NE(oracle.find("content " + manifest.content_id().to_hex() + "\n"), std::string::npos);
  }
  EXPECT_GT(reused, 0u);
}

}  // namespace
}  // namespace ksfs_mount::store::lineage
