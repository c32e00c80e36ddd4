/*
 * Pins the encodings, ids and refusals of chunk lists and roots, then checks the stream hasher
 * against chunk ids computed directly from the same bytes. Expected encodings are assembled by
 * hand from hex and digests, so a change of format cannot pass by changing both sides at once.
 * Refusals are compared by their full error text, which also shows which of several checks
 * answered first. The stream tests drive chunk_reader with sources that vary the read size, the
 * total length and the point of failure.
 */
#include "ksfs-format/manifest/manifest.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "ksfs-format/hash/typed.h"
#include "ksfs-format/manifest/chunk_reader.h"
#include "ksfs-format/testing/hex_bytes.h"

namespace ksfs_format::manifest {
namespace {

using testing::bytes_of;

// The digest is filler and not the hash of any content, which is enough because Manifest::create
// looks at lengths only.
ChunkId chunk(uint64_t length, uint8_t fill = 0) {
  Digest d;
  d.bytes.fill(fill);
  return ChunkId{d, length};
}

std::vector<ChunkId> full_chunks(size_t n) { return std::vector<ChunkId>(n, chunk(CHUNK_LENGTH)); }

TEST(Manifest, EmptyContent) {
  auto m = Manifest::create({}).value();
  EXPECT_EQ(m.total_length(), 0u);
  const Root root = m.root();
  EXPECT_TRUE(root.segments.empty());
  // The pairs follow Root::encode: version 2, policy 1, length 0, and an empty segment array that
  // is written out rather than omitted.
  EXPECT_EQ(root.canonical_bytes(), bytes_of("a4 00 02 01 01 02 00 03 80"));
  EXPECT_EQ(m.content_id(), hash::typed(hash::HashDomain::ContentManifest, 2, root.canonical_bytes()));
}

TEST(Manifest, OneByteOfContent) {
  const uint8_t byte[] = {0x61};
  auto m = Manifest::create({ChunkId::of(byte)}).value();
  const Digest d = Digest::of_bytes(byte);
  // One triple with algorithm 1 and the head of a 32-byte string; the digest and the length 1 are
  // appended below.
  std::vector<uint8_t> list = bytes_of("81 83 01 58 20");
  list.insert(list.end(), d.bytes.begin(), d.bytes.end());
  list.push_back(0x01);
  cbor::Encoder e;
  encode_chunks(e, m.chunks());
  EXPECT_EQ(e.buffer(), list);
  const Digest segment = hash::typed(hash::HashDomain::ContentSegment, 2, list);
  EXPECT_EQ(segment_id(2, m.chunks()), segment);
  std::vector<uint8_t> root = bytes_of("a4 00 02 01 01 02 01 03 81 58 20");
  root.insert(root.end(), segment.bytes.begin(), segment.bytes.end());
  EXPECT_EQ(m.root().canonical_bytes(), root);
  // Decoding the handmade bytes must give an equal Root, so encoder and decoder are held to the
  // same layout.
  EXPECT_EQ(Root::from_canonical(root).value(), m.root());
}

TEST(Manifest, PolicyChecks) {
  struct Case {
    const char* what;
    std::vector<ChunkId> chunks;
    const char* text;  // nullptr: accepted
  };
  // The text tells which check refused. A lone chunk of 8 MiB + 1 needs two chunks by its sum, so
  // the count check answers before the length check. In "oversized last" the lengths sum to 16
  // MiB, two chunks are right, and only the length check can refuse it. In "overflow" the sum
  // fails before any count is taken.
  const Case cases[] = {
      {"empty", {}, nullptr},
      {"one full chunk", {chunk(CHUNK_LENGTH)}, nullptr},
      {"full and one byte", {chunk(CHUNK_LENGTH), chunk(1)}, nullptr},
      {"short then long", {chunk(CHUNK_LENGTH - 1), chunk(2)}, "invalid value: chunk length violates policy"},
      {"three summing to one chunk", {chunk(CHUNK_LENGTH - 2), chunk(1), chunk(1)},
       "invalid value: chunk count does not match length"},
      {"an empty chunk", {chunk(0)}, "invalid value: chunk count does not match length"},
      {"an empty last chunk", {chunk(CHUNK_LENGTH), chunk(0)}, "invalid value: chunk count does not match length"},
      {"an oversized chunk", {chunk(CHUNK_LENGTH + 1)}, "invalid value: chunk count does not match length"},
      {"oversized last", {chunk(CHUNK_LENGTH - 1), chunk(CHUNK_LENGTH + 1)},
       "invalid value: chunk length violates policy"},
      {"overflow", {chunk(UINT64_MAX), chunk(1)}, "limit exceeded: length overflow"},
  };
  for (const auto& c : cases) {
    auto m = Manifest::create(c.chunks);
    if (c.text == nullptr) {
      EXPECT_TRUE(m) << c.what;
    } else {
      // ASSERT rather than EXPECT, since the next line reads an error that exists only if create
      // refused.
      ASSERT_FALSE(m) << c.what;
      EXPECT_EQ(m.error().text(), c.text) << c.what;
    }
  }
}

TEST(Manifest, SegmentsOf128Chunks) {
  auto one = Manifest::create(full_chunks(128)).value().root();
  EXPECT_EQ(one.segments.size(), 1u);
  auto chunks = full_chunks(128);
  // One byte past 128 full chunks is the smallest content that needs a second segment.
  chunks.push_back(chunk(1));
  auto m = Manifest::create(chunks).value();
  auto two = m.root();
  ASSERT_EQ(two.segments.size(), 2u);
  EXPECT_EQ(two.segments[1], segment_id(2, std::span(chunks).subspan(128)));
  EXPECT_TRUE(two.holds(0, std::span(chunks).first(128)));
  EXPECT_TRUE(two.holds(1, std::span(chunks).subspan(128)));
  // A valid chunk list offered under the wrong index must fail, because the id at that index was
  // made from other chunks.
  EXPECT_FALSE(two.holds(1, std::span(chunks).first(128)));
  // Index 2 equals the number of segments, so holds answers false from its bound check without
  // reading past the vector.
  EXPECT_FALSE(two.holds(2, {}));
  EXPECT_EQ(two.segment_chunks(0), 128u);
  EXPECT_EQ(two.segment_chunks(1), 1u);
  EXPECT_EQ(two.segment_chunks(2), 0u);
  EXPECT_EQ(two.chunk_length(0), CHUNK_LENGTH);
  // Chunk 128 starts at 128 * 8 MiB = 1 GiB and the total is 1 GiB + 1, so one byte remains; index
  // 129 is past the end and gives 0.
  EXPECT_EQ(two.chunk_length(128), 1u);
  EXPECT_EQ(two.chunk_length(129), 0u);
  EXPECT_EQ(Root{}.segment_chunks(0), 0u);
  EXPECT_EQ(Root{}.chunk_length(0), 0u);
}

// A root record with the given fields, written field by field (in any order the caller likes).
std::vector<uint8_t> root_record(uint64_t version, uint64_t policy, uint64_t length, size_t segments,
                                 bool extra_field = false) {
  // Goes through the record writer and not Root::encode, which writes a fixed policy, so that
  // version, policy, length and segment count can contradict each other.
  cbor::Encoder e;
  e.record([&](cbor::RecordWriter& r) {
    r.uint(0, version);
    r.uint(1, policy);
    r.uint(2, length);
    r.field(3, [&](cbor::Encoder& f) {
      f.array(segments);
      // Zero digests will do: decode counts the segments but has no chunks to compare their ids
      // with.
      for (size_t i = 0; i < segments; ++i) f.bytes(Digest{}.bytes);
    });
    if (extra_field) r.uint(4, 0);
  });
  return std::move(e).finish();
}

TEST(Root, DecodeRefusals) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* text;
  };
  auto trailing = root_record(2, 1, 1, 1);
  trailing.push_back(0);
  // The head announces 31 bytes and the resize supplies exactly 31 zeros, so the refusal is for
  // the wrong length and not for truncated input.
  auto short_id = bytes_of("a4 00 02 01 01 02 01 03 81 58 1f");
  short_id.resize(short_id.size() + 31);
  // The version and policy cases use length 0 with no segments, which agree, so only the named
  // field is at fault. For 1 GiB + 1 the length needs 129 chunks and thus 2 segments, and 1 is
  // given.
  const Case cases[] = {
      {"version 0", root_record(0, 1, 0, 0), "unsupported format version 0"},
      {"version 1", root_record(1, 1, 0, 0), "unsupported format version 1"},
      {"version 3", root_record(3, 1, 0, 0), "manifest version 3 is newer than this build reads (2); upgrade it"},
      {"policy 0", root_record(2, 0, 0, 0), "invalid value: chunking policy"},
      {"policy 2", root_record(2, 2, 0, 0), "chunking policy code 2 is newer than this build reads (1); upgrade it"},
      {"field 4", root_record(2, 1, 0, 0, true), "record field 4 is newer than this build reads (3); upgrade it"},
      {"too few segments", root_record(2, 1, 1, 0), "invalid value: segment count does not match length"},
      {"too many segments", root_record(2, 1, 1, 2), "invalid value: segment count does not match length"},
      {"segments for 1 GiB + 1", root_record(2, 1, 128 * CHUNK_LENGTH + 1, 1),
       "invalid value: segment count does not match length"},
      {"trailing byte", trailing, "malformed encoding: trailing bytes"},
      {"short segment id", short_id, "malformed encoding: wrong byte length"},
      {"no field 3", bytes_of("a3 00 02 01 01 02 00"), "missing field 3"},
      {"no field 0", bytes_of("a3 01 01 02 00 03 80"), "missing field 0"},
      {"not a map", bytes_of("80"), "malformed encoding: unexpected item type"},
  };
  for (const auto& c : cases) {
    auto root = Root::from_canonical(c.bytes);
    ASSERT_FALSE(root) << c.what;
    EXPECT_EQ(root.error().text(), c.text) << c.what;
  }
  // The counterpart of the refused 1 GiB + 1 case: with 2 segments the same length is accepted.
  auto ok = Root::from_canonical(root_record(2, 1, 128 * CHUNK_LENGTH + 1, 2)).value();
  EXPECT_EQ(ok.segments.size(), 2u);
  EXPECT_EQ(ok.total_length, 128 * CHUNK_LENGTH + 1);
}

