// The pinned installation: puts given conda records into a new prefix as they are, with
// no solving, through the package download client and the store's package cache that
// command installs share. Every record must name its SHA-256 (checked before anything
// is fetched; each archive is checked against it), and the store's ".lock" is held for
// the whole call, so collection never removes a cache entry the install is using.
// Blocking; any thread (the toolbox runs it on the blocking pool).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "fetch.h"
#include "record.h"

namespace ksd::processes::packages {

// The error code of a record that names no SHA-256; nothing was fetched.
inline constexpr std::string_view kNotPinned = "PACKAGE_NOT_PINNED";

struct PinnedSettings {
  std::chrono::milliseconds lock_poll{100};  // the stop check while waiting for ".lock"
  std::function<bool()> stopped;             // may be empty; true ends the wait or the install
  FetchLimits limits;
};

// Installs `records` into `prefix` (made here; its parent must exist) with the package
// cache of the store that serves `state`.
kest::Result<> install_pinned(const std::filesystem::path& state, const std::filesystem::path& prefix,
                              const std::vector<kest_conda::Record>& records, const PinnedSettings& settings = {});

}  // namespace ksd::processes::packages
