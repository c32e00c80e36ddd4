// What the namespace view needs to know of an inode's local bytes: whether its newest
// generation still is what the file shows, its captured bytes, and the admission the
// mount shows for it. Reads only; on any `Reads` view.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "store/reads.h"

namespace ksfs_mount::store::view {

// Whether the inode's newest generation may still serve its reads.
Result<bool> current(Reads& reads, uint64_t ino, const NewestGeneration& newest);
// (generation, length) of the newest generation while it is current.
Result<std::optional<std::pair<uint64_t, uint64_t>>> captured(Reads& reads, uint64_t ino);
// The admission the mount shows for a file; `has_work` tells whether `work/<ino>` exists.
Result<std::optional<std::string>> shown_admission(Reads& reads, uint64_t ino, bool has_work);

}  // namespace ksfs_mount::store::view
