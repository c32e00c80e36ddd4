/*
 * Answers where a Space's folder is, or why it has none, from a snapshot of the drive's view held
 * in one process-wide watch. The lookup by Space alone takes a copy from that watch and passes it
 * to the lookup on a given view, which tries the Space's own volume and the two lists before it
 * falls back to the state of the drive or of other volumes. The order of those checks decides
 * which reason the caller gets.
 */
#include "drive/shown.h"

namespace ksd::drive {

namespace fs = std::filesystem;

std::atomic<bool> ASK{false};

kest::async::Watch<Shown>& SHOWN() {
  // Starts with an empty state word, which folder() reads as a view that was never shared.
  static kest::async::Watch<Shown> shown{Shown{}};
  return shown;
}

namespace {

// Both are needed: shown_unready clears `mounted` but leaves the state word at "mounted".
bool ready(const ShownVolume& v) { return v.mounted && v.state == "mounted"; }

// How long the absence lasts by the state word: 0 the user must switch the drive on or
// install it, 2 the drive is blocked, stopped or unavailable, 1 otherwise.
int kind_of(std::string_view state) {
  if (state == "needs_enable" || state == "extension_missing") return 0;
  if (state == "blocked" || state == "stopped" || state == "unavailable") return 2;
  return 1;
}

std::string reason(const std::string& message) { return message.empty() ? "the drive is not mounted" : message; }

bool listed(const std::vector<std::string>& list, std::string_view id) {
  for (const auto& entry : list)
    if (entry == id) return true;
  return false;
}

}  // namespace

std::variant<fs::path, Absent> folder(const Shown& shown, std::string_view repository_id) {
  const ShownVolume* volume = nullptr;
  for (const auto& v : shown.volumes)
    if (v.repository_id == repository_id) {
      volume = &v;
      break;
    }
  // Checked before the volume's own state, so a waiting Space keeps a folder that is still ready
  // and otherwise gets the waiting reason instead of its volume's message.
  if (listed(shown.waiting, repository_id)) {
    if (volume && ready(*volume)) return volume->mount_point;
    return Absent{1, "it mounts once a less recently used Space's volume, which it replaces, has finished"};
  }
  if (volume) {
    if (ready(*volume)) return volume->mount_point;
    return Absent{kind_of(volume->state), reason(volume->message)};
  }
  if (listed(shown.unmounted, repository_id))
    return Absent{1, "only the " + std::to_string(kMountedSpaces) + " most recently used Spaces mount on this Mac"};
  if (shown.volumes.empty()) {
    // A view never shared (no drive task) is not mounted at all.
    if (shown.state.empty()) return Absent{2, reason({})};
    return Absent{kind_of(shown.state), reason(shown.message)};
  }
  // Another volume is ready, so the drive works and this Space is merely not there yet: kind 1.
  for (const auto& v : shown.volumes)
    if (ready(v)) return Absent{1, "the drive does not show this Space yet"};
  // front() needs the non-empty list that the return above ensures.
  return Absent{kind_of(shown.volumes.front().state), reason(shown.volumes.front().message)};
}

std::variant<fs::path, Absent> folder(std::string_view repository_id) { return folder(SHOWN().get(), repository_id); }

// A volume has an entry for each of its Spaces; the first with this id is copied.
std::optional<ShownVolume> settled(std::string_view volume_id, const std::vector<ShownVolume>& volumes) {
  for (const auto& v : volumes)
    if (v.id == volume_id) return v;
  return std::nullopt;
}

}  // namespace ksd::drive
