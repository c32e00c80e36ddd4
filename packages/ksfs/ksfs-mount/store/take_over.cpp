// Taking a kept local file over into the store without copying its bytes: a hard link
// into spool/, checked to be the very file the caller looked at before anything is
// recorded, then one transaction that records it as the inode's newest capture.

#include "ksfs-format/name/name.h"
#include "store/columns.h"
#include "store/store.h"

namespace ksfs_mount::store {
namespace {

using kest::sqlite::Transaction;

// What the namespace shows at a name: the inode and its kind, and the mode it shows.
struct At {
  uint64_t ino = 0;
  int64_t kind = 1;
  std::optional<uint32_t> mode;
};

// The newest mode intent of an inode, else the mode its cached entry shows.
Result<std::optional<uint32_t>> mode_of(Reads& reads, uint64_t ino, const std::optional<Item>& item) {
  std::optional<uint32_t> mode;
  for (const auto& intent : STORE_TRY(reads.attribute_intents(ino)))
    if (intent.mode) mode = intent.mode;
  if (!mode && item && item->node_id) {
    if (auto cached = STORE_TRY(reads.cached(item->repo_id.view(), item->node_id->view())))
      mode = cached->mode;
  }
  return mode;
}

// The entry shown at (parent, fold): the overlay's pending name first, else the cached
// child of the parent's node that is bound to an inode. Stands in for the namespace
// view's lookup within this file's transaction.
Result<std::optional<At>> shown_at(Reads& reads, uint64_t parent, std::string_view fold) {
  std::optional<uint64_t> ino;
  if (auto pending = STORE_TRY(reads.pending(parent, fold))) {
    if (!pending->ino) return std::optional<At>();  // a tombstone
    ino = pending->ino;
  } else {
    auto folder = STORE_TRY(reads.item(parent));
    if (!folder || !folder->node_id) return std::optional<At>();
    auto select = STORE_TRY(db(reads.cache().prepare(
        "SELECT node_id FROM entries WHERE repo_id = ?1 AND parent_id = ?2 AND fold_key = ?3")));
    STORE_TRY(db(select.bind_all(folder->repo_id.view(), folder->node_id->view(), fold)));
    if (!STORE_TRY(db(select.step()))) return std::optional<At>();
    const std::string node(select.column_text(0));
    select.reset();
    ino = STORE_TRY(reads.ino_of(folder->repo_id.view(), node));
    if (!ino) return std::optional<At>();
  }
  auto item = STORE_TRY(reads.item(*ino));
  if (!item || item->unlinked_seq) return std::optional<At>();
  return std::optional(At{*ino, item->kind, STORE_TRY(mode_of(reads, *ino, item))});
}

}  // namespace

Result<Captured> Store::take_over(const TakeOver& request) {
  STORE_TRY(unfailed());
  const Path path = request.path;

  // The inode: the replaced file's, or a new one.
  uint64_t ino = 0;
  if (request.replaces) {
    ino = *request.replaces;
  } else {
    auto locked = lock();
    auto transaction = STORE_TRY(db(Transaction::begin(locked->state)));
    ino = STORE_TRY(next_ino(locked->state));
    STORE_TRY(db(transaction.commit()));
  }

  Captured captured{ino, 0, 0};
  int64_t mtime_ns = 0;
  {
    auto locked = lock();
    auto length = STORE_TRY(disk_->len(path));
    if (!length) return fail(Error(Error::Kind::Moved));
    captured.length = *length;
    captured.generation = STORE_TRY(next_generation(locked->state, ino));
    mtime_ns = STORE_TRY(disk_->mtime(path));
  }

  const Path link = spool(ino, captured.generation);
  STORE_TRY(disk_->link(path, link));

  bool was_dirty = false;
  auto record = [&]() -> Result<void> {
    // The link must be the file the caller looked at, not one put there since.
    if (STORE_TRY(disk_->inode(link)) != request.host_ino) return fail(Error(Error::Kind::Moved));
    if (request.needs_sync) STORE_TRY(disk_->sync_file(link));
    STORE_TRY(disk_->sync_dir(state_dir_ / "spool"));

    const std::string name = ksfs_format::name::normalize(request.name);
    if (auto valid = ksfs_format::name::validate(name); !valid)
      return fail(Error::invalid_name(std::string(ksfs_format::name::text(valid.error()))));
    const std::string fold = ksfs_format::name::comparison_key(name);

    auto locked = lock();
    auto at = STORE_TRY(shown_at(locked, request.parent, fold));
    if (!at) {
      if (request.replaces) return fail(Error(Error::Kind::Moved));
      auto folder = STORE_TRY(locked.item(request.parent));
      if (!folder || folder->unlinked_seq || folder->released) return fail(Error(Error::Kind::NotFound));
      if (folder->kind != 2) return fail(Error(Error::Kind::NotDirectory));
    } else if (!request.replaces || at->ino != *request.replaces || at->kind != 1) {
      return fail(Error(Error::Kind::Moved));
    }
    was_dirty = locked->dirty.contains(ino);

    auto& state = locked->state;
    const int64_t key = STORE_TRY(as_signed(ino));
    auto transaction = STORE_TRY(db(Transaction::begin(state)));
    if (!at) {
      auto item = STORE_TRY(db(state.prepare(
          "INSERT INTO items (ino, workspace_id, repo_id, branch_id, node_id, admission_id, kind) "
          "SELECT ?1, workspace_id, repo_id, branch_id, NULL, '', 1 FROM items WHERE ino = ?2")));
      STORE_TRY(db(item.bind_all(key, STORE_TRY(as_signed(request.parent)))));
      STORE_TRY(db(item.run()));
      const int64_t seq = STORE_TRY(as_signed(STORE_TRY(next_seq(state))));
      auto overlay = STORE_TRY(db(state.prepare(
          "INSERT INTO overlay (parent_ino, fold, name, ino, seq) VALUES (?1, ?2, ?3, ?4, ?5) "
          "ON CONFLICT (parent_ino, fold) DO UPDATE SET name = excluded.name, ino = excluded.ino, "
          "seq = excluded.seq")));
      STORE_TRY(db(overlay.bind_all(STORE_TRY(as_signed(request.parent)), fold, name, key, seq)));
      STORE_TRY(db(overlay.run()));
      auto intent =
          STORE_TRY(db(state.prepare("INSERT INTO intents (seq, op, ino, parent_ino, name, mode, mtime_ns) "
                                     "VALUES (?1, 'create', ?2, ?3, "
                                     "?4, ?5, ?6)")));
      STORE_TRY(db(intent.bind_all(seq, key, STORE_TRY(as_signed(request.parent)), name,
                                   int64_t{request.mode & 07777}, disk_->now_ns())));
      STORE_TRY(db(intent.run()));
    }
    const int64_t time = STORE_TRY(commit_newest(state, captured, mtime_ns));
    if (at && at->mode != std::optional<uint32_t>(request.mode & 07777)) {
      const int64_t seq = STORE_TRY(as_signed(STORE_TRY(next_seq(state))));
      auto intent = STORE_TRY(
          db(state.prepare("INSERT INTO intents (seq, op, ino, mode) VALUES (?1, 'mode', ?2, ?3)")));
      STORE_TRY(db(intent.bind_all(seq, key, int64_t{request.mode & 07777})));
      STORE_TRY(db(intent.run()));
    }
    auto clear = STORE_TRY(db(state.prepare("DELETE FROM xattrs WHERE ino = ?1")));
    STORE_TRY(db(clear.bind(1, key)));
    STORE_TRY(db(clear.run()));
    for (const auto& [attribute, value] : request.xattrs) {
      auto insert = STORE_TRY(db(state.prepare("INSERT INTO xattrs (ino, name, value) VALUES (?1, ?2, ?3)")));
      STORE_TRY(db(insert.bind_all(key, attribute, std::span<const uint8_t>(value))));
      STORE_TRY(db(insert.run()));
    }
    STORE_TRY(db(transaction.commit()));
    locked->changed_attributes.insert(ino);
    {
      std::lock_guard guard(last_capture_mutex_);
      last_capture_ = LastCapture{ino, captured.generation, time};
    }
    locked->dirty.erase(ino);
    return {};
  };
  if (auto recorded = record(); !recorded) {
    (void)disk_->remove(link);
    return fail(recorded.error());
  }

  lineages_.forget(ino);
  auto settled = [&]() -> Result<void> {
    STORE_TRY(durable());
    return drop_clean_work(ino);
  }();
  if (!settled) {
    STORE_TRY(unshare(ino, captured.generation));
    if (was_dirty) STORE_TRY(redirty(ino));
    return fail(settled.error());
  }
  return captured;
}

}  // namespace ksfs_mount::store
