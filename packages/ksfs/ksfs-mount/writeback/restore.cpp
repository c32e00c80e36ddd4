// The publishing pass's helpers around the mass-delete guard and lost access: fresh
// totals for the guard, access counted as returned once a repository owes nothing, and
// the Recover that brings back deletes the person chose to restore.
#include <algorithm>
#include <set>

#include "writeback/blocking.h"
#include "writeback/writeback.h"

namespace ksfs_mount::writeback {

namespace {

using store::Phase;

// Records sent per Recover.
constexpr size_t kRecords = 10'000;

// Runs store calls through blocking and awaits the service between them, so each step resumes in
// the same coroutine with its locals intact. recover_restored takes one hold per call through
// identity, send and outcome, and each outcome is stored before it returns. access_back treats a
// repository with such a hold as still busy, so its access is not counted as returned until the
// hold is gone. Only the outcomes given a text here count as failures in the detail kept with a
// recovery; the others yield an empty view.
std::string_view unrecovered_reason(v1::Recovery::Outcome outcome) {
  switch (outcome) {
    case v1::Recovery::OUTCOME_ENDED:
      return "no longer kept in Recently deleted";
    case v1::Recovery::OUTCOME_UNREADY:
      return "their upload never finished";
    case v1::Recovery::OUTCOME_TOO_DEEP:
      return "they would sit inside too many folders";
    default:
      return {};
  }
}

}  // namespace

// Builds one sentence from the total of failed items and each distinct reason. Two ended and one
// unready item give "3 deleted item(s) could not come back: no longer kept in Recently deleted;
// their upload never finished".
std::optional<std::string> unrecovered(const v1::RecoverResponse& reply) {
  size_t count = 0;
  // The views point at string literals, so they outlive the loop. The set drops repeats and fixes
  // the order by text.
  std::set<std::string_view> reasons;
  for (const auto& r : reply.recoveries()) {
    const auto reason = unrecovered_reason(r.outcome());
    if (reason.empty()) continue;
    ++count;
    reasons.insert(reason);
  }
  if (count == 0) return std::nullopt;
  std::string detail = std::to_string(count) + " deleted item(s) could not come back: ";
  bool first = true;
  for (const auto reason : reasons) {
    if (!first) detail += "; ";
    detail += reason;
    first = false;
  }
  return detail;
}

// Best effort: a failed request or an empty history skips that repository, and the store's result
// is discarded, so one failure does not stop the rest.
kest::async::Task<void> Writeback::count_spaces() {
  for (const auto& repository : store_->counts_wanted()) {
    v1::ListHistoryRequest request;
    request.mutable_repository()->set_workspace_id(repository.workspace_id);
    request.mutable_repository()->set_repo_id(repository.repo_id);
    // One revision is enough, because its node count is the total wanted.
    request.set_page_size(1);
    auto call = remote_->list_history(std::move(request));
    auto reply = co_await std::move(call);
    if (!reply || reply->revisions_size() == 0) continue;
    const uint64_t total = reply->revisions(0).node_count();
    // Capturing the loop variable by reference works because the task is awaited before the loop
    // moves on.
    auto counting = blocking([this, &repository, total] { return store_->counted(repository, total); });
    (void)co_await std::move(counting);
  }
}

// A repository is busy while it has an unfinished capture, an intent or a restore hold. Those in
// the lost list that are not busy are reported to the store as returned.
kest::async::Task<Result<void>> Writeback::access_back(const std::vector<store::Outstanding>& captures,
                                                       const std::vector<store::Intent>& intents,
                                                       const std::map<uint64_t, store::Binding>& bindings) {
  const auto lost = store_->access_lost();
  if (lost.empty()) co_return Result<void>{};
  std::set<std::string> busy;
  auto note = [&](uint64_t ino) {
    // Captures and intents know only an inode, so the binding supplies the repository; an inode
    // without one marks nothing busy.
    if (auto b = bindings.find(ino); b != bindings.end()) busy.insert(b->second.repo_id);
  };
  // Captures in these two phases owe the service nothing more.
  for (const auto& c : captures)
    if (c.generation.phase != Phase::ready && c.generation.phase != Phase::reclaimable) note(c.generation.ino);
  for (const auto& i : intents) note(i.ino);
  auto reading = blocking([this] { return store_->restoring(); });
  auto restoring = co_await std::move(reading);
  if (!restoring) co_return fail(std::move(restoring.error()));
  for (const auto& r : *restoring) busy.insert(r.repository.repo_id);
  for (const auto& repo : lost) {
    if (busy.contains(repo.repo_id)) continue;
    auto returning = blocking([this, &repo] { return store_->access_returned(repo.workspace_id, repo.repo_id); });
    // The first store failure ends the pass; repositories already reported stay reported.
    if (auto returned = co_await std::move(returning); !returned) co_return returned;
  }
  co_return Result<void>{};
}

// True means a hold moved on, whether recovered, refused or reset for another try; false means
// none could be worked on now. Errors and refusals that leave the hold in place come back as
// failures.
kest::async::Task<Result<bool>> Writeback::recover_restored() {
  std::set<std::string> waits;
  {
    // Copied so that the mutex is not held across a co_await.
    std::lock_guard lock(restore_wait_mutex);
    waits = restore_wait;
  }
  auto reading = blocking([this] { return store_->restoring(); });
  auto holds = co_await std::move(reading);
  if (!holds) co_return fail(std::move(holds.error()));
  std::optional<Status> parked_refusal;
  const store::Restoring* hold = nullptr;
  for (const auto& h : *holds) {
    if (auto p = parked(h.repository.repo_id)) {
      // Keeps the first parked refusal, to be reported only if no other hold can be worked on.
      if (!parked_refusal) parked_refusal = std::move(p);
      continue;
    }
    if (waits.contains(h.repository.repo_id)) continue;
    hold = &h;
    break;
  }
  if (!hold) {
    // A parked hold takes precedence over waiting ones: its refusal is returned, while holds that
    // merely wait give false.
    if (parked_refusal) co_return fail(std::move(*parked_refusal));
    co_return false;
  }
  const store::Restoring h = *hold;
  const auto& repo = h.repository;
  const int64_t id = h.id;
  // A hold of 25,000 nodes sends its first 10,000 here. The same list goes to recovered below, so
  // the store learns exactly which nodes this reply covers.
  std::vector<std::string> sent(h.nodes.begin(), h.nodes.begin() + std::min(h.nodes.size(), kRecords));

  // The identity is durable before the first send, so a lost reply is resent as the
  // same Recover and applied once.
  std::pair<std::string, std::string> identity;
  // A stored identity means an earlier send may have reached the service, so it is reused and no
  // new scope is asked for.
  if (h.request) {
    identity = *h.request;
  } else {
    auto asking = scope(repo.workspace_id, repo.repo_id);
    auto scoped = co_await std::move(asking);
    if (!scoped) {
      const Status* r = scoped.error().remote();
      // A rejection ends the hold with the service's message, since asking again would not help.
      // It counts as progress, hence true.
      if (r && rejected(*r)) {
        const std::string message = r->message;
        auto ending = blocking([this, id, &message] { return store_->recovery_refused(id, message); });
        if (auto ended = co_await std::move(ending); !ended) co_return fail(std::move(ended.error()));
        co_return true;
      }
      // Only errors from the service are recorded and may park the repository; local ones go
      // straight to the return.
      if (r) {
        const Status status = *r;
        if (auto recorded = refused(repo.workspace_id, repo.repo_id, status); !recorded)
          co_return fail(std::move(recorded.error()));
        if (parks(status)) park(repo.repo_id, status);
      }
      co_return fail(std::move(scoped.error()));
    }
    identity = {*scoped, request_id()};
    // Must succeed before the send below; otherwise a restart could repeat the Recover under a new
    // identity.
    auto recording = blocking([this, id, &identity] { return store_->recovering(id, identity); });
    if (auto recorded = co_await std::move(recording); !recorded) co_return fail(std::move(recorded.error()));
  }

  v1::RecoverRequest request;
  request.mutable_repository()->set_workspace_id(repo.workspace_id);
  request.mutable_repository()->set_repo_id(repo.repo_id);
  request.mutable_request()->set_retry_scope(identity.first);
  request.mutable_request()->set_request_id(identity.second);
  request.set_branch_id(repo.branch_id);
  for (const auto& node : sent) {
    auto* record = request.add_records();
    record->set_node_id(node);
    record->set_deleted_at_ns(0);
  }
  request.set_message("Restore deletes this computer held");
  auto call = remote_->recover(std::move(request));
  auto reply = co_await std::move(call);
  if (!reply) {
    const Status r = reply.error();
    // Both steps are needed. Forgetting the scope alone would leave the hold's stored identity to
    // be reused, and clearing the identity alone would leave the expired scope on record. The next
    // call then starts with a fresh identity.
    if (expired_scope(r)) {
      auto forgetting = blocking([this, &repo] { return store_->forget_scope(repo.workspace_id, repo.repo_id); });
      if (auto forgot = co_await std::move(forgetting); !forgot) co_return fail(std::move(forgot.error()));
      auto clearing = blocking([this, id] { return store_->recovering(id, std::nullopt); });
      if (auto cleared = co_await std::move(clearing); !cleared) co_return fail(std::move(cleared.error()));
      co_return true;
    }
    if (rejected(r)) {
      auto ending = blocking([this, id, &r] { return store_->recovery_refused(id, r.message); });
      if (auto ended = co_await std::move(ending); !ended) co_return fail(std::move(ended.error()));
      co_return true;
    }
    // Recorded before parking, so a store failure is returned instead of the service's refusal and
    // the repository is not parked.
    if (auto recorded = refused(repo.workspace_id, repo.repo_id, r); !recorded)
      co_return fail(std::move(recorded.error()));
    if (parks(r)) park(repo.repo_id, r);
    co_return fail(r);
  }
  // Items that could not come back do not fail the call; the whole batch is recorded with this
  // text beside it.
  const auto detail = unrecovered(*reply);
  auto recording = blocking([this, id, &sent, &detail] {
    return store_->recovered(id, sent, detail ? std::optional<std::string_view>(*detail) : std::nullopt);
  });
  if (auto recorded = co_await std::move(recording); !recorded) co_return fail(std::move(recorded.error()));
  // Reached only once the outcome is stored; a failed record returns above without it.
  answered(repo.repo_id);
  co_return true;
}

}  // namespace ksfs_mount::writeback
