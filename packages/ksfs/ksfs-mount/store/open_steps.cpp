// The last steps of opening a store, once its first snapshot is loaded: recovery and the
// capture of the working copies it keeps, the stored quota hold, the repositories refused
// for access, the release of unlinked files and the cache settled against what settled.
#include "store/columns.h"
#include "store/store.h"

namespace ksfs_mount::store {

Result<void> Store::finish_open(bool deferred, bool fresh) {
  deferred_.store(deferred);
  const auto recapture = STORE_TRY(recover(deferred, fresh));

  // A working copy that cannot be captured for lack of room is kept aside instead.
  for (uint64_t ino : recapture) {
    auto captured = capture_as(ino);
    if (captured) continue;
    const IoError* io = captured.error().io();
    if (!io || !io->storage_full()) return fail(captured.error());
    STORE_TRY(set_aside(ino));
  }

  STORE_TRY(restore_quota());

  // Repositories whose changes the service refused for access.
  {
    struct Refused {
      std::string workspace_id, repo_id;
      int64_t since;
    };
    auto locked = lock();
    auto rows = STORE_TRY(collect<Refused>(
        locked->state,
        "SELECT workspace_id, repo_id, access_refused_ns FROM repos WHERE access_refused_ns IS NOT NULL",
        [](Statement& row) -> DbResult<Refused> {
          Columns c(row);
          return Refused{COLUMN(c.text(0)).str(), COLUMN(c.text(1)).str(), COLUMN(c.i64(2))};
        }));
    locked.unlock();
    std::lock_guard guard(access_lost_mutex_);
    for (auto& row : rows) access_lost_.emplace(std::make_pair(row.workspace_id, row.repo_id), row.since);
  }

  // Unlinked files that no handle holds any more (none does yet).
  {
    auto locked = lock();
    auto unlinked = STORE_TRY(collect<uint64_t>(
        locked->state, "SELECT ino FROM items WHERE unlinked_seq IS NOT NULL AND released = 0",
        [](Statement& row) -> DbResult<uint64_t> { return Columns(row).u64(0); }));
    locked.unlock();
    for (uint64_t ino : unlinked) STORE_TRY(release(ino));
  }

  // A cache behind what settled is dropped; what it passed settles.
  STORE_TRY(settle_cached());
  return {};
}

}  // namespace ksfs_mount::store
