// Fs: the engine of one mounted drive. It holds the options, the store, the served
// layout with its kept-file store, and the open handles; it answers name lookups,
// attribute reads and folder listings over the plan folders, the kept items and the
// published tree, and makes the changes: create, remove, rename, write, truncate and
// attribute changes. Operations are synchronous calls that may block on the store, the
// host and a folder listing: call them from outside the runtime's workers.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <shared_mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/async/notify.h"
#include "base/async/runtime.h"
#include "base/async/task_set.h"
#include "base/async/watch.h"
#include "fs/capture.h"
#include "fs/errno.h"
#include "fs/listings.h"
#include "fs/options.h"
#include "fs/plan.h"
#include "local/local.h"
#include "read/reader.h"
#include "fs/spaces.h"
#include "layout/local_rules.h"
#include "store/store.h"
#include "writeback/writeback.h"

namespace ksfs_mount::fs {

template <class T = void>
using Answer = kest::expected<T, Errno>;

inline kest::unexpected<Errno> refuse(Errno e) { return kest::unexpected<Errno>(e); }

// The attributes of an item as the host is shown them.
struct Attr {
  store::Kind kind;
  uint64_t ino = 0;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  uint32_t mode = 0;
  bool conflicted = false;
  friend bool operator==(const Attr&, const Attr&) = default;
};

// What an attributes read records with the reader and shows.
enum class Showing : uint8_t { Record, Keep, Peek, Current };

// One listing entry: complete attributes (plan folders), or a store item whose
// attributes the attribute pass reads.
struct Listed {
  struct Store {
    store::Kind kind;
    uint64_t ino = 0;
  };
  std::variant<Attr, Store> value;
};
using Listing = std::vector<std::pair<std::string, Listed>>;

// The served layout: the plan, each binding's root inode, the kept-file store and the
// synthetic inodes of the plan folders. Immutable; replaced as a whole by each serve.
struct Mounted {
  Plan plan;
  std::vector<std::optional<uint64_t>> roots;
  std::shared_ptr<ksfs_mount::local::Local> local;
  std::map<size_t, uint64_t> synthetic;

  // The plan folder shown at `ino`.
  std::optional<size_t> dir(uint64_t ino) const;
};

// How a remove or rename may wait: `Wait` lists folders and captures pending writes
// first, `Now` answers `InProgress` where it would have to, and `Prepare` runs every
// check and wait of `Wait` and changes nothing.
enum class ChangeMode : uint8_t { Wait, Now, Prepare };

// Where a kept item lies: its host path, with the mounted state that keeps the kept-file
// store alive while the path is used.
struct KeptAt {
  std::shared_ptr<const Mounted> mounted;
  std::string path;
};

// An attribute change: which of size (1), mode (2) and modification time (4) to set.
struct SetAttr {
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  uint32_t mode = 0;
  uint32_t mask = 0;
};

// The largest file size the engine writes or truncates to: 2^36 - 1 bytes.
inline constexpr uint64_t kMaxFileBytes = 68719476735ull;

class Fs : public std::enable_shared_from_this<Fs> {
 public:
  // Lists a folder from the file service into the store's cache and returns once it
  // is there (or failed).
  using Lister = std::function<Answer<>(uint64_t dir)>;
  // Brings a file's bytes (of the version given, or the current one) into the store so
  // that it can be changed; `empty` when it is about to become empty (nothing fetched).
  using Hydrate = std::function<Answer<>(const std::optional<read::Version>& version, uint64_t ino, bool empty)>;

  // The background tasks of an engine, each started from the engine's `wake`
  // notification. The write-back left empty runs the engine's own over the remote it
  // began with (without a remote, a task that only takes wake-ups); the watch left empty
  // does not run; idle capture, checkpoints and (for a store that defers
  // acknowledgments) group sync left empty run the engine's own.
  struct Background {
    using Start = std::function<kest::async::Task<>(std::shared_ptr<kest::async::Notify> wake)>;
    Start writeback, watch, idle_capture, sync_groups, checkpoints;
    // Told the repositories of each layout served, which the watch then follows; left
    // empty when nothing watches.
    std::function<void(std::set<store::Repository>)> watched;
  };

