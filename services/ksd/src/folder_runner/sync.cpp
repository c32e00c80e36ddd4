/*
 * Waits until what was written to a working tree has been sent on, and answers with one word such
 * as "published", "pending" or "failed". The tree's recorded drive folder, if any, decides the
 * path: a drive tree is flushed and then watched through the shown volume view, while a node tree
 * is handed to the file-system tool, whose exit code becomes the word. Errors are kept for cases
 * such as a bad id, a missing process or cancellation. One entry runs as a command of its own, and
 * another wraps the same sync in a blocking callable.
 */
#include "folder_runner/sync.h"

#include <fcntl.h>

#include "base/async/race.h"
#include "base/async/runtime.h"
#include "base/async/timer.h"
#include "drive/shown.h"
#include "drive/sync.h"
#include "drive/volume.h"
#include "folder_runner/kept_root.h"
#include "log/line.h"

namespace ksd::folder_runner {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Compares whole components, so "/a/Kest2" is not under "/a/Kest". Empty components, left by a
// trailing slash, are skipped.
bool under(const fs::path& path, const fs::path& point) {
  auto p = path.begin();
  for (auto q = point.begin(); q != point.end(); ++q, ++p) {
    if (q->empty()) continue;
    if (p == path.end() || *p != *q) return false;
  }
  return true;
}

// A hold or a failure spoils a report even when nothing is pending.
bool clean(const drive::VolumeStatus& status) {
  return status.pending == 0 && !status.failing && status.holds.empty();
}

// Waits for a change of the shown view, at most `limit`; gives the newest version.
kest::async::Task<kest::Result<uint64_t>> view_change(uint64_t seen, std::chrono::nanoseconds limit) {
  auto changed = co_await kest::async::with_timeout(limit, drive::SHOWN().changed(seen));
  // Only cancellation is passed on. A timeout is the normal way for a quiet wait to end, and the
  // caller compares versions to learn whether something changed.
  if (!changed && kest::async::is_cancelled(changed.error())) co_return kest::fail(std::move(changed).error());
  co_return drive::SHOWN().version();
}

// Works in two phases under one deadline: first the mount's flush must succeed, then two fresh
// clean status reports must arrive. Running out of time gives "pending"; no mounted volume holding
// the folder gives "failed" at once.
kest::async::Task<kest::Result<std::string>> drive_sync(Runners& registry, fs::path folder, uint32_t timeout) {
  auto& clock = kest::async::current_clock();
  const auto deadline = clock.now() + std::chrono::seconds(timeout);
  auto [view, version] = drive::SHOWN().snapshot();
  const drive::ShownVolume* chosen = nullptr;
  for (const auto& v : view.volumes)
    if (v.mounted && under(folder, v.mount_point)) {
      chosen = &v;
      break;
    }
  if (!chosen) co_return std::string("failed");
  const std::string volume_id = chosen->id;
  // Names the mount the flush belongs to. A remount changes it, and a flush of the old mount then
  // says nothing about the new one.
  uint64_t identity = chosen->mount_identity;
  auto flush_op = [&registry](const fs::path& p) { return registry.sync_volume(p); };
  std::shared_future<drive::Flush> flush = drive::sync(volume_id, chosen->mount_point, flush_op, identity);
  bool flush_failed = false;
  bool flush_pending = true;
  std::optional<kest::async::Clock::steady_time> missing_since;
  // The first call starts the clock and so returns false; it turns true once five seconds have
  // passed since then, unless the volume was seen mounted in between, which clears the clock.
  auto missing_too_long = [&] {
    if (!missing_since) missing_since = clock.now();
    return clock.now() - *missing_since >= 5s;
  };
  // Flush phase.
  for (;;) {
    // Checked before the flush result, so a timeout of 0 answers "pending" even when the flush is
    // already done.
    if (clock.now() >= deadline) co_return std::string("pending");
    bool tick = true;
    if (flush_pending && flush.wait_for(0s) == std::future_status::ready) {
      const drive::Flush outcome = flush.get();
      if (outcome == drive::Flush::busy) co_return std::string("pending");
      if (outcome == drive::Flush::flushed) break;
      // A failure is not final yet: the mount check below ends the sync if the mount is still the
      // same one, but starts a new flush if it was replaced. Clearing the pending flag keeps the
      // old result from being read again.
      flush_failed = true;
      flush_pending = false;
    } else {
      // Poll the flush often; a view change or a second makes a tick.
      const uint64_t seen = version;
      // With 20 ms left the wait is 20 ms, otherwise 50 ms. The floor of 1 ms below covers a
      // deadline that passes between the check and this line.
      const auto step = std::min<std::chrono::nanoseconds>(deadline - clock.now(), 50ms);
      auto v = co_await view_change(seen, std::max<std::chrono::nanoseconds>(step, 1ms));
      if (!v) co_return kest::fail(std::move(v).error());
      tick = *v != seen;
      version = *v;
      if (!tick) continue;
    }
    auto current = drive::settled(volume_id, drive::SHOWN().get().volumes);
    if (current && current->mounted) {
      missing_since.reset();
      if (current->mount_identity == identity) {
        if (flush_failed) co_return std::string("failed");
      } else {
        identity = current->mount_identity;
        flush = drive::sync(volume_id, current->mount_point, flush_op, identity);
        flush_failed = false;
        flush_pending = true;
      }
    } else if (missing_too_long()) {
      co_return std::string("failed");
    }
  }
  // Settle phase.
  const double threshold = drive::unix_seconds(clock.system_now()) + 3.0;
  std::optional<double> last;
  int clean_count = 0;
  for (;;) {
    auto [now_view, now_version] = drive::SHOWN().snapshot();
    auto current = drive::settled(volume_id, now_view.volumes);
    bool count = true;
    if (current && current->mounted) {
      missing_since.reset();
    } else {
      if (missing_too_long()) co_return std::string("failed");
      // An unmounted volume that is still listed may go on reporting while the missing clock runs.
      // With no entry at all this turns false, which also guards the dereferences below.
      count = current.has_value();
    }
    if (count && current->status && current->status->updated >= threshold &&
        (!last || current->status->updated > *last)) {
      last = current->status->updated;
      // Clean reports must follow one another: clean, unclean, clean, clean counts 1, 0, 1, 2.
      clean_count = clean(*current->status) ? clean_count + 1 : 0;
    }
    // Comes before the deadline check, so a second clean report seen in the last round still wins.
    if (clean_count >= 2) co_return std::string("published");
    const auto left = deadline - clock.now();
    if (left <= std::chrono::nanoseconds(0)) co_return std::string("pending");
    // Waking at least once a second lets the missing clock be checked even when the view stays
    // unchanged.
    auto v = co_await view_change(now_version, std::min<std::chrono::nanoseconds>(left, 1s));
    if (!v) co_return kest::fail(std::move(v).error());
  }
}

// The tool gets the timeout and is trusted to end by itself when no extra is given. With an extra,
// the wait is bounded too: a timeout of 30 and an extra of 10 seconds kill the tool after 40.
kest::async::Task<kest::Result<std::string>> node_sync(Runners& registry, std::optional<std::chrono::seconds> extra,
                                                       fs::path state_folder, std::string tree_id, uint32_t timeout) {
  if (!registry.kept(tree_id)) co_return kest::fail(kest::Error::with_code("WORKING_TREE_MISSING"));
  kest::files::Fd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  kest::process::Command command;
  command.program = registry.program().string();
  command.args = {"sync", "--wait", "--timeout", std::to_string(timeout), tree(state_folder, tree_id).string()};
  command.env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}};
  // Input and output go to /dev/null, while the tool's error messages reach this process's own
  // standard error.
  command.fds = {{0, null.get()}, {1, null.get()}, {2, 2}};
  auto child = kest::process::spawn(command);
  if (!child) co_return kest::fail(std::move(child).error());
  if (!extra) {
    auto status = co_await child->wait_async();
    if (!status) co_return kest::fail(std::move(status).error());
    co_return sync_word(*status);
  }
  auto status = co_await kest::async::with_timeout(std::chrono::seconds(timeout) + *extra, child->wait_async());
  if (!status) {
    // Only a timeout leads to the kill; other errors, cancellation among them, go to the caller.
    if (!kest::async::is_timed_out(status.error())) co_return kest::fail(std::move(status).error());
    (void)child->kill(SIGKILL);
    // The killed child is still waited for, so it does not stay behind as a zombie. Its exit
    // status is dropped, since the answer is "pending" either way.
    if (auto reaped = child->wait(); !reaped) co_return kest::fail(std::move(reaped).error());
    co_return std::string("pending");
  }
  co_return sync_word(*status);
}

}  // namespace

