/*
 * Keeps one lifecycle worker running as a child process and moves it between releases, or stops it
 * for a restart. run() starts the first worker and then awaits tick(), which reads the worker's
 * exit and status and takes one branch according to on_trial_, restart_, awaiting_ and staged_. An
 * update passes from update() through draining and switch_to_staged() to candidate(), which
 * confirms the release or rolls it back. A refused request is reported in the status, while an
 * error returned from a tick ends the supervisor.
 */
#include "daemon_update/supervisor.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <optional>

#include "base/async/runtime.h"
#include "base/async/timer.h"
#include "base/files/fd.h"
#include "daemon_update/custody.h"
#include "daemon_update/download/download.h"
#include "daemon_update/requests.h"
#include "daemon_update/store.h"
#include "daemon_update/worker.h"
#include "log/line.h"

namespace ksd::daemon_update {
namespace {

namespace fs = std::filesystem;
using kest::Result;
using kest::async::Task;
using Instant = kest::async::Clock::steady_time;

// Unwraps a result into a new local `name` or ends the coroutine with its error. It expands to
// several statements, so it can't be the unbraced body of an `if`.
#define UPDATE_CO_TRY(name, ...)                                              \
  auto name##_result = (__VA_ARGS__);                                         \
  if (!name##_result) co_return kest::fail(std::move(name##_result).error()); \
  auto name = std::move(*name##_result)
#define UPDATE_CO_CHECK(...)                                                  \
  do {                                                                        \
    auto checked_ = (__VA_ARGS__);                                            \
    if (!checked_) co_return kest::fail(std::move(checked_).error());         \
  } while (0)

constexpr std::string_view kWaitingConfirm = "Waiting for the selected daemon to confirm a usable connection";

kest::unexpected<kest::Error> coded(std::string code) { return kest::fail(kest::Error::with_code(std::move(code))); }

// A restart on its way from requested through ejecting to ready. `noted` moves forward on each
// requested tick, so the eject deadline counts from the tick that stops the worker, not from the
// request.
struct Restart {
  enum class Kind { requested, ejecting, ready } kind = Kind::requested;
  Instant noted{};
  Instant deadline{};
  Instant next_attempt{};
  Instant until{};
  std::shared_ptr<void> drive;
};

class Supervisor {
 public:
  Supervisor(fs::path config, fs::path state_dir, fs::path root, bool hold_restart, SupervisorOptions options)
      : root_(std::move(root)), update_dir_(root_ / "updates"), hold_restart_(hold_restart), options_(std::move(options)) {
    paths_.config = std::move(config);
    paths_.state_dir = std::move(state_dir);
    paths_.root = root_;
  }

  Task<Result<>> run();

 private:
  Instant now() const { return kest::async::current_clock().now(); }
  Result<> publish(std::string_view state, int64_t generation, std::string_view detail) {
    return publish_status(update_dir_, last_, state, generation, detail);
  }
  std::string last_state() const { return last_ ? std::get<0>(*last_) : std::string(); }
  bool usable() const { return status_ && worker_->valid_health(*status_); }
  bool usable_drained() const { return usable() && status_->draining && status_->drained; }
  Result<ManagedWorker> start_worker(bool draining) { return ManagedWorker::start(*store_, paths_, draining); }

  Task<Result<>> tick();
  Task<Result<>> candidate();
  Task<Result<>> update();
  Task<Result<bool>> restart_step();  // true: the supervisor ends
  Task<Result<>> switch_to_staged();

  // root_ must stay declared before update_dir_, whose initializer reads it.
  fs::path root_, update_dir_;
  bool hold_restart_;
  SupervisorOptions options_;
  WorkerPaths paths_;
  std::shared_ptr<UpdateStore> store_;
  fs::path exe_path_;
  Executable exe_;
  uint32_t startup_journal_ = kCurrentJournal;
  StatusSlot last_;
  std::optional<Restart> restart_;
  std::optional<ManagedWorker> worker_;
  // on_trial_ marks a worker whose release isn't confirmed yet; awaiting_ marks a settled choice
  // whose worker must still connect and leave draining.
  bool on_trial_ = false, awaiting_ = false;
  // Kept after the rollback so that tick() reports rolled_back instead of updated; update() clears
  // it on staging.
  std::optional<std::string> rollback_reason_;
  std::optional<Staged> staged_;
  Instant health_deadline_{};
  std::optional<Instant> unhealthy_since_;
  std::optional<std::pair<Instant, bool>> probe_;
  uint32_t switch_journal_ = kCurrentJournal;
  std::optional<WorkerStatus> status_;
  int64_t healthy_generation_ = 0;
  // Tells run() to stop after the current tick, since tick() drops the bool from restart_step().
  bool ended_ = false;
  Result<> end_result_;
};

// Custody is read before any worker exists, so startup_journal_ is the version handed to
// rollback() if the first start fails. A selection still pending resumes its trial with a new
// deadline.
Task<Result<>> Supervisor::run() {
  UPDATE_CO_CHECK(private_directory(root_));
  UPDATE_CO_TRY(store, UpdateStore::open(update_dir_));
  store_ = std::make_shared<UpdateStore>(std::move(store));
  std::error_code ec;
  exe_path_ = fs::read_symlink("/proc/self/exe", ec);
  if (ec) co_return kest::fail("read /proc/self/exe: " + ec.message());
  UPDATE_CO_TRY(exe, Executable::at(exe_path_));
  exe_ = exe;
  paths_.own_program = options_.own_program.empty() ? exe_path_ : options_.own_program;
  UPDATE_CO_TRY(custody, inspect_custody(root_));
  startup_journal_ = custody.journal;
  UPDATE_CO_TRY(selection, store_->selection());
  on_trial_ = selection && selection->pending;
  UPDATE_CO_CHECK(publish("starting", 0, ""));
  UPDATE_CO_TRY(due, restart_due(update_dir_, exe_, last_));
  if (due) restart_ = Restart{.noted = now()};

  auto started = start_worker(on_trial_ || restart_.has_value());
  if (!started) {
    if (!on_trial_) co_return kest::fail(std::move(started).error());
    // Only a trial can be undone here, and only with custody idle. The replacement starts
    // draining, and the awaiting_ branch of tick() lets it take work once it is healthy.
    UPDATE_CO_TRY(again, inspect_custody(root_));
    if (!again.idle) co_return coded("UPDATE_WAITING_FOR_CUSTODY");
    UPDATE_CO_CHECK(store_->rollback(startup_journal_));
    on_trial_ = false;
    rollback_reason_ = started.error().message();
    UPDATE_CO_CHECK(remove_intent(update_dir_, "update.json"));
    started = start_worker(true);
    if (!started) co_return kest::fail(std::move(started).error());
  }
  worker_.emplace(std::move(*started));
  awaiting_ = rollback_reason_.has_value();
  health_deadline_ = now() + kHealthLimit;

  auto next = now();
  for (;;) {
    // If next is 1000 ms and the tick ends at 1250, next becomes 1100, the sleep is due at once,
    // next is set to 1250 and the following tick comes at 1350. Late ticks aren't made up in a
    // burst.
    next += kTick;
    // A failed sleep is the runtime going away: the worker goes with the supervisor.
    UPDATE_CO_CHECK(co_await kest::async::sleep_until(std::max(next, now())));
    if (next < now()) next = now();  // missed ticks delay the following ones
    UPDATE_CO_CHECK(co_await tick());
    if (ended_) co_return std::move(end_result_);
  }
}

// The order of the branches sets precedence: a trial comes first and new requests last, so a
// restart asked for during an update waits until that update is settled.
Task<Result<>> Supervisor::tick() {
  UPDATE_CO_TRY(exited, worker_->exited());
  UPDATE_CO_TRY(status, worker_->control().read());
  status_ = status;
  healthy_generation_ = usable() ? status_->generation : 0;

  // These two branches must precede the exit check, which ends the supervisor: a candidate that
  // exits is rolled back, and from ejecting on the worker was stopped on purpose.
  if (on_trial_) co_return co_await candidate();
  if (restart_ && restart_->kind != Restart::Kind::requested) {
    UPDATE_CO_TRY(end, co_await restart_step());
    (void)end;
    co_return Result<>{};
  }
  if (exited) {
    UPDATE_CO_CHECK(publish("error", 0, "Daemon exited: " + exited->describe()));
    co_return kest::fail("DAEMON_WORKER_EXITED: " + exited->describe());
  }
  if (awaiting_) {
    if (usable()) {
      // Repeated on each usable tick; the outcome is published once the worker itself reports that
      // it no longer drains.
      UPDATE_CO_CHECK(worker_->control().request(false));
      if (!status_->draining) {
        awaiting_ = false;
        if (rollback_reason_)
          UPDATE_CO_CHECK(publish("rolled_back", healthy_generation_, *rollback_reason_));
        else
          UPDATE_CO_CHECK(publish("updated", healthy_generation_, ""));
        co_return Result<>{};
      }
    }
    UPDATE_CO_CHECK(publish("reconnecting", healthy_generation_, kWaitingConfirm));
    co_return Result<>{};
  }
  if (staged_) {
    if (!usable_drained()) co_return Result<>{};
    co_return co_await switch_to_staged();
  }
  if (restart_) {
    UPDATE_CO_TRY(end, co_await restart_step());
    (void)end;
    co_return Result<>{};
  }
  // update() leaves update.json in place when it stages a release, so a supervisor started anew
  // before the switch finds the request again.
  if (::access((update_dir_ / "update.json").c_str(), F_OK) == 0) co_return co_await update();
  UPDATE_CO_TRY(due, restart_due(update_dir_, exe_, last_));
  if (due) {
    restart_ = Restart{.noted = now()};
    unhealthy_since_.reset();
    probe_.reset();
    co_return Result<>{};
  }
  // Outcomes such as updated, rolled_back or error aren't listed here, so they stay in the status
  // instead of giving way to running on the next tick.
  const auto last = last_state();
  if (last.empty() || last == "starting" || last == "running" || last == "reconnecting")
    UPDATE_CO_CHECK(publish(healthy_generation_ > 0 ? "running" : "reconnecting", healthy_generation_, ""));
  co_return Result<>{};
}

Task<Result<>> Supervisor::switch_to_staged() {
  UPDATE_CO_TRY(custody, inspect_custody(root_));
  if (!custody.idle) co_return Result<>{};
  switch_journal_ = custody.journal;
  // begin() precedes the stop, so the selection is already pending while no worker runs, and a
  // supervisor started at that point resumes the trial.
  UPDATE_CO_CHECK(store_->begin(*staged_, switch_journal_));
  UPDATE_CO_CHECK(co_await worker_->stop());
  UPDATE_CO_CHECK(publish("verifying_connection", 0, "Candidate remains drained until connection health is confirmed"));
  on_trial_ = true;
  health_deadline_ = now() + kHealthLimit;
  auto started = start_worker(true);
  if (started) {
    worker_.emplace(std::move(*started));
    staged_.reset();
    co_return Result<>{};
  }
  // The candidate couldn't start, so the earlier selection returns. staged_ must be cleared below
  // as well, or a later tick would switch to the same release again.
  UPDATE_CO_CHECK(store_->rollback(switch_journal_));
  rollback_reason_ = started.error().message();
  UPDATE_CO_CHECK(remove_intent(update_dir_, "update.json"));
  UPDATE_CO_TRY(restored, start_worker(true));
  worker_.emplace(std::move(restored));
  on_trial_ = false;
  awaiting_ = true;
  staged_.reset();
  co_return Result<>{};
}

Task<Result<>> Supervisor::update() {
  UPDATE_CO_CHECK(publish("verifying", healthy_generation_, "Checking signed release and platform authorization"));
  // Removes the request, which the next tick would otherwise pick up again, and returns success
  // once the status is written, so the supervisor carries on.
  auto refuse = [this](const kest::Error& error) -> Result<> {
    TRY(remove_intent(update_dir_, "update.json"));
    return publish("error", healthy_generation_, error.message());
  };
  auto text = read_bounded(update_dir_ / "update.json", 1 << 20);
  if (!text) co_return refuse(text.error());
  auto request = parse_update_request(*text);
  if (!request) co_return refuse(request.error());
  auto trust = read_trust(update_dir_);
  if (!trust) co_return refuse(trust.error());

  auto* runtime = kest::async::Runtime::current();
  // The job owns copies of the request and trust and a share of the store. No tick runs until it
  // finishes, because run() awaits this one.
  std::function<Result<Staged>()> job = [store = store_, request = *request, trust = *trust]() -> Result<Staged> {
    if (const auto* local = std::get_if<LocalUpdate>(&request)) return store->stage(local->release, local->artifact, trust);
    return download::stage(*store, trust);
  };
  auto staged = co_await runtime->blocking(std::move(job));
  if (!staged) co_return refuse(staged.error());

  auto custody = inspect_custody(root_);
  if (!custody) co_return refuse(custody.error());
  const auto& release = staged->release;
  // The current journal must be the version the release writes, not just one it can read: with
  // journal 4, a release that reads 3 to 5 but writes 5 is refused.
  if (custody->journal < release.journal_min || custody->journal > release.journal_max ||
      custody->journal != release.journal_write)
    co_return refuse(kest::Error::with_code("RELEASE_JOURNAL_TRANSITION_UNSUPPORTED"));

  UPDATE_CO_TRY(selection, store_->selection());
  // The sequence rule spares the current release. With highest_sequence 7, another release at 7 is
  // refused and one at 8 goes on, while the current one ends as up_to_date.
  const bool differs = selection && (selection->current != staged->id || selection->pending);
  if (selection && differs && release.sequence <= selection->highest_sequence) {
    UPDATE_CO_CHECK(remove_intent(update_dir_, "update.json"));
    UPDATE_CO_CHECK(publish("error", healthy_generation_, "Release sequence has already been used"));
    co_return Result<>{};
  }
  if (selection && !differs) {
    UPDATE_CO_CHECK(remove_intent(update_dir_, "update.json"));
    UPDATE_CO_CHECK(publish("up_to_date", healthy_generation_, "This release is already installed"));
    co_return Result<>{};
  }
  UPDATE_CO_CHECK(worker_->control().request(true));
  rollback_reason_.reset();
  staged_ = std::move(*staged);
  UPDATE_CO_CHECK(publish("deferred", healthy_generation_, "Waiting for running tasks, services, or retained receipts"));
  co_return Result<>{};
}

// Exit and deadline are judged before health, so a candidate that becomes usable too late is still
// rolled back: started at 0 s, it can be confirmed at 30.0 s but not at 30.1 s.
Task<Result<>> Supervisor::candidate() {
  UPDATE_CO_TRY(exited, worker_->exited());
  std::optional<std::string> reason;
  if (exited)
    reason = "Candidate exited: " + exited->describe();
  else if (now() > health_deadline_)
    reason = "Candidate did not confirm a compatible connection before its health deadline";
  if (!reason) {
    if (!usable_drained()) co_return Result<>{};
    UPDATE_CO_TRY(selection, store_->selection());
    if (!selection) co_return coded("UPDATE_SELECTION_MISSING");
    UPDATE_CO_TRY(custody, inspect_custody(root_));
    // Checked again just before the choice becomes final; on a mismatch the supervisor ends and
    // the selection stays unconfirmed.
    if (!custody.idle || !worker_->release() || custody.journal != worker_->release()->journal_write)
      co_return coded("UPDATE_HEALTH_CUSTODY_CHANGED");
    UPDATE_CO_CHECK(store_->confirm(selection->current));
    UPDATE_CO_CHECK(remove_intent(update_dir_, "update.json"));
    UPDATE_CO_CHECK(worker_->control().request(false));
    on_trial_ = false;
    awaiting_ = true;
    co_return Result<>{};
  }
  UPDATE_CO_CHECK(co_await worker_->stop());
  UPDATE_CO_TRY(custody, inspect_custody(root_));
  // Read after the stop, when the candidate can no longer change custody; work still held blocks
  // the rollback.
  if (!custody.idle) co_return coded("UPDATE_ROLLBACK_WAITING_FOR_CUSTODY");
  UPDATE_CO_CHECK(store_->rollback(custody.journal));
  rollback_reason_ = *reason;
  UPDATE_CO_CHECK(remove_intent(update_dir_, "update.json"));
  UPDATE_CO_TRY(restored, start_worker(true));
  worker_.emplace(std::move(restored));
  on_trial_ = false;
  awaiting_ = true;
  UPDATE_CO_CHECK(publish("restoring", 0, *reason));
  co_return Result<>{};
}

Task<Result<bool>> Supervisor::restart_step() {
  auto& restart = *restart_;
  if (restart.kind == Restart::Kind::requested) {
    // R1: ask for draining and watch for a worker without a connection.
    UPDATE_CO_CHECK(worker_->control().request(true));
    UPDATE_CO_CHECK(publish("restart_deferred", healthy_generation_,
                            "Waiting for running tasks, services, or retained receipts before restarting"));
    restart.noted = now();
    // Looks at the connection alone, not at usable(): a connected worker of an unexpected version
    // doesn't count as offline.
    if (!status_ || status_->generation < 1) {
      if (!unhealthy_since_) unhealthy_since_ = now();
    } else {
      unhealthy_since_.reset();
    }
    // R2: the worker's own answer.
    bool idle = false;
    if (usable_drained()) {
      UPDATE_CO_TRY(custody, inspect_custody(root_));
      idle = custody.idle;
    }
    // R3: the offline fallback.
    bool offline = false;
    // With the connection missing since 0 s, the first probe runs at 60 s and its answer is reused
    // until 65 s. A probe that fails counts as not idle, so the restart stays deferred.
    if (!idle && unhealthy_since_ && now() - *unhealthy_since_ >= kOfflineLimit) {
      if (!probe_ || now() - probe_->first >= kProbeInterval) {
        auto light = custody_idle(root_);
        if (!light) log::line("Could not read custody: " + light.error().chain());
        probe_ = {now(), light && *light};
      }
      offline = probe_->second;
    }
    if (!idle && !offline) co_return false;
    if (!idle) log::line("Restarting offline; the journals keep anything Kest hasn't acknowledged");
    // R4: stop the work and eject.
    UPDATE_CO_CHECK(co_await worker_->stop());
    restart.kind = Restart::Kind::ejecting;
    // `noted` dates from before the stop, so stopping uses up part of the 120 s, and the first
    // eject is due on the next tick.
    restart.deadline = restart.noted + kEjectLimit;
    restart.next_attempt = restart.noted;
    UPDATE_CO_CHECK(publish("restart_ejecting", 0, "Stopping work and ejecting the drive"));
    co_return false;
  }
  if (restart.kind == Restart::Kind::ejecting) {
    if (now() < restart.next_attempt) co_return false;
    auto held = co_await options_.eject(root_);
    if (held) {
      restart.kind = Restart::Kind::ready;
      restart.drive = std::move(*held);
      restart.until = now() + kReadyLimit;
      UPDATE_CO_CHECK(publish("restart_ready", 0,
                              "Ready to restart: nothing runs, the drive is ejected, and new work waits until ksd "
                              "starts again"));
      co_return false;
    }
    if (now() < restart.deadline) {
      restart.next_attempt = now() + kEjectRetry;
      UPDATE_CO_CHECK(publish("restart_ejecting", 0, held.error().chain()));
      co_return false;
    }
    // Destroys what `restart` refers to, so nothing below may use it. The new worker starts
    // without draining because the request is dropped.
    restart_.reset();
    UPDATE_CO_CHECK(remove_intent(update_dir_, "restart.json"));
    UPDATE_CO_TRY(restarted, start_worker(false));
    worker_.emplace(std::move(restarted));
    UPDATE_CO_CHECK(publish("error", 0, "Restart abandoned, and ksd takes work again: " + held.error().chain()));
    co_return false;
  }
  // R5: ready, the drive held.
  auto current = Executable::at(exe_path_);
  const bool replaced = current && !(*current == exe_);
  if (hold_restart_ && !replaced && now() <= restart.until) co_return false;
  UPDATE_CO_CHECK(remove_intent(update_dir_, "restart.json"));
  restart.drive.reset();
  ended_ = true;
  if (hold_restart_)
    end_result_ = kest::fail("KSD_RESTART: exiting so " + exe_path_.string() + " starts again");
  co_return true;
}

}  // namespace

// The lock belongs to the open descriptor, so it lasts as long as a copy of the returned pointer
// does. LOCK_NB makes a lock held elsewhere fail at once, and restart_step() then tries again
// until its deadline.
Result<std::shared_ptr<void>> hold_drive(const fs::path& root) {
  const auto drive = root / "drive";
  TRY(private_directory(drive));
  const auto path = drive / "owner.lock";
  auto fd = std::make_shared<kest::files::Fd>(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!*fd) return kest::fail_errno("open " + path.string());
  if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) return kest::fail_errno("lock " + path.string());
  // No drive record: nothing to eject; the lock keeps a new drive from starting.
  return std::shared_ptr<void>(fd);
}

// `root` is kept by reference and must outlive the task.
Task<Result<std::shared_ptr<void>>> hold_drive_async(const fs::path& root) { co_return hold_drive(root); }

namespace {

// The supervisor lives in its own allocation for as long as its task runs.
Task<Result<>> supervise(std::shared_ptr<Supervisor> supervisor) { co_return co_await supervisor->run(); }

}  // namespace

Task<Result<>> run_managed_at(const fs::path& config, const fs::path& state_dir, const fs::path& root,
                              bool hold_restart) {
  return run_managed_at(config, state_dir, root, hold_restart, SupervisorOptions{});
}

// Not a coroutine: the arguments are copied into the Supervisor before the task is returned, so
// the references needn't outlive this call.
Task<Result<>> run_managed_at(const fs::path& config, const fs::path& state_dir, const fs::path& root,
                              bool hold_restart, const SupervisorOptions& options) {
  return supervise(std::make_shared<Supervisor>(config, state_dir, root, hold_restart, options));
}

}  // namespace ksd::daemon_update
