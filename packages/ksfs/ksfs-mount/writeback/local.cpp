// Settling without the service: work that need not or cannot be published any more,
// and intents whose folder's create was refused.
#include <map>
#include <set>

#include "writeback/writeback.h"

namespace ksfs_mount::writeback {

namespace {

using store::Op;
using store::Phase;

// Work in the phases `ready` and `reclaimable` is left alone here.
bool unsettled_phase(Phase phase) { return phase != Phase::ready && phase != Phase::reclaimable; }

// An inode without any binding entry is not counted, only one whose entry has an empty node id.
bool unbound_item(const std::map<uint64_t, store::Binding>& bindings, uint64_t ino) {
  auto b = bindings.find(ino);
  return b != bindings.end() && b->second.node_id.empty();
}

}  // namespace

// Settles one item, or one group of removed creations, and returns true at once. The lists passed
// in are then out of date, so the caller must load them again before the next call. False means
// nothing was left to settle here.
Result<bool> Writeback::settle_locally(const std::vector<store::Outstanding>& captures,
                                       const std::vector<store::Intent>& intents,
                                       const std::map<uint64_t, store::Binding>& bindings,
                                       const store::Deferral& deferral) {
  // Inodes whose create is still waiting. An empty node id means a refused create only for inodes
  // outside this set.
  std::set<uint64_t> creates;
  for (const auto& i : intents)
    if (i.op == Op::Create) creates.insert(i.ino);

  // Creations refused for quota and removed since go, with what was created inside them.
  std::set<uint64_t> starving;
  {
    // Held only while the keys are copied, so the store calls below run without it.
    std::lock_guard lock(starved_mutex);
    for (const auto& [key, entry] : starved)
      if (key.second == 0) starving.insert(key.first);
  }
  if (!starving.empty()) {
    std::map<uint64_t, const store::Intent*> removed_creates;
    for (const auto& i : intents)
      if (i.op == Op::Create && i.unlinked) removed_creates[i.ino] = &i;
    std::set<uint64_t> gone;
    for (const auto& [ino, create] : removed_creates) gone.insert(ino);
    // Starts from all removed creations and shrinks until nothing changes. With "d" starving and
    // "f" made inside it, both stay; a removed folder that neither starves nor lies in one that
    // does falls out in the first round, and its contents in the next.
    for (;;) {
      std::set<uint64_t> next;
      for (uint64_t ino : gone) {
        const auto* create = removed_creates.at(ino);
        if (starving.contains(ino) || (create->parent && gone.contains(*create->parent))) next.insert(ino);
      }
      // An item with a capture in a batch is taken out, and what depends on it follows in the next
      // round.
      for (const auto& c : captures)
        if (c.generation.batch) next.erase(c.generation.ino);
      if (next == gone) break;
      gone = std::move(next);
    }
    if (!gone.empty()) {
      // Captures go before intents: if a drop fails, the creates are still there for a later call
      // to find the group again.
      for (const auto& c : captures) {
        const auto& g = c.generation;
        if (!gone.contains(g.ino) || !unsettled_phase(g.phase)) continue;
        if (auto dropped = store_->drop_capture(g.ino, g.generation, std::nullopt); !dropped)
          return fail(dropped.error());
      }
      std::vector<store::Intent> forgotten;
      for (const auto& i : intents)
        if (gone.contains(i.ino)) forgotten.push_back(i);
      if (auto forgot = store_->forget_intents(forgotten); !forgot) return fail(forgot.error());
      return true;
    }
  }

  for (const Unit& u : units(captures, intents)) {
    if (u.batch()) continue;
    if (const auto* i = u.intent()) {
      // A change made after the removal, say removal 5 and change 6, has nothing left to act on.
      // An earlier change is not settled by this.
      if ((i->op == Op::Mode || i->op == Op::Mtime) && i->unlinked && *i->unlinked < i->seq) {
        if (auto settled = store_->settle_intent(*i, std::nullopt, false, 0); !settled) return fail(settled.error());
        return true;
      }
      // A waiting create has no node yet, so it must not reach the check for refused creates.
      if (i->op == Op::Create) continue;
      if (!creates.contains(i->ino) && unbound_item(bindings, i->ino)) {
        if (auto rejected = store_->reject_intent(*i, "its create was refused"); !rejected)
          return fail(rejected.error());
        return true;
      }
      continue;
    }
    const auto& c = *u.capture();
    const auto& g = c.generation;
    if (!unsettled_phase(g.phase)) continue;
    if (c.unlinked_seq && *c.unlinked_seq < g.seq) {
      const uint64_t unlinking = *c.unlinked_seq;
      const bool pending = std::any_of(intents.begin(), intents.end(), [&](const auto& i) { return i.seq == unlinking; });
      // The removal must be out first: with removal 5 and a write captured at 7, the write stays
      // while intent 5 is held or pending.
      if (deferral.held(unlinking) || pending) continue;
      if (auto dropped = store_->drop_capture(g.ino, g.generation, std::nullopt); !dropped)
        return fail(dropped.error());
      return true;
    }
    if (!creates.contains(g.ino) && unbound_item(bindings, g.ino)) {
      if (auto rejected = store_->reject(g.ino, g.generation, "its create was refused"); !rejected)
        return fail(rejected.error());
      return true;
    }
  }
  return false;
}

// True when a given folder has no node and no create waiting that could still give it one. Folders
// not given are skipped.
Result<bool> Writeback::orphaned(std::optional<uint64_t> first, std::optional<uint64_t> second,
                                 const std::vector<store::Intent>& intents) {
  for (const auto dir : {first, second}) {
    if (!dir) continue;
    auto bound = store_->binding(*dir);
    if (!bound) return fail(bound.error());
    if (*bound && !(*bound)->node_id.empty()) continue;
    const bool pending = std::any_of(intents.begin(), intents.end(),
                                     [&](const auto& i) { return i.op == Op::Create && i.ino == *dir; });
    if (!pending) return true;
  }
  return false;
}

}  // namespace ksfs_mount::writeback
