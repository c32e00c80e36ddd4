// The warm road of a read: slices of verified chunk files copied straight into the
// caller's buffer on its own thread, with no task, no pool and no copy in between, or
// handed over as slices of those files mapped into memory, for a reply sent from them.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <thread>

#include "base/files/fd.h"
#include "read/reader.h"
#include "read/slice.h"
#include "store/digest.h"

namespace ksfs_mount::read {

using namespace std::chrono_literals;


bool Reader::vouched_now(const Chunk& chunk) {
  if (vouched(chunk.digest)) return true;
  auto parsed = store::parse_digest(chunk.digest);
  if (!parsed) return false;
  auto recorded = store_->chunk_vouched(*parsed, chunk.length);
  if (!recorded || !*recorded) return false;
  record_use(chunk.digest);
  return true;
}

std::optional<std::vector<Reader::CachedPiece>> Reader::plan_cached(Handle& handle, uint64_t offset, uint64_t size) {
  std::vector<CachedPiece> pieces;
  // Chunks this run has not verified yet are looked up in the store with the source let
  // go, so that the other reads of the handle go on meanwhile; then the read starts over.
  std::vector<Chunk> unknown;
  for (int round = 0; pieces.empty(); ++round) {
    for (const auto& chunk : unknown)
      if (!vouched_now(chunk)) return std::nullopt;
    if (round == 2) return std::nullopt;
    unknown.clear();
    // Another read holds the source only for its bookkeeping: wait a little for it
    // rather than take the task road.
    auto locked = handle.source_lock().try_lock();
    for (int tries = 0; !locked && tries < 64; ++tries) {
      std::this_thread::yield();
      locked = handle.source_lock().try_lock();
    }
    if (!locked) return std::nullopt;
    auto& source = handle.source();
    if (!source || !std::holds_alternative<Handle::Remote>(*source)) return std::nullopt;
    Bound* bound = std::get<Handle::Remote>(*source).bound.get();
    if (bound == nullptr || size == 0) return pieces;
    const auto& ends = *bound->ends;
    const uint64_t end = offset > std::numeric_limits<uint64_t>::max() - size ? std::numeric_limits<uint64_t>::max()
                                                                              : offset + size;
    const size_t count = bound->count();
    const size_t first = static_cast<size_t>(std::upper_bound(ends.begin(), ends.end(), offset) - ends.begin());
    if (first >= count) return pieces;
    const size_t last =
        std::min(count - 1, static_cast<size_t>(std::lower_bound(ends.begin(), ends.end(), end) - ends.begin()));
    // The chunks of the read must be verified files; so must those that the read-ahead
    // would fetch next (or be on their way), so that a reader taking this road never
    // runs ahead of the read-ahead.
    const size_t reach = std::min<size_t>(count, last + 1 + most_ahead());
    for (size_t i = first; i < reach; ++i) {
      const Chunk& chunk = (*bound->chunks)[i];
      if (i > last && fetching_->contains(chunk.digest)) continue;
      if (!vouched(chunk.digest)) unknown.push_back(chunk);
    }
    // A jump to the last chunk has the second one fetched too.
    if (last >= 2 && last + 1 == count && bound->last_end && bound->jump_start == 0) {
      const Chunk& second = (*bound->chunks)[1];
      if (!fetching_->contains(second.digest) && !vouched(second.digest)) unknown.push_back(second);
    }
    if (!unknown.empty()) continue;
    if (bound->ahead_epoch != ahead_epoch()) {
      bound->ahead_to = 0;
      bound->ahead_epoch = ahead_epoch();
    }
    (void)window(*bound, offset, end, last);
    pieces.reserve(last - first + 1);
    for (size_t i = first; i <= last; ++i) {
      const auto [chunk_start, chunk_end] = bound->span(i);
      CachedPiece piece;
      piece.digest = (*bound->chunks)[i].digest;
      piece.from = offset > chunk_start ? offset - chunk_start : 0;
      piece.to = std::min(chunk_end, end) - chunk_start;
      piece.at = static_cast<size_t>(chunk_start + piece.from - offset);
      pieces.push_back(std::move(piece));
    }
    if (first == 0) {
      // A prefetched first chunk that a read used is no longer speculative.
      std::lock_guard guard(first_mutex_);
      pieces.front().kept = first_chunks_.take(pieces.front().digest);
    }
  }
  return pieces;
}

void Reader::note_cached_uses(const std::vector<CachedPiece>& pieces) {
  // A use is recorded once a minute at most, as on the task road.
  const Instant at = now();
  for (const auto& piece : pieces) {
    bool touch = false;
    {
      std::lock_guard guard(uses_->mutex);
      auto found = uses_->at.find(piece.digest);
      touch = found != uses_->at.end() && at - found->second >= 60s;
    }
    if (touch) record_use(piece.digest);
  }
}

std::optional<size_t> Reader::read_cached(Handle& handle, uint64_t offset, std::span<uint8_t> out) {
  auto pieces = plan_cached(handle, offset, out.size());
  if (!pieces) return std::nullopt;
  size_t total = 0;
  for (const auto& piece : *pieces) {
    if (piece.kept && piece.kept->size() >= piece.to) {
      std::memcpy(out.data() + piece.at, piece.kept->data() + piece.from, piece.to - piece.from);
      total += piece.to - piece.from;
      continue;
    }
    auto parsed = store::parse_digest(piece.digest);
    if (!parsed) return std::nullopt;
    if (!read_slice(store::Store::chunk(store_->cache_dir(), *parsed), piece.from, piece.to - piece.from,
                    out.data() + piece.at))
      return std::nullopt;
    total += piece.to - piece.from;
  }
  note_cached_uses(*pieces);
  return total;
}

struct Reader::MappedChunk {
  const uint8_t* bytes = nullptr;
  uint64_t length = 0;
  store::ChunkFile identity;
  MappedChunk() = default;
  MappedChunk(const MappedChunk&) = delete;
  MappedChunk& operator=(const MappedChunk&) = delete;
  ~MappedChunk() {
    if (bytes != nullptr) ::munmap(const_cast<uint8_t*>(bytes), length);
  }
};

std::shared_ptr<const Reader::MappedChunk> Reader::mapped(const std::string& digest, uint64_t length) {
  auto parsed = store::parse_digest(digest);
  if (!parsed) return nullptr;
  const auto path = store::Store::chunk(store_->cache_dir(), *parsed);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return nullptr;
  const auto now_named = store::ChunkFile::of(st);
  const Instant at = now();
  std::vector<KeptMapping> gone;  // unmapped once the lock is let go
  // Mappings unused for kMappedIdle go: a file read through holds no chunk mapped (and
  // resident) once its reads have moved on.
  const auto let_idle_go = [&] {
    for (auto it = mapped_.begin(); it != mapped_.end();) {
      if (at - it->used < kMappedIdle) {
        ++it;
        continue;
      }
      gone.push_back(std::move(*it));
      it = mapped_.erase(it);
    }
  };
  {
    std::lock_guard lock(mapped_mutex_);
    let_idle_go();
    for (auto it = mapped_.begin(); it != mapped_.end(); ++it) {
      if (it->digest != digest) continue;
      if (it->chunk->identity == now_named && it->chunk->length >= length) {
        it->used = at;
        auto found = it->chunk;
        std::rotate(it, it + 1, mapped_.end());  // now the most recent
        return found;
      }
      gone.push_back(std::move(*it));
      mapped_.erase(it);  // the path names another file now
      break;
    }
  }
  kest::files::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd || ::fstat(fd.get(), &st) != 0 || static_cast<uint64_t>(st.st_size) < length || st.st_size == 0)
    return nullptr;
  auto chunk = std::make_shared<MappedChunk>();
  void* mapping = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED | MAP_POPULATE, fd.get(), 0);
  if (mapping == MAP_FAILED) return nullptr;
  chunk->bytes = static_cast<const uint8_t*>(mapping);
  chunk->length = static_cast<uint64_t>(st.st_size);
  chunk->identity = store::ChunkFile::of(st);
  std::shared_ptr<const MappedChunk> shared = std::move(chunk);
  std::lock_guard lock(mapped_mutex_);
  let_idle_go();
  // One mapping a chunk: another thread's of the same file goes.
  for (auto it = mapped_.begin(); it != mapped_.end();) {
    if (it->digest != digest) {
      ++it;
      continue;
    }
    gone.push_back(std::move(*it));
    it = mapped_.erase(it);
  }
  // A few kept mapped, the oldest let go first: at most 16, and at most 24 MiB of mapped
  // (and resident) chunk files in all, so that a long read does not hold its chunks.
  constexpr size_t kMostMapped = 16;
  constexpr uint64_t kMostMappedBytes = uint64_t{24} << 20;
  uint64_t held = shared->length;
  for (const auto& entry : mapped_) held += entry.chunk->length;
  while (!mapped_.empty() && (mapped_.size() >= kMostMapped || held > kMostMappedBytes)) {
    held -= mapped_.front().chunk->length;
    gone.push_back(std::move(mapped_.front()));
    mapped_.erase(mapped_.begin());
  }
  mapped_.push_back({digest, shared, at});
  return shared;
}

