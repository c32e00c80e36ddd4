// Advancing a captured generation to a stored upload, and abandoning an upload.
#include <algorithm>
#include <vector>

#include "base/async/runtime.h"
#include "base/async/task_set.h"
#include "writeback/blocking.h"
#include "writeback/prepared.h"

namespace ksfs_mount::writeback {

namespace {

using store::Phase;
using Code = ::grpc::StatusCode;

// A spool file that is gone or shorter than its generation.
bool missing(const Result<void>& result) {
  // Without a store I/O error inside, the answer is false and advance does not abandon the upload.
  if (result) return false;
  const store::Error* error = result.error().store();
  const store::IoError* io = error ? error->io() : nullptr;
  return io && (io->not_found() || io->kind() == store::IoError::Kind::UnexpectedEnd);
}

// An absent admission id becomes an empty string and an absent epoch 0; abandon therefore checks
// for the id before it builds a reference.
v1::UploadRef upload_of(const store::Binding& binding, const store::GenerationRow& g) {
  v1::UploadRef ref;
  ref.mutable_repository()->set_workspace_id(binding.workspace_id);
  ref.mutable_repository()->set_repo_id(binding.repo_id);
  ref.set_admission_id(g.admission_id ? g.admission_id->str() : std::string());
  ref.set_session_epoch(g.session_epoch.value_or(0));
  return ref;
}

// The results of one batch's part tasks, as each ends.
struct Collected {
  std::mutex mutex;
  // Only the first failure is kept; store_parts returns it once every task has ended.
  std::optional<Error> first;
  // Counts failed tasks too, since store_parts waits for the count to reach the number of parts it
  // started.
  kest::async::Watch<uint64_t> ended{0};
};

}  // namespace

// Takes one step chosen by the phase of the given row: hashing, storing parts or finishing an
// announced upload. Other phases succeed with nothing done. The row is a snapshot, so the next
// step needs another call with a newly read one.
kest::async::Task<Result<void>> Writeback::advance(store::GenerationRow generation) {
  const store::Captured captured{generation.ino, generation.generation, generation.length};
  auto self = shared_from_this();
  // `lost` and `hash` touch the store: they run on the blocking pool.
  auto off = [self, captured](auto step) -> kest::async::Task<Result<void>> {
    auto* runtime = kest::async::Runtime::current();
    // Outside a runtime there is no pool, and the step runs in place.
    if (!runtime) co_return step();
    auto job = runtime->blocking(std::move(step));
    auto done = co_await std::move(job);
    // This is a failure of the job itself; an error of the step comes back inside `done`.
    if (!done) co_return fail(own(Code::INTERNAL, "hashing: " + done.error().message()));
    co_return std::move(*done);
  };
  Result<void> result;
  switch (generation.phase.value()) {
    case Phase::local_ready: {
      // The hash result passes through `lost` within the same job, so this case returns at once
      // and skips the common ending below.
      auto hashing = off([self, captured] { return self->lost(captured, self->hash(captured)); });
      co_return co_await std::move(hashing);
    }
    case Phase::begun: {
      auto storing = store_upload(generation);
      result = co_await std::move(storing);
      break;
    }
    case Phase::announced: {
      auto finishing = announced(generation);
      result = co_await std::move(finishing);
      break;
    }
    default:
      co_return Result<void>{};
  }
  // The spool file can no longer supply the parts, so the upload is cancelled. abandon reports
  // nothing and does nothing for an announced generation; `result` still carries the failure on to
  // `lost`.
  if (missing(result)) {
    auto abandoning = abandon(generation);
    co_await std::move(abandoning);
  }
  auto dropping = off([self, captured, result = std::move(result)]() mutable {
    return self->lost(captured, std::move(result));
  });
  co_return co_await std::move(dropping);
}

// Runs store_parts under the generation's scope and turns a refusal into the matching change in
// the store. The jobs and `rescope` capture this frame by reference, so each has to be awaited
// before the function returns.
kest::async::Task<Result<void>> Writeback::store_upload(store::GenerationRow generation) {
  auto bound_job = blocking([&] { return store_->binding(generation.ino); });
  auto bound = co_await std::move(bound_job);
  if (!bound) co_return fail(bound.error());
  if (!*bound) co_return fail(Error::unbound(generation.ino));
  const store::Binding binding = **bound;
  auto rescope = [&]() -> kest::async::Task<Result<std::string>> {
    auto asking = scope(binding.workspace_id, binding.repo_id);
    auto scoped = co_await std::move(asking);
    if (!scoped) co_return fail(std::move(scoped.error()));
    auto recorded_job = blocking([&] { return store_->rescope(generation.ino, generation.generation, *scoped); });
    auto recorded = co_await std::move(recorded_job);
    if (!recorded) co_return fail(recorded.error());
    co_return std::move(*scoped);
  };

  Result<bool> outcome = false;
  // A recorded scope is used again, so a repeated run sends its requests under the same scope;
  // only a generation without one asks.
  if (generation.scope) {
    auto storing = store_parts(generation, binding, generation.scope->str());
    outcome = co_await std::move(storing);
  } else {
    auto asking = rescope();
    auto scoped = co_await std::move(asking);
    if (!scoped) {
      outcome = fail(std::move(scoped.error()));
    } else {
      auto storing = store_parts(generation, binding, *scoped);
      outcome = co_await std::move(storing);
    }
  }
  if (outcome) {
    if (*outcome) co_return Result<void>{};
    // store_parts has already reopened the lost parts by now; the error ends this run.
    co_return fail(own(Code::ABORTED, "storage does not hold parts this upload sent"));
  }
  // The cases below need a remote status; any other error goes unchanged to the last return.
  const Status* status = outcome.error().remote();
  // The old scope is forgotten before a new one is asked for and recorded. Success here means only
  // that the scope was replaced: no part is sent again until the next advance.
  if (status && expired_scope(*status)) {
    auto forgetting = blocking([&] { return store_->forget_scope(binding.workspace_id, binding.repo_id); });
    if (auto forgot = co_await std::move(forgetting); !forgot) co_return forgot;
    auto asking = rescope();
    auto scoped = co_await std::move(asking);
    if (!scoped) co_return fail(std::move(scoped.error()));
    co_return Result<void>{};
  }
  if (status && closed(*status)) {
    auto again = blocking([&] { return store_->begin_again(generation.ino, generation.generation); });
    co_return co_await std::move(again);
  }
  // Neither a missing answer nor a quota refusal counts as refused access. In each case the caller
  // still gets the original error.
  if (status && !unanswered(*status) && !quota_refused(*status)) {
    auto recorded_job = blocking([&] { return store_->access_refused(binding.workspace_id, binding.repo_id); });
    auto recorded = co_await std::move(recorded_job);
    if (!recorded) co_return fail(recorded.error());
  }
  co_return fail(std::move(outcome.error()));
}

// Goes through the parts batch by batch: gets links, sends what is not yet admitted, waits for all
// of it and, for large uploads, asks storage what it holds. Returns false when storage lacks
// parts, true once the generation is marked stored.
kest::async::Task<Result<bool>> Writeback::store_parts(store::GenerationRow generation, store::Binding binding,
                                                       std::string scope) {
  const v1::UploadRef upload = upload_of(binding, generation);
  // Rounds up: kPart bytes give 1 part and kPart + 1 give 2. An empty generation gives 0, skips
  // the loop and is marked stored directly.
  const uint64_t count = (generation.length + kPart - 1) / kPart;
  auto admitted_job = blocking([&] { return store_->admitted_parts(generation.ino, generation.generation); });
  auto admitted = co_await std::move(admitted_job);
  if (!admitted) co_return fail(admitted.error());
  const std::set<uint32_t> sent = std::move(*admitted);
  std::optional<BegunLinks> offered;
  {
    // Links that came with the begin are taken out under the lock, so no second run can use them.
    std::lock_guard lock(begun_mutex);
    auto found = begun_links.find({generation.ino, generation.generation});
    if (found != begun_links.end()) {
      offered = std::move(found->second);
      begun_links.erase(found);
    }
  }
  const store::Captured captured{generation.ino, generation.generation, generation.length};

  // The last batch may be short: if kBatchParts were 4, ten parts would make 0-3, 4-7 and 8-9.
  for (uint64_t b = 0; b * kBatchParts < count; ++b) {
    std::vector<uint32_t> batch, needed;
    for (uint64_t i = b * kBatchParts; i < std::min<uint64_t>(count, (b + 1) * kBatchParts); ++i) {
      batch.push_back(static_cast<uint32_t>(i));
      if (!sent.contains(static_cast<uint32_t>(i))) needed.push_back(static_cast<uint32_t>(i));
    }
    if (!needed.empty()) {
      // Depends only on inode, generation and batch, so a repeated run uses the same id: inode 7,
      // generation 2, batch 0 gives "prep-7.2-0". The request lists the whole batch and not just
      // `needed`, which shrinks between runs.
      const std::string id = "prep-" + std::to_string(generation.ino) + "." + std::to_string(generation.generation) +
                             "-" + std::to_string(b);
      v1::PreparePartsRequest request;
      *request.mutable_upload() = upload;
      for (uint32_t i : batch) request.add_part_indexes(i);
      request.set_direct(true);
      std::map<uint32_t, v1::PartUpload> links;
      // Taken before the call goes out, so the links are never thought younger than they are;
      // offered links bring their own arrival time.
      Instant filled = now();
      bool offered_all = false;
      if (offered) {
        // Offered links serve only if they cover every needed part. They are dropped after the
        // first batch that sends anything, used or not.
        offered_all = std::all_of(needed.begin(), needed.end(), [&](uint32_t i) { return offered->parts.contains(i); });
        if (offered_all) {
          links = std::move(offered->parts);
          filled = offered->arrived;
        }
        offered.reset();
      }
      if (!offered_all) {
        v1::PreparePartsRequest first = request;
        first.mutable_request()->set_retry_scope(scope);
        first.mutable_request()->set_request_id(id);
        auto call = remote_->prepare_parts(std::move(first));
        auto reply = co_await std::move(call);
        if (!reply) co_return fail(reply.error());
        links = by_index(reply->parts());
      }
      auto prepared = std::make_shared<Prepared>(scope, id, request, std::move(links), filled, remote_, clock_);
      auto abort = std::make_shared<std::atomic<bool>>(false);
      auto collected = std::make_shared<Collected>();
      {
        kest::async::TaskSet tasks(kest::async::Runtime::current()->io_context().get_executor());
        for (uint32_t i : needed) {
          PartJob job{shared_from_this(), captured, i, generation.length > kBigUpload, prepared, abort};
          // The lambda captures nothing: its parameters live in the coroutine's frame, while
          // captures would be gone with the lambda object before the task ends.
          auto one = [](PartJob job, std::shared_ptr<Collected> collected) -> kest::async::Task<> {
            Result<void> result;
            try {
              auto putting = put_part(std::move(job));
              result = co_await std::move(putting);
            } catch (...) {
              // An exception becomes an ordinary failure, so the task still reaches the count
              // below; otherwise the wait would never finish.
              result = fail(own(Code::INTERNAL, "part upload: " + kest::async::detail::describe_exception(std::current_exception())));
            }
            {
              // Recorded before the count rises, so once all tasks are counted `first` no longer
              // changes and is read without the lock.
              std::lock_guard lock(collected->mutex);
              if (!result && !collected->first) collected->first = std::move(result.error());
            }
            collected->ended.set(collected->ended.get() + 1);
          }(std::move(job), collected);
          tasks.spawn(std::move(one));
        }
        while (true) {
          // Count and version are read together; a task ending before the wait starts changes the
          // version, and the wait returns.
          const auto [ended, version] = collected->ended.snapshot();
          if (ended >= needed.size()) break;
          auto waiting = collected->ended.changed(version);
          auto woke = co_await std::move(waiting);
          if (!woke) co_return fail(own(Code::CANCELLED, "part upload: " + woke.error().message()));
        }
      }
      if (collected->first) co_return fail(std::move(*collected->first));
    }
    // Also runs for a batch with nothing left to send, so parts admitted in earlier runs are
    // checked too.
    if (count > kCheckedParts) {
      v1::PreparePartsRequest check;
      *check.mutable_upload() = upload;
      check.mutable_request()->set_retry_scope(scope);
      check.mutable_request()->set_request_id(request_id());
      check.set_direct(false);
      for (uint32_t i : batch) check.add_stored(i);
      auto call = remote_->prepare_parts(std::move(check));
      auto reply = co_await std::move(call);
      if (!reply) co_return fail(reply.error());
      if (reply->missing_size() > 0) {
        const std::vector<uint32_t> lost(reply->missing().begin(), reply->missing().end());
        // Only this batch's missing parts are reopened; later batches wait for another run.
        auto reopened_job = blocking([&] { return store_->reopen(generation.ino, generation.generation, lost); });
        auto reopened = co_await std::move(reopened_job);
        if (!reopened) co_return fail(reopened.error());
        co_return false;
      }
    }
  }
  auto stored_job = blocking([&] { return store_->stored(generation.ino, generation.generation); });
  auto stored = co_await std::move(stored_job);
  if (!stored) co_return fail(stored.error());
  co_return true;
}

kest::async::Task<void> Writeback::abandon(store::GenerationRow generation) {
  // Only begun and stored generations are cancelled. This is best effort: each failure below just
  // ends the attempt, and the answer to the cancel call is ignored.
  if (generation.phase != Phase::begun && generation.phase != Phase::stored) co_return;
  {
    // Dropped first, so a later store_parts cannot pick up links of the cancelled upload.
    std::lock_guard lock(begun_mutex);
    begun_links.erase({generation.ino, generation.generation});
  }
  auto bound_job = blocking([&] { return store_->binding(generation.ino); });
  auto bound = co_await std::move(bound_job);
  if (!bound || !*bound || !generation.admission_id) co_return;
  std::string scoped;
  if (generation.scope) {
    scoped = generation.scope->str();
  } else {
    auto asking = scope((*bound)->workspace_id, (*bound)->repo_id);
    auto got = co_await std::move(asking);
    if (!got) co_return;
    scoped = std::move(*got);
  }
  v1::CancelUploadRequest request;
  *request.mutable_upload() = upload_of(**bound, generation);
  request.mutable_request()->set_retry_scope(scoped);
  // Built from the admission id, so cancelling the same upload again repeats the same request id.
  request.mutable_request()->set_request_id("cancel-" + generation.admission_id->str());
  auto call = remote_->cancel_upload(std::move(request));
  (void)co_await std::move(call);
}

}  // namespace ksfs_mount::writeback