TEST(Chunks, DecodeRefusals) {
  // Puts the 32-byte string head and 32 zero bytes between the two parts, so a case spells out
  // only the items around the digest.
  auto with_digest = [](std::string head, std::string tail) {
    std::string d = head + " 58 20";
    for (int i = 0; i < 32; ++i) d += " 00";
    return d + " " + tail;
  };
  // Each list holds at most one faulty triple. The four-item triple is refused on its count,
  // before its items are read, and algorithm 0 is invalid while 2 is reported as newer.
  const std::pair<std::string, const char*> cases[] = {
      {with_digest("81 84 01", "01 00"), "4 items where this build reads 3; upgrade it"},
      {"81 82 01 00", "malformed encoding: wrong tuple length"},
      {with_digest("81 83 00", "01"), "invalid value: chunk algorithm"},
      {with_digest("81 83 02", "01"), "chunk algorithm code 2 is newer than this build reads (1); upgrade it"},
      {"81 83 01 41 00 01", "malformed encoding: wrong byte length"},
      {with_digest("81 83 01", "20"), "malformed encoding: unexpected item type"},
      {"a0", "malformed encoding: unexpected item type"},
  };
  for (const auto& [bytes, text] : cases) {
    auto chunks = cbor::decode(bytes_of(bytes), decode_chunks);
    ASSERT_FALSE(chunks) << bytes;
    EXPECT_EQ(chunks.error().text(), text) << bytes;
  }
  // The decoder does not apply the length policy.
  auto lax = cbor::decode(bytes_of(with_digest("82 83 01", "05 83 01 58 20" + std::string(
                                                                            " 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11"
                                                                            " 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11") +
                                                                        " 06")),
                          decode_chunks)
                 .value();
  // Manifest::create would refuse this list: 5 + 6 = 11 bytes need one chunk, not two.
  ASSERT_EQ(lax.size(), 2u);
  EXPECT_EQ(lax[0].length, 5u);
  EXPECT_EQ(lax[1].length, 6u);
  // The first digest is all zeros, so this shows that the second triple kept its own.
  EXPECT_EQ(lax[1].digest.bytes[0], 0x11);
}

