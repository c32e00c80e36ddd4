/*
 * Checks a reading's in-memory snapshot against the database and returns one text line for each
 * disagreement found, or an empty list. It works in two passes: first each part of a freshly
 * loaded snapshot is compared whole with the one in use, then the same questions are put to the
 * database through Store::Inner and to the Reading. The second pass covers the lookup code as well
 * as the stored data. Both sides must stand for the same moment, or ordinary changes in between
 * show up as differences.
 */
#include "store/self_check.h"

#include <algorithm>

#include "store/render.h"

namespace ksfs_mount::store {

// Records render as their debug texts wherever the renderer meets them.
std::string show(const Item& x) { return debug(x); }
// These overloads stay outside the anonymous namespace so that argument-dependent lookup can find
// them from the templates in render.h, for example for the elements of a vector. The
// using-declaration below also hides them from ordinary lookup there.
std::string show(const Pending& x) { return debug(x); }
std::string show(const IntentRow& x) { return debug(x); }
std::string show(const GenerationRow& x) { return debug(x); }
std::string show(const RepoRow& x) { return debug(x); }
std::string show(const PendingName& x) { return debug(x); }
std::string show(const Place& x) { return debug(x); }
std::string show(const WithinEntry& x) { return debug(x); }
std::string show(const AttributeIntent& x) { return debug(x); }
std::string show(const NewestGeneration& x) { return debug(x); }

namespace {

using render::show;

// Writes the entries in iteration order, so keys 1 and 2 give "{1: a, 2: b}" and an empty map
// gives "{}".
template <class K, class V, class L>
std::string whole(const pmap::Map<K, V, L>& map) {
  std::string out = "{";
  for (auto it = map.begin(); it != map.end(); ++it)
    out += (it == map.begin() ? "" : ", ") + show(it.key()) + ": " + show(it.value());
  return out + "}";
}
template <class K, class L>
std::string whole(const pmap::Set<K, L>& set) {
  std::string out = "{";
  for (auto it = set.begin(); it != set.end(); ++it) out += (it == set.begin() ? "" : ", ") + show(*it);
  return out + "}";
}
// Lets part() take a plain count as well as a map or set.
std::string whole(uint64_t number) { return std::to_string(number); }

class Lines {
 public:
  // Compares the values themselves and renders them only on a mismatch, so parts that agree cost
  // no text.
  template <class T>
  void part(std::string_view name, const T& database, const T& snapshot) {
    if (database == snapshot) return;
    lines_.push_back(std::string(name) + ": the database holds " + whole(database) + ", the snapshot " +
                     whole(snapshot));
  }
  // Compares the rendered texts, so T needs a show overload but no operator==. A field that a
  // record's debug text leaves out therefore cannot cause a difference here.
  template <class T>
  void answer(const std::string& label, const T& database, const T& snapshot) {
    std::string a = show(database), b = show(snapshot);
    if (a == b) return;
    lines_.push_back(label + ": the database reads " + a + ", the snapshot " + b);
  }
  // Moves the list out, so it is called last.
  std::vector<std::string> take() { return std::move(lines_); }

 private:
  std::vector<std::string> lines_;
};

Result<void> questions(Lines& lines, Store::Inner& inner, Reading& reading, uint64_t ino) {
  const std::string n = std::to_string(ino);
  lines.answer("item " + n, STORE_TRY(inner.item(ino)), STORE_TRY(reading.item(ino)));
  lines.answer("place of " + n, STORE_TRY(inner.place(ino)), STORE_TRY(reading.place(ino)));
  lines.answer("create of " + n, STORE_TRY(inner.created(ino)), STORE_TRY(reading.created(ino)));
  lines.answer("intents of " + n, STORE_TRY(inner.attribute_intents(ino)),
               STORE_TRY(reading.attribute_intents(ino)));
  lines.answer("newest of " + n, STORE_TRY(inner.newest(ino)), STORE_TRY(reading.newest(ino)));
  lines.answer("dirty " + n, inner.is_dirty(ino), reading.is_dirty(ino));
  lines.answer("acked of " + n, STORE_TRY(inner.acked_seq(ino)), STORE_TRY(reading.acked_seq(ino)));
  auto database = STORE_TRY(inner.within(ino));
  auto snapshot = STORE_TRY(reading.within(ino));
  // Sorting both lists makes the order of the names irrelevant: b, a against a, b is no
  // difference, while a missing or repeated name still is.
  std::sort(database.begin(), database.end());
  std::sort(snapshot.begin(), snapshot.end());
  lines.answer("names in " + n, database, snapshot);
  return {};
}

}  // namespace

Result<std::vector<std::string>> differences(Store::Inner& inner, Reading& reading) {
  const Snapshot fresh = STORE_TRY(Snapshot::load(inner.state));
  const Snapshot& seen = reading.snapshot();
  Lines lines;
  lines.part("items", fresh.items, seen.items);
  lines.part("nodes", fresh.nodes, seen.nodes);
  lines.part("overlay", fresh.overlay, seen.overlay);
  lines.part("named", fresh.named, seen.named);
  lines.part("placed", fresh.placed, seen.placed);
  lines.part("within", fresh.within, seen.within);
  lines.part("intents", fresh.intents, seen.intents);
  lines.part("held", fresh.held, seen.held);
  lines.part("held_names", fresh.held_names, seen.held_names);
  lines.part("held_dirs", fresh.held_dirs, seen.held_dirs);
  lines.part("of_ino", fresh.of_ino, seen.of_ino);
  lines.part("generations", fresh.generations, seen.generations);
  lines.part("files", fresh.files, seen.files);
  lines.part("unready", fresh.unready, seen.unready);
  lines.part("published", fresh.published, seen.published);
  lines.part("dirty", fresh.dirty, seen.dirty);
  lines.part("xattrs", fresh.xattrs, seen.xattrs);
  lines.part("repos", fresh.repos, seen.repos);
  lines.part("repo_rows", fresh.repo_rows, seen.repo_rows);

  // Only inodes from the fresh load are asked about; an item that exists in the snapshot alone
  // already shows in the "items" part.
  for (auto it = fresh.items.begin(); it != fresh.items.end(); ++it)
    STORE_TRY(questions(lines, inner, reading, it.key()));
  // Reaches dirty inodes that have no item. One that is in both sets is asked twice.
  for (auto it = fresh.dirty.begin(); it != fresh.dirty.end(); ++it)
    STORE_TRY(questions(lines, inner, reading, *it));

  for (auto it = fresh.items.begin(); it != fresh.items.end(); ++it) {
    const Item& item = it.value();
    // Without a node_id there is no key for the reverse lookup from node to inode.
    if (!item.node_id) continue;
    lines.answer("inode of " + item.node_id->str(),
                 STORE_TRY(inner.ino_of(item.repo_id.view(), item.node_id->view())),
                 seen.ino_of(item.repo_id.view(), item.node_id->view()));
  }
  // Looks up each overlay row again by parent and folded name, the pair that is its primary key in
  // the database.
  for (auto it = fresh.overlay.begin(); it != fresh.overlay.end(); ++it) {
    const Pending& row = it.value();
    lines.answer("name " + row.fold.str() + " in " + std::to_string(row.parent),
                 STORE_TRY(inner.pending(row.parent, row.fold.view())),
                 STORE_TRY(reading.pending(row.parent, row.fold.view())));
  }
  return lines.take();
}

}  // namespace ksfs_mount::store
