// Whether the pending record changes the drive's form or one volume, and where a volume's
// files on this computer are, in words for the user.
//
// `whereabouts` names the Trash by the confinement's name key.
#include <algorithm>

#include "drive/drive.h"
#include "jail/jail.h"

namespace ksd::drive {
namespace fs = std::filesystem;

std::optional<bool> Drive::switch_wanted(const Record& current) const {
  if (!pending) return std::nullopt;
  const Record& p = *pending;
  const bool same_place = p.workspace == current.workspace && p.api == current.api && p.client_key == current.client_key;
  if (p.per_space != current.per_space || (current.per_space && !same_place)) return p.per_space;
  return std::nullopt;
}

bool Drive::change_wanted(std::string_view id) const {
  if (!record || !pending || switch_wanted(*record)) return false;
  if (!record->per_space) return true;
  const auto by_id = [id](const VolumeRecord& v) { return v.id == id; };
  auto wanted = std::find_if(pending->volumes.begin(), pending->volumes.end(), by_id);
  if (wanted == pending->volumes.end()) return false;
  auto now = std::find_if(record->volumes.begin(), record->volumes.end(), by_id);
  if (now == record->volumes.end() || now->parked) return false;
  return wanted->parked || wanted->folders != now->folders;
}

std::string Drive::whereabouts(const Record& record, const VolumeRecord& volume,
                               const std::optional<std::string>& example) const {
  const std::string name = volume.folders.empty() ? std::string("Kest") : volume.folders.front().name;
  if (volume.parked) {
    if (!volume.folders.empty() && !spaces.empty() &&
        std::find(spaces.begin(), spaces.end(), volume.folders.front().repository) == spaces.end())
      return name + ", no longer one of your Spaces";
    return name + ", which mounts again once the Space is used";
  }
  if (example) {
    const size_t slash = example->find('/');
    if (slash != std::string_view::npos) {
      const std::string_view whole = *example;
      const std::string_view space = whole.substr(0, slash);
      const std::string_view rest = whole.substr(slash + 1);
      auto folder = std::find_if(volume.folders.begin(), volume.folders.end(),
                                 [space](const Folder& f) { return f.repository == space; });
      if (folder != volume.folders.end()) {
        const std::string base = tilde(point) + "/" + folder->name;
        const std::string_view first = rest.substr(0, rest.find('/'));
        if (shell::jail::name_key(first) == shell::jail::name_key(".Trashes"))
          return "files from " + base + " in the Trash (empty the Trash)";
        return base + "/" + std::string(rest);
      }
    }
  }
  if (record.per_space && !volume.folders.empty()) return tilde(point / volume.folders.front().name);
  return tilde(point);
}

}  // namespace ksd::drive
