// Update and restart requests: intent files that the request modes write into the update
// directory and the supervisor picks up, and the small helpers around them. Blocking.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error/error.h"
#include "daemon_update/control.h"
#include "daemon_update/release.h"

namespace ksd::daemon_update {

inline constexpr std::string_view kAlreadyRequested = "UPDATE_ALREADY_REQUESTED";
inline constexpr std::string_view kFeedUnconfigured = "UPDATE_RELEASE_FEED_UNCONFIGURED";
inline constexpr std::string_view kInvalidTrust = "INVALID_UPDATE_TRUST";
inline constexpr std::string_view kUpdateRequested =
    "Update requested; the daemon will report verification and custody progress.";
inline constexpr std::string_view kRestartRequested = "Restart requested; ksd restarts once running work finishes.";

// One executable file, named by device and inode rather than by path.
struct Executable {
  uint64_t device = 0;
  uint64_t inode = 0;
  // The file at `path`, links followed.
  static kest::Result<Executable> at(const std::filesystem::path& path);
  friend bool operator==(const Executable&, const Executable&) = default;
};

struct LocalUpdate {
  SignedRelease release;
  std::string artifact;
};
struct ConfiguredUpdate {};
using UpdateRequest = std::variant<LocalUpdate, ConfiguredUpdate>;

kest::Result<UpdateRequest> parse_update_request(std::string_view text);
kest::Result<Executable> parse_executable(const kest::json::Json& value);

// The modes' bodies; each prints its line on standard output once the intent is written.
kest::Result<> request_update(const std::filesystem::path& state_dir, const std::filesystem::path& manifest,
                              const std::filesystem::path& artifact);
kest::Result<> request_configured_update(const std::filesystem::path& state_dir);
kest::Result<> request_restart(const std::filesystem::path& state_dir);

// Moves the request into "update.json" unless one already waits ("UPDATE_ALREADY_REQUESTED").
kest::Result<> write_request(const std::filesystem::path& update_dir, const UpdateRequest& request);
kest::Result<Trust> read_trust(const std::filesystem::path& update_dir);
// Removes the intent file and syncs the directory; a missing file is no error.
kest::Result<> remove_intent(const std::filesystem::path& update_dir, std::string_view name);
// Whether a restart is asked of the running executable; claims a fresh request for it and
// sets an unusable one aside as "restart.json.rejected".
kest::Result<bool> restart_due(const std::filesystem::path& update_dir, const Executable& running, StatusSlot& slot);

// The host tool "KestHost" beside the running executable, when it is a regular file.
std::optional<std::filesystem::path> bundled_host();

}  // namespace ksd::daemon_update
