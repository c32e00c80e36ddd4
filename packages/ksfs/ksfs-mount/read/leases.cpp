/*
 * Keeps one entry per repository under a mutex and decides by age when its id may be used and when
 * it is due for acquisition. `take` marks the entry pending and returns the id to acquire; the
 * caller reports back through `ended` with that same id, which clears the mark and dates the
 * grant, replaces a lapsed id, or leaves the request time to delay a retry.
 */
#include "read/leases.h"

#include "ksfs-format/id/id.h"

namespace ksfs_mount::read {

using namespace std::chrono_literals;

namespace {

std::string fresh_id() { return ksfs_format::id::LeaseId::random().to_string(); }

// Whole seconds from `since` to `now`.
int64_t seconds(Leases::Instant since, Leases::Instant now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
}

}  // namespace

bool lapsed(const remote::Status& status) { return status.message.starts_with("READ_LEASE_EXPIRED"); }

Leases::Taken Leases::take(const RepositoryKey& key, Instant now) {
  std::lock_guard lock(mutex_);
  auto [at, made] = leases_.try_emplace(key);
  Lease& lease = at->second;
  if (made) lease.id = fresh_id();
  bool start = true;
  // A pending mark blocks for 300 s only, so an acquisition whose end is never reported cannot
  // stop renewal for good.
  if (lease.pending && (!lease.requested || seconds(*lease.requested, now) < 300)) {
    start = false;
  } else if (lease.acquired && seconds(*lease.acquired, now) < 300) {
    start = false;
  } else if (lease.requested && seconds(*lease.requested, now) < 30) {
    start = false;
  }
  Taken taken;
  if (start) {
    lease.pending = true;
    lease.requested = now;
    taken.start = lease.id;
  }
  // Independent of `start`: a grant aged 300 to 1199 s is still handed out while its renewal runs.
  if (lease.acquired && seconds(*lease.acquired, now) < 1200) taken.id = lease.id;
  return taken;
}

void Leases::ended(const RepositoryKey& key, const std::string& id, Instant started,
                   const remote::Outcome<void>& outcome) {
  std::lock_guard lock(mutex_);
  auto at = leases_.find(key);
  if (at == leases_.end() || at->second.id != id) return;
  Lease& lease = at->second;
  lease.pending = false;
  if (outcome) {
    // Dated from the request, not the answer, so the grant's age is never understated.
    lease.acquired = started;
  } else if (lapsed(outcome.error())) {
    // With `requested` cleared too, the next `take` starts at once instead of waiting out the 30
    // s.
    lease.id = fresh_id();
    lease.acquired.reset();
    lease.requested.reset();
  }
}

void Leases::forget(const RepositoryKey& key) {
  std::lock_guard lock(mutex_);
  leases_.erase(key);
}

std::optional<Lease> Leases::entry(const RepositoryKey& key) const {
  std::lock_guard lock(mutex_);
  auto at = leases_.find(key);
  if (at == leases_.end()) return std::nullopt;
  return at->second;
}

}  // namespace ksfs_mount::read
