// Quota starvation, repository parking and the records of refusals.
#include <limits>

#include "retry/retry.h"
#include "remote/recognisers.h"
#include "writeback/writeback.h"

namespace ksfs_mount::writeback {

// Tracks which captures wait for quota and which repositories wait after an error. starve records
// a refused key with its need and its repository's known bytes, starving picks the keys to hold
// back, and fed removes keys and charges their need. The least sequence returned by starve spans
// every repository. Where both locks are taken, starved_mutex comes before shortfalls_mutex.
// Parking keeps a separate table under its own lock, while refused and lost turn certain errors
// into store records.
uint64_t Writeback::starve(Key key, uint64_t seq, const std::string& repo_id, const Status& status) {
  std::lock_guard starved_lock(starved_mutex);
  std::lock_guard shortfalls_lock(shortfalls_mutex);
  const auto gap = shortfall(status);
  bool had = false;
  // Looked up before the new entry goes in, or it would always be true. fed leaves the shortfall
  // behind, so only this flag brings a repository back to the first delay.
  for (const auto& [k, entry] : starved) had = had || entry.repo_id == repo_id;
  auto known = shortfalls.find(repo_id);
  const nanoseconds delay = known != shortfalls.end() && had ? retry::backoff(known->second.delay) : kFirstDelay;
  // Without a parsed shortfall the known bytes are 0, not empty: empty would let a probe go at
  // once. The delay is stored without jitter, so the next backoff grows from the plain value.
  shortfalls[repo_id] = ShortfallEntry{gap ? std::optional<uint64_t>(gap->available) : std::optional<uint64_t>(0),
                                       now() + retry::jitter(delay), delay};
  starved[key] = Starved{repo_id, seq, gap ? gap->needed : std::numeric_limits<uint64_t>::max()};
  starve_count.fetch_add(1);
  uint64_t least = std::numeric_limits<uint64_t>::max();
  for (const auto& [k, entry] : starved) least = std::min(least, entry.seq);
  return least;
}

// Returns the keys to hold back, not those that may go. The caller must hold starved_mutex, since
// only shortfalls_mutex is taken here.
std::set<Key> Writeback::starving(Starving mode) {
  std::set<Key> out;
  if (mode == Starving::none) return out;
  if (mode == Starving::all) {
    for (const auto& [key, entry] : starved) out.insert(key);
    return out;
  }
  std::lock_guard lock(shortfalls_mutex);
  const Instant at = now();
  // The probe of each repository: least need, then least sequence, then least key.
  std::map<std::string, std::pair<std::pair<uint64_t, uint64_t>, Key>> probes;
  for (const auto& [key, entry] : starved) {
    auto known = shortfalls.find(entry.repo_id);
    // Each need is compared alone with the whole known amount; fed does the subtracting. With 3000
    // known, a need of 2000 goes and 4000 is held.
    if (known != shortfalls.end() && known->second.available && *known->second.available >= entry.needed) continue;
    out.insert(key);
    const bool candidate = known == shortfalls.end() || !known->second.available || known->second.next_probe <= at;
    if (!candidate) continue;
    const auto rank = std::pair(entry.needed, entry.seq);
    auto [it, fresh] = probes.try_emplace(entry.repo_id, rank, key);
    if (!fresh && std::pair(rank, key) < std::pair(it->second.first, it->second.second)) it->second = {rank, key};
  }
  // Each winner leaves the held set, so a repository gets at most one probe beside the keys that
  // fit.
  for (const auto& [repo, probe] : probes) out.erase(probe.second);
  return out;
}

void Writeback::fed(const std::vector<Key>& members) {
  std::lock_guard starved_lock(starved_mutex);
  for (const Key& key : members) {
    auto entry = starved.find(key);
    if (entry == starved.end()) continue;
    // Moved out first because the erase destroys the entry, and its repository and need are still
    // used below.
    const Starved removed = std::move(entry->second);
    starved.erase(entry);
    std::lock_guard shortfalls_lock(shortfalls_mutex);
    auto known = shortfalls.find(removed.repo_id);
    if (known == shortfalls.end() || !known->second.available) continue;
    auto& available = known->second.available;
    if (*available >= removed.needed)
      *available -= removed.needed;
    else
      available.reset();
  }
}

Result<void> Writeback::release_quota() {
  {
    std::lock_guard lock(starved_mutex);
    // Success here also covers keeping the hold, so callers cannot read it as a release.
    if (!starved.empty()) return {};
  }
  auto released = store_->release_quota();
  if (!released) return fail(released.error());
  return {};
}

nanoseconds Writeback::allowed() {
  std::lock_guard lock(shortfalls_mutex);
  // Empty bytes make a probe due whatever next_probe says; the delays themselves stay.
  for (auto& [repo, entry] : shortfalls) entry.available.reset();
  return kFirstDelay;
}

void Writeback::park(const std::string& repo_id, const Status& status) {
  if (access_lost(status)) lost_access.store(true);
  std::lock_guard lock(parked_mutex);
  auto known = parked_repos.find(repo_id);
  // A lapsed entry still counts, so parking again later continues the backoff.
  const nanoseconds delay = known != parked_repos.end() ? retry::backoff(known->second.delay) : kFirstDelay;
  const nanoseconds asked = remote::retry_after(status).value_or(std::chrono::seconds(0));
  // The service's requested wait is a lower bound and is not stored in the delay, so it does not
  // inflate later backoff.
  const nanoseconds wait = std::max(retry::jitter(delay), asked);
  parked_repos[repo_id] = ParkedRepo{now() + wait, delay, status};
}

std::optional<Status> Writeback::parked(const std::string& repo_id) {
  std::lock_guard lock(parked_mutex);
  auto known = parked_repos.find(repo_id);
  if (known == parked_repos.end() || !(known->second.until > now())) return std::nullopt;
  return known->second.status;
}

Result<void> Writeback::refused(const std::string& workspace_id, const std::string& repo_id, const Status& status) {
  // No answer or a quota refusal says nothing about access, so nothing is recorded and the call
  // succeeds.
  if (unanswered(status) || quota_refused(status)) return {};
  auto recorded = store_->access_refused(workspace_id, repo_id);
  if (!recorded) return fail(recorded.error());
  return {};
}

// Only a missing or truncated spool is handled, by dropping the capture and reporting success. Any
// other failure is returned unchanged.
Result<void> Writeback::lost(const store::Captured& generation, Result<void> result) {
  if (result) return result;
  const store::Error* error = result.error().store();
  const store::IoError* io = error ? error->io() : nullptr;
  if (!io) return result;
  std::optional<store::IncidentKind> reason;
  if (io->not_found())
    reason = store::IncidentKind::MissingSpool;
  else if (io->kind() == store::IoError::Kind::UnexpectedEnd)
    reason = store::IncidentKind::DamagedSpool;
  if (!reason) return result;
  auto dropped = store_->drop_capture(generation.ino, generation.generation, reason);
  if (!dropped) return fail(dropped.error());
  return {};
}

}  // namespace ksfs_mount::writeback
