// Host tools: whether this machine's own ffmpeg serves a spec, so that it is not
// solved on the channel. A candidate folder qualifies only inside the allowed system
// roots, outside the home, unquarantined, and when its programs start in the command
// jail and offer the hardware H.264 encoder. What was learned is kept in the store's
// hosts.json, keyed by folder, and re-used while the programs stay the same. Blocking;
// the supervisor's thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error/error.h"
#include "lock.h"
#include "match_spec.h"
#include "probes.h"
#include "processes/logs/log.h"
#include "solve.h"

namespace ksd::processes::packages {

// The encoder a qualifying ffmpeg lists, with a space on each side.
inline constexpr std::string_view kHostEncoder = "h264_vaapi";
// The error code of a resolved program without a parent folder.
inline constexpr std::string_view kInvalidPackagePath = "INVALID_PACKAGE_PATH";

// Where to look; the defaults are this machine's folders and this process's PATH and HOME.
struct HostSearch {
  std::vector<std::filesystem::path> roots;  // a candidate and its programs lie inside one
  std::vector<std::filesystem::path> fixed;  // searched after PATH
  std::optional<std::string> path;           // PATH
  std::optional<std::string> home;           // HOME: nothing inside it serves
  ProbeSettings probe;
};
HostSearch host_search();

// The search folders in order: PATH's absolute entries, then the fixed ones, each once.
std::vector<std::filesystem::path> search_folders(const HostSearch& search);

// The version in the first line of `ffmpeg -version`: the digits and dots right after
// the first "version ", without trailing dots; nothing when there are none.
std::optional<std::string> tool_version(std::string_view output);

struct NotServed {
  friend bool operator==(const NotServed&, const NotServed&) = default;
};
using HostOutcome = std::variant<NotServed, HostTool, Stopped>;

// A qualifying host tool that serves `spec`, NotServed, Stopped when `stop` said so
// during a probe, or an error (a program that cannot be examined, hosts.json not written).
kest::Result<HostOutcome> existing(const std::filesystem::path& state, const kest_conda::MatchSpec& spec,
                                   logs::Log& log, const StopCheck& stop,
                                   const HostSearch& search = host_search());

}  // namespace ksd::processes::packages
