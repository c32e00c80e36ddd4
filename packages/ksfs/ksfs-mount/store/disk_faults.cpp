/*
 * Decides, call by call, whether a disk operation is to fail. `take` walks the armed rules in the
 * order they were added, lets the first match settle the call, and counts each failure by
 * operation for `failed` to sum. One mutex guards both the rules and the counts, so calls from
 * several threads use up a rule one at a time.
 */
#include "store/disk_faults.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>

namespace ksfs_mount::store {
namespace {

// The error number a kill point stands on; no host error is negative.
constexpr int kKill = -1;

bool ends_with(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

void DiskFaults::fail(DiskOp op, std::string suffix, int err, uint64_t times, uint64_t skip) {
  std::lock_guard guard(mutex_);
  rules_.push_back(Rule{op, std::move(suffix), err, times, skip});
}

void DiskFaults::kill_at(DiskOp op, std::string suffix, uint64_t skip) {
  std::lock_guard guard(mutex_);
  rules_.push_back(Rule{op, std::move(suffix), kKill, 1, skip});
}

// Drops the rules only; the counts behind `failed` carry on.
void DiskFaults::clear() {
  std::lock_guard guard(mutex_);
  rules_.clear();
}

uint64_t DiskFaults::failed(DiskOp op) {
  std::lock_guard guard(mutex_);
  uint64_t total = 0;
  for (const auto& [kind, count] : failed_)
    if (kind == op) total += count;
  return total;
}

std::optional<int> DiskFaults::take(DiskOp op, const std::filesystem::path& path) {
  return take(op, path, path);
}

std::optional<int> DiskFaults::take(DiskOp op, const std::filesystem::path& a,
                                    const std::filesystem::path& b) {
  std::lock_guard guard(mutex_);
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    if (it->op != op || !(ends_with(a.string(), it->suffix) || ends_with(b.string(), it->suffix))) continue;
    // A skipped call ends the search here, so a later rule matching the same call neither fires
    // nor uses up its own skip.
    if (it->skip > 0) {
      --it->skip;
      return std::nullopt;
    }
    // Copied out first, since erasing the rule below invalidates `it`.
    const int err = it->err;
    if (err == kKill) ::kill(::getpid(), SIGKILL);
    if (it->times != kAlways && --it->times == 0) rules_.erase(it);
    auto counted = std::find_if(failed_.begin(), failed_.end(), [&](const auto& c) { return c.first == op; });
    if (counted == failed_.end())
      failed_.emplace_back(op, 1);
    else
      ++counted->second;
    return err;
  }
  return std::nullopt;
}

}  // namespace ksfs_mount::store
