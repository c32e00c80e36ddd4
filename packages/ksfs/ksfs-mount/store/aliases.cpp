/*
 * Keeps a forward map from alias to target and a reverse map from target to its aliases in step.
 * No empty set may stay in the reverse map, because aliased() tests only whether the key exists.
 */
#include "store/aliases.h"

namespace ksfs_mount::store {

void Aliases::insert(uint64_t alias, uint64_t ino, std::filesystem::path spool) {
  // `spool` is passed as a copy, so it is still whole for the move below when the alias already
  // exists.
  auto [it, inserted] = by_alias_.try_emplace(alias, ino, spool);
  if (!inserted) {
    unlink(alias, it->second.first);
    it->second = {ino, std::move(spool)};
  }
  by_target_[ino].insert(alias);
}

std::optional<uint64_t> Aliases::target(uint64_t alias) const {
  auto it = by_alias_.find(alias);
  if (it == by_alias_.end()) return std::nullopt;
  return it->second.first;
}

const std::filesystem::path* Aliases::spool(uint64_t alias) const {
  auto it = by_alias_.find(alias);
  return it == by_alias_.end() ? nullptr : &it->second.second;
}

void Aliases::remove(uint64_t alias) {
  auto it = by_alias_.find(alias);
  if (it == by_alias_.end()) return;
  // Needs the target from the forward entry, so it comes before the erase.
  unlink(alias, it->second.first);
  by_alias_.erase(it);
}

void Aliases::unlink(uint64_t alias, uint64_t ino) {
  auto it = by_target_.find(ino);
  if (it == by_target_.end()) return;
  it->second.erase(alias);
  if (it->second.empty()) by_target_.erase(it);
}

}  // namespace ksfs_mount::store