std::string sync_word(const kest::process::ExitStatus& status) {
  // A process ended by a signal has no exit code.
  if (!status.code) return "failed";
  switch (*status.code) {
    case 0:
      return "published";
    case 3:
      return "pending";
    case 4:
      return "quota_held";
    case 5:
      return "refused";
    default:
      return "failed";
  }
}

kest::async::Task<kest::Result<std::string>> sync(Runners& registry, std::optional<std::chrono::seconds> extra,
                                                  fs::path state_folder, std::string tree_id,
                                                  uint32_t timeout_seconds) {
  // The id is checked before it is joined into a path, so one like "../x" never gets that far.
  if (auto checked = parse_uuid(tree_id); !checked) co_return kest::fail(std::move(checked).error());
  // The extra time has no part in a drive sync, which keeps its own deadline.
  if (auto folder = on_drive(state_folder, tree_id)) co_return co_await drive_sync(registry, *folder, timeout_seconds);
  co_return co_await node_sync(registry, extra, std::move(state_folder), std::move(tree_id), timeout_seconds);
}

// Passes no extra, so for a node tree the wait lasts until the tool exits.
kest::async::Task<kest::Result<std::string>> execute_sync(fs::path state_folder, std::string tree_id,
                                                          uint32_t timeout_seconds, std::shared_ptr<shell::Stop> stop) {
  stop->blocking();
  auto registry = Runners::node();
  if (!registry) co_return kest::fail(std::move(registry).error());
  co_return co_await sync(**registry, std::nullopt, std::move(state_folder), std::move(tree_id), timeout_seconds);
}

