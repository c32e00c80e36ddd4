// The engine's folder rules: the saved rules laid onto a served plan, applying and
// saving rules, kept-set changes, items made while rules are unknown, and the kept items
// a removed rule leaves behind.
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "fs/fs.h"
#include "fs/known_rules.h"
#include "fs/waited.h"
#include "ksfs-format/name/name.h"

namespace ksfs_mount::fs {

namespace {
// Marks the inode number of a kept item: host inode 42 appears as 4611686018427387946. Functions
// here test the bit to leave early, since such an inode has no place in the store.
constexpr uint64_t kKeptBit = uint64_t{1} << 62;
}  // namespace

// Returns a copy, so the caller can read it without holding the lock.
Spaces Fs::spaces() const {
  std::lock_guard lock(spaces_mutex_);
  return spaces_;
}

// Prepares a plan before it is served: each space gets its saved rules, or is marked pending if it
// has none, and is queued as stale so that its rule file is read. The notify wakes whoever reads
// stale spaces, normally through rules_turn.
void Fs::adopt_rules(Plan& plan) {
  const auto before = mounted();
  {
    std::lock_guard lock(spaces_mutex_);
    // The subscription is made once and kept across plans, so changes that arrive from now on wait
    // in the queue until rules_turn drains it.
    if (!rule_batches_) rule_batches_.emplace(store_->invalidations());
    if (!spaces_.loaded) {
      // A damaged record starts empty and is written again when rules are next applied.
      auto saved = layout::applied_rules(store_->state_dir());
      if (saved) spaces_.applied = std::move(*saved);
      spaces_.loaded = true;
    }
    for (size_t i = 0; i < plan.bounds().size(); ++i) {
      const std::string& space = plan.bounds()[i].local_dir;
      spaces_.stale.insert(space);
      layout::LocalRules rules = plan.bounds()[i].rules;
      if (auto applied = spaces_.applied.find(space); applied != spaces_.applied.end())
        rules = applied->second.onto(rules);
      else
        spaces_.pending.try_emplace(space, std::nullopt);
      // A space served before keeps its kept set, saved or not.
      if (before)
        for (const auto& old : before->plan.bounds())
          if (old.local_dir == space) rules.kept_from(old.rules);
      plan.set_rules(i, std::move(rules));
    }
  }
  rules_changed_.notify_one();
}

// Finds the space whose root is this inode and whose rules could not be read because the root was
// not listed. An unset root matches no inode.
std::optional<std::string> Fs::waiting_at(uint64_t ino) {
  auto mounted = this->mounted();
  if (!mounted) return std::nullopt;
  std::lock_guard lock(spaces_mutex_);
  if (spaces_.waiting.empty()) return std::nullopt;
  for (size_t i = 0; i < mounted->roots.size(); ++i) {
    const std::string& space = mounted->plan.bounds()[i].local_dir;
    if (mounted->roots[i] == ino && spaces_.waiting.contains(space)) return space;
  }
  return std::nullopt;
}

// Edits a copy of the mounted state and swaps it in. Code that already holds the old pointer goes
// on with a consistent plan, and must call mounted() again to see the new rules. The lock covers
// both copy and swap, so two changes cannot overwrite each other.
void Fs::change_rules(const std::string& space, const std::function<void(layout::LocalRules&)>& change) {
  std::unique_lock lock(mounted_lock_);
  if (!mounted_) return;
  auto copy = std::make_shared<Mounted>(*mounted_);
  for (size_t i = 0; i < copy->plan.bounds().size(); ++i) {
    if (copy->plan.bounds()[i].local_dir != space) continue;
    layout::LocalRules rules = copy->plan.bounds()[i].rules;
    change(rules);
    copy->plan.set_rules(i, std::move(rules));
  }
  mounted_ = std::move(copy);
}

// Puts rules into force in memory first and saves them second, so a failed save still leaves them
// in force. spaces_mutex_ is held while change_rules takes mounted_lock_; code that took the two
// in the opposite order could deadlock.
Answer<> Fs::apply_rules(const std::string& space, layout::Applied applied) {
  {
    std::lock_guard lock(spaces_mutex_);
    spaces_.pending.erase(space);
    spaces_.applied[space] = applied;
    change_rules(space, [&](layout::LocalRules& rules) { rules = applied.onto(rules); });
  }
  return save_rules();
}

// Writes the applied rules to the state folder without holding spaces_mutex_ during the disk
// write. The map is replaced as a whole afterwards, so a change made to it in between would be
// lost; rules_for and save_rules_held hold rules_lock_ around this call.
Answer<> Fs::save_rules() {
  layout::AppliedMap copy;
  {
    std::lock_guard lock(spaces_mutex_);
    copy = spaces_.applied;
  }
  if (auto mounted = this->mounted()) {
    // The plan, not the map, has the current kept sets, since change_kept edits only the plan.
    for (const auto& bound : mounted->plan.bounds())
      if (auto entry = copy.find(bound.local_dir); entry != copy.end()) entry->second.kept = bound.rules.kept();
  }
  auto saved = layout::save_applied(store_->state_dir(), copy);
  std::lock_guard lock(spaces_mutex_);
  if (!saved) {
    spaces_.unsaved_since = store_->clock().now();
    return refuse(host(saved.error().sys_errno()));
  }
  spaces_.applied = std::move(copy);
  spaces_.unsaved_since.reset();
  return {};
}

// Changes the kept set in memory and leaves the saving to a later turn. Forgetting comes before
// keeping, so a path given as both ends up kept.
void Fs::change_kept(const std::string& space, const layout::Path& forget, std::optional<layout::Path> keep) {
  change_rules(space, [&](layout::LocalRules& rules) {
    rules.forget(forget);
    if (keep) rules.keep(*keep);
  });
  {
    std::lock_guard lock(spaces_mutex_);
    // The first unsaved change sets the time and later ones leave it, so a stream of changes
    // cannot keep pushing it forward.
    if (!spaces_.unsaved_since) spaces_.unsaved_since = store_->clock().now();
  }
  rules_changed_.notify_one();
}

// Turns a parent and name into a binding index and a path below that binding's root. The result is
// empty, not an error, for a kept parent or one outside every binding.
Answer<std::optional<std::pair<size_t, layout::Path>>> Fs::item_path(const Mounted& mounted, uint64_t parent,
                                                                     std::string_view name) {
  using Out = std::optional<std::pair<size_t, layout::Path>>;
  if (parent & kKeptBit) return Out();
  auto binding = binding_of(mounted, parent);
  if (!binding) return refuse(binding.error());
  if (!*binding) return Out();
  auto path = rel_of(mounted, **binding, parent);
  if (!path) return refuse(path.error());
  path->push_back(ksfs_format::name::normalize(name));
  return Out(std::pair{**binding, std::move(*path)});
}

// Answers with the space and path only if the item is in the kept set by name.
Answer<std::optional<std::pair<std::string, layout::Path>>> Fs::kept_at(uint64_t parent, std::string_view name) {
  using Out = std::optional<std::pair<std::string, layout::Path>>;
  if (parent & kKeptBit) return Out();
  auto mounted = this->mounted();
  if (!mounted) return Out();
  auto binding = binding_of(*mounted, parent);
  if (!binding) return refuse(binding.error());
  if (!*binding) return Out();
  const auto& bound = mounted->plan.bounds()[**binding];
  // This test needs only the name, so most lookups can end before the path is worked out.
  if (!bound.rules.may_keep(name)) return Out();
  auto path = rel_of(*mounted, **binding, parent);
  if (!path) return refuse(path.error());
  path->push_back(ksfs_format::name::normalize(name));
  if (!bound.rules.keeps(*path)) return Out();
  return Out(std::pair{bound.local_dir, std::move(*path)});
}

// The lookup is done before rules_lock_ is taken, and an item that is not kept by name is a
// success with nothing to change.
Answer<> Fs::forget_kept(uint64_t parent, std::string_view name) {
  auto kept = kept_at(parent, name);
  if (!kept) return refuse(kept.error());
  if (!*kept) return {};
  std::lock_guard lock(rules_lock_);
  change_kept((*kept)->first, (*kept)->second, std::nullopt);
  return {};
}

// Records an item made while its space's rules are unknown, so that read_rules can later tell
// which of these the rules would have kept. A failed path lookup just leaves the item unrecorded.
void Fs::made_meanwhile(uint64_t parent, std::string_view name) {
  {
    std::lock_guard lock(spaces_mutex_);
    if (spaces_.unknown.empty()) return;
  }
  auto mounted = this->mounted();
  if (!mounted) return;
  auto item = item_path(*mounted, parent, name);
  if (!item || !*item) return;
  const std::string& space = mounted->plan.bounds()[(*item)->first].local_dir;
  std::lock_guard lock(spaces_mutex_);
  // Checked again because the lock was released during the path lookup, and the rules may have
  // become known by then.
  if (spaces_.unknown.contains(space)) spaces_.record_made(space, std::move((*item)->second));
}

// Looks at the made list rather than at the unknown spaces, because read_rules leaves entries in
// that list after a space's rules are known.
void Fs::forget_made(uint64_t parent, std::string_view name) {
  {
    std::lock_guard lock(spaces_mutex_);
    if (spaces_.made.empty()) return;
  }
  auto mounted = this->mounted();
  if (!mounted) return;
  auto item = item_path(*mounted, parent, name);
  if (!item || !*item) return;
  std::lock_guard lock(spaces_mutex_);
  spaces_.drop_made(mounted->plan.bounds()[(*item)->first].local_dir, (*item)->second);
}

// Finds the kept items that lose their rule when the given rules are removed. It walks the kept
// folders with an explicit stack, pairing each with the synced folder at the same path while there
// is one.
Answer<std::vector<layout::Path>> Fs::left_by(const Mounted& mounted, size_t binding, const layout::LocalRules& rules,
                                              std::span<const layout::Rule> removed, local::Local& kept) {
  const std::string& space = mounted.plan.bounds()[binding].local_dir;
  std::vector<layout::Path> collected;
  std::vector<std::pair<layout::Path, std::optional<uint64_t>>> stack{{{}, mounted.roots[binding]}};
  while (!stack.empty()) {
    auto [path, folder] = std::move(stack.back());
    stack.pop_back();
    auto host_path = kept.at(space, path);
    if (!host_path) return refuse(host(host_path.error().sys_errno()));
    // The kept-file store lists beneath its root without following links.
    auto listing = kept.readdir(*host_path);
    if (!listing) return refuse(host(listing.error().sys_errno()));
    for (const auto& [name, attr] : *listing) {
      // A name the format does not accept is passed over, together with all that lies below it.
      if (!ksfs_format::name::validate(name)) continue;
      const bool is_folder = S_ISDIR(attr.mode);
      layout::Path child = path;
      child.push_back(name);
      std::optional<store::Shown> namesake;
      if (folder) {
        auto found = store_->find(*folder, name);
        if (!found) return refuse(Errno::from(found.error()));
        if (const auto* shown = found->shown()) namesake = *shown;
      }
      const int decision = rules.after_removal(removed, child, is_folder);
      // Where a synced item is shown under the same name, the kept one is not collected. If both
      // are folders, the walk goes on inside, since kept items may lie beside synced ones there.
      if (namesake) {
        if (is_folder && namesake->kind.is_directory()) stack.emplace_back(std::move(child), namesake->ino);
        continue;
      }
      // Decision 1 collects the item and does not look inside: for a folder build the result holds
      // build alone, not build/x. Decision 2 goes into the folder, now without a synced partner.
      if (decision == 1)
        collected.push_back(std::move(child));
      else if (decision == 2 && is_folder)
        stack.emplace_back(std::move(child), std::nullopt);
    }
  }
  return collected;
}

}  // namespace ksfs_mount::fs

