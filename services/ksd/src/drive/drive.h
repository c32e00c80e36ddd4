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
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/async/task.h"
#include "base/error/error.h"
#include "base/files/fd.h"
#include "drive/basics.h"
#include "drive/eject.h"
#include "drive/follow.h"
#include "drive/journal_report.h"
#include "drive/record.h"
#include "drive/shown.h"
#include "drive/status_file.h"
#include "drive/volumes.h"

namespace kest::compute::v1 {
class DriveResponse;
}

namespace ksd::drive {

struct Retirement;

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

  // The volumes (volume_pass.cpp). Rebuilds `volumes` to follow `record`: one a record
  // entry in its order; a known id keeps its run-time state and takes its new point, a
  // new id starts "starting", a dropped one ends its live mount.
  void sync_volumes(const Record& record);
  // One pass over volume `index`, entry `index` of `record`: it waits, is mounted, has
  // its mount adopted or probed, is forced off and mounted again, or has its wanted
  // change carried out or is parked.
  kest::async::Task<kest::Result<>> step_volume(size_t index, Record record);
  // Mounts volume `index` with its entry (mount.cpp), one mount of the drive at a time;
  // every failure is left as the volume's state and message with a retry 30 s ahead.
  kest::async::Task<kest::Result<>> mount(size_t index, VolumeRecord entry);
  // Forces a dead mount of volume `index` off and counts the stop; mounts it again at
  // once unless it stopped too often.
  kest::async::Task<kest::Result<>> restart(size_t index, VolumeRecord entry);
  // Adopts the volume's mount as live: its mark written, its generation raised, a new
  // follow subscription, its shown state refreshed.
  kest::Result<> live(size_t index, std::string_view id);
  // The change of a live volume's Spaces to the pending record's entry, or its parking
  // (spaces.cpp), once nothing uses it.
  kest::async::Task<kest::Result<>> change(size_t index);
  // The host tool's inspection of a volume's journal.
  kest::async::Task<kest::Result<Inspection>> inspect(std::string id) const;
  // Whether no volume of `record` holds anything only on this computer; otherwise the
  // held files are counted into `blocking_files`.
  kest::async::Task<bool> unheld(Record record);

  // The shown view (shown_view.cpp). Sets the drive's own state word and message,
  // logging "Kest drive <word>: <message>" when either changes.
  void set(std::string_view word, std::string message);
  // The shown view of the drive as it stands.
  Shown shown() const;
  // Publishes the shown view in SHOWN when it changed (readers are woken only then);
  // true when it did.
  bool share();
  // Recomposes a live volume's message and sets it "mounted".
  void show(size_t index);
  // Why a wanted change of a live volume waits (0 to 4): its change backed off, its
  // hold note set, shown again.
  void hold(size_t index, int reason);
  // Counts an unexpected stop and ends the live mount: true when the volume may mount
  // again at once, false after three stops in 5 minutes (retry in 5 minutes).
  bool stopped(size_t index);
  // Whether the pending record wants volume `id` changed.
  bool change_wanted(std::string_view id) const;
  // Where a volume's held files are, for the user.
  std::string whereabouts(const Record& record, const VolumeRecord& volume,
                          const std::optional<std::string>& example) const;
  // Wanted changes (wanted.cpp). The pending record's form when it wants another one
  // than `current`: another `per_space`, or a per-Space drive in another place.
  std::optional<bool> switch_wanted(const Record& current) const;

  // The change of form (form_switch.cpp), once a pass with a copy of the current record:
  // none while no change is wanted, or while one waits for the volumes to be idle, for
  // no working tree on the drive, for a sign-in and for its back-off (the live volumes
  // then show why); otherwise the attempt was made and its result ends the pass.
  kest::async::Task<std::optional<kest::Result<>>> switch_form(Record current);
  // Carries the change out: every volume ejected, the old journals removed and the
  // pending record stored without sign-ins. False when something held it back, with
  // `switch_error` saying why where it is not the waiting text's own.
  kest::async::Task<kest::Result<bool>> switch_now();
  // Whether nothing held or kept only on this computer stops the change: the volumes of
  // `held`, whose journals it would remove, are inspected (`unheld`).
  kest::async::Task<kest::Result<bool>> held_files(Record held);
  // Why a wanted change to the form `target` waits, as the live volumes show it.
  std::string switch_waiting(bool target) const;