  // Builds an engine over `store`; nothing is served yet. `serving` is true for a
  // mount that will serve a layout. With a runtime, the background tasks start on it;
  // dropping the engine stops them.
  // `reader` is the mount's read path (hydration, shown versions, folder walks); without
  // one, changes that need a file's bytes answer `Io`. `remote` is the file service the
  // engine's write-back publishes to; it runs on the runtime.
  static std::shared_ptr<Fs> begin(std::shared_ptr<store::Store> store, Options options, Lister lister,
                                   bool serving, kest::async::Runtime* runtime = nullptr, Background background = {},
                                   std::shared_ptr<read::Reader> reader = nullptr,
                                   std::shared_ptr<const writeback::Remote> remote = nullptr);
  // `begin`, then `serve` of the plan.
  static Answer<std::shared_ptr<Fs>> serving(std::shared_ptr<store::Store> store, Options options,
                                             Lister lister, Plan plan, kest::async::Runtime* runtime = nullptr,
                                             Background background = {}, std::shared_ptr<read::Reader> reader = nullptr,
                                             std::shared_ptr<const writeback::Remote> remote = nullptr);
  // Stops the background tasks: an idle capture that failed with an exception is reported
  // on standard error as "idle capture panicked: " and its error; then the list-ahead, the
  // write-back, watch and idle capture, the folder walks, then the group syncs and
  // checkpoints are cancelled. Never throws.
  ~Fs();

  // Installs a new layout: its roots bound, the kept bytes of refused writes outside its
  // repositories settled, and its repositories handed to the watch.
  Answer<> serve(Plan plan);
  std::shared_ptr<const Mounted> mounted() const;
  const Options& options() const { return options_; }
  store::Store& store() { return *store_; }
  // The mount's reader, or none.
  const std::shared_ptr<read::Reader>& reader() const { return reader_; }
  // Tells the reader which version of a file the host was shown; `seen` is the store's
  // invalidation number from before the version was read.
  void tell(uint64_t ino, const std::optional<read::Version>& version, Showing showing,
            std::optional<uint64_t> seen = std::nullopt);

  // Name lookup.
  Answer<Attr> lookup(uint64_t parent, std::string_view name);
  Answer<std::pair<std::string, Attr>> lookup_entry(uint64_t parent, std::string_view name);
  Answer<std::pair<std::string, Attr>> peek_entry(uint64_t parent, std::string_view name);
  Answer<std::pair<std::string, Attr>> find(uint64_t parent, std::string_view name, bool fetch, Showing showing);
  // `find` without fetching of many names of one folder, the store read once for them
  // all; the answers in the names' order.
  std::vector<Answer<std::pair<std::string, Attr>>> find_all(uint64_t parent, std::span<const std::string_view> names,
                                                             Showing showing);

  // Attributes.
  Answer<Attr> attr(uint64_t ino, Showing showing);
  // `attr`, with the store's attributes and local length already read (`read`) after the
  // invalidation number `seen` was taken; read here when none.
  using StoreAttributes = std::pair<store::Attributes, std::optional<uint64_t>>;
  Answer<Attr> attr(uint64_t ino, Showing showing, std::optional<StoreAttributes> read, uint64_t seen);
  Answer<Attr> getattr(uint64_t ino);
  Answer<Attr> peek(uint64_t ino);
  // `seen`: the store's invalidation number from before the attributes were read.
  Answer<Attr> sized(const store::Attributes& attributes, std::optional<uint64_t> local_length, uint64_t ino,
                     Showing showing, std::optional<uint64_t> seen = std::nullopt);
  // The size and time choice of a store file (`sized` of a file).
  Answer<Attr> sized_file(const store::Attributes& attributes, std::optional<uint64_t> local_length, uint64_t ino,
                          Showing showing, Attr attr, std::optional<uint64_t> seen);

  // Directory reading: the entries of a folder, then their attributes.
  Answer<Listing> listing(uint64_t ino, bool nowait);
  Answer<std::vector<std::pair<std::string, Attr>>> attributed(uint64_t ino, const Listing& listing);
  // Makes sure the folder's listing is in the store's cache; `InProgress` when it is
  // not and `nowait` is set.
  Answer<> listed(uint64_t dir, bool nowait);
  // `listed` with waiting, then `list_ahead` of the folder.
  Answer<> list(uint64_t dir);
  // Starts listing the unlisted subfolders of a listed folder in the background, once
  // per folder for the life of the engine; returns at once.
  void list_ahead(uint64_t dir);
  Listings& listings() { return *listings_; }

