// DriveVolume: the volume of one mounted drive, written against the platform/fskit model
// and over one EngineMount. It keeps the volume's state (item table, listings, name
// bookkeeping, counters, lifecycle flags), answers the volume-wide questions and the
// lifecycle, and carries each item operation to the engine: lookups, enumerations,
// attribute reads, reclaims and namespace changes one at a time on the serial `metadata`
// queue (lookups, enumerations and attribute reads on the caller's thread while the queue
// is idle); file data, closes and extended attributes on the engine queue (opens and
// closes on the caller's thread where it may block). Replies are
// called exactly once, from any thread. Errors are POSIX error numbers.
//
// Both adapters derive from DriveVolume and from one fskit operation form; where both
// bases declare the same volume-wide call (statistics aside, which is named apart) the
// compiler asks the adapter to forward it here.
//
// Locks: `statusWrites` before `lock`; `lock` and `attributeOrder` never together; none
// is held across an engine call or a reply.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/encoding/uuid.h"
#include "base/error/error.h"
#include "drive_item.h"
#include "drive_keychain.h"
#include "drive_log.h"
#include "drive_repair.h"
#include "engine_mount/engine_mount.h"
#include "mount_status.h"
#include "base/async/runtime.h"
#include "ksfs.h"
#include "platform/dispatch/queue.h"
#include "platform/fskit/volume.h"

namespace kest_drive {

namespace fskit = kest::platform::fskit;

// The volume icon, shown as a read-only hidden file in the root and never sent to the engine.
inline constexpr uint64_t icon_ino = UINT64_MAX - 2;
inline constexpr uint64_t icon_file_id = UINT64_MAX - 1;
inline constexpr std::string_view icon_name = ".VolumeIcon.icns";
// The root's two attributes answered by the volume itself.
inline constexpr std::string_view finder_info_name = "com.apple.FinderInfo";
inline constexpr std::string_view repair_epoch_name = "com.kest.repair-epoch";

// Where the volume's resources (the icon "KestDrive.icns") live; a build setting.
#ifndef KEST_DRIVE_RESOURCES
#define KEST_DRIVE_RESOURCES ""
#endif

// Background work of an activated volume (the credential refresh and the change polling).
class VolumeTask {
 public:
  virtual ~VolumeTask() = default;
  // Asks the task to end; returns at once.
  virtual void cancel() = 0;
};

// Logs "perf op=<operation> total_us=<µs since `since_ns`>" at debug level (uptime clock).
void took(std::string_view operation, uint64_t since_ns);
// The uptime clock in nanoseconds.
uint64_t uptime_ns();
// `reply` wrapped so that calling it first logs the time since now under `operation`.
template <class... A>
std::function<void(A...)> timed(std::string operation, std::function<void(A...)> reply) {
  uint64_t since = uptime_ns();
  return [operation = std::move(operation), reply = std::move(reply), since](A... args) {
    took(operation, since);
    reply(std::forward<A>(args)...);
  };
}

class DriveVolume : public std::enable_shared_from_this<DriveVolume> {
 public:
  template <class T>
  using Answer = fskit::Answer<T>;
  template <class T>
  using Reply = std::function<void(Answer<T>)>;
  using ErrorReply = fskit::ErrorReply;

  // The key of a name in a folder (exact string, no folding).
  struct NegativeName {
    uint64_t parent = 0;
    std::string name;
    friend bool operator==(const NegativeName&, const NegativeName&) = default;
    friend auto operator<=>(const NegativeName&, const NegativeName&) = default;
  };
  struct NegativeNameHash {
    size_t operator()(const NegativeName& n) const noexcept;
  };
  using NegativeNames = std::unordered_set<NegativeName, NegativeNameHash>;

