// Helpers shared by the reader's tests and the engine driver: a stand-in for the
// repository pin (the branch head through ResolvePath, then a resync of the store's
// view) until the repository watch provides the real one, and a root listing.
#pragma once

#include <algorithm>
#include <memory>
#include <vector>

#include "read/blocking.h"
#include "read/reader.h"

namespace ksfs_mount::read::testing {

inline kest::unexpected<PinFailure> pin_failed(PinFailure failure) {
  return kest::unexpected<PinFailure>(std::move(failure));
}

inline Pin stand_in_pin() {
  // The lambda captures nothing and takes its arguments by value, so they live in the coroutine's
  // own frame across each co_await.
  return [](std::chrono::nanoseconds wait, std::shared_ptr<store::Store> store, std::shared_ptr<const Backend> remote,
            store::Repository repository, bool keep) -> kest::async::Task<kest::expected<void, PinFailure>> {
    (void)wait;
    using Out = kest::expected<void, PinFailure>;
    auto floor = [store, repository]() -> store::Result<uint64_t> {
      auto acked = store->repo_acked_seq(repository);
      if (!acked) return kest::unexpected(acked.error());
      auto cursor = store->cursor(repository.repo_id);
      if (!cursor) return kest::unexpected(cursor.error());
      const uint64_t after = *cursor ? static_cast<uint64_t>((*cursor)->after_seq) : 0;
      // The floor is the later of the acknowledged sequence and the cursor's: acked 7 with a
      // cursor at 9 gives 9, and no cursor counts as 0.
      return std::max(*acked, after);
    };
    auto least = co_await kest::async::Runtime::current()->blocking(std::move(floor));
    // Two results are nested here: the outer one fails when the blocking pool gave no answer, the
    // inner one when the store itself did.
    if (!least) co_return pin_failed(remote::make_status(::grpc::StatusCode::INTERNAL, "blocking pool"));
    if (!*least) co_return pin_failed(least->error());
    v1::ResolvePathRequest request;
    request.mutable_repository()->set_workspace_id(repository.workspace_id);
    request.mutable_repository()->set_repo_id(repository.repo_id);
    request.mutable_selector()->set_branch_id(repository.branch_id);
    // The floor goes along as the least sequence the answer may reflect, so the head is not
    // resolved from before what the store has already seen.
    request.mutable_selector()->set_min_repo_seq(**least);
    auto answer = co_await remote->resolve_path(std::move(request));
    if (!answer) co_return pin_failed(answer.error());
    // The head and sequence are copied out of the answer by the capture, as the resync runs on the
    // blocking pool. Its failures are told apart in the same two layers as above.
    auto resync = [store, repository, head = answer->selected_revision_id(), seq = answer->observed_repo_seq(),
                   keep] { return store->resync(repository, head, seq, keep); };
    auto synced = co_await kest::async::Runtime::current()->blocking(std::move(resync));
    if (!synced) co_return pin_failed(remote::make_status(::grpc::StatusCode::INTERNAL, "blocking pool"));
    if (!*synced) co_return pin_failed(synced->error());
    co_return Out();
  };
}

}  // namespace ksfs_mount::read::testing