  // Run-time limits: the write budget given the disk's usage and the bytes held, a new
  // drive share (`Invalid` outside (0, 1]), and the mass-delete guard switched on or off.
  uint64_t budget(const store::Usage& usage, uint64_t held) const;
  uint64_t backlog_ceiling() const { return backlog_ceiling_.load(); }
  uint64_t disk_share() const { return disk_share_.load(); }
  Answer<> set_share(double share);
  // Exact limits in place of the share's: the chunk cache's byte budget (evicting down to
  // it at once), the write backlog ceiling and the disk share in per mille (`Invalid`
  // for a share of 0 or over 1000).
  Answer<> set_limits(uint64_t cache_bytes, uint64_t backlog_bytes, uint64_t disk_per_mille);
  void guard_deletes(bool on);

  // Bindings and positions.
  Answer<std::optional<size_t>> binding_of(const Mounted& mounted, uint64_t ino);
  Answer<std::vector<std::string>> rel_of(const Mounted& mounted, size_t binding, uint64_t ino);
  Answer<std::optional<uint64_t>> view_at(const Mounted& mounted, size_t binding,
                                          std::span<const std::string> path);
  bool read_only_root(uint64_t ino);

  // Kept items: the kept-file store of the served layout (`Stale` before one), where a
  // kept item of a name lies or would lie, and its attributes.
  Answer<std::shared_ptr<const Mounted>> local() const;
  Answer<std::optional<KeptAt>> local_path(uint64_t parent, std::string_view name, bool is_folder);
  Answer<std::optional<KeptAt>> existing_local(uint64_t parent, std::string_view name);
  Answer<std::optional<KeptAt>> local_entry(uint64_t parent, std::string_view name, bool fetch);
  Answer<std::pair<std::string, Attr>> local_entry_attr(const Mounted& mounted, const std::string& path);
  Answer<Attr> local_attr(const Mounted& mounted, const ksfs_mount::local::Attr& host);

  // Create (create.cpp) and the checks every change shares.
  Answer<Attr> create(uint64_t parent, std::string_view name, uint32_t mode);
  Answer<Attr> make(uint64_t parent, std::string_view name, const store::Kind& kind, uint32_t mode);
  Answer<Attr> make_local(const Mounted& mounted, const std::string& path, const store::Kind& kind, uint32_t mode);
  Answer<> no_trash(uint64_t parent, std::string_view name);
  Answer<> writable(uint64_t ino);
  Answer<> changeable(uint64_t parent, std::string_view name);
  // A binding root's ".kestignore" made, replaced or removed there: its space is marked
  // stale (the file's inode recorded) and the rules task woken.
  void touched(uint64_t parent, std::string_view name);

  // Remove (remove.cpp).
  Answer<> remove_file(uint64_t parent, std::string_view name, ChangeMode mode);
  Answer<> remove_directory(uint64_t parent, std::string_view name, ChangeMode mode);
  Answer<> prepare_remove(uint64_t parent, std::string_view name, bool is_folder);
  Answer<> remove_now(uint64_t parent, std::string_view name, bool is_folder);

  // Rename and move (rename.cpp).
  Answer<> move_entry(uint64_t parent, std::string_view name, uint64_t new_parent, std::string_view new_name,
                      ChangeMode mode, bool refuse_existing);
  Answer<> prepare_rename(uint64_t parent, std::string_view name, uint64_t new_parent, std::string_view new_name,
                          bool refuse_existing);

  // Open handles and close (handles.cpp). Store handles count up from 1; a kept handle is
  // the kept-file store's number with bit 62 set.
  Answer<uint64_t> open(uint64_t ino);
  Answer<std::shared_ptr<read::Handle>> handle(uint64_t number);
  std::pair<bool, uint64_t> handed(uint64_t number);
  // The inode of an open handle.
  Answer<uint64_t> ino(uint64_t number);
  std::optional<read::Version> bound(uint64_t ino);
  bool shows_empty(uint64_t number);
  // For the open of a file that shows as empty (handle number `number`): waits, through
  // the reader, until the service's content for it is in the store or the service says
  // it is empty. `Io` when the content stayed not ready; `Again` when the store now
  // shows content that the handle, bound to the empty version, would not serve.
  Answer<> await_empty(uint64_t number);
  Answer<> close(uint64_t number);
  Answer<> release_if_closed(uint64_t ino);
  void backlog_grew();
  // Whether any open store handle is for the inode.
  bool held(uint64_t ino);
  // Captures the inode's pending writes before a change; with `Now` only a probe that
  // answers `InProgress` while it holds uncaptured writes.
  Answer<> captured_at(uint64_t ino, ChangeMode mode);