// Yields `total` bytes of a pattern, at most `step` bytes a read.
struct PatternReader {
  uint64_t total;
  size_t step;
  // Also the position in the pattern, so the bytes depend on their offset and not on how the reads
  // were cut.
  uint64_t given = 0;
  int reads = 0;
  kest::Result<size_t> operator()(std::span<uint8_t> out) {
    ++reads;
    // With 5 bytes in steps of 3 the calls return 3, 2 and then 0, and that 0 is the end of input
    // chunk_reader waits for.
    const size_t n = std::min<uint64_t>({out.size(), step, total - given});
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>((given + i) * 7 + 3);
    given += n;
    return n;
  }
};

// Must use the same formula as PatternReader; `from` is an offset in the whole content, so a chunk
// can be rebuilt without the bytes before it.
std::vector<uint8_t> pattern(uint64_t from, uint64_t n) {
  std::vector<uint8_t> out(n);
  for (uint64_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>((from + i) * 7 + 3);
  return out;
}

TEST(ChunkReader, CutsAtChunkBoundariesWhateverTheReadSize) {
  // A step of 1 MiB divides a chunk evenly, while 3000001 does not: two reads reach 6000002 and
  // the third is cut to 2388606 by the end of the buffer. The totals sit on and just past chunk
  // boundaries.
  for (size_t step : {size_t{1} << 20, size_t{3000001}, size_t{CHUNK_LENGTH}}) {
    for (uint64_t total : {uint64_t{0}, uint64_t{1}, CHUNK_LENGTH, CHUNK_LENGTH + 1, 2 * CHUNK_LENGTH + 12345}) {
      PatternReader source{total, step};
      // ByteReader is a std::function and would copy the source; std::ref keeps the read count
      // visible in `source`.
      auto m = chunk_reader(std::ref(source)).value();
      EXPECT_EQ(m.total_length(), total);
      std::vector<ChunkId> expected;
      for (uint64_t at = 0; at < total; at += CHUNK_LENGTH)
        expected.push_back(ChunkId::of(pattern(at, std::min(CHUNK_LENGTH, total - at))));
      EXPECT_EQ(m.chunks(), expected) << total << " by " << step;
      if (total == 0) {
        // The first read returns 0 and ends the loop, so the source is not asked again after its
        // end.
        EXPECT_EQ(source.reads, 1);
      }
    }
  }
}

TEST(ChunkReader, ReaderErrorsComeBackUnchanged) {
  // Early (hashed on the caller's thread) and late (with hashing running beside the reads).
  for (int failing_call : {3, 20}) {
    int calls = 0;
    auto result = chunk_reader([&](std::span<uint8_t> out) -> kest::Result<size_t> {
      // The early return from chunk_reader destroys the pipeline, which stops and joins a running
      // helper before the result arrives here. The ninth read tops up the first chunk, so call 20
      // comes after the buffer has wrapped.
      if (++calls == failing_call) return kest::fail(kest::Error("disk on fire").set_errno(EIO));
      return std::min<size_t>(out.size(), 1000 * 1000);
    });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "disk on fire");
    // EIO must survive; a policy refusal would carry EINVAL instead.
    EXPECT_EQ(result.error().sys_errno(), EIO);
  }
}

TEST(ChunkReader, SmallReadsAcrossManyChunks) {
  // Reads of an odd size straddle chunk boundaries and the start of the helper.
  PatternReader source{3 * CHUNK_LENGTH + 5, 65537};
  // With reads of 65537 bytes, the 16th brings the total to 1048592 and passes the 1 MiB mark for
  // the helper. After 127 reads 65409 bytes of the first chunk are left, so the next read is cut
  // short there.
  auto m = chunk_reader(std::ref(source)).value();
  ASSERT_EQ(m.chunks().size(), 4u);
  EXPECT_EQ(m.chunks()[2], ChunkId::of(pattern(2 * CHUNK_LENGTH, CHUNK_LENGTH)));
  // The 5-byte tail never fills a chunk, so its id is added only once the end of input is known.
  EXPECT_EQ(m.chunks()[3], ChunkId::of(pattern(3 * CHUNK_LENGTH, 5)));
}

}  // namespace
}  // namespace ksfs_format::manifest