  // A lookup's or a create's answer.
  struct Named {
    DriveItemRef item;
    fskit::FileName name;
    fskit::ItemAttributes attributes;
    uint64_t parent = 0;
  };
  // A create's answer with the request fields it answered (fskit attribute bits).
  struct Created {
    Named named;
    uint64_t consumed = 0;
  };
  // A set-attributes answer with the request fields it answered.
  struct Changed {
    fskit::ItemAttributes attributes;
    uint64_t consumed = 0;
  };
  struct Renamed {
    fskit::FileName name;
    uint64_t item = 0;
    uint64_t source = 0;
    uint64_t destination = 0;
    // The item the rename replaced, with its attributes from just before.
    struct Replaced {
      uint64_t ino = 0;
      KsfsAttr attributes{};
    };
    std::optional<Replaced> replaced;
  };
  struct Removed {
    uint64_t item = 0;
    uint64_t directory = 0;
    KsfsAttr before{};
  };
  // A read or write: the item's inode and the byte count.
  struct Transfer {
    uint64_t ino = 0;
    uint64_t count = 0;
  };
  struct Link {
    uint64_t ino = 0;
    fskit::FileName contents;
  };
  // One folder listing taken at the start of an enumeration.
  struct Listing {
    uint64_t directory = 0;
    std::vector<EngineMount::Entry> entries;
    uint64_t used = 0;
  };
  enum class MissingNamePurge { off, revoke, invalidate };

  struct Setup {
    std::shared_ptr<EngineMount> backend;
    bool read_only = false;
    kest::encoding::Uuid configuration_id;
    std::string name;
    double share = 1.0;
    bool guarded = false;
    // The icon bytes (see icon_bytes).
    std::string icon;
    // The mailbox of this drive's records.
    DriveKeychain keychain;
    // Whether the root shows the icon file: a drive does, a working tree does not.
    bool icon_shown = true;
  };

  // The contents of "KestDrive.icns" in `resources`: ENOENT when missing, the read error
  // when it cannot be read.
  static kest::Result<std::string> icon_bytes(const std::string& resources = KEST_DRIVE_RESOURCES);

  explicit DriveVolume(Setup setup);
  virtual ~DriveVolume();
  DriveVolume(const DriveVolume&) = delete;
  DriveVolume& operator=(const DriveVolume&) = delete;

  // Volume-wide answers.
  uint32_t maximum_link_count() const { return 1; }
  virtual uint32_t maximum_name_length() const { return 255; }
  virtual bool restricts_ownership_changes() const { return true; }
  bool truncates_long_names() const { return false; }
  virtual uint64_t maximum_file_size() const;
  virtual uint64_t maximum_xattr_size() const { return 65536; }
  // Whether the kernel is asked for a read-only mount: `read_only` here.
  virtual bool kernel_read_only() const { return read_only; }
  fskit::Capabilities supported_volume_capabilities() const;
  // The engine folder's usage; only the type name and io size when it cannot be read.
  fskit::Statistics volume_statistics() const;

  // Lifecycle.
  virtual void mount(ErrorReply reply);
  virtual void unmount(std::function<void()> reply);
  virtual void synchronize(uint32_t flags, ErrorReply reply);
  virtual void deactivate(fskit::DeactivateOptions options, ErrorReply reply);
  // SIGTERM: marks the volume stopping and posts "<prefix>.stopping.<UUID>".
  void stop();

  // The item table.
  // The table's item for the inode, made when there is none.
  virtual DriveItemRef item(uint64_t ino, uint32_t kind);
  // Tells the engine the kernel forgot the item, then drops it from the table.
  virtual Answer<void> forget(const DriveItemRef& item);
  // The host's reclaim: forgets every item but the root on the metadata queue.
  virtual void reclaim(fskit::ItemRef item, ErrorReply reply);

