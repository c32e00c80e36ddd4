// The toolbox's process-wide state: the hosts the latest welcome allows (a watched
// list) and the folder of the toolbox this process started (set once). Any thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/async/watch.h"

namespace ksd::toolbox {

// The host list; `allow` sets it only when it changes.
kest::async::Watch<std::vector<std::string>>& hosts();

// Records the started toolbox's folder; false when one was recorded before.
bool record_folder(const std::filesystem::path& folder);

}  // namespace ksd::toolbox
