// Content manifests: content cut into 8 MiB chunks named by their SHA-256, grouped in
// segments of 128 chunks named by typed hashes of their chunk lists, and a small root
// record whose typed hash is the content id. Pure values; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ksfs-format/cbor/decoder.h"
#include "ksfs-format/cbor/encoder.h"
#include "ksfs-format/error.h"
#include "ksfs-format/hash/digest.h"

namespace ksfs_format::manifest {

using hash::Digest;

// Chunking policy 1, the only one.
inline constexpr uint64_t CHUNK_LENGTH = 8 * 1024 * 1024;
inline constexpr uint64_t SEGMENT_CHUNKS = 128;
inline constexpr uint32_t MANIFEST_VERSION = 2;
inline constexpr uint64_t CHUNKING_POLICY = 1;
// Chunk algorithm 1: SHA-256 of the chunk's bytes.
inline constexpr uint64_t CHUNK_ALGORITHM = 1;

struct ChunkId {
  Digest digest;
  uint64_t length = 0;

  static ChunkId of(std::span<const uint8_t> bytes);
  friend bool operator==(const ChunkId&, const ChunkId&) = default;
};

// The chunk list: an array of [algorithm 1, 32-byte digest, length] triples.
void encode_chunks(cbor::Encoder& e, std::span<const ChunkId> chunks);
Result<std::vector<ChunkId>> decode_chunks(cbor::Decoder& d);
// The typed hash (ContentSegment, version) of the chunk list encoding.
Digest segment_id(uint32_t version, std::span<const ChunkId> chunks);

struct Root {
  std::vector<Digest> segments;
  uint32_t version = MANIFEST_VERSION;
  uint64_t total_length = 0;

  void encode(cbor::Encoder& e) const;
  std::vector<uint8_t> canonical_bytes() const;
  static Result<Root> decode(cbor::Decoder& d);
  // The whole input as one root; trailing bytes are refused.
  static Result<Root> from_canonical(std::span<const uint8_t> bytes);
  Digest content_id() const;
  // Chunks in segment i: min(max(C - 128 i, 0), 128).
  uint64_t segment_chunks(uint64_t i) const;
  // Length of chunk i: min(max(total_length - 8 MiB i, 0), 8 MiB).
  uint64_t chunk_length(uint64_t i) const;
  // True when segment i exists and its id is the segment id of `chunks`.
  bool holds(uint64_t i, std::span<const ChunkId> chunks) const;

  friend bool operator==(const Root&, const Root&) = default;
};

// A chunk list that satisfies the chunking policy; made only by Manifest::create.
class Manifest {
 public:
  // `Manifest::new`: checks the list against the policy.
  static Result<Manifest> create(std::vector<ChunkId> chunks);

  const std::vector<ChunkId>& chunks() const { return chunks_; }
  uint64_t total_length() const { return total_length_; }
  Root root() const;
  Digest content_id() const { return root().content_id(); }

  friend bool operator==(const Manifest&, const Manifest&) = default;

 private:
  Manifest() = default;
  std::vector<ChunkId> chunks_;
  uint64_t total_length_ = 0;
};

}  // namespace ksfs_format::manifest
