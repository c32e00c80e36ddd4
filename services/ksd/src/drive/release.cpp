/*
 * Takes one volume off its mount point, gently if possible and by force if not. `release_volume`
 * runs the whole attempt under one time limit and logs how it ended; inside it `eject_or_force`
 * tries `eject_volume` first and goes on to `force_unmount` when that was too slow or found the
 * volume busy. Both look at the mount table before they run a command, so that nothing but this
 * volume is detached, and a point with nothing on it counts as success. The busy case travels
 * between them as EBUSY on the error.
 */
#include "drive/release.h"

#include <cerrno>
#include <functional>
#include <optional>
#include <vector>

#include "base/async/channel.h"
#include "base/async/race.h"
#include "base/async/runtime.h"
#include "base/async/timer.h"
#include "drive/mount_table.h"
#include "drive/record.h"
#include "drive/tool.h"
#include "drive/volume.h"
#include "log/line.h"

namespace ksd::drive {
namespace fs = std::filesystem;
namespace {

using kest::Result;
using kest::async::Task;

// What is mounted on the point: false for nothing, true for this volume.
Result<bool> ours(const Tools& tools, std::string_view resource, const fs::path& point) {
  // A mount table that cannot be read is passed on as an error; reading it as "nothing mounted"
  // would report a release that never happened.
  auto on = tools.mounted_on(point);
  if (!on) return kest::fail(std::move(on).error());
  return owned(*on, resource, point);
}

// Runs as a task of its own and may outlive `flush`, so it takes the point by value and shares
// ownership of the channel. Nobody may be waiting any more when it sends, hence the ignored
// result.
Task<void> flush_job(kest::async::Runtime* runtime, fs::path point, std::shared_ptr<kest::async::Channel<bool>> done) {
  std::function<bool()> job = [point] { return sync_volume(point); };
  auto flushed = co_await runtime->blocking(std::move(job));
  (void)done->try_send(flushed && *flushed);
}

// Flushes the volume on the blocking pool and waits for it at most 1.5 s; a flush that
// takes longer goes on unattended.
Task<void> flush(fs::path point) {
  auto* runtime = kest::async::Runtime::current();
  // Without a runtime there is no pool to run the flush on, and the release goes on without it.
  if (!runtime) co_return;
  auto done = std::make_shared<kest::async::Channel<bool>>(1);
  runtime->spawn(flush_job(runtime, std::move(point), done));
  (void)co_await kest::async::with_timeout(kReleaseFlushLimit, done->recv());
}

Task<Result<>> eject_or_force(Tools tools, std::string resource, fs::path point);

}  // namespace

// Compares text and does not ask the file system: links are not resolved and ".." stays a
// component, so "/a/../b" is not "/b". The root is kept as a component, so "/a" differs from "a".
bool same_path(const fs::path& a, const fs::path& b) {
  // The components without empty ones and ".", so that "/a//b/" is "/a/b".
  auto components = [](const fs::path& path) {
    std::vector<std::string> parts;
    for (const auto& part : path) {
      std::string text = part.string();
      if (text.empty() || text == ".") continue;
      parts.push_back(std::move(text));
    }
    return parts;
  };
  return components(a) == components(b);
}

bool busy_words(std::string_view detail) {
  for (auto words : kBusyWords)
    if (detail.find(words) != std::string_view::npos) return true;
  return false;
}

Task<Result<>> eject_volume(Tools tools, std::string resource, fs::path point) {
  auto at = tools.mounted_at(resource);
  if (!at) co_return kest::fail(std::move(at).error());
  // The volume is looked up by resource first and by point second. Mounted elsewhere, it is an
  // error that names both places, and no command is run.
  if (*at && !same_path(**at, point))
    co_return kest::fail("the drive is mounted at " + **at + " instead of " + point.string());
  auto mine = ours(tools, resource, point);
  if (!mine) co_return kest::fail(std::move(mine).error());
  if (!*mine) co_return Result<>{};
  auto run = co_await command_for(unmount_command(tools, point), std::nullopt, tools.deadline);
  if (!run) co_return kest::fail(std::move(run).error());
  if (run->status.success()) co_return Result<>{};
  const std::string words = detail(*run);
  kest::Error error("the drive could not be ejected: " + words);
  // `eject_or_force` decides by this number whether force is allowed; without it a busy volume
  // would be treated like any other failure and stay mounted.
  if (busy_words(words)) error.set_errno(EBUSY);
  co_return kest::fail(std::move(error));
}

Task<Result<>> force_unmount(Tools tools, std::string resource, fs::path point) {
  // Looked up again, because the mount may have changed or gone while the plain eject ran.
  auto mine = ours(tools, resource, point);
  if (!mine) co_return kest::fail(std::move(mine).error());
  if (!*mine) co_return Result<>{};
  auto run = co_await command(force_unmount_command(tools, point), std::nullopt);
  if (!run) co_return kest::fail(std::move(run).error());
  if (run->status.success()) co_return Result<>{};
  // A fresh look: the forced form may have detached it all the same.
  auto still = ours(tools, resource, point);
  if (!still) co_return kest::fail(std::move(still).error());
  if (!*still) co_return Result<>{};
  co_return kest::fail(detail(*run));
}

namespace {

Task<Result<>> eject_or_force(Tools tools, std::string resource, fs::path point) {
  auto plain = co_await kest::async::with_timeout(kEjectLimit, eject_volume(tools, resource, point));
  if (plain) co_return Result<>{};
  // The timeout is checked before the error number. A plain eject that hung goes straight to force
  // with no flush, a busy one is flushed first, and any other failure is returned without force.
  if (!kest::async::is_timed_out(plain.error())) {
    if (plain.error().sys_errno() != EBUSY) co_return plain;
    // Busy: flush what it holds before it is forced off, waiting at most 1.5 s.
    (void)co_await flush(point);
  }
  co_return co_await force_unmount(tools, resource, point);
}

}  // namespace

Task<Result<>> release_volume(Tools tools, std::string id, fs::path point) {
  auto& clock = kest::async::current_clock();
  const auto started = clock.now();
  VolumeRecord volume;
  volume.id = id;
  const std::string resource = volume.resource();
  // The limit covers the plain eject, the flush and the forced unmount together, on top of the
  // limits that the first two have themselves.
  auto outcome = co_await kest::async::with_timeout(kReleaseLimit, eject_or_force(tools, resource, point));
  if (!outcome && kest::async::is_timed_out(outcome.error()))
    outcome = kest::fail("it took longer than " + std::to_string(kReleaseLimit.count()) + "s");
  if (outcome) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - started).count();
    log::line("Kest drive at ", point.string(), " ejected in ", ms, " ms as its file system stopped");
  } else {
    log::line("Kest drive at ", point.string(), " could not be ejected as its file system stopped: ",
              outcome.error().chain());
  }
  co_return outcome;
}

// For callers with no use for the outcome, which `release_volume` has already logged.
Task<void> release(Tools tools, std::string id, fs::path point) {
  (void)co_await release_volume(std::move(tools), std::move(id), std::move(point));
}

}  // namespace ksd::drive
