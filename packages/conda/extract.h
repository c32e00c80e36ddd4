// Unpacking a conda package archive into a package cache entry: ".tar.bz2" (one bzip2
// tar) or ".conda" (a zip whose "info-*.tar.zst" and "pkg-*.tar.zst" members are zstd
// tars). Entries are made beneath the entry's descriptor without following links; a path
// that climbs out or is absolute, a device, a pipe or a socket is refused. Modes keep
// only whether a file is executable; owners, extended attributes and ACLs are not
// restored. Blocking; any thread.
#pragma once

#include <filesystem>

#include "base/error/error.h"

namespace kest_conda {

// Unpacks `archive` (its kind from its file name) into the folder open at `into`.
kest::Result<void> extract(const std::filesystem::path& archive, int into);

}  // namespace kest_conda
