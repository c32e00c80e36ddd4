// Linking a package from the package cache into an environment: the entries its
// info/paths.json lists are copied beneath the environment's descriptor (never shared
// with the cache, so sealing one environment leaves the cache as it was), the build's
// prefix placeholder replaced by the environment's path (everywhere in a text file,
// within each NUL-ended string of a binary one, padded with NUL bytes), and a noarch
// python package placed in the environment's site-packages and bin, its entry points
// written as scripts. Pre- and post-link scripts never run. Blocking; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace kest_conda {

struct LinkTarget {
  int fd = -1;                        // the environment's folder
  std::string prefix;                 // its absolute path, written into files
  std::optional<std::string> python;  // "3.11": the environment's python, for noarch python
};

// Links the cache entry open at `cached` (its label names it in errors).
kest::Result<void> link(int cached, std::string_view label, const LinkTarget& target);

// `data` with every `placeholder` replaced by `prefix`.
std::string replace_text(std::string_view data, std::string_view placeholder, std::string_view prefix);
// The same within NUL-ended strings, each keeping its length; a prefix longer than the
// placeholder cannot be written there and fails.
kest::Result<std::string> replace_binary(std::string_view data, std::string_view placeholder,
                                         std::string_view prefix);

}  // namespace kest_conda
