// Part uploads: prepared links of a batch and the part task with its retry rules.
#include <algorithm>

#include "retry/retry.h"
#include "remote/recognisers.h"
#include "writeback/blocking.h"
#include "writeback/prepared.h"

namespace ksfs_mount::writeback {

namespace {

using Code = ::grpc::StatusCode;
// Counted from a part's first failure that is neither an expired link nor a direct refusal. An
// expired link also counts as slow when its PUT ran at least this long.
constexpr std::chrono::seconds kRetryWindow{240};
// Ceiling for the doubling delay between tries; the jitter is applied to the capped value.
constexpr nanoseconds kMostBackoff = std::chrono::seconds(8);

Status no_such_part() { return own(Code::INTERNAL, "the service prepared no such part"); }

// Removes a part's retry note however its task ends.
struct Clear {
  // The destructor locks notes_mutex, so put_part must not hold that mutex at any co_return; its
  // own locks sit in inner blocks for that reason.
  Writeback& writeback;
  std::tuple<uint64_t, uint64_t, uint32_t> key;
  ~Clear() {
    std::lock_guard lock(writeback.notes_mutex);
    writeback.retry_notes.erase(key);
  }
};

}  // namespace

// If a reply repeats an index, the later entry replaces the earlier one.
std::map<uint32_t, v1::PartUpload> by_index(const google::protobuf::RepeatedPtrField<v1::PartUpload>& parts) {
  std::map<uint32_t, v1::PartUpload> out;
  for (const auto& part : parts) out[part.index()] = part;
  return out;
}

Prepared::Prepared(std::string scope, std::string request_id, v1::PreparePartsRequest request,
                   std::map<uint32_t, v1::PartUpload> links, Instant filled, std::shared_ptr<const Remote> remote,
                   const kest::async::Clock& clock)
    : scope_(std::move(scope)),
      request_id_(std::move(request_id)),
      template_(std::move(request)),
      remote_(std::move(remote)),
      clock_(clock),
      links_(std::move(links)),
      filled_(filled) {
  // The template keeps no identity of its own: link() stamps scope_ and request_id_ on a fresh
  // copy each time, and through_gateway() takes just the upload from it.
  template_.clear_request();
}

// Hands out a copy, so the caller keeps its link when another task refills the map. A link aged
// exactly 60 s is already stale.
std::optional<Link> Prepared::current(uint32_t index, bool known_bad, uint64_t seen) {
  std::lock_guard lock(mutex_);
  if (clock_.now() - filled_ >= kLinkLife) return std::nullopt;
  // A link is refused as bad only while the fill the caller saw is still the latest. A task that
  // failed on fill 0 gets the new link at once if another task has since brought fills_ to 1.
  if (known_bad && fills_ == seen) return std::nullopt;
  auto found = links_.find(index);
  if (found == links_.end()) return std::nullopt;
  return Link{found->second, fills_};
}

kest::async::Task<remote::Outcome<Link>> Prepared::link(uint32_t index, bool known_bad, uint64_t seen) {
  if (auto now = current(index, known_bad, seen)) co_return *now;
  auto waiting = gate_.acquire();
  auto permit = co_await std::move(waiting);
  if (!permit) co_return remote::failed(own(Code::CANCELLED, permit.error().message()));
  // Another task may have refilled the links while this one waited at the gate, so look again
  // before asking the service a second time.
  if (auto now = current(index, known_bad, seen)) co_return *now;
  // Age is counted from before the call, so a slow reply makes the links look older, not younger,
  // than they are.
  const Instant asked = clock_.now();
  v1::PreparePartsRequest request = template_;
  request.mutable_request()->set_retry_scope(scope_);
  request.mutable_request()->set_request_id(request_id_);
  auto call = remote_->prepare_parts(std::move(request));
  auto reply = co_await std::move(call);
  if (!reply) co_return remote::failed(reply.error());
  // The mutex is taken only after the reply is in; the gate, not the mutex, is what stays held
  // across the await.
  std::lock_guard lock(mutex_);
  links_ = by_index(reply->parts());
  ++fills_;
  filled_ = asked;
  auto found = links_.find(index);
  if (found == links_.end()) co_return remote::failed(no_such_part());
  co_return Link{found->second, fills_};
}

// Asks for one part under an id derived from the batch's, such as "<id>-gateway-3" for index 3, so
// it does not clash with the batch's own request. The shared links and their fill count stay
// untouched.
kest::async::Task<remote::Outcome<v1::PartUpload>> Prepared::through_gateway(uint32_t index) {
  v1::PreparePartsRequest request;
  *request.mutable_upload() = template_.upload();
  request.mutable_request()->set_retry_scope(scope_);
  request.mutable_request()->set_request_id(request_id_ + "-gateway-" + std::to_string(index));
  request.add_part_indexes(index);
  request.set_direct(false);
  auto call = remote_->prepare_parts(std::move(request));
  auto reply = co_await std::move(call);
  if (!reply) co_return remote::failed(reply.error());
  for (const auto& part : reply->parts())
    if (part.index() == index) co_return part;
  co_return remote::failed(no_such_part());
}

// Each turn of the loop takes a slot, gets a link, sends the bytes and records the part. A failed
// try either changes how the next turn asks for its link or sleeps first; other failures go
// through `failed`.
kest::async::Task<Result<void>> put_part(PartJob job) {
  Writeback& w = *job.writeback;
  const auto& g = job.generation;
  const Clear clear{w, {g.ino, g.generation, job.index}};
  nanoseconds backoff = kFirstDelay;
  std::optional<Instant> first_failure;
  bool direct_refused = false, expired_once = false, known_bad = false;
  uint64_t seen = 0;
  // Raises the shared abort flag before returning the error, so sibling parts stop once they get
  // their slot.
  auto failed = [&](Error error) -> Result<void> {
    job.abort->store(true);
    return fail(std::move(error));
  };

  while (true) {
    auto taking = w.slots->take(job.big);
    auto taken = co_await std::move(taking);
    if (!taken) co_return failed(own(Code::CANCELLED, taken.error().message()));
    Slots::Slot slot = std::move(*taken);
    // Checked after the wait for a slot, which may have been long. The result is a success because
    // the part that raised the flag carries the error.
    if (job.abort->load()) co_return Result<void>{};

    v1::PartUpload part;
    if (direct_refused) {
      auto asking = job.prepared->through_gateway(job.index);
      auto got = co_await std::move(asking);
      if (!got) co_return failed(got.error());
      part = std::move(*got);
    } else {
      auto asking = job.prepared->link(job.index, known_bad, seen);
      auto got = co_await std::move(asking);
      if (!got) co_return failed(got.error());
      part = std::move(got->part);
      seen = got->fills;
    }
    // After an expiry not blamed on a slow transfer, later tries pass the link on with its expiry
    // time zeroed.
    if (expired_once) part.set_expires_at_ns(0);

    // A reused part needs no bytes sent and goes straight to being recorded.
    if (!part.reused()) {
      // The index is widened to 64 bits before the multiplication, so offsets of high parts do not
      // wrap at 32 bits.
      auto bytes_job = blocking([&] { return w.store().read_range(g.ino, g.generation, uint64_t{job.index} * kPart, part.length()); });
      auto bytes = co_await std::move(bytes_job);
      if (!bytes) co_return failed(bytes.error());
      auto shared = std::make_shared<const std::vector<uint8_t>>(std::move(*bytes));
      const Instant started = w.now();
      auto putting = w.remote().put_part(part, shared);
      auto put = co_await std::move(putting);
      if (!put) {
        const Status status = put.error();
        // The first refusal of a direct link moves this part to the gateway for good, without a
        // delay. A second one falls through to the ordinary rules.
        if (remote::direct_refused(status) && !direct_refused) {
          direct_refused = true;
          continue;
        }
        const bool expired = remote::link_expired(status);
        // Slow means a missed deadline, or a link that expired during a PUT of 240 s or more.
        // slow() needs the slot, so it is asked before the release below.
        const bool was_slow = status.code == Code::DEADLINE_EXCEEDED || (expired && w.now() - started >= kRetryWindow);
        const bool slowed = was_slow && w.slots->slow(slot);
        slot.release();
        if (expired) {
          // An expiry that led to slowing down is not counted. Of the others one is forgiven and
          // the second fails the part.
          if (!slowed) {
            if (expired_once) co_return failed(status);
            expired_once = true;
          }
          known_bad = true;
          continue;
        }
        if (!first_failure) first_failure = w.now();
        const bool retryable =
            status.code == Code::DEADLINE_EXCEEDED || status.code == Code::INTERNAL || status.code == Code::UNAVAILABLE;
        // With a first failure at 0 s and a backoff of 8 s, a failure at 231 s is retried (239 <
        // 240) and one at 233 s is final. A try that slowed the slots is retried past the window,
        // but the status must still be retryable.
        if (!retryable || !(slowed || w.now() + backoff < *first_failure + kRetryWindow)) co_return failed(status);
        {
          std::lock_guard lock(w.notes_mutex);
          w.retry_notes[clear.key] = "part " + std::to_string(job.index) + " of inode " + std::to_string(g.ino) +
                                     " retrying: " + redacted(status.message);
        }
        auto sleeping = w.clock().sleep_until(w.now() + retry::jitter(backoff));
        auto slept = co_await std::move(sleeping);
        {
          // The note stands only while the task sleeps, so it goes before the next try.
          std::lock_guard lock(w.notes_mutex);
          w.retry_notes.erase(clear.key);
        }
        if (!slept) co_return failed(own(Code::CANCELLED, slept.error().message()));
        backoff = std::min(backoff * 2, kMostBackoff);
        continue;
      }
      w.slots->arrived();
    }
    slot.release();
    auto recorded_job = blocking([&] { return w.store().part_stored(g.ino, g.generation, job.index); });
    auto recorded = co_await std::move(recorded_job);
    if (!recorded) co_return failed(recorded.error());
    {
      // Marked as progress only after the store has recorded the part.
      std::lock_guard lock(w.progressed_mutex);
      w.progressed.insert({g.ino, g.generation});
    }
    co_return Result<void>{};
  }
}

}  // namespace ksfs_mount::writeback