  // Sync, capture and publish waits (waits.cpp). Deadlines are read on the runtime's
  // clock; waiting needs the runtime the engine began on (without one a wait that would
  // have to wait answers `TimedOut`). Blocking calls.
  // One unit of unpublished work: a namespace change (`intent`) or a captured version.
  struct Pending {
    std::optional<uint64_t> inode;
    uint64_t seq = 0;
    bool intent = false;
  };
  // Which pending work a wait is about: all of it, the namespace changes, or the
  // namespace changes and the captures of one file.
  enum class Picks : uint8_t { All, Changes, File };
  struct Filter {
    Picks picks = Picks::All;
    uint64_t ino = 0;
  };
  Answer<std::vector<Pending>> pending();
  // The newest sequence among all pending work, or among the namespace changes and the
  // captures of `ino`; 0 when none.
  Answer<uint64_t> newest_seq(std::optional<uint64_t> ino);
  Answer<std::optional<uint64_t>> oldest_pending(Filter filter);
  // Waits until the pending work the filter picks up to `target` is gone. With
  // `quota_fails`, a quota hold made after the quota-refusal count was `counter` that
  // stops that work ends the wait with `Quota`.
  Answer<> wait(uint64_t target, Filter filter, bool quota_fails, uint64_t counter,
                kest::async::Clock::steady_time until);
  // Wakes the write-back; with durable sync, waits (60 s, then `Io`) until the service
  // acknowledged the namespace changes made so far.
  Answer<> acknowledge(bool quota_fails);
  // Waits until everything pending now has been published.
  Answer<> published(kest::async::Clock::steady_time until);
  // Waits until no delete hold is being restored.
  Answer<> restored(kest::async::Clock::steady_time until);
  // Volume sync, full remote sync and per-file sync; a refusal left since the last one
  // fails one of each with `Io`.
  Answer<> syncfs(std::chrono::nanoseconds within);
  // Every write made so far durable here without capturing it: with deferred
  // acknowledgments the working copies written since the last group sync and state.db's
  // log are synced, as the group sync does (a crash then captures them again); otherwise
  // `syncfs`.
  Answer<> sync_writes(std::chrono::nanoseconds within);
  Answer<> sync_remote(std::chrono::nanoseconds within);
  Answer<> fsync(uint64_t number, std::chrono::nanoseconds within);
  // Captures every dirty file and makes the store durable.
  Answer<> capture_all();
  // Captures the inode now; true when a new generation was captured.
  Answer<bool> captured(uint64_t ino);
  // Drops the inode's clean working copy when no handle holds it and the store does not
  // defer acknowledgments.
  Answer<> drop_unheld(uint64_t ino);
  // Makes the store durable; `Io` when that fails.
  Answer<> synced();
  // Whether an open handle of the inode has written.
  bool writing(uint64_t ino);
  // The write-back's progress counter, raised after every pass and finished generation.
  kest::async::Watch<uint64_t>& progress() { return *progress_; }
  // The text of the write-back's latest failure; none after a pass that succeeded.
  kest::async::Watch<std::optional<std::string>>& reason() { return *reason_; }
  // The engine's own write-back, when it runs one (it began with a remote and a runtime).
  const std::shared_ptr<writeback::Writeback>& writeback() const { return writeback_; }
  // The store sequences the write-back holds back for the workspace quota.
  std::set<uint64_t> starved();

  // Write and truncate (write.cpp).
  Answer<uint64_t> write(std::span<const uint8_t> bytes, uint64_t number, uint64_t offset);
  Answer<> truncate(uint64_t ino, uint64_t size);
  void rewritten(uint64_t ino, const read::Handle* writer);
  // A binding root's recorded ".kestignore" written or cut: its space is marked stale and
  // the rules task woken; the rules read it once its writes are captured.
  void touched_file(uint64_t ino);
  // Write admission: paces a writer of `n` bytes while the captured but unpublished bytes
  // of other files exceed the backlog limit. Sleeps on the clock of `runtime`; call it
  // from outside the runtime's workers, before the write.
  void pace(kest::async::Runtime& runtime, uint64_t ino, uint64_t n);
  // Replaces the reader's hydration (tests of the hydration rounds).
  void hydrate_with(Hydrate hydrate) { hydrate_ = std::move(hydrate); }

