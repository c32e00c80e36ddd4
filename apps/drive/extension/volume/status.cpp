// The volume's mount status record and the host's answers to held deletions and kept
// files.
#include <future>

#include "mailbox_call.h"
#include "status_fitting.h"
#include "volume_tasks.h"

namespace kest_drive {
namespace {

using Record = DriveKeychain::Record;

// Every line logged from here carries the "volume" category.
void volume_log(LogLevel level, const std::string& line) { drive_log("volume", level, line); }

// Runs `body` on `queue` and waits for its result on this thread (never on `queue`).
template <class R>
R wait_on(kest::platform::dispatch::Queue& queue, std::function<R()> body) {
  // The promise is shared so that the closure stays copyable, which a captured std::promise would
  // prevent, and so that it lives until the body has run on the queue.
  auto promise = std::make_shared<std::promise<R>>();
  auto result = promise->get_future();
  queue.async([promise, body = std::move(body)] { promise->set_value(body()); });
  return result.get();
}

// An encoding failure returns before anything is saved. fitting can also hand back a status that
// is over the limit even with both lists empty; the result is then whatever the mailbox's save
// reports.
kest::Result<void> save_fitted(const DriveKeychain& mailbox, const kest::encoding::Uuid& id,
                               const DriveMountStatus& status) {
  auto fitted = TRY(fitting(status));
  return mailbox.save(fitted, Record::mount_status, id);
}

kest::Error engine_failure(int error) { return kest::Error::from_errno("engine", error); }

}  // namespace

kest::Result<void> DriveVolume::write_status(const StatusSnapshot& snapshot, uint64_t repairs) {
  // Held from reading the flags through the save, so a pass that read older flags cannot save
  // after an end status that read newer ones. The volume's own lock covers only the flag reads,
  // not the mailbox write.
  std::lock_guard writes(status_writes);
  bool is_ending, is_closed;
  {
    std::lock_guard guard(lock);
    is_ending = ending;
    is_closed = closed;
  }
  // Once the volume is closed, a late pass writes nothing and still reports success.
  if (is_closed) return {};
  return save_fitted(keychain, configuration_id,
                     pass_status(snapshot, is_ending, repairs, std::chrono::system_clock::now()));
}

kest::Result<void> DriveVolume::save_end(const kest::encoding::Uuid& id) {
  // Called on the engine queue. An engine failure is recorded as a failing status.
  std::optional<StatusSnapshot> snapshot;
  // A failed snapshot leaves the optional empty, and end_status builds the record from that.
  if (auto taken = take_snapshot(*backend)) snapshot = std::move(*taken);
  std::function<size_t()> count = [this] { return repair_requests.size(); };
  // The count runs on the metadata queue while this thread blocks. It comes before status_writes
  // is taken, since metadata work waiting for that mutex could otherwise keep the count from
  // running.
  const size_t open = wait_on(*metadata, count);

  std::lock_guard writes(status_writes);
  bool is_ending, is_closed;
  {
    std::lock_guard guard(lock);
    is_ending = ending;
    is_closed = closed;
  }
  // Unlike write_status, a closed volume does not skip the save here; the flag is passed into the
  // record instead.
  return save_fitted(keychain, id, end_status(snapshot, is_ending, is_closed, open, std::chrono::system_clock::now()));
}

// Returns true when at least one answer took effect. The lists are taken by value so the coroutine
// owns them across its suspensions; the volume itself must outlive the task, because backend and
// keychain are used after them.
kest::async::Task<kest::Result<bool>> DriveVolume::apply_decisions(EngineMount::DeleteHolds holds,
                                                                   EngineMount::KeptFiles kept,
                                                                   kest::encoding::Uuid id) {
  if (!answerable(holds, kept)) co_return false;
  const DriveKeychain* mailbox = &keychain;
  auto read = [mailbox, id] { return mailbox->read<DriveDeleteDecisions>(Record::delete_decisions, id); };
  auto read_step = mailbox_call(std::move(read));
  auto record = co_await std::move(read_step);
  if (!record) co_return kest::unexpected<kest::Error>(std::move(record).error());
  // No decisions record is an ordinary case, not an error.
  if (!*record) co_return false;

  bool applied = false;
  for (const HostAnswer& answer : matching_answers(holds, kept, **record)) {
    if (answer.kind == HostAnswer::Kind::hold) {
      auto decide = [answer](EngineMount& engine) {
        return engine.decide_deletes(answer.id, answer.repository, answer.restore);
      };
      auto step = backend->run(std::move(decide));
      auto done = co_await std::move(step);
      // An engine error ends the loop at once: answers applied earlier stay applied, but the
      // caller gets the error instead of true.
      if (!done) co_return kest::unexpected<kest::Error>(engine_failure(done.error()));
      // A false result means the engine did not act on this answer, so it is neither logged nor
      // counted.
      if (*done) {
        volume_log(LogLevel::normal, "Drive hold " + std::to_string(answer.id) + " answered " +
                                         (answer.restore ? "restore" : "delete"));
        applied = true;
      }
    } else {
      auto remove = [answer](EngineMount& engine) { return engine.remove_kept(answer.id, answer.kept_ns); };
      auto step = backend->run(std::move(remove));
      auto done = co_await std::move(step);
      if (!done) co_return kest::unexpected<kest::Error>(engine_failure(done.error()));
      if (*done) {
        volume_log(LogLevel::normal, "Drive kept file " + std::to_string(answer.id) + " removed");
        applied = true;
      }
    }
  }
  co_return applied;
}

}  // namespace kest_drive
