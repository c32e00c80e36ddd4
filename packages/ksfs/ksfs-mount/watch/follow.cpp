// Following one repository's change stream: each batch brings the cached tree to the
// service's new head through Diff pages applied in one store call, or through a pin
// when the diff is expired, exhausted or longer than ten pages; RESYNC_REQUIRED pins
// after a growing jittered delay.
#include <optional>
#include <string>
#include <vector>

#include "base/async/timer.h"
#include "retry/retry.h"
#include "remote/grpc/watch.h"
#include "watch/pin.h"
#include "watch/watcher.h"

namespace ksfs_mount::watch {

namespace {

namespace v1 = ksfs_proto::v1;
using namespace std::chrono_literals;
using kest::async::Task;
using ::grpc::StatusCode;

// With the page limit below, a catch-up gathers at most 10 x 1000 = 10,000 changes, if the service
// keeps to the page size, before a pin takes its place.
constexpr uint32_t kDiffPage = 1000;
constexpr int kMostDiffPages = 10;
constexpr std::chrono::nanoseconds kLeastResyncDelay = 50ms;

// A `Service` error with the code CANCELLED, so a caller can tell a stop by status().
Error stopped() { return Error::service(remote::make_status(StatusCode::CANCELLED, "the watch was stopped")); }

// These codes end the watch as `Refused`, whether they come on opening or on the stream; other
// failures end it as `Service`.
bool refusal(const Status& status) {
  return status.code == StatusCode::NOT_FOUND || status.code == StatusCode::PERMISSION_DENIED;
}

bool any_kind(const v1::WatchRepositoryResponse& response, std::initializer_list<std::string_view> kinds) {
  for (const auto& event : response.events())
    for (std::string_view kind : kinds)
      if (event.kind() == kind) return true;
  return false;
}

// The state of one follow call.
struct Following {
  Watcher& watcher;
  const store::Repository& repository;
  // Outlives the single streams of a follow call: it grows with each resync that succeeds and
  // returns to zero only when a read moves the cursor past the sequence its stream was opened at.
  std::chrono::nanoseconds resync_delay{0};

  store::Store& store() { return watcher.store(); }

  Task<Result<std::optional<store::WatchCursor>>> cursor() {
    auto reading = on_store([this] { return store().cursor(repository.repo_id); });
    co_return co_await std::move(reading);
  }

  Task<Result<void>> pin(bool keep_cursor) {
    auto pinning = watch::pin(watcher.wait(), store(), watcher.remote(), repository, keep_cursor);
    co_return co_await std::move(pinning);
  }

  Task<Result<void>> resync() {
    // The mark is held through the pause and the pin, and is dropped before the pin's result is
    // looked at, so success and failure both end it. A failed sleep drops it with the frame.
    auto mark = store().resyncing(repository);
    const std::chrono::nanoseconds pause = retry::jitter(resync_delay);
    if (pause > 0ns) {
      auto sleeping = kest::async::sleep_for(pause);
      if (!co_await std::move(sleeping)) co_return failed(stopped());
    }
    auto pinning = pin(false);
    auto pinned = co_await std::move(pinning);
    { auto dropped = std::move(mark); }
    if (!pinned) co_return pinned;
    // Raised for the next resync, not this one. The floor matters while the delay is still zero:
    // after the first resync it is at least 50 ms.
    resync_delay = std::max(retry::backoff(resync_delay), kLeastResyncDelay);
    co_return Result<void>{};
  }

  // Pins afresh in place of a catch-up: false (reopen) on success.
  Task<Result<bool>> repin() {
    auto pinning = pin(false);
    auto pinned = co_await std::move(pinning);
    if (!pinned) co_return failed(std::move(pinned.error()));
    co_return false;
  }