void Reader::let_mapping_go(const std::shared_ptr<const MappedChunk>& chunk) {
  std::shared_ptr<const MappedChunk> gone;  // unmapped once the lock is let go, if last
  std::lock_guard lock(mapped_mutex_);
  for (auto it = mapped_.begin(); it != mapped_.end(); ++it) {
    if (it->chunk != chunk) continue;
    gone = std::move(it->chunk);
    mapped_.erase(it);
    break;
  }
}

bool Reader::kept_mapped(const std::string& digest) {
  std::lock_guard lock(mapped_mutex_);
  return std::any_of(mapped_.begin(), mapped_.end(), [&](const auto& entry) { return entry.digest == digest; });
}

std::optional<Reader::CachedView> Reader::view_cached(Handle& handle, uint64_t offset, uint64_t size) {
  auto pieces = plan_cached(handle, offset, size);
  if (!pieces) return std::nullopt;
  CachedView view;
  view.pieces.reserve(pieces->size());
  view.held.reserve(pieces->size());
  view.copies.reserve(pieces->size());
  for (const auto& piece : *pieces) {
    const uint64_t count = piece.to - piece.from;
    if (piece.kept && piece.kept->size() >= piece.to) {
      view.pieces.emplace_back(piece.kept->data() + piece.from, count);
      view.size += count;
      view.kept.push_back(piece.kept);
      continue;
    }
    // A small slice of a chunk not mapped now is read into the view: mapping a file and
    // letting the mapping go again costs more than the copy.
    if (count < kCopiedSlice && !kept_mapped(piece.digest)) {
      auto parsed = store::parse_digest(piece.digest);
      if (!parsed) return std::nullopt;
      auto& copy = view.copies.emplace_back(std::make_unique_for_overwrite<uint8_t[]>(count));
      if (count != 0 && !read_slice(store::Store::chunk(store_->cache_dir(), *parsed), piece.from, count, copy.get()))
        return std::nullopt;
      view.pieces.emplace_back(copy.get(), count);
      view.size += count;
      continue;
    }
    auto chunk = mapped(piece.digest, piece.to);
    if (!chunk) return std::nullopt;
    view.pieces.emplace_back(chunk->bytes + piece.from, piece.to - piece.from);
    view.size += piece.to - piece.from;
    if (piece.from > 0 && piece.to >= chunk->length && chunk->length >= kPassedChunk) let_mapping_go(chunk);
    view.held.push_back(std::move(chunk));
  }
  note_cached_uses(*pieces);
  return view;
}

}  // namespace ksfs_mount::read
