// The request retry scope of a repository.
#include <limits>

#include "writeback/blocking.h"
#include "writeback/writeback.h"

namespace ksfs_mount::writeback {

// Returns the repository's retry scope, reusing the stored one while it has more than
// kScopeHorizonNs left and otherwise asking the service for another. A new scope is stored before
// it is returned, and a failed write fails the call, so no caller gets a scope that was not saved.
kest::async::Task<Result<std::string>> Writeback::scope(std::string workspace_id, std::string repo_id) {
  auto stored_job = blocking([&] { return store_->scope(workspace_id, repo_id); });
  auto stored = co_await std::move(stored_job);
  if (!stored) co_return fail(stored.error());
  const int64_t now_ns = store_->disk().now_ns();
  // Clamped to the int64 maximum, since the sum would overflow for a clock close to it.
  const int64_t horizon = now_ns > std::numeric_limits<int64_t>::max() - kScopeHorizonNs
                              ? std::numeric_limits<int64_t>::max()
                              : now_ns + kScopeHorizonNs;
  if (*stored && !(*stored)->first.empty() && (*stored)->second > horizon) co_return (*stored)->first;

  v1::IssueRetryScopeRequest request;
  request.mutable_repository()->set_workspace_id(workspace_id);
  request.mutable_repository()->set_repo_id(repo_id);
  auto call = remote_->issue_retry_scope(std::move(request));
  auto reply = co_await std::move(call);
  if (!reply) {
    const Status& status = reply.error();
    // A missing answer or a quota refusal says nothing about access, so neither is recorded as a
    // refusal.
    if (!unanswered(status) && !quota_refused(status)) {
      auto recorded_job = blocking([&] { return store_->access_refused(workspace_id, repo_id); });
      auto recorded = co_await std::move(recorded_job);
      if (!recorded) co_return fail(recorded.error());
    }
    co_return fail(status);
  }
  auto set_job = blocking([&] { return store_->set_scope(workspace_id, repo_id, reply->retry_scope(), reply->expires_at_ns()); });
  auto set = co_await std::move(set_job);
  if (!set) co_return fail(set.error());
  co_return reply->retry_scope();
}

}  // namespace ksfs_mount::writeback
