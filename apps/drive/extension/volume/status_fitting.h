// Sizing a mount status to one mailbox record: the kept-file list is cut from its tail,
// then, when that is not enough, the list of held deletions; the counts stay whole so
// a reader can tell that a list is shorter. Pure; any thread.
#pragma once

#include <cstddef>

#include "base/error/error.h"
#include "drive_records.h"

namespace kest_drive {

// The largest mount status record, in bytes of compact JSON.
inline constexpr size_t kStatusLimit = 65536;

// A copy of `status` whose JSON holds at most kStatusLimit bytes, or, when even empty
// lists do not fit, the copy with both lists emptied. Fails when it cannot be encoded.
kest::Result<DriveMountStatus> fitting(const DriveMountStatus& status);

}  // namespace kest_drive
