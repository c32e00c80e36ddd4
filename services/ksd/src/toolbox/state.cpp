#include "toolbox/state.h"

#include <mutex>
#include <optional>

#include "toolbox/toolbox.h"

namespace ksd::toolbox {
namespace {

std::mutex& folder_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::optional<std::filesystem::path>& folder_record() {
  static auto* f = new std::optional<std::filesystem::path>;
  return *f;
}

}  // namespace

kest::async::Watch<std::vector<std::string>>& hosts() {
  static auto* watch = new kest::async::Watch<std::vector<std::string>>({});
  return *watch;
}

void allow(const std::vector<std::string>& list) {
  if (hosts().get() == list) return;
  hosts().set(list);
}

bool record_folder(const std::filesystem::path& folder) {
  std::lock_guard lock(folder_mutex());
  if (folder_record()) return false;
  folder_record() = folder;
  return true;
}

std::optional<std::filesystem::path> started_folder() {
  std::lock_guard lock(folder_mutex());
  return folder_record();
}

}  // namespace ksd::toolbox
