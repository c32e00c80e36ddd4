// Drive::eject_all: every volume unmounted at once, the closes awaited, the ejected
// volumes recorded.
#include "drive/eject.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <memory>
#include <utility>

#include "base/async/channel.h"
#include "base/async/runtime.h"
#include "base/async/timer.h"
#include "drive/drive.h"
#include "drive/mount_table.h"
#include "drive/release.h"
#include "drive/tool.h"
#include "drive/volume.h"

namespace ksd::drive {
namespace fs = std::filesystem;
namespace {

using kest::Result;
using kest::async::Channel;
using kest::async::Task;

// One volume's eject, telling what it found.
Task<Result<Ejected>> eject_one(Tools tools, std::string resource, fs::path point) {
  // The mount table is asked twice: first where this resource is mounted, then what sits on the
  // mount point. An unmounted resource passes the first check, so the second decides between
  // Absent and an unmount.
  auto at = tools.mounted_at(resource);
  if (!at) co_return kest::fail(std::move(at).error());
  if (*at && !same_path(**at, point))
    co_return kest::fail("the drive is mounted at " + **at + " instead of " + point.string());
  auto on = tools.mounted_on(point);
  if (!on) co_return kest::fail(std::move(on).error());
  auto mine = owned(*on, resource, point);
  if (!mine) co_return kest::fail(std::move(mine).error());
  // Returning here keeps the unmount tool from running on a mount point that does not hold this
  // volume.
  if (!*mine) co_return Ejected::Absent;
  auto run = co_await command_for(unmount_command(tools, point), std::nullopt, tools.deadline);
  if (!run) co_return kest::fail(std::move(run).error());
  if (run->status.success()) co_return Ejected::Unmounted;
  const std::string words = detail(*run);
  kest::Error error("the drive could not be ejected: " + words);
  // EBUSY is how eject_retiring tells a volume in use from other failures.
  if (busy_words(words)) error.set_errno(EBUSY);
  co_return kest::fail(std::move(error));
}

using Report = std::pair<size_t, Result<Ejected>>;

// Runs one eject and reports it; a failure to finish is reported as such.
Task<void> eject_task(size_t index, Tools tools, std::string resource, fs::path point,
                      std::shared_ptr<Channel<Report>> reports) {
  Result<Ejected> outcome = kest::fail(std::string(kEjectUnfinished));
  try {
    outcome = co_await eject_one(std::move(tools), std::move(resource), std::move(point));
  } catch (const std::exception&) {
    // An exception still ends in a report, because eject_all waits for one report from each task.
    outcome = kest::fail(std::string(kEjectUnfinished));
  }
  (void)reports->try_send(Report{index, std::move(outcome)});
}

// Whether the eject's outcome leaves a close for the host tool to confirm.
bool awaited(const Result<Ejected>& outcome, const Tools& tools, std::string_view resource) {
  // Absent needs no wait, as nothing was unmounted.
  if (outcome) return *outcome == Ejected::Unmounted;
  // An unmount cut off at its deadline may still complete, so its close is worth waiting for.
  if (outcome.error().sys_errno() == ETIMEDOUT &&
      outcome.error().message().find(kDeadlineElapsed) != std::string::npos)
    return true;
  // After another failure, the close is awaited only if the mount table can be read and no longer
  // shows the resource.
  auto at = tools.mounted_at(resource);
  return at && !*at;
}

struct Closing {
  std::string resource;
  // Entries leave `awaiting` in any order, so each keeps its own position in `results`.
  size_t index;
  Follow follow;
};

}  // namespace

// Upgrades results to Closed in place. Whatever is unconfirmed when tools.answer runs out keeps
// the outcome its eject reported.
Task<void> Drive::closings(EjectResults& results, const std::vector<std::string>& resources,
                          std::chrono::system_clock::time_point started) {
  auto& clock = kest::async::current_clock();
  std::vector<Closing> awaiting;
  for (size_t i = 0; i < results.size() && i < resources.size() && i < volumes.size(); ++i)
    if (awaited(results[i], tools, resources[i]))
      awaiting.push_back(Closing{resources[i], i, followers.follow(tools, volumes[i].id, volumes[i].point)});
  const auto deadline = clock.now() + tools.answer;
  // The cutoff is in wall-clock seconds to compare with status.updated; a close reported before
  // this eject began must not confirm it.
  const double cutoff = unix_seconds(started);
  while (!awaiting.empty() && clock.now() < deadline) {
    // The predicate also records the result: returning true both marks the volume Closed and drops
    // it from the wait.
    std::erase_if(awaiting, [&](const Closing& c) {
      auto value = c.follow.value();
      if (!value || !value->second) return false;
      const Reported& status = *value->second;
      if (!status.closed || status.refused != 0 || status.updated < cutoff) return false;
      // The host tool's word is not enough alone. While the table still shows the resource, or
      // cannot be read, the volume stays in the wait.
      auto at = tools.mounted_at(c.resource);
      if (!at || *at) return false;
      // This can replace an error too, such as that of an unmount that timed out but finished
      // later.
      results[c.index] = Ejected::Closed;
      return true;
    });
    if (awaiting.empty()) break;
    (void)co_await kest::async::sleep_for(kClosingPoll);
  }
}

Task<EjectResults> Drive::eject_all(bool restarting) {
  if (!record) co_return EjectResults{};
  // The loops below use one index for copy.volumes and volumes, so they rely on sync_volumes
  // having lined the two up.
  const Record copy = *record;
  sync_volumes(copy);
  auto& clock = kest::async::current_clock();
  // Taken before any unmount starts, so that a close reported during the ejects passes the cutoff
  // in closings.
  const auto started = clock.system_now();

  const size_t count = volumes.size();
  EjectResults results;
  // Each slot starts as a failure, so a volume whose report never arrives is not taken for
  // ejected.
  for (size_t i = 0; i < count; ++i) results.push_back(kest::fail(std::string(kEjectUnfinished)));
  std::vector<std::string> resources;
  auto reports = std::make_shared<Channel<Report>>(Channel<Report>::unbounded);
  auto* runtime = kest::async::Runtime::current();
  for (size_t i = 0; i < count; ++i) {
    resources.push_back(copy.volumes[i].resource());
    runtime->spawn(eject_task(i, tools, resources[i], volumes[i].point, reports));
  }
  for (size_t got = 0; got < count; ++got) {
    auto report = co_await reports->recv();
    if (!report || !*report) break;
    // Reports come in order of completion. If volume 2 finishes before volume 0, its index still
    // puts it in results[2].
    results[(*report)->first] = std::move((*report)->second);
  }

  if (!tools.host.empty()) co_await closings(results, resources, started);

  for (size_t i = 0; i < count; ++i) {
    // A volume whose eject failed keeps its state and its mark.
    if (!results[i]) continue;
    // Unmounted alone leaves the mark, which `retirable` later reads as uploads that may be
    // outstanding.
    if (*results[i] == Ejected::Closed) unmark(volumes[i].id);
    volumes[i].unmounted(std::nullopt);
    if (restarting) volumes[i].set("ejected", std::string(kEjectedToRestart));
  }
  co_return results;
}

}  // namespace ksd::drive

