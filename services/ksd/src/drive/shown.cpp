#include "drive/shown.h"

namespace ksd::drive {

namespace fs = std::filesystem;

std::atomic<bool> ASK{false};

kest::async::Watch<Shown>& SHOWN() {
  static kest::async::Watch<Shown> shown{Shown{}};
  return shown;
}

std::variant<fs::path, Absent> folder(const Shown& shown, std::string_view repository_id) {
  const ShownVolume* volume = nullptr;
  for (const auto& v : shown.volumes)
    if (v.repository_id == repository_id) volume = &v;
  const auto own = [](const ShownVolume* v) {
    return v && !v->message.empty() ? v->message : std::string("the drive is not mounted");
  };
  if (!volume) {
    if (shown.volumes.empty()) return Absent{2, own(nullptr)};
    return Absent{1, "the drive does not show this Space yet"};
  }
  if (volume->state == "needs_enable" || volume->state == "extension_missing") return Absent{0, own(volume)};
  if (volume->state == "blocked" || volume->state == "stopped" || volume->state == "unavailable")
    return Absent{2, own(volume)};
  if (!volume->mounted || volume->state == "mounting")
    return Absent{1, volume->message.empty() ? "the drive is mounting this Space" : volume->message};
  return volume->mount_point;
}

std::variant<fs::path, Absent> folder(std::string_view repository_id) { return folder(SHOWN().get(), repository_id); }

std::optional<ShownVolume> settled(std::string_view volume_id, const std::vector<ShownVolume>& volumes) {
  for (const auto& v : volumes)
    if (v.id == volume_id) return v;
  return std::nullopt;
}

}  // namespace ksd::drive
