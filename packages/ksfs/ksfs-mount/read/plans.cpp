// Prefetch plans: the version an open bound while the repository's watch was live,
// reused by the next open of the inode for as long as the store shows nothing changed.
#include "read/blocking.h"
#include "read/reader.h"

namespace ksfs_mount::read {

using kest::async::Task;

namespace {

uint64_t weight_of(const Plan& plan) { return std::max<uint64_t>(1, plan.bound.count()); }

}  // namespace

void Plans::keep(uint64_t ino, Plan plan) {
  remove(ino);
  weight_ += weight_of(plan);
  by_order_.emplace(plan.order, ino);
  by_ino_.insert_or_assign(ino, std::move(plan));
  while (weight_ > kMostWeight && by_ino_.size() > 1) remove(by_order_.begin()->second);
}

void Plans::remove(uint64_t ino, bool only_if, uint64_t order) {
  auto found = by_ino_.find(ino);
  if (found == by_ino_.end() || (only_if && found->second.order != order)) return;
  weight_ -= weight_of(found->second);
  by_order_.erase(found->second.order);
  by_ino_.erase(found);
}

std::optional<Plan> Plans::find(uint64_t ino) const {
  auto found = by_ino_.find(ino);
  if (found == by_ino_.end()) return std::nullopt;
  return found->second;
}

void Reader::unplan(uint64_t ino) {
  std::lock_guard lock(plans_mutex_);
  plans_.remove(ino);
}

size_t Reader::plan_count() const {
  std::lock_guard lock(plans_mutex_);
  return plans_.size();
}

Task<Answer<Opened>> Reader::planned(uint64_t ino, store::Binding binding, std::optional<std::string> revision,
                                     std::optional<Glance> looked) {
  std::optional<Plan> plan;
  {
    std::lock_guard lock(plans_mutex_);
    plan = plans_.find(ino);
  }
  if (!plan) co_return Opened();
  const bool current = plan->revision == revision && plan->bound.node_id == binding.node_id &&
                       plan->repository == store::Repository{binding.workspace_id, binding.repo_id,
                                                             binding.branch_id} &&
                       store_->heard(plan->repository) == plan->heard && !store_->sent_since(plan->sent, ino) &&
                       !plan->bound.due(now());
  // The store's acknowledged sequence and selected admission must be what they were.
  enum class Check { Valid, Invalid };
  auto check = [store = store_, ino, acked = plan->acked,
                admission = plan->bound.admission_id]() -> store::Result<Check> {
    auto seq = store->acked_seq(ino);
    if (!seq) return kest::unexpected(seq.error());
    if (*seq != acked) return Check::Invalid;
    auto selected = store->cached_admission(ino);
    if (!selected) return kest::unexpected(selected.error());
    return *selected && **selected == admission ? Check::Valid : Check::Invalid;
  };
  bool valid = current;
  if (current && looked) {
    valid = looked->acked == plan->acked && looked->admission == plan->bound.admission_id;
  } else if (current) {
    auto checked = co_await blocking_store(std::move(check));
    if (!checked) co_return kest::unexpected<Errno>(checked.error());
    valid = *checked == Check::Valid;
  }
  if (!valid) {
    std::lock_guard lock(plans_mutex_);
    plans_.remove(ino, true, plan->order);
    co_return Opened();
  }
  Bound bound = std::move(plan->bound);
  bound.last_end.reset();
  bound.last_chunk.reset();
  bound.ahead = 0;
  bound.ahead_to = 0;
  co_return Opened(std::move(bound));
}

}  // namespace ksfs_mount::read
