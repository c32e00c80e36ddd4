// A streaming reader of a channel's repodata.json: each entry of "packages" and
// "packages.conda" is handed over as soon as it is read, so no whole document is ever
// held (a channel's index runs to hundreds of megabytes). Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "record.h"

namespace kest_conda {

// Called once per package entry with its file name and its object; an error stops the read.
using EntrySink = std::function<kest::Result<void>(std::string_view fn, kest::json::Json&& entry)>;

struct RepodataInfo {
  // "info.subdir" when the document names it.
  std::optional<std::string> subdir;
  uint64_t entries = 0;
};

// Reads `file`; a syntax error names its line and column.
kest::Result<RepodataInfo> read_repodata(const std::filesystem::path& file, const EntrySink& sink);

struct LoadOptions {
  std::string channel;  // the channel URL, without a final "/"
  std::string subdir;   // the subdir the file was fetched from
  // Entries published after this instant (milliseconds since the epoch) are left out.
  std::optional<int64_t> newest_ms;
  // Asked every few thousand entries; true ends the read with kLoadStopped.
  std::function<bool()> stopped;
};

inline constexpr std::string_view kLoadStopped = "LOAD_STOPPED";

// The records of one repodata file, appended to `out`.
kest::Result<void> load_records(const std::filesystem::path& file, const LoadOptions& options,
                                std::vector<Record>& out);

}  // namespace kest_conda
