// The drive manager: the one object through which a daemon process keeps the user's
// drive. It holds the drive folder (<support>/drive) with its exclusive owner lock, the
// drive record of drive.json, the latest sign-in, the drive's state and its retry delays,
// and the tools every mount, unmount and host-tool run goes through. One task owns a
// Drive and changes it; it has no locking of its own. Tools are copied freely.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/async/task.h"
#include "base/error/error.h"
#include "base/files/fd.h"
#include "drive/record.h"

namespace ksd::drive {

struct Inspection;
struct Retirement;

using Instant = std::chrono::steady_clock::time_point;

// The programs the drive manager runs and their limits. On this system a volume is
// mounted by starting the drive file system (`KestFileSystem URL MOUNTPOINT`), unmounted
// with `fusermount3 -u` and forced off with `fusermount3 -u -z`.
struct Tools {
  std::filesystem::path host;     // KestHost, always run with "--filesystem" first
  std::filesystem::path mount;    // KestFileSystem
  std::filesystem::path umount;   // fusermount3
  std::chrono::nanoseconds deadline = std::chrono::seconds(120);  // one tool run
  std::chrono::nanoseconds answer = std::chrono::seconds(10);     // a new mount must answer
  // The mount-table lookups (mount_table.h), replaceable; safe to call from any thread.
  std::function<kest::Result<std::optional<std::string>>(std::string_view resource)> mounted_at;
  std::function<kest::Result<std::optional<std::string>>(const std::filesystem::path& path)> mounted_on;

  // The tools for `host`: KestFileSystem beside the running executable, fusermount3
  // from PATH (or /usr/bin).
  static Tools standard(std::filesystem::path host);
};

// One retry delay: after a failure no retry before `until`; the delay doubles within
// min..max.
struct Backoff {
  std::optional<Instant> until;
  std::chrono::nanoseconds min = std::chrono::seconds(30);
  std::chrono::nanoseconds max = std::chrono::seconds(900);
  std::chrono::nanoseconds delay{0};

  // Doubles the delay, clamped to min..max, and waits that long from `now`; returns
  // the new `until`.
  Instant failed(Instant now);
  void reset();
  // Whether a retry may go ahead at `now`.
  bool ready(Instant now) const;
};

inline constexpr std::string_view kAnotherOwner = "another ksd keeps the drive";
inline constexpr std::string_view kInvalidRecord = "invalid drive record";
// The largest drive.json read.
inline constexpr uint64_t kRecordLimitBytes = 1 << 20;

class Drive {
 public:
  // Opens the drive of the support folder: makes <support>/drive private, takes the
  // owner lock without waiting ("another ksd keeps the drive") and reads drive.json.
  static kest::Result<Drive> open(const std::filesystem::path& support, std::filesystem::path host,
                                  std::filesystem::path point);

  Drive(Drive&&) noexcept = default;
  Drive& operator=(Drive&&) noexcept = default;

  // Writes the record to drive.json; only then is it the current record.
  kest::Result<> save(Record record);
  // The per-Space form's folders under ~/Kest (points.cpp): true once every volume of
  // `record` that is not parked has its empty mount-point folder there and stale ones of
  // the drive's making are gone; false when ~/Kest holds anything else, which is then not
  // the drive's to arrange. ~/Kest is opened to 0755 only for a change and kept at 0555.
  kest::Result<bool> points(const Record& record);
  // Gives ~/Kest back to the user: 0755, and the drive's empty, unmounted folders removed.
  kest::Result<> release_points();
  // Removes one mount-point folder (a missing one is no error), ~/Kest opened for it.
  kest::Result<> remove_point(const std::filesystem::path& folder);
  // Renames one mount-point folder, ~/Kest opened for it.
  kest::Result<> rename_point(const std::filesystem::path& from, const std::filesystem::path& to);
  // The path as shown to the user: "~/Kest" and what follows for a path under ~/Kest.
  std::string tilde(const std::filesystem::path& path) const;
  // Writes the mark file of a volume that goes live (mounted/<id>), flushed to disk with
  // its folder; an existing mark stays.
  kest::Result<> mark(std::string_view id);
  // Removes the volume's mark; a failure other than a missing mark is logged.
  void unmark(std::string_view id);
  // Whether the volume's mark is there; true when that cannot be told.
  bool marked(std::string_view id) const;

  // Runs the host tool with "--filesystem" and `args` (tool.h's `host`), the sign-in
  // token redacted from its words.
  kest::async::Task<kest::Result<std::string>> host(std::vector<std::string> args,
                                                    std::optional<std::string> input) const;

  // Wanted changes (wanted.cpp). The pending record's form when it wants another one
  // than `current`: another `per_space`, or a per-Space drive in another place.
  std::optional<bool> switch_wanted(const Record& current) const;
  // Whether the pending record wants the volume `id` changed (never while the form
  // changes).
  bool change_wanted(std::string_view id) const;
  // Where the files `volume` keeps on this computer are, for the user; `example` is a
  // journal's "SPACE/PATH".
  std::string whereabouts(const Record& record, const VolumeRecord& volume,
                          std::optional<std::string_view> example) const;

  // Retired journals (retired.cpp). Inspects each volume's journal and removes them all,
  // dropping each volume from drive.json, unless one holds changes or kept files that
  // `confirmation` does not name. Fails only when storing the record fails or it went.
  kest::async::Task<kest::Result<Retirement>> remove_journals(std::optional<std::string> confirmation);
  // The Spaces whose kept files the inspection counts, by the volume's folder names.
  std::vector<std::string> spaces_of(const VolumeRecord& volume, const Inspection& inspection) const;

  Tools tools;
  std::filesystem::path folder;      // <support>/drive, private to the drive manager
  std::filesystem::path filesystem;  // <support>/filesystem, the working-tree runners' state
  std::filesystem::path point;       // ~/Kest
  kest::files::Fd lock;              // owner.lock, locked for the life of the Drive
  std::optional<Record> record;
  std::optional<std::string> token;  // the latest sign-in token
  int64_t token_expires = 0;         // milliseconds since the UNIX epoch
  int64_t token_renew = 0;           // milliseconds since the UNIX epoch
  std::optional<Record> pending;
  std::vector<std::string> unmounted;
  std::vector<std::pair<std::string, std::string>> waiting;  // (Space id, folder name)
  std::vector<std::string> spaces;
  std::optional<std::string> switch_error;
  std::optional<std::pair<uint64_t, std::vector<std::string>>> blocking_files;
  std::optional<std::string> refusal;
  std::optional<std::string> undelivered;
  std::string_view state = "starting";
  std::string message;
  Backoff call_backoff;
  Backoff deliver_backoff;
  Backoff switch_backoff;
  std::optional<std::pair<uint64_t, Instant>> last_call;
  bool guard = false;  // KEST_DELETE_GUARD is exactly "1"

 private:
  Drive() = default;
};

}  // namespace ksd::drive
