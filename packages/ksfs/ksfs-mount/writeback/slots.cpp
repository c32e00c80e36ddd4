/*
 * Hands out a bounded number of slots and adapts the bound. take repeats try_take until release
 * changes `released_`. slow and arrived move the limit, which may fall below the slots in use; new
 * ones then wait until enough are given back.
 */
#include "writeback/slots.h"

#include <algorithm>

namespace ksfs_mount::writeback {

void Slots::Slot::release() {
  if (!slots_) return;
  auto slots = std::move(slots_);
  {
    std::lock_guard lock(slots->mutex_);
    --slots->pace_.in_use;
    if (big_) --slots->pace_.big;
  }
  slots->released_.set(slots->released_.get() + 1);
}

std::optional<Slots::Slot> Slots::try_take(bool big) {
  std::lock_guard lock(mutex_);
  // Big parts get limit - 2 but at least one: 16 gives 14, 3 gives 1, and 2 or 1 still give 1.
  const uint64_t big_most = std::max<uint64_t>(pace_.limit >= 2 ? pace_.limit - 2 : 0, 1);
  if (pace_.in_use >= pace_.limit || (big && pace_.big >= big_most)) return std::nullopt;
  ++pace_.in_use;
  if (big) ++pace_.big;
  return Slot(shared_from_this(), pace_.epoch, big);
}

kest::async::Task<kest::Result<Slots::Slot>> Slots::take(bool big) {
  while (true) {
    // Read before the try, so a release between a failed try and the wait still ends the wait.
    const uint64_t seen = released_.version();
    if (auto slot = try_take(big)) co_return std::move(*slot);
    auto waiting = released_.changed(seen);
    auto woke = co_await std::move(waiting);
    if (!woke) co_return kest::unexpected(woke.error());
  }
}

bool Slots::busy() {
  std::lock_guard lock(mutex_);
  return pace_.in_use > 0;
}

bool Slots::slow(const Slot& slot) {
  std::lock_guard lock(mutex_);
  if (pace_.epoch != slot.epoch()) return true;
  if (pace_.limit == 1) return false;
  pace_.limit /= 2;
  ++pace_.epoch;
  return true;
}

void Slots::arrived() {
  std::lock_guard lock(mutex_);
  pace_.limit = std::min(pace_.limit + 1, kMost);
}

Slots::Pace Slots::pace() {
  std::lock_guard lock(mutex_);
  return pace_;
}

}  // namespace ksfs_mount::writeback
