// The update subsystem's file helpers: private directories, bounded reads, crash-safe
// JSON records, digests and the checked path of a release file. Blocking; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/crypto/sha256.h"
#include "base/error/error.h"
#include "base/json/json.h"

namespace ksd::daemon_update {

// Error codes, each the whole text of the error that carries it.
inline constexpr std::string_view kDirectoryNotPrivate = "UPDATE_DIRECTORY_NOT_PRIVATE";
inline constexpr std::string_view kFileLimit = "UPDATE_FILE_LIMIT";
inline constexpr std::string_view kPathWithoutDirectory = "UPDATE_PATH";
inline constexpr std::string_view kSourceNotDirectory = "RELEASE_SOURCE_NOT_DIRECTORY";
inline constexpr std::string_view kPathEscape = "RELEASE_PATH_ESCAPE";
inline constexpr std::string_view kSymlink = "RELEASE_SYMLINK";

// Creates the directory (0700, parents not created) when missing and accepts it only when
// the path itself is a directory without group or other bits. Never changes a mode.
kest::Result<> private_directory(const std::filesystem::path& directory);

// The whole regular file, never through a final link, refused when larger than `limit_bytes`.
kest::Result<std::string> read_bounded(const std::filesystem::path& path, uint64_t limit_bytes);

// Replaces `target` with the record as compact JSON: a ".tmp" file of mode 0600 beside it,
// synced, renamed over the target, then the directory synced.
kest::Result<> atomic_json(const std::filesystem::path& target, const kest::json::Json& record);

kest::crypto::Sha256Digest sha256(std::span<const uint8_t> bytes);
kest::crypto::Sha256Digest sha256(std::string_view bytes);

// `source` joined with the release file's relative path, refusing a path that leaves the
// source and any symbolic link along the way.
kest::Result<std::filesystem::path> source_file(const std::filesystem::path& source,
                                                const std::filesystem::path& relative);

}  // namespace ksd::daemon_update
