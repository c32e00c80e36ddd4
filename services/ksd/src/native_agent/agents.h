// The agent listing, the body of `ksd --agents [--path folders]`: which agent programs the
// user has, in which version and whether each is signed in, as one JSON value. Blocking.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"

namespace ksd::native_agent {

kest::Result<kest::json::Json> agents(const std::optional<std::vector<std::filesystem::path>>& folders);

}  // namespace ksd::native_agent
