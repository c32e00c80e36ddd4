// The kept-file summary of a directory: count, bytes, the first file and an identity digest
// of the kept files below it, for the journal's kept-file jobs.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error/error.h"

namespace ksfs_mount::local {

struct Kept {
  std::optional<std::vector<std::string>> first;  // relative path of the first file counted
  uint64_t files = 0;
  uint64_t bytes = 0;
  std::array<uint8_t, 32> identity{};  // XOR of one digest per file counted
};

// Whether a rule keeps the path (components below the binding folder) local, which leaves
// it out of the summary. Stands in for the built-in local-only patterns of the folder rules.
using KeptRule = std::function<bool(const std::vector<std::string>& components, bool is_folder)>;

// Walks the directory without following links. Missing: an empty summary; not a folder:
// ENOTDIR; any other failure anywhere fails the whole walk. Everything inside a top-level
// ".Trashes" folder (by comparison key) is counted.
kest::Result<Kept> kept(const std::string& directory, const KeptRule& rule = {});

}  // namespace ksfs_mount::local
