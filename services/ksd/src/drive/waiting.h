// Whether the drive still holds work, as its status file `status.json` in the drive
// folder tells it: changes not uploaded, uploads failing, or deletions held for the
// user's answer. For checks that must not move a desktop folder over pending work.
// Blocking; any thread.
#pragma once

#include <filesystem>

namespace ksd::drive {

// False when the folder has no status file; true when it cannot be read or does not
// read as a status, and otherwise when it shows pending or failing uploads or holds.
bool waiting(const std::filesystem::path& drive_folder);

}  // namespace ksd::drive