  // Gathers the whole diff in memory before the store is touched, so a page that fails leaves
  // nothing half applied. The result is that of `apply`: false makes the caller reopen the stream.
  Task<Result<bool>> catch_up(const store::WatchCursor& from, const std::string& target, uint64_t caught_up) {
    std::vector<v1::NodeChange> changes;
    std::string token;
    for (int pages = 0;; ++pages) {
      // Tested before asking: pages 0 to 9 are fetched, and if the tenth still names a next page,
      // the gathered changes are dropped and a pin is made.
      if (pages == kMostDiffPages) {
        auto pinning = repin();
        co_return co_await std::move(pinning);
      }
      v1::DiffRequest request;
      *request.mutable_repository() = reference(repository);
      request.set_from_revision_id(from.head_revision_id);
      request.set_to_revision_id(target);
      request.set_page_size(kDiffPage);
      request.set_page_token(token);
      auto call = watcher.remote().diff(std::move(request));
      auto page = co_await std::move(call);
      if (!page) {
        // Neither answer ends the watch, since a pin reaches the head without a diff; any other
        // status is returned as an error.
        if (expired(page.error()) || page.error().code == StatusCode::RESOURCE_EXHAUSTED) {
          auto pinning = repin();
          co_return co_await std::move(pinning);
        }
        co_return failed(Error::service(std::move(page.error())));
      }
      for (auto& change : *page->mutable_changes()) changes.push_back(std::move(change));
      if (page->next_page_token().empty()) break;
      token = page->next_page_token();
    }
    // A change with no before but an after is a creation. Only then is settle_unanswered run, and
    // it must succeed before the changes reach the store.
    const bool creates = std::any_of(changes.begin(), changes.end(),
                                     [](const v1::NodeChange& c) { return !c.has_before() && c.has_after(); });
    if (creates) {
      auto settling = settle_unanswered(store(), watcher.remote(), repository);
      if (auto settled = co_await std::move(settling); !settled) co_return failed(std::move(settled.error()));
    }
    // The call holds references into this frame and the caller's, so both must stay alive until it
    // has finished.
    auto applying = on_store([this, &from, &target, caught_up, &changes] {
      return store().apply_changes(repository, from, target, caught_up, changes);
    });
    co_return co_await std::move(applying);
  }

  // True keeps the stream; false reopens it from the cursor as it now stands.
  Task<Result<bool>> apply(const v1::WatchRepositoryResponse& response) {
    // Read afresh for each response, because the previous one may have moved it.
    auto reading = cursor();
    auto found = co_await std::move(reading);
    if (!found) co_return failed(std::move(found.error()));
    // Reopening without a cursor leads follow to pin first.
    if (!*found) co_return false;
    const store::WatchCursor from = **found;
    const uint64_t after = static_cast<uint64_t>(from.after_seq);
    const uint64_t caught_up = response.caught_up_seq();
    // Nothing new: with the cursor at 7, a response caught up to 7 or less is passed over, so the
    // cursor is never moved back here.
    if (caught_up <= after) co_return true;
    std::optional<std::string> target;
    // Searched from the end, so the last matching event wins and heads in between are skipped:
    // with the cursor at 10 and events 11 (r2) and 12 (r3), the target is r3.
    for (int i = response.events_size() - 1; i >= 0 && !target; --i) {
      const v1::Event& event = response.events(i);
      if (event.repo_seq() > after && event.branch_id() == repository.branch_id &&
          (event.kind() == "BranchChanged" || event.kind() == "RevisionCreated") && !event.revision_id().empty())
        target = event.revision_id();
    }
    // The head stays as it is, but the store still gets the new sequence with an empty change
    // list, so events that do not move this branch need not be read again.
    if (!target || *target == from.head_revision_id) {
      auto advancing = on_store([this, &from, caught_up] {
        return store().apply_changes(repository, from, from.head_revision_id, caught_up, {});
      });
      co_return co_await std::move(advancing);
    }
    auto catching = catch_up(from, *target, caught_up);
    co_return co_await std::move(catching);
  }

