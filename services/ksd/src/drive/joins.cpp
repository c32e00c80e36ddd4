// Stand-ins for the shown view's and the wanted changes' calls of the volume pass: the
// least each does for the pass to run. The shown view and the wanted changes replace them.
#include "drive/joins.h"

#include <algorithm>

#include "base/async/runtime.h"
#include "base/async/timer.h"
#include "drive/drive.h"
#include "drive/shown.h"

namespace ksd::drive {

// Works on its own copy of the view and puts the whole of it back with one set; an id that matches
// no volume still ends in a set, with the volumes unchanged.
void shown_unready(std::string_view id, std::string_view why) {
  Shown shown = SHOWN().get();
  for (ShownVolume& v : shown.volumes)
    if (v.id == id) {
      v.mounted = false;
      v.message = std::string(why);
    }
  SHOWN().set(std::move(shown));
}

void Drive::show(size_t index) {
  Volume& v = volumes.at(index);
  if (!v.live()) return;
  v.set("mounted", v.live()->hold_note.value_or(""));
}

// Keeps the reason in hold_note and lets show put it on the volume. Without a live volume nothing
// is noted, and show returns early as well.
void Drive::hold(size_t index, int reason) {
  Volume& v = volumes.at(index);
  if (Live* now = v.live()) {
    now->change_backoff.failed(kest::async::current_clock().now());
    // Both tables are indexed by the same reason, so a sentence added or moved in one needs the
    // same change in the other, and the clamp's upper bound must follow.
    static constexpr std::string_view kOneDrive[] = {
        "New Spaces appear once no turn works in ~/Kest.",
        "New Spaces wait: the mount at ~/Kest couldn\u2019t be checked.",
        "New Spaces wait until the drive is found at ~/Kest.",
        "New Spaces wait while another volume is mounted over ~/Kest.",
        "New Spaces appear once nothing in ~/Kest is in use."};
    static constexpr std::string_view kPerSpace[] = {
        "This Space\u2019s volume changes once no turn works in it.",
        "This Space\u2019s volume changes once its mount can be checked.",
        "This Space\u2019s volume changes once it is found at its folder.",
        "This Space\u2019s volume changes once nothing else is mounted over it.",
        "This Space\u2019s volume changes once nothing in it is in use."};
    // An out-of-range reason picks the nearest sentence instead of reading past the table: -1
    // reads as 0 and 9 as 4.
    const size_t r = static_cast<size_t>(std::clamp(reason, 0, 4));
    now->hold_note = std::string(record && record->per_space ? kPerSpace[r] : kOneDrive[r]);
  }
  show(index);
}

// Answers true when the volume is to be mounted again at once, and false when it has to pause for
// 5 minutes.
bool Drive::stopped(size_t index) {
  Volume& v = volumes.at(index);
  const Instant now = kest::async::current_clock().now();
  // A stop exactly 300 seconds old no longer counts: stops at 0, 100 and 299 seconds make three,
  // while stops at 0, 100 and 300 make two.
  std::erase_if(v.stops, [&](Instant at) { return now - at >= std::chrono::seconds(300); });
  v.stops.push_back(now);
  if (v.stops.size() >= 3) {
    v.stops.clear();
    v.unmounted(now + std::chrono::seconds(300));
    v.set("stopped", "The drive stopped unexpectedly 3 times in 5 minutes. Kest tries again in 5 minutes.");
    return false;
  }
  v.unmounted(std::nullopt);
  v.set("restarting", "The drive stopped unexpectedly. Kest is mounting it again.");
  return true;
}

bool Drive::change_wanted(std::string_view id) const {
  if (!record || !pending) return false;
  // A switch between one drive and a volume per Space is not a change of a single volume, so the
  // answer here is no.
  if (record->per_space != pending->per_space) return false;
  if (!record->per_space) return true;
  const auto find = [&](const Record& r) -> const VolumeRecord* {
    for (const VolumeRecord& v : r.volumes)
      if (v.id == id) return &v;
    return nullptr;
  };
  const VolumeRecord* want = find(*pending);
  const VolumeRecord* have = find(*record);
  // A Space found in just one of the two records, or one already parked, has no change to wait for
  // here.
  if (!want || !have || have->parked) return false;
  return want->parked || want->folders != have->folders;
}

std::string Drive::whereabouts(const Record& r, const VolumeRecord& volume, const std::optional<std::string>&) const {
  return tilde(r.point(point, volume));
}

}  // namespace ksd::drive