namespace ksfs_mount::fs {

// Takes rules_lock_ so that the reader is not replaced while read_rules is using it;
// set_kept_store does the same for the kept store.
void Fs::set_rule_reader(RuleReader reader) {
  std::lock_guard lock(rules_lock_);
  rule_reader_ = std::move(reader);
}

void Fs::set_kept_store(std::shared_ptr<local::Local> kept) {
  std::lock_guard lock(rules_lock_);
  kept_store_ = std::move(kept);
}

// Lookup errors and absent items both give no kind. The empty path is refused first because size()
// - 1 would wrap around.
std::optional<store::Kind> Fs::shown_kind(const Mounted& mounted, size_t binding, const layout::Path& path) {
  if (path.empty()) return std::nullopt;
  auto folder = view_at(mounted, binding, std::span<const std::string>(path.data(), path.size() - 1));
  if (!folder || !*folder) return std::nullopt;
  auto found = store_->find(**folder, path.back());
  if (!found || !found->shown()) return std::nullopt;
  return found->shown()->kind;
}

// Tells whether a kept item is a folder, or gives nothing if it is gone or cannot be listed. For
// a/b it lists a and looks for b there.
std::optional<bool> Fs::kept_folder(const std::string& space, const layout::Path& path) {
  if (!kept_store_ || path.empty()) return std::nullopt;
  auto host = kept_store_->at(space, std::span<const std::string>(path.data(), path.size() - 1));
  if (!host) return std::nullopt;
  auto listing = kept_store_->readdir(*host);
  if (!listing) return std::nullopt;
  for (const auto& [name, attr] : *listing)
    if (name == path.back()) return S_ISDIR(attr.mode);
  return std::nullopt;
}

// The stale mark is cleared before the read, not after, so that a change arriving during the read
// marks the space again. A failed read puts the mark back for a later turn.
Answer<> Fs::rules_for(const std::string& space) {
  std::lock_guard hold(rules_lock_);
  {
    std::lock_guard lock(spaces_mutex_);
    spaces_.stale.erase(space);
  }
  auto read = read_rules(space);
  if (!read) {
    std::lock_guard lock(spaces_mutex_);
    spaces_.stale.insert(space);
  }
  return read;
}

// Brings one space in line with its rule file: find the file, stop if it is unsettled or
// unchanged, parse it, work out which items lose their rule, apply, and then deal with items made
// meanwhile. It expects rules_lock_ to be held, as rules_for does, and a space that is not served
// is a plain success.
Answer<> Fs::read_rules(const std::string& space) {
  auto mounted = this->mounted();
  if (!mounted) return {};
  size_t index = 0;
  while (index < mounted->plan.bounds().size() && mounted->plan.bounds()[index].local_dir != space) ++index;
  if (index == mounted->plan.bounds().size() || !mounted->roots[index]) return {};
  const uint64_t root = *mounted->roots[index];

  // The rule file, as far as the store knows the root without asking the service.
  std::optional<Attr> file;
  if (auto found = find(root, layout::kRuleFileName, false, Showing::Peek)) {
    file = found->second;
  } else if (found.error() == Errno::InProgress) {
    std::lock_guard lock(spaces_mutex_);
    // This success does not mean the rules were read. read_listed looks at the waiting set, lists
    // the root and tries again.
    spaces_.waiting.insert(space);
    return {};
  } else if (found.error() != Errno::NoEntry) {
    return refuse(found.error());
  }
  const bool regular = file && file->kind.type == store::Kind::File && !(file->ino & kKeptBit);
  // A rule file that is being written is read once its writes are captured.
  bool unsettled = false;
  if (regular) {
    unsettled = writing(file->ino);
    if (!unsettled && held(file->ino)) {
      auto dirty = store_->is_dirty(file->ino);
      if (!dirty) return refuse(Errno::from(dirty.error()));
      unsettled = *dirty;
    }
  }
  {
    std::lock_guard lock(spaces_mutex_);
    spaces_.waiting.erase(space);
    // rules_turn uses this map to get from a changed inode to its space. The old entry goes first,
    // because a replaced rule file has a new inode.
    std::erase_if(spaces_.files, [&](const auto& entry) { return entry.second == space; });
    if (regular) spaces_.files[file->ino] = space;
    // A space that something waits for is read even then.
    if (unsettled && !spaces_.pending.contains(space)) {
      spaces_.stale.insert(space);
      return {};
    }
  }

  // Stays empty when there is no rule file, so that absence too is remembered in seen.
  std::optional<RuleVersion> version;
  if (file) {
    RuleVersion v{file->ino, file->size, file->mtime_ns, std::nullopt};
    if (regular) {
      auto attributes = store_->attributes(file->ino);
      if (!attributes) return refuse(Errno::from(attributes.error()));
      v.content = attributes->admission;
    }
    version = v;
  }
  bool same = false, was_aside = false;
  {
    std::lock_guard lock(spaces_mutex_);
    auto seen = spaces_.seen.find(space);
    if (seen != spaces_.seen.end() && same_version(seen->second, version)) {
      seen->second = version;
      same = true;
      // Even with unchanged rules, a mark in aside asks for aside_kept to run again; erasing it
      // here uses it up.
      was_aside = spaces_.aside.erase(space) > 0;
    }
  }
  if (same) return was_aside && kept_store_ ? aside_kept(*mounted, index, *kept_store_) : Answer<>{};

  std::vector<layout::Rule> rules;
  std::vector<std::string> notes;
  // Something other than a regular synced file under this name counts as no rules at all, so the
  // rules applied before are treated as removed, and a note is kept for it.
  if (file && !regular) {
    notes.emplace_back(kNotAFileNote);
  } else if (regular) {
    if (!rule_reader_) return refuse(Errno::Io);
    const layout::Opened open(*store_, file->ino);
    // One byte more than the limit is asked for, so that a file over the limit can be told from
    // one exactly at it.
    auto bytes = rule_reader_(file->ino, layout::kRuleFileMaxBytes + 1);
    if (!bytes) return refuse(bytes.error());
    rule_reads_.fetch_add(1);
    auto parsed = layout::space_rules(*bytes);
    rules = std::move(parsed.rules);
    notes = std::move(parsed.notes);
  }

  layout::Applied next;
  for (const auto& r : rules) next.rules.push_back(r.text);
  // Rules are compared by text, so an edited rule counts as one removed and one added: going from
  // *.log and tmp to *.log and tmp/ removes tmp.
  std::vector<layout::Rule> removed;
  {
    std::lock_guard lock(spaces_mutex_);
    if (auto before = spaces_.applied.find(space); before != spaces_.applied.end())
      for (const auto& text : before->second.rules)
        if (std::find(next.rules.begin(), next.rules.end(), text) == next.rules.end())
          if (auto rule = layout::Rule::parse(text, layout::Origin::RuleFile)) removed.push_back(std::move(*rule));
  }
  const auto& bound = mounted->plan.bounds()[index];
  const layout::LocalRules fresh = next.onto(bound.rules);
  // Kept items that are still there and that no rule keeps now stay kept by name.
  for (const auto& path : bound.rules.kept()) {
    auto folder = kept_folder(space, path);
    if (folder && !fresh.ruled(path, *folder)) next.kept.push_back(path);
  }
  // The walk happens before the new rules are applied, so items that lose their rule enter the
  // kept set in the same step and are not uncovered in between.
  if (!removed.empty() && kept_store_) {
    auto left = left_by(*mounted, index, fresh, removed, *kept_store_);
    if (!left) return refuse(left.error());
    next.kept.insert(next.kept.end(), left->begin(), left->end());
  }
  if (auto applied = apply_rules(space, next); !applied) return refuse(applied.error());

  {
    auto now = this->mounted();
    std::lock_guard lock(spaces_mutex_);
    // The version is remembered only after the rules were applied and saved. After a failure the
    // old version stays, and the next read does not take the file for unchanged.
    spaces_.seen[space] = version;
    spaces_.notes[space] = notes;
    spaces_.aside.erase(space);
    if (spaces_.unknown.erase(space) && now && index < now->plan.bounds().size()) {
      // Items made meanwhile that the rules would have kept stay synced; the note lists them.
      std::vector<layout::Path> made = std::move(spaces_.made[space]);
      std::vector<layout::Path> ruled;
      for (auto& path : made) {
        auto kind = shown_kind(*now, index, path);
        if (kind && now->plan.bounds()[index].rules.ruled(path, kind->is_directory())) ruled.push_back(std::move(path));
      }
      // Only the topmost paths are kept for the note: with build and build/x both ruled, build
      // alone remains. Comparing sizes stops a path from counting as inside itself.
      std::vector<layout::Path> outer;
      for (const auto& path : ruled) {
        const bool inside = std::any_of(ruled.begin(), ruled.end(), [&](const layout::Path& other) {
          return other.size() < path.size() && within(path, other);
        });
        if (!inside) outer.push_back(path);
      }
      if (outer.empty())
        spaces_.made.erase(space);
      else
        spaces_.made[space] = std::move(outer);
    }
  }

  // A second walk, now under the new rules, picks up items that appeared between the first walk
  // and the change. It needs the mounted state as it is now, and saves again only if it finds
  // something.
  if (!removed.empty() && kept_store_) {
    auto now = this->mounted();
    if (now && index < now->plan.bounds().size() && now->plan.bounds()[index].local_dir == space) {
      auto left = left_by(*now, index, now->plan.bounds()[index].rules, removed, *kept_store_);
      if (!left) return refuse(left.error());
      if (!left->empty()) {
        next.kept.insert(next.kept.end(), left->begin(), left->end());
        if (auto applied = apply_rules(space, next); !applied) return refuse(applied.error());
      }
    }
  }
  if (!kept_store_) return {};
  auto now = this->mounted();
  if (!now || index >= now->plan.bounds().size()) return {};
  return aside_kept(*now, index, *kept_store_);
}

}  // namespace ksfs_mount::fs

