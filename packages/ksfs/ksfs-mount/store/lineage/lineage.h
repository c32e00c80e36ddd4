// The write lineage of a store's files, in memory only: which 8 MiB chunks writes touched
// and where truncations cut each working copy since the generation it started from, the
// record each capture closed, and the chunk list of each file's newest hashed
// generation, so that hashing a new generation reuses the digests of untouched chunks.
// A cache of knowledge: whatever it lacks makes the hash read every chunk. Any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "ksfs-format/manifest/manifest.h"

namespace ksfs_mount::store::lineage {

using ksfs_format::manifest::ChunkId;
using Chunks = std::shared_ptr<const std::vector<ChunkId>>;

inline constexpr uint64_t kChunk = ksfs_format::manifest::CHUNK_LENGTH;
inline constexpr size_t kMostOpen = 65'536;
inline constexpr size_t kMostCaptured = 4'096;
inline constexpr size_t kMostBases = 256;

// What happened to a file's bytes since generation `since`.
struct Changes {
  std::optional<uint64_t> cut;  // every chunk at this index or above may differ
  uint64_t since = 0;
  std::set<uint64_t> written;

  // Merges `later` into these changes; `since` stays.
  void after(const Changes& later);
  friend bool operator==(const Changes&, const Changes&) = default;
};

// What the hash of one generation may reuse: the changes since the base generation and
// that generation's chunks.
struct HashBase {
  Changes changes;
  Chunks chunks;

  // The base's chunk at `index` when nothing touched it and the generation of `length`
  // bytes still holds it whole; none otherwise.
  std::optional<ChunkId> unchanged(uint64_t index, uint64_t length) const;
};

struct Inner {
  std::map<uint64_t, Changes> open;
  std::map<std::pair<uint64_t, uint64_t>, Changes> captured;
  std::map<uint64_t, std::pair<uint64_t, Chunks>> bases;
};

// The chunk list stored for (inode, generation), read from the store when the lineage
// holds none; none when there is no usable one.
using StoredChunks = std::function<std::optional<std::vector<ChunkId>>(uint64_t ino, uint64_t generation)>;

class Lineages {
 public:
  void started(uint64_t ino, std::optional<uint64_t> generation);
  void forget(uint64_t ino);
  void wrote(uint64_t ino, uint64_t offset, uint64_t length);
  void cut(uint64_t ino, uint64_t offset);
  void captured(uint64_t ino, uint64_t generation, bool keep);
  void hashed(uint64_t ino, uint64_t generation, std::vector<ChunkId> chunks);
  // The base for hashing the captured generation, nearest recorded generation first;
  // `stored` is asked without the mutex held.
  std::optional<HashBase> base(uint64_t ino, uint64_t generation, const StoredChunks& stored);

  // A copy of the state, for tests.
  Inner state();

 private:
  std::mutex mutex_;
  Inner inner_;
};

}  // namespace ksfs_mount::store::lineage
