/*
 * Brings the store to the service's current branch head without a diff. The head is asked for
 * first, at or above a floor taken from the store; unanswered work is then settled, each kept node
 * is looked up at that head, and the missing ones are recovered. The store's resync comes last, so
 * a failure in any earlier step returns before it. The reader's form runs the same steps and only
 * converts the error.
 */
#include "watch/pin.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/async/clock.h"
#include "base/async/timer.h"
#include "remote/recognisers.h"

namespace ksfs_mount::watch {

namespace {

namespace v1 = ksfs_proto::v1;
using namespace std::chrono_literals;
using ::grpc::StatusCode;

// The phrase may stand anywhere in the message. Any other UNAVAILABLE is not asked again.
bool not_yet_accepted(const Status& status) {
  return status.code == StatusCode::UNAVAILABLE && status.message.find("not yet accepted") != std::string::npos;
}

// The branch head that reflects at least the floor sequence: asked again every 100 ms
// while the service has not yet accepted it, until `wait` has passed.
kest::async::Task<Result<v1::ResolvePathResponse>> branch_head(std::chrono::nanoseconds wait, store::Store& store,
                                                               const Remote& remote,
                                                               const store::Repository& repository) {
  auto floor_of = on_store([&store, &repository]() -> store::Result<uint64_t> {
    auto cursor = STORE_TRY(store.cursor(repository.repo_id));
    // A cursor without a head counts as 0. The floor is the larger of the two sequences: after 12
    // and acked 15 give 15, so the head is behind neither.
    const uint64_t after = cursor && !cursor->head_revision_id.empty() ? static_cast<uint64_t>(cursor->after_seq) : 0;
    const uint64_t acked = STORE_TRY(store.repo_acked_seq(repository));
    return std::max(after, acked);
  });
  auto floor = co_await std::move(floor_of);
  if (!floor) co_return failed(std::move(floor.error()));
  auto& clock = kest::async::current_clock();
  const auto deadline = clock.now() + wait;
  for (;;) {
    v1::ResolvePathRequest request;
    *request.mutable_repository() = reference(repository);
    request.mutable_selector()->set_branch_id(repository.branch_id);
    request.mutable_selector()->set_min_repo_seq(*floor);
    request.mutable_selector()->set_read_lease_id("");
    request.set_path("");
    auto call = remote.resolve_path(std::move(request));
    auto answer = co_await std::move(call);
    if (answer) co_return std::move(*answer);
    // Tested after the answer, so the service is asked at least once even when `wait` is zero.
    if (!not_yet_accepted(answer.error()) || clock.now() >= deadline)
      co_return failed(Error::service(std::move(answer.error())));
    auto pause = kest::async::sleep_for(100ms);
    // A sleep that is cut short returns the service's last answer, not a cancellation.
    if (!co_await std::move(pause)) co_return failed(Error::service(std::move(answer.error())));
  }
}

}  // namespace

kest::async::Task<Result<void>> pin(std::chrono::nanoseconds wait, store::Store& store, const Remote& remote,
                                    const store::Repository& repository, bool keep_cursor) {
  auto asking = branch_head(wait, store, remote, repository);
  auto head = co_await std::move(asking);
  if (!head) co_return failed(std::move(head.error()));

  auto settling = settle_unanswered(store, remote, repository);
  if (auto settled = co_await std::move(settling); !settled) co_return settled;

  auto listing = on_store([&store, &repository] { return store.kept_nodes(repository.repo_id); });
  auto kept = co_await std::move(listing);
  if (!kept) co_return failed(std::move(kept.error()));
  std::vector<uint64_t> missing;
  // One request per kept node, each awaited before the next, so the time taken grows with their
  // number.
  for (const auto& [ino, node] : *kept) {
    v1::StatRequest request;
    *request.mutable_repository() = reference(repository);
    // Fixed to the revision found above, so all the answers describe one tree even if the branch
    // moves on meanwhile.
    request.mutable_selector()->set_revision_id(head->selected_revision_id());
    request.mutable_selector()->set_min_repo_seq(0);
    request.mutable_selector()->set_read_lease_id("");
    request.set_node_id(node);
    request.set_include_metadata(false);
    auto call = remote.stat(std::move(request));
    auto answer = co_await std::move(call);
    if (answer) continue;
    // Only a clear answer that the node is missing may mark it for recovery; another failure ends
    // the pin, or a lost connection would pass for a removed node.
    if (!remote::missing_node(answer.error())) co_return failed(Error::service(std::move(answer.error())));
    missing.push_back(ino);
  }
  auto recovering = on_store([&store, &missing] { return store.recover_kept(missing); });
  if (auto recovered = co_await std::move(recovering); !recovered) co_return recovered;

  auto resyncing = on_store([&store, &repository, &head, keep_cursor] {
    return store.resync(repository, head->selected_revision_id(), head->observed_repo_seq(), keep_cursor);
  });
  co_return co_await std::move(resyncing);
}

read::Pin reader_pin() {
  // The store, remote and repository are taken by value, so this frame keeps them alive while
  // `pin` works through references.
  return [](std::chrono::nanoseconds wait, std::shared_ptr<store::Store> store, std::shared_ptr<const Remote> remote,
            store::Repository repository, bool keep) -> kest::async::Task<kest::expected<void, read::PinFailure>> {
    auto pinning = pin(wait, *store, *remote, repository, keep);
    auto pinned = co_await std::move(pinning);
    if (pinned) co_return kest::expected<void, read::PinFailure>();
    if (const auto* e = pinned.error().store_error()) co_return kest::unexpected<read::PinFailure>(*e);
    // An error that is not the store's has a status, so the pointer is not null here.
    co_return kest::unexpected<read::PinFailure>(*pinned.error().status());
  };
}

}  // namespace ksfs_mount::watch