  // Reads one open stream; true: reopen; false: the stream ended (success).
  Task<Result<bool>> read(remote::grpc::Watch& stream, store::Feeding& feeding, uint64_t open_seq) {
    for (;;) {
      auto receiving = stream.next();
      auto item = co_await std::move(receiving);
      // There are two layers: a failed outer result means the watch was stopped, while an empty
      // inner one is the stream's normal end.
      if (!item) co_return failed(stopped());
      if (!*item) co_return false;
      if (const auto* status = std::get_if<Status>(&**item)) {
        if (resync_required(*status)) {
          auto resyncing = resync();
          if (auto resynced = co_await std::move(resyncing); !resynced) co_return failed(std::move(resynced.error()));
          co_return true;
        }
        if (refusal(*status)) co_return failed(Error::refused(*status));
        co_return failed(Error::service(*status));
      }
      const auto& response = std::get<v1::WatchRepositoryResponse>(**item);
      // A message with only the thumbnail notice still goes through `apply`, but is not counted in
      // the feeding.
      const bool notice_only = response.thumbnails_ready() && response.events().empty();
      if (!notice_only) feeding.received();
      if (any_kind(response, {"AdmissionReady"})) store().admission_ready();
      if (store().quota_hold() && any_kind(response, {"GrantClosed", "NodeRemoved", "GrantAdopted"}))
        store().allowance_changed();
      auto applying = apply(response);
      auto applied = co_await std::move(applying);
      if (!applied) co_return failed(std::move(applied.error()));
      // Returns before feeding.applied(), so a response that calls for a reopen is not reported as
      // applied.
      if (!*applied) co_return true;
      if (!notice_only) feeding.applied();
      auto reading = cursor();
      auto now = co_await std::move(reading);
      if (!now) co_return failed(std::move(now.error()));
      // Progress is measured from the opening: for a stream opened at 40, a cursor at 41 clears
      // the delay and one still at 40 keeps it.
      if (*now && static_cast<uint64_t>((*now)->after_seq) > open_seq) resync_delay = 0ns;
    }
  }
};

}  // namespace

// Each turn reads the cursor, opens a stream after it and reads until a reopen is needed. The
// repository is held by reference and must outlive the task.
Task<Result<void>> Watcher::follow(const store::Repository& repository) {
  Following state{*this, repository};
  for (;;) {
    auto reading = state.cursor();
    auto cursor = co_await std::move(reading);
    if (!cursor) co_return failed(std::move(cursor.error()));
    // A stream needs a sequence to start from, so a pin comes first and the loop then reads the
    // cursor again.
    if (!*cursor) {
      auto pinning = state.pin(true);
      if (auto pinned = co_await std::move(pinning); !pinned) co_return pinned;
      continue;
    }
    const uint64_t open_seq = static_cast<uint64_t>((*cursor)->after_seq);
    v1::WatchRepositoryRequest request;
    *request.mutable_repository() = reference(repository);
    request.set_after_seq(open_seq);
    auto opening = remote().watch(std::move(request));
    auto opened = co_await std::move(opening);
    if (!opened) {
      // The demand can come on opening as well as on the stream, and shares the same growing
      // delay.
      if (resync_required(opened.error())) {
        auto resyncing = state.resync();
        if (auto resynced = co_await std::move(resyncing); !resynced) co_return resynced;
        continue;
      }
      if (refusal(opened.error())) co_return failed(Error::refused(std::move(opened.error())));
      co_return failed(Error::service(std::move(opened.error())));
    }
    remote::grpc::Watch stream = std::move(*opened);
    // Made only once the stream is open and ended with this turn of the loop, so no feeding spans
    // two streams.
    auto feeding = store().feed(repository);
    auto reading_stream = state.read(stream, feeding, open_seq);
    auto reopen = co_await std::move(reading_stream);
    if (!reopen) co_return failed(std::move(reopen.error()));
    if (!*reopen) co_return Result<void>{};
  }
}

}  // namespace ksfs_mount::watch