// Must be called on a runtime, which the callable keeps a plain pointer to and later blocks on, so
// that runtime has to outlive it. The state folder is the sibling "filesystem": "/x/processes"
// gives "/x/filesystem".
std::optional<CommandSync> command_sync(const fs::path& processes, std::string tree_id) {
  kest::async::Runtime* runtime = kest::async::Runtime::current();
  if (!runtime || !processes.has_parent_path()) return std::nullopt;
  const fs::path state_folder = processes.parent_path() / "filesystem";
  return CommandSync([runtime, state_folder, tree_id](uint64_t limit) -> std::string {
    // Limits the value instead of letting it wrap: 5000000000 becomes 4294967295, where a bare
    // cast would give 705032704.
    const auto seconds = static_cast<uint32_t>(std::min<uint64_t>(limit, 4294967295ull));
    // The lambda captures nothing and takes its values as parameters, because a coroutine copies
    // parameters into its own frame but would reach captures through the lambda object.
    auto run = [](fs::path state_folder, std::string tree_id, uint32_t seconds) -> kest::async::Task<kest::Result<std::string>> {
      auto registry = Runners::node();
      if (!registry) co_return kest::fail(std::move(registry).error());
      co_return co_await sync(**registry, kCommandSyncExtra, state_folder, tree_id, seconds);
    };
    auto answer = runtime->block_on(run(state_folder, tree_id, seconds));
    if (!answer) {
      // The callable can return only a word, so the cause of the error is kept in the log.
      log::line("KsFS sync of ", tree_id, " for a command failed: ", answer.error().chain());
      return "failed";
    }
    return *answer;
  });
}

}  // namespace ksd::folder_runner
