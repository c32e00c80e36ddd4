// The pass over the drive's volumes: `sync_volumes` and `step_volume` on the runtime's clock, and
// `restart`, which forces every mounted volume off (`force_unmount`).
#include <algorithm>

#include "base/async/timer.h"
#include "drive/drive.h"
#include "drive/mount_table.h"
#include "drive/release.h"
#include "drive/spaces.h"
#include "drive/tool.h"
#include "log/line.h"

namespace ksd::drive {
namespace fs = std::filesystem;
using kest::Result;
using kest::async::Task;
using std::chrono::seconds;

namespace {

// Whether at least `limit` whole seconds have passed from `from` to `now`.
bool whole_seconds(Instant from, Instant now, seconds limit) {
  return std::chrono::duration_cast<seconds>(now - from) >= limit;
}

}  // namespace

// Volumes are matched by id, so one that stays keeps its live mount, probe and retry time, and
// only its point is renewed. The list is rebuilt in the record's order, because step_volume uses
// one index for both lists.
void Drive::sync_volumes(const Record& next) {
  std::vector<Volume> old = std::move(volumes);
  volumes.clear();
  for (const VolumeRecord& entry : next.volumes) {
    fs::path at = next.point(point, entry);
    auto found = std::find_if(old.begin(), old.end(), [&](const Volume& v) { return v.id == entry.id; });
    if (found != old.end()) {
      volumes.push_back(std::move(*found));
      old.erase(found);
      volumes.back().point = std::move(at);
    } else {
      volumes.emplace_back(entry.id, std::move(at));
    }
  }
  // What is left in `old` goes now, and with it any live mount's subscription.
}

// Takes a mounted volume into care. If mark fails, the volume is left untouched.
Result<> Drive::live(size_t index, std::string_view id) {
  TRY(mark(id));
  Volume& v = volumes.at(index);
  ++v.generation;
  v.update = false;
  auto& clock = kest::async::current_clock();
  Live now;
  now.follow = followers.follow(tools, std::string(id), v.point);
  // Two clocks are kept: `since` is system time, handed to ejected() with the status, while
  // `mounted` is the runtime's clock, used to measure how long the mount has been up.
  now.since = clock.system_now();
  now.mounted = clock.now();
  v.mount = std::move(now);
  show(index);
  return {};
}

// One pass over one volume. The checks run from what rules a mount out (parked, no expiry yet,
// mounted elsewhere) to the care of a live mount, and only then to mounting.
Task<Result<>> Drive::step_volume(size_t index, Record current) {
  if (index >= current.volumes.size() || index >= volumes.size())
    co_return kest::fail("the drive has no volume " + std::to_string(index));
  const VolumeRecord entry = current.volumes[index];
  auto& clock = kest::async::current_clock();

  if (entry.parked) {
    auto [word, text] = parked_state(entry, spaces);
    volumes[index].set(word, std::move(text));
    co_return Result<>{};
  }
  if (entry.expires_at == 0) {
    // A refusal is shown in preference to an undelivered message; without either, the volume is
    // still waiting.
    if (refusal) volumes[index].set("unavailable", *refusal);
    else if (undelivered) volumes[index].set("unavailable", *undelivered);
    else volumes[index].set("starting", "Waiting for this Mac to connect to Kest.");
    co_return Result<>{};
  }

  const std::string resource = "kest-drive://network/" + entry.id;
  auto where = tools.mounted_at(resource);
  if (!where) co_return kest::fail(std::move(where).error());
  Volume& v = volumes[index];
  // A drive mounted at another folder is only reported; it is neither moved nor unmounted here.
  if (*where && fs::path(**where) != v.point) {
    v.set("unavailable", "The drive is mounted at " + **where + " instead of " + tilde(v.point) + ".");
    co_return Result<>{};
  }
  const bool change_is_wanted = token.has_value() && change_wanted(entry.id);
  v.probe.take();
  const Instant now = clock.now();

  if (Live* l = v.live()) {
    if (!*where) {
      // Holds the time the mount was first missed and is cleared once it is seen again, so the two
      // seconds below must be unbroken.
      if (!l->absent_since) l->absent_since = now;
    } else {
      l->absent_since.reset();
    }
    auto [status, fresh] = l->follow.latest();
    if (fresh) v.probe.dead_since.reset();
    const bool by_user = ejected(status, l->since) && !l->follow.released();
    const bool quiet = status && status->pending == 0 && !status->failing;
    // A finding older than this mount belongs to an earlier one and does not count.
    const bool dead = v.probe.dead_since && *v.probe.dead_since >= l->mounted;
    const bool due = change_is_wanted && l->change_backoff.ready(now);

    if (!*where) {
      // An ejection by the user is acted on at once; any other loss has to last two seconds, so a
      // brief gap in the table does not count as a stop.
      if (by_user) {
        v.unmounted(now + seconds(30));
        v.set("ejected", "The drive was ejected. Kest mounts it again in 30 seconds.");
      } else if (whole_seconds(*l->absent_since, now, seconds(2))) {
        stopped(index);
      }
    } else if (fresh) {
      // A due change waits until the drive reports nothing pending and no failure.
      if (quiet && due) co_return co_await change(index);
      show(index);
    } else if (whole_seconds(l->mounted, now, seconds(3))) {
      if (dead) co_return co_await restart(index, entry);
      if (v.probe.ready(now)) v.probe.start(v.point, now);
      show(index);
    } else {
      show(index);
    }
    co_return Result<>{};
  }

  if (auto retry = v.retry(); retry && *retry > now) co_return Result<>{};
  // Already mounted at the right place but not followed yet, so it is taken over without a second
  // mount.
  if (*where) co_return live(index, entry.id);
  co_return co_await mount(index, entry);
}

Task<Result<>> Drive::restart(size_t index, VolumeRecord entry) {
  const fs::path at = volumes.at(index).point;
  log::line("Kest drive at ", at.string(), " stopped; unmounting it");
  auto forced = co_await force_unmount(tools, entry.resource(), at);
  const bool again = stopped(index);
  // Looked up after the co_await, since a reference taken before it could dangle if the list were
  // rebuilt meanwhile.
  Volume& v = volumes.at(index);
  if (!forced) {
    // The retry time and the words below depend on the same flag: 30 seconds or 300, told as 5
    // minutes.
    v.unmounted(kest::async::current_clock().now() + (again ? seconds(30) : seconds(300)));
    v.set("stopped", "The drive stopped and its mount could not be removed: " +
                         redact(forced.error().chain(), token.value_or("")) +
                         ". Kest tries again in " + (again ? "30 seconds" : "5 minutes") + ".");
    co_return Result<>{};
  }
  if (again) co_return co_await mount(index, std::move(entry));
  co_return Result<>{};
}

}  // namespace ksd::drive
