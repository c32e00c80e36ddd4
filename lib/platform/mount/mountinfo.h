// The mount table of this process (/proc/self/mountinfo): every mount with its device,
// mount point and file-system type, and the type of the mount holding a path. A FUSE
// mount of the drive ("fuse.kest", and the other "fuse.kest…" subtypes) reads as its
// subtype ("kest"). Blocking file reads; any thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"

namespace kest::platform::mount {

struct Mount {
  int id = 0;                   // the mount id (statx's stx_mnt_id)
  dev_t device = 0;             // major:minor of the mounted file system
  std::filesystem::path point;  // where it is mounted, octal escapes undone
  std::string type;             // the file-system type, "fuse.kest" read as "kest"
  std::string source;
};

// Parses the text of a mountinfo file.
std::vector<Mount> parse(std::string_view text);
// The mounts of this process.
Result<std::vector<Mount>> mounts();
// The type of the mount that holds `path`: the latest mount of the path's device whose
// mount point is the path or one of its parents.
Result<std::string> filesystem(const std::filesystem::path& path);

}  // namespace kest::platform::mount