  // Extended attributes of a kept item the kept-file store still holds (xattrs.cpp),
  // under the hand-over lock; none for any other inode, which the store answers.
  std::optional<Answer<std::vector<uint8_t>>> local_xattr(uint64_t ino, std::string_view name);
  std::optional<Answer<std::vector<std::string>>> local_xattr_names(uint64_t ino);
  // No value removes; `how` 1 only if absent, 2 only if present, 0 either.
  std::optional<Answer<>> local_set_xattr(uint64_t ino, std::string_view name,
                                          const std::optional<std::vector<uint8_t>>& value, int how);

  // Attribute changes (setattr.cpp).
  Answer<Attr> setattr(uint64_t ino, const SetAttr& request);
  Answer<> settable(uint64_t ino);
  std::shared_ptr<const Mounted> synthetic(uint64_t ino);

  // Signalled when a write was refused for lack of access or the store lost access;
  // the relayout loop waits on it.
  kest::async::Notify& access_changed() { return *access_changed_; }
  // Wakes the write-back, as a capture does.
  void wake_writeback() { wake_->notify_one(); }

  // Folder rules (rules.cpp). The space of a binding is its local directory name.
  // The space whose root listing reads its rules next, when `ino` is that root.
  std::optional<std::string> waiting_at(uint64_t ino);
  // Puts a space's applied rules in force on its binding and saves them.
  Answer<> apply_rules(const std::string& space, layout::Applied applied);
  // Writes "kestignore.json" with every binding's current kept set.
  Answer<> save_rules();
  // Removes `forget` from a space's kept set and adds `keep`; saved later.
  void change_kept(const std::string& space, const layout::Path& forget, std::optional<layout::Path> keep);
  // The space and path of the named item when its binding's kept set holds it.
  Answer<std::optional<std::pair<std::string, layout::Path>>> kept_at(uint64_t parent, std::string_view name);
  // Forgets the named item's kept path, if it has one.
  Answer<> forget_kept(uint64_t parent, std::string_view name);
  // Records an item made synced while its space's rules are unknown.
  void made_meanwhile(uint64_t parent, std::string_view name);
  // Forgets recorded made items at or below the named item.
  void forget_made(uint64_t parent, std::string_view name);
  // The items in the binding's folder of the kept-file store that only a removed rule
  // kept and that have no synced namesake other than a folder.
  Answer<std::vector<layout::Path>> left_by(const Mounted& mounted, size_t binding, const layout::LocalRules& rules,
                                            std::span<const layout::Rule> removed, local::Local& kept);
  // One turn of the rules task: the queued invalidations mark rule files stale and
  // collect arrivals beside kept names; stale spaces are read, arrivals set aside. The
  // last failure, if any.
  Answer<> rules_turn();
  // `save_rules` under the rules lock.
  Answer<> save_rules_held();
  // For the wait of a change until its space's rules are known (`known_rules`): the
  // space of the binding that holds `ino`, when its rules are pending.
  Answer<std::optional<std::string>> pending_space(uint64_t ino);
  // The end of the wait for a pending space: its first wait (from `now` when none
  // began yet) plus 30 s; none once the space is known.
  std::optional<Spaces::Instant> rules_deadline(const std::string& space, Spaces::Instant now);
  // Waits (`known_rules`) until the rules of the space that holds `parent` are known or
  // the wait ran out; at once without a runtime, for kept parents, or when no space's
  // rules are pending. Call it from outside the runtime's workers and its blocking pool.
  Answer<> await_rules(uint64_t parent);
  // Lists the space's binding root and reads its rules if they are still pending.
  Answer<> seek_rules(const std::string& space);
  // The wait ran out: the space's rules are unknown, and items made meanwhile sync.
  void rules_unknown(const std::string& space);

