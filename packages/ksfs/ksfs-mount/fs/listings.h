// Listings: folder listings from the file service into the store's cache, one at a time
// for each folder. A listing that finds another listing of its folder running waits for
// it and then finds the folder complete, so concurrent readers share one run. The
// list-ahead listings of an engine share 8 permits and run on 8 threads of their own.
// Shared by the engine and its list-ahead tasks; thread-safe. Listings block: call them
// from outside the runtime's workers and its blocking pool, since a listing waits for
// tasks (the repository head, the service's pages) that need that pool.
//
// Each folder listed ahead has its children bound there without listing them
// (`Store::bind_children`; `Store::children` binds under the lock and reads the children from the
// view it published), in one pass (`view::bind_nodes`). The folders of concurrent callers are
// queued and bound together by whichever takes the write lock first (one transaction, one
// publish), and state.db's log is checkpointed after each such binding as the checkpoint task
// would, so that a deep listing keeps the log under the size whose checkpoint takes the write
// lock. `waited.h`: a task waited for from outside the workers, also from the blocking pool.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "base/async/runtime.h"
#include "base/async/semaphore.h"
#include "base/async/task.h"
#include "fs/errno.h"
#include "store/store.h"

namespace ksfs_mount::fs {

class Listings {
 public:
  using Lister = std::function<kest::expected<void, Errno>(uint64_t dir)>;
  // List-ahead listings running at once, and subfolders listed ahead per folder.
  static constexpr size_t kAheadPermits = 8;
  static constexpr size_t kAheadFolders = 256;

  // `lister` lists one folder from the service into the store; without one a listing is `Io`.
  Listings(std::shared_ptr<store::Store> store, Lister lister);
  // Waits for the list-ahead listings still running.
  ~Listings();

  // Lists the folder unless the store holds it complete; waits for a listing of the
  // same folder already running instead of starting a second.
  kest::expected<void, Errno> list(uint64_t dir);
  // `list` on the list-ahead's own threads, then the binding of the folder's children
  // (`Store::bind_children`), outcomes dropped: resumes once it ended.
  // Cancelled, a listing not yet started is skipped and one under way is waited for.
  // The caller keeps the Listings alive until then.
  kest::async::Task<> list_aside(uint64_t dir);
  // Folders with a listing running or waiting.
  size_t busy() const;
  kest::async::Semaphore& permits() { return permits_; }
  store::Store& store() { return *store_; }

 private:
  std::shared_ptr<store::Store> store_;
  Lister lister_;
  mutable std::mutex mutex_;  // over locks_ only, never held across a listing
  std::map<uint64_t, std::shared_ptr<std::mutex>> locks_;
  kest::async::Semaphore permits_{kAheadPermits};
  struct Road;
  std::unique_ptr<Road> road_;  // the list-ahead's threads, started with the first
};

// Lists ahead the first 256 unlisted subfolders of `dir` that the store's cache lists,
// at most 8 at a time across the engine; every failure is dropped. Cancelled, it starts
// no further listing and ends once those under way ended.
kest::async::Task<> list_ahead(kest::async::Runtime& runtime, std::shared_ptr<Listings> listings, uint64_t dir);

}  // namespace ksfs_mount::fs
