// Private directories (no group or other access) and private files, checked on the path
// itself and never through a symbolic link. Any thread.
#pragma once

#include <sys/types.h>

#include <filesystem>

#include "base/error/error.h"
#include "base/files/fd.h"

namespace kest::files {

// Error codes set on the errors below (Error::code()), as a table callers can map.
inline constexpr std::string_view kNotPrivate = "NOT_PRIVATE";
inline constexpr std::string_view kNotDirectory = "NOT_DIRECTORY";
inline constexpr std::string_view kNotRegularFile = "NOT_REGULAR_FILE";
inline constexpr std::string_view kTooLarge = "TOO_LARGE";
inline constexpr std::string_view kPathEscape = "PATH_ESCAPE";

// The permission bits a private file or directory must not have.
inline constexpr mode_t kGroupOtherBits = 0077;

// Succeeds iff the path itself (a final link is not followed) is a directory without
// group or other permission bits. An lstat failure keeps its errno; a link or another
// type gives kNotDirectory, loose bits give kNotPrivate.
Result<void> check_private_directory(const std::filesystem::path& path);

enum class Parents { keep, create };
// Creates the directory with mode 0700 when missing (with Parents::create also every
// missing parent, each 0700; existing ones keep their mode), then checks it as above.
// The mode of an existing directory is never changed.
Result<void> ensure_private_directory(const std::filesystem::path& path, Parents parents = Parents::keep);

// Opens a private file: O_NOFOLLOW and O_CLOEXEC are always added; with O_CREAT a new
// file gets `mode`. The open file must be regular (kNotRegularFile) and without group or
// other bits (kNotPrivate). A final link fails with ELOOP.
Result<Fd> open_private_file(const std::filesystem::path& path, int flags, mode_t mode = 0600);

// Succeeds iff the path itself is a regular file without group or other bits.
Result<void> check_private_file(const std::filesystem::path& path);

}  // namespace kest::files