  // Retired journals (retired.cpp). Inspects each volume's journal and removes them all,
  // dropping each volume from drive.json, unless one holds changes or kept files that
  // `confirmation` does not name. Fails when storing the record fails or it went, or when
  // stopped while it waits.
  kest::async::Task<kest::Result<Retirement>> remove_journals(std::optional<std::string> confirmation);
  // The Spaces whose kept files the inspection counts, by the volume's folder names.
  std::vector<std::string> spaces_of(const VolumeRecord& volume, const Inspection& inspection) const;

  // Decision requests (decisions.cpp). One pass over <support>/drive/decisions: each
  // request is handed to its live volume's follow stream (again after 10 s while the
  // volume still shows it) and deleted once a fresh status shows it took effect, or at
  // once when nothing can use it; a file that does not read is deleted unsent.
  void decide();

  // The status file (status_file.cpp). The drive's status as status.json shows it, the
  // sign-in token kept out of every message.
  status_file::Status status() const;
  // Writes status.json when its content changed or the last write is 5 s old.
  kest::Result<> publish();
  // Whether the status file the previous daemon left says the drive was in use.
  bool went_unejected() const;

  // The sign-in and the wanted record (signin.cpp). Keeps the answer's sign-in (one
  // lasting under ten minutes fails and changes nothing) and makes `pending` the record
  // it wants, unless that is the current drive.
  kest::Result<> answer(const kest::compute::v1::DriveResponse& response);
  // Applies at once what of `pending` touches no mounted volume; `waiting` is rebuilt.
  kest::Result<> apply_unmounted();
  // Hands the latest sign-in to each unparked volume that lacks it ("--configure" or
  // "--refresh"); stores the very first record. Failures go to undeliverable().
  kest::async::Task<void> deliver();
  // A failed hand-over: the delivery backs off, and the text is logged and kept.
  void undeliverable(const kest::Error& error);

  // The drive task's pass (task.cpp): asks the gateway when due, applies the answer,
  // delivers the sign-in, checks the record and the mount folders and steps every
  // volume. Fails only when a change of form fails.
  kest::async::Task<kest::Result<>> step();
  // The ask step: the gateway's Drive call when it is due on the registered link.
  kest::async::Task<void> ask();
  // Ejecting (eject.cpp). Ejects every volume of the record at once, awaits the closes
  // the host tool confirms within `tools.answer`, and records each ejected volume as
  // unmounted and, for a restart (`restarting`), "ejected" with the restart's message (a
  // sign-out sets its own); one result per volume, in order. Never fails as a whole.
  kest::async::Task<EjectResults> eject_all(bool restarting = true);
  // The wait for ejected volumes to close: each whose close is awaited is followed
  // until the host tool reports it closed after `started` and the mount table no longer
  // shows `resources[i]` (it becomes Ejected::Closed), polling every 100 ms for up to
  // `tools.answer`.
  kest::async::Task<void> closings(EjectResults& results, const std::vector<std::string>& resources,
                                   std::chrono::system_clock::time_point started);
  // The sign-out (sign_out.cpp): waits until the mounted volumes uploaded what they can,
  // printing Left lines on standard output, then ejects, again every 2 s while a volume
  // is busy. A busy error carries EBUSY.
  kest::async::Task<kest::Result<>> sign_out();
  // The retirement's drive check: mounted volumes settled, every volume ejected, the
  // retired journals removed behind `confirmation`; the reason it stops at, if any.
  kest::async::Task<kest::Result<RetireCheck>> retirable(std::optional<std::string> confirmation);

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
  std::vector<Volume> volumes;  // one a volume of `record`, in its order
  Followers followers;
  std::string_view state = "starting";
  std::string message;
  // Decision request files (full paths) and when each was last handed to the follow
  // stream.
  std::map<std::string, Instant> asked;
  // The last status written to status.json, and when.
  std::optional<std::pair<status_file::Status, Instant>> published;
  Backoff call_backoff;
  Backoff deliver_backoff;
  Backoff switch_backoff;
  std::optional<std::pair<uint64_t, Instant>> last_call;
  bool guard = false;  // KEST_DELETE_GUARD is exactly "1"

 private:
  Drive() = default;
};

}  // namespace ksd::drive