namespace ksd::drive {

kest::async::Task<kest::Result<std::optional<std::string>>> eject_retiring(Drive& drive,
                                                                           std::vector<std::string> followed) {
  std::optional<std::string> reason;
  if (!followed.empty()) {
    // Copied before the eject suspends this task, to pair each result with its volume's id by
    // position.
    const std::vector<VolumeRecord> entries = drive.record ? drive.record->volumes : std::vector<VolumeRecord>{};
    EjectResults results = co_await drive.eject_all();
    bool busy = false;
    // All results are searched for EBUSY first, so a busy volume outranks other failures: a failed
    // one followed by a busy one gives kRetireInUse.
    for (const auto& result : results)
      if (!result && result.error().sys_errno() == EBUSY) busy = true;
    if (busy) {
      reason = std::string(kRetireInUse);
    } else {
      for (size_t i = 0; i < results.size() && i < entries.size() && !reason; ++i) {
        const auto& result = results[i];
        const std::string& id = entries[i].id;
        // Unmounted means the close was never confirmed, so it holds the retirement just as a
        // failure does.
        if (!result || *result == Ejected::Unmounted) {
          reason = std::string(kRetireUploads);
        } else if (*result == Ejected::Absent &&
                   (std::find(followed.begin(), followed.end(), id) != followed.end() || drive.marked(id))) {
          reason = std::string(kRetireUploads);
        }
      }
    }
  }
  if (drive.record && drive.record->per_space) {
    auto released = drive.release_points();
    // This error is returned in place of any reason found above.
    if (!released) co_return kest::fail(std::move(released).error());
  }
  co_return reason;
}

// The checks run from harmless to final: statuses are read first, then the volumes are ejected,
// and journals are removed only if neither step gave a reason.
kest::async::Task<kest::Result<RetireCheck>> Drive::retirable(std::optional<std::string> confirmation) {
  RetireCheck check;
  if (!record) co_return check;
  const Record copy = *record;
  struct stat st;
  // Only ENOENT counts as missing; any other lstat error leaves this false.
  const bool marks_missing = ::lstat((folder / "mounted").c_str(), &st) != 0 && errno == ENOENT;
  std::vector<std::pair<std::string, Follow>> follows;
  for (const VolumeRecord& volume : copy.volumes) {
    auto at = tools.mounted_at(volume.resource());
    if (!at) co_return kest::fail(std::move(at).error());
    if (!*at) {
      // An unmounted volume has no live status to wait for, so these records alone decide whether
      // it may hold uploads.
      if (marked(volume.id) || (marks_missing && went_unejected()) || (volume.parked && volume.refused != 0)) {
        check.reason = std::string(kRetireUploads);
        co_return check;
      }
      continue;
    }
    follows.emplace_back(volume.id, followers.follow(tools, volume.id, copy.point(point, volume)));
  }
  std::vector<std::string> followed;
  if (!follows.empty()) {
    auto& clock = kest::async::current_clock();
    const auto deadline = clock.now() + kRetireStatusWait;
    for (;;) {
      bool all = true;
      for (const auto& [id, follow] : follows) {
        auto value = follow.value();
        // The wait is for a status from each volume, not for its uploads to end; pending counts
        // are judged once, after the loop.
        if (!value || !value->second) all = false;
      }
      if (all || clock.now() >= deadline) break;
      (void)co_await kest::async::sleep_for(kClosingPoll);
    }
    for (const auto& [id, follow] : follows) {
      auto value = follow.value();
      // A volume still without a status at the deadline is treated like one with uploads pending.
      if (!value || !value->second || value->second->pending != 0 || value->second->refused != 0 ||
          value->second->failing) {
        check.reason = std::string(kRetireUploads);
        co_return check;
      }
      followed.push_back(id);
    }
    follows.clear();
  }
  auto ejected = co_await eject_retiring(*this, std::move(followed));
  if (!ejected) co_return kest::fail(std::move(ejected).error());
  if (*ejected) {
    check.reason = std::move(*ejected);
    co_return check;
  }
  auto retired = co_await remove_journals(std::move(confirmation));
  if (!retired) co_return kest::fail(std::move(retired).error());
  switch (retired->kind) {
    // No reason is set, which tells the caller that the drive is ready.
    case Retirement::Kind::removed:
      break;
    case Retirement::Kind::uploads:
      check.reason = std::string(kRetireUploads);
      break;
    case Retirement::Kind::unchecked:
      check.reason = std::string(kRetireUnchecked);
      break;
    case Retirement::Kind::kept:
      check.reason = std::string(kRetireKept);
      check.kept = std::move(*retired);
      break;
  }
  co_return check;
}

}  // namespace ksd::drive
