// Confined paths in working trees: the check of a path text relative to a tree's root,
// the opening of the root itself and the confined walk below it. Pure checks and
// descriptor opens; any thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error/error.h"
#include "base/files/fd.h"

namespace ksd::ksfs::path {

inline constexpr size_t kMaxPathBytes = 4096;
inline constexpr size_t kMaxComponentBytes = 255;

// Succeeds for 1 to 4096 bytes of NFC UTF-8 without NUL, colon or backslash whose
// components are not empty, "." or "..", and at most 255 bytes long; otherwise
// "PATH_NOT_REPRESENTABLE". Touches no file system.
kest::Result<void> relative(std::string_view text);

// Opens the tree's root folder read-only without following a final link;
// "INVALID_WORKING_ROOT" when it is not a folder.
kest::Result<kest::files::Fd> open_root(const std::filesystem::path& root);

// Walks from `root_fd` to the entry named by `text`, one component at a time, never
// following a link (ELOOP), never blocking on a pipe. `directory` asks for a folder,
// otherwise a regular file; another kind is "UNSUPPORTED_FILE_TYPE". Open failures keep
// their errno (ENOENT, ENOTDIR, ELOOP). The caller owns the returned descriptor.
kest::Result<kest::files::Fd> open_entry(int root_fd, std::string_view text, bool directory);

}  // namespace ksd::ksfs::path
