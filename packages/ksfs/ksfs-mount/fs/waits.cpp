// Sync, capture and publish waits: capturing written files now, making the store
// durable, and waiting until the file service has published what was captured. Waits
// re-read the pending work after every change of the write-back's progress counter and
// hold no lock meanwhile.
#include <algorithm>

#include "base/async/race.h"
#include "base/async/timer.h"
#include "fs/engine_support.h"
#include "fs/waited.h"

namespace ksfs_mount::fs {

using namespace std::chrono_literals;

namespace {

// Bounds only the wait in `acknowledge`; the sync calls take their time limit from the caller.
inline constexpr auto kAcknowledgeWait = 60s;

// Completes when the counter moves past `seen`, noting the new version; fails when its
// sender is gone.
kest::async::Task<kest::Result<>> moved(std::shared_ptr<kest::async::Watch<uint64_t>> progress, uint64_t seen,
                                        std::shared_ptr<uint64_t> now) {
  auto changing = progress->changed(seen);
  auto changed = co_await std::move(changing);
  if (!changed) co_return kest::unexpected(changed.error());
  *now = *changed;
  co_return kest::Result<>{};
}

// `Gone` covers a counter whose sender is gone as well as a race or timer that failed; `wait` and
// `restored` answer it with `Io`.
enum class Moved : uint8_t { Progressed, TimedOut, Gone };

// Races the progress counter against the deadline. The order of the contestants matters: index 0
// is the counter and index 1 the timer, which the check of `won->index` relies on.
kest::async::Task<Moved> moved_or_deadline(std::shared_ptr<kest::async::Watch<uint64_t>> progress, uint64_t seen,
                                           std::shared_ptr<uint64_t> now, kest::async::Clock::steady_time until) {
  std::vector<kest::async::Task<kest::Result<>>> contestants;
  contestants.push_back(moved(std::move(progress), seen, now));
  contestants.push_back(kest::async::sleep_until(until));
  auto racing = kest::async::race(std::move(contestants));
  auto won = co_await std::move(racing);
  if (!won) co_return Moved::Gone;
  if (won->index == 1) co_return won->value ? Moved::TimedOut : Moved::Gone;
  co_return won->value ? Moved::Progressed : Moved::Gone;
}

// `File` also picks the namespace changes of every other inode: with `ino` 7 it takes a change to
// inode 9 and a capture of 7, but not a capture of 9.
bool picks(const Fs::Filter& filter, const Fs::Pending& entry) {
  switch (filter.picks) {
    case Fs::Picks::All:
      return true;
    case Fs::Picks::Changes:
      return entry.intent;
    case Fs::Picks::File:
      return entry.intent || entry.inode == filter.ino;
  }
  return false;
}

}  // namespace

// Copies the sequence numbers out, so that `wait` compares them without holding `starved_mutex`.
// Empty without a write-back.
std::set<uint64_t> Fs::starved() {
  std::set<uint64_t> seqs;
  if (!writeback_) return seqs;
  std::lock_guard lock(writeback_->starved_mutex);
  for (const auto& [key, entry] : writeback_->starved) seqs.insert(entry.seq);
  return seqs;
}

// Turns a span into one fixed point in time, so that consecutive waits share it instead of each
// starting the span afresh. Without a runtime the store's clock is read.
kest::async::Clock::steady_time Fs::wait_deadline(std::chrono::nanoseconds within) const {
  return (waits_runtime_ ? waits_runtime_->clock() : store_->clock()).now() + within;
}

// Lists namespace changes first, then captures not yet settled. What the store reports as held up
// is left out of both, so no wait built on this list blocks on it.
Answer<std::vector<Fs::Pending>> Fs::pending() {
  const std::set<uint64_t> held_back = store_->held_up();
  std::vector<Pending> out;
  for (const auto& intent : FS_TRY(mapped(store_->intents())))
    if (!held_back.contains(intent.seq)) out.push_back({intent.ino, intent.seq, true});
  for (const auto& owed : FS_TRY(mapped(store_->outstanding()))) {
    const auto& g = owed.generation;
    // Refused generations are not pending: the refusal barrier reports them instead.
    if (g.phase == store::Phase::ready || g.phase == store::Phase::reclaimable || g.phase == store::Phase::refused)
      continue;
    if (held_back.contains(g.seq)) continue;
    out.push_back({g.ino, g.seq, false});
  }
  return out;
}

// Gives 0 when nothing matches. As a target for `wait`, 0 is passed as soon as the oldest pending
// entry has a higher number. With an inode, namespace changes of other files count too, as in
// `picks`.
Answer<uint64_t> Fs::newest_seq(std::optional<uint64_t> ino) {
  const Filter filter = ino ? Filter{Picks::File, *ino} : Filter{};
  uint64_t newest = 0;
  for (const auto& entry : FS_TRY(pending()))
    if (picks(filter, entry)) newest = std::max(newest, entry.seq);
  return newest;
}

Answer<std::optional<uint64_t>> Fs::oldest_pending(Filter filter) {
  std::optional<uint64_t> oldest;
  for (const auto& entry : FS_TRY(pending()))
    if (picks(filter, entry)) oldest = oldest ? std::min(*oldest, entry.seq) : entry.seq;
  return oldest;
}

// Ends once the oldest picked entry is newer than `target`, so work added later doesn't prolong
// it. With target 12 and entries 9 and 14 pending it waits; once 9 is settled, 14 is past the
// target and it returns. A refused capture also leaves the pending list, so success here doesn't
// mean published: callers take the barrier afterwards to learn of a refusal.
Answer<> Fs::wait(uint64_t target, Filter filter, bool quota_fails, uint64_t counter,
                  kest::async::Clock::steady_time until) {
  for (;;) {
    // Read the counter before the pending list, so that no progress between them is missed.
    const uint64_t seen = progress_->version();
    const auto oldest = FS_TRY(oldest_pending(filter));
    if (!oldest || *oldest > target) return {};
    if (quota_fails) {
      // Only a hold whose refusal number is above the caller's `counter` fails the wait; an older
      // hold leaves it to run until its deadline.
      if (auto hold = store_->quota_hold(); hold && hold->refusal > counter) {
        const std::set<uint64_t> starved = this->starved();
        // Fails if the oldest entry is itself starved, or if it lies at or after the held one and
        // that one isn't starved. With a hold at 8 that isn't starved, an oldest entry of 9 fails,
        // while an unstarved 5 goes on waiting.
        if (starved.contains(*oldest) || (*oldest >= hold->seq && !starved.contains(hold->seq)))
          return refuse(Errno::Quota);
      }
    }
    // There is nothing to sleep on without a runtime, so work still pending counts as out of time
    // at once.
    if (!waits_runtime_) return refuse(Errno::TimedOut);
    auto now = std::make_shared<uint64_t>(seen);
    auto waiting = moved_or_deadline(progress_, seen, now, until);
    auto result = waited(*waits_runtime_, std::move(waiting));
    if (!result || *result == Moved::Gone) return refuse(Errno::Io);
    if (*result == Moved::TimedOut) return refuse(Errno::TimedOut);
  }
}

// Without durable sync this only wakes the write-back. With it, the target is the newest number of
// all pending work, but only namespace changes up to there are waited for; captures may stay
// pending.
Answer<> Fs::acknowledge(bool quota_fails) {
  wake_->notify_one();
  if (!options_.durable_sync) return {};
  const uint64_t target = FS_TRY(newest_seq(std::nullopt));
  const uint64_t counter = store_->quota_refusals();
  wake_->notify_one();
  auto waited = wait(target, Filter{Picks::Changes}, quota_fails, counter, wait_deadline(kAcknowledgeWait));
  // The caller sees `Io` rather than `TimedOut` when the wait runs out; other errors pass through.
  if (!waited) return refuse(waited.error() == Errno::TimedOut ? Errno(Errno::Io) : waited.error());
  if (FS_TRY(mapped(store_->take_barrier(store::Barrier::Mount, std::nullopt)))) return refuse(Errno::Io);
  return {};
}

// `hold` is taken before the target is read and lives until the function returns, so it spans the
// whole wait.
Answer<> Fs::published(kest::async::Clock::steady_time until) {
  auto hold = store_->hold();
  const uint64_t target = FS_TRY(newest_seq(std::nullopt));
  hold.through(target);
  // Read before the wake-up, so that a quota refusal which that wake-up brings about counts as new
  // to this wait.
  const uint64_t counter = store_->quota_refusals();
  wake_->notify_one();
  return wait(target, Filter{}, true, counter, until);
}

// Loops like `wait`, but without a target: restores that begin meanwhile prolong it.
Answer<> Fs::restored(kest::async::Clock::steady_time until) {
  for (;;) {
    const uint64_t seen = progress_->version();
    if (FS_TRY(mapped(store_->restoring())).empty()) return {};
    if (!waits_runtime_) return refuse(Errno::TimedOut);
    auto now = std::make_shared<uint64_t>(seen);
    auto waiting = moved_or_deadline(progress_, seen, now, until);
    auto result = waited(*waits_runtime_, std::move(waiting));
    if (!result || *result == Moved::Gone) return refuse(Errno::Io);
    if (*result == Moved::TimedOut) return refuse(Errno::TimedOut);
  }
}

Answer<> Fs::syncfs(std::chrono::nanoseconds within) {
  // Fixed before the capture, so that time spent capturing shortens the wait for publication.
  const auto until = wait_deadline(within);
  FS_TRY(capture_all());
  if (options_.durable_sync) FS_TRY(published(until));
  // Taken last, because a refusal during the wait ends that wait successfully and shows only here.
  // Taking it also uses it up: the next sync succeeds unless something else was refused.
  if (FS_TRY(mapped(store_->take_barrier(store::Barrier::Mount, std::nullopt)))) return refuse(Errno::Io);
  return {};
}

Answer<> Fs::sync_writes(std::chrono::nanoseconds within) {
  // The shorter path is for a store that defers acknowledgements while durable sync is off; it
  // waits for no publication, so `within` has no effect there.
  if (!store_->defers_acknowledgments() || options_.durable_sync) return syncfs(within);
  FS_TRY(mapped(store_->sync_work()));
  FS_TRY(synced());
  if (FS_TRY(mapped(store_->take_barrier_now(store::Barrier::Mount, std::nullopt)))) return refuse(Errno::Io);
  return {};
}

// Waits for publication even without durable sync. Both waits share one deadline: of 30 s, a
// publication that takes 25 s leaves 5 s for the restores.
Answer<> Fs::sync_remote(std::chrono::nanoseconds within) {
  const auto until = wait_deadline(within);
  auto passed = [&] { return wait_deadline(0ns) >= until; };
  FS_TRY(capture_all());
  FS_TRY(mapped(store_->end_settles()));
  // Needed because `wait` looks at the pending list before the deadline, so with nothing pending
  // it would succeed even when the time is already up.
  if (passed()) return refuse(Errno::TimedOut);
  FS_TRY(published(until));
  if (passed()) return refuse(Errno::TimedOut);
  wake_->notify_one();
  FS_TRY(restored(until));
  if (FS_TRY(mapped(store_->take_barrier(store::Barrier::Mount, std::nullopt)))) return refuse(Errno::Io);
  // Held deletions do not fail the sync; the person answers them elsewhere.
  FS_TRY(mapped(store_->held_files()));
  return {};
}

Answer<> Fs::fsync(uint64_t number, std::chrono::nanoseconds within) {
  const auto until = wait_deadline(within);
  const uint64_t ino = FS_TRY(this->ino(number));
  const bool generation = FS_TRY(captured(ino));
  // A capture that made a new generation needs no further check here, unless the store defers its
  // acknowledgements.
  if (!generation || store_->defers_acknowledgments()) FS_TRY(synced());
  if (options_.durable_sync) {
    auto hold = store_->hold();
    const uint64_t target = FS_TRY(newest_seq(ino));
    hold.through(target);
    const uint64_t counter = store_->quota_refusals();
    wake_->notify_one();
    FS_TRY(wait(target, Filter{Picks::File, ino}, true, counter, until));
  }
  if (FS_TRY(mapped(store_->take_barrier(store::Barrier::File, ino)))) return refuse(Errno::Io);
  return {};
}

// Stops at the first inode that fails, leaving the rest uncaptured.
Answer<> Fs::capture_all() {
  for (const uint64_t ino : FS_TRY(mapped(store_->dirty_inodes()))) {
    FS_TRY(captured(ino));
    FS_TRY(drop_unheld(ino));
  }
  return synced();
}

// Returns whether a new generation was made; false is no failure, and only a new generation
// reports a grown backlog.
Answer<bool> Fs::captured(uint64_t ino) {
  const Held held = [this](uint64_t i) { return this->held(i); };
  const bool generation = FS_TRY(capture_now(*store_, held, ino, false));
  if (generation) backlog_grew();
  return generation;
}

// Leaves the work alone while a handle is open on the file or the store defers acknowledgements.
Answer<> Fs::drop_unheld(uint64_t ino) {
  if (held(ino) || store_->defers_acknowledgments()) return {};
  return mapped(store_->drop_clean_work(ino));
}

Answer<> Fs::synced() {
  if (!store_->durable()) return refuse(Errno::Io);
  return {};
}

// Counts only handles still open, so a writer that has closed its handle no longer makes this
// true.
bool Fs::writing(uint64_t ino) {
  std::lock_guard lock(handles_->mutex);
  for (const auto& [number, handle] : handles_->open)
    if (handle->ino() == ino && handle->has_written()) return true;
  return false;
}

}  // namespace ksfs_mount::fs
