// The release download: the feed's signed manifest and the package it names, fetched over
// HTTPS with byte limits and a streaming SHA-256, the tar.zst package unpacked with
// libarchive and staged into the release store. Blocking; run it on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "base/error/error.h"
#include "daemon_update/download/url.h"
#include "daemon_update/release.h"
#include "daemon_update/store.h"

namespace ksd::daemon_update::download {

inline constexpr std::string_view kResponseRejected = "UPDATE_RESPONSE_REJECTED";
inline constexpr std::string_view kDownloadLimit = "UPDATE_DOWNLOAD_LIMIT";
inline constexpr std::string_view kDigestMismatch = "UPDATE_DOWNLOAD_DIGEST_MISMATCH";
inline constexpr std::string_view kUnavailable = "UPDATE_DOWNLOAD_UNAVAILABLE";
inline constexpr std::string_view kFormatUnsupported = "UPDATE_PACKAGE_FORMAT_UNSUPPORTED";
inline constexpr std::string_view kMountFailed = "UPDATE_PACKAGE_MOUNT_FAILED";
inline constexpr std::string_view kPackageFormat = "tar.zst";
inline constexpr uint64_t kManifestLimit = 1048576;
inline constexpr uint64_t kPackageLimit = 335544320;
inline constexpr size_t kPackageEntryLimit = 4096;

// The HTTP client's settings: the daemon passes these values and the system's trust roots.
struct Client {
  std::chrono::milliseconds connect_limit{10000};
  // For the response to arrive and for each read of its body.
  std::chrono::milliseconds request_limit{180000};
  // A CA bundle in place of the system's; empty for the system's.
  std::filesystem::path ca_file;
  std::chrono::milliseconds progress_interval{250};
};

// Where fetch reports "downloading" progress (status.json of the update directory).
struct Progress {
  std::filesystem::path update_dir;
  std::chrono::steady_clock::time_point last;
};

// GETs `url` into a new file `target` (0600): status 200, at most `declared` bytes, and,
// with `digest`, exactly `declared` bytes of that SHA-256.
kest::Result<> fetch(const Client& client, const Url& url, const std::filesystem::path& target, uint64_t declared,
                     std::optional<std::span<const uint8_t>> digest, Progress* progress);

// Unpacks a tar.zst of plain files and folders into `into` (which must not exist); links,
// devices, absolute or escaping paths and oversized packages are refused.
kest::Result<> unpack(const std::filesystem::path& package, const std::filesystem::path& into);

// Downloads the feed's current release and stages it.
kest::Result<Staged> stage(UpdateStore& store, const Trust& trust, const Client& client = {});
kest::Result<Staged> stage_package(UpdateStore& store, const Trust& trust, const SignedRelease& signed_release,
                                   const Release& release, const std::filesystem::path& package,
                                   const std::filesystem::path& download_dir);

}  // namespace ksd::daemon_update::download
