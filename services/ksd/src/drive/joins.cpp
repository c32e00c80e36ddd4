// Stand-ins for the shown view's and the wanted changes' calls of the volume pass: the
// least each does for the pass to run. The shown view and the wanted changes replace them.
#include "drive/joins.h"

#include <algorithm>

#include "base/async/runtime.h"
#include "base/async/timer.h"
#include "drive/drive.h"
#include "drive/shown.h"

namespace ksd::drive {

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

void Drive::hold(size_t index, int reason) {
  Volume& v = volumes.at(index);
  if (Live* now = v.live()) {
    now->change_backoff.failed(kest::async::current_clock().now());
    now->hold_note = "held (" + std::to_string(std::clamp(reason, 0, 4)) + ")";
  }
  show(index);
}

bool Drive::stopped(size_t index) {
  Volume& v = volumes.at(index);
  const Instant now = kest::async::current_clock().now();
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

}  // namespace ksd::drive
