// Prefetch plans: the version an open bound while the repository's watch was live,
// reused by the next open of the inode for as long as the store shows nothing changed.
#include "read/blocking.h"
#include "read/reader.h"

#include <stdexcept>

namespace ksfs_mount::read {

using kest::async::Task;

// Packs a plan into a compact record and back, keeps the records by inode under a weight limit,
// and decides whether a kept one may serve an open. The table's two indexes and its total weight
// change together, in keep and remove. The reader's methods here copy a plan out under
// plans_mutex_, let the lock go, and check the copy against the store. A copy that passes yields
// its bound version; one that fails is removed, and the open has to ask the service.
Plans::Kept::Kept(Plan&& plan) {
  Bound& b = plan.bound;
  // The position in this list is the number that plan() passes to text(), so both must change
  // together: 3 is the lease, 11 the revision. An absent text is a null pointer.
  const std::array<const std::string*, kTexts> from = {
      &b.node_id,        &b.repository.first,       &b.repository.second,     b.lease_id ? &*b.lease_id : nullptr,
      &b.admission_id,   &b.revision_id,            &b.download_url,          &b.validator,
      &plan.repository.workspace_id, &plan.repository.repo_id, &plan.repository.branch_id,
      plan.revision ? &*plan.revision : nullptr};
  size_t total = 0;
  for (const std::string* text : from) total += text ? text->size() : 0;
  // The ends are 32-bit offsets, so a larger total would wrap. The throw comes before anything is
  // moved out of the plan.
  if (total > UINT32_MAX) throw std::length_error("plan texts");
  texts = std::make_unique_for_overwrite<char[]>(total);
  size_t at = 0;
  // Texts of 4, 2 and 3 bytes give ends 4, 6 and 9, so the second one is bytes 4 to 6. An absent
  // text repeats the end before it.
  for (size_t i = 0; i < kTexts; ++i) {
    if (from[i]) at += from[i]->copy(texts.get() + at, from[i]->size());
    ends[i] = static_cast<uint32_t>(at);
  }
  // An absent text and an empty one both take no bytes; these flags tell them apart.
  has_lease = b.lease_id.has_value();
  has_revision = plan.revision.has_value();
  has_chunk_urls = b.has_chunk_urls;
  chunks = std::move(b.chunks);
  chunk_ends = std::move(b.ends);
  chunk_urls = std::move(b.chunk_urls);
  ino = b.ino;
  opened = b.opened;
  expires = b.expires;
  ticket = b.ticket;
  last_end = b.last_end;
  last_chunk = b.last_chunk;
  jump_start = b.jump_start;
  jumps = b.jumps;
  ahead = b.ahead;
  ahead_to = b.ahead_to;
  ahead_epoch = b.ahead_epoch;
  link_epoch = b.link_epoch;
  heard = plan.heard;
  sent = plan.sent;
  acked = plan.acked;
  order = plan.order;
}

Plan Plans::Kept::plan() const {
  auto text = [&](size_t i) {
    const size_t start = i == 0 ? 0 : ends[i - 1];
    return std::string(texts.get() + start, ends[i] - start);
  };
  Plan plan;
  Bound& b = plan.bound;
  b.node_id = text(0);
  b.repository = {text(1), text(2)};
  if (has_lease) b.lease_id = text(3);
  b.admission_id = text(4);
  b.revision_id = text(5);
  b.download_url = text(6);
  b.validator = text(7);
  plan.repository = {text(8), text(9), text(10)};
  if (has_revision) plan.revision = text(11);
  // These are shared pointers: the rebuilt plan reads the same lists as the record, and they
  // outlive the record's removal.
  b.chunks = chunks;
  b.ends = chunk_ends;
  b.chunk_urls = chunk_urls;
  b.has_chunk_urls = has_chunk_urls;
  b.ino = ino;
  b.opened = opened;
  b.expires = expires;
  b.ticket = ticket;
  b.last_end = last_end;
  b.last_chunk = last_chunk;
  b.jump_start = jump_start;
  b.jumps = jumps;
  b.ahead = ahead;
  b.ahead_to = ahead_to;
  b.ahead_epoch = ahead_epoch;
  b.link_epoch = link_epoch;
  plan.heard = heard;
  plan.sent = sent;
  plan.acked = acked;
  plan.order = order;
  return plan;
}

// A plan without chunks still weighs one, so the limit also bounds the number of plans.
uint64_t Plans::weight_of(const Kept& kept) { return std::max<uint64_t>(1, kept.chunks ? kept.chunks->size() : 0); }

// The inode's old plan goes first, with its weight and its order entry. Then the lowest orders are
// dropped until the total fits, but a lone plan stays even when it is over the limit by itself.
// Kept plans need distinct orders, since by_order_ is erased by that number.
void Plans::keep(uint64_t ino, Plan plan) {
  remove(ino);
  // Read before the next line moves the plan away.
  const uint64_t order = plan.order;
  auto [at, added] = by_ino_.insert_or_assign(ino, Kept(std::move(plan)));
  weight_ += weight_of(at->second);
  by_order_.emplace(order, ino);
  while (weight_ > kMostWeight && by_ino_.size() > 1) remove(by_order_.begin()->second);
}

// With only_if set, the plan goes only if it still has this order. A caller that checked a copy
// without the lock thus cannot remove a newer plan kept meanwhile.
void Plans::remove(uint64_t ino, bool only_if, uint64_t order) {
  auto found = by_ino_.find(ino);
  if (found == by_ino_.end() || (only_if && found->second.order != order)) return;
  // The record is still needed for its weight and order, so its own entry is erased last.
  weight_ -= weight_of(found->second);
  by_order_.erase(found->second.order);
  by_ino_.erase(found);
}

std::optional<Plan> Plans::find(uint64_t ino) const {
  auto found = by_ino_.find(ino);
  if (found == by_ino_.end()) return std::nullopt;
  return found->second.plan();
}

void Reader::unplan(uint64_t ino) {
  std::lock_guard lock(plans_mutex_);
  plans_.remove(ino);
}

size_t Reader::plan_count() const {
  std::lock_guard lock(plans_mutex_);
  return plans_.size();
}

// The pins are compared as given: a plan made without a pin does not serve an open pinned to the
// very revision it bound. Links that are due for renewal also rule the plan out.
bool Reader::plan_current(const Plan& plan, uint64_t ino, const store::Binding& binding,
                          const std::optional<std::string>& revision) const {
  return plan.revision == revision && plan.bound.node_id == binding.node_id &&
         plan.repository == store::Repository{binding.workspace_id, binding.repo_id, binding.branch_id} &&
         store_->heard(plan.repository) == plan.heard && !store_->sent_since(plan.sent, ino) &&
         !plan.bound.due(now());
}

namespace {

// A plan's bound version, ready for a new handle's reads.
Bound fresh_from(Plan& plan) {
  Bound bound = std::move(plan.bound);
  // The former handle's read position must not carry over: window() takes an absent last_end as no
  // earlier read, so the new handle's first read is not judged sequential to it.
  bound.last_end.reset();
  bound.last_chunk.reset();
  bound.ahead = 0;
  bound.ahead_to = 0;
  return bound;
}

bool looked_as_planned(const Plan& plan, const Glance& looked) {
  return looked.acked == plan.acked && looked.admission == plan.bound.admission_id;
}

}  // namespace

// Never suspends: the caller's glance stands in for the store queries that planned() may have to
// make.
std::optional<Bound> Reader::planned_now(uint64_t ino, const store::Binding& binding,
                                         const std::optional<std::string>& revision, const Glance& looked) {
  std::optional<Plan> plan;
  {
    std::lock_guard lock(plans_mutex_);
    plan = plans_.find(ino);
  }
  if (!plan) return std::nullopt;
  if (!plan_current(*plan, ino, binding, revision) || !looked_as_planned(*plan, looked)) {
    std::lock_guard lock(plans_mutex_);
    // The order guards a plan that another open kept between the two locks.
    plans_.remove(ino, true, plan->order);
    return std::nullopt;
  }
  return fresh_from(*plan);
}

// An empty Opened means no usable plan. The arguments are taken by value because the coroutine may
// suspend.
Task<Answer<Opened>> Reader::planned(uint64_t ino, store::Binding binding, std::optional<std::string> revision,
                                     std::optional<Glance> looked) {
  std::optional<Plan> plan;
  {
    std::lock_guard lock(plans_mutex_);
    plan = plans_.find(ino);
  }
  if (!plan) co_return Opened();
  const bool current = plan_current(*plan, ino, binding, revision);
  // The store's acknowledged sequence and selected admission must be what they were.
  enum class Check { Valid, Invalid };
  // Owns copies of all it needs, as it runs through blocking_store while this task is suspended.
  auto check = [store = store_, ino, acked = plan->acked,
                admission = plan->bound.admission_id]() -> store::Result<Check> {
    auto seq = store->acked_seq(ino);
    if (!seq) return kest::unexpected(seq.error());
    if (*seq != acked) return Check::Invalid;
    auto selected = store->cached_admission(ino);
    if (!selected) return kest::unexpected(selected.error());
    // An inode with no selected admission counts as changed.
    return *selected && **selected == admission ? Check::Valid : Check::Invalid;
  };
  bool valid = current;
  if (current && looked) {
    valid = looked_as_planned(*plan, *looked);
  } else if (current) {
    auto checked = co_await blocking_store(std::move(check));
    // A failed store query says nothing about the plan, so the plan stays and the error goes to
    // the caller.
    if (!checked) co_return kest::unexpected<Errno>(checked.error());
    valid = *checked == Check::Valid;
  }
  if (!valid) {
    std::lock_guard lock(plans_mutex_);
    plans_.remove(ino, true, plan->order);
    co_return Opened();
  }
  co_return Opened(fresh_from(*plan));
}

}  // namespace ksfs_mount::read
