/*
 * Works out what a directory shows by laying pending local changes over the cached remote listing.
 * A pending row decides its name alone, and a cached row counts only if its inode has not been
 * moved or unlinked locally. Inodes are handed out lazily: reads may end at a node id without one,
 * and lookup or the bind functions then give it a number in the state database. The walks to a
 * shown directory, place or path go back through the same name rule, so they agree with what a
 * lookup finds.
 */
#include "store/namespace/view.h"

#include <sqlite3.h>

#include <vector>

#include "base/sqlite/connection.h"
#include "ksfs-format/name/name.h"
#include "store/columns.h"
#include "store/store.h"

namespace ksfs_mount::store {

// Numbers other than 2 and 3 read as a file. A symlink without a target gets an empty one.
Kind Kind::from(int64_t kind, std::optional<std::string_view> target) {
  if (kind == 3) return symlink(std::string(target.value_or("")));
  if (kind == 2) return directory();
  return file();
}

namespace view {
namespace {

// A row's optional text column.
std::optional<std::string> text_or_none(const Statement& row, int i) {
  if (row.column_is_null(i)) return std::nullopt;
  return std::string(row.column_text(i));
}

}  // namespace

// Validation runs on the normalized name, because that is the form returned and shown. The second
// string is the fold, the key under which names are compared and looked up.
Result<std::pair<std::string, std::string>> key(std::string_view name) {
  std::string normal = ksfs_format::name::normalize(name);
  if (auto valid = ksfs_format::name::validate(normal); !valid)
    return fail(Error::invalid_name(std::string(ksfs_format::name::text(valid.error()))));
  std::string fold = ksfs_format::name::comparison_key(normal);
  return std::make_pair(std::move(normal), std::move(fold));
}

// A check for names that come from the cache, where a bad one is skipped instead of reported. It
// turns away names that cannot stand as one path component: empty, too long, dot, dot-dot, or
// holding a slash or a NUL.
bool showable(std::string_view name) {
  return !name.empty() && name.size() <= ksfs_format::name::MAX_NAME_BYTES && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// The result leads either to an inode or, for a cached child not bound yet, to its node id.
// Nothing is written here, so the caller decides whether to bind.
Result<std::optional<Found>> shown_name(Reads& reads, uint64_t dir, std::string_view fold, bool keep) {
  if (auto pending = STORE_TRY(reads.pending(dir, fold))) {
    // A pending row without an inode is a tombstone: the name is gone locally, and the cache must
    // not be asked or the removed entry would reappear.
    if (!pending->ino) return std::optional<Found>();
    Kind kind = STORE_TRY(kind_of(reads, *pending->ino));
    return std::optional(Found{pending->name.str(), kind.number(), *pending->ino});
  }
  auto node = STORE_TRY(node_of(reads, dir));
  // A directory without a node id is unknown to the remote side, so it has no cached children.
  if (!node) return std::optional<Found>();
  // Kept: the row's cached columns (as snapshot::cached_row reads them) come along.
  auto select = STORE_TRY(db(reads.cache().prepare(
      keep ? "SELECT e.node_id, e.mode, e.mtime_ns, e.length, e.conflicted, e.admission_id, e.listed_seq, "
             "COALESCE(c.after_seq, 0), c.head_revision_id, e.name, e.kind FROM entries e LEFT JOIN "
             "watch_cursors c ON c.repo_id = e.repo_id WHERE e.repo_id = ?1 AND e.parent_id = ?2 AND "
             "e.fold_key = ?3"
           : "SELECT node_id, name, kind FROM entries WHERE repo_id = ?1 AND parent_id = ?2 AND fold_key = ?3")));
  STORE_TRY(db(select.bind_all(node->first, node->second, fold)));
  // The two selects put name and kind at different columns; the node id is column 0 in both.
  const int name_at = keep ? 9 : 1, kind_at = keep ? 10 : 2;
  // More than one row of a fold can only come from a damaged listing: the first showable
  // one stands.
  while (STORE_TRY(db(select.step()))) {
    if (select.column_is_null(name_at) || select.column_is_null(0)) continue;
    std::string name(select.column_text(name_at));
    if (!showable(name)) continue;
    std::string child(select.column_text(0));
    const int64_t kind = select.column_int64(kind_at);
    auto ino = STORE_TRY(reads.ino_of(node->first, child));
    // Without an inode the child cannot have been moved or unlinked locally, so the two checks
    // below do not apply.
    if (!ino) return std::optional(Found{std::move(name), kind, std::move(child)});
    // The overlay had no row for this name, so an inode with a local place is shown somewhere
    // else, and its cached name must stay hidden.
    if (STORE_TRY(reads.place(*ino))) return std::optional<Found>();
    if (STORE_TRY(is_unlinked(reads, *ino))) return std::optional<Found>();
    // A row that does not read as an entry is left to the attribute read to refuse.
    if (keep)
      if (auto row = snapshot::cached_row(select)) reads.keep(node->first, child, std::move(row->second));
    return std::optional(Found{std::move(name), kind, *ino});
  }
  return std::optional<Found>();
}

// Opens a transaction only when the child still needs an inode, so looking up a bound name writes
// nothing. Taking the number and inserting the row are committed together.
Result<std::optional<Shown>> lookup(Reads& locked, Connection& state, uint64_t dir, std::string_view fold) {
  auto found = STORE_TRY(shown_name(locked, dir, fold));
  if (!found) return std::optional<Shown>();
  uint64_t ino;
  if (const uint64_t* bound = found->ino()) {
    ino = *bound;
  } else {
    auto transaction = STORE_TRY(db(kest::sqlite::Transaction::begin(state)));
    ino = STORE_TRY(bind_node(state, dir, std::get<std::string>(found->leads), found->kind));
    STORE_TRY(db(transaction.commit()));
  }
  // Read after the bind, because kind_of fails with NotFound while the inode has no item row.
  Kind kind = STORE_TRY(kind_of(locked, ino));
  return std::optional(Shown{std::move(found->name), std::move(kind), ino});
}

// Binding a bound node again returns the number it has. A new row takes workspace, repository and
// branch from the directory, which must therefore have an item row itself.
Result<uint64_t> bind_node(Connection& state, uint64_t dir, std::string_view node, int64_t kind) {
  auto existing =
      STORE_TRY(db(state.prepare("SELECT i.ino FROM items i JOIN items d ON d.repo_id = i.repo_id WHERE "
                                 "d.ino = ?1 AND i.node_id = ?2")));
  STORE_TRY(db(existing.bind_all(STORE_TRY(as_signed(dir)), node)));
  if (STORE_TRY(db(existing.step()))) return static_cast<uint64_t>(existing.column_int64(0));
  existing.reset();
  // The folder's row is read first: an insert that selects from its own table goes through
  // a temporary table that SQLite makes and drops at every call.
  auto folder =
      STORE_TRY(db(state.prepare("SELECT workspace_id, repo_id, branch_id FROM items WHERE ino = ?1")));
  STORE_TRY(db(folder.bind_all(STORE_TRY(as_signed(dir)))));
  if (!STORE_TRY(db(folder.step()))) return fail(Error(Error::Kind::NotFound));
  const uint64_t ino = STORE_TRY(Store::next_ino(state));
  auto insert = STORE_TRY(db(
      state.prepare("INSERT INTO items (ino, workspace_id, repo_id, branch_id, node_id, admission_id, kind) "
                    "VALUES (?1, ?2, ?3, ?4, ?5, '', ?6)")));
  STORE_TRY(db(insert.bind_all(STORE_TRY(as_signed(ino)), folder.column_text(0), folder.column_text(1),
                               folder.column_text(2), node, kind)));
  folder.reset();
  STORE_TRY(db(insert.run()));
  return ino;
}

// Does what bind_node does for a whole listing, with one number for each distinct unbound node and
// results in the order of the input. For example, with A bound to 7, B and C unbound and 20 the
// first free number, the input A, B, B, C gives 7, 20, 20, 21. It opens no transaction, so only
// the caller's can keep the taken numbers and the inserted rows together.
Result<std::vector<uint64_t>> bind_nodes(Connection& state, uint64_t dir,
                                         std::span<const std::pair<std::string, int64_t>> nodes) {
  std::vector<uint64_t> out;
  if (nodes.empty()) return out;
  const int64_t d = STORE_TRY(as_signed(dir));
  auto folder =
      STORE_TRY(db(state.prepare("SELECT workspace_id, repo_id, branch_id FROM items WHERE ino = ?1")));
  STORE_TRY(db(folder.bind_all(d)));
  if (!STORE_TRY(db(folder.step()))) return fail(Error(Error::Kind::NotFound));
  // Copied into strings, since the column text does not outlive the reset that follows.
  const std::string workspace(folder.column_text(0)), repo(folder.column_text(1)), branch(folder.column_text(2));
  folder.reset();
  // The bound ones first; the rest take the numbers `bind_node` would give them one by
  // one, in order: the first free number and those after it.
  auto existing = STORE_TRY(db(state.prepare("SELECT ino FROM items WHERE repo_id = ?1 AND node_id = ?2")));
  std::map<std::string_view, size_t> fresh;  // an unbound node, by its first place in `nodes`
  std::vector<std::optional<uint64_t>> found(nodes.size());
  std::vector<size_t> first(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    auto [at, added] = fresh.try_emplace(nodes[i].first, i);
    first[i] = at->second;
    if (!added) continue;
    STORE_TRY(db(existing.bind_all(repo, nodes[i].first)));
    if (STORE_TRY(db(existing.step()))) {
      found[i] = static_cast<uint64_t>(existing.column_int64(0));
      // A bound node leaves the map, so the map's size is exactly how many numbers to take. A
      // repeat of such a node is simply looked up again.
      fresh.erase(at);
      first[i] = i;
    }
    existing.reset();
  }
  uint64_t next = 0;
  if (!fresh.empty()) {
    const int64_t count = static_cast<int64_t>(fresh.size());
    // Read back after the update, not through RETURNING (a temporary table at every call).
    auto take =
        STORE_TRY(db(state.prepare("UPDATE inodes SET next = MAX(next, (SELECT COALESCE(MAX(ino), 0) FROM "
                                   "items) + 1) + ?1 WHERE id = 1")));
    STORE_TRY(db(take.bind_all(count)));
    STORE_TRY(db(take.run()));
    auto taken = STORE_TRY(db(state.prepare("SELECT next - ?1 FROM inodes WHERE id = 1")));
    STORE_TRY(db(taken.bind_all(count)));
    // The update changes nothing and reports no error when the row is absent, so this read is
    // where that shows.
    if (!STORE_TRY(db(taken.step()))) return fail(DbError(SQLITE_ERROR, "the inodes row is missing"));
    next = static_cast<uint64_t>(taken.column_int64(0));
    taken.reset();
  }
  auto insert = STORE_TRY(
      db(state.prepare("INSERT INTO items (ino, workspace_id, repo_id, branch_id, node_id, admission_id, kind) "
                       "VALUES (?1, ?2, ?3, ?4, ?5, '', ?6)")));
  out.reserve(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    // The first occurrence always comes earlier in the list, so its result is already in place;
    // the kind given with the repeat is ignored.
    if (first[i] != i) {
      out.push_back(out[first[i]]);
      continue;
    }
    if (found[i]) {
      out.push_back(*found[i]);
      continue;
    }
    const uint64_t ino = next++;
    STORE_TRY(db(insert.bind_all(STORE_TRY(as_signed(ino)), workspace, repo, branch, nodes[i].first,
                                 nodes[i].second)));
    STORE_TRY(db(insert.run()));
    insert.reset();
    out.push_back(ino);
  }
  return out;
}

// For a name that was not found: missing is a firm answer only if the directory's listing is
// complete. Otherwise the name may exist remotely and the answer is unlisted.
Result<Lookup> missing(Reads& reads, uint64_t dir) {
  if (STORE_TRY(unlisted(reads, dir))) return Lookup{Lookup::Unlisted{}};
  return Lookup{Lookup::Missing{}};
}

// Local directories, with no node id or still carrying their own create, count as listed because
// no remote listing is needed to know their contents. For others, a missing dirs row means the
// same as an incomplete one.
Result<bool> unlisted(Reads& reads, uint64_t dir) {
  auto node = STORE_TRY(node_of(reads, dir));
  if (!node) return false;
  if (STORE_TRY(reads.created(dir))) return false;
  auto select =
      STORE_TRY(db(reads.cache().prepare("SELECT complete FROM dirs WHERE repo_id = ?1 AND node_id = ?2")));
  STORE_TRY(db(select.bind_all(node->first, node->second)));
  if (!STORE_TRY(db(select.step()))) return true;
  return select.column_int64(0) != 1;
}

// Gives repository and node id. Empty covers both an unknown inode and one whose node id is not
// known yet; repo_of tells these apart by failing for the first.
Result<std::optional<std::pair<std::string, std::string>>> node_of(Reads& reads, uint64_t ino) {
  auto item = STORE_TRY(reads.item(ino));
  if (!item || !item->node_id) return std::optional<std::pair<std::string, std::string>>();
  return std::optional(std::make_pair(item->repo_id.str(), item->node_id->str()));
}

Result<std::string> repo_of(Reads& reads, uint64_t ino) {
  auto item = STORE_TRY(reads.item(ino));
  if (!item) return fail(Error(Error::Kind::NotFound));
  return item->repo_id.str();
}

// A local place wins over the cached parent. Empty can also mean that the cached parent exists but
// has no inode yet.
Result<std::optional<uint64_t>> parent_of(Reads& reads, uint64_t ino) {
  if (auto place = STORE_TRY(reads.place(ino))) return std::optional(place->parent);
  auto node = STORE_TRY(node_of(reads, ino));
  if (!node) return std::optional<uint64_t>();
  auto select = STORE_TRY(
      db(reads.cache().prepare("SELECT parent_id FROM entries WHERE repo_id = ?1 AND node_id = ?2")));
  STORE_TRY(db(select.bind_all(node->first, node->second)));
  if (!STORE_TRY(db(select.step())) || select.column_is_null(0)) return std::optional<uint64_t>();
  const std::string parent(select.column_text(0));
  return reads.ino_of(node->first, parent);
}

Result<Kind> kind_of(Reads& reads, uint64_t ino) {
  auto item = STORE_TRY(reads.item(ino));
  if (!item) return fail(Error(Error::Kind::NotFound));
  if (item->kind != 3) return Kind::from(item->kind, std::nullopt);
  // The outer optional tells whether the inode has a local create, the inner one whether that
  // create has a target. Without both, the target comes from the cache, or is empty.
  if (auto created = STORE_TRY(reads.created(ino)); created && *created)
    return Kind::symlink((*created)->str());
  std::string target;
  if (item->node_id) {
    auto select = STORE_TRY(
        db(reads.cache().prepare("SELECT symlink_target FROM entries WHERE repo_id = ?1 AND node_id = ?2")));
    STORE_TRY(db(select.bind_all(item->repo_id.view(), item->node_id->view())));
    if (STORE_TRY(db(select.step()))) target = text_or_none(select, 0).value_or("");
  }
  return Kind::symlink(std::move(target));
}

Result<bool> is_unlinked(Reads& reads, uint64_t ino) {
  auto item = STORE_TRY(reads.item(ino));
  return item && item->unlinked_seq.has_value();
}

// Empty when the inode has no node id, when the node is not cached, or when its cached row has a
// null admission id.
Result<std::optional<std::string>> selected(Reads& reads, uint64_t ino) {
  auto node = STORE_TRY(node_of(reads, ino));
  if (!node) return std::optional<std::string>();
  auto select = STORE_TRY(
      db(reads.cache().prepare("SELECT admission_id FROM entries WHERE repo_id = ?1 AND node_id = ?2")));
  STORE_TRY(db(select.bind_all(node->first, node->second)));
  if (!STORE_TRY(db(select.step()))) return std::optional<std::string>();
  return text_or_none(select, 0);
}

namespace {

// The cached parent and name of a node, when both are there and the name may be shown.
Result<std::optional<std::pair<std::string, std::string>>> cached_place(Reads& reads,
                                                                        std::string_view repo_id,
                                                                        std::string_view node_id) {
  auto select = STORE_TRY(
      db(reads.cache().prepare("SELECT parent_id, name FROM entries WHERE repo_id = ?1 AND node_id = ?2")));
  STORE_TRY(db(select.bind_all(repo_id, node_id)));
  if (!STORE_TRY(db(select.step())) || select.column_is_null(0) || select.column_is_null(1))
    return std::optional<std::pair<std::string, std::string>>();
  std::string name(select.column_text(1));
  if (!showable(name)) return std::optional<std::pair<std::string, std::string>>();
  return std::optional(std::make_pair(std::string(select.column_text(0)), std::move(name)));
}

}  // namespace

// Climbs the cached parents to the nearest node with an inode, then walks back down through
// shown_name so that local changes count. If inode 5 holds b, which holds c, and neither is bound,
// asking for c gives Unbound with 5 and the fold of b; once b is bound, the next call gives b's
// inode and the fold of c. The result is whatever stands at those names, not necessarily the node
// asked for.
Result<ShownDir> shown_dir(Reads& reads, std::string_view repo_id, std::string_view node_id) {
  std::vector<std::string> names;
  std::string node(node_id);
  std::optional<uint64_t> at = STORE_TRY(reads.ino_of(repo_id, node));
  for (int steps = 0; !at; ++steps) {
    // Bounds the climb, which would not end if damaged cache rows named each other as parents.
    if (steps == kMaxDepth) return ShownDir(std::optional<uint64_t>());
    auto up = STORE_TRY(cached_place(reads, repo_id, node));
    if (!up) return ShownDir(std::optional<uint64_t>());
    names.push_back(std::move(up->second));
    node = std::move(up->first);
    at = STORE_TRY(reads.ino_of(repo_id, node));
  }
  uint64_t current = *at;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    const std::string fold = ksfs_format::name::comparison_key(*it);
    auto found = STORE_TRY(shown_name(reads, current, fold));
    if (!found) return ShownDir(std::optional<uint64_t>());
    const uint64_t* ino = found->ino();
    if (!ino) return ShownDir(PlaceShown::Unbound{current, fold});
    current = *ino;
  }
  return ShownDir(std::optional(current));
}

// Where the inode can be seen now: a parent and name, nowhere, or an unbound directory on the way
// that must be bound before the question can be answered.
Result<PlaceShown> place_shown(Reads& reads, uint64_t ino) {
  const auto nowhere = PlaceShown{PlaceShown::At()};
  uint64_t parent;
  std::string name;
  if (auto place = STORE_TRY(reads.place(ino))) {
    parent = place->parent;
    name = place->name.str();
  } else {
    auto node = STORE_TRY(node_of(reads, ino));
    if (!node) return nowhere;
    auto up = STORE_TRY(cached_place(reads, node->first, node->second));
    if (!up) return nowhere;
    auto dir = STORE_TRY(shown_dir(reads, node->first, up->first));
    if (auto* unbound = std::get_if<PlaceShown::Unbound>(&dir)) return PlaceShown{*unbound};
    auto shown = std::get<std::optional<uint64_t>>(dir);
    if (!shown) return nowhere;
    parent = *shown;
    name = std::move(up->second);
  }
  auto found = STORE_TRY(shown_name(reads, parent, ksfs_format::name::comparison_key(name)));
  // The name has to lead back to this same inode. A pending row may have given the name to another
  // inode or hidden it, and an unlinked inode still has its cached name.
  if (!found || !found->ino() || *found->ino() != ino) return nowhere;
  return PlaceShown{PlaceShown::At(std::make_pair(parent, std::move(found->name)))};
}

// Climbs from the inode until place_shown gives no parent, then joins the names in reverse. With
// inode 1 mapped to "/drive" and the names b.txt, docs collected, the path is "/drive/docs/b.txt";
// if the top inode is not in the map it is "docs/b.txt". An inode shown nowhere, such as a root
// itself, has no path.
Result<std::optional<std::string>> path_of(Reads& reads, uint64_t ino,
                                           const std::map<uint64_t, std::string>& roots) {
  std::vector<std::string> names;
  uint64_t current = ino;
  for (;;) {
    auto place = STORE_TRY(place_shown(reads, current));
    const auto* at = std::get_if<PlaceShown::At>(&place.value);
    // An unbound directory also ends the climb, since nothing is bound here; the path then starts
    // at the names found so far.
    if (!at || !*at) break;
    names.push_back((*at)->second);
    if (names.size() > static_cast<size_t>(kMaxDepth)) return std::optional<std::string>();
    current = (*at)->first;
  }
  if (names.empty()) return std::optional<std::string>();
  std::string path;
  if (auto root = roots.find(current); root != roots.end() && !root->second.empty()) path = root->second;
  bool first = path.empty();
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!first) path += "/";
    path += *it;
    first = false;
  }
  return std::optional(std::move(path));
}

// A cursor row without a head revision counts as no cursor, so a returned one has both its
// sequence and its revision.
Result<std::optional<WatchCursor>> cursor(Reads& reads, std::string_view repo_id) {
  auto select =
      STORE_TRY(db(reads.cache().prepare("SELECT after_seq, head_revision_id FROM watch_cursors WHERE "
                                         "repo_id = ?1 AND head_revision_id IS NOT NULL")));
  STORE_TRY(db(select.bind_all(repo_id)));
  if (!STORE_TRY(db(select.step()))) return std::optional<WatchCursor>();
  return std::optional(WatchCursor{select.column_int64(0), std::string(select.column_text(1))});
}

}  // namespace view
}  // namespace ksfs_mount::store
