/*
 * Turns a checked chunk list into segment ids, a root record and a content id, and reads the two
 * encodings back. Manifest::create admits a list only if it fits the chunking policy;
 * Manifest::root cuts it into runs of 128 and hashes each run's encoding, and Root::content_id
 * hashes the root's own encoding. Any change to the bytes written by encode_chunks or Root::encode
 * therefore changes ids. Root::decode sees no chunks and can only match the segment count to the
 * length; Root::holds later ties a chunk list to a root.
 */
#include "ksfs-format/manifest/manifest.h"

#include <algorithm>

#include "ksfs-format/hash/typed.h"

namespace ksfs_format::manifest {

namespace {

// Rounds up by adding the comparison's 0 or 1, so a length near the 64-bit maximum cannot wrap as
// it could if CHUNK_LENGTH - 1 were added first. A length of 8 MiB + 1 gives 1 + 1 = 2 chunks; 0
// gives 0.
uint64_t chunk_count_of(uint64_t total_length) {
  return total_length / CHUNK_LENGTH + (total_length % CHUNK_LENGTH != 0);
}

uint64_t segment_count_of(uint64_t chunk_count) {
  return chunk_count / SEGMENT_CHUNKS + (chunk_count % SEGMENT_CHUNKS != 0);
}

Result<ChunkId> decode_chunk(cbor::Decoder& d) {
  const uint64_t count = KSFS_TRY(d.container(4));
  // Extra items are reported as a newer format and missing ones as malformed, so a reader of the
  // error knows when an upgrade would help.
  if (count > 3) return fail(Error::items_too_new(count, 3));
  if (count < 3) return fail(Error::malformed("wrong tuple length"));
  const uint64_t algorithm = KSFS_TRY(d.uint());
  if (algorithm == 0) return fail(Error::invalid("chunk algorithm"));
  if (algorithm > CHUNK_ALGORITHM) return fail(Error::code_too_new("chunk algorithm", algorithm, CHUNK_ALGORITHM));
  ChunkId chunk;
  chunk.digest.bytes = KSFS_TRY(d.fixed<32>());
  // Any length is accepted here; the length policy is applied by Manifest::create.
  chunk.length = KSFS_TRY(d.uint());
  d.leave();
  return chunk;
}

}  // namespace

ChunkId ChunkId::of(std::span<const uint8_t> bytes) { return ChunkId{Digest::of_bytes(bytes), bytes.size()}; }

void encode_chunks(cbor::Encoder& e, std::span<const ChunkId> chunks) {
  e.array(chunks.size());
  for (const auto& chunk : chunks) {
    e.array(3);
    e.uint(CHUNK_ALGORITHM);
    e.bytes(chunk.digest.bytes);
    e.uint(chunk.length);
  }
}

Result<std::vector<ChunkId>> decode_chunks(cbor::Decoder& d) { return d.array(decode_chunk); }

Digest segment_id(uint32_t version, std::span<const ChunkId> chunks) {
  cbor::Encoder e;
  encode_chunks(e, chunks);
  return hash::typed(hash::HashDomain::ContentSegment, version, e.buffer());
}

void Root::encode(cbor::Encoder& e) const {
  e.record([&](cbor::RecordWriter& r) {
    r.uint(0, version);
    // Root has no policy field, so the constant is written; decode refuses every other value,
    // which keeps the round trip exact.
    r.uint(1, CHUNKING_POLICY);
    r.uint(2, total_length);
    r.field(3, [&](cbor::Encoder& f) {
      f.array(segments.size());
      for (const auto& segment : segments) f.bytes(segment.bytes);
    });
  });
}

std::vector<uint8_t> Root::canonical_bytes() const {
  cbor::Encoder e;
  encode(e);
  return std::move(e).finish();
}

Result<Root> Root::decode(cbor::Decoder& d) {
  auto record = KSFS_TRY(d.strict_record());
  Root root;
  const uint64_t version = KSFS_TRY(record.required_uint(0));
  if (version < MANIFEST_VERSION) return fail(Error::unsupported_version(version));
  if (version > MANIFEST_VERSION) return fail(Error::format_too_new(Format::Manifest, version, MANIFEST_VERSION));
  // The two checks above leave one possible value, so the constant replaces the 64-bit one without
  // a narrowing conversion.
  root.version = MANIFEST_VERSION;
  const uint64_t policy = KSFS_TRY(record.required_uint(1));
  if (policy == 0) return fail(Error::invalid("chunking policy"));
  if (policy > CHUNKING_POLICY) return fail(Error::code_too_new("chunking policy", policy, CHUNKING_POLICY));
  root.total_length = KSFS_TRY(record.required_uint(2));
  root.segments = KSFS_TRY(record.required(3, [](cbor::Decoder& f) {
    return f.array([](cbor::Decoder& g) -> Result<Digest> { return Digest{KSFS_TRY(g.fixed<32>())}; });
  }));
  KSFS_TRY(record.end());
  // A length of 1 GiB + 1 means 129 chunks and so 2 segments. Holding this equality lets holds
  // bound its index by segments.size() and segment_chunks by the length, with the same result.
  if (root.segments.size() != segment_count_of(chunk_count_of(root.total_length)))
    return fail(Error::invalid("segment count does not match length"));
  return root;
}

Result<Root> Root::from_canonical(std::span<const uint8_t> bytes) { return cbor::decode(bytes, Root::decode); }

Digest Root::content_id() const {
  return hash::typed(hash::HashDomain::ContentManifest, version, canonical_bytes());
}

uint64_t Root::segment_chunks(uint64_t i) const {
  const uint64_t chunks = chunk_count_of(total_length);
  // Must come before the subtraction, which would wrap for an index past the end. With 129 chunks,
  // segment 1 gives min(129 - 128, 128) = 1.
  if (i >= segment_count_of(chunks)) return 0;
  return std::min(chunks - SEGMENT_CHUNKS * i, SEGMENT_CHUNKS);
}

uint64_t Root::chunk_length(uint64_t i) const {
  if (i >= chunk_count_of(total_length)) return 0;
  return std::min(total_length - CHUNK_LENGTH * i, CHUNK_LENGTH);
}

bool Root::holds(uint64_t i, std::span<const ChunkId> chunks) const {
  return i < segments.size() && segments[i] == segment_id(version, chunks);
}

Result<Manifest> Manifest::create(std::vector<ChunkId> chunks) {
  uint64_t sum = 0;
  // A wrapped sum could look like a short, valid length, so overflow is refused before the sum is
  // used.
  for (const auto& chunk : chunks)
    if (__builtin_add_overflow(sum, chunk.length, &sum)) return fail(Error::limit("length overflow"));
  if (chunks.size() != chunk_count_of(sum)) return fail(Error::invalid("chunk count does not match length"));
  for (size_t i = 0; i < chunks.size(); ++i) {
    const bool last = i + 1 == chunks.size();
    const uint64_t length = chunks[i].length;
    // The count alone does not settle the lengths: 8 MiB - 1 followed by 2 sums to 8 MiB + 1,
    // which does need two chunks, yet the first is not full.
    if (last ? (length == 0 || length > CHUNK_LENGTH) : length != CHUNK_LENGTH)
      return fail(Error::invalid("chunk length violates policy"));
  }
  Manifest m;
  m.chunks_ = std::move(chunks);
  m.total_length_ = sum;
  return m;
}

Root Manifest::root() const {
  Root root;
  root.total_length = total_length_;
  // Empty content skips the loop and yields a root without segments, matching a segment count of 0
  // in decode.
  for (size_t start = 0; start < chunks_.size(); start += SEGMENT_CHUNKS) {
    const size_t count = std::min<size_t>(SEGMENT_CHUNKS, chunks_.size() - start);
    root.segments.push_back(segment_id(MANIFEST_VERSION, std::span(chunks_).subspan(start, count)));
  }
  return root;
}

}  // namespace ksfs_format::manifest
