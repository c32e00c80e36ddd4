// Candidate names for an item moved aside: "report (conflict 3).txt". Pure; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ksfs_mount::fs {

// The label of a synced item that gives way to a kept namesake.
inline constexpr std::string_view kConflictLabel = "conflict";

// The name's stem, " (", the label, a blank, `n`, ")" and the name's extension; the stem
// loses characters from its end until the result is a valid portable name.
std::string labelled(std::string_view name, std::string_view label, uint64_t n);

}  // namespace ksfs_mount::fs
