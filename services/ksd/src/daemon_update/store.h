// The release store in the update directory: one user at a time through "update.lock",
// validated releases staged by id under "releases", and "selection.json" naming the
// current and previous release. Blocking; one store per update directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/files/fd.h"
#include "daemon_update/release.h"

namespace ksd::daemon_update {

inline constexpr std::string_view kAlreadyRunning = "UPDATE_ALREADY_RUNNING";
inline constexpr std::string_view kRuntimeMissing = "RELEASE_KS_RUNTIME_MISSING";
inline constexpr std::string_view kInvalidReleaseDirectory = "INVALID_RELEASE_DIRECTORY";
inline constexpr std::string_view kDigestMismatch = "RELEASE_DIGEST_MISMATCH";
inline constexpr std::string_view kIdConflict = "RELEASE_ID_CONFLICT";
inline constexpr std::string_view kHealthPending = "UPDATE_HEALTH_PENDING";
inline constexpr std::string_view kReplay = "RELEASE_REPLAY";
inline constexpr std::string_view kJournalTransition = "RELEASE_JOURNAL_TRANSITION_UNSUPPORTED";
inline constexpr std::string_view kNotPending = "UPDATE_NOT_PENDING";
inline constexpr std::string_view kIdChanged = "UPDATE_ID_CHANGED";
inline constexpr std::string_view kRollbackUnavailable = "ROLLBACK_UNAVAILABLE";
inline constexpr std::string_view kRollbackJournal = "ROLLBACK_JOURNAL_UNSUPPORTED";
inline constexpr std::string_view kReleaseIdChanged = "RELEASE_ID_CHANGED";
inline constexpr std::string_view kInvalidReleaseId = "INVALID_RELEASE_ID";

// The release that came with the installation; it reads journal versions 1 to 4.
inline constexpr std::string_view kBundled = "bundled";

struct Selection {
  std::string current;
  std::optional<std::string> previous;
  uint64_t highest_sequence = 0;
  bool pending = false;
};

kest::Result<Selection> parse_selection(std::string_view text);
kest::json::Json selection_json(const Selection& selection);

struct Staged {
  std::string id;
  Release release;
};

class UpdateStore {
 public:
  // Takes the store's lock; a second store of the same root fails with
  // "UPDATE_ALREADY_RUNNING".
  static kest::Result<UpdateStore> open(const std::filesystem::path& root);

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path releases() const { return root_ / "releases"; }
  // The payload folder of a stored release.
  std::filesystem::path payload(std::string_view id) const { return releases() / std::string(id) / "payload"; }

  // Nothing when no release was ever begun.
  kest::Result<std::optional<Selection>> selection() const;
  // Validates, copies and checks the release's files from `source` into "releases".
  // `runtime_deadline` bounds the runtime check.
  kest::Result<Staged> stage(const SignedRelease& release, const std::filesystem::path& source, const Trust& trust,
                             std::chrono::milliseconds runtime_deadline = std::chrono::milliseconds(10000));
  kest::Result<> begin(const Staged& staged, uint32_t journal);
  kest::Result<> confirm(std::string_view id);
  kest::Result<> rollback(uint32_t journal);

 private:
  UpdateStore(std::filesystem::path root, kest::files::Fd lock) : root_(std::move(root)), lock_(std::move(lock)) {}
  kest::Result<> write_selection(const Selection& selection);

  std::filesystem::path root_;
  kest::files::Fd lock_;
};

}  // namespace ksd::daemon_update
