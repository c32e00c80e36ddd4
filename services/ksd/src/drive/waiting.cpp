#include "drive/waiting.h"

#include <cerrno>

#include "base/files/read.h"
#include "base/json/json.h"

namespace ksd::drive {
namespace {

using kest::json::Json;

// The status file is a few kilobytes; anything far larger is not one.
constexpr uint64_t kMaxStatusBytes = 16 << 20;

// The parts of the status the answer needs; every other key is skipped. Nothing when
// the text does not read as a status.
struct Holding {
  size_t holds = 0;
};
struct Shown {
  uint64_t pending = 0;
  bool failing = false;
  std::vector<Holding> volumes;
};

std::optional<Shown> read_shown(const std::string& text) {
  auto value = kest::json::parse(text);
  if (!value || !value->is_object()) return std::nullopt;
  auto pending = value->find("pending");
  auto failing = value->find("failing");
  if (pending == value->end() || !pending->is_number_unsigned()) return std::nullopt;
  if (failing == value->end() || !failing->is_boolean()) return std::nullopt;
  Shown shown{pending->get<uint64_t>(), failing->get<bool>(), {}};
  auto volumes = value->find("volumes");
  if (volumes == value->end()) return shown;
  if (!volumes->is_array()) return std::nullopt;
  for (const Json& volume : *volumes) {
    if (!volume.is_object()) return std::nullopt;
    Holding holding;
    auto holds = volume.find("holds");
    if (holds != volume.end()) {
      if (!holds->is_array()) return std::nullopt;
      holding.holds = holds->size();
    }
    shown.volumes.push_back(holding);
  }
  return shown;
}

}  // namespace

bool waiting(const std::filesystem::path& drive_folder) {
  auto text = kest::files::read_bounded(drive_folder / "status.json", kMaxStatusBytes);
  if (!text) return text.error().sys_errno() != ENOENT;
  auto shown = read_shown(*text);
  if (!shown) return true;
  if (shown->pending != 0 || shown->failing) return true;
  for (const Holding& v : shown->volumes)
    if (v.holds != 0) return true;
  return false;
}

}  // namespace ksd::drive