  // Reads a space's ".kestignore" and applies it; a failure leaves the space stale.
  Answer<> rules_for(const std::string& space);
  // Reads at most `max_bytes` from offset 0 of a store file.
  using RuleReader = std::function<Answer<std::string>(uint64_t ino, uint64_t max_bytes)>;
  // The rule files' reader, and the kept-file store the rules use (the served one unless
  // a test sets another).
  void set_rule_reader(RuleReader reader);
  void set_kept_store(std::shared_ptr<local::Local> kept);
  // Rule files read so far.
  uint64_t rule_reads() const { return rule_reads_.load(); }

  // Setting kept items aside (aside.cpp). A synced item named like a kept item of its
  // folder moves to the first free "name (conflict N).ext", published like a user's move.
  Answer<> aside_arrival(uint64_t parent, std::string_view name, local::Local& kept);
  // `aside_arrival` for every kept item of the binding.
  Answer<> aside_kept(const Mounted& mounted, size_t binding, local::Local& kept);
  // The first free conflict name for the item at `path` (its last component the name)
  // in store folder `parent`; a failing store lookup ends the search with its error.
  Answer<std::string> free_name(uint64_t parent, const layout::Path& path, const layout::LocalRules& rules,
                                const std::string& space, local::Local& kept);

  // A copy of the folder-rules state.
  Spaces spaces() const;
  // Wakes the rules task.
  kest::async::Notify& rules_changed() { return rules_changed_; }

 private:
  // The answer of `find` from one store read of the name taken after invalidation number
  // `seen`; none when the store cannot tell before the folder is listed.
  std::optional<Answer<std::pair<std::string, Attr>>> found_entry(uint64_t parent, std::string_view name,
                                                                  store::Result<store::Store::Attributed> read,
                                                                  Showing showing, uint64_t seen);
  Answer<> read_rules(const std::string& space);
  // `rules_for`, and when the rule file could not be looked up because the root's
  // listing had not come, the root listed from the service and the rules read again; a
  // failure leaves the space stale.
  Answer<> read_listed(const std::string& space);
  // The kind of the item the namespace shows at `path` in the binding, or none.
  std::optional<store::Kind> shown_kind(const Mounted& mounted, size_t binding, const layout::Path& path);
  // Whether the kept-file store holds `path` of the space, and whether as a folder.
  std::optional<bool> kept_folder(const std::string& space, const layout::Path& path);
  // Lays the saved rules onto the plan's bindings and marks their spaces to be read.
  void adopt_rules(Plan& plan);
  // The binding and path of the named item below `parent`, when it lies in one.
  Answer<std::optional<std::pair<size_t, layout::Path>>> item_path(const Mounted& mounted, uint64_t parent,
                                                                   std::string_view name);
  // Installs a copy of the mounted state with `change` applied to the space's rule set.
  void change_rules(const std::string& space, const std::function<void(layout::LocalRules&)>& change);

 private:
  Fs() = default;

  struct Prepared {
    uint64_t size = 0;
    int64_t mtime_ns = 0;
    uint64_t local_writes = 0;
  };
  struct Handles {
    std::mutex mutex;
    std::map<uint64_t, std::shared_ptr<read::Handle>> open;
  };
  struct HandOver {
    std::optional<uint64_t> ino;  // the store inode the kept file became
    bool made = false;            // no target was replaced
    Answer<> result;
  };
  // `NotLocal` from with_local: the inode is not a kept item the kept-file store holds.
  struct NotLocal {};
  template <class T>
  using OnLocal = std::variant<NotLocal, Answer<T>>;
  template <class T, class Op>
  OnLocal<T> with_local(uint64_t ino, Op&& op);

  Answer<std::optional<size_t>> binding_of_kept(const Mounted& mounted, const std::string& path);
  Answer<> synced_move(uint64_t parent, std::string_view name, uint64_t new_parent, std::string_view new_name,
                       ChangeMode mode, bool refuse_existing);
  Answer<> kept_move(const KeptAt& from, const KeptAt& to, ChangeMode mode);
  Answer<> take_over(uint64_t parent, std::string_view name, const KeptAt& from, uint64_t new_parent,
                     std::string_view new_name, ChangeMode mode, bool refuse_existing);
  HandOver hand_over(const Mounted& mounted, const std::string& path, uint64_t ino, uint64_t snapshot,
                     uint64_t new_parent, std::string_view new_name, std::optional<uint64_t> hold);
  Answer<> hydrated(const std::optional<read::Version>& version, uint64_t ino, bool empty);
  void start(kest::async::Runtime& runtime, Background background);
  kest::async::Clock::steady_time wait_deadline(std::chrono::nanoseconds within) const;

