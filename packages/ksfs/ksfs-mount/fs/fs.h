// Fs: the engine of one mounted drive. It holds the options, the store and the served
// layout, and answers name lookups, attribute reads and folder listings over the plan
// folders and the published tree. Operations are synchronous calls that may block on
// the store and on a folder listing: call them from outside the runtime's workers.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/async/notify.h"
#include "fs/errno.h"
#include "fs/options.h"
#include "fs/plan.h"
#include "fs/spaces.h"
#include "layout/local_rules.h"
#include "local/local.h"
#include "store/store.h"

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

// The served layout: the plan, each binding's root inode, and the synthetic inodes
// of the plan folders. Immutable; replaced as a whole by each serve.
struct Mounted {
  Plan plan;
  std::vector<std::optional<uint64_t>> roots;
  std::map<size_t, uint64_t> synthetic;

  // The plan folder shown at `ino`.
  std::optional<size_t> dir(uint64_t ino) const;
};

class Fs {
 public:
  // Lists a folder from the file service into the store's cache and returns once it
  // is there (or failed).
  using Lister = std::function<Answer<>(uint64_t dir)>;

  // Builds an engine over `store`; nothing is served yet. `serving` is true for a
  // mount that will serve a layout.
  static std::shared_ptr<Fs> begin(std::shared_ptr<store::Store> store, Options options, Lister lister,
                                   bool serving);
  // `begin`, then `serve` of the plan.
  static Answer<std::shared_ptr<Fs>> serving(std::shared_ptr<store::Store> store, Options options,
                                             Lister lister, Plan plan);

  // Installs a new layout.
  Answer<> serve(Plan plan);
  std::shared_ptr<const Mounted> mounted() const;
  const Options& options() const { return options_; }
  store::Store& store() { return *store_; }

  // Name lookup.
  Answer<Attr> lookup(uint64_t parent, std::string_view name);
  Answer<std::pair<std::string, Attr>> lookup_entry(uint64_t parent, std::string_view name);
  Answer<std::pair<std::string, Attr>> peek_entry(uint64_t parent, std::string_view name);
  Answer<std::pair<std::string, Attr>> find(uint64_t parent, std::string_view name, bool fetch, Showing showing);

  // Attributes.
  Answer<Attr> attr(uint64_t ino, Showing showing);
  Answer<Attr> getattr(uint64_t ino);
  Answer<Attr> peek(uint64_t ino);
  Answer<Attr> sized(const store::Attributes& attributes, std::optional<uint64_t> local_length, uint64_t ino,
                     Showing showing);

  // Directory reading: the entries of a folder, then their attributes.
  Answer<Listing> listing(uint64_t ino, bool nowait);
  Answer<std::vector<std::pair<std::string, Attr>>> attributed(uint64_t ino, const Listing& listing);
  // Makes sure the folder's listing is in the store's cache; `InProgress` when it is
  // not and `nowait` is set.
  Answer<> listed(uint64_t dir, bool nowait);

  // Run-time limits: the write budget given the disk's usage and the bytes held, a new
  // drive share (`Invalid` outside (0, 1]), and the mass-delete guard switched on or off.
  uint64_t budget(const store::Usage& usage, uint64_t held) const;
  uint64_t backlog_ceiling() const { return backlog_ceiling_.load(); }
  uint64_t disk_share() const { return disk_share_.load(); }
  Answer<> set_share(double share);
  void guard_deletes(bool on);

  // Bindings and positions.
  Answer<std::optional<size_t>> binding_of(const Mounted& mounted, uint64_t ino);
  Answer<std::vector<std::string>> rel_of(const Mounted& mounted, size_t binding, uint64_t ino);
  Answer<std::optional<uint64_t>> view_at(const Mounted& mounted, size_t binding,
                                          std::span<const std::string> path);
  bool read_only_root(uint64_t ino);

  // Signalled when a write was refused for lack of access or the store lost access;
  // the relayout loop waits on it.
  kest::async::Notify& access_changed() { return access_changed_; }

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
  // Lists the space's binding root and reads its rules if they are still pending.
  Answer<> seek_rules(const std::string& space);
  // The wait ran out: the space's rules are unknown, and items made meanwhile sync.
  void rules_unknown(const std::string& space);

  // Reads a space's ".kestignore" and applies it; a failure leaves the space stale.
  Answer<> rules_for(const std::string& space);
  // Reads at most `max_bytes` from offset 0 of a store file.
  using RuleReader = std::function<Answer<std::string>(uint64_t ino, uint64_t max_bytes)>;
  // The rule files' reader and the kept-file store the rules use.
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
  Answer<> read_rules(const std::string& space);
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

  Options options_;
  std::shared_ptr<store::Store> store_;
  Lister lister_;
  bool serving_ = false;
  std::atomic<uint64_t> backlog_ceiling_{0};
  std::atomic<uint64_t> disk_share_{0};
  mutable std::shared_mutex mounted_lock_;
  std::shared_ptr<const Mounted> mounted_;
  kest::async::Notify access_changed_;
  mutable std::mutex spaces_mutex_;
  Spaces spaces_;
  std::mutex rules_lock_;  // one rules reader or kept-set removal at a time
  kest::async::Notify rules_changed_;
  RuleReader rule_reader_;
  std::shared_ptr<local::Local> kept_store_;
  std::atomic<uint64_t> rule_reads_{0};
  // The invalidations the rules task reads, from the first serve on.
  std::optional<store::Store::Batches::Receiver> rule_batches_;
};

// The plan folder attributes: a directory of mode 0o555, size and time 0.
Attr folder_attr(uint64_t ino);

}  // namespace ksfs_mount::fs
