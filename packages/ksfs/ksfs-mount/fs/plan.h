// The layout the engine serves is a `layout::Plan`; this header names it in the engine
// and gives the synthetic inode numbers of its plan folders.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "layout/plan.h"

namespace ksfs_mount::fs {

using layout::Plan;

// A layout folder's inode: 1 for the root (no components), else the first eight bytes
// of the SHA-256 of the components (comparison keys) joined by "/", with the top three
// bits set to 001.
uint64_t synthetic_ino(std::span<const std::string> components);

}  // namespace ksfs_mount::fs
