// Activation: the credential refresh and change polling tasks of a mounted drive.
#include <cmath>

#include "base/async/task_set.h"
#include "base/async/timer.h"
#include "drive_resource.h"
#include "mailbox_call.h"
#include "status_fitting.h"
#include "stopping.h"
#include "volume_tasks.h"

namespace kest_drive {
namespace {

using Record = DriveKeychain::Record;
using kest::async::Task;
using steady_time = std::chrono::steady_clock::time_point;

// A task of the volume on the task runtime; cancelled with the object.
class SpawnedTask final : public VolumeTask {
 public:
  // The task is spawned during construction, so it may already be running before the caller has
  // stored this object.
  SpawnedTask(kest::async::Runtime& runtime, Task<> task) : tasks_(runtime.io_context().get_executor()) {
    tasks_.spawn(std::move(task));
  }
  void cancel() override { tasks_.stop(); }

 private:
  kest::async::TaskSet tasks_;
};

void volume_log(LogLevel level, const std::string& line) { drive_log("volume", level, line); }

// Sleeps until now + `pause` on the task's clock; false when cancelled.
Task<bool> pause_for(std::chrono::nanoseconds pause) {
  auto& clock = kest::async::current_clock();
  auto sleep = clock.sleep_until(clock.now() + pause);
  auto slept = co_await std::move(sleep);
  co_return slept.has_value();
}

// One pass of the credential refresh; false when it failed.
Task<bool> refresh_credentials(DriveVolume& volume, const kest::encoding::Uuid& id, double& current_share,
                               bool& current_guard) {
  // The lambda carries a bare pointer into the volume. That holds because refresh_loop keeps a
  // shared_ptr to the volume until this pass has finished.
  const DriveKeychain* mailbox = &volume.keychain;
  auto read = [mailbox, id] { return mailbox->read<DriveConfiguration>(Record::network, id); };
  auto read_step = mailbox_call(std::move(read));
  auto stored = co_await std::move(read_step);
  if (!stored) co_return false;
  const std::optional<DriveConfiguration>& configuration = *stored;
  // A record that fails validation ends the pass before anything reaches the engine. A missing
  // record is no failure: the pass goes on with an empty token, share 1.0 and the guard off.
  if (configuration && !configuration->validate()) co_return false;

  // The token goes to the engine on every pass, changed or not.
  std::string token = configuration ? configuration->token : std::string();
  auto hand_over = [token = std::move(token)](EngineMount& engine) { return engine.refresh(token); };
  auto token_step = volume.backend->run(std::move(hand_over));
  auto handed = co_await std::move(token_step);
  if (!handed) co_return false;

  const double share = configuration && configuration->share ? *configuration->share : 1.0;
  // `current_share` is what the engine last accepted. With 1.0 in force and 0.5 stored, this pass
  // sets 0.5 and the next one makes no call. It moves only after success, so a failed set is tried
  // again on the next pass; the early return also leaves the guard for then.
  if (share != current_share) {
    auto set_share = [share](EngineMount& engine) { return engine_status(ksfs_set_share(engine.pointer(), share)); };
    auto share_step = volume.backend->run(std::move(set_share));
    auto set = co_await std::move(share_step);
    if (!set) co_return false;
    current_share = share;
  }

  // A read-only volume keeps the guard off whatever the configuration says.
  const bool guard = configuration && configuration->delete_guard.value_or(false) && !volume.read_only;
  if (guard != current_guard) {
    auto set_guard = [guard](EngineMount& engine) {
      return engine_status(ksfs_guard_deletes(engine.pointer(), guard ? 1 : 0));
    };
    auto guard_step = volume.backend->run(std::move(set_guard));
    auto set = co_await std::move(guard_step);
    if (!set) co_return false;
    current_guard = guard;
  }
  co_return true;
}

// Starts from the share and guard given by activate(), so the first pass calls the engine only for
// values that differ. The parameters are taken by value because the coroutine outlives the call
// that made it.
Task<> refresh_loop(std::weak_ptr<DriveVolume> weak, kest::encoding::Uuid id, double share, bool guard) {
  double current_share = share;
  bool current_guard = guard;
  while (true) {
    if (co_await kest::async::cancellation_requested()) co_return;
    auto pause = pause_for(kCredentialRefreshPause);
    if (!co_await std::move(pause)) co_return;
    // Locked only after the sleep, so a waiting loop does not keep an unmounted volume alive; once
    // the volume is gone the loop ends. A failed pass is logged and simply waits for the next
    // turn.
    auto volume = weak.lock();
    if (!volume) co_return;
    auto pass = refresh_credentials(*volume, id, current_share, current_guard);
    if (!co_await std::move(pass)) volume_log(LogLevel::error, "Drive credential refresh failed");
  }
}

// The state of the change polling task.
struct Polling {
  // Moves only after a status has been written, so a round that fails earlier leaves the status
  // due.
  steady_time last_status;
  size_t last_repairs = 0;
};

// One round of the change polling task; false when it failed (the caller pauses).
Task<bool> poll(DriveVolume& volume, const kest::encoding::Uuid& id, Polling& state) {
  auto& clock = kest::async::current_clock();
  // The wait is spent inside the engine's changes() call. polling_loop adds no pause after a good
  // round, so this value is what paces the loop.
  const uint32_t waiting = poll_wait_ms(state.last_status, clock.now(), state.last_repairs);
  auto take_changes = [waiting](EngineMount& engine) { return engine.changes(waiting); };
  auto changes_step = volume.backend->run(std::move(take_changes));
  auto changes = co_await std::move(changes_step);
  if (!changes) co_return false;

  volume.remote_changes(*changes);
  auto repair_step = volume.refresh_repairs(*changes, id);
  auto repairs = co_await std::move(repair_step);
  if (!repairs) co_return false;

  const auto now = clock.now();
  // A status is written when the repair count changed or the interval has passed. Going from 2
  // repairs to 3 writes at once; staying at 2 within the interval ends the round here,
  // successfully.
  if (*repairs == state.last_repairs && now - state.last_status < kStatusInterval) co_return true;

  auto snapshot_body = [](EngineMount& engine) { return take_snapshot(engine); };
  auto snapshot_step = volume.backend->run(snapshot_body);
  auto snapshot = co_await std::move(snapshot_step);
  if (!snapshot) co_return false;

  StatusSnapshot published = *snapshot;
  auto apply_step = volume.apply_decisions(snapshot->holds, snapshot->kept, id);
  auto applied = co_await std::move(apply_step);
  bool answers_failed = !applied;
  // A true answer means the first snapshot may predate the applied decisions, so a second one is
  // taken for publishing. If applying or the second snapshot fails, the first is still published
  // and the round goes on; only the log tells of it.
  if (applied && *applied) {
    auto second_step = volume.backend->run(snapshot_body);
    auto second = co_await std::move(second_step);
    if (second) {
      published = std::move(*second);
    } else {
      answers_failed = true;
    }
  }
  if (answers_failed) volume_log(LogLevel::error, "Drive could not apply the answers to its holds");

  DriveVolume* target = &volume;
  const uint64_t open = *repairs;
  auto write = [target, published = std::move(published), open] { return target->write_status(published, open); };
  auto write_step = mailbox_call(std::move(write));
  auto written = co_await std::move(write_step);
  if (!written) co_return false;

  // The clock is read again because the steps above may have taken time; the next interval counts
  // from the finished write.
  state.last_status = clock.now();
  state.last_repairs = *repairs;
  co_return true;
}

Task<> polling_loop(std::weak_ptr<DriveVolume> weak, kest::encoding::Uuid id) {
  Polling state;
  // The first status is due at once.
  state.last_status = kest::async::current_clock().now() - 2 * kStatusInterval;
  while (true) {
    if (co_await kest::async::cancellation_requested()) co_return;
    bool ok;
    {
      // The strong reference lives only in this block, so the pause after a failure does not hold
      // the volume.
      auto volume = weak.lock();
      if (!volume) co_return;
      auto round = poll(*volume, id, state);
      ok = co_await std::move(round);
    }
    if (ok) continue;
    volume_log(LogLevel::error, "Drive change polling failed");
    auto pause = pause_for(kPollFailurePause);
    if (!co_await std::move(pause)) co_return;
  }
}

}  // namespace

// One runtime with two workers, made on first use and shared by the volumes that bring none of
// their own. release() gives up ownership, so it is never destroyed and no exit-time destructor
// can pull it from under a running task. If it cannot be made, the process aborts.
kest::async::Runtime& volume_task_runtime() {
  static kest::async::Runtime* runtime = [] {
    kest::async::RuntimeOptions options;
    options.workers = 2;
    auto made = kest::async::Runtime::create(options);
    if (!made) std::abort();
    return made->release();
  }();
  return *runtime;
}

uint32_t poll_wait_ms(steady_time last_status, steady_time now, size_t open_requests) {
  const auto due = last_status + kStatusInterval - now;
  // Rounded up, so that 0.2 ms left becomes a wait of 1 and not 0, which would make the loop spin
  // until the status is due.
  const double ms = std::ceil(std::chrono::duration<double, std::milli>(due).count());
  // Open repair requests switch to their own bound. The factor 1000 relies on kStatusInterval
  // counting in seconds.
  const double bound = open_requests > 0 ? double(kRepairPollBound.count()) : 1000.0 * kStatusInterval.count();
  // An overdue status gives a negative value, which must not reach the unsigned cast.
  if (!(ms > 0)) return 0;
  return static_cast<uint32_t>(std::min(ms, bound));
}

void DriveVolume::activate() {
  {
    std::lock_guard guard(lock);
    active = true;
  }
  // shared_from_this() needs the volume to be owned by a shared_ptr already. The lock is released
  // by now and taken again only to store the tasks.
  Stopping::set(shared_from_this());
  volume_log(LogLevel::normal, "Drive activate id=" + upper(configuration_id) +
                                   " readOnly=" + (read_only ? "true" : "false") +
                                   " missingNamePurge=" + std::string(purge_word(missing_name_purge)));
  kest::async::Runtime& runtime = task_runtime ? *task_runtime : volume_task_runtime();
  // The loops get a weak reference; a strong one would form a cycle, as the volume owns the tasks.
  std::weak_ptr<DriveVolume> weak = weak_from_this();
  auto refresh = std::make_unique<SpawnedTask>(runtime, refresh_loop(weak, configuration_id, share, guarded));
  auto polling = std::make_unique<SpawnedTask>(runtime, polling_loop(weak, configuration_id));
  std::lock_guard guard(lock);
  credential_refresh = std::move(refresh);
  invalidation_task = std::move(polling);
}

}  // namespace kest_drive
