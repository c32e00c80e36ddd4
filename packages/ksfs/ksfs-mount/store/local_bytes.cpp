// A file's local bytes: finding and reading its working copy or captured spool file,
// and building and installing a base file before a partial write.
#include "ksfs-format/name/name.h"
#include "store/columns.h"
#include "store/namespace/view.h"
#include "store/store.h"

namespace ksfs_mount::store {

Result<std::optional<Located>> Store::local_source(Reads& reads, uint64_t ino) {
  if (work_inodes_.may_have(ino))
    if (auto length = STORE_TRY(disk_->len(work(ino)))) return std::optional(Located{Source{}, *length});
  auto captured = STORE_TRY(captured_source(reads, ino));
  if (!captured) return std::optional<Located>();
  return std::optional(Located{Source{captured->first}, captured->second});
}

Result<std::optional<Store::RemoteLook>> Store::remote_look(uint64_t number, bool place) {
  const uint64_t ino = target(number);
  auto guard = shared_guard(ino);
  // A handed-over number reads another inode's rows: never kept.
  const bool keeps = number == ino;
  if (keeps)
    if (auto kept = looked(ino, place ? &Look::placed : &Look::remote)) return std::optional(std::move(*kept));
  const uint64_t epoch = publish_epoch();
  const auto works = works_made();
  return read([&](Reading& view) -> Result<std::optional<RemoteLook>> {
    if (STORE_TRY(local_source(view, ino))) return std::optional<RemoteLook>();
    RemoteLook look = STORE_TRY(remote_look_in(view, number, place));
    if (keeps && !view.is_dirty(ino))
      keep_look(view, epoch, works, ino, [&](Look& kept) { (place ? kept.placed : kept.remote) = look; });
    return std::optional(std::move(look));
  });
}

Result<Store::RemoteLook> Store::remote_look_in(Reading& view, uint64_t number, bool place, const FoundIn* found) {
  RemoteLook look;
  look.acked = STORE_TRY(view.acked_seq(number));
  // The entry's row as the lookup read it on this view: the same row `selected` and
  // `place_shown` would read again.
  const Cached* row = nullptr;
  if (found && target(number) == number)
    if (auto node = STORE_TRY(view::node_of(view, number))) row = view.fetched(node->first, node->second);
  if (row)
    look.admission = row->admission_id ? std::optional(row->admission_id->str()) : std::nullopt;
  else
    look.admission = STORE_TRY(view::selected(view, number));
  if (place && row && STORE_TRY(shown_where_found(view, number, *found))) {
    look.place = std::make_pair(found->folder, std::string(found->name));
  } else if (place) {
    auto shown = STORE_TRY(view::place_shown(view, target(number)));
    if (auto* at = std::get_if<PlaceShown::At>(&shown.value))
      look.place = *at;
    else
      look.unplaced = true;
  }
  return look;
}

// Whether `place_shown` of the file would answer where the lookup found it: no pending
// name or placement stands in for the entry, the folder's node leads back to the folder,
// and the entry's name folds to the fold it was found under, so that the shown name the
// place is checked against is the lookup's own.
Result<bool> Store::shown_where_found(Reading& view, uint64_t ino, const FoundIn& found) {
  if (STORE_TRY(view.place(ino))) return false;
  if (STORE_TRY(view.pending(found.folder, found.fold))) return false;
  auto folder = STORE_TRY(view::node_of(view, found.folder));
  if (!folder) return false;
  auto back = STORE_TRY(view.ino_of(folder->first, folder->second));
  if (!back || *back != found.folder) return false;
  // The fold is the normal form's: a name shown as it was asked folds to it.
  return found.name == found.normal || ksfs_format::name::comparison_key(found.name) == found.fold;
}

Result<std::optional<uint64_t>> Store::local_length(uint64_t number) {
  const uint64_t ino = target(number);
  auto guard = shared_guard(ino);
  auto found = STORE_TRY(read([&](Reading& view) { return local_source(view, ino); }));
  if (!found) return std::optional<uint64_t>();
  return std::optional(found->length);
}

Result<std::optional<std::pair<Source, std::vector<uint8_t>>>> Store::read_file(uint64_t ino,
                                                                                std::optional<Source> named,
                                                                                uint64_t offset,
                                                                                uint64_t count) {
  using Answer = std::optional<std::pair<Source, std::vector<uint8_t>>>;
  ino = target(ino);
  auto guard = shared_guard(ino);
  for (int attempt = 1;; ++attempt) {
    const bool last = attempt == 3;
    Source source;
    if (named) {
      source = *named;
    } else {
      auto found = STORE_TRY(read([&](Reading& view) { return local_source(view, ino); }));
      if (!found) return Answer();
      source = found->source;
    }
    const Path path = local(ino, source);
    auto length = STORE_TRY(disk_->len(path));
    if (!length) {
      if (named) return Answer();
      if (last) return fail(IoError::os(ENOENT, "read " + path.string()));
      continue;
    }
    const uint64_t start = std::min(offset, *length);
    auto bytes = disk_->read_at(path, start, std::min(count, *length - start));
    if (bytes) return Answer(std::pair(source, std::move(*bytes)));
    const bool moved = bytes.error().not_found() || bytes.error().kind() == IoError::Kind::UnexpectedEnd;
    if (named && bytes.error().not_found()) return Answer();
    if (named || !moved || last) return fail(bytes.error());
  }
}

Result<std::vector<uint8_t>> Store::read_range(uint64_t ino, uint64_t generation, uint64_t offset,
                                               uint64_t count) {
  return STORE_TRY(disk_->read_at(spool(ino, generation), offset, count));
}

Result<void> Store::start_base(uint64_t ino) {
  auto locked = lock();
  const Path path = base(ino);
  if (STORE_TRY(disk_->len(path))) STORE_TRY(disk_->remove(path));
  STORE_TRY(disk_->write_at(path, 0, {}));
  return {};
}

Result<void> Store::write_base(uint64_t ino, uint64_t offset, std::span<const uint8_t> bytes) {
  auto locked = lock();
  STORE_TRY(disk_->write_at(base(ino), offset, bytes));
  return {};
}

Result<bool> Store::base_from(uint64_t ino, const Source& source) {
  auto locked = lock();
  const Path path = base(ino);
  if (STORE_TRY(disk_->len(path))) STORE_TRY(disk_->remove(path));
  auto copied = disk_->copy(local(ino, source), path);
  if (copied) return true;
  if (copied.error().not_found() && !STORE_TRY(disk_->len(local(ino, source)))) return false;
  return fail(copied.error());
}

Result<void> Store::set_base(uint64_t ino, std::string_view admission_id) {
  auto locked = lock();
  if (STORE_TRY(disk_->len(work(ino)))) {
    STORE_TRY(disk_->remove(base(ino)));
    return {};
  }
  lineages_.forget(ino);
  work_changed(ino);
  auto update = STORE_TRY(db(locked->state.prepare("UPDATE items SET admission_id = ?2 WHERE ino = ?1")));
  STORE_TRY(db(update.bind_all(STORE_TRY(as_signed(ino)), admission_id)));
  STORE_TRY(db(update.run()));
  const MakingWork making(*this, ino);
  STORE_TRY(disk_->rename(base(ino), work(ino)));
  return {};
}

}  // namespace ksfs_mount::store
