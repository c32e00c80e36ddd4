// The lease table.
#include "load/leases.h"

#include <algorithm>

#include "base/async/timer.h"
#include "base/encoding/uuid.h"

namespace ksd::load {

// Passes the current runtime's clock, the same clock that current() reads, so the ages it computes
// are differences on one time line.
void Leases::hold(const std::string& lease, const std::string& tree) {
  hold(lease, tree, kest::async::current_clock().now());
}

void Leases::hold(const std::string& lease, const std::string& tree, Instant now) {
  // A lease that is not a UUID returns before anything is touched, so such a call cannot push
  // another lease off its tree either.
  if (!kest::encoding::Uuid::parse(lease)) return;
  std::lock_guard lock(mutex_);
  // A named tree has at most one holder: the newcomer evicts whichever other lease had it. The
  // empty tree is exempt, since any number of leases may be held without a tree.
  if (!tree.empty())
    std::erase_if(holds_, [&](const Held& h) { return h.tree == tree && h.lease != lease; });
  auto it = std::find_if(holds_.begin(), holds_.end(), [&](const Held& h) { return h.lease == lease; });
  if (it != holds_.end()) {
    // A known lease keeps its place and its entry time, so holding it again does not make it
    // recent. An empty tree leaves the one already recorded.
    if (!tree.empty()) it->tree = tree;
  } else {
    holds_.push_back(Held{lease, tree, now});
  }
  // New holds go to the back, so the surplus is cut from the front: with 33 entries the single
  // oldest one goes.
  if (holds_.size() > kMaxHolds) holds_.erase(holds_.begin(), holds_.begin() + (holds_.size() - kMaxHolds));
}

void Leases::forget(const std::string& lease) {
  std::lock_guard lock(mutex_);
  std::erase_if(holds_, [&](const Held& h) { return h.lease == lease; });
}

void Leases::adopt(const google::protobuf::RepeatedPtrField<kest::compute::v1::NodeLease>& leases) {
  {
    // The lock must end with this block, because hold() below takes the same non-recursive mutex.
    std::lock_guard lock(mutex_);
    std::erase_if(holds_, [&](const Held& h) {
      return std::none_of(leases.begin(), leases.end(), [&](const auto& l) { return l.lease_id() == h.lease; });
    });
  }
  for (const auto& l : leases) hold(l.lease_id(), l.working_tree_id());
}

void Leases::release_tree(const std::string& tree) {
  std::lock_guard lock(mutex_);
  std::erase_if(holds_, [&](const Held& h) { return h.tree == tree; });
}

std::vector<std::pair<std::string, std::string>> Leases::trees() const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& h : holds_) out.emplace_back(h.lease, h.tree);
  return out;
}

Leases::Current Leases::current() const { return current(kest::async::current_clock().now()); }

Leases::Current Leases::current(Instant now) const {
  std::lock_guard lock(mutex_);
  Current out;
  for (auto it = holds_.rbegin(); it != holds_.rend(); ++it) {
    out.leases.push_back(it->lease);
    // The comparison is strict: a hold exactly 120 s old no longer counts.
    if (now - it->since < kRecent) ++out.recent;
  }
  return out;
}

Leases& held() {
  static Leases table;
  return table;
}

void working_tree_command(Leases& leases, const kest::compute::v1::WorkingTreeCommand& command) {
  using C = kest::compute::v1::WorkingTreeCommand;
  // The id on the command itself wins; the action's own id is consulted only when that one is
  // empty.
  std::string tree = command.working_tree_id();
  if (tree.empty()) {
    switch (command.action_case()) {
      case C::kRelease: tree = command.release(); break;
      case C::kFileOperation: tree = command.file_operation().working_tree_id(); break;
      case C::kExecute: tree = command.execute().working_tree_id(); break;
      case C::kPrepare:
        // A prepare that names no tree anywhere is held under the command's id.
        tree = command.prepare().working_tree_id().empty() ? command.id() : command.prepare().working_tree_id();
        break;
      case C::kSync: tree = command.sync().working_tree_id(); break;
      case C::kDrain: tree = command.drain().working_tree_id(); break;
      default: break;
    }
  }
  // These two go by tree alone and ignore the command's lease id.
  if (command.action_case() == C::kRelease || command.action_case() == C::kDrain) {
    leases.release_tree(tree);
    return;
  }
  leases.hold(command.compute_lease_id(), tree);
}

}  // namespace ksd::load
