/*
 * Decides whether an inode's newest local generation still stands for the file by weighing it
 * against the item row and the cached entry. `captured` and `shown_admission` both rely on
 * `current`, and `shown_admission` falls back to `selected` when the item names no usable
 * admission.
 */
#include "store/namespace/local_bytes.h"

#include "store/namespace/view.h"

namespace ksfs_mount::store::view {

Result<bool> current(Reads& reads, uint64_t ino, const NewestGeneration& newest) {
  if (newest.phase != Phase::ready) return true;
  auto node = STORE_TRY(node_of(reads, ino));
  if (!node) return true;
  if (newest.conflicted) return false;
  if (auto item = STORE_TRY(reads.item(ino)); item && (!newest.admission_id || item->admission_id != *newest.admission_id))
    return false;
  auto entry = STORE_TRY(reads.cached(node->first, node->second));
  if (!entry) return true;
  if (entry->admission_id == newest.admission_id) return true;
  // A cached entry with another admission wins once it was read at or past the generation's
  // sequence. With repo_seq 10, listed_seq 7 and after_seq 9 the local bytes stay; with after_seq
  // 10 they give way.
  return newest.repo_seq && std::max(entry->listed_seq, entry->after_seq) < *newest.repo_seq;
}

Result<std::optional<std::pair<uint64_t, uint64_t>>> captured(Reads& reads, uint64_t ino) {
  auto newest = STORE_TRY(reads.newest(ino));
  if (!newest || !STORE_TRY(current(reads, ino, *newest)))
    return std::optional<std::pair<uint64_t, uint64_t>>();
  return std::optional(std::make_pair(newest->generation, newest->length));
}

Result<std::optional<std::string>> shown_admission(Reads& reads, uint64_t ino, bool has_work) {
  auto item = STORE_TRY(reads.item(ino));
  if (!item) return selected(reads, ino);
  if (item->kind != 1) return std::optional<std::string>();
  std::optional<std::string> candidate;
  if (!item->admission_id.empty()) candidate = item->admission_id.str();
  if (has_work || reads.is_dirty(ino)) return candidate ? candidate : STORE_TRY(selected(reads, ino));
  auto newest = STORE_TRY(reads.newest(ino));
  if (!newest) return selected(reads, ino);
  if (candidate && STORE_TRY(current(reads, ino, *newest))) return candidate;
  return selected(reads, ino);
}

}  // namespace ksfs_mount::store::view
