/*
 * Tracks which chunks of a file may differ from an earlier generation, so that a hash can reuse
 * digests. Writes and cuts collect in an inode's open record, a capture files that record under
 * its generation, and a finished hash leaves its chunk list as the new base. To hash a captured
 * generation, the records are merged backwards until one starts at a generation whose chunk list
 * can be had. One mutex guards all the maps, and a full map is simply emptied.
 */
#include "store/lineage/lineage.h"

namespace ksfs_mount::store::lineage {

// The lower cut wins: after cuts at chunks 5 and 2, everything from 2 up may differ, even if the
// file has grown again.
void Changes::after(const Changes& later) {
  written.insert(later.written.begin(), later.written.end());
  if (!cut)
    cut = later.cut;
  else if (later.cut)
    cut = std::min(*cut, *later.cut);
}

// Only whole chunks qualify: at a length of 20 MiB, 20 / 8 gives 2, so indexes 0 and 1 can pass
// and the partial chunk 2 cannot.
std::optional<ChunkId> HashBase::unchanged(uint64_t index, uint64_t length) const {
  if (!chunks || index >= chunks->size()) return std::nullopt;
  const ChunkId& chunk = (*chunks)[index];
  if (chunk.length != kChunk) return std::nullopt;
  if (changes.written.contains(index)) return std::nullopt;
  // (index + 1) chunks must fit in the length, without overflow.
  if (index + 1 > length / kChunk) return std::nullopt;
  if (changes.cut && index >= *changes.cut) return std::nullopt;
  return chunk;
}

void Lineages::started(uint64_t ino, std::optional<uint64_t> generation) {
  std::lock_guard guard(mutex_);
  if (inner_.open.size() >= kMostOpen) inner_.open.clear();
  if (generation)
    inner_.open.insert_or_assign(ino, Changes{std::nullopt, *generation, {}});
  else
    inner_.open.erase(ino);
}

void Lineages::forget(uint64_t ino) {
  std::lock_guard guard(mutex_);
  inner_.open.erase(ino);
}

void Lineages::wrote(uint64_t ino, uint64_t offset, uint64_t length) {
  if (length == 0) return;
  std::lock_guard guard(mutex_);
  auto it = inner_.open.find(ino);
  if (it == inner_.open.end()) return;
  // Stops at the largest offset instead of wrapping round. The early return for zero length keeps
  // `length - 1` from wrapping.
  const uint64_t last = offset > ~uint64_t{0} - (length - 1) ? ~uint64_t{0} : offset + length - 1;
  // A write touches a handful of chunks; a huge range is inserted index by index too,
  // bounded by the file system's largest offset in practice.
  for (uint64_t index = offset / kChunk;; ++index) {
    it->second.written.insert(index);
    if (index == last / kChunk) break;
  }
}

void Lineages::cut(uint64_t ino, uint64_t offset) {
  std::lock_guard guard(mutex_);
  auto it = inner_.open.find(ino);
  if (it == inner_.open.end()) return;
  // Rounds down, so a cut inside a chunk marks that chunk too, while a cut at exactly 8 MiB gives
  // 1 and spares chunk 0.
  const uint64_t index = offset / kChunk;
  it->second.cut = it->second.cut ? std::min(*it->second.cut, index) : index;
}

void Lineages::captured(uint64_t ino, uint64_t generation, bool keep) {
  std::lock_guard guard(mutex_);
  if (auto node = inner_.open.extract(ino)) {
    if (inner_.captured.size() >= kMostCaptured) inner_.captured.clear();
    inner_.captured.insert_or_assign(std::pair(ino, generation), std::move(node.mapped()));
  }
  // The working copy lives on from this generation, so it gets an empty record even if none was
  // open before.
  if (keep) inner_.open.insert_or_assign(ino, Changes{std::nullopt, generation, {}});
}

void Lineages::hashed(uint64_t ino, uint64_t generation, std::vector<ChunkId> chunks) {
  std::lock_guard guard(mutex_);
  auto base = inner_.bases.find(ino);
  if (base != inner_.bases.end() && base->second.first > generation) return;
  // Records up to this generation are no longer needed; later ones stay, as their chain can end at
  // the new base.
  for (auto it = inner_.captured.lower_bound({ino, 0});
       it != inner_.captured.end() && it->first.first == ino && it->first.second <= generation;)
    it = inner_.captured.erase(it);
  if (chunks.size() >= 2) {
    if (inner_.bases.size() >= kMostBases && !inner_.bases.contains(ino)) inner_.bases.clear();
    inner_.bases.insert_or_assign(
        ino, std::pair(generation, std::make_shared<const std::vector<ChunkId>>(std::move(chunks))));
  } else {
    inner_.bases.erase(ino);
  }
}

std::optional<HashBase> Lineages::base(uint64_t ino, uint64_t generation, const StoredChunks& stored) {
  std::vector<std::pair<Changes, Chunks>> candidates;
  {
    std::lock_guard guard(mutex_);
    auto record = inner_.captured.find({ino, generation});
    if (record == inner_.captured.end()) return std::nullopt;
    Changes current = record->second;
    for (;;) {
      Chunks list;
      auto base = inner_.bases.find(ino);
      if (base != inner_.bases.end() && base->second.first == current.since) list = base->second.second;
      candidates.emplace_back(current, list);
      auto earlier = inner_.captured.find({ino, current.since});
      // Every record starts from an older generation, so the walk ends.
      if (earlier == inner_.captured.end() || current.since >= generation) break;
      // The older record absorbs the newer, so `since` moves back. If 6 since 5 wrote chunk 2 and
      // 5 since 4 wrote chunk 0, the result is {0, 2} since 4.
      Changes merged = earlier->second;
      merged.after(current);
      current = std::move(merged);
    }
  }
  for (auto& [changes, list] : candidates) {
    if (list) return HashBase{std::move(changes), std::move(list)};
    if (!stored) continue;
    auto chunks = stored(ino, changes.since);
    if (!chunks) continue;
    return HashBase{std::move(changes), std::make_shared<const std::vector<ChunkId>>(std::move(*chunks))};
  }
  return std::nullopt;
}

Inner Lineages::state() {
  std::lock_guard guard(mutex_);
  return inner_;
}

}  // namespace ksfs_mount::store::lineage
