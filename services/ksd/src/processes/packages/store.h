// The package store: one folder beside the daemon's state directory, shared by the
// daemon and its supervisors (which find it through KSD_PACKAGES), holding the locks,
// the installed environments with their manifests, the repodata and package caches and
// the host tools record. Paths of a lock are built only from a checked lock name.
// Any thread; the process-wide values are set once and read without locking.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/error/error.h"

namespace ksd::processes::packages {

// The error code of a lock name that is not 64 lower-case hexadecimal digits.
inline constexpr std::string_view kBadLockName = "PACKAGE_LOCK_NAME";

// The environment variable that passes the store to supervisors.
inline constexpr const char* kStoreVariable = "KSD_PACKAGES";

// Creates `path` and its missing parents with 0755.
kest::Result<> make_folders(const std::filesystem::path& path);

// Whether `name` is 64 lower-case hexadecimal digits.
bool valid_lock_name(std::string_view name);

// Places the store beside `directory` ("<directory>-packages"), a private folder, and
// records it for this process (the first success wins).
kest::Result<> keep_beside(const std::filesystem::path& directory);

// The store that serves `state`: the kept store when `state` lies under the kept daemon
// folder, else KSD_PACKAGES in a process without a kept store, else `state`/packages.
std::filesystem::path store(const std::filesystem::path& state);

// The kept store when `state` belongs to it (or the inherited one), else nothing.
std::optional<std::filesystem::path> kept(const std::filesystem::path& state);

// <store>/envs/<first 16 digits>, <store>/envs/<first 16 digits>.json and
// <store>/locks/<lock>.json; a malformed name fails with kBadLockName.
kest::Result<std::filesystem::path> environment(const std::filesystem::path& state, std::string_view lock);
kest::Result<std::filesystem::path> manifest(const std::filesystem::path& state, std::string_view lock);
kest::Result<std::filesystem::path> lock_file(const std::filesystem::path& state, std::string_view lock);

}  // namespace ksd::processes::packages
