// EngineMount: the drive file system's owner of one open drive engine. It opens the
// engine (a network drive, or the test fixture), keeps the mount handle and the root
// inode, and offers one method a ksfs_ call: arguments in, records gathered from the
// call's callback, a nonzero status out as a POSIX error number. It decides nothing about
// file-system behaviour.
//
// Shared through std::shared_ptr by the volume and every block queued for it; the handle
// is freed when the last reference goes, never under a running call. Instance methods
// block the calling thread until the engine has finished and may run concurrently on one
// object; call them on the engine queue (through run) or the volume's metadata queue,
// never on a runtime worker (the call interface answers EIO there).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/async/task.h"
#include "base/error/expected.h"
#include "drive_configuration.h"
#include "drive_records.h"
#include "ksfs.h"
#include "platform/dispatch/queue.h"

namespace kest_drive {

// A value or a POSIX error number.
template <class T = void>
using EngineResult = kest::expected<T, int>;

// The POSIX error an engine status stands for: the status itself when it is an error
// number of this system, EIO for anything else (0 is not an error and gives EIO too).
int engine_error(int32_t status);
// Success for 0, otherwise engine_error(status).
EngineResult<> engine_status(int32_t status);

class EngineMount : public std::enable_shared_from_this<EngineMount> {
 public:
  struct Entry {
    std::string name;
    KsfsAttr attributes{};
  };
  // kind 1: an entry of folder `ino` named `name` changed; 2: item `ino` changed (no
  // name); 3: anything may have changed (ino 0, no name).
  struct Change {
    uint32_t kind = 0;
    uint64_t ino = 0;
    std::string name;
    friend bool operator==(const Change&, const Change&) = default;
  };
  struct DeleteHold {
    int64_t id = 0;
    std::string repository;
    uint64_t files = 0;
    uint64_t bytes = 0;
    bool restoring = false;
    friend bool operator==(const DeleteHold&, const DeleteHold&) = default;
  };
  struct DeleteHolds {
    uint64_t files = 0;
    uint64_t waiting = 0;
    std::vector<DeleteHold> holds;
  };
  struct KeptFiles {
    uint64_t total = 0;
    std::vector<DriveKeptFile> files;
  };
  struct Pending {
    uint64_t count = 0;
    bool failing = false;
    bool update_required = false;
    bool quota_held = false;
  };
  struct Refusals {
    uint64_t count = 0;
    std::optional<std::string> first;
  };

  // Opens a drive's engine in folder `path` on the engine queue and resumes the caller
  // with the new object. The configuration's origin, bindings (as a JSON array), token,
  // share (1.0 when absent) and client key reach the engine with this program's version;
  // the delete guard is asked for only on a writable mount whose configuration sets it.
  // Bindings that cannot be encoded answer EINVAL; a zero status without a handle EIO.
  static kest::async::Task<EngineResult<std::shared_ptr<EngineMount>>> open(
      std::string path, bool read_only, bool plain_read_only_roots, DriveConfiguration configuration);
  // The same, blocking the calling thread (never a runtime worker).
  static EngineResult<std::shared_ptr<EngineMount>> open_now(const std::string& path, bool read_only,
                                                             bool plain_read_only_roots,
                                                             const DriveConfiguration& configuration);
  // Opens the test fixture in folder `path`: an engine without a file service, seeded
  // with "payload.bin". Blocks the calling thread.
  static EngineResult<std::shared_ptr<EngineMount>> open_fixture(const std::string& path, bool read_only);

  // Journal tools on a drive's engine folder, without a mount, on the engine queue; they
  // never fail: a failure is the status (of the trim, or in the record).
  static kest::async::Task<int32_t> trim_journal(std::string path);
  // The counts, size, mount flag, an example path, the kept files by folder and their
  // identity (64 lower-case hexadecimal digits), whatever the status.
  static kest::async::Task<DriveRemoval> inspect_journal(std::string path);
  // Removes the journal as far as `force` allows (with `kept`, the 32 identity bytes the
  // user confirmed); the counts say what stood in the way.
  static kest::async::Task<DriveRemoval> remove_journal(std::string path, DriveRemovalForce force,
                                                        std::optional<std::array<uint8_t, 32>> kept);
  // The same, blocking the calling thread.
  static int32_t trim_journal_now(const std::string& path);
  static DriveRemoval inspect_journal_now(const std::string& path);
  static DriveRemoval remove_journal_now(const std::string& path, DriveRemovalForce force,
                                         const std::optional<std::array<uint8_t, 32>>& kept);

  // Frees the handle (ksfs_mount_destroy). Dropped on a runtime thread, the destroy is
  // handed to the engine queue, since it waits for the engine's own tasks.
  ~EngineMount();
  EngineMount(const EngineMount&) = delete;
  EngineMount& operator=(const EngineMount&) = delete;

  // The handle, for the calls this class does not wrap (ksfs_create, ksfs_remove,
  // ksfs_rename, ksfs_prepare_rename, ksfs_set_share, ksfs_guard_deletes,
  // ksfs_invalidated_since, ksfs_list); never null.
  KsfsMount* pointer() const { return pointer_; }
  // The engine's root inode: the item that becomes the volume's root.
  uint64_t root() const { return root_; }

