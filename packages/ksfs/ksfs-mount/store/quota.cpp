// Quota hold and access refusals: the quota_hold row mirrored in the quota channel, and
// the repos.access_refused_ns times mirrored in the access map.
#include <algorithm>

#include "store/columns.h"
#include "store/store.h"

namespace ksfs_mount::store {
namespace {

// Prepares, binds and runs one statement that returns no rows. The arguments bind in order to ?1,
// ?2 and so on, and the first step that fails ends the call with its error.
template <class... Args>
Result<void> run(Connection& connection, std::string_view sql, const Args&... args) {
  auto statement = STORE_TRY(db(connection.prepare(sql)));
  STORE_TRY(db(statement.bind_all(args...)));
  STORE_TRY(db(statement.run()));
  return {};
}

// Gives wall-clock time the form of the since_ns column, a signed count of nanoseconds.
int64_t since_epoch_ns(std::chrono::system_clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

}  // namespace

Result<void> Store::hold_for_quota(std::string_view detail, uint64_t seq) {
  // The count rises before the row is written and is not taken back, so a refusal whose write
  // fails is still counted. fetch_add returns the old value, hence the + 1: the first refusal is
  // number 1.
  const uint64_t refusal = quota_refusals_.fetch_add(1) + 1;
  // A hold already in force keeps its start time; only the detail, sequence and refusal number
  // move on.
  const auto current = quota_.get();
  const auto since = current ? current->since : clock().system_now();
  {
    auto locked = lock();
    // The fixed id 1 keeps the table at a single row, which a repeated refusal overwrites. SQLite
    // integers are signed 64-bit, so both unsigned values pass through as_signed first, and a
    // failure there returns before the statement runs.
    STORE_TRY(run(locked->state,
                  "INSERT INTO quota_hold (id, detail, since_ns, seq, refusal) VALUES (1, ?1, ?2, ?3, ?4) "
                  "ON CONFLICT (id) DO UPDATE SET detail = excluded.detail, since_ns = excluded.since_ns, "
                  "seq = excluded.seq, refusal = excluded.refusal",
                  detail, since_epoch_ns(since), STORE_TRY(as_signed(seq)), STORE_TRY(as_signed(refusal))));
  }
  // Published only after the row is stored, so a failed write leaves the earlier hold visible.
  quota_.set(QuotaHold{std::string(detail), since, seq, refusal});
  return {};
}

Result<void> Store::release_quota() {
  // The channel decides here, not the table: without a published hold no statement runs, even if a
  // row exists.
  if (!quota_.get()) return {};
  {
    auto locked = lock();
    STORE_TRY(db(locked->state.exec("DELETE FROM quota_hold")));
  }
  // Cleared after the delete, so a failed delete leaves the hold both stored and published.
  quota_.set(std::nullopt);
  return {};
}

// Brings the stored hold back into the channel, or deletes it when no pending work is left for it
// to hold up. Without a row the channel and the count stay as they are.
Result<void> Store::restore_quota() {
  std::optional<QuotaHold> stored;
  {
    auto locked = lock();
    auto& state = locked->state;
    auto select =
        STORE_TRY(db(state.prepare("SELECT detail, since_ns, seq, refusal FROM quota_hold WHERE id = 1")));
    if (!STORE_TRY(db(select.step()))) return {};
    Columns c(select);
    QuotaHold hold;
    hold.detail = STORE_TRY(c.text(0)).str();
    // A negative stored time is raised to 0, so -5 reads as the epoch.
    const int64_t since_ns = std::max<int64_t>(STORE_TRY(c.i64(1)), 0);
    hold.since = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(since_ns)));
    hold.seq = STORE_TRY(c.u64(2));
    hold.refusal = STORE_TRY(c.u64(3));
    // Ends the read of quota_hold before the same connection goes on to delete from it.
    select.reset();
    // Work remains while there is any intent row, or a generation in a phase other than these
    // three. One local_ready generation is enough to keep the hold.
    const bool remains = STORE_TRY(query_int(state,
                                             "SELECT EXISTS (SELECT 1 FROM intents) OR EXISTS (SELECT 1 FROM "
                                             "generations WHERE phase NOT IN ('ready', 'reclaimable', "
                                             "'refused'))"))
                             .value_or(0) != 0;
    if (!remains) {
      STORE_TRY(db(state.exec("DELETE FROM quota_hold")));
      return {};
    }
    stored = std::move(hold);
  }
  // Counting resumes from the stored number: after a stored 2, the next refusal is 3.
  quota_refusals_.store(stored->refusal);
  quota_.set(std::move(stored));
  return {};
}

Result<void> Store::access_refused(std::string_view workspace_id, std::string_view repo_id) {
  // Held across both the row and the map so that they change together. It is taken before the
  // store lock here and in access_returned; reversing the order in one of them could deadlock.
  std::lock_guard guard(access_lost_mutex_);
  const auto key = std::make_pair(std::string(workspace_id), std::string(repo_id));
  // A repeated refusal ends here, which keeps the first time and spares a write.
  if (access_lost_.contains(key)) return {};
  const int64_t now = disk_->now_ns();
  {
    auto locked = lock();
    // A repository without a row gets one; an existing row changes only its refusal time.
    STORE_TRY(run(locked->state,
                  "INSERT INTO repos (workspace_id, repo_id, access_refused_ns) VALUES (?1, ?2, ?3) "
                  "ON CONFLICT (workspace_id, repo_id) DO UPDATE SET access_refused_ns = excluded.access_refused_ns",
                  workspace_id, repo_id, now));
  }
  access_lost_.emplace(key, now);
  return {};
}

Result<void> Store::access_returned(std::string_view workspace_id, std::string_view repo_id) {
  std::lock_guard guard(access_lost_mutex_);
  const auto key = std::make_pair(std::string(workspace_id), std::string(repo_id));
  if (!access_lost_.contains(key)) return {};
  {
    auto locked = lock();
    // Clears the time but keeps the row, which also holds other state of the repository.
    STORE_TRY(run(locked->state,
                  "UPDATE repos SET access_refused_ns = NULL WHERE workspace_id = ?1 AND repo_id = ?2",
                  workspace_id, repo_id));
  }
  access_lost_.erase(key);
  return {};
}

std::vector<AccessLost> Store::access_lost() {
  std::vector<AccessLost> out;
  {
    std::lock_guard guard(access_lost_mutex_);
    for (const auto& [key, since] : access_lost_) out.push_back(AccessLost{key.first, key.second, since});
  }
  // Sorts the copy after the mutex is released, oldest refusal first; equal times keep the order
  // of the map.
  std::stable_sort(out.begin(), out.end(),
                   [](const AccessLost& a, const AccessLost& b) { return a.since_ns < b.since_ns; });
  return out;
}

}  // namespace ksfs_mount::store
