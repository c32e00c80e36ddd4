// The sign-out: wait until the mounted volumes have uploaded what they can, printing the
// progress as `Left` lines, then eject the drive, again every 2 s while a volume is busy.
// Its answer is its output: the volumes' states change without log lines.
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "base/async/timer.h"
#include "daemon_update/requests.h"
#include "drive/drive.h"
#include "drive/eject.h"
#include "drive/points.h"
#include "drive/volume.h"
#include "log/line.h"

namespace ksd::drive {
namespace fs = std::filesystem;
namespace {

using kest::Result;
using kest::async::Task;

// Writes straight to standard output and goes on after a short write: a line of 30 bytes of which
// 10 went out continues at byte 11. An interrupted write is tried again; another failure drops the
// rest silently, and the sign-out goes on without that line.
void print(const std::string& line) {
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

struct Watched {
  std::string resource;
  int64_t expires_at;
  Follow follow;
};

int64_t now_ms(std::chrono::system_clock::time_point now) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  return ms < 0 ? 0 : ms;
}

}  // namespace

// No status and nothing pending read the same. With 3 pending and quota_held the text ends "3
// changes stay on this Mac and upload once you sign in again and there's room."
std::string signed_out(const std::optional<Reported>& status) {
  if (!status || status->pending == 0)
    return "Kest ejected the drive as you signed out, and mounts it again once you sign in.";
  const std::string changes = status->pending == 1
                                  ? std::string("1 change stays on this Mac and uploads")
                                  : std::to_string(status->pending) + " changes stay on this Mac and upload";
  const std::string room = status->quota_held ? " and there’s room" : "";
  return "Kest ejected the drive as you signed out. " + changes + " once you sign in again" + room + ".";
}

// Each pass follows the mounted volumes, waits for them, then ejects. It ends with success when no
// eject failed, with an error when one failed for another reason than EBUSY, and starts over after
// kBusyRetry when busy volumes are the only trouble. Without a record it succeeds at once.
Task<Result<>> Drive::sign_out() {
  if (!record) co_return Result<>{};
  const Record copy = *record;
  auto& clock = kest::async::current_clock();
  bool busy = false;
  LeftLines lines;
  const auto report = [&](const Left& left) {
    const std::string line = lines.line(left);
    if (!line.empty()) print(line);
  };

  for (;;) {
    // Follow every volume that is mounted now.
    std::vector<Watched> followed;
    for (const VolumeRecord& volume : copy.volumes) {
      const std::string resource = volume.resource();
      auto at = tools.mounted_at(resource);
      if (!at) co_return kest::fail(std::move(at).error());
      if (!*at) continue;
      followed.push_back(
          Watched{resource, volume.expires_at, followers.follow(tools, volume.id, copy.point(point, volume))});
    }

    // Wait until each has uploaded what it can.
    uint64_t pending = 0;
    bool left_over = false, storage_full = false;
    for (;;) {
      // A volume leaves the list when the tool says that it is not mounted; a failed question
      // keeps it here, unlike above, where it ends the sign-out.
      std::erase_if(followed, [&](const Watched& f) {
        auto at = tools.mounted_at(f.resource);
        return at && !*at;
      });
      const auto wall = clock.system_now();
      const int64_t now = now_ms(wall);
      pending = 0;
      left_over = false;
      storage_full = false;
      if (followed.empty()) break;
      bool done = true, failing = false;
      for (const Watched& f : followed) {
        auto value = f.follow.value();
        std::optional<Reported> status;
        if (value) status = value->second;
        if (status) {
          pending += status->pending;
          failing = failing || status->failing;
        }
        const bool expired = 0 < f.expires_at && f.expires_at <= now;
        std::optional<Reported> fresh;
        // A status too old for kSignOutFresh still adds to `pending` above, but it cannot settle
        // the volume: neither its 0 nor its full storage ends the wait.
        if (value && value->second)
          fresh = within(std::pair<Instant, Reported>{value->first, *value->second}, kSignOutFresh, clock.now(), wall);
        if (fresh && fresh->pending == 0) continue;
        if (fresh && fresh->quota_held) {
          storage_full = true;
          left_over = true;
          continue;
        }
        if (expired) left_over = true;
        // Volumes that are drained or out of storage were skipped above, so the wait ends once the
        // sign-in of each remaining one has expired. One drained and one expired volume give done
        // = true with left_over set.
        done = done && expired;
      }
      if (done) break;
      // Once an eject was busy, a pass with nothing pending stays quiet, so the busy report
      // remains the latest one.
      if (!(busy && pending == 0))
        report(Left{.pending = pending, .failing = failing});
      (void)co_await kest::async::sleep_for(kUploadPoll);
    }

    // Eject.
    std::vector<std::pair<std::string, std::optional<Reported>>> noted;
    // The last statuses are copied out before the follows holding them are dropped; signed_out
    // reads them from `reported` after the eject.
    for (const Watched& f : followed) {
      auto value = f.follow.value();
      noted.emplace_back(f.follow.id(), value ? value->second : std::nullopt);
    }
    followed.clear();
    sync_volumes(copy);
    for (Volume& volume : volumes) {
      for (auto& [id, status] : noted) {
        if (id != volume.id) continue;
        if (status) {
          volume.reported = *status;
          volume.reported->failing = false;
        }
        if (!busy) volume.set_quietly("mounted", std::string(kEjectingSignedOut));
      }
    }
    // A failure to publish is just logged here, as the eject is still to come; the publish after
    // it fails the sign-out.
    if (!busy) {
      if (auto written = publish(); !written)
        log::line("Kest drive could not write its status as it ejects: ", written.error().chain());
    }
    if (!left_over) pending = 0;
    const Left ejecting{.pending = pending, .ejecting = true, .kept = left_over, .storage_full = storage_full, .busy = busy};
    report(ejecting);

    EjectResults results = co_await eject_all(/*restarting=*/false);
    bool any_busy = false;
    std::optional<kest::Error> first, other;
    for (size_t i = 0; i < results.size() && i < volumes.size(); ++i) {
      if (results[i]) {
        volumes[i].set_quietly("ejected", signed_out(volumes[i].reported));
        continue;
      }
      const kest::Error& error = results[i].error();
      if (!first) first = error;
      if (error.sys_errno() == EBUSY) {
        any_busy = true;
        volumes[i].set_quietly("mounted", std::string(kEjectBusy));
      } else if (!other) {
        other = error;
      }
    }
    if (auto written = publish(); !written) co_return kest::fail(std::move(written).error());
    if (other) co_return kest::fail(std::move(*first));
    if (!any_busy) co_return Result<>{};
    Left again = ejecting;
    again.busy = true;
    report(again);
    // The next pass asks mounted_at again, so volumes already ejected are not followed a second
    // time, and `busy` keeps the busy message on the others.
    busy = true;
    (void)co_await kest::async::sleep_for(kBusyRetry);
  }
}

Task<Result<>> eject_signing_out(fs::path support) {
  fs::path host = daemon_update::bundled_host().value_or(fs::path());
  auto base = point();
  if (!base) co_return kest::fail(std::move(base).error());
  auto opened = Drive::open(support, std::move(host), std::move(*base));
  if (!opened) co_return kest::fail(std::move(opened).error());
  Drive drive = std::move(*opened);
  co_return co_await drive.sign_out();
}

// Hands back the drive itself as an opaque owner: whatever Drive holds stays held until the caller
// lets go of the pointer. Without a record nothing is ejected, and the pointer is returned all the
// same.
kest::async::Task<kest::Result<std::shared_ptr<void>>> eject_restarting(fs::path root) {
  fs::path host = daemon_update::bundled_host().value_or(fs::path());
  auto base = point();
  if (!base) co_return kest::fail(std::move(base).error());
  auto opened = Drive::open(root, std::move(host), std::move(*base));
  if (!opened) co_return kest::fail(std::move(opened).error());
  auto drive = std::make_shared<Drive>(std::move(*opened));
  if (drive->record) {
    EjectResults results = co_await drive->eject_all();
    // The states are published before the results are looked at, so a failed eject does not
    // prevent the write. If both fail, the eject's error is the one returned.
    auto written = drive->publish();
    for (auto& result : results)
      if (!result) co_return kest::fail(std::move(result).error());
    if (!written) co_return kest::fail(std::move(written).error());
  }
  co_return std::shared_ptr<void>(std::move(drive));
}

}  // namespace ksd::drive
