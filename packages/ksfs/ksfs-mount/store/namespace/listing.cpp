// Listings, attributes and extended attributes of the namespace view.
#include "store/namespace/listing.h"

#include <algorithm>
#include <charconv>
#include <compare>
#include <limits>
#include <map>
#include <set>

#include "base/sqlite/connection.h"
#include "ksfs-format/name/name.h"
#include "store/reading.h"
#include "store/store.h"

namespace ksfs_mount::store {
namespace view {

// Merges two lists sorted by fold: the overlay rows of `dir` and its cached entries. An empty
// optional means that a cached child has no inode number yet; the caller then binds the children
// and asks again. The merge is right only while SQLite's order of fold_key and the map's order of
// strings agree byte for byte.
Result<std::optional<std::vector<Entry>>> shown_children(Reads& reads, uint64_t dir) {
  struct Row {
    std::string name;
    uint64_t ino;
  };
  // The overlay decides its folds.
  std::map<std::string, std::optional<Row>> pending;
  for (auto& row : STORE_TRY(reads.within(dir))) {
    std::optional<Row> shown;
    // A row without an inode is a tombstone. It stays in the map as an empty value, since its fold
    // must still hide a cached child.
    if (row.ino) shown = Row{row.name.str(), *row.ino};
    pending.insert_or_assign(row.fold.str(), std::move(shown));
  }
  std::vector<Entry> out;
  // `kind` is the item's, or 0 to read it with `kind_of` (a link's target, a missing row).
  auto emit = [&](std::string name, uint64_t ino, int64_t kind) -> Result<void> {
    out.push_back(
        Entry{std::move(name), kind ? Kind::from(kind, std::nullopt) : STORE_TRY(kind_of(reads, ino)), ino});
    return {};
  };
  auto next = pending.begin();
  // Overlay rows before `fold` (all of them without one).
  auto emit_pending = [&](const std::string_view* fold) -> Result<void> {
    // The comparison is strict, so a row whose fold equals the cached one stays at `next`, where
    // the loop below can see that the overlay decides that name.
    for (; next != pending.end() && (!fold || next->first < *fold); ++next)
      if (next->second) STORE_TRY(emit(std::move(next->second->name), next->second->ino, 0));
    return {};
  };
  // The cached children come in fold order from the index and merge with the overlay.
  if (auto node = STORE_TRY(node_of(reads, dir))) {
    // A Reading carries a snapshot that can be asked directly; other Reads go through their own
    // calls. The two branches below must keep giving the same answers.
    const auto* reading = dynamic_cast<Reading*>(&reads);
    const Snapshot* snapshot = reading ? &reading->snapshot() : nullptr;
    auto select =
        STORE_TRY(db(reads.cache().prepare("SELECT fold_key, name, node_id FROM entries WHERE repo_id = ?1 "
                                           "AND parent_id = ?2 ORDER BY fold_key")));
    STORE_TRY(db(select.bind_all(node->first, node->second)));
    std::string last;
    // `last` starts out empty, so without this flag a first row with an empty fold would pass for
    // a repeat.
    bool first = true;
    // A folder's children are bound in fold order, so their inodes mostly follow one
    // another: each is sought a few steps on from the one before, then in the tree.
    pmap::Map<uint64_t, Item>::iterator near;
    // With items 10, 11 and 12 and `near` at 10, asking for 12 takes two steps and no search.
    // After four steps, or when `near` is already past the number, lower_bound finds the place
    // again. A hit leaves `near` on the item, ready for the next child.
    auto item_near = [&near](const Snapshot& in, uint64_t ino) -> const Item* {
      for (int step = 0; step < 4 && near != in.items.end() && near.key() <= ino; ++step, ++near)
        if (near.key() == ino) return &near.value();
      near = in.items.lower_bound(ino);
      return near != in.items.end() && near.key() == ino ? &near.value() : nullptr;
    };
    while (STORE_TRY(db(select.step()))) {
      if (select.column_is_null(0) || select.column_is_null(1)) continue;
      std::string_view name = select.column_text(1);
      if (!showable(name)) continue;
      const std::string_view fold = select.column_text(0);
      // Two rows of one fold come only from a damaged listing: the first stands.
      if (!first && fold == last) continue;
      int64_t kind = 0;
      std::optional<uint64_t> ino;
      if (snapshot) {
        // The same questions asked of the snapshot in place, without copying its rows.
        const uint64_t* bound = snapshot->nodes.find(Snapshot::PairView{node->first, select.column_text(2)},
                                                     Snapshot::PairView::order);
        // One unbound child gives up the whole listing: a partial one would look complete to the
        // caller.
        if (!bound) return std::optional<std::vector<Entry>>();
        ino = *bound;
        // The lowest possible second half makes this the first entry at or after the inode. It may
        // belong to a later inode, hence the check of `first`. A child that the overlay has
        // placed, here or elsewhere, is left out, because its overlay row lists it where it now
        // belongs; without this a renamed file would show under both names.
        const auto* placed =
            snapshot->placed.first_from(std::make_pair(*ino, std::numeric_limits<int64_t>::min()));
        if (placed && placed->first == *ino && snapshot->overlay.find(placed->second)) continue;
        const Item* item = item_near(*snapshot, *ino);
        if (item && item->unlinked_seq) continue;
        if (item && item->kind != 3) kind = item->kind;
      } else {
        // The same checks as above, asked through Reads when there is no snapshot.
        ino = STORE_TRY(reads.ino_of(node->first, select.column_text(2)));
        if (!ino) return std::optional<std::vector<Entry>>();
        if (STORE_TRY(reads.place(*ino))) continue;
        auto item = STORE_TRY(reads.item(*ino));
        if (item && item->unlinked_seq) continue;
        if (item && item->kind != 3) kind = item->kind;
      }
      // Overlay names that sort before this child go out first, which keeps the result in fold
      // order.
      STORE_TRY(emit_pending(&fold));
      first = false;
      // Copied, because `fold` points into the statement's row and is gone after the next step.
      last.assign(fold);
      if (next != pending.end() && next->first == fold) continue;  // emitted with the folds after it
      STORE_TRY(emit(std::string(name), *ino, kind));
    }
  }
  // What is left sorts after the last cached child; for a folder without a node this is the whole
  // listing.
  STORE_TRY(emit_pending(nullptr));
  return std::optional(std::move(out));
}

namespace {

// The children of `dir` that can be shown, as (node, kind), for `bind_nodes`.
Result<std::vector<std::pair<std::string, int64_t>>> showable_children(Reads& locked, uint64_t dir) {
  // A folder without a node has no cached children, so the empty list is a complete answer and not
  // an error.
  std::vector<std::pair<std::string, int64_t>> nodes;
  auto node = STORE_TRY(node_of(locked, dir));
  if (!node) return nodes;
  auto select = STORE_TRY(
      db(locked.cache().prepare("SELECT node_id, kind, name FROM entries WHERE repo_id = ?1 AND parent_id = ?2")));
  STORE_TRY(db(select.bind_all(node->first, node->second)));
  while (STORE_TRY(db(select.step()))) {
    // A child that can never be shown is never bound.
    if (select.column_is_null(2) || !showable(select.column_text(2))) continue;
    nodes.emplace_back(std::string(select.column_text(0)), select.column_int64(1));
  }
  return nodes;
}

}  // namespace

Result<void> bind_children(Reads& locked, Connection& state, uint64_t dir) {
  return bind_children(locked, state, std::span<const uint64_t>(&dir, 1));
}

Result<void> bind_children(Reads& locked, Connection& state, std::span<const uint64_t> dirs) {
  // One transaction covers all the folders: an error in any of them returns before the commit, so
  // none is bound.
  auto transaction = STORE_TRY(db(kest::sqlite::Transaction::begin(state)));
  for (uint64_t dir : dirs) {
    auto nodes = STORE_TRY(showable_children(locked, dir));
    STORE_TRY(bind_nodes(state, dir, nodes));
  }
  STORE_TRY(db(transaction.commit()));
  return {};
}

// For a caller that already holds the lock. It lists, binds if a child had no number, and lists
// again; should a child still be unbound, the result is an empty list.
Result<std::vector<Entry>> children(Reads& locked, Connection& state, uint64_t dir) {
  if (auto listed = STORE_TRY(shown_children(locked, dir))) return std::move(*listed);
  STORE_TRY(bind_children(locked, state, dir));
  auto listed = STORE_TRY(shown_children(locked, dir));
  return listed ? std::move(*listed) : std::vector<Entry>();
}

Result<std::vector<std::pair<std::string, std::string>>> subdirectory_nodes(Reads& reads, uint64_t dir) {
  std::vector<std::pair<std::string, std::string>> out;
  auto node = STORE_TRY(node_of(reads, dir));
  if (!node) return out;
  auto select = STORE_TRY(db(reads.cache().prepare(
      "SELECT node_id, name FROM entries WHERE repo_id = ?1 AND parent_id = ?2 AND kind = ?3")));
  // Kind 2 is a folder, as in the items table.
  STORE_TRY(db(select.bind_all(node->first, node->second, int64_t{2})));
  while (STORE_TRY(db(select.step()))) {
    if (select.column_is_null(1) || !showable(select.column_text(1))) continue;
    // Every pair carries the repository of `dir` itself, so that the caller can look up each node
    // without asking for it again.
    out.emplace_back(node->first, std::string(select.column_text(0)));
  }
  return out;
}

}  // namespace view


Result<std::vector<Entry>> Store::children(uint64_t dir) {
  dir = target(dir);
  // The usual case: every child is bound already, and the listing needs no lock.
  auto listed = STORE_TRY(read([&](Reading& reads) { return view::shown_children(reads, dir); }));
  if (listed) return std::move(*listed);
  // Only the binding holds the lock; the children are then read from the view it
  // published, which answers each child from the snapshot rather than a query.
  {
    auto locked = lock();
    STORE_TRY(view::bind_children(locked, locked->state, dir));
  }
  listed = STORE_TRY(read([&](Reading& reads) { return view::shown_children(reads, dir); }));
  if (listed) return std::move(*listed);
  // A child cached since is still unbound: bound and listed under one hold.
  auto locked = lock();
  return view::children(locked, locked->state, dir);
}

void Store::bind_on_fill(uint64_t dir) {
  std::lock_guard queue(binds_mutex_);
  // Stored as the caller gave it, before any mapping by `target`.
  bind_on_fill_.insert(dir);
}

Result<void> Store::bind_children(uint64_t dir) {
  {
    std::lock_guard queue(binds_mutex_);
    // Erased before `target` maps the number, since bind_on_fill stored it unmapped; after the
    // mapping, an aliased folder could stay in the set.
    bind_on_fill_.erase(dir);
  }
  dir = target(dir);
  if (STORE_TRY(read([&](Reading& reads) { return view::shown_children(reads, dir); }))) return {};
  {
    std::lock_guard queue(binds_mutex_);
    // Queued before waiting for the lock, so that whoever holds it next can bind this folder along
    // with its own.
    binds_.push_back(dir);
  }
  auto locked = lock();
  // Whoever takes the lock first binds every folder queued meanwhile, in one transaction
  // and one publish; a folder taken by an earlier holder was bound before this hold.
  std::vector<uint64_t> dirs;
  {
    std::lock_guard queue(binds_mutex_);
    dirs.swap(binds_);
  }
  // An empty queue means that an earlier holder took this folder. Success here says that the
  // binding was tried, not that it worked.
  if (dirs.empty()) return {};
  auto all = view::bind_children(locked, locked->state, dirs);
  // With a single folder there is nothing to separate, so its error is returned as it is.
  if (all || dirs.size() == 1) return all;
  // One folder failed and took the others with it: each binds alone, and this caller
  // answers for its own. Another that fails alone too stays unbound until it is read,
  // which binds it as any unbound folder.
  Result<void> mine;
  for (uint64_t each : dirs) {
    auto bound = view::bind_children(locked, locked->state, each);
    // `dir` may be missing from `dirs` when an earlier holder took it and others queued
    // afterwards; `mine` then stays a success. If it was queued twice, the later result counts.
    if (each == dir) mine = std::move(bound);
  }
  return mine;
}

// Only looks: an empty optional says that some child is unbound, and nothing is bound here.
Result<std::optional<std::vector<Entry>>> Store::children_bound(uint64_t dir) {
  dir = target(dir);
  return read([&](Reading& reads) { return view::shown_children(reads, dir); });
}

Result<std::vector<uint64_t>> Store::subdirectories(uint64_t dir) {
  dir = target(dir);
  auto nodes = STORE_TRY(read([&](Reading& reads) { return view::subdirectory_nodes(reads, dir); }));
  auto bound = STORE_TRY(read([&](Reading& reads) -> Result<std::optional<std::vector<uint64_t>>> {
    std::vector<uint64_t> out;
    for (const auto& [repo, node] : nodes) {
      auto ino = STORE_TRY(reads.ino_of(repo, node));
      // As in the listing, one folder without a number sends the whole request to the locked path.
      if (!ino) return std::optional<std::vector<uint64_t>>();
      out.push_back(*ino);
    }
    return std::optional(std::move(out));
  }));
  if (bound) return std::move(*bound);
  auto locked = lock();
  // Read again under the lock, because the cached folders may have changed since the first read.
  nodes = STORE_TRY(view::subdirectory_nodes(locked, dir));
  std::vector<std::pair<std::string, int64_t>> folders;
  for (auto& [repo, node] : nodes) folders.emplace_back(std::move(node), 2);
  auto transaction = STORE_TRY(db(kest::sqlite::Transaction::begin(locked->state)));
  auto out = STORE_TRY(view::bind_nodes(locked->state, dir, folders));
  STORE_TRY(db(transaction.commit()));
  return out;
}

// Builds the answer in layers, each overriding the one before: defaults by kind, the cached
// listing, the newest local generation if the listing does not cover it yet, the unsettled
// intents, and last the time of the file on disk.
Result<Attributes> Store::attributes_in(Reads& reads, uint64_t ino) {
  Attributes out;
  out.kind = STORE_TRY(view::kind_of(reads, ino));
  out.mode = out.kind.is_directory() ? 0755 : 0644;
  std::optional<uint64_t> listed_seq;
  bool has_cached = false;
  if (auto node = STORE_TRY(view::node_of(reads, ino))) {
    if (auto cached = STORE_TRY(reads.cached(node->first, node->second))) {
      has_cached = true;
      out.mtime_ns = cached->mtime_ns.value_or(0);
      if (cached->mode) out.mode = *cached->mode;
      out.length = cached->length;
      out.conflicted = cached->conflicted.value_or(false);
      if (cached->admission_id) out.admission = cached->admission_id->str();
      if (cached->head_revision_id) out.revision = cached->head_revision_id->str();
      listed_seq = cached->listed_seq;
    }
  }
  std::optional<int64_t> pending_time;
  uint64_t generation_seq = 0;
  if (auto newest = STORE_TRY(reads.newest(ino))) {
    // With a listing at 7 and a generation at 9 the generation is newer; at 9 and 9 the listing
    // already covers it. `*listed_seq` is reached only when there was a cached row, which has set
    // it.
    const bool newer = !has_cached || !newest->repo_seq || *listed_seq < *newest->repo_seq;
    if (newer) {
      // Held back instead of applied, since its place among the intents depends on its sequence.
      pending_time = newest->mtime_ns;
      generation_seq = newest->seq;
      // The length now comes from the local generation, so the revision and admission read from
      // the listing are dropped with the length they belonged to.
      if (newest->projected_length) {
        out.length = newest->projected_length;
        out.conflicted = true;
        out.revision.reset();
        out.admission.reset();
      }
    }
  }
  for (const auto& intent : STORE_TRY(reads.attribute_intents(ino))) {
    // For a generation at 5 and time intents at 3 and 8, its time goes in just before 8 and is
    // then overridden. With only the intent at 3 it is applied after the loop and wins. This
    // depends on the intents arriving in order of sequence.
    if (pending_time && intent.seq > generation_seq) {
      out.mtime_ns = *pending_time;
      pending_time.reset();
    }
    if (intent.op == "create") {
      // A new file is empty only if neither the listing nor a generation has given a length.
      if (!out.length) out.length = 0;
      if (intent.mode) out.mode = *intent.mode;
      if (intent.mtime_ns) out.mtime_ns = *intent.mtime_ns;
    } else if (intent.op == "mode") {
      if (intent.mode) out.mode = *intent.mode;
    } else if (intent.op == "mtime") {
      if (intent.mtime_ns) out.mtime_ns = *intent.mtime_ns;
    }
  }
  if (pending_time) out.mtime_ns = *pending_time;
  // A working copy has the last word on the time. If its file is gone, the time found so far stays
  // and the reads are told through behind_disk; another disk error fails the call.
  if (reads.is_dirty(ino)) {
    auto mtime = disk_->mtime(work(ino));
    if (mtime)
      out.mtime_ns = *mtime;
    else if (mtime.error().not_found())
      reads.behind_disk();
    else
      return fail(mtime.error());
  }
  return out;
}

Result<Attributes> Store::attributes(uint64_t ino) {
  ino = target(ino);
  // Taken on the mapped number and held through the read, which may look at the inode's working
  // file.
  auto guard = shared_guard(ino);
  return read([&](Reading& reads) { return attributes_in(reads, ino); });
}

Result<std::pair<Attributes, std::optional<uint64_t>>> Store::attributes_and_length(uint64_t ino) {
  ino = target(ino);
  auto guard = shared_guard(ino);
  if (auto kept = looked(ino, &Look::attributes)) return std::move(*kept);
  // Both are taken before the read begins, so an answer is never filed under a state later than
  // the one it was read from.
  const uint64_t epoch = publish_epoch();
  const auto works = works_made();
  return read([&](Reading& reads) -> Result<std::pair<Attributes, std::optional<uint64_t>>> {
    auto found = STORE_TRY(attributes_and_length_in(reads, ino));
    if (found.keeps) keep_look(reads, epoch, works, ino, [&](Look& look) { look.attributes = found.answer; });
    return std::move(found.answer);
  });
}

Result<Store::LengthRead> Store::attributes_and_length_in(Reads& reads, uint64_t ino) {
  LengthRead out;
  out.answer.first = STORE_TRY(attributes_in(reads, ino));
  std::optional<Located> local;
  if (out.answer.first.kind.type == Kind::File) local = STORE_TRY(local_source(reads, ino));
  // Stays empty for folders and links, and for a file without a local source.
  if (local) out.answer.second = local->length;
  out.local = local.has_value();
  // A working copy's attributes are the disk's: read anew each time.
  out.keeps = !reads.is_dirty(ino) && !(local && !local->source.generation);
  return out;
}

// Answers line up with `inodes` by position. An inode with a working file, or marked dirty, gets
// an empty slot instead of attributes, as no guard is held here that would cover its file.
Result<std::vector<std::optional<std::pair<Attributes, std::optional<uint64_t>>>>> Store::listed_attributes(
    uint64_t dir, std::span<const uint64_t> inodes) {
  using Answer = std::vector<std::optional<std::pair<Attributes, std::optional<uint64_t>>>>;
  if (inodes.empty()) return Answer();
  dir = target(dir);
  // The work folder is listed once for the whole batch, not probed for each inode.
  const std::set<uint64_t> working = inode_names(STORE_TRY(disk_->list(state_dir_ / "work")));
  return read([&](Reading& reads) -> Result<Answer> {
    if (auto node = STORE_TRY(view::node_of(reads, dir)))
      STORE_TRY(reads.prefetch(node->first, node->second));
    Answer out;
    out.reserve(inodes.size());
    for (uint64_t number : inodes) {
      const uint64_t ino = target(number);
      if (working.contains(ino) || reads.is_dirty(ino)) {
        out.emplace_back();
        continue;
      }
      Attributes attributes = STORE_TRY(attributes_in(reads, ino));
      std::optional<uint64_t> captured;
      if (attributes.kind.type == Kind::File)
        if (auto source = STORE_TRY(captured_source(reads, ino))) captured = source->second;
      out.emplace_back(std::make_pair(std::move(attributes), captured));
    }
    return out;
  });
}

// An empty optional means that the inode is unlinked. A local source takes precedence over the
// selected one and also supplies the length.
Result<std::optional<ShownInode>> Store::shown_inode(Reads& reads, uint64_t ino) {
  if (STORE_TRY(view::is_unlinked(reads, ino))) return std::optional<ShownInode>();
  ShownInode out;
  out.attributes = STORE_TRY(attributes_in(reads, ino));
  out.attributes.revision.reset();
  out.attributes.admission.reset();
  if (auto local = STORE_TRY(local_source(reads, ino))) {
    out.attributes.length = local->length;
    out.source = ShownInode::LocalCopy{};
  } else {
    out.source = STORE_TRY(view::selected(reads, ino));
  }
  out.parent = STORE_TRY(view::parent_of(reads, ino));
  return std::optional(std::move(out));
}

View Store::view_of(Reads& reads, const Touched& touched) {
  View out;
  // Answers are stored as the results they came in, so one that fails does not stop the others.
  for (const auto& [dir, name] : touched.names)
    out.names.push_back(view::shown_name(reads, dir, ksfs_format::name::comparison_key(name)));
  for (uint64_t ino : touched.inodes) out.inodes.push_back(shown_inode(reads, ino));
  return out;
}

View Store::view_now(Locked& locked, const Touched& touched) {
  // Inside an open transaction the changes are not committed yet, so they are read through the
  // lock and nothing is published.
  if (locked->state.in_transaction()) return view_of(locked, touched);
  // Publishing first puts the holder's own changes into the snapshot loaded next. A stale snapshot
  // or a missing reader falls back to reading through the lock.
  publish(*locked);
  std::shared_ptr<const Snapshot> current = cell_.load();
  if (current->stale) return view_of(locked, touched);
  auto reader = readers_->get();
  if (!reader) return view_of(locked, touched);
  Reading reading(std::move(current), std::move(*reader));
  return view_of(reading, touched);
}

Result<void> Store::directory(Reads& locked, uint64_t ino) {
  auto item = STORE_TRY(locked.item(ino));
  // Checked before the kind, so a missing or unlinked inode answers NotFound and only an existing
  // one can answer NotDirectory.
  if (!item || item->unlinked_seq) return fail(Error(Error::Kind::NotFound));
  Kind kind = STORE_TRY(view::kind_of(locked, ino));
  if (!kind.is_directory()) return fail(Error(Error::Kind::NotDirectory));
  return {};
}

Result<std::vector<uint8_t>> Store::xattr(uint64_t ino, std::string_view name) {
  ino = target(ino);
  auto snapshot = STORE_TRY(this->snapshot());
  const Bytes* value = snapshot->xattrs.find(std::make_pair(ino, Text(name)));
  if (!value) return fail(Error(Error::Kind::NoAttribute));
  auto bytes = value->view();
  // Copied out, because `value` points into the snapshot, which this function holds only until it
  // returns.
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

Result<std::vector<std::string>> Store::xattr_names(uint64_t ino) {
  ino = target(ino);
  auto snapshot = STORE_TRY(this->snapshot());
  std::vector<std::string> out;
  // Keys sort by inode and then by name, so one inode's names stand together; the walk stops at
  // the first key of another inode.
  for (auto it = snapshot->xattrs.lower_bound(std::make_pair(ino, Text())); it != snapshot->xattrs.end();
       ++it) {
    if (it.key().first != ino) break;
    out.push_back(it.key().second.str());
  }
  return out;
}

}  // namespace ksfs_mount::store