  // Lookup and enumeration.
  void look_up(const fskit::FileName& name, fskit::ItemRef directory, Reply<Named> reply);
  // `look_up` of many names of one folder, the engine asked once for them all; the
  // answers in the names' order.
  void look_up_all(std::vector<fskit::FileName> names, fskit::ItemRef directory,
                   std::function<void(std::vector<Answer<Named>>)> reply);
  // `attributes` asks for attributes with each entry; `packer` stays valid until the reply.
  // The reply carries the verifier to hand back on the next call.
  void enumerate(fskit::ItemRef directory, fskit::DirectoryCookie cookie, fskit::DirectoryVerifier verifier,
                 bool attributes, fskit::DirectoryEntryPacker& packer, Reply<fskit::DirectoryVerifier> reply);
  // Hooks around a successful engine lookup, with the name the host asked for.
  virtual std::optional<uint64_t> lookup_mark() { return std::nullopt; }
  virtual void naming(uint64_t ino, uint64_t parent, const std::string& name) {}
  virtual void looked_up(uint64_t ino, uint64_t parent, const std::string& name, std::optional<uint64_t> mark) {}

  // Attributes.
  // The engine's attributes of the inode (made up for the icon).
  Answer<KsfsAttr> item_attributes(uint64_t ino) const;
  fskit::ItemAttributes attributes(const KsfsAttr& attr) const;
  // The answer attributes after a change: EIO (logged) when they cannot be read.
  Answer<fskit::ItemAttributes> mutation_attributes(uint64_t ino);
  void attributes(fskit::ItemRef item, Reply<fskit::ItemAttributes> reply);

  // Extended attributes (names without a namespace prefix).
  void xattr(const fskit::FileName& name, fskit::ItemRef item, Reply<std::string> reply);
  // A missing value comes with the remove policy.
  void set_xattr(const fskit::FileName& name, std::optional<std::string> value, fskit::ItemRef item,
                 fskit::SetXattrPolicy policy, ErrorReply reply);
  void xattr_names(fskit::ItemRef item, Reply<std::vector<fskit::FileName>> reply);

  // File data. `buffer` stays valid until the reply; a short read answers its real count.
  void read_bytes(fskit::ItemRef item, int64_t offset, int64_t length, std::span<char> buffer,
                  Reply<Transfer> reply);
  void write_bytes(std::string data, fskit::ItemRef item, int64_t offset, Reply<Transfer> reply);
  // A read answered at once, with no copy, from slices of verified chunk files the
  // engine maps (the same bytes read_bytes would give); none where read_bytes must answer.
  std::optional<fskit::HeldBytes> held_file_bytes(const fskit::ItemRef& item, uint64_t offset, uint64_t length) const;
  // The version of a file's contents the engine shows: its size and modification time
  // as the kernel is shown them. None for folders, the icon, or when they cannot be read.
  // Blocks on an engine call; never under `lock`.
  std::optional<std::string> shown_contents_version(const fskit::ItemRef& item) const;
  // The last close of the file: the engine captures its writes. A failure is kept for
  // the next synchronize and logged; `done` is always called.
  void close_handle(uint64_t ino, std::function<void()> done);

  // Namespace changes.
  void set_attributes(fskit::SetAttributesRequest request, fskit::ItemRef item, Reply<Changed> reply);
  void create(const fskit::FileName& name, fskit::ItemType type, fskit::ItemRef directory,
              fskit::SetAttributesRequest attributes, Reply<Created> reply);
  void create_symbolic_link(const fskit::FileName& name, fskit::ItemRef directory, const fskit::FileName& contents,
                            Reply<Named> reply);
  void read_symbolic_link(fskit::ItemRef item, Reply<Link> reply);
  void rename(fskit::ItemRef item, fskit::ItemRef source_directory, const fskit::FileName& source_name,
              const fskit::FileName& destination_name, fskit::ItemRef destination_directory,
              fskit::ItemRef over_item, Reply<Renamed> reply);
  void remove(fskit::ItemRef item, const fskit::FileName& name, fskit::ItemRef directory, Reply<Removed> reply);

