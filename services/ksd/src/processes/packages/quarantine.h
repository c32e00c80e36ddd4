// The quarantine mark that download tools leave on a file (the extended attribute
// "user.xdg.origin.url"): a package or host program that carries it was changed by
// something other than ksd. Any thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error/error.h"

namespace ksd::processes::packages {

inline constexpr std::string_view kQuarantineAttribute = "user.xdg.origin.url";

// Whether `path` itself (a final link is not followed) carries the attribute. A file
// system without user attributes counts as none; any other failure is an error.
kest::Result<bool> quarantined(const std::filesystem::path& path);

}  // namespace ksd::processes::packages
