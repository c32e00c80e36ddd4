// Write and truncate: a synced file changes in its working copy in the store, fetching
// its bytes first when it has none here; a kept file changes on the host. Afterwards the
// file's other open handles read the local bytes.
#include <chrono>
#include <thread>

#include "fs/engine_support.h"

namespace ksfs_mount::fs {

namespace {

using namespace std::chrono_literals;

// Rounds of hydration before a change that still finds no local bytes gives up.
constexpr int kHydrations = 3;

// Takes a handle's source lock from a plain thread, waiting for a read in progress.
kest::async::MutexGuard source_of(read::Handle& handle) {
  // A plain thread can't await the async mutex, so it tries again every millisecond, with no limit
  // on the number of tries.
  for (;;) {
    if (auto guard = handle.source_lock().try_lock()) return std::move(*guard);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

constexpr int64_t kMs = 1'000'000;
// The most that a 64-bit product shifted right by 20 can give, and so the charge used when the
// product in `pace` overflows.
constexpr int64_t kMaxCharge = (int64_t{1} << 44) - 1;

int64_t saturating_add(int64_t a, int64_t b) {
  int64_t out = 0;
  // An addition overflows only when both operands have the same sign, so the sign of `b` tells
  // which end was passed.
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? INT64_MAX : INT64_MIN;
  return out;
}

int64_t saturating_sub(int64_t a, int64_t b) {
  int64_t out = 0;
  // Subtracting a negative `b` can only overflow upwards, a positive one only downwards.
  if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? INT64_MAX : INT64_MIN;
  return out;
}

}  // namespace

// Slows a writer while the backlog of the other files is over the limit. Each write adds a charge
// to a debt shared by all writers, and the thread sleeps once enough is owed. Kept files are not
// paced.
void Fs::pace(kest::async::Runtime& runtime, uint64_t ino, uint64_t n) {
  const uint64_t target = store_->target(ino);
  if (is_kept(target)) return;
  auto& clock = runtime.clock();
  uint64_t own = 0, all = 0, limit = 0;
  {
    std::lock_guard lock(admission_lock_);
    const auto now = clock.now();
    // The backlog is read again at most every 100 ms; writes in between are judged by the stored
    // figures.
    if (!admission_ || now - admission_->computed_at >= 100ms) {
      auto backlog = store_->backlog();
      auto usage = store_->usage();
      // Without both the previous state stays in use.
      if (backlog && usage) {
        uint64_t total = 0;
        for (const auto& [file, bytes] : *backlog)
          if (__builtin_add_overflow(total, bytes, &total)) total = UINT64_MAX;
        admission_ = Admission{now, std::move(*backlog), total, budget(*usage, total)};
      }
    }
    // No figures have been obtained yet, so the write goes ahead unpaced.
    if (!admission_) return;
    const auto& by_file = admission_->backlog_by_file;
    if (auto it = by_file.find(target); it != by_file.end()) own = it->second;
    all = admission_->total;
    limit = admission_->limit;
  }
  // A file's own backlog doesn't slow its writer. With a limit of 100 MiB, 150 MiB from this file
  // and 40 MiB from others, the write isn't delayed, but the debt stays, since it is cleared only
  // when the total is within the limit. The `min` keeps the subtraction from wrapping.
  const uint64_t others = all - std::min(own, all);
  if (others <= limit) {
    if (all <= limit) write_debt_ = 0;
    return;
  }
  // The first test keeps `2 * limit` from overflowing. Beyond twice the limit a MiB costs 100 ms
  // instead of 10 ms.
  const bool doubled = limit < (uint64_t{1} << 63) && others > 2 * limit;
  const uint64_t rate = doubled ? 100 * kMs : 10 * kMs;  // per MiB
  uint64_t scaled = 0;
  const int64_t charge =
      __builtin_mul_overflow(n, rate, &scaled) ? kMaxCharge : static_cast<int64_t>(std::min<uint64_t>(scaled >> 20, INT64_MAX));
  const int64_t cap = std::max(charge, 100 * kMs);
  int64_t debt = write_debt_.load(), take = 0;
  for (;;) {
    const int64_t owed = saturating_add(debt, charge);
    // Debts under 5 ms are carried on instead of slept. At 10 ms per MiB, a 256 KiB write is
    // charged 2.5 ms and passes; a second one brings the debt to 5 ms and sleeps it off. The cap
    // limits one sleep to 100 ms or the write's own charge, whichever is more, and the rest stays
    // owed.
    take = owed < 5 * kMs ? 0 : std::min(owed, cap);
    // A failed exchange reloads `debt`, so the amount is worked out again from what another writer
    // left.
    if (write_debt_.compare_exchange_weak(debt, owed - take)) break;
  }
  if (take == 0) return;
  const auto start = clock.now();
  for (int64_t slept = 0; take - slept > 0;) {
    const int64_t slice = std::min(take - slept, 100 * kMs);
    auto sleep = clock.sleep_until(clock.now() + std::chrono::nanoseconds(slice));
    (void)runtime.run_here(std::move(sleep));
    // Counts the time asked for, not the time slept, so the loop ends even if a sleep is cut
    // short.
    slept += slice;
  }
  // An oversleep is credit for later writers, at most 100 ms of it.
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now() - start).count();
  // Corrects the debt by the real duration: a 20 ms sleep that took 26 ms lowers it by 6 ms, and
  // one that ended early raises it.
  debt = write_debt_.load();
  while (!write_debt_.compare_exchange_weak(debt, std::max(saturating_sub(debt, saturating_sub(elapsed, take)),
                                                           -100 * kMs))) {
  }
}

// `hydrate_`, when set, replaces the reader entirely. Otherwise `done` carries two results:
// whether the runtime finished the task, and inside it the hydration's own answer.
Answer<> Fs::hydrated(const std::optional<read::Version>& version, uint64_t ino, bool empty) {
  if (hydrate_) return hydrate_(version, ino, empty);
  if (!reader_ || !runtime_) return refuse(Errno::Io);
  auto hydration = reader_->hydrate(ino, version, empty);
  auto done = runtime_->run_here(std::move(hydration));
  if (!done) return refuse(Errno::Io);  // the runtime stopped under it
  return *done;
}

Answer<uint64_t> Fs::write(std::span<const uint8_t> bytes, uint64_t number, uint64_t offset) {
  if (is_kept(number)) {
    // Stays held through the host write, so that no exclusive holder of this lock comes between
    // the lookup and the write.
    std::shared_lock lock(handed_lock_);
    if (auto it = handed_.find(number); it != handed_.end()) {
      // The kept handle has been handed over: the write goes on below under its new number, as one
      // to a synced file.
      number = it->second;
    } else {
      auto mounted = this->mounted();
      if (!mounted) return refuse(Errno::Stale);
      auto written = mounted->local->write(number & ~kKeptBit, offset, bytes);
      // Raised for a failed write too.
      local_writes_.fetch_add(1);
      if (!written) return refuse(host(written.error().sys_errno()));
      return *written;
    }
  }
  auto handle = FS_TRY(this->handle(number));
  const uint64_t ino = handle->ino();
  FS_TRY(writable(ino));
  if (!bytes.empty() && offset >= kMaxFileBytes) return refuse(Errno::FileTooBig);
  // Shortens a write that crosses the size limit: 100 bytes starting 10 below it store 10, and 10
  // is returned. The test of `offset` keeps the subtraction from wrapping for an empty write
  // beyond the limit.
  const uint64_t count = offset > kMaxFileBytes ? 0 : std::min<uint64_t>(bytes.size(), kMaxFileBytes - offset);
  // Marked before the store is touched, so `writing` already sees this handle while the bytes are
  // going in, and also if the write then fails.
  handle->wrote();
  // Allows four attempts with three hydrations between them; only `NeedsBase` is worth another
  // round, any other error ends the write.
  for (int round = 0;; ++round) {
    auto written = store_->write(ino, offset, bytes.first(count));
    if (written) break;
    if (written.error().kind() != store::Error::Kind::NeedsBase) return refuse(Errno::from(written.error()));
    if (round == kHydrations) return refuse(Errno::Io);
    FS_TRY(hydrated(handle->version(), ino, false));
  }
  if (reader_) reader_->unplan(ino);
  {
    std::lock_guard lock(idle_lock_);
    idle_[ino] = store_->clock().now();
  }
  rewritten(ino, handle.get());
  if (store_->aliased(ino)) store_->invalidate({store::Invalidation::inode(ino)});
  touched_file(ino);
  return count;
}

Answer<> Fs::truncate(uint64_t ino, uint64_t size) {
  const uint64_t target = store_->target(ino);
  FS_TRY(settable(target));
  auto kept = with_local<void>(target, [&](local::Local& local, uint64_t number) {
    auto cut = local.truncate(number, size);
    local_writes_.fetch_add(1);
    return cut;
  });
  // Holds an answer only if the file was a kept one and the host did the work; otherwise the
  // store's copy is cut below.
  if (auto* done = std::get_if<Answer<>>(&kept)) return *done;

  const uint64_t t = store_->target(target);
  {
    // Covers the directory check alone and is released before the store truncates.
    auto guard = store_->shared_guard(t);
    auto attributes = FS_TRY(mapped(store_->attributes(t)));
    if (attributes.kind.is_directory()) return refuse(Errno::IsDirectory);
  }
  if (size > kMaxFileBytes) return refuse(Errno::FileTooBig);
  for (int round = 0;; ++round) {
    auto cut = store_->truncate(t, size);
    if (cut) break;
    if (cut.error().kind() != store::Error::Kind::NeedsBase) return refuse(Errno::from(cut.error()));
    if (round == kHydrations) return refuse(Errno::Io);
    // There is no writing handle to ask, so the version comes from `bound`, or else from what the
    // reader shows; it may stay absent.
    auto version = bound(t);
    if (!version && reader_) version = reader_->shown(t);
    FS_TRY(hydrated(version, t, size == 0));
  }
  if (reader_) reader_->unplan(t);
  {
    std::lock_guard lock(idle_lock_);
    idle_[t] = store_->clock().now();
  }
  // With no writer given, every open handle is unbound.
  rewritten(t, nullptr);
  if (store_->aliased(t)) store_->invalidate({store::Invalidation::inode(t)});
  touched_file(t);
  return {};
}

void Fs::rewritten(uint64_t ino, const read::Handle* writer) {
  // The host is shown the local length from now on.
  if (options_.sizes_through_reader && reader_) {
    if (auto length = store_->local_length(ino); length && *length) {
      auto guard = store_->shared_guard(ino);
      if (auto attributes = store_->attributes(ino))
        reader_->show(ino, read::Version{attributes->mtime_ns, std::nullopt, std::nullopt, **length}, false);
    }
  }
  // The handles are copied so that `handles_->mutex` is free before `source_of`, which may wait
  // for a read; the shared pointers keep them alive if they are closed meanwhile.
  std::vector<std::shared_ptr<read::Handle>> open;
  {
    std::lock_guard lock(handles_->mutex);
    for (const auto& [number, handle] : handles_->open)
      if (handle->ino() == ino) open.push_back(handle);
  }
  // The writer reads its working copy from now on; every other handle is unbound and
  // finds the local bytes on its next read.
  for (const auto& handle : open) {
    {
      auto guard = source_of(*handle);
      if (handle.get() == writer)
        handle->source() = read::Handle::Work{};
      else
        handle->source().reset();
    }
    handle->set_version(std::nullopt);
  }
}

// Does something only for an inode known as a rule file: its space is marked to be read again.
// Repeated writes leave a single mark, and the signal is sent after the lock is released.
void Fs::touched_file(uint64_t ino) {
  {
    std::lock_guard lock(spaces_mutex_);
    auto file = spaces_.files.find(ino);
    if (file == spaces_.files.end()) return;
    spaces_.stale.insert(file->second);
  }
  rules_changed_.notify_one();
}

}  // namespace ksfs_mount::fs