namespace ksfs_mount::fs {

// Reads a space's rules and, if they wait on the root's listing, fetches it and reads once more.
// The listing is fetched between the two reads, when neither rules_lock_ nor spaces_mutex_ is
// held, so a slow service does not block others.
Answer<> Fs::read_listed(const std::string& space) {
  if (auto read = rules_for(space); !read) return read;
  auto mounted = this->mounted();
  std::optional<uint64_t> root;
  for (size_t i = 0; mounted && i < mounted->plan.bounds().size(); ++i)
    if (mounted->plan.bounds()[i].local_dir == space) root = mounted->roots[i];
  {
    std::lock_guard lock(spaces_mutex_);
    if (!spaces_.waiting.contains(space)) return {};
    if (!root) {
      spaces_.waiting.erase(space);  // no longer served
      return {};
    }
  }
  // The root's listing has not come: list it from the service here, as a lookup would,
  // rather than wait for a reader to list it, then read again.
  Answer<> read = listed(*root, false);
  if (read) read = rules_for(space);
  std::lock_guard lock(spaces_mutex_);
  // A failed listing is retried with the failed turn; a listing gone again, next turn.
  if (!read || spaces_.waiting.contains(space)) spaces_.stale.insert(space);
  return read;
}

Answer<> Fs::save_rules_held() {
  std::lock_guard hold(rules_lock_);
  return save_rules();
}

// Does one round of the rules work: drain the queued changes, read the stale spaces, then handle
// arrivals. A failure does not stop the rest of the round; the last error is returned.
Answer<> Fs::rules_turn() {
  std::vector<std::pair<uint64_t, std::string>> arrivals;
  std::set<std::string> stale;
  {
    auto mounted = this->mounted();
    std::lock_guard lock(spaces_mutex_);
    while (rule_batches_) {
      auto item = rule_batches_->try_recv();
      if (!item) break;
      const auto* batch = std::get_if<0>(&*item);
      if (!batch || !mounted) continue;  // a lag notice: the stale spaces are read anyway
      for (const auto& invalidation : *batch) {
        // A rule file changed in place (another client's edit names only its inode).
        if (const auto* inode = std::get_if<store::Invalidation::Inode>(&invalidation.value)) {
          if (auto file = spaces_.files.find(inode->ino); file != spaces_.files.end())
            spaces_.stale.insert(file->second);
          continue;
        }
        const auto* entry = std::get_if<store::Invalidation::Entry>(&invalidation.value);
        if (!entry) continue;
        auto binding = binding_of(*mounted, entry->parent);
        if (!binding || !*binding) continue;
        const auto& bound = mounted->plan.bounds()[**binding];
        // A name that may be kept is noted for later instead of being handled here, so that it is
        // judged after the stale rules have been read.
        if (bound.rules.may_keep(entry->name)) arrivals.emplace_back(entry->parent, entry->name);
        if (layout::is_kestignore(entry->name) && mounted->roots[**binding] == entry->parent)
          spaces_.stale.insert(bound.local_dir);
      }
    }
    // The set is emptied in one step under the lock; marks added while the reads run belong to the
    // next turn.
    stale.swap(spaces_.stale);
  }
  Answer<> result;
  for (const auto& space : stale)
    if (auto read = read_listed(space); !read) result = refuse(read.error());
  std::shared_ptr<local::Local> kept;
  {
    std::lock_guard hold(rules_lock_);
    // Copying the pointer keeps the store alive for the arrivals without holding rules_lock_
    // through them.
    kept = kept_store_;
  }
  if (kept)
    for (const auto& [parent, name] : arrivals)
      if (auto set = aside_arrival(parent, name, *kept); !set) result = refuse(set.error());
  return result;
}

}  // namespace ksfs_mount::fs