  // Names compared as the engine compares them (case and normalisation insensitive);
  // false when either is not UTF-8.
  static bool same_name(std::string_view a, std::string_view b);

  // Activation, status, remote changes and repair requests (defined beside their tasks).
  // Starts the volume's tasks and makes it the active volume.
  virtual void activate();
  // One batch of remote changes; overrides call this first.
  virtual void remote_changes(const std::vector<EngineMount::Change>& changes);
  // Lets the kernel forget names once answered missing in these folders (base: nothing).
  virtual void purge_missing_names(const std::set<uint64_t>& folders) {}
  // Records the end of the mount in the drive's status record.
  kest::Result<void> save_end(const kest::encoding::Uuid& id);
  // Repair requests, read and changed on the metadata queue (want_refresh from any thread).
  void want_refresh(const std::string& name, uint64_t folder, bool size);
  std::optional<DriveRepairRequest> refresh_out(const std::string& name, uint64_t folder);
  bool refresh_is_out(const kest::encoding::Uuid& id);

  // ---- the volume's tasks, its status record and repair passes (volume_tasks.h) ----
  // The runtime the two tasks of an activated volume run on, whose clock paces them;
  // none: the process's one (volume_task_runtime). Set before activate.
  kest::async::Runtime* task_runtime = nullptr;
  // One repair pass after a batch of remote changes (also an empty one); the number of
  // open and wanted repair requests.
  kest::async::Task<kest::Result<size_t>> refresh_repairs(std::vector<EngineMount::Change> batch,
                                                          kest::encoding::Uuid id);
  // Whether the published repair list would stay within its bound with `request` added.
  // On the metadata queue.
  bool fits(const DriveRepairRequest& request);
  // Applies the host's answers that still match a pending hold or a listed kept file;
  // whether any took effect.
  kest::async::Task<kest::Result<bool>> apply_decisions(EngineMount::DeleteHolds holds, EngineMount::KeptFiles kept,
                                                        kest::encoding::Uuid id);
  // The status of a polling pass: saved unless the volume is closed. Blocks on the mailbox.
  kest::Result<void> write_status(const StatusSnapshot& snapshot, uint64_t repairs);

  // Runs `block` on the metadata queue and answers its result to `done` from there.
  template <class T>
  void on_metadata(std::function<T()> block, std::function<void(T)> done) {
    on_metadata_queue([block = std::move(block), done = std::move(done)] { done(block()); });
  }
  // Runs `block` on the metadata queue, holding the volume until it has run; the hold is
  // let go on the engine queue, so the volume never ends on its own metadata queue. The
  // blocks waiting or running there share one hold, let go when the last of them ends, so
  // that a busy queue sends no hop to the engine queue a block.
  // Work for the metadata queue goes through here.
  void on_metadata_queue(std::function<void()> block);
  // `on_metadata_queue`, but when the queue is idle the block runs at once on the calling
  // thread, still as the queue's one block (others wait for it); the caller holds the
  // volume meanwhile. Spares the hop to the queue's thread for the host's lookups,
  // listings, attribute reads and namespace changes.
  void on_metadata_here(std::function<void()> block);

