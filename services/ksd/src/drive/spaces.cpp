/*
 * Moves one live volume to the Spaces the pending record wants, or puts it away as parked, and
 * counts the files that exist only on this computer. `Drive::change` first looks for reasons to
 * wait, and `hold` then leaves the volume live; after the unmount it either parks the entry or
 * configures, stores and mounts it again. `Drive::inspect` asks the host tool what a volume's
 * journal holds, which parking stores and `Drive::unheld` adds up. The `index` of a change counts
 * in both `volumes` and the record's volumes, so the two lists must stay in the same order.
 */
#include "drive/spaces.h"

#include <algorithm>

#include "base/async/timer.h"
#include "drive/drive.h"
#include "drive/mount_table.h"
#include "drive/shown_view.h"
#include "drive/tool.h"
#include "folder_runner/runners.h"
#include "log/line.h"

namespace ksd::drive {
namespace fs = std::filesystem;
using kest::Result;
using kest::async::Task;

std::pair<std::string_view, std::string> parked_state(const VolumeRecord& entry, const std::vector<std::string>& spaces) {
  // With an empty Space list, or an entry without folders, nothing shows that the Space is gone,
  // so the text falls back to the limit on mounted Spaces.
  if (spaces.empty() || entry.folders.empty() ||
      std::find(spaces.begin(), spaces.end(), entry.folders.front().repository) != spaces.end())
    return {"parked", "only the " + std::to_string(kRecentSpaces) + " most recently used Spaces mount on this Mac"};
  const std::string& name = entry.folders.front().name;
  const uint64_t n = entry.kept + entry.refused;
  if (n == 0) return {"parked", name + " is no longer one of your Spaces; this Mac still keeps its data."};
  return {"parked", name + " is no longer one of your Spaces; this Mac still keeps its data, with " + std::to_string(n) +
                        " file" + (n == 1 ? "" : "s") + " only this Mac has."};
}

// `id` is taken by value because the coroutine suspends and could outlive a caller's string.
Task<Result<Inspection>> Drive::inspect(std::string id) const {
  std::vector<std::string> args{"--inspect", id};
  auto out = co_await host(std::move(args), std::string());
  if (!out) co_return kest::fail(std::move(out).error());
  auto read = Inspection::parse(*out);
  if (!read) co_return kest::fail(std::move(read).error().context(std::string(kInspectionUnreadable)));
  co_return std::move(*read);
}

// True when each inspection worked and found nothing. A failed inspection ends the loop with
// false: what cannot be counted is treated as held. The reason is left in `switch_error` or
// `blocking_files`.
Task<bool> Drive::unheld(Record held) {
  uint64_t total = 0;
  std::vector<std::string> where;
  for (const VolumeRecord& entry : held.volumes) {
    auto inspection = co_await inspect(entry.id);
    if (!inspection) {
      log::line("Kest drive keeps how it shows Spaces for now: ", inspection.error().chain());
      switch_error = std::string(kUncheckedHeld);
      co_return false;
    }
    const uint64_t h = inspection->changes + inspection->recovery_files + inspection->kept_files;
    total += h;
    // At most three places are named while the total goes on counting: four volumes with 3 files
    // each give 12 and three places.
    if (where.size() < 3 && h != 0) where.push_back(whereabouts(held, entry, inspection->example));
  }
  if (total > 0) {
    log::line("Kest drive keeps how it shows Spaces for now: ", total, " files are only on this Mac");
    blocking_files = std::make_pair(total, std::move(where));
    switch_error.reset();
    co_return false;
  }
  blocking_files.reset();
  co_return true;
}

// A held change is a success too; errors are for steps that could not be carried out.
Task<Result<>> Drive::change(size_t index) {
  if (!record || !pending || index >= volumes.size()) co_return Result<>{};
  // Copies, because `save` replaces the record and `pending` may be reset while both are still
  // needed.
  const Record current = *record;
  const Record wanted = *pending;
  const std::string id = volumes[index].id;

  // The new entry of the volume.
  std::optional<VolumeRecord> next;
  if (current.per_space) {
    for (const VolumeRecord& v : wanted.volumes)
      if (v.id == id) next = v;
  } else if (!wanted.volumes.empty()) {
    next = wanted.volumes.front();
  }
  if (!next) co_return Result<>{};

  // Read before the unmount, since the live state is gone afterwards. It stands in the parked
  // entry unless the inspection gives a newer count.
  uint64_t refused = 0;
  if (const Live* now = volumes[index].live())
    if (auto value = now->follow.value(); value && value->second) refused = value->second->refused;

  // Nothing may use the volume: no working tree in it, now or once it shows as changing.
  const fs::path at = volumes[index].point;
  if (folder_runner::trees_on_drive(filesystem, at) > 0) {
    hold(index, 0);
    co_return Result<>{};
  }
  shown_unready(id, kChangingSpaces);
  if (folder_runner::trees_on_drive(filesystem, at) > 0) {
    hold(index, 0);
    co_return Result<>{};
  }

  const std::string resource = "kest-drive://network/" + id;
  // The hold numbers tell the cases apart: 0 a working tree, 1 an unreadable mount table, 2
  // nothing mounted, 3 something else mounted, 4 a refused unmount.
  auto on = tools.mounted_on(at);
  if (!on) {
    hold(index, 1);
    co_return Result<>{};
  }
  auto ours = owned(*on, resource, at);
  if (!ours) {
    hold(index, 3);
    co_return Result<>{};
  }
  if (!*ours) {
    hold(index, 2);
    co_return Result<>{};
  }
  auto run = co_await command(unmount_command(tools, at), std::nullopt);
  if (!run) co_return kest::fail(std::move(run).error());
  if (!run->status.success()) {
    log::line("Kest drive at ", at.string(), " kept its Spaces for now: ", detail(*run, token.value_or("")));
    hold(index, 4);
    co_return Result<>{};
  }
  // From here the volume is down, so a failure can no longer hold the change and is returned
  // instead.
  volumes[index].unmounted(std::nullopt);

  if (next->parked) {
    // Parking: the entry keeps what the volume still holds on this computer.
    Record stored = current;
    if (index >= stored.volumes.size()) co_return kest::fail("the drive record has no volume " + id);
    VolumeRecord& parked = stored.volumes[index] = *next;
    parked.parked = true;
    parked.kept = 0;
    parked.refused = refused;
    parked.size = 0;
    unmark(id);
    // Stored before the folder, cache and count are touched: those steps may fail with a log line,
    // and the volume is parked all the same.
    auto saved = save(stored);
    if (!saved) co_return kest::fail(std::move(saved).error());
    if (auto removed = remove_point(at); !removed)
      log::line("Kest drive could not remove ", at.string(), ": ", removed.error().chain());
    std::vector<std::string> trim{"--trim", id};
    if (auto trimmed = co_await host(std::move(trim), std::string()); !trimmed)
      log::line("Kest drive kept the parked volume's cache: ", trimmed.error().chain());
    // Inspected after the trim, so the stored size is what remains.
    auto inspection = co_await inspect(id);
    if (!inspection) {
      log::line("Kest drive could not count what the parked volume holds: ", inspection.error().chain());
    } else {
      stored.volumes[index].kept = inspection->kept_files;
      stored.volumes[index].refused = inspection->recovery_files;
      stored.volumes[index].size = inspection->size;
      auto again = save(stored);
      if (!again) co_return kest::fail(std::move(again).error());
    }
    sync_volumes(stored);
    auto [word, text] = parked_state(stored.volumes[index], spaces);
    volumes[index].set(word, std::move(text));
    log::line("Kest drive parked the volume at ", at.string());
    co_return Result<>{};
  }

  volumes[index].set("updating", std::string(kUpdatingSpaces));
  next->expires_at = token_expires;
  next->renew_at = token_renew;
  Record stored;
  // With a volume for each Space one entry is replaced and the others wait for their own change;
  // one drive takes over the whole wanted record, cut to its first volume.
  if (current.per_space) {
    stored = current;
    if (index >= stored.volumes.size()) co_return kest::fail("the drive record has no volume " + id);
    stored.volumes[index] = *next;
  } else {
    stored = wanted;
    stored.volumes = {*next};
  }
  const fs::path to = stored.point(point, *next);
  if (to != at) {
    auto renamed = rename_point(at, to);
    if (!renamed) co_return kest::fail(std::move(renamed).error());
  }
  std::vector<std::string> configure{"--configure", next->id};
  auto configured = co_await host(std::move(configure), stored.configuration(*next, token.value_or(""), guard));
  if (configured) {
    for (VolumeRecord& v : stored.volumes)
      if (v.id == next->id) v.guarded = guard;
    // A failed save is turned into a failed configuration, so both drop `pending` below and leave
    // the volume unmounted.
    auto saved = save(stored);
    if (!saved) configured = kest::fail(std::move(saved).error());
  }
  if (!configured) {
    pending.reset();
    co_return kest::fail(std::move(configured).error());
  }
  if (stored.same_drive(wanted)) pending.reset();
  deliver_backoff.reset();
  undelivered.reset();
  log::line("Kest drive at ", to.string(), " now shows ", next->folders.size(), " Spaces");
  sync_volumes(stored);
  // Looked up by id again, since `sync_volumes` may have rebuilt the list.
  for (size_t i = 0; i < stored.volumes.size(); ++i)
    if (stored.volumes[i].id == next->id) co_return co_await mount(i, stored.volumes[i]);
  co_return Result<>{};
}

}  // namespace ksd::drive
