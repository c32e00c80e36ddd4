// The change of the drive's form, between one drive with a folder for every Space and a
// volume per Space. It waits, with the reason on the live volumes, until nothing on this
// computer uses the drive or holds files only here; then every volume is ejected, every
// old journal removed and the new record stored, whose volumes the next passes configure
// and mount. On the task that owns the Drive.
//
// `Drive::switch_form` runs at the pass's step 7 once every volume is idle, no working tree lives
// on the drive, a sign-in exists and its back-off allows. `switch_now` checks the current volumes'
// journals for files held only here (`held_files`), marks the whole shown view unready, ejects
// every volume and needs each closed (`Drive::closings`), removes the old journals one by one with
// drive.json saved before each, and stores the wanted record without sign-ins.
#include <algorithm>

#include "base/async/timer.h"
#include "drive/drive.h"
#include "drive/shown_view.h"
#include "folder_runner/runners.h"
#include "log/line.h"

namespace ksd::drive {
namespace fs = std::filesystem;
using kest::Result;
using kest::async::Task;

namespace {

constexpr std::string_view kKeepsForm = "Kest drive keeps how it shows Spaces for now: ";
constexpr std::string_view kNotEjected = "a volume couldn\u2019t be ejected with its writes taken in";
constexpr std::string_view kJournalNotRemoved = "a journal couldn\u2019t be removed";

std::string target_phrase(bool per_space) {
  return per_space ? "Each Space gets a volume of its own" : "Every Space moves into one drive";
}

bool held_deletions(const Reported& status) {
  return std::any_of(status.holds.begin(), status.holds.end(), [](const ReportedHold& h) { return h.state == "held"; });
}

}  // namespace

std::string Drive::switch_waiting(bool target) const {
  std::string text = target_phrase(target);
  const bool deletions = std::any_of(volumes.begin(), volumes.end(), [](const Volume& v) {
    const Live* live = v.live();
    if (!live) return false;
    auto [status, fresh] = live->follow.latest();
    return status && held_deletions(*status);
  });
  if (deletions) {
    text += " once you answer the deletions waiting in ~/Kest.";
  } else if (!blocking_files) {
    text += " once nothing is uploading and no turn works in ~/Kest.";
  } else {
    const auto& [count, where] = *blocking_files;
    text += " once you move out of ~/Kest, or delete, the " + std::to_string(count) + " file" + (count == 1 ? "" : "s") +
            " Kest keeps only on this Mac or couldn\u2019t upload: ";
    for (size_t i = 0; i < where.size(); ++i) text += (i == 0 ? "" : ", ") + where[i];
    text += ".";
  }
  if (switch_error) text += " The last try stopped: " + *switch_error + ".";
  return text;
}

Task<std::optional<Result<>>> Drive::switch_form(Record current) {
  const std::optional<bool> target = switch_wanted(current);
  if (!target) co_return std::nullopt;
  auto& clock = kest::async::current_clock();
  bool ready = true;
  for (size_t i = 0; ready && i < std::min(volumes.size(), current.volumes.size()); ++i)
    ready = volumes[i].idle(tools.mounted_at, current.volumes[i].id);
  ready = ready && folder_runner::trees_on_drive(filesystem, point) == 0 && token.has_value() &&
          switch_backoff.ready(clock.now());
  if (ready) {
    auto switched = co_await switch_now();
    if (!switched || !*switched) switch_backoff.failed(clock.now());
    if (!switched) co_return Result<>(kest::fail(std::move(switched).error()));
    co_return Result<>{};
  }
  const std::string text = switch_waiting(*target);
  for (size_t i = 0; i < volumes.size(); ++i)
    if (Live* live = volumes[i].live()) {
      live->hold_note = text;
      show(i);
    }
  co_return std::nullopt;
}

Task<Result<bool>> Drive::held_files(Record held) { co_return co_await unheld(std::move(held)); }

Task<Result<bool>> Drive::switch_now() {
  if (!pending || !record) co_return false;
  const Record wanted = *pending;
  // What is held on this computer lives in the journals of the current volumes, which
  // the change removes.
  auto held = co_await held_files(*record);
  if (!held || !*held) co_return held;
  if (folder_runner::trees_on_drive(filesystem, point) > 0) co_return false;
  // The folder runners start nothing new on the drive from here on; a tree that started
  // just before shows in the second look.
  shown_unready_all(kChangingForm);
  if (folder_runner::trees_on_drive(filesystem, point) > 0) co_return false;

  const EjectResults ejected = co_await eject_all();
  const bool closed = std::all_of(ejected.begin(), ejected.end(), [](const Result<Ejected>& outcome) {
    return outcome && *outcome != Ejected::Unmounted;
  });
  if (!closed) {
    log::line(kKeepsForm, kNotEjected);
    switch_error = std::string(kNotEjected);
    co_return false;
  }
  if (!record) co_return false;
  held = co_await held_files(*record);
  if (!held || !*held) co_return held;

  const Record old = *record;
  Record working = old;
  for (const VolumeRecord& volume : old.volumes) {
    working.volumes.erase(working.volumes.begin());
    if (auto saved = save(working); !saved) co_return kest::fail(std::move(saved).error());
    std::vector<std::string> remove{"--remove", volume.id};
    auto removed = co_await host(std::move(remove), std::nullopt);
    if (!removed) {
      working.volumes.insert(working.volumes.begin(), volume);
      if (auto saved = save(working); !saved) co_return kest::fail(std::move(saved).error());
      log::line(kKeepsForm, removed.error().chain());
      switch_error = std::string(kJournalNotRemoved);
      co_return false;
    }
    unmark(volume.id);
    if (old.per_space) {
      const fs::path folder = volume.folders.empty() ? point : point / volume.folders.front().name;
      if (auto gone = remove_point(folder); !gone)
        log::line("Kest drive could not remove a Space's folder: ", gone.error().chain());
    }
  }
  if (!wanted.per_space) {
    if (auto released = release_points(); !released) co_return kest::fail(std::move(released).error());
  }
  Record next = wanted;
  for (VolumeRecord& volume : next.volumes) volume.expires_at = volume.renew_at = 0;
  if (auto saved = save(next); !saved) co_return kest::fail(std::move(saved).error());
  pending.reset();
  switch_error.reset();
  blocking_files.reset();
  switch_backoff.reset();
  sync_volumes(next);
  log::line("Kest drive now ", next.per_space ? "gives each Space a volume of its own" : "shows every Space in one drive");
  co_return true;
}

}  // namespace ksd::drive
