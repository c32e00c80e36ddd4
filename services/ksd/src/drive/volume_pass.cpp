#include <algorithm>

#include "base/async/timer.h"
#include "drive/drive.h"
#include "log/line.h"

namespace ksd::drive {
namespace fs = std::filesystem;
using kest::Result;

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

Result<> Drive::live(size_t index, std::string_view id) {
  TRY(mark(id));
  Volume& v = volumes.at(index);
  ++v.generation;
  v.update = false;
  auto& clock = kest::async::current_clock();
  Live now;
  now.follow = followers.follow(tools, std::string(id), v.point);
  now.since = clock.system_now();
  now.mounted = clock.now();
  v.mount = std::move(now);
  show(index);
  return {};
}

}  // namespace ksd::drive
