/*
 * Retires the computer in three stages: unfinished desktop work, the drive check, then the move of
 * the folder. A stage that fails passes its error up and prints nothing; a stage that finds
 * reasons ends the run early through answer(), which prints them as one JSON line. Ending with
 * reasons still counts as success, so a reader of the output must look at "pending" to learn the
 * outcome.
 */
#include "main/retire_mode.h"

#include <chrono>
#include <functional>
#include <utility>
#include <vector>

#include "base/async/runtime.h"
#include "base/json/json.h"
#include "daemon_update/requests.h"
#include "desktop/retire.h"
#include "drive/drive.h"
#include "drive/eject.h"
#include "drive/points.h"
#include "main/ksd.h"

namespace ksd {
namespace fs = std::filesystem;
namespace {

using kest::Result;
using kest::async::Runtime;
using kest::async::Task;

// Given to both desktop calls, so each has its own five seconds rather than a share of one budget.
inline constexpr std::chrono::milliseconds kLockWait{5000};

using Reasons = std::vector<std::string>;

// Runs `job` on the blocking pool; the job is a named std::function (see ksd.cpp).
Task<Result<Reasons>> on_pool(std::function<Result<Reasons>()> job) {
  auto result = co_await Runtime::current()->blocking(std::move(job));
  co_return result;
}

// With `kept` null the object holds only "pending". The pointer is read during this call alone, so
// it may point into the caller's result.
Result<> answer(const Reasons& pending, const drive::Retirement* kept) {
  kest::json::Json out = kest::json::Json::object();
  out["pending"] = pending;
  if (kept) {
    kest::json::Json report = kest::json::Json::object();
    report["files"] = kept->kept;
    report["spaces"] = kept->spaces;
    report["examples"] = kept->whereabouts;
    report["confirm"] = kept->key;
    out["kept"] = std::move(report);
  }
  print_line(TRY(kest::json::dump(out)));
  return {};
}

// Steps 2 to 7: the drive opened, checked, ejected and its retired journals removed; the
// drive is given up when this returns.
Task<Result<drive::RetireCheck>> check_drive(fs::path support, std::optional<std::string> confirmation) {
  // Having no bundled host is not an error at this point; the drive is then opened with an empty
  // path.
  fs::path host = daemon_update::bundled_host().value_or(fs::path());
  auto base = drive::point();
  if (!base) co_return kest::fail(std::move(base).error());
  auto opened = drive::Drive::open(support, std::move(host), std::move(*base));
  if (!opened) co_return kest::fail(std::move(opened).error());
  drive::Drive held = std::move(*opened);
  co_return co_await held.retirable(std::move(confirmation));
}

}  // namespace

Task<Result<>> retire(fs::path support, fs::path aside, std::optional<std::string> confirmation) {
  // The paths are captured by copy, so the job owns what it reads on the pool thread.
  std::function<Result<Reasons>()> unfinished = [support] { return desktop::unfinished(support, kLockWait); };
  auto left = co_await on_pool(std::move(unfinished));
  if (!left) co_return kest::fail(std::move(left).error());
  if (!left->empty()) co_return answer(*left, nullptr);

  auto checked = co_await check_drive(support, std::move(confirmation));
  if (!checked) co_return kest::fail(std::move(checked).error());
  if (checked->reason) {
    // Only this one reason comes with a report of kept files and the key that confirms discarding
    // them; other reasons are printed alone.
    const bool kept = *checked->reason == drive::kRetireKept;
    co_return answer({*checked->reason}, kept ? &checked->kept : nullptr);
  }

  std::function<Result<Reasons>()> move = [support, aside] { return desktop::retire(support, aside, kLockWait); };
  auto moved = co_await on_pool(std::move(move));
  if (!moved) co_return kest::fail(std::move(moved).error());
  co_return answer(*moved, nullptr);
}

}  // namespace ksd
