// The operation runtime: the custody of operations, the process manager and the wire
// journal `wire.sqlite` behind one mutex. Every journal step of the transport runs on
// the blocking pool through Runtime::with while holding that mutex; a step that throws
// poisons it and every later step fails with "PROCESS_MANAGER_FAILED". Opened once by
// the reconnect loop and shared by its connections; any thread.
//
// The reconnect loop opens one `Runtime` over `<state>/processes/` (`Subsystems::open_runtime`)
// and keeps it across connections; its supervision ticks every 50 ms. `wire.sqlite` lies beside
// `operations.sqlite` (0600, created with `O_NOFOLLOW` before SQLite opens it, `user_version` 4,
// WAL, synchronous FULL); its table `receipts` (`operation_id`, `sequence`, `fact` the manager's
// `Fact` JSON as first stored, `payload` the `NodeJournalEntry` bytes put on the wire) is only
// inserted into: a receipt is always resent with its stored bytes, and a manager that later tells
// a stored sequence otherwise is refused ("RECEIPT_CHANGED").
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/async/runtime.h"
#include "base/async/task.h"
#include "base/error/error.h"
#include "base/sqlite/connection.h"
#include "identity/configuration.h"
#include "processes/manager.h"

namespace ksd::operation_transport {

// The wire journal's receipts table, created with exactly this text.
inline constexpr std::string_view kReceiptsTable =
    "CREATE TABLE IF NOT EXISTS receipts (\n"
    "            operation_id TEXT NOT NULL, sequence INTEGER NOT NULL,\n"
    "            fact BLOB NOT NULL, payload BLOB NOT NULL,\n"
    "            PRIMARY KEY(operation_id,sequence));";

// What the custody mutex guards.
struct Custody {
  processes::Manager manager;
  kest::sqlite::Connection wire;
};

// Opens `wire.sqlite` in the process manager's folder: created 0600 without following a
// link, format-guarded, WAL and synchronous FULL, its tables made.
kest::Result<kest::sqlite::Connection> open_wire_journal(const std::filesystem::path& directory);

class Runtime {
 public:
  // Opens the process manager on `directory`, registers the configured runtimes and
  // opens the wire journal. Blocking: call it on the blocking pool.
  static kest::Result<std::shared_ptr<Runtime>> open(
      const std::filesystem::path& directory, const std::vector<identity::RuntimeInstallation>& runtimes,
      processes::ManagerOptions options = {});

  // Runs `step(Custody&)` on the blocking pool under the custody mutex; its result back.
  template <class F, class R = std::invoke_result_t<F&, Custody&>>
  kest::async::Task<R> with(F step);

  // The supervision ticks, every 50 ms, until a step fails other than on a busy journal.
  kest::async::Task<kest::Error> supervise();
  // Registers the runtimes that can be offered now (profiles::offered_runtimes) and
  // returns them.
  kest::async::Task<kest::Result<std::vector<identity::RuntimeInstallation>>> offer_runtimes(
      std::vector<identity::RuntimeInstallation> configured);
  // True when nothing is in custody: no unfinished or unacknowledged operation and no
  // control awaiting its final acknowledgement.
  kest::async::Task<kest::Result<bool>> drain_ready();

  // For tests: the body of `with`, run on the calling thread.
  template <class F, class R = std::invoke_result_t<F&, Custody&>>
  R run_locked(F& step);

 private:
  Runtime(std::filesystem::path directory, Custody custody)
      : directory_(std::move(directory)), custody_(std::move(custody)) {}
  const std::filesystem::path directory_;  // the process manager's root directory
  std::mutex mutex_;
  bool poisoned_ = false;
  Custody custody_;
};

kest::Error poisoned_error();

template <class F, class R>
R Runtime::run_locked(F& step) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return kest::fail(poisoned_error());
  try {
    return step(custody_);
  } catch (...) {
    poisoned_ = true;
    return kest::fail(poisoned_error());
  }
}

template <class F, class R>
kest::async::Task<R> Runtime::with(F step) {
  static_assert(kest::async::detail::IsResult<R>::value, "a custody step returns a Result");
  // A named std::function: g++ 12 mishandles temporaries handed to a coroutine.
  std::function<R()> job = [this, step = std::move(step)]() mutable { return run_locked(step); };
  auto result = co_await kest::async::Runtime::current()->blocking(std::move(job));
  co_return result;
}

}  // namespace ksd::operation_transport
