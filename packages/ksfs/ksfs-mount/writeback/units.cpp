/*
 * Merges captures and intents into one sequence and decides which units of a pass must wait.
 * Blocked collects what each held-back unit touches through add, and holds tests later units
 * against it. Deferred is built once from the deletes still inside their settle window; off then
 * answers for the unit itself and needed_by for the deletes it depends on. Names are compared by
 * their folded key throughout.
 */
#include "writeback/units.h"

#include <algorithm>

#include "ksfs-format/name/name.h"

namespace ksfs_mount::writeback {

using store::Op;

store::Member Unit::member() const {
  if (intent()) return store::Member{store::Member::IntentSeq{intent()->seq}};
  const auto& g = capture()->generation;
  return store::Member{store::Member::Generation{g.ino, g.generation, g.length}};
}

std::vector<Unit> units(const std::vector<store::Outstanding>& captures, const std::vector<store::Intent>& intents) {
  // The units point into both input vectors, which must outlive them unchanged. On equal sequences
  // the stable sort keeps captures before intents.
  std::vector<Unit> out;
  for (const auto& c : captures) out.push_back(Unit{&c});
  for (const auto& i : intents) out.push_back(Unit{&i});
  std::stable_sort(out.begin(), out.end(), [](const Unit& a, const Unit& b) { return a.seq() < b.seq(); });
  return out;
}

std::vector<store::Member> members(const std::vector<store::Outstanding>& captures,
                                   const std::vector<store::Intent>& intents, int64_t batch) {
  std::vector<store::Member> out;
  for (const Unit& u : units(captures, intents))
    if (u.batch() == batch) out.push_back(u.member());
  return out;
}

namespace {
// Spellings that fold alike share a key, so "Straße" and "STRASSE" collide here.
std::string key_of(const std::string& name) { return ksfs_format::name::comparison_key(name); }
}  // namespace

void Blocked::add(const Unit& unit, bool is_dir) {
  // Every added unit leaves its inode here, so an empty `inodes_` means that nothing is held back;
  // empty and holds rely on that.
  inodes_.insert(unit.ino());
  const store::Intent* i = unit.intent();
  if (!i) return;
  if (i->replaced) inodes_.insert(*i->replaced);
  // A move records both its old and its new place, each as a directory and as a name in it.
  if (i->parent && i->name) {
    dirs_.insert(*i->parent);
    names_.insert({*i->parent, key_of(*i->name)});
  }
  if (i->to_parent && i->to_name) {
    dirs_.insert(*i->to_parent);
    names_.insert({*i->to_parent, key_of(*i->to_name)});
  }
  if (i->op == Op::Move && is_dir) dir_moved_ = true;
  if (i->op == Op::Delete || i->op == Op::Move) removed_ = true;
}

bool Blocked::holds(const Unit& unit, bool is_dir) const {
  if (inodes_.empty()) return false;
  const store::Intent* i = unit.intent();
  // A capture depends on its own inode only; names and directories do not matter to it.
  if (!i) return inodes_.contains(unit.ino());
  auto in = [&](std::optional<uint64_t> x) { return x && inodes_.contains(*x); };
  if (in(i->ino) || in(i->replaced) || in(i->parent) || in(i->to_parent)) return true;
  // A directory cannot go before held work on the entries in it: a held delete of a child in 8
  // also holds the delete of 8. A move that replaces a directory is tested the same way.
  if (i->op == Op::Delete && dirs_.contains(i->ino)) return true;
  if (i->op == Op::Move && i->replaced && dirs_.contains(*i->replaced)) return true;
  if (i->parent && i->name && names_.contains({*i->parent, key_of(*i->name)})) return true;
  if (i->to_parent && i->to_name && names_.contains({*i->to_parent, key_of(*i->to_name)})) return true;
  // The sets know direct parents only, so a held directory move keeps back every later create and
  // move, wherever it is.
  if (dir_moved_ && (i->op == Op::Create || i->op == Op::Move)) return true;
  if (is_dir && removed_ && i->op == Op::Move) return true;
  return false;
}

Deferred::Deferred(const store::Deferral& deferral, const std::vector<store::Intent>& intents) {
  for (const auto& i : intents) {
    if (i.op != Op::Delete || !i.settle_ns) continue;
    // Deferred while the settle time is ahead by at most one window: with a window of 3 s, 2 s
    // ahead counts and 4 s does not.
    if (!(deferral.now_ns < *i.settle_ns && *i.settle_ns - deferral.now_ns <= deferral.settle_ns)) continue;
    seqs_.insert(i.seq);
    // try_emplace keeps the first delete of a name. With intents in sequence order that is the
    // lowest, so the later `<` tests miss no earlier delete.
    if (i.parent && i.name) names_.try_emplace({*i.parent, key_of(*i.name)}, i.seq);
    if (i.parent) dirs_.try_emplace(*i.parent, i.seq);
  }
}

Deferred::Answer Deferred::off(const Unit& unit, const store::Deferral& deferral) const {
  auto by_unlink = [&](std::optional<uint64_t> u, uint64_t seq) {
    // Only an unlink that precedes the unit can make it wait; a held one is reported as held even
    // if it is also deferred.
    if (!u || !(*u < seq)) return Answer::free;
    if (deferral.held(*u)) return Answer::held;
    return seqs_.contains(*u) ? Answer::deferred : Answer::free;
  };
  const store::Intent* i = unit.intent();
  if (!i) return by_unlink(unit.unlinked(), unit.seq());
  if (seqs_.contains(i->seq)) return Answer::deferred;
  if (i->op == Op::Mode || i->op == Op::Mtime) return by_unlink(i->unlinked, i->seq);
  return Answer::free;
}

Deferred::Answer Deferred::name_test(std::optional<uint64_t> parent, const std::optional<std::string>& name,
                                     uint64_t seq, const store::Deferral& deferral) const {
  if (!parent || !name) return Answer::free;
  if (deferral.held_name(*parent, *name, seq)) return Answer::held;
  auto found = names_.find({*parent, key_of(*name)});
  return found != names_.end() && found->second < seq ? Answer::deferred : Answer::free;
}

Deferred::Answer Deferred::needed_by(const Unit& unit, const store::Deferral& deferral) const {
  const store::Intent* i = unit.intent();
  if (!i) return Answer::free;
  auto in_dir = [&](uint64_t dir) -> std::optional<Answer> {
    if (deferral.holds_dir(dir, i->seq)) return Answer::held;
    auto found = dirs_.find(dir);
    if (found != dirs_.end() && found->second < i->seq) return Answer::deferred;
    return std::nullopt;
  };
  switch (i->op) {
    case Op::Create:
      return name_test(i->parent, i->name, i->seq, deferral);
    case Op::Move: {
      const Answer r = name_test(i->to_parent, i->to_name, i->seq, deferral);
      // A move may wait for its target name and for the directory it replaces. Held wins over
      // deferred: a deferred name with a held directory gives held.
      std::optional<Answer> d = i->replaced ? in_dir(*i->replaced) : std::nullopt;
      if (!d) return r;
      if (r == Answer::free) return *d;
      return std::max(r, *d) == Answer::free ? Answer::free
             : (r == Answer::held || *d == Answer::held) ? Answer::held
                                                         : Answer::deferred;
    }
    case Op::Delete:
      return in_dir(i->ino).value_or(Answer::free);
    default:
      return Answer::free;
  }
}

}  // namespace ksfs_mount::writeback
