// The drive task and its pass: the gateway asked when due, the answer applied, the
// sign-in delivered, the record and the mount folders checked, every volume stepped.
#include "drive/task.h"

#include <algorithm>
#include <functional>

#include "base/async/runtime.h"
#include "base/async/timer.h"
#include "drive/points.h"
#include "drive/signin.h"
#include "kest/compute/v1/gateway.pb.h"
#include "log/line.h"
#include "remote/retry_after.h"

namespace ksd::drive {

namespace {

namespace v1 = kest::compute::v1;
using kest::Result;
using kest::async::Task;

// Puts a failure made on this side into the shape of a gateway status, with no metadata, so ask()
// handles both through one path.
compute::GatewayStatus status(grpc::StatusCode code, std::string message) {
  return compute::GatewayStatus{code, std::move(message), {}};
}

}  // namespace

// The link is taken by value, so the client and the credential stay with this coroutine while it
// is suspended, even if another link is registered meanwhile.
Task<compute::CallResult<v1::DriveResponse>> call(Link link, bool renew) {
  v1::DriveRequest request;
  request.set_node_id(link.node_id);
  request.set_connection_generation(static_cast<int64_t>(link.generation));
  request.set_renew_token(renew);
  auto metadata = compute::RequestMetadata::bearer(link.credential);
  if (!metadata) co_return kest::unexpected<compute::GatewayStatus>(metadata.error());
  auto* runtime = kest::async::Runtime::current();
  if (!runtime) co_return kest::unexpected(status(grpc::StatusCode::INTERNAL, "no runtime"));
  // Named first: a lambda made inside the co_await expression is not kept safely.
  std::function<compute::CallResult<v1::DriveResponse>()> job =
      [client = link.client, metadata = *metadata, request]() mutable {
        return client.drive(metadata, std::chrono::duration_cast<std::chrono::milliseconds>(kCallLimit), request);
      };
  auto answered = co_await runtime->blocking(std::move(job));
  // Two results are nested here: the outer one tells whether the job ran on the pool, the inner
  // one how the call went. A job that did not run is reported as INTERNAL.
  if (!answered) co_return kest::unexpected(status(grpc::StatusCode::INTERNAL, answered.error().chain()));
  co_return std::move(*answered);
}

Task<void> Drive::ask() {
  const std::optional<Link> link = links::LINKS().get();
  if (!link) co_return;
  auto& clock = kest::async::current_clock();
  const int64_t now = wall_millis();
  // A sign-in is needed without a record, with a pending change, when a volume's renewal time has
  // come, or when an unparked volume was guarded under another value than the present one.
  bool needs = !record || pending.has_value();
  if (record)
    for (const VolumeRecord& v : record->volumes)
      if (v.renew_at <= now || (!v.parked && v.guarded != guard)) needs = true;
  // A need alone does not ask for a new token: while the held one is before token_renew, the call
  // goes out with renew false and at the idle interval.
  const bool due = needs && (!token || now >= token_renew);
  const auto interval = ASK.load(std::memory_order_acquire)
                            ? std::chrono::nanoseconds(0)
                            : std::chrono::nanoseconds(due ? kAskDue : kAskIdle);
  const Instant instant = clock.now();
  // The interval and the back-off bind calls on the same generation, so a new connection passes
  // both. A raised ASK makes the interval zero but still waits for the back-off.
  if (last_call && last_call->first == link->generation &&
      (instant - last_call->second < interval || !call_backoff.ready(instant)))
    co_return;
  // Lowered before the call, so a raise that comes while the call is under way is kept for the
  // next pass. The failure paths raise it again if it was up.
  const bool woken = ASK.exchange(false, std::memory_order_acq_rel);
  // Stamped before the call, so the interval runs from its start and failed calls count too.
  last_call = std::make_pair(link->generation, instant);
  auto answered = co_await call(*link, due);
  std::optional<std::string> refused;
  if (answered) {
    if (auto taken = answer(*answered); taken) {
      call_backoff.reset();
      refusal.reset();
      co_return;
    } else {
      // An answer the drive does not take is handled like PERMISSION_DENIED: its reason is kept,
      // and step() shows it while there is no record.
      refused = taken.error().chain();
    }
  } else if (answered.error().code == grpc::StatusCode::PERMISSION_DENIED) {
    refused = answered.error().message;
  }
  if (refused) {
    call_backoff.failed(clock.now());
    if (woken) ASK.store(true, std::memory_order_release);
    // Compared before it is replaced, so a refusal repeated with the same words is logged once.
    if (refusal != refused) log::line("Kest drive turned away: ", *refused);
    refusal = std::move(refused);
    co_return;
  }
  const compute::GatewayStatus& failed = answered.error();
  // The gateway's wait moves the time of the next call and leaves the back-off's delay as it was;
  // other failures lengthen the delay.
  if (auto wait = ksfs_mount::remote::retry_after(failed.code, failed.metadata))
    call_backoff.until = clock.now() + *wait;
  else
    call_backoff.failed(clock.now());
  if (woken) ASK.store(true, std::memory_order_release);
  log::line("Kest drive could not reach Kest: ", failed.describe());
}

Task<Result<>> Drive::step() {
  co_await ask();
  if (auto applied = apply_unmounted(); !applied)
    log::line("Kest drive could not take its new Spaces: ", applied.error().chain());
  if (token) co_await deliver();
  if (!record) {
    // A refusal outranks a failed delivery, and with neither the drive is still waiting for its
    // first answer.
    if (refusal)
      set("unavailable", *refusal);
    else if (undelivered)
      set("unavailable", *undelivered);
    else
      set("starting", std::string(kNotConnected));
    co_return Result<>{};
  }
  const Record copy = *record;
  // Drops the reason a pass without a record may have left; from here on the volumes carry states
  // of their own.
  state = "starting";
  message.clear();
  sync_volumes(copy);
  if (copy.per_space) {
    auto ready = points(copy);
    // An error means the folders could not be prepared, a false value that foreign files are in
    // the way. Both end the pass as a success, so the reason stays on the volumes and passes()
    // does not mark the whole drive unavailable.
    if (!ready) {
      for (Volume& v : volumes)
        v.set("unavailable", "~/Kest can\u2019t hold the Spaces\u2019 folders: " + ready.error().chain());
      co_return Result<>{};
    }
    if (!*ready) {
      for (Volume& v : volumes)
        v.set("blocked",
              "~/Kest already has files in it, so Kest can\u2019t mount the Spaces there. Move them elsewhere, and "
              "Kest mounts the Spaces within a few seconds.");
      co_return Result<>{};
    }
  }
  if (auto attempted = co_await switch_form(copy)) co_return std::move(*attempted);
  // The ids are listed first because stepping one volume may change the record. Each id is then
  // looked up in a fresh copy, which skips a volume that has gone and gives the index that fits
  // now.
  std::vector<std::string> ids;
  for (const Volume& v : volumes) ids.push_back(v.id);
  for (const std::string& id : ids) {
    if (!record) break;
    const Record fresh = *record;
    auto at = std::find_if(fresh.volumes.begin(), fresh.volumes.end(),
                           [&](const VolumeRecord& v) { return v.id == id; });
    if (at == fresh.volumes.end()) continue;
    const size_t index = static_cast<size_t>(at - fresh.volumes.begin());
    auto stepped = co_await step_volume(index, fresh);
    // The list is measured again after the await, and the failure stays with its volume so the
    // next one is still stepped.
    if (!stepped && index < volumes.size()) volumes[index].set("unavailable", stepped.error().chain());
  }
  co_return Result<>{};
}

Task<void> passes(Drive drive) {
  auto& clock = kest::async::current_clock();
  auto tick = clock.now();
  for (;;) {
    if (auto stepped = co_await drive.step(); !stepped) drive.set("unavailable", stepped.error().chain());
    drive.decide();
    drive.share();
    if (auto published = drive.publish(); !published)
      log::line("Kest drive status not written: ", published.error().chain());
    tick += kPassEvery;
    // A pass that begins at 0 s and takes 0.3 s is followed by one at 1 s. If it takes 2.5 s, the
    // tick moves from 1 s to 2.5 s and the next pass starts at once, without making up the ones
    // missed.
    if (const auto now = clock.now(); tick < now) tick = now;
    if (!co_await kest::async::sleep_until(tick)) co_return;
  }
}

Task<void> run(std::filesystem::path support, std::filesystem::path host) {
  for (;;) {
    // Finding the folder and opening the drive give one result, so either failure is logged and
    // tried again after the same wait.
    auto opened = [&]() -> Result<Drive> {
      const auto folder = TRY(point());
      return Drive::open(support, host, folder);
    }();
    if (opened) {
      co_await passes(std::move(*opened));
      co_return;
    }
    log::line("Kest drive waiting: ", opened.error().chain());
    if (!co_await kest::async::sleep_for(kOpenAgain)) co_return;
  }
}

}  // namespace ksd::drive
