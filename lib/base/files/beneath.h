// Descriptor-relative opens below a root directory that never follow a symbolic link and
// never leave the root: for paths built from outside input. Any thread.
#pragma once

#include <sys/types.h>

#include <string_view>

#include "base/error/error.h"
#include "base/files/fd.h"

namespace kest::files {

// Succeeds iff `relative` is a path of names below a root: not empty, not absolute, no
// "." or ".." component, no empty component, no NUL. Fails with code kPathEscape.
Result<void> check_relative_path(std::string_view relative);

// Opens `relative` below the directory `dirfd`. No component may be a symbolic link (ELOOP)
// and the walk never leaves the directory. O_CLOEXEC is always added; `mode` applies with
// O_CREAT. Uses openat2 where the kernel has it, otherwise a walk with O_NOFOLLOW on every
// component.
Result<Fd> open_beneath(int dirfd, std::string_view relative, int flags, mode_t mode = 0);

namespace detail {
// The walk open_beneath falls back to without openat2; for tests.
Result<Fd> open_beneath_by_walk(int dirfd, std::string_view relative, int flags, mode_t mode = 0);
}  // namespace detail

// Opens a directory by path (O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC), as a root for the above.
Result<Fd> open_directory(const char* path);

}  // namespace kest::files