  // The state. `lock` guards close_error, items, the four flags and the seven counters;
  // the name and listing collections live on the metadata queue.
  const std::string icon;
  const bool icon_shown;
  std::optional<int> close_error;  // lock
  const std::shared_ptr<EngineMount> backend;
  const bool read_only;
  // Drained by the destructor.
  std::unique_ptr<kest::platform::dispatch::Queue> metadata;
  // The hold of the blocks handed to `metadata` and not ended yet (see on_metadata_queue).
  std::mutex metadata_hold_lock;
  size_t metadata_pending = 0;                     // metadata_hold_lock
  std::shared_ptr<DriveVolume> metadata_hold;      // metadata_hold_lock
  mutable std::mutex attribute_order;
  std::unordered_map<uint64_t, Listing> listings;  // metadata
  uint64_t listing_uses = 0;                       // metadata
  const kest::encoding::Uuid configuration_id;
  const std::string name;
  const double share;
  const bool guarded;
  const DriveKeychain keychain;
  std::unique_ptr<VolumeTask> credential_refresh;  // lock
  std::unique_ptr<VolumeTask> invalidation_task;   // lock
  const DriveItemRef root;
  mutable std::mutex lock;
  std::unordered_map<uint64_t, DriveItemRef> items;  // lock
  bool active = false;                               // lock
  bool ending = false;                               // lock
  bool closed = false;                               // lock
  bool stopping = false;                             // lock
  std::mutex status_writes;
  uint64_t lookups = 0;            // lock
  uint64_t misses = 0;             // lock
  uint64_t sidecar_misses = 0;     // lock
  uint64_t syncs = 0;              // lock
  uint64_t writes = 0;             // lock
  uint64_t written_bytes = 0;      // lock
  uint64_t write_nanoseconds = 0;  // lock
  kest::encoding::Uuid repair_epoch;  // lock
  NegativeNames negative_names;                                        // metadata
  std::unordered_map<uint64_t, std::pair<uint64_t, std::string>> directory_parents;  // metadata
  std::map<NegativeName, DriveRepairRequest> repair_requests;          // metadata
  std::optional<std::set<kest::encoding::Uuid>> repair_published;      // metadata
  NegativeNames repair_attempted;                                      // metadata
  NegativeNames repair_needs_rescan;                                   // metadata
  bool repair_scan = false;                                            // metadata
  std::map<NegativeName, bool> refresh_wanted;                         // metadata
  std::map<NegativeName, DriveRepairRequest> refresh_requests;         // metadata
  NegativeNames fresh_negatives;                                       // metadata
  std::unordered_set<uint64_t> directories_placed;                     // metadata
  const MissingNamePurge missing_name_purge;

 protected:
  // Runs `call` on the engine queue; on success `then` runs on the metadata queue, on
  // failure `failed` gets the error (on the engine queue).
  void prepared(std::function<EngineResult<>(EngineMount&)> call, std::function<void(int)> failed,
                std::function<void()> then);
  // Records where a folder is shown.
  void place(uint64_t directory, uint64_t parent, const std::string& name);
  // Bookkeeping after this volume made `name` appear in `parent`.
  void made_here(const std::string& name, uint64_t parent, std::optional<uint64_t> directory);
  // Runs `block` on the engine queue (the volume's stand-in for a new task there).
  void on_engine(std::function<void()> block);
  // Runs `block` at once on the calling thread when that thread may block on the engine
  // (it is no async runtime's), else on the engine queue. Spares the host's opens,
  // closes and extended-attribute reads the hop to the queue's thread and back.
  void on_engine_here(std::function<void()> block);

 private:
  void look_up(std::string name, uint64_t parent, int tries, Reply<Named> reply);
  // The bookkeeping and answer of an engine lookup, `mark` taken before it.
  void looked_up_one(std::string name, uint64_t parent, int tries, std::optional<uint64_t> mark,
                     EngineResult<EngineMount::Entry> entry, const fskit::ItemAttributes& found_attributes,
                     Reply<Named> reply);
  void enumerate(uint64_t directory, fskit::DirectoryCookie cookie, fskit::DirectoryVerifier verifier,
                 bool attributes, fskit::DirectoryEntryPacker* packer, int tries,
                 Reply<fskit::DirectoryVerifier> reply);
  void rename(DriveItemRef item, uint64_t source, std::string source_name, uint64_t destination,
              std::string destination_name, DriveItemRef over, int tries, Reply<Renamed> reply);
  void remove(DriveItemRef item, std::string name, uint64_t directory, int tries, Reply<Removed> reply);
  KsfsAttr icon_attributes(const KsfsAttr& root_attributes) const;
  void log(LogLevel level, const std::string& line) const;
};

}  // namespace kest_drive