namespace ksfs_mount::fs {

// Names the space of this inode if its rules are still pending. The result is empty for kept
// inodes, for those outside a binding and for a space whose root is not known.
Answer<std::optional<std::string>> Fs::pending_space(uint64_t ino) {
  using Out = std::optional<std::string>;
  if (ino & kKeptBit) return Out();
  {
    std::lock_guard lock(spaces_mutex_);
    if (spaces_.pending.empty()) return Out();
  }
  auto mounted = this->mounted();
  if (!mounted) return Out();
  auto binding = binding_of(*mounted, ino);
  if (!binding) return refuse(binding.error());
  if (!*binding || !mounted->roots[**binding]) return Out();
  const std::string& space = mounted->plan.bounds()[**binding].local_dir;
  std::lock_guard lock(spaces_mutex_);
  if (!spaces_.pending.contains(space)) return Out();
  return Out(space);
}

// The first call for a pending space starts its clock: asked at 10 and again at 13, both calls
// return 10 plus kRulesWait. No result means there is nothing to wait for.
std::optional<Spaces::Instant> Fs::rules_deadline(const std::string& space, Spaces::Instant now) {
  std::lock_guard lock(spaces_mutex_);
  auto found = spaces_.pending.find(space);
  if (found == spaces_.pending.end()) return std::nullopt;
  // Every wait for the space ends at the same instant, however late it began.
  if (!found->second) found->second = now;
  return *found->second + kRulesWait;
}

// Blocks the caller until known_rules is done for the parent's space. It returns at once without a
// runtime, for a kept parent, or when no space is pending.
Answer<> Fs::await_rules(uint64_t parent) {
  if (!runtime_ || (parent & kKeptBit) != 0) return {};
  {
    std::lock_guard lock(spaces_mutex_);
    if (spaces_.pending.empty()) return {};
  }
  auto waiting = waited(*runtime_, known_rules(shared_from_this(), parent));
  if (!waiting) return refuse(Errno::Io);  // the runtime stopped under it
  return *waiting;
}

// Lists the space's root from the service and then reads its rules. A space that is not served, or
// has no root yet, is a success.
Answer<> Fs::seek_rules(const std::string& space) {
  auto mounted = this->mounted();
  if (!mounted) return {};
  for (size_t i = 0; i < mounted->plan.bounds().size(); ++i) {
    if (mounted->plan.bounds()[i].local_dir != space || !mounted->roots[i]) continue;
    const uint64_t root = *mounted->roots[i];
    if (auto listed = this->listed(root, false); !listed) return listed;
    bool pending;
    {
      std::lock_guard lock(spaces_mutex_);
      // Looked up only after the listing, since another thread may have read the rules while it
      // was being fetched.
      pending = spaces_.pending.contains(space);
    }
    // Read here rather than wait for the rules task; a failure leaves the space stale.
    if (pending) (void)rules_for(space);
    return {};
  }
  return {};
}

// Moves a space from pending to unknown, so that waits for it end and made_meanwhile starts
// recording. If the rules arrived just before, the space is no longer pending and nothing changes.
// The stale mark has the rules tried again later.
void Fs::rules_unknown(const std::string& space) {
  {
    std::lock_guard lock(spaces_mutex_);
    if (!spaces_.pending.erase(space)) return;
    spaces_.unknown.insert(space);
    spaces_.notes[space] = {std::string(kUnknownRulesNote)};
    spaces_.stale.insert(space);
  }
  rules_changed_.notify_one();
}

}  // namespace ksfs_mount::fs
