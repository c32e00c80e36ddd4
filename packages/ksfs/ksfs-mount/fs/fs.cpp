/*
 * Answers name lookups, attributes and folder listings for a tree joined from three sources: the
 * layout's own folders, the store, and kept items on the host. serve() builds a new Mounted beside
 * the current one and swaps it in under a lock; readers hold a shared snapshot, so a new layout
 * does not pull the old one from under a running call. Requests try the layout first, then the
 * kept bit of the inode, then the store, which may need the folder listed before it can tell.
 * Sizes given to the host can be recorded in the reader, so that later answers agree with them.
 */
#include "fs/fs.h"

#include "fs/engine_support.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "ksfs-format/name/name.h"

namespace ksfs_mount::fs {


// A layout folder has no stored record: size and mtime are 0, and the mode has no write bits
// because changes in it are refused.
Attr folder_attr(uint64_t ino) { return Attr{store::Kind::directory(), ino, 0, 0, 0555, false}; }

// Gives the plan's index of a layout folder. nullopt means the inode belongs to a binding, a kept
// item or nothing at all, and callers go on to those sources.
std::optional<size_t> Mounted::dir(uint64_t ino) const {
  for (const auto& [index, synthetic_ino] : synthetic)
    if (synthetic_ino == ino) return index;
  return std::nullopt;
}

std::shared_ptr<Fs> Fs::begin(std::shared_ptr<store::Store> store, Options options, Lister lister, bool serving,
                              kest::async::Runtime* runtime, Background background,
                              std::shared_ptr<read::Reader> reader,
                              std::shared_ptr<const writeback::Remote> remote) {
  std::shared_ptr<Fs> fs(new Fs());
  // The guard is used only where acknowledgements do not wait for the service.
  store->guard_deletes(options.delete_guard && !options.durable_sync ? options.delete_guard : std::nullopt);
  // Copied out before `options` is moved, and held apart from options_ because set_share() and
  // set_limits() change them while the engine runs.
  fs->backlog_ceiling_ = options.backlog_bytes;
  fs->disk_share_ = options.disk_share;
  fs->options_ = std::move(options);
  fs->store_ = std::move(store);
  fs->lister_ = std::move(lister);
  fs->serving_ = serving;
  fs->watched_ = background.watched;
  fs->reader_ = std::move(reader);
  fs->runtime_ = runtime;
  fs->listings_ = std::make_shared<Listings>(fs->store_, fs->lister_);
  if (runtime && remote)
    fs->writeback_ = std::make_shared<writeback::Writeback>(fs->store_, std::move(remote), runtime->clock());
  // Folder walks give way while the write-back's uploads are busy.
  if (fs->reader_ && fs->writeback_)
    fs->reader_->walk_folders([slots = fs->writeback_->slots] { return slots->busy(); });
  // Without a runtime this stays null, and list_ahead() then does nothing.
  if (runtime) fs->ahead_tasks_ = std::make_unique<kest::async::TaskSet>(runtime->make_strand());
  // Comes last, so that the background work starts on an engine whose store, reader, listings and
  // write-back are already set.
  if (runtime) fs->start(*runtime, std::move(background));
  return fs;
}

Answer<std::shared_ptr<Fs>> Fs::serving(std::shared_ptr<store::Store> store, Options options, Lister lister,
                                        Plan plan, kest::async::Runtime* runtime, Background background,
                                        std::shared_ptr<read::Reader> reader,
                                        std::shared_ptr<const writeback::Remote> remote) {
  auto fs = begin(std::move(store), std::move(options), std::move(lister), true, runtime, std::move(background),
                  std::move(reader), std::move(remote));
  FS_TRY(fs->serve(std::move(plan)));
  return fs;
}

// Prepares the whole layout first and publishes it as the last step. When a step fails, mounted_
// still holds the previous layout, while store calls made before the failure stand.
Answer<> Fs::serve(Plan plan) {
  auto roots = FS_TRY(mapped(plan.bind_roots(*store_)));
  std::map<uint64_t, std::string> at;
  for (size_t i = 0; i < roots.size(); ++i) {
    if (!roots[i]) continue;
    std::string path;
    // Joins the binding's names with slashes and no leading one: {"work", "docs"} becomes
    // "work/docs".
    for (size_t c = 0; c < plan.bounds()[i].names.size(); ++c) {
      if (c) path += '/';
      path += plan.bounds()[i].names[c];
    }
    // emplace() keeps the first path when two bindings share a root inode.
    at.emplace(*roots[i], path);
  }
  store_->mounted_at(std::move(at));

  // The repositories the layout serves: refused writes elsewhere become kept files, and
  // the watch follows exactly these.
  std::set<store::Repository> repositories;
  // Two sets, because release_kept() goes by repository id alone while the watch needs workspace,
  // repository and branch. Bindings of the same branch fall together in both.
  std::set<std::string> repo_ids;
  for (const auto& bound : plan.bounds())
    if (auto binding = bound.store_binding()) {
      repo_ids.insert(binding->repo_id);
      repositories.insert({binding->workspace_id, binding->repo_id, binding->branch_id});
    }
  FS_TRY(mapped(store_->release_kept(repo_ids)));
  if (watched_) watched_(std::move(repositories));

  // The kept-file store lives as long as any served layout refers to it.
  auto mounted = std::make_shared<Mounted>();
  if (auto current = this->mounted()) {
    mounted->local = current->local;
  } else {
    auto opened = local::Local::open((store_->state_dir() / "local").string());
    if (!opened) return refuse(host(opened.error().sys_errno()));
    mounted->local = std::move(*opened);
    // The folder rules set kept items aside in the same kept-file store.
    set_kept_store(mounted->local);
  }
  // Walks the layout's folders with an explicit stack to give each an inode. When the root is not
  // a folder of the layout the map stays empty, and dir() finds nothing for any inode.
  if (plan.root().kind == layout::Route::Kind::Dir) {
    std::vector<std::pair<size_t, std::vector<std::string>>> stack{{0, {}}};
    while (!stack.empty()) {
      auto [folder, path] = std::move(stack.back());
      stack.pop_back();
      // The number is made from the path and not from the plan's index, because an index may stand
      // for another folder in the next layout.
      mounted->synthetic[folder] = synthetic_ino(path);
      for (const auto& e : plan.entries(folder)) {
        if (e.child.kind != layout::Child::Kind::Dir) continue;
        auto child = path;
        // Comparison keys go into the path, so a new spelling with the same key leaves the
        // folder's number as it was.
        child.push_back(ksfs_format::name::comparison_key(e.name));
        stack.emplace_back(e.child.index, std::move(child));
      }
    }
  }
  // Must read the plan before the next line moves it away.
  adopt_rules(plan);
  mounted->plan = std::move(plan);
  mounted->roots = std::move(roots);
  std::shared_ptr<const Mounted> old;
  {
    std::unique_lock lock(mounted_lock_);
    // `old` is declared outside the locked block, so if this was the last reference, the previous
    // layout is destroyed after the lock is released.
    old = std::exchange(mounted_, std::move(mounted));
  }
  return {};
}

// Returns a snapshot that stays valid while the caller holds it. A method should take it once and
// keep using it, since a second call may already return another layout.
std::shared_ptr<const Mounted> Fs::mounted() const {
  std::shared_lock lock(mounted_lock_);
  return mounted_;
}

// ---- run-time limits ----

uint64_t Fs::budget(const store::Usage& usage, uint64_t held) const {
  // The smaller limit wins: the share of the disk or the fixed ceiling.
  return std::min(usage.share(held, disk_share_.load()), backlog_ceiling_.load());
}

// Scales the built-in defaults and not the limits now in force, so repeated calls do not add up: a
// share of 0.5 set twice is still half, 250 per mille of disk.
Answer<> Fs::set_share(double share) {
  if (!valid_share(share)) return refuse(Errno::Invalid);
  const Options defaults;
  const uint64_t per_mille = scaled_disk_share(share);
  backlog_ceiling_ = scaled(defaults.backlog_bytes, share);
  disk_share_ = per_mille;
  auto set = store_->set_cache_budget(scaled(defaults.cache_bytes, share), per_mille);
  if (!set) return refuse(Errno::from(set.error()));
  return {};
}

Answer<> Fs::set_limits(uint64_t cache_bytes, uint64_t backlog_bytes, uint64_t disk_per_mille) {
  // Checked before anything is stored, so a refused call changes no limit. The valid range is 1 to
  // 1000.
  if (disk_per_mille == 0 || disk_per_mille > 1000) return refuse(Errno::Invalid);
  backlog_ceiling_ = backlog_bytes;
  disk_share_ = disk_per_mille;
  auto set = store_->set_cache_budget(cache_bytes, disk_per_mille);
  if (!set) return refuse(Errno::from(set.error()));
  return {};
}

void Fs::guard_deletes(bool on) {
  // The same condition as in begin(): with durable_sync the guard stays off even when it is asked
  // for.
  store_->guard_deletes(on && !options_.durable_sync ? std::optional(guard_settings()) : std::nullopt);
}

// ---- name lookup ----

Answer<Attr> Fs::lookup(uint64_t parent, std::string_view name) {
  auto found = FS_TRY(lookup_entry(parent, name));
  return std::move(found.second);
}

// The returned name is the entry's own spelling, which can differ from the one asked for.
Answer<std::pair<std::string, Attr>> Fs::lookup_entry(uint64_t parent, std::string_view name) {
  return find(parent, name, true, options_.sizes_through_reader ? Showing::Keep : Showing::Record);
}

// Peek leaves the reader's records alone, so looking this way does not count as having shown a
// size to the host.
Answer<std::pair<std::string, Attr>> Fs::peek_entry(uint64_t parent, std::string_view name) {
  return find(parent, name, true, Showing::Peek);
}

// Resolves one name in a layout folder, a kept folder or a store folder, in that order. `fetch`
// says whether a store folder that is not yet listed may be listed and waited for.
Answer<std::pair<std::string, Attr>> Fs::find(uint64_t parent, std::string_view name, bool fetch,
                                              Showing showing) {
  auto mounted = this->mounted();
  if (mounted) {
    if (auto folder = mounted->dir(parent)) {
      auto entry = mounted->plan.entry(*folder, name);
      if (!entry) return refuse(Errno::NoEntry);
      if (entry->child.kind == layout::Child::Kind::Dir)
        return std::pair{entry->name, folder_attr(mounted->synthetic.at(entry->child.index))};
      const auto& root = mounted->roots[entry->child.index];
      // A binding without a root is refused with Access here, whereas listing() leaves it out.
      if (!root) return refuse(Errno::Access);
      auto attr = FS_TRY(getattr(*root));
      return std::pair{entry->name, std::move(attr)};
    }
  }
  // Everything inside a kept folder is kept; no rules are asked.
  if (is_kept(parent)) {
    if (!mounted) return refuse(Errno::Stale);
    auto folder = FS_TRY(on_host(mounted->local->path(parent)));
    return local_entry_attr(*mounted, FS_TRY(kept_child(folder, name)));
  }

  // List and look again until the store can tell, within the listing deadline.
  const auto deadline = store_->clock().now() + options_.wait_deadline;
  for (;;) {
    // Taken before the view the attributes come on, as `attr` takes it.
    const uint64_t seen = store_->invalidations_sent();
    auto answered = found_entry(parent, name, store_->find_attributed(parent, name), showing, seen);
    if (answered) return std::move(*answered);
    // InProgress says that the answer is not known yet; a name known to be absent gives NoEntry.
    if (!fetch) return refuse(Errno::InProgress);
    // Tested after the look, so there is at least one look even with a deadline of zero, and what
    // the last listing brought is still looked at before Io is given.
    if (store_->clock().now() >= deadline) return refuse(Errno::Io);
    FS_TRY(listed(parent, false));
  }
}

// nullopt means the store cannot tell yet and the folder must be listed. An Answer, even one
// holding an error, is final and ends the loop in find().
std::optional<Answer<std::pair<std::string, Attr>>> Fs::found_entry(uint64_t parent, std::string_view name,
                                                                    store::Result<store::Store::Attributed> read,
                                                                    Showing showing, uint64_t seen) {
  using Found = Answer<std::pair<std::string, Attr>>;
  auto mapped_read = mapped(std::move(read));
  if (!mapped_read) return Found(kest::unexpected(mapped_read.error()));
  auto& [found, attributes] = *mapped_read;
  if (const auto* shown = found.shown()) {
    auto attr = this->attr(shown->ino, showing, std::move(attributes), seen);
    if (!attr) return Found(kest::unexpected(attr.error()));
    return Found(std::pair{shown->name, std::move(*attr)});
  }
  // A definite miss: a kept item may stand there.
  if (found.missing()) {
    auto kept = existing_local(parent, name);
    if (!kept) return Found(kest::unexpected(kept.error()));
    if (!*kept) return Found(refuse(Errno::NoEntry));
    return local_entry_attr(*(*kept)->mounted, (*kept)->path);
  }
  return std::nullopt;
}

// Answers in the order of `names` and does not list anything: a name the store cannot tell about
// gives InProgress, and one failed name does not stop the others.
std::vector<Answer<std::pair<std::string, Attr>>> Fs::find_all(uint64_t parent, std::span<const std::string_view> names,
                                                               Showing showing) {
  std::vector<Answer<std::pair<std::string, Attr>>> out;
  out.reserve(names.size());
  // A layout's folder or a kept folder: name by name.
  auto mounted = this->mounted();
  if ((mounted && mounted->dir(parent)) || is_kept(parent)) {
    for (auto name : names) out.push_back(find(parent, name, false, showing));
    return out;
  }
  // Taken once, before the shared read, so it is old enough for each of the entries that read
  // returns.
  const uint64_t seen = store_->invalidations_sent();
  auto read = store_->find_attributed(parent, names);
  for (size_t i = 0; i < names.size(); ++i) {
    auto answered = found_entry(parent, names[i], std::move(read[i]), showing, seen);
    out.push_back(answered ? std::move(*answered) : refuse(Errno::InProgress));
  }
  return out;
}

// ---- attributes ----

Answer<Attr> Fs::getattr(uint64_t ino) {
  // Keep repeats a size recorded earlier, while Record answers with the present one and replaces
  // the record.
  return attr(ino, options_.sizes_through_reader ? Showing::Keep : Showing::Record);
}

Answer<Attr> Fs::peek(uint64_t ino) { return attr(ino, Showing::Peek); }

Answer<Attr> Fs::attr(uint64_t ino, Showing showing) { return attr(ino, showing, std::nullopt, 0); }

// `read` and `seen` belong together: a caller that passes attributes must pass the invalidation
// count it took before reading them. Without attributes both are taken here.
Answer<Attr> Fs::attr(uint64_t ino, Showing showing, std::optional<StoreAttributes> read, uint64_t seen) {
  auto mounted = this->mounted();
  if (mounted && mounted->dir(ino)) return folder_attr(ino);
  // An item can live on under another number. The work is done on that number, but the answer
  // carries the one asked for, because the host knows the item by it.
  const uint64_t t = store_->target(ino);
  auto kept = with_local<local::Attr>(t, [](local::Local& local, uint64_t number) { return local.getattr(number); });
  // The other alternative, NotLocal, means that the store has to answer.
  if (auto* host_attr = std::get_if<Answer<local::Attr>>(&kept)) {
    auto read = FS_TRY(std::move(*host_attr));
    auto served = FS_TRY(local());
    auto attr = FS_TRY(local_attr(*served, read));
    attr.ino = ino;
    return attr;
  }
  if (!read) {
    // Taken first: a change the host is told of after this point outdates what is read here.
    seen = store_->invalidations_sent();
    read = FS_TRY(mapped(store_->attributes_and_length(t)));
  }
  const auto& [attributes, local] = *read;
  auto attr = FS_TRY(sized(attributes, local, t, showing, seen));
  attr.ino = ino;
  return attr;
}

// Fills in what depends on the kind: a symlink's size is the length of its target, a directory
// keeps 0, and a file goes on to sized_file().
Answer<Attr> Fs::sized(const store::Attributes& attributes, std::optional<uint64_t> local_length, uint64_t ino,
                       Showing showing, std::optional<uint64_t> seen) {
  Attr attr{attributes.kind, ino, 0, attributes.mtime_ns, attributes.mode, attributes.conflicted};
  switch (attributes.kind.type) {
    case store::Kind::Symlink:
      attr.size = attributes.kind.target.size();
      break;
    case store::Kind::Directory:
      // Takes the write bits off the root of a read-only binding: 0755 becomes 0555.
      if (!options_.plain_read_only_roots && read_only_root(ino)) attr.mode &= 0555;
      break;
    case store::Kind::File:
      return sized_file(attributes, local_length, ino, showing, std::move(attr), seen);
  }
  return attr;
}

// Keeps time and size from the same version. With equal admissions the store's mtime holds;
// otherwise the version's own is used, and the store's only when the version has none.
int64_t shown_mtime(const read::Version& version, const store::Attributes& attributes) {
  if (version.admission == attributes.admission) return attributes.mtime_ns;
  return version.mtime.value_or(attributes.mtime_ns);
}

// Notes in the reader which version's size the host was given. A version without a revision is not
// recorded: Keep then leaves the old record, while Record removes it so that it cannot outlive the
// new answer.
void Fs::tell(uint64_t ino, const std::optional<read::Version>& version, Showing showing,
              std::optional<uint64_t> seen) {
  if (!reader_) return;
  switch (showing) {
    case Showing::Keep:
      if (version && version->revision) reader_->show(ino, *version, true, seen);
      break;
    case Showing::Record:
      if (version && version->revision)
        reader_->show(ino, *version, false, seen);
      else
        reader_->unshow(ino);
      break;
    case Showing::Peek:
    case Showing::Current:
      break;
  }
}

// Tries the sources in a fixed order: unsaved or working bytes on this machine, then the version
// an open handle is bound to, then the store's record, which is refreshed first when it has no
// length.
Answer<Attr> Fs::sized_file(const store::Attributes& given, std::optional<uint64_t> local_length, uint64_t ino,
                            Showing showing, Attr attr, std::optional<uint64_t> seen) {
  // Local bytes win over every other size.
  if (local_length) {
    attr.size = *local_length;
    // Calls show() directly, since this version has no revision and tell() would not record it.
    if (showing == Showing::Keep && reader_)
      reader_->show(ino, read::Version{given.mtime_ns, std::nullopt, std::nullopt, *local_length}, true, seen);
    return attr;
  }
  // An open handle's remote version.
  if (showing != Showing::Current && options_.sizes_through_reader) {
    // Size and time follow the version the open handle is bound to, even when the store already
    // knows another. Showing::Current skips this step.
    if (auto version = bound(ino)) {
      attr.size = version->size;
      attr.mtime_ns = shown_mtime(*version, given);
      // It was shown before it was bound: a record that a change outdated since stays so.
      if (!reader_ || !reader_->recorded(ino)) tell(ino, version, showing, seen);
      return attr;
    }
  }
  store::Attributes attributes = given;
  // An unknown length of a published file is asked of the service.
  if (!attributes.length && reader_ && runtime_) {
    auto binding = FS_TRY(mapped(store_->binding(ino)));
    // Without a node id there is nothing to refresh, and an unknown length is shown as 0 further
    // down.
    if (binding && !binding->node_id.empty()) {
      auto refresh = reader_->refresh(ino);
      // The calling thread waits here for the refresh.
      auto done = runtime_->run_here(std::move(refresh));
      if (!done) return refuse(Errno::Io);  // the runtime stopped under it
      auto found = FS_TRY(std::move(*done));
      if (!found) return refuse(Errno::NoEntry);
      auto guard = store_->shared_guard(ino);
      // `given` was read before the refresh, so the attributes are read again, and the fields
      // already copied into `attr` are replaced to match them.
      attributes = FS_TRY(mapped(store_->attributes(ino)));
      attr.mtime_ns = attributes.mtime_ns;
      attr.mode = attributes.mode;
      attr.conflicted = attributes.conflicted;
    }
  }
  attr.size = attributes.length.value_or(0);
  const read::Version shown{attributes.mtime_ns, attributes.revision, attributes.admission, attr.size};
  if (showing == Showing::Keep && options_.sizes_through_reader && reader_) {
    // A size already shown wins over the store's present one, so the host sees one size for as
    // long as the record stands. Only the first answer without a record makes one.
    if (auto recorded = reader_->shown(ino)) {
      attr.size = recorded->size;
      attr.mtime_ns = shown_mtime(*recorded, attributes);
      return attr;
    }
    tell(ino, shown, Showing::Keep, seen);
    return attr;
  }
  tell(ino, shown, showing, seen);
  return attr;
}

// ---- directory reading ----

Answer<> Fs::listed(uint64_t dir, bool nowait) {
  // For a folder already listed this question to the store is the whole cost. Otherwise `nowait`
  // chooses between InProgress and waiting for the listing.
  if (!FS_TRY(mapped(store_->unlisted(dir)))) return {};
  if (nowait) return refuse(Errno::InProgress);
  return listings_->list(dir);
}

Answer<> Fs::list(uint64_t dir) {
  FS_TRY(listed(dir, false));
  list_ahead(dir);
  return {};
}

void Fs::list_ahead(uint64_t dir) {
  if (!ahead_tasks_) return;
  {
    // A folder is listed ahead once: every later lookup in it ends here, without the store.
    std::lock_guard lock(ahead_lock_);
    if (listing_ahead_.contains(dir)) return;
  }
  if (is_kept(dir)) return;
  if (auto mounted = this->mounted(); mounted && mounted->dir(dir)) return;
  // Starts only from a folder that is itself listed. A folder turned away here is not entered in
  // listing_ahead_, so a later call can try again.
  if (auto unlisted = store_->unlisted(dir); !unlisted || *unlisted) return;
  // The lock was free during the checks above, so two callers may both get this far; insert() lets
  // just one of them start the task.
  std::lock_guard lock(ahead_lock_);
  if (!listing_ahead_.insert(dir).second) return;
  ahead_tasks_->spawn(fs::list_ahead(*runtime_, listings_, dir));
}

// Gathers the entries of a layout folder, a kept folder or a store folder. Store entries carry
// kind and inode only, and attributed() adds their attributes; layout folders and kept items
// already bring theirs.
Answer<Listing> Fs::listing(uint64_t ino, bool nowait) {
  Listing out;
  auto mounted = this->mounted();
  if (mounted) {
    if (auto folder = mounted->dir(ino)) {
      for (const auto& e : mounted->plan.entries(*folder)) {
        if (e.child.kind == layout::Child::Kind::Dir) {
          out.emplace_back(e.name, Listed{folder_attr(mounted->synthetic.at(e.child.index))});
          continue;
        }
        const auto& root = mounted->roots[e.child.index];
        // The layout names this binding but it has no root yet, so it is left out and the rest of
        // the folder can still be read.
        if (!root) continue;
        auto guard = store_->shared_guard(*root);
        auto attributes = FS_TRY(mapped(store_->attributes(*root)));
        out.emplace_back(e.name, Listed{Listed::Store{attributes.kind, *root}});
      }
      return out;
    }
  }
  if (is_kept(ino)) {
    if (!mounted) return refuse(Errno::Stale);
    auto folder = FS_TRY(on_host(mounted->local->path(ino)));
    for (auto& [name, host_attr] : FS_TRY(on_host(mounted->local->readdir(folder))))
      out.emplace_back(std::move(name), Listed{FS_TRY(local_attr(*mounted, host_attr))});
    return out;
  }
  {
    auto guard = store_->shared_guard(ino);
    auto attributes = FS_TRY(mapped(store_->attributes(ino)));
    if (!attributes.kind.is_directory()) return refuse(Errno::NotDirectory);
  }
  FS_TRY(listed(ino, nowait));
  // A binding root whose rule file could not be looked up before its listing came.
  if (auto space = waiting_at(ino)) (void)rules_for(*space);
  auto children = FS_TRY(mapped(store_->children(ino)));
  for (auto& child : children) out.emplace_back(std::move(child.name), Listed{Listed::Store{child.kind, child.ino}});

  // Kept items beside the store's entries: those the binding's rules keep, under names
  // no store entry (or earlier kept item) shows.
  if (nowait) list_ahead(ino);
  if (!mounted) return out;
  auto binding = FS_TRY(binding_of(*mounted, ino));
  if (!binding) return out;
  auto components = FS_TRY(rel_of(*mounted, *binding, ino));
  // Kept items lie under the binding's kept folder at the same relative path as the store folder:
  // for components {"a", "b"} that is a/b below local_dir.
  auto folder = FS_TRY(on_host(mounted->local->at(mounted->plan.bounds()[*binding].local_dir, components)));
  auto kept = FS_TRY(on_host(mounted->local->readdir(folder)));
  if (kept.empty()) return out;
  std::set<std::string> keys;
  // The store's names go in first, so a kept item with the same key is the one left out.
  for (const auto& [name, listed] : out) keys.insert(ksfs_format::name::comparison_key(name));
  for (auto& [name, host_attr] : kept) {
    auto path = components;
    path.push_back(ksfs_format::name::normalize(name));
    // 0xF000 masks the file type bits of a host mode and 0x4000 is the directory type: mode
    // 0x41ED, octal 040755, counts as a folder. The rules are told, as they can treat files and
    // folders differently.
    if (mounted->plan.classify(*binding, path, (host_attr.mode & 0xF000) == 0x4000, std::nullopt).first != 2) continue;
    if (!keys.insert(ksfs_format::name::comparison_key(name)).second) continue;
    out.emplace_back(std::move(name), Listed{FS_TRY(local_attr(*mounted, host_attr))});
  }
  return out;
}

// Reads plain store entries in one batch and the rest one at a time, keeping the listing's order.
// Peek is used throughout, so reading a folder records no sizes as shown.
Answer<std::vector<std::pair<std::string, Attr>>> Fs::attributed(uint64_t ino, const Listing& listing) {
  auto mounted = this->mounted();
  auto one_by_one = [&](uint64_t number) { return (number & kKeptBit) || (mounted && mounted->dir(number)); };
  std::vector<uint64_t> inodes;
  for (const auto& [name, listed] : listing)
    if (const auto* item = std::get_if<Listed::Store>(&listed.value); item && !one_by_one(item->ino))
      inodes.push_back(item->ino);
  std::vector<std::optional<std::pair<store::Attributes, std::optional<uint64_t>>>> records;
  if (!inodes.empty()) records = FS_TRY(mapped(store_->listed_attributes(ino, inodes)));
  std::vector<std::pair<std::string, Attr>> out;
  // Moves in step with `inodes`, so both loops must pick the same entries. With a kept item, store
  // item B, a layout folder and store item D, the batch is {B, D}; B takes record 0 and D record
  // 1.
  size_t next = 0;
  for (const auto& [name, listed] : listing) {
    if (const auto* attr = std::get_if<Attr>(&listed.value)) {
      out.emplace_back(name, *attr);
      continue;
    }
    const auto& item = std::get<Listed::Store>(listed.value);
    if (one_by_one(item.ino)) {
      out.emplace_back(name, FS_TRY(peek(item.ino)));
      continue;
    }
    // Fewer records than inodes is an error, as the remaining entries could not be matched.
    if (next >= records.size()) return refuse(Errno::Io);
    // A file with a working copy or unsaved writes has no listed record: its own read.
    if (!records[next]) {
      ++next;
      out.emplace_back(name, FS_TRY(peek(item.ino)));
      continue;
    }
    const auto& [attributes, local] = *records[next++];
    out.emplace_back(name, FS_TRY(sized(attributes, local, item.ino, Showing::Peek)));
  }
  return out;
}

// ---- bindings and positions ----

Answer<std::optional<size_t>> Fs::binding_of(const Mounted& mounted, uint64_t ino) {
  // A root is recognised without a store read, and the lowest index wins when bindings share one.
  for (size_t i = 0; i < mounted.roots.size(); ++i)
    if (mounted.roots[i] == ino) return std::optional<size_t>(i);
  auto binding = FS_TRY(mapped(store_->binding(ino)));
  if (!binding) return std::optional<size_t>();
  const auto& bounds = mounted.plan.bounds();
  // Other items are matched by repository and branch, and the first such binding is taken. An
  // empty answer means that the item is under no binding of this layout, which is not an error.
  for (size_t i = 0; i < bounds.size(); ++i)
    if (auto bound = bounds[i].store_binding();
        bound && bound->repo_id == binding->repo_id && bound->branch_id == binding->branch_id)
      return std::optional<size_t>(i);
  return std::optional<size_t>();
}

// Climbs from the item to the binding's root and collects names on the way. For b inside a it
// gathers "b", "a" and returns them reversed as {"a", "b"}; the root itself gives an empty path.
Answer<std::vector<std::string>> Fs::rel_of(const Mounted& mounted, size_t binding, uint64_t ino) {
  std::vector<std::string> path;
  uint64_t at = ino;
  for (int depth = 0;; ++depth) {
    if (mounted.roots[binding] == at) return std::vector<std::string>(path.rbegin(), path.rend());
    // Bounds the climb, so it ends even if the parents never lead to this root.
    if (depth >= store::view::kMaxDepth) return refuse(Errno::NoEntry);
    auto place = FS_TRY(mapped(store_->view_place(at)));
    if (!place) return refuse(Errno::NoEntry);
    path.push_back(place->second);
    at = place->first;
  }
}

// The way down that matches rel_of(): an empty path gives the root. A component that is missing,
// not yet known or not a folder gives an empty answer, while a store failure is returned as an
// error.
Answer<std::optional<uint64_t>> Fs::view_at(const Mounted& mounted, size_t binding,
                                            std::span<const std::string> path) {
  auto at = mounted.roots[binding];
  if (!at) return std::optional<uint64_t>();
  for (const auto& component : path) {
    auto found = FS_TRY(mapped(store_->find(*at, component)));
    const auto* shown = found.shown();
    if (!shown || !shown->kind.is_directory()) return std::optional<uint64_t>();
    at = shown->ino;
  }
  return at;
}

// True only for the root inode of a read-only binding. Items below such a root give false, so
// sized() leaves their modes alone, and writable() is what refuses changes there.
bool Fs::read_only_root(uint64_t ino) {
  auto mounted = this->mounted();
  if (!mounted) return false;
  for (size_t i = 0; i < mounted->roots.size(); ++i) {
    if (mounted->roots[i] != ino) continue;
    return !mounted->plan.bounds()[i].writable();
  }
  return false;
}

}  // namespace ksfs_mount::fs
