// Spaces changes and parking: a live volume whose Spaces the pending record changes is
// unmounted once nothing uses it, reconfigured through the host tool with its new entry
// and mounted again, or put away as parked (unmounted, its folder removed, its cache
// trimmed, what it still holds counted). `Drive::change`, `Drive::inspect` and
// `Drive::unheld` are declared with the Drive; this holds the parked volume's words.
//
// A change is held while a working tree lives in the volume (`folder_runner::trees_on_drive`) or
// its mount cannot be unmounted; then `fusermount3 -u`, the folder renamed, KestHost "--configure"
// with the new configuration on its input, drive.json stored, mounted again. Parking stores what
// the journal still holds (`Drive::inspect`, `Inspection` in `journal_report.h`).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drive/record.h"

namespace ksd::drive {

// How many of the most recently used Spaces mount on this computer.
inline constexpr int kRecentSpaces = 10;
inline constexpr std::string_view kUpdatingSpaces = "Updating the drive\u2019s Spaces\u2026";
inline constexpr std::string_view kUncheckedHeld = "what a volume holds on this Mac couldn\u2019t be checked";

// The state word "parked" and the message of the parked entry, given the repository ids
// of the user's Spaces.
std::pair<std::string_view, std::string> parked_state(const VolumeRecord& entry, const std::vector<std::string>& spaces);

}  // namespace ksd::drive
