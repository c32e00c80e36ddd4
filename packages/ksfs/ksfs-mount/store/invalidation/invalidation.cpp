/*
 * Numbers each batch of invalidations and keeps a bounded history of them, so that callers can ask
 * whether something was invalidated after a marker they took earlier. Both questions pass their
 * own match to since, which walks back from the newest entry. A marker older than the history gets
 * the answer yes.
 */
#include "store/invalidation/invalidation.h"

#include <optional>

#include "ksfs-format/name/name.h"

namespace ksfs_mount::store {

std::string debug(const Invalidation& invalidation) {
  struct Render {
    std::string operator()(const Invalidation::Entry& e) const {
      return "Entry { parent: " + std::to_string(e.parent) + ", name: \"" + e.name + "\" }";
    }
    std::string operator()(const Invalidation::Inode& i) const {
      return "Inode { ino: " + std::to_string(i.ino) + ", whole: " + (i.whole ? "true" : "false") + " }";
    }
    std::string operator()(const Invalidation::All&) const { return "All"; }
  };
  return std::visit(Render{}, invalidation.value);
}

// An empty batch also uses up a number, though it adds nothing to the history.
uint64_t Sent::record(const std::vector<Invalidation>& batch) {
  std::lock_guard guard(mutex_);
  const uint64_t number = ++sequence_;
  for (const auto& invalidation : batch) history_.emplace_back(number, invalidation);
  while (history_.size() > kHistory) {
    // A batch can be dropped in part, and its number then counts as forgotten while its remaining
    // entries stay.
    forgotten_ = history_.front().first;
    history_.pop_front();
  }
  return number;
}

uint64_t Sent::sequence() const {
  std::lock_guard guard(mutex_);
  return sequence_;
}

uint64_t Sent::forgotten() const {
  std::lock_guard guard(mutex_);
  return forgotten_;
}

template <class Match>
bool Sent::since(uint64_t marker, Match&& match) const {
  std::lock_guard guard(mutex_);
  if (marker == sequence_) return false;
  // A marker equal to forgotten_ can still be answered, because every later batch is held in full.
  if (marker < forgotten_) return true;
  // Numbers never fall towards the back, so the walk can stop at the first entry not after the
  // marker.
  for (auto it = history_.rbegin(); it != history_.rend() && it->first > marker; ++it)
    if (match(it->second)) return true;
  return false;
}

bool Sent::sent_since(uint64_t marker, uint64_t ino) const {
  return since(marker, [&](const Invalidation& x) {
    if (std::holds_alternative<Invalidation::All>(x.value)) return true;
    const auto* inode = std::get_if<Invalidation::Inode>(&x.value);
    return inode && inode->ino == ino;
  });
}

bool Sent::invalidated_since(uint64_t marker, uint64_t parent, std::string_view name, uint64_t ino) const {
  // Computed at most once and reused for the later entries of the walk.
  std::optional<std::string> fold;
  return since(marker, [&](const Invalidation& x) {
    if (std::holds_alternative<Invalidation::All>(x.value)) return true;
    if (const auto* inode = std::get_if<Invalidation::Inode>(&x.value)) return inode->ino == ino;
    const auto& entry = std::get<Invalidation::Entry>(x.value);
    if (entry.parent != parent) return false;
    if (!fold) fold = ksfs_format::name::comparison_key(name);
    return ksfs_format::name::comparison_key(entry.name) == *fold;
  });
}

}  // namespace ksfs_mount::store
