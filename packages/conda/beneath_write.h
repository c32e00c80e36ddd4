// Making files beneath a folder's descriptor from names that came from a package: every
// component is checked, folders are made on the way, no component is ever followed
// through a link, and nothing lands outside the folder. For extraction and linking.
// Any thread; the descriptors belong to the caller.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>

#include "base/error/error.h"
#include "base/files/fd.h"

namespace kest_conda {

// A package path with any leading "./" and trailing "/" dropped, checked to be names
// below a root (no "..", no absolute path, no empty or NUL component).
kest::Result<std::string> package_path(std::string_view path);

// The folder that holds `relative` (made with 0755 when missing, with its parents) and
// the last component.
kest::Result<std::pair<kest::files::Fd, std::string>> parent_beneath(int root, std::string_view relative);

// Makes `relative` as a folder (and its parents), 0755; an existing folder is kept.
kest::Result<void> make_directory_beneath(int root, std::string_view relative);

// Creates `relative` as a new regular file with `mode` for writing; an entry already
// there (not a folder) is replaced.
kest::Result<kest::files::Fd> create_file_beneath(int root, std::string_view relative, mode_t mode);

// Makes `relative` a symbolic link to `target`, replacing an entry already there. The
// target is not looked at: sealing judges where links lead.
kest::Result<void> symlink_beneath(int root, std::string_view relative, const std::string& target);

// Opens an existing `relative` for reading, no component through a link.
kest::Result<kest::files::Fd> open_file_beneath(int root, std::string_view relative);

}  // namespace kest_conda