  // The engine queue: concurrent, one per process, labelled "com.kest.desktop.drive.engine".
  static kest::platform::dispatch::Queue& queue();

  // Runs body(*this) on the engine queue and resumes the calling task with what it
  // returns (or rethrows what it threw). The block holds this object until the body has
  // returned. Adds no ordering or locking of its own.
  template <class F, class R = std::invoke_result_t<F&, EngineMount&>>
  kest::async::Task<R> run(F body) {
    std::function<R()> block = [self = shared_from_this(), body = std::move(body)]() mutable -> R {
      return body(*self);
    };
    return kest::platform::dispatch::run<R>(queue(), std::move(block));
  }

  // Volume-wide.
  EngineResult<KsfsStats> statistics() const;
  // Hands the engine the bearer token for every later request to the file service.
  EngineResult<> refresh(std::string_view token) const;
  // Remote changes in delivery order, waiting up to `waiting` ms for a first one.
  EngineResult<std::vector<Change>> changes(uint32_t waiting_ms) const;
  EngineResult<uint64_t> invalidations_sent() const;
  // Captures every open write and waits until it is published; the remote form then
  // settles held deletions too.
  EngineResult<> sync() const;
  EngineResult<> sync_remote() const;

  // Status, holds and decisions.
  EngineResult<Pending> pending() const;
  // The first refusal's text is absent when the count is 0.
  EngineResult<Refusals> refusals() const;
  // The note on the folder rules that keep files on this computer, if any.
  EngineResult<std::optional<std::string>> rules_note() const;
  EngineResult<DeleteHolds> delete_holds() const;
  // At most `most` kept files, in the engine's order, and how many there are in all.
  EngineResult<KeptFiles> kept_files(uint64_t most) const;
  // Deletes (or with `restore` brings back) the hold with that id and repository; false
  // when no such hold is listed or the answer took no effect.
  EngineResult<bool> decide_deletes(int64_t id, std::string_view repository, bool restore) const;
  // Dismisses the kept file with that id and kept time; false when there is none.
  EngineResult<bool> remove_kept(int64_t id, int64_t kept_ns) const;

  // Items, names and data.
  EngineResult<KsfsAttr> attributes(uint64_t ino) const;
  // What the engine already knows, without asking the file service.
  EngineResult<KsfsAttr> listed_attributes(uint64_t ino) const;
  EngineResult<uint64_t> current_size(uint64_t ino) const;
  // The size and modification time `attributes` answers, without the item's place.
  EngineResult<std::pair<uint64_t, int64_t>> shown_contents(uint64_t ino) const;
  // Without wait, an unfinished listing of the folder answers EINPROGRESS.
  EngineResult<Entry> lookup(uint64_t parent, std::string_view name, bool wait) const;
  // `lookup` without waiting of many names of one folder in one engine call; the answers
  // in the names' order.
  std::vector<EngineResult<Entry>> lookup_all(uint64_t parent, std::span<const std::string> names) const;
  EngineResult<Entry> peek_entry(uint64_t parent, std::string_view name) const;
  EngineResult<std::vector<Entry>> entries(uint64_t ino, bool wait) const;
  // Identities only: size, mtime_ns and mode are zero.
  EngineResult<std::vector<Entry>> names(uint64_t ino, bool wait) const;
  EngineResult<> open(uint64_t ino, bool write, bool refreshing) const;
  EngineResult<> close(uint64_t ino) const;
  EngineResult<> reclaim(uint64_t ino) const;
  // The reader forgets which version of the inode it has shown.
  EngineResult<> show_anew(uint64_t ino) const;
  // At most `length` bytes, fewer at the end of the file.
  EngineResult<std::string> read(uint64_t ino, uint64_t offset, size_t length) const;
  EngineResult<size_t> write(uint64_t ino, uint64_t offset, std::string_view data) const;
  EngineResult<KsfsAttr> set(uint64_t ino, const KsfsSetAttr& request) const;
  EngineResult<std::string> readlink(uint64_t ino) const;
  EngineResult<> prepare_remove(uint64_t parent, std::string_view name, bool directory) const;
  // Extended attributes, names without a namespace prefix; how: 0 set, 1 create only,
  // 2 replace only, 3 remove.
  EngineResult<std::string> xattr(uint64_t ino, std::string_view name) const;
  EngineResult<std::vector<std::string>> xattr_names(uint64_t ino) const;
  EngineResult<> set_xattr(uint64_t ino, std::string_view name, std::string_view value, int32_t how) const;

 private:
  EngineMount(KsfsMount* pointer, uint64_t root) : pointer_(pointer), root_(root) {}
  static EngineResult<std::shared_ptr<EngineMount>> adopt(int32_t status, KsfsMount* pointer, uint64_t root);

  KsfsMount* const pointer_;
  const uint64_t root_;
};

// The "folder count" lines of a journal inspection's kept text: a line counts when it
// splits at single spaces into exactly two pieces, the second a decimal number; a later
// line for the same folder wins; every other line is skipped.
std::map<std::string, uint64_t> kept_by_folder(std::string_view text);

// The name of the running program's build: what the engine sends as the client version.
std::string_view client_version();

}  // namespace kest_drive
