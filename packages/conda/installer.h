// The installer: puts a solved list of records into a new environment. Each package is
// downloaded through the caller's HTTP client into the package cache, its SHA-256
// checked against the record before anything is unpacked (no SHA-256, no install),
// unpacked into "<cache>/<name>-<version>-<build>" (kept for the next install; an entry
// is reused while its recorded SHA-256 matches) and then linked into the environment in
// the records' order. Progress goes to an event receiver. Blocking; one install at a time
// per cache (the caller holds the store's install lock).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "record.h"

namespace kest_conda {

// What an install tells about its progress; every event may come from the installer's
// thread. The numbers identify a download or a package within one install.
class InstallEvents {
 public:
  virtual ~InstallEvents() = default;
  virtual uint64_t download_start(uint64_t number) { return number; }
  virtual void download_progress(uint64_t number, uint64_t bytes, std::optional<uint64_t> total) {}
  virtual void download_complete(uint64_t number) {}
  virtual uint64_t validation_start(uint64_t number) { return number; }
  virtual void validation_complete(uint64_t number) {}
  virtual uint64_t cache_population_start(uint64_t number) { return number; }
  virtual void cache_population_complete(uint64_t number) {}
  virtual uint64_t link_start(uint64_t number) { return number; }
  virtual void link_complete(uint64_t number) {}
};

// Receives a download's bytes in order; an error ends the download.
using Sink = std::function<kest::Result<void>(std::string_view bytes)>;
// The HTTP client: fetches `url` into the sink, or fails (a stop included).
using Download = std::function<kest::Result<void>(const std::string& url, const Sink& sink)>;

struct InstallOptions {
  std::filesystem::path cache;        // the package cache folder
  Download download;
  InstallEvents* events = nullptr;    // may be null
  std::function<bool()> stopped;      // asked between steps; true ends the install
};

// The error code of an install ended by `stopped`.
inline constexpr std::string_view kInstallStopped = "INSTALL_STOPPED";

// Installs `records` into `prefix`, a folder made here (its parent must exist).
kest::Result<void> install(const std::vector<Record>& records, const std::filesystem::path& prefix,
                           const InstallOptions& options);

}  // namespace kest_conda
