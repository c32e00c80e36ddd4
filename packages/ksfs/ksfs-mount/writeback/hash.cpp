// Hashing a captured generation into its content manifest.
#include <algorithm>
#include <cstring>

#include "ksfs-format/manifest/chunk_reader.h"
#include "writeback/writeback.h"

namespace ksfs_mount::writeback {

namespace {

using ksfs_format::manifest::ChunkId;
using ksfs_format::manifest::Manifest;
using Code = ::grpc::StatusCode;

constexpr uint64_t kChunk = ksfs_format::manifest::CHUNK_LENGTH;
constexpr uint64_t kMostRead = 1'048'576;

// Reads one generation's spool file from the start, at most 1 MiB a call. A store
// failure is kept here and stands for the reader's error.
struct Spool {
  store::Store& store;
  store::Captured generation;
  uint64_t position = 0;
  // The reader's error carries only text, so the store's own error is kept here for `hash` to
  // return.
  std::optional<store::Error> failure;

  kest::Result<size_t> read(std::span<uint8_t> buffer) {
    // `position` grows by at most what is left, so the subtraction cannot wrap.
    const uint64_t n = std::min<uint64_t>({buffer.size(), generation.length - position, kMostRead});
    // Zero bytes tell the reader that the generation has ended.
    if (n == 0) return size_t{0};
    auto bytes = store.read_range(generation.ino, generation.generation, position, n);
    if (!bytes) {
      failure = bytes.error();
      return kest::unexpected(kest::Error(bytes.error().display()));
    }
    // A short read is a failure, because the manifest must cover exactly the captured length.
    if (bytes->size() != n) {
      failure = store::Error(store::IoError::unexpected_end());
      return kest::unexpected(kest::Error(failure->display()));
    }
    std::memcpy(buffer.data(), bytes->data(), n);
    position += n;
    return static_cast<size_t>(n);
  }
};

Status hashing(std::string_view text) { return own(Code::INTERNAL, "hashing: " + std::string(text)); }

}  // namespace

// With a base, only chunks that may have changed are read and hashed; without one the whole spool
// file is read. Both ways end in one manifest, which is encoded and handed to the store.
Result<void> Writeback::hash(const store::Captured& generation) {
  const uint64_t length = generation.length;
  // Rounds up: length 0 gives no chunks, `kChunk` gives one and `kChunk` + 1 gives two.
  const uint64_t count = (length + kChunk - 1) / kChunk;
  std::optional<Manifest> manifest;
  if (auto base = store_->hash_base(generation.ino, generation.generation)) {
    std::vector<ChunkId> chunks;
    for (uint64_t i = 0; i < count; ++i) {
      if (auto same = base->unchanged(i, length)) {
        chunks.push_back(*same);
        continue;
      }
      // The last chunk may be short: with length `kChunk` + 1, chunk 1 has size 1.
      const uint64_t size = std::min(length - i * kChunk, kChunk);
      auto bytes = store_->read_range(generation.ino, generation.generation, i * kChunk, size);
      if (!bytes) return fail(bytes.error());
      if (bytes->size() != size) return fail(store::Error(store::IoError::unexpected_end()));
      chunks.push_back(ChunkId::of(*bytes));
    }
    auto made = Manifest::create(std::move(chunks));
    if (!made) return fail(hashing(made.error().message()));
    manifest = std::move(*made);
  } else {
    Spool spool{*store_, generation};
    auto made = ksfs_format::manifest::chunk_reader([&spool](std::span<uint8_t> buffer) { return spool.read(buffer); });
    if (!made) {
      // Asked first, so that a failed read is returned as a store error and not as an INTERNAL
      // "hashing: ..." status.
      if (spool.failure) return fail(*spool.failure);
      return fail(hashing(made.error().message()));
    }
    manifest = std::move(*made);
  }

  v1::ContentManifest encoded;
  encoded.set_total_length(manifest->total_length());
  for (const auto& chunk : manifest->chunks()) {
    auto* ref = encoded.add_chunks();
    ref->set_digest(chunk.digest.to_hex());
    ref->set_length(chunk.length);
  }
  std::string body;
  if (!encoded.SerializeToString(&body)) return fail(hashing("the manifest does not encode"));
  // A view into `body`, which must stay alive and unchanged until `hashed` returns.
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  auto stored = store_->hashed(generation.ino, generation.generation, bytes, manifest->chunks());
  if (!stored) return fail(stored.error());
  return {};
}

}  // namespace ksfs_mount::writeback
