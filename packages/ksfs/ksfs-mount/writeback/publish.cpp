// Ordered publishing: the plan of the next edit batch, the publishing pass, sending a
// frozen batch and settling its answer.
#include <algorithm>

#include "ksfs-format/name/name.h"
#include "remote/recognisers.h"
#include "writeback/blocking.h"
#include "writeback/writeback.h"

namespace ksfs_mount::writeback {

namespace {

using store::Op;
using store::Phase;
using Code = ::grpc::StatusCode;
using namespace std::chrono_literals;

// Only this many units from the head of the list are searched for young file creates; later ones
// are not held for their age.
constexpr size_t kRecentCreates = 4000;
constexpr size_t kMostUnits = 1000;
// Applied twice: plan() stops a batch at this many inline contents, and send() checks it again
// while filling them in.
constexpr size_t kMostInline = 64;
// Covers the encoded edits plus the inline contents they will carry. The first unit of a batch is
// exempt in plan(), so one large edit cannot block the queue.
constexpr uint64_t kMostBytes = 1'048'576;
// Sums the parts of stored uploads in a batch; an upload of more than kCheckedParts parts adds
// nothing to the sum.
constexpr uint64_t kMostParts = 1024;
// Age is measured from the first planning pass that saw the create, not from the create itself.
constexpr nanoseconds kYoung = 250ms;

// An inode whose node the service has not given yet.
struct NoNode {
  // plan() reads this result as "hold the unit back" and does not use the number.
  uint64_t ino;
};

using Built = std::variant<v1::Edit, NoNode, Error>;

// An inode with no binding and one whose binding has an empty node id give the same answer: no
// node yet.
std::optional<std::string> node_of(const std::map<uint64_t, store::Binding>& bindings, uint64_t ino) {
  auto found = bindings.find(ino);
  if (found == bindings.end() || found->second.node_id.empty()) return std::nullopt;
  return found->second.node_id;
}

// Builds the edit for one capture. A create planned earlier in the same batch takes precedence
// over the binding, and the file is then named by its place among the batch's creates.
Built write_edit(const store::Outstanding& capture, const store::Binding& binding,
                 const std::map<uint64_t, uint32_t>& created) {
  const auto& g = capture.generation;
  v1::Edit edit;
  auto* write = edit.mutable_write_file();
  if (auto index = created.find(g.ino); index != created.end())
    write->mutable_node()->set_created_index(index->second);
  else if (binding.node_id.empty())
    return NoNode{g.ino};
  else
    write->mutable_node()->set_node_id(binding.node_id);
  write->set_observed_admission_id(binding.admission_id);
  write->set_mtime_ns(g.mtime_ns);
  // A stored capture names its upload. Any other carries its manifest, and send() adds the inline
  // bytes later, so they are not part of the frozen body.
  if (g.phase == Phase::stored) {
    write->set_upload_id(g.admission_id ? g.admission_id->str() : std::string());
  } else {
    v1::ContentManifest manifest;
    if (g.manifest) {
      const auto bytes = g.manifest->view();
      // Bytes that do not parse end the whole plan with an error instead of holding the unit.
      if (!manifest.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
        return Error(own(Code::INTERNAL, "stored manifest: the bytes are not a content manifest"));
    }
    *write->mutable_manifest() = std::move(manifest);
  }
  return edit;
}

// Builds the edit for one intent. Inodes are named in two ways: ref() may point to a create of
// this batch, while text() needs a node id the service has already given. If either finds none,
// the half-built edit is dropped and NoNode returned.
Built intent_edit(const store::Intent& i, const std::map<uint64_t, store::Binding>& bindings,
                  const std::map<uint64_t, uint32_t>& created) {
  std::optional<NoNode> missing;
  auto ref = [&](std::optional<uint64_t> ino, v1::NodeRef* out) {
    if (!ino) return;
    // The batch's own creates are looked up first, since their bindings may have no node id yet.
    if (auto index = created.find(*ino); index != created.end()) {
      out->set_created_index(index->second);
    } else if (auto node = node_of(bindings, *ino)) {
      out->set_node_id(*node);
    } else if (!missing) {
      // Keeps the first inode without a node; one is enough to hold the unit.
      missing = NoNode{*ino};
    }
  };
  // For fields that are plain strings and cannot hold a created index. A delete of something
  // created in the same batch therefore waits until that create is settled.
  auto text = [&](std::optional<uint64_t> ino) -> std::string {
    if (!ino) return {};
    if (auto node = node_of(bindings, *ino)) return *node;
    if (!missing) missing = NoNode{*ino};
    return {};
  };
  const std::string name = i.name.value_or(""), to_name = i.to_name.value_or("");
  v1::Edit edit;
  switch (i.op) {
    case Op::Create:
      if (i.kind.type == store::Kind::Directory) {
        auto* e = edit.mutable_create_directory();
        ref(i.parent, e->mutable_parent());
        e->set_name(name);
        e->set_mode(i.mode);
        e->set_mtime_ns(i.mtime_ns);
      } else if (i.kind.type == store::Kind::Symlink) {
        auto* e = edit.mutable_create_symlink();
        ref(i.parent, e->mutable_parent());
        e->set_name(name);
        e->set_target(i.kind.target);
        e->set_mtime_ns(i.mtime_ns);
      } else {
        auto* e = edit.mutable_create_file();
        ref(i.parent, e->mutable_parent());
        e->set_name(name);
        e->set_mode(i.mode);
        e->set_mtime_ns(i.mtime_ns);
      }
      break;
    case Op::Delete: {
      auto* e = edit.mutable_delete_();
      e->set_node_id(text(i.ino));
      e->set_parent_id(text(i.parent));
      e->set_name(name);
      e->set_recursive(false);
      // The admission the intent recorded as shown, or an empty string when it recorded none.
      e->set_expected_admission_id(i.shown.value_or(""));
      break;
    }
    case Op::Move: {
      auto* e = edit.mutable_move();
      ref(i.ino, e->mutable_node());
      // The source parent goes by node id, while the moved node and the target parent may be
      // creates of this batch. A move out of a directory that is still being created therefore
      // waits.
      e->set_from_parent_id(text(i.parent));
      e->set_from_name(name);
      ref(i.to_parent, e->mutable_to_parent());
      e->set_to_name(to_name);
      // Set only for a move that replaces something; that node must already have an id too.
      if (i.replaced) e->set_replace_node_id(text(i.replaced));
      e->set_replace_expected_admission_id(i.shown.value_or(""));
      break;
    }
    case Op::Mode: {
      auto* e = edit.mutable_set_mode();
      ref(i.ino, e->mutable_node());
      e->set_mode(i.mode);
      break;
    }
    case Op::Mtime: {
      auto* e = edit.mutable_set_mtime();
      ref(i.ino, e->mutable_node());
      e->set_mtime_ns(i.mtime_ns);
      break;
    }
  }
  if (missing) return *missing;
  return edit;
}

bool is_create(const v1::Edit& e) {
  return e.has_create_directory() || e.has_create_file() || e.has_create_symlink();
}

}  // namespace

// Members and edits are matched by position everywhere below, so a difference in count must stop
// the work before an answer is credited to the wrong member.
Result<void> paired(size_t members, const v1::ApplyEditsRequest& request) {
  if (static_cast<size_t>(request.edits_size()) == members) return {};
  return fail(store::Error(store::IoError::other("a frozen request of " + std::to_string(request.edits_size()) +
                                                 " edits has " + std::to_string(members) + " members")));
}

// Walks the units in order and collects the next batch. A held unit is skipped and joins
// `blocked`, so later units that do not depend on it can still go; a limit, a change of repository
// or a frozen unit ends the walk. An empty plan with `stop` set tells publish() to send that
// frozen batch first.
Result<Plan> Writeback::plan(const std::vector<Unit>& list, const std::vector<store::Outstanding>& captures,
                             const std::map<uint64_t, store::Binding>& bindings, bool wait) {
  // The lowest sequence number per inode among captures still on their way; ready and reclaimable
  // ones no longer hold anything back.
  std::map<uint64_t, uint64_t> earliest;
  std::set<uint64_t> captured;
  for (const auto& c : captures) {
    const auto& g = c.generation;
    if (g.phase == Phase::ready || g.phase == Phase::reclaimable) continue;
    auto [it, fresh] = earliest.try_emplace(g.ino, g.seq);
    if (!fresh) it->second = std::min(it->second, g.seq);
  }
  // Unlike `earliest`, this takes captures in every phase: a create whose file has a capture is
  // not held for its content.
  for (const auto& c : captures) captured.insert(c.generation.ino);
  // Cleared for each plan and raised again below if a create is held for its age, so it describes
  // the latest plan.
  soon.store(false);
  const Instant at = now();
  std::map<uint64_t, Instant> recent;
  {
    std::lock_guard lock(first_seen_mutex);
    // Rebuilt from scratch each time, which drops creates that have left the queue or gained
    // content. Without `wait` it ends up empty, so nothing is held for its age.
    std::map<uint64_t, Instant> next;
    if (wait) {
      for (size_t n = 0; n < std::min(kRecentCreates, list.size()); ++n) {
        const store::Intent* i = list[n].intent();
        if (!i || i->op != Op::Create || i->kind.type != store::Kind::File || captured.contains(i->ino)) continue;
        auto known = first_seen.find(i->seq);
        // A create seen before keeps its first time; restarting it on each pass could hold the
        // file for ever.
        next[i->seq] = known != first_seen.end() ? known->second : at;
      }
    }
    first_seen = next;
    // The walk below uses this private copy, so the mutex is not held during planning.
    recent = std::move(next);
  }

  Plan out;
  Blocked blocked;
  std::map<uint64_t, uint32_t> created;
  std::string repo;
  uint64_t bytes = 0, parts = 0;
  size_t inline_count = 0;
  for (const Unit& u : list) {
    auto bound = bindings.find(u.ino());
    if (bound == bindings.end()) return fail(Error::unbound(u.ino()));
    const store::Binding& b = bound->second;
    const bool is_dir = b.kind == 2;
    // The repository is fixed by the first unit accepted, not by the first one looked at; held
    // units do not settle it.
    if (out.units.empty()) repo = b.repo_id;
    if (b.repo_id != repo) break;
    // Units behind a frozen batch may not overtake it. If some were already planned ahead of it,
    // those go first and the frozen batch comes up in a later plan.
    if (u.batch()) {
      out.stop = *u.batch();
      break;
    }
    if (out.units.size() >= kMostUnits) break;
    // A solo unit shares a batch with nothing: it ends a batch already begun, and once it is the
    // first member nothing joins it.
    if (!out.units.empty() && (u.solo() || out.units.front().solo())) break;

    bool hold = false;
    const store::Intent* i = u.intent();
    const store::Outstanding* c = u.capture();
    if (i) {
      auto young = recent.find(i->seq);
      // A create first seen 100 ms ago is held; at 250 ms it goes. Raising `soon` tells publish()
      // that something is merely waiting for time to pass.
      if (young != recent.end() && at - young->second < kYoung) {
        hold = true;
        soon.store(true);
      }
    }
    // Asks whether this unit depends on one already held in this walk.
    hold = hold || blocked.holds(u, is_dir);
    if (!hold) {
      // A change waits until earlier captures of its inode are through, even if they go in this
      // very batch. With a write at sequence 5 and a mode change at 6, the mode change waits for a
      // later plan; the write itself passes, since 5 is not below 5.
      auto first = earliest.find(u.ino());
      if (first != earliest.end() && first->second < u.seq()) hold = true;
      // The same rule for the file a move would replace: its earlier content must be through
      // before it is replaced.
      if (i && i->replaced) {
        auto replaced = earliest.find(*i->replaced);
        if (replaced != earliest.end() && replaced->second < u.seq()) hold = true;
      }
    }
    std::optional<v1::Edit> edit;
    if (!hold && c) {
      const auto& g = c->generation;
      // Held are a capture made after its file was unlinked, one still without a hash, and a
      // hashed one that must go by upload and is not stored yet.
      if ((c->unlinked_seq && *c->unlinked_seq < g.seq) || g.phase == Phase::local_ready ||
          (g.phase == Phase::hashed && uploads({g.ino, g.generation}, g.length))) {
        hold = true;
      } else {
        Built built = write_edit(*c, b, created);
        if (auto* e = std::get_if<Error>(&built)) return fail(std::move(*e));
        if (auto* e = std::get_if<v1::Edit>(&built)) edit = std::move(*e);
        else hold = true;
      }
    }
    if (!hold && i) {
      // A mode or time change made after the inode was unlinked is not sent from here.
      if ((i->op == Op::Mode || i->op == Op::Mtime) && i->unlinked && *i->unlinked < i->seq) {
        hold = true;
      } else {
        Built built = intent_edit(*i, bindings, created);
        if (auto* e = std::get_if<Error>(&built)) return fail(std::move(*e));
        if (auto* e = std::get_if<v1::Edit>(&built)) edit = std::move(*e);
        else hold = true;
      }
    }
    // Recording the hold is what keeps the order: without it, a later unit that builds on this one
    // could be sent ahead of it.
    if (hold) {
      blocked.add(u, is_dir);
      continue;
    }
    const bool is_inline = c && inline_length(c->generation.length) && c->generation.phase != Phase::stored;
    // The edit holds only the manifest at this point, so the inline length is added to count what
    // will really travel.
    uint64_t cost = edit->ByteSizeLong() + (is_inline ? c->generation.length : 0);
    uint64_t unit_parts = 0;
    if (c && c->generation.phase == Phase::stored) {
      // Rounds up, so a length one byte over kPart counts as two parts.
      const uint64_t n = (c->generation.length + kPart - 1) / kPart;
      unit_parts = n <= kCheckedParts ? n : 0;
    }
    // Tested before the unit is added, and it ends the walk instead of skipping the unit, so the
    // next batch starts exactly here.
    if (!out.units.empty() &&
        ((is_inline && inline_count >= kMostInline) || bytes + cost > kMostBytes || parts + unit_parts > kMostParts))
      break;
    // The right side of the assignment is evaluated before the map gains the entry, so the first
    // create gets 0. Only creates are counted: for create, create, write the second file has index
    // 1. settle() relies on the same numbering.
    if (i && i->op == Op::Create) created[i->ino] = static_cast<uint32_t>(created.size());
    bytes += cost;
    parts += unit_parts;
    if (is_inline) ++inline_count;
    // Units and edits grow together; position n in one belongs to position n in the other.
    out.units.push_back(u);
    out.edits.push_back(std::move(*edit));
  }
  return out;
}

// Filters the queue down to what may go now, then sends at most one batch successfully. True means
// the pass changed something and its snapshot is out of date; false means nothing could go. A
// repository whose refusal parks it is taken out of the list and the next one gets its turn.
kest::async::Task<Result<bool>> Writeback::publish(const std::vector<store::Outstanding>& captures,
                                                   const std::vector<store::Intent>& intents,
                                                   const std::map<uint64_t, store::Binding>& bindings,
                                                   const store::Deferral& deferral, bool wait, Starving selector) {
  {
    std::lock_guard lock(delete_due_mutex);
    delete_due = deferral.next_due(intents);
  }
  const Deferred deferred(deferral, intents);
  const Instant started = now();
  std::set<Key> starved_keys, held_back;
  {
    std::lock_guard lock(starved_mutex);
    std::set<uint64_t> named;
    for (const auto& i : intents) named.insert(i.ino);
    // A zero second half marks a create or move entry. It is dropped once no intent names that
    // inode any more; entries of captures stay.
    std::erase_if(starved, [&](const auto& e) { return e.first.second == 0 && !named.contains(e.first.first); });
    for (const auto& [key, entry] : starved) starved_keys.insert(key);
    held_back = starving(selector);
  }
  std::map<std::string, std::optional<Status>> parked_copy;
  {
    std::lock_guard lock(parked_mutex);
    // A park that has run out is kept with no status: its units may go again, while the entry
    // stays in parked_repos until the service answers or nothing of that repository is queued.
    for (const auto& [repo, p] : parked_repos)
      parked_copy[repo] = p.until > started ? std::optional<Status>(p.status) : std::nullopt;
  }

  auto repo_of = [&](const Unit& u) -> Result<std::string> {
    auto found = bindings.find(u.ino());
    if (found == bindings.end()) return fail(Error::unbound(u.ino()));
    return found->second.repo_id;
  };
  // Must give the same keys as send() uses when it calls starve() and fed(). Deletes, mode and
  // time changes have none, so they are not marked as starved themselves.
  auto key_of = [](const Unit& u) -> std::optional<Key> {
    if (const auto* c = u.capture()) return Key{c->generation.ino, c->generation.generation};
    const auto* i = u.intent();
    if (i->op == Op::Create || i->op == Op::Move) return Key{i->ino, 0};
    return std::nullopt;
  };

  std::vector<Unit> list;
  std::map<std::string, Blocked> blocked;
  // One flag per repository that has to stop: true when an unanswered delete hold stops it, false
  // when a deferral does. Only the first kind is reported through held_up.
  std::map<std::string, bool> flags;
  std::set<uint64_t> held_up;
  std::set<std::string> seen;
  std::set<std::string> waits;
  std::optional<Status> parked_refusal;
  for (const Unit& u : units(captures, intents)) {
    if (auto b = bindings.find(u.ino()); b != bindings.end()) waits.insert(b->second.repo_id);
    const bool frozen = u.batch().has_value();
    const bool is_dir = u.intent() && bindings.contains(u.ino()) && bindings.at(u.ino()).kind == 2;
    const auto key = key_of(u);
    const bool starved_unit = key && starved_keys.contains(*key);
    bool held = false;
    // Frozen units skip this, because their batch was fixed in an earlier step and has to be sent
    // whole.
    if (!frozen && (starved_unit || !blocked.empty())) {
      auto repo = repo_of(u);
      if (!repo) co_return fail(std::move(repo.error()));
      auto b = blocked.find(*repo);
      // The test comes before the add, so a starved unit does not block itself. If it is not in
      // held_back it may be tried again, while the units that depend on it stay behind.
      held = b != blocked.end() && b->second.holds(u, is_dir);
      if (starved_unit || held) blocked[*repo].add(u, is_dir);
    }
    if (!frozen && (held || (key && held_back.contains(*key)))) continue;
    if (const auto* c = u.capture()) {
      const auto& g = c->generation;
      // A local_ready capture stays in the list although plan() will hold it, so that what depends
      // on it is held as well. A hashed one awaiting upload is left out, but plan() still sees it
      // through `captures` and keeps later changes to that inode back.
      const bool goes = g.phase == Phase::local_ready || g.phase == Phase::stored ||
                        (g.phase == Phase::hashed && (!uploads({g.ino, g.generation}, g.length) || g.batch));
      if (!goes || !bindings.contains(g.ino)) continue;
    }
    if (!parked_copy.empty()) {
      auto repo = repo_of(u);
      if (!repo) co_return fail(std::move(repo.error()));
      // Noted even when the unit is skipped, because parks of repositories not noted here are
      // erased after the loop.
      seen.insert(*repo);
      if (auto p = parked_copy.find(*repo); p != parked_copy.end() && p->second) {
        if (!parked_refusal) parked_refusal = p->second;
        continue;
      }
    }
    // Deferred and held deletes are judged only for units not yet frozen; a frozen batch keeps its
    // members.
    if (frozen) {
      list.push_back(u);
      continue;
    }
    // A unit whose own intent an unanswered delete hold keeps waits as held, and so does
    // the rest of its repository; other repositories go on.
    if (u.intent() && deferral.held(u.seq())) {
      auto repo = repo_of(u);
      if (!repo) co_return fail(std::move(repo.error()));
      flags[*repo] = true;
      held_up.insert(u.seq());
      continue;
    }
    // First whether this unit itself is put off, then whether it needs something that is. The
    // first case skips just this unit, the second stops the rest of its repository.
    const auto off = deferred.off(u, deferral);
    if (off == Deferred::Answer::held) {
      held_up.insert(u.seq());
      continue;
    }
    if (off == Deferred::Answer::deferred) continue;
    const auto needed = deferred.needed_by(u, deferral);
    // The common path: with no flag set, the repository need not be looked up.
    if (needed == Deferred::Answer::free && flags.empty()) {
      list.push_back(u);
      continue;
    }
    auto repo = repo_of(u);
    if (!repo) co_return fail(std::move(repo.error()));
    // Once a repository is flagged, its later unfrozen units wait too, even those that are free
    // themselves, so they do not overtake the one that stopped.
    if (auto flag = flags.find(*repo); flag != flags.end()) {
      if (flag->second) held_up.insert(u.seq());
      continue;
    }
    if (needed == Deferred::Answer::deferred) {
      flags[*repo] = false;
      continue;
    }
    if (needed == Deferred::Answer::held) {
      flags[*repo] = true;
      held_up.insert(u.seq());
      continue;
    }
    list.push_back(u);
  }
  // Replaces the whole set, so units that are free again drop out of it.
  store().set_held_up(held_up);
  {
    std::lock_guard lock(restore_wait_mutex);
    restore_wait = std::move(waits);
  }
  if (!parked_copy.empty()) {
    std::lock_guard lock(parked_mutex);
    std::erase_if(parked_repos, [&](const auto& e) { return !seen.contains(e.first); });
  }
  // With nothing to send and no repository parked, there is nothing left for the quota hold to
  // wait on.
  if (list.empty() && !parked_refusal) {
    if (auto released = release_quota(); !released) co_return fail(std::move(released.error()));
  }

  // One batch from the head; a refusal that parks sets its repository aside.
  bool parked_now = false;
  // Each turn either leaves the function, breaks off, or removes at least the head's repository
  // from the list, so the loop ends.
  while (!list.empty()) {
    Result<bool> head = false;
    // A copy, because the erase at the end of the turn destroys the list's own element.
    const Unit first = list.front();
    std::vector<Unit> members;
    std::optional<int64_t> frozen_id = first.batch();
    if (const auto* i = first.intent(); i && !frozen_id) {
      const store::Intent intent = *i;
      // An intent inside a directory whose create was refused can never get a parent node. It is
      // rejected locally, and the pass ends because the intents read earlier no longer match the
      // store.
      auto asking = blocking_result([&] { return orphaned(intent.parent, intent.to_parent, intents); });
      auto orphan = co_await std::move(asking);
      if (!orphan) co_return fail(std::move(orphan.error()));
      if (*orphan) {
        auto rejecting = blocking([&] { return store_->reject_intent(intent, "its directory's create was refused"); });
        if (auto rejected = co_await std::move(rejecting); !rejected) co_return fail(std::move(rejected.error()));
        co_return true;
      }
    }
    Plan planned;
    if (!frozen_id) {
      auto made = plan(list, captures, bindings, wait);
      if (!made) co_return fail(std::move(made.error()));
      planned = std::move(*made);
      if (planned.units.empty()) {
        // Nothing planned and no frozen batch met: the remaining units are all held, so there is
        // nothing to do this time.
        if (!planned.stop) break;
        frozen_id = planned.stop;
      }
    }
    if (frozen_id) {
      // Collects the batch's members in queue order; send() pairs them with the stored edits by
      // position.
      for (const Unit& u : list)
        if (u.batch() == frozen_id) members.push_back(u);
      const int64_t id = *frozen_id;
      auto reading = blocking([this, id] { return store_->batch(id); });
      auto batch = co_await std::move(reading);
      if (!batch) co_return fail(std::move(batch.error()));
      // The units still name a batch that has no row. Freeing them lets a later pass plan them
      // anew.
      if (!*batch) {
        auto unfreezing = blocking([this, id] { return store_->unfreeze_batch(id, false); });
        auto unfrozen = co_await std::move(unfreezing);
        if (!unfrozen) co_return fail(std::move(unfrozen.error()));
        co_return true;
      }
      auto sending = send(std::move(**batch), std::move(members));
      auto sent = co_await std::move(sending);
      head = sent ? Result<bool>(true) : Result<bool>(fail(std::move(sent.error())));
    } else {
      // Freeze the planned batch, then send it.
      const store::Binding& b = bindings.at(planned.units.front().ino());
      auto asking = scope(b.workspace_id, b.repo_id);
      auto scoped = co_await std::move(asking);
      if (!scoped) {
        // A refusal here is kept in `head`, not returned at once, so it goes through the same
        // parking rules as a refused send.
        head = fail(std::move(scoped.error()));
      } else {
        v1::ApplyEditsRequest request;
        auto* context = request.mutable_context();
        context->mutable_repository()->set_workspace_id(b.workspace_id);
        context->mutable_repository()->set_repo_id(b.repo_id);
        context->set_branch_id(b.branch_id);
        context->set_integration(v1::INTEGRATION_POLICY_INTEGRATE);
        // The id is stored with the batch before the first send. A resend after a lost answer then
        // carries the same identity, and the outcome can be asked for under it.
        const std::string id = request_id();
        context->mutable_request()->set_retry_scope(*scoped);
        context->mutable_request()->set_request_id(id);
        for (auto& e : planned.edits) *request.add_edits() = e;
        // These bytes are what send() parses, now and on any resend. Inline contents are absent
        // from them and are read from the spool each time.
        std::string body;
        request.SerializeToString(&body);
        std::vector<store::Member> keys;
        store::PlannedOps ops;
        for (const Unit& u : planned.units) {
          keys.push_back(u.member());
          if (const auto* i = u.intent()) ops[i->seq] = i->op;
        }
        const std::vector<uint8_t> bytes(body.begin(), body.end());
        // The lambda holds references to locals of this coroutine; they stay valid because the job
        // is awaited before any of them goes away.
        auto freezing = blocking([&] { return store_->freeze_batch(keys, ops, *scoped, id, bytes); });
        auto frozen = co_await std::move(freezing);
        if (!frozen) co_return fail(std::move(frozen.error()));
        // The store froze nothing. If a planned unit turns out to be held by a delete by now,
        // another pass would gain nothing and the answer is false; otherwise it is true, so
        // planning can start over.
        if (!*frozen) {
          auto reading = blocking([this] { return store_->deferral(); });
          auto fresh = co_await std::move(reading);
          if (!fresh) co_return fail(std::move(fresh.error()));
          for (const Unit& u : planned.units)
            if (u.intent() && fresh->held(u.seq())) co_return false;
          co_return true;
        }
        auto sending = send(store::FrozenBatch{**frozen, *scoped, id, bytes}, planned.units);
        auto sent = co_await std::move(sending);
        head = sent ? Result<bool>(true) : Result<bool>(fail(std::move(sent.error())));
      }
    }
    if (head) co_return *head;
    const Status* status = head.error().remote();
    // Only a refusal from the service that parks may move on to the next repository. Local errors,
    // other refusals and quota refusals end the pass.
    if (!status || !parks(*status) || quota_refused(*status)) co_return fail(std::move(head.error()));
    auto repo = repo_of(first);
    if (!repo) co_return fail(std::move(repo.error()));
    park(*repo, *status);
    parked_now = true;
    if (!parked_refusal) parked_refusal = *status;
    // The rest of this repository would meet the same refusal, so the next turn starts with
    // another repository's units.
    std::erase_if(list, [&](const Unit& u) {
      auto r = repo_of(u);
      return r && *r == *repo;
    });
  }
  // An older park is not reported while a young create is about to become due; a repository parked
  // in this pass always is.
  if ((parked_now || !soon.load()) && parked_refusal) co_return fail(*parked_refusal);
  co_return false;
}

// One step of ordered work. It reads a snapshot of the queue, settles what can be settled locally,
// publishes, and only then turns to reclaiming and restores. Steps that change the store return
// true early, because the snapshot is then out of date.
kest::async::Task<Result<bool>> Writeback::ordered(bool guard) {
  auto* self = this;
  auto counting = count_spaces();
  co_await std::move(counting);
  // Best effort: a failed trim does not stop publishing.
  auto trimming = blocking([self] { return self->store_->trim_cache(); });
  (void)co_await std::move(trimming);
  auto reading = blocking([self] { return self->store_->outstanding(); });
  auto captures = co_await std::move(reading);
  if (!captures) co_return fail(std::move(captures.error()));
  auto listing = blocking([self] { return self->store_->intents(); });
  auto intents = co_await std::move(listing);
  if (!intents) co_return fail(std::move(intents.error()));
  std::set<uint64_t> inodes;
  for (const auto& c : *captures) inodes.insert(c.generation.ino);
  // An intent may name up to four inodes, and plan() needs the bindings of its parents and of the
  // replaced file as well as its own.
  for (const auto& i : *intents)
    for (auto x : {std::optional<uint64_t>(i.ino), i.parent, i.to_parent, i.replaced})
      if (x) inodes.insert(*x);
  const std::vector<uint64_t> wanted(inodes.begin(), inodes.end());
  auto binding = blocking([self, &wanted] { return self->store_->bindings(wanted); });
  auto bindings = co_await std::move(binding);
  if (!bindings) co_return fail(std::move(bindings.error()));
  auto returning = access_back(*captures, *intents, *bindings);
  if (auto returned = co_await std::move(returning); !returned) co_return fail(std::move(returned.error()));
  // Read after access_back(), and passed both to the local settling and to publish(), so the two
  // work from the same view of the deletes.
  auto deferring = blocking([self] { return self->store_->deferral(); });
  auto deferral = co_await std::move(deferring);
  if (!deferral) co_return fail(std::move(deferral.error()));
  auto settling = blocking_result([&] { return settle_locally(*captures, *intents, *bindings, *deferral); });
  auto settled = co_await std::move(settling);
  if (!settled) co_return fail(std::move(settled.error()));
  if (*settled) co_return true;

  // Published generations nothing needs: reclaimed first when there are many.
  std::vector<store::Captured> reclaim;
  uint64_t reclaim_bytes = 0;
  for (const auto& c : *captures) {
    // At most 128 generations in one go; the rest stay reclaimable for later passes.
    if (c.generation.phase != Phase::reclaimable || reclaim.size() >= 128) continue;
    reclaim.push_back({c.generation.ino, c.generation.generation, c.generation.length});
    reclaim_bytes += c.generation.length;
  }
  // This coroutine refers to the lambda's captures, so its task has to be awaited while the lambda
  // is in scope, as both callers do.
  auto reclaimed = [&]() -> kest::async::Task<Result<bool>> {
    auto job = blocking([self, &reclaim] { return self->store_->reclaim(reclaim); });
    auto done = co_await std::move(job);
    if (!done) co_return fail(std::move(done.error()));
    co_return true;
  };
  // A full set of 128, or 1 GiB in total, goes ahead of publishing. Smaller amounts wait until
  // publishing has nothing to do, so they do not delay it.
  if (reclaim.size() >= 128 || reclaim_bytes >= (uint64_t{1} << 30)) {
    auto job = reclaimed();
    co_return co_await std::move(job);
  }
  auto publishing = publish(*captures, *intents, *bindings, *deferral, guard, Starving::probe);
  auto published = co_await std::move(publishing);
  if (published && *published) co_return true;
  // An inode without a binding is treated as nothing published, so reclaiming and restores still
  // get their turn.
  if (!published && published.error().unbound()) published = false;
  if (!reclaim.empty()) {
    // The outcome of the reclaim becomes the result of the pass, even when publish() was refused.
    auto job = reclaimed();
    co_return co_await std::move(job);
  }
  // Restores run after a pass that published nothing, and after a refusal that is
  // neither unanswered nor for quota; that refusal stays the pass's result.
  std::optional<Error> remembered;
  if (!published) {
    const Status* r = published.error().remote();
    // Local errors, unanswered calls and quota refusals end the pass here, before any restore is
    // tried.
    if (!r || unanswered(*r) || quota_refused(*r)) co_return published;
    remembered = std::move(published.error());
  }
  auto restoring = recover_restored();
  auto restored = co_await std::move(restoring);
  if (!restored) co_return restored;
  if (*restored) co_return true;
  if (remembered) co_return fail(std::move(*remembered));
  co_return false;
}

// Once the service has answered for a repository, its park is lifted whatever time is left on it.
void Writeback::answered(const std::string& repo_id) {
  std::lock_guard lock(parked_mutex);
  parked_repos.erase(repo_id);
}

// Fills a frozen batch with its inline contents, sends it and acts on the answer. `units` must be
// in the order of the stored edits. Unless a branch below settles, unfreezes or rejects it, the
// batch stays frozen and a later pass sends it again under the same identity.
kest::async::Task<Result<void>> Writeback::send(store::FrozenBatch batch, std::vector<Unit> units) {
  v1::ApplyEditsRequest request;
  if (!request.ParseFromArray(batch.body.data(), static_cast<int>(batch.body.size())))
    co_return fail(own(Code::INTERNAL, "stored request: the bytes are not an ApplyEdits request"));
  // Copied out because the request is moved into the call, while the error branches still need
  // both ids.
  const std::string workspace_id = request.context().repository().workspace_id();
  const std::string repo_id = request.context().repository().repo_id();
  std::vector<store::Member> members;
  for (const Unit& u : units) members.push_back(u.member());
  if (auto ok = paired(members.size(), request); !ok) co_return fail(std::move(ok.error()));

  // Small contents travel inline, read again from the spool at every send.
  uint64_t size = 0;
  // Starts from the edits as frozen; each content read in below is added on top.
  for (const auto& e : request.edits()) size += e.ByteSizeLong();
  size_t restored = 0;
  bool unsendable = false;
  std::vector<Key> read_in;
  std::vector<std::pair<store::Captured, store::IncidentKind>> lost;
  for (int i = 0; i < request.edits_size() && static_cast<size_t>(i) < units.size(); ++i) {
    const store::Outstanding* c = units[static_cast<size_t>(i)].capture();
    auto* edit = request.mutable_edits(i);
    // Only edits that need bytes go on: empty files have none to add, and stored captures name
    // their upload instead.
    if (!c || !edit->has_write_file() || c->generation.length == 0 || !edit->write_file().upload_id().empty()) continue;
    const auto& g = c->generation;
    // The limits may be exceeded by a batch frozen in an earlier state. Such a batch is not sent,
    // but the loop goes on so that damaged spool files further along are found too.
    if (!inline_length(g.length) || restored >= kMostInline || size + g.length > kMostBytes) {
      unsendable = true;
      continue;
    }
    auto reading = blocking([&] { return store_->read_range(g.ino, g.generation, 0, g.length); });
    auto bytes = co_await std::move(reading);
    if (!bytes) {
      const store::Error* s = bytes.error().store();
      const store::IoError* io = s ? s->io() : nullptr;
      // A spool file that is gone or too short cannot be cured by another try, so the capture is
      // noted as lost. Other read errors end the send and leave the batch frozen.
      if (io && (io->not_found() || io->kind() == store::IoError::Kind::UnexpectedEnd)) {
        lost.emplace_back(store::Captured{g.ino, g.generation, g.length},
                          io->not_found() ? store::IncidentKind::MissingSpool : store::IncidentKind::DamagedSpool);
        unsendable = true;
        continue;
      }
      co_return fail(std::move(bytes.error()));
    }
    edit->mutable_write_file()->set_inline_content(std::string(bytes->begin(), bytes->end()));
    size += g.length;
    ++restored;
    // Remembers which contents travelled inline, for the branch where the service could not store
    // them.
    read_in.push_back({g.ino, g.generation});
  }
  // An earlier send of this batch may already have been applied, so unsent() asks the service
  // before anything is dropped.
  if (unsendable) {
    auto deciding = unsent(workspace_id, repo_id, std::move(batch), std::move(members), std::move(lost));
    co_return co_await std::move(deciding);
  }
  auto* identity = request.mutable_context()->mutable_request();
  // Stamped from the batch row, so the call goes out under exactly the identity that lookup()
  // would ask about.
  identity->set_retry_scope(batch.scope);
  identity->set_request_id(batch.request_id);
  auto call = remote_->apply_edits(std::move(request));
  auto reply = co_await std::move(call);
  if (reply) {
    // Tells fed() about the captures, creates and moves that got through, under the keys starve()
    // was given.
    std::vector<Key> fed_keys;
    for (const Unit& u : units) {
      if (const auto* c = u.capture()) fed_keys.push_back({c->generation.ino, c->generation.generation});
      else if (u.intent()->op == Op::Create || u.intent()->op == Op::Move) fed_keys.push_back({u.ino(), 0});
    }
    fed(fed_keys);
    if (auto released = release_quota(); !released) co_return released;
    answered(repo_id);
    auto settling = answered_batch(std::move(batch), std::move(members), std::move(*reply));
    co_return co_await std::move(settling);
  }

  const Status status = reply.error();
  const int64_t id = batch.id;
  // With `solo` true the units come back marked to travel alone, so a refusal that names no
  // culprit can be pinned on one of them next time.
  auto unfreeze = [this, id](bool solo) { return blocking([this, id, solo] { return store_->unfreeze_batch(id, solo); }); };
  const bool one = units.size() == 1;
  // At most one of these two is set, and both are null for a larger batch. The branches below that
  // use them first make sure there is a single unit.
  const store::Intent* only_intent = one ? units[0].intent() : nullptr;
  const store::Outstanding* only_capture = one ? units[0].capture() : nullptr;
  if (expired_scope(status)) {
    // The old identity may have been applied: ask under it before anything changes.
    auto asking = lookup(workspace_id, repo_id, batch);
    auto known = co_await std::move(asking);
    // Without an answer it is unknown whether the edits were applied, so neither the scope nor the
    // batch is touched.
    if (!known && !expired_scope(known.error())) co_return fail(known.error());
    // Forgotten before the batch is dealt with, so later batches do not pick up the expired scope.
    auto forgetting = blocking([&] { return store_->forget_scope(workspace_id, repo_id); });
    if (auto forgot = co_await std::move(forgetting); !forgot) co_return forgot;
    if (known && known->has_result()) {
      auto settling = answered_batch(std::move(batch), std::move(members), known->result());
      co_return co_await std::move(settling);
    }
    // No recorded result, or the scope is unknown to the service by now: the actual tree has to
    // show what was applied.
    auto reconciling = reconcile(std::move(batch), std::move(members));
    co_return co_await std::move(reconciling);
  }
  if (quota_refused(status)) {
    // The refusal does not say which unit was too much, so each is tried alone first.
    if (!one) {
      auto unfreezing = unfreeze(true);
      co_return co_await std::move(unfreezing);
    }
    uint64_t hold_seq = units[0].seq();
    // Captures, creates and moves are unfrozen and marked as starved, so others can pass them. A
    // delete, mode or time change stays frozen, and the hold is placed at its own sequence number.
    if (!only_intent || only_intent->op == Op::Create || only_intent->op == Op::Move) {
      auto unfreezing = unfreeze(false);
      if (auto unfrozen = co_await std::move(unfreezing); !unfrozen) co_return unfrozen;
      const Key key = only_capture ? Key{only_capture->generation.ino, only_capture->generation.generation}
                                   : Key{units[0].ino(), 0};
      hold_seq = starve(key, units[0].seq(), repo_id, status);
    }
    auto holding = blocking([&] { return store_->hold_for_quota(status.message, hold_seq); });
    if (auto held = co_await std::move(holding); !held) co_return held;
    // The status is still returned after the hold is recorded; publish() ends the pass on it,
    // since quota refusals do not park.
    co_return fail(status);
  }
  // The service lacks parts of one upload. The capture with that admission id is reopened for just
  // those parts; if none matches, the units are split up.
  if (auto gap = incomplete(status)) {
    for (const Unit& u : units) {
      const auto* c = u.capture();
      if (!c || !c->generation.admission_id || c->generation.admission_id->view() != gap->upload) continue;
      auto reopening = blocking([&] { return store_->reopen(c->generation.ino, c->generation.generation, gap->parts); });
      co_return co_await std::move(reopening);
    }
    auto unfreezing = unfreeze(true);
    co_return co_await std::move(unfreezing);
  }
  if (inline_unstored(status)) {
    {
      // Entered before the batch is unfrozen, so a pass that finds these captures free also finds
      // the note.
      std::lock_guard lock(must_upload_mutex);
      must_upload.insert(read_in.begin(), read_in.end());
    }
    auto unfreezing = unfreeze(false);
    co_return co_await std::move(unfreezing);
  }
  // The closed upload could belong to any member, so the batch is split before one is started
  // over.
  if (closed(status) && !one) {
    auto unfreezing = unfreeze(true);
    co_return co_await std::move(unfreezing);
  }
  if (closed(status) && only_capture && only_capture->generation.phase == Phase::stored) {
    const auto& g = only_capture->generation;
    // The single capture's upload can take no more, so its generation starts a new one. A closed
    // refusal of anything else falls through to the branches below.
    auto again = blocking([&] { return store_->begin_again(g.ino, g.generation); });
    co_return co_await std::move(again);
  }
  if (rejected(status)) {
    // One bad edit refuses the whole batch; going one by one lets the good ones through.
    if (!one) {
      auto unfreezing = unfreeze(true);
      co_return co_await std::move(unfreezing);
    }
    if (only_capture) {
      auto abandoning = abandon(only_capture->generation);
      // The upload is given up first, and its outcome is not checked; recording the refusal
      // matters more than the clean-up.
      co_await std::move(abandoning);
      const auto& g = only_capture->generation;
      const store::Captured generation{g.ino, g.generation, g.length};
      const bool invalid = status.code == Code::INVALID_ARGUMENT;
      auto recording = blocking([&] {
        // An invalid argument is recorded as refused, other rejections as rejected. Both are
        // written before the unfreeze, so the capture does not come free without its verdict.
        return invalid ? store_->refuse(generation.ino, generation.generation, status.message)
                       : store_->reject(generation.ino, generation.generation, status.message);
      });
      if (auto recorded = co_await std::move(recording); !recorded) co_return recorded;
      auto unfreezing = unfreeze(false);
      co_return co_await std::move(unfreezing);
    }
    // The target folder may have been deleted on the service while this item waited. Bringing it
    // back is tried before the local change is given up.
    if (status.code == Code::NOT_FOUND) {
      auto asking = folder_back(*only_intent);
      auto back = co_await std::move(asking);
      if (!back) {
        const Status* q = back.error().remote();
        if (q && quota_refused(*q)) {
          auto unfreezing = unfreeze(false);
          // The restore itself ran into the quota. The intent is then starved and held just as if
          // its own send had been refused for quota.
          if (auto unfrozen = co_await std::move(unfreezing); !unfrozen) co_return unfrozen;
          const uint64_t least = starve({only_intent->ino, 0}, only_intent->seq, repo_id, *q);
          auto holding = blocking([&] { return store_->hold_for_quota(q->message, least); });
          if (auto held = co_await std::move(holding); !held) co_return held;
        }
        co_return fail(std::move(back.error()));
      }
      // The batch is left frozen on purpose: the same request can now find its folder. When the
      // folder is not back, control reaches the rejection at the end.
      if (*back) co_return Result<void>{};
    } else if (status.code == Code::ALREADY_EXISTS && only_intent->op == Op::Create &&
               only_intent->kind.type == store::Kind::Directory) {
      // A directory of that name is already there. Taking it over keeps the local files inside it,
      // where a rejection would orphan them.
      auto asking = existing_directory(*only_intent);
      auto existing = co_await std::move(asking);
      if (!existing) co_return fail(std::move(existing.error()));
      if (*existing) {
        const auto [node, seq] = **existing;
        auto adopting = blocking([&] { return store_->adopt_directory(*only_intent, node, seq); });
        auto adopted = co_await std::move(adopting);
        if (!adopted) co_return fail(std::move(adopted.error()));
        // If the store does not adopt the directory, the intent is rejected below like any other.
        if (*adopted) co_return Result<void>{};
      }
    }
    auto rejecting = blocking([&] { return store_->reject_intent(*only_intent, status.message); });
    co_return co_await std::move(rejecting);
  }
  // Neither a rejection nor a known special case: the refusal is recorded and returned, and
  // publish() decides whether it parks the repository.
  auto recorded = refused(workspace_id, repo_id, status);
  if (!recorded) co_return recorded;
  co_return fail(status);
}

// Asks what became of a batch under its own scope and id. It changes nothing here, so callers can
// act on "applied", "not applied" and "unknown" separately.
kest::async::Task<remote::Outcome<v1::GetRequestResultResponse>> Writeback::lookup(const std::string& workspace_id,
                                                                                  const std::string& repo_id,
                                                                                  const store::FrozenBatch& batch) {
  v1::GetRequestResultRequest request;
  request.mutable_repository()->set_workspace_id(workspace_id);
  request.mutable_repository()->set_repo_id(repo_id);
  request.mutable_request()->set_retry_scope(batch.scope);
  request.mutable_request()->set_request_id(batch.request_id);
  auto call = remote_->get_request_result(std::move(request));
  co_return co_await std::move(call);
}

// Decides about a batch that can no longer be sent as frozen. A recorded result settles it, an
// answer without one proves it was not applied and frees it, and an expired scope goes to
// reconcile().
kest::async::Task<Result<void>> Writeback::unsent(std::string workspace_id, std::string repo_id,
                                                  store::FrozenBatch batch, std::vector<store::Member> members,
                                                  std::vector<std::pair<store::Captured, store::IncidentKind>> lost) {
  auto asking = lookup(workspace_id, repo_id, batch);
  auto known = co_await std::move(asking);
  if (known && known->has_result()) {
    auto settling = answered_batch(std::move(batch), std::move(members), known->result());
    co_return co_await std::move(settling);
  }
  if (known) {
    // Captures are dropped only after the service has said it holds no result; had the batch been
    // applied, their content would already be there.
    for (const auto& [generation, reason] : lost) {
      auto dropping = blocking([&] { return store_->drop_capture(generation.ino, generation.generation, reason); });
      if (auto dropped = co_await std::move(dropping); !dropped) co_return dropped;
    }
    // The remaining members return to the queue and are planned again under the current limits.
    auto unfreezing = blocking([&] { return store_->unfreeze_batch(batch.id, false); });
    co_return co_await std::move(unfreezing);
  }
  // Any other failure leaves the question open, so the batch stays frozen and nothing is dropped.
  if (!expired_scope(known.error())) co_return fail(known.error());
  auto forgetting = blocking([&] { return store_->forget_scope(workspace_id, repo_id); });
  if (auto forgot = co_await std::move(forgetting); !forgot) co_return forgot;
  auto reconciling = reconcile(std::move(batch), std::move(members));
  co_return co_await std::move(reconciling);
}

// Asks the service to restore the folder an intent puts its item in. True means sending the intent
// again is worthwhile; false means the caller should reject it.
kest::async::Task<Result<bool>> Writeback::folder_back(store::Intent intent) {
  std::optional<uint64_t> folder;
  if (intent.op == Op::Create) folder = intent.parent;
  if (intent.op == Op::Move) folder = intent.to_parent;
  // Only creates and moves place something in a folder; other intents have none to bring back.
  if (!folder) co_return false;
  const uint64_t dir = *folder;
  auto reading = blocking([&] { return store_->binding(dir); });
  auto bound = co_await std::move(reading);
  if (!bound) co_return fail(std::move(bound.error()));
  // A folder the service never gave a node cannot be restored by node id.
  if (!*bound || (*bound)->node_id.empty()) co_return false;
  const store::Binding b = **bound;
  auto asking = scope(b.workspace_id, b.repo_id);
  auto scoped = co_await std::move(asking);
  if (!scoped) co_return fail(std::move(scoped.error()));
  v1::RecoverRequest request;
  request.mutable_repository()->set_workspace_id(b.workspace_id);
  request.mutable_repository()->set_repo_id(b.repo_id);
  request.mutable_request()->set_retry_scope(*scoped);
  request.mutable_request()->set_request_id(request_id());
  request.set_branch_id(b.branch_id);
  auto* record = request.add_records();
  record->set_node_id(b.node_id);
  record->set_deleted_at_ns(0);
  request.set_message("Restore a folder with unpublished files");
  auto call = remote_->recover(std::move(request));
  auto reply = co_await std::move(call);
  if (!reply) {
    const Status& r = reply.error();
    if (rejected(r)) co_return false;
    if (expired_scope(r)) {
      auto forgetting = blocking([&] { return store_->forget_scope(b.workspace_id, b.repo_id); });
      if (auto forgot = co_await std::move(forgetting); !forgot) co_return fail(std::move(forgot.error()));
      // The scope was at fault, not the folder. With it forgotten, the next try asks under a new
      // one.
      co_return true;
    }
    if (auto recorded = refused(b.workspace_id, b.repo_id, r); !recorded) co_return fail(std::move(recorded.error()));
    co_return fail(r);
  }
  if (reply->recoveries_size() == 0) co_return false;
  const int outcome = static_cast<int>(reply->recoveries(0).outcome());
  // 1 restored, 3 present, 4 ended, 7 renamed.
  if (outcome == 3 || outcome == 4) {
    std::lock_guard lock(retried_mutex);
    // The folder is there, or is gone for good, yet the item was refused: one more try is allowed.
    // The first call inserts the sequence number and returns true; the second finds and erases it
    // and returns false, which also tidies the set.
    if (retried_once.erase(intent.seq) > 0) co_return false;
    retried_once.insert(intent.seq);
    co_return true;
  }
  co_return outcome == 1 || outcome == 7;
}

// Pages through the parent's listing for a directory of the intent's name and returns its node
// with the repository sequence of that page. Finding none is a normal result, not an error.
kest::async::Task<Result<std::optional<std::pair<std::string, uint64_t>>>> Writeback::existing_directory(
    store::Intent intent) {
  if (!intent.name || !intent.parent) co_return std::nullopt;
  const uint64_t parent = *intent.parent;
  auto reading = blocking([&] { return store_->binding(parent); });
  auto bound = co_await std::move(reading);
  if (!bound) co_return fail(std::move(bound.error()));
  if (!*bound) co_return fail(Error::unbound(parent));
  const store::Binding b = **bound;
  // Names are matched by comparison key, not byte by byte, so a directory counts as the same when
  // the two names share a key.
  const std::string key = ksfs_format::name::comparison_key(*intent.name);
  std::string token;
  while (true) {
    v1::ListDirectoryRequest request;
    request.mutable_repository()->set_workspace_id(b.workspace_id);
    request.mutable_repository()->set_repo_id(b.repo_id);
    request.mutable_selector()->set_branch_id(b.branch_id);
    request.set_directory_node_id(b.node_id);
    request.set_page_size(1000);
    request.set_page_token(token);
    auto call = remote_->list_directory(std::move(request));
    auto page = co_await std::move(call);
    if (!page) co_return fail(page.error());
    // A file or symlink with the same key does not count, because only a directory can be adopted.
    for (const auto& entry : page->entries())
      if (ksfs_format::name::comparison_key(entry.name()) == key && entry.kind() == v1::NODE_KIND_DIRECTORY)
        co_return std::pair(entry.node_id(), page->observed_repo_seq());
    // An empty token marks the last page.
    if (page->next_page_token().empty()) co_return std::nullopt;
    token = page->next_page_token();
  }
}

kest::async::Task<Result<void>> Writeback::answered_batch(store::FrozenBatch batch, std::vector<store::Member> members,
                                                          v1::CommitResult result) {
  v1::ApplyEditsRequest request;
  // A body that does not parse is passed on to settle(), which reports it.
  if (request.ParseFromArray(batch.body.data(), static_cast<int>(batch.body.size()))) {
    const auto creates = std::count_if(request.edits().begin(), request.edits().end(), is_create);
    // With three creates and two returned ids, the ids cannot be assigned by position without risk
    // of a mix-up, so the answer's sequence goes to reconcile() instead.
    if (result.created_node_ids_size() < creates) {
      // The answer cannot bind every created item: the tree tells which nodes they got.
      auto reconciling = reconcile(std::move(batch), std::move(members), result.repo_seq());
      co_return co_await std::move(reconciling);
    }
  }
  auto settling = settle(*store_, std::move(batch), std::move(members), std::move(result));
  co_return co_await std::move(settling);
}

// Translates the service's answer into store terms, member by member, and writes it with one
// settle_batch() call, so nothing is written if decoding or pairing fails.
kest::async::Task<Result<void>> settle(store::Store& store, store::FrozenBatch batch,
                                       std::vector<store::Member> members, v1::CommitResult result) {
  auto reading = blocking([&] { return store.batch(batch.id); });
  auto row = co_await std::move(reading);
  if (!row) co_return fail(std::move(row.error()));
  // The row is gone, so the batch has been settled or released already. Repeating this call is
  // then harmless.
  if (!*row) co_return Result<void>{};
  v1::ApplyEditsRequest request;
  if (!request.ParseFromArray(batch.body.data(), static_cast<int>(batch.body.size())))
    co_return fail(store::Error(store::IoError::other("the frozen request does not decode")));
  if (auto ok = paired(members.size(), request); !ok) co_return fail(std::move(ok.error()));

  store::Settled settled;
  settled.accepted_seq = result.repo_seq();
  // The service names conflicts by position in the request, which is also the member's position.
  const std::set<uint32_t> conflicted(result.conflicted_edits().begin(), result.conflicted_edits().end());
  // Counts creates in edit order. For create, write, create the two ids go to members 0 and 2, the
  // same numbering plan() used for created indexes.
  int created = 0;
  for (size_t i = 0; i < members.size(); ++i) {
    const v1::Edit& edit = request.edits(static_cast<int>(i));
    const store::Member& m = members[i];
    if (conflicted.contains(static_cast<uint32_t>(i))) settled.conflicted.push_back(m);
    if (const auto* intent = std::get_if<store::Member::IntentSeq>(&m.value); intent && is_create(edit)) {
      if (created < result.created_node_ids_size()) settled.node_ids.emplace_back(intent->seq, result.created_node_ids(created));
      // Advances even when no id was returned, so the position stays in step with the edits.
      ++created;
    }
    const auto* g = std::get_if<store::Member::Generation>(&m.value);
    if (!g || !edit.has_write_file()) continue;
    // A write to a file created in this batch has no node id in the request; the id is looked up
    // in the answer by the created index.
    const v1::NodeRef& ref = edit.write_file().node();
    std::string node;
    if (ref.has_node_id())
      node = ref.node_id();
    else if (ref.ref_case() == v1::NodeRef::kCreatedIndex && static_cast<int>(ref.created_index()) < result.created_node_ids_size())
      node = result.created_node_ids(static_cast<int>(ref.created_index()));
    store::Settled::Announced announced{g->ino, g->generation, g->length, std::nullopt, std::nullopt};
    bool found = false;
    // An upload entry gives both an admission and a session epoch: the content is announced but
    // not finished. An admitted entry, looked at only if there is no upload, gives an admission
    // alone, and announced() below treats a generation without an epoch as published.
    for (const auto& upload : result.uploads())
      if (upload.node_id() == node) {
        announced.admission = upload.admission_id();
        announced.epoch = upload.session_epoch();
        found = true;
        break;
      }
    if (!found)
      for (const auto& admitted : result.admitted())
        if (admitted.node_id() == node) {
          announced.admission = admitted.admission_id();
          break;
        }
    settled.announced.push_back(std::move(announced));
  }
  auto settling = blocking([&] { return store.settle_batch(batch.id, settled); });
  co_return co_await std::move(settling);
}

// Asks which content the service currently selects for an inode. A node that no longer exists and
// an entry without a selection both come back as nullopt.
kest::async::Task<Result<std::optional<std::pair<std::string, uint64_t>>>> Writeback::selected(uint64_t ino,
                                                                                               uint64_t seq) {
  auto reading = blocking([&] { return store_->binding(ino); });
  auto bound = co_await std::move(reading);
  if (!bound) co_return fail(std::move(bound.error()));
  if (!*bound) co_return fail(Error::unbound(ino));
  v1::StatRequest request;
  request.mutable_repository()->set_workspace_id((*bound)->workspace_id);
  request.mutable_repository()->set_repo_id((*bound)->repo_id);
  // Demands a view at least as new as the given sequence, so the answer cannot predate the change
  // being settled.
  request.mutable_selector()->set_min_repo_seq(seq);
  request.set_node_id((*bound)->node_id);
  auto call = remote_->stat(std::move(request));
  auto reply = co_await std::move(call);
  if (!reply) {
    if (reply.error().code == Code::NOT_FOUND) co_return std::nullopt;
    co_return fail(reply.error());
  }
  if (!reply->has_entry() || !reply->entry().has_selection()) co_return std::nullopt;
  co_return std::pair(reply->entry().selection().admission_id(), reply->entry().selection().length());
}

// Records a generation as published. Its own admission is used when known and free of conflict;
// otherwise the service may have chosen other content and is asked for its selection.
kest::async::Task<Result<void>> Writeback::published(store::GenerationRow g, uint64_t seq) {
  const store::Captured captured{g.ino, g.generation, g.length};
  if (g.admission_id && !g.conflicted) {
    const std::string admission = g.admission_id->str();
    auto publishing = blocking([&] { return store_->published(captured, admission, g.length, seq, false); });
    co_return co_await std::move(publishing);
  }
  auto asking = selected(g.ino, seq);
  auto selection = co_await std::move(asking);
  if (!selection) co_return fail(std::move(selection.error()));
  // With nothing selected, an empty admission and no length are recorded.
  const std::string admission = *selection ? (*selection)->first : std::string();
  const std::optional<uint64_t> length = *selection ? std::optional<uint64_t>((*selection)->second) : std::nullopt;
  auto publishing = blocking([&] { return store_->published(captured, admission, length, seq, g.conflicted); });
  co_return co_await std::move(publishing);
}

// Finishes a generation whose edit was accepted while its upload was still open. It first asks
// whether the upload was finished; if there is no sign of that, the content is written again from
// the spool.
kest::async::Task<Result<void>> Writeback::announced(store::GenerationRow g) {
  if (!g.session_epoch) {
    auto publishing = published(g, g.announced_seq.value_or(0));
    co_return co_await std::move(publishing);
  }
  auto reading = blocking([&] { return store_->binding(g.ino); });
  auto bound = co_await std::move(reading);
  if (!bound) co_return fail(std::move(bound.error()));
  if (!*bound) co_return fail(Error::unbound(g.ino));
  const store::Binding binding = **bound;
  // Wraps an error on its way out: a definite refusal is also recorded against the repository.
  // Unanswered calls and quota refusals are passed on unrecorded, since they say nothing about
  // access.
  auto refusal = [&](Error error) -> kest::async::Task<Result<void>> {
    const Status* s = error.remote();
    if (s && !unanswered(*s) && !quota_refused(*s)) {
      auto recording = blocking([&] { return store_->access_refused(binding.workspace_id, binding.repo_id); });
      if (auto recorded = co_await std::move(recording); !recorded) co_return recorded;
    }
    co_return fail(std::move(error));
  };
  if (g.scope && g.admission_id) {
    v1::GetRequestResultRequest request;
    request.mutable_repository()->set_workspace_id(binding.workspace_id);
    request.mutable_repository()->set_repo_id(binding.repo_id);
    request.mutable_request()->set_retry_scope(g.scope->str());
    // The finish request's id is derived from the admission, so its result can be asked for
    // without having stored the id.
    request.mutable_request()->set_request_id("fin-" + g.admission_id->str());
    auto call = remote_->get_request_result(std::move(request));
    auto reply = co_await std::move(call);
    if (reply && reply->has_result()) {
      auto publishing = published(g, reply->result().repo_seq());
      co_return co_await std::move(publishing);
    }
    // An expired scope, a not-found or a reply without a result all mean no finish is on record,
    // and the code goes on to rewrite. Any other error stops here.
    if (!reply && !expired_scope(reply.error()) && reply.error().code != Code::NOT_FOUND) {
      auto refusing = refusal(reply.error());
      co_return co_await std::move(refusing);
    }
  }
  if (g.length > 0) {
    // Reads the last byte to make sure the spool still reaches its full length; for 10 bytes that
    // is offset 9. Without this a rewrite could be started from content that is no longer there.
    // An empty file needs no check.
    auto reading_byte = blocking([&] { return store_->read_range(g.ino, g.generation, g.length - 1, 1); });
    auto byte = co_await std::move(reading_byte);
    if (!byte) co_return fail(std::move(byte.error()));
  }
  std::string keep = g.admission_id ? g.admission_id->str() : std::string();
  if (g.conflicted) {
    auto asking = selected(g.ino, g.announced_seq.value_or(0));
    auto selection = co_await std::move(asking);
    if (!selection) {
      auto refusing = refusal(std::move(selection.error()));
      co_return co_await std::move(refusing);
    }
    // The binding is read again because the remote call took time. The service's selection is kept
    // only if the local binding already stands on that same admission; otherwise the generation
    // keeps its own.
    auto again = blocking([&] { return store_->binding(g.ino); });
    auto rebound = co_await std::move(again);
    if (!rebound) co_return fail(std::move(rebound.error()));
    if (*selection && *rebound && (*rebound)->admission_id == (*selection)->first) keep = (*selection)->first;
  }
  {
    // Noted before the rewrite, so that when the generation returns to the queue the entry is
    // already in place.
    std::lock_guard lock(must_upload_mutex);
    must_upload.insert({g.ino, g.generation});
  }
  auto rewriting = blocking([&] { return store_->rewrite(g.ino, g.generation, keep); });
  co_return co_await std::move(rewriting);
}

}  // namespace ksfs_mount::writeback
