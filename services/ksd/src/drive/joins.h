// What the volume pass asks of the shown view beside the Drive's own calls: marking a
// volume as changing in the process-wide view, so that no Space folder of it is handed
// out meanwhile. Call on the task that owns the Drive.
#pragma once

#include <string_view>

namespace ksd::drive {

inline constexpr std::string_view kChangingSpaces = "the drive is changing its Spaces";

// Marks the shown volume `id` not live with the reason `why` and wakes every reader.
void shown_unready(std::string_view id, std::string_view why);

}  // namespace ksd::drive
