// The packages grant of a command that names a lock: what of the package store its jail
// may run and read. A conda lock (also one that cannot be read) grants its environment's
// "bin" to run and the environment to read; a Host lock grants the folders of the tools
// it recorded. Any thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "processes/profiles/profile.h"

namespace ksd::processes::profiles {

PackagesGrant prepare(const std::filesystem::path& state, std::string_view lock);

}  // namespace ksd::processes::profiles