  Options options_;
  std::shared_ptr<store::Store> store_;
  Lister lister_;
  std::function<void(std::set<store::Repository>)> watched_;
  bool serving_ = false;
  std::atomic<uint64_t> backlog_ceiling_{0};
  std::atomic<uint64_t> disk_share_{0};
  mutable std::shared_mutex mounted_lock_;
  std::shared_ptr<const Mounted> mounted_;

  std::shared_ptr<Handles> handles_ = std::make_shared<Handles>();
  std::shared_mutex handed_lock_;
  std::map<uint64_t, uint64_t> handed_;
  std::mutex prepared_lock_;
  std::map<uint64_t, Prepared> prepared_hand_overs_;
  std::atomic<uint64_t> local_writes_{0};
  // `last_writes`, shared with the idle-capture task.
  std::shared_ptr<LastWrites> last_writes_ = std::make_shared<LastWrites>();
  std::mutex& idle_lock_ = last_writes_->mutex;
  std::map<uint64_t, kest::async::Clock::steady_time>& idle_ = last_writes_->at;
  Hydrate hydrate_;
  std::shared_ptr<read::Reader> reader_;
  kest::async::Runtime* runtime_ = nullptr;
  std::shared_ptr<Listings> listings_;
  std::mutex ahead_lock_;
  std::set<uint64_t> listing_ahead_;
  std::unique_ptr<kest::async::TaskSet> ahead_tasks_;
  std::atomic<uint64_t> next_handle_{1};
  struct Admission {
    kest::async::Clock::steady_time computed_at;
    std::map<uint64_t, uint64_t> backlog_by_file;
    uint64_t total = 0;  // the sum of backlog_by_file, saturating
    uint64_t limit = 0;
  };
  std::mutex admission_lock_;
  std::optional<Admission> admission_;
  std::atomic<int64_t> write_debt_{0};  // nanoseconds

  // Background tasks, one set each so that they stop in order.
  struct Ended {
    std::mutex mutex;
    std::optional<std::string> panic;
  };
  std::shared_ptr<kest::async::Notify> wake_ = std::make_shared<kest::async::Notify>();
  std::shared_ptr<Ended> idle_capture_ended_ = std::make_shared<Ended>();
  std::unique_ptr<kest::async::TaskSet> writeback_task_, watch_task_, idle_capture_task_, sync_groups_task_,
      checkpoints_task_;
  std::shared_ptr<kest::async::Notify> access_changed_ = std::make_shared<kest::async::Notify>();
  mutable std::mutex spaces_mutex_;
  Spaces spaces_;
  std::mutex rules_lock_;  // one rules reader or kept-set removal at a time
  kest::async::Notify rules_changed_;
  RuleReader rule_reader_;
  std::shared_ptr<local::Local> kept_store_;
  std::atomic<uint64_t> rule_reads_{0};
  // What the waits watch: the runtime they wait on, the write-back's progress counter and
  // its reason; the write-back itself (its starved work), when the engine runs one.
  kest::async::Runtime* waits_runtime_ = nullptr;
  std::shared_ptr<kest::async::Watch<uint64_t>> progress_ = std::make_shared<kest::async::Watch<uint64_t>>(0);
  std::shared_ptr<kest::async::Watch<std::optional<std::string>>> reason_ =
      std::make_shared<kest::async::Watch<std::optional<std::string>>>(std::nullopt);
  std::shared_ptr<writeback::Writeback> writeback_;
  // The invalidations the rules task reads, from the first serve on.
  std::optional<store::Store::Batches::Receiver> rule_batches_;
};

// The modification time shown for a version: the current one while the content is
// the same admission, else the version's own when it has one.
int64_t shown_mtime(const read::Version& version, const store::Attributes& attributes);

// Whether a reader handle is bound to a version of length 0.
bool held_empty(const read::Handle& handle);

// Whether the host lets the item at `path` be removed: its parent folder's owner may
// write and search it, and the folder carries no immutable or append-only flag.
bool removable(const std::string& path);

// The plan folder attributes: a directory of mode 0o555, size and time 0.
Attr folder_attr(uint64_t ino);

}  // namespace ksfs_mount::fs
