/* ksfs.h: the flat C interface of the drive engine. One opaque mount handle, plain
 * records and errno results: every call that can fail returns 0 or a positive errno.
 * Texts are a pointer to UTF-8 bytes and an exact byte length, never terminated; texts
 * handed to a callback are borrowed for the callback only. Compiles as C11 and C++. */
#ifndef KSFS_H
#define KSFS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KsfsMount KsfsMount;

/* Item kinds. */
#define KSFS_KIND_FILE 1u
#define KSFS_KIND_DIRECTORY 2u
#define KSFS_KIND_SYMLINK 3u

/* The attributes of one item; file_id and parent_id are the host's item identifiers
 * (0 invalid, 1 the root's parent, 2 the root on a mount whose root inode is 1). */
typedef struct KsfsAttr {
  uint64_t ino;
  uint64_t parent;
  uint64_t file_id;
  uint64_t parent_id;
  uint64_t size;
  int64_t mtime_ns;
  uint32_t mode;
  uint32_t kind;
} KsfsAttr;

/* An attribute change: mask 1 size, 2 mode, 4 mtime, applied in that order. */
typedef struct KsfsSetAttr {
  uint64_t size;
  int64_t mtime_ns;
  uint32_t mode;
  uint32_t mask;
} KsfsSetAttr;

/* Usage of the volume holding the drive's state, in bytes and file nodes. */
typedef struct KsfsStats {
  uint64_t total_bytes;
  uint64_t free_bytes;
  uint64_t available_bytes;
  uint64_t total_files;
  uint64_t free_files;
} KsfsStats;

/* One held burst of deletions. */
typedef struct KsfsDeleteHold {
  int64_t id;
  const uint8_t* repository;
  uint64_t repository_len;
  uint64_t files;
  uint64_t bytes;
  uint32_t restoring;
} KsfsDeleteHold;

/* One file kept on this computer only; a length of 0 means the text is absent. */
typedef struct KsfsKeptFile {
  int64_t id;
  const uint8_t* kind;
  uint64_t kind_len;
  const uint8_t* path;
  uint64_t path_len;
  uint64_t length;
  int64_t kept_ns;
  const uint8_t* detail;
  uint64_t detail_len;
} KsfsKeptFile;

/* What ksfs_create makes: kind 1 file, 2 directory, 3 symbolic link (target read only
 * then; mode not read then). */
typedef struct KsfsCreate {
  uint64_t parent;
  const uint8_t* name;
  uint64_t name_len;
  const uint8_t* target;
  uint64_t target_len;
  uint32_t mode;
  uint32_t kind;
} KsfsCreate;

/* What a drive's journal holds: changes not yet published and their bytes not yet
 * uploaded, copies in its recovery folder, files kept on this computer only, and the
 * identity of those kept files. */
typedef struct KsfsJournalCounts {
  uint64_t changes;
  uint64_t bytes;
  uint64_t recovery_files;
  uint64_t recovery_bytes;
  uint64_t kept_files;
  uint64_t kept_bytes;
  uint8_t kept_identity[32];
} KsfsJournalCounts;

/* Callbacks: called once per element, in order, on the calling thread. */
typedef void (*KsfsEntryFn)(void* context, const uint8_t* name, size_t name_len, const KsfsAttr* attr);
typedef void (*KsfsChangeFn)(void* context, uint32_t kind, uint64_t ino, const uint8_t* name, size_t name_len);
typedef void (*KsfsHoldFn)(void* context, const KsfsDeleteHold* hold);
typedef void (*KsfsKeptFn)(void* context, const KsfsKeptFile* kept);
typedef void (*KsfsBytesFn)(void* context, const uint8_t* bytes, size_t len);
/* One answer of a lookup of many names: the name's index among those asked, its status,
 * and on success the entry (as KsfsEntryFn; null otherwise). */
typedef void (*KsfsLookedUpFn)(void* context, size_t index, int32_t status, const uint8_t* name, size_t name_len,
                               const KsfsAttr* attr);

/* Names, limits and the handle. */
int32_t ksfs_names_equal(const uint8_t* a, size_t a_len, const uint8_t* b, size_t b_len, int32_t* out);
uint64_t ksfs_max_file_bytes(void);
void ksfs_mount_destroy(KsfsMount* mount);

/* Opening: an engine over a local directory without a file service, seeded with
 * "payload.bin" (for tests). */
int32_t ksfs_fixture_open(const uint8_t* path, size_t path_len, uint32_t read_only, KsfsMount** out_mount,
                          uint64_t* out_root);

/* Opening a drive's engine over the file service at `origin` with the chosen bindings
 * (a JSON array); the client key and version are optional (length 0: none). */
int32_t ksfs_network_open(const uint8_t* path, size_t path_len, const uint8_t* origin, size_t origin_len,
                          const uint8_t* bindings, size_t bindings_len, const uint8_t* token, size_t token_len,
                          double share, const uint8_t* client_key, size_t client_key_len,
                          const uint8_t* client_version, size_t client_version_len, uint32_t read_only,
                          uint32_t delete_guard, uint32_t plain_read_only_roots, KsfsMount** out, uint64_t* root);

/* Tuning a running mount. */
int32_t ksfs_set_token(KsfsMount* mount, const uint8_t* token, size_t token_len);
int32_t ksfs_set_share(KsfsMount* mount, double share);
/* Exact limits in place of the share's: the chunk cache's budget in bytes (evicted down
 * to it at once), the write backlog ceiling in bytes and the disk share in per mille
 * (1 to 1000). */
int32_t ksfs_set_limits(KsfsMount* mount, uint64_t cache_bytes, uint64_t backlog_bytes, uint64_t disk_per_mille);
int32_t ksfs_guard_deletes(KsfsMount* mount, uint32_t on);
int32_t ksfs_statfs(KsfsMount* mount, KsfsStats* out);

/* Lookup, attributes and listings. */
int32_t ksfs_getattr(KsfsMount* mount, uint64_t ino, KsfsAttr* out);
int32_t ksfs_peek_attr(KsfsMount* mount, uint64_t ino, KsfsAttr* out);
/* The size and modification time ksfs_getattr answers, shown as it shows them, without
 * the item's place in the tree (its parent and identifiers). */
int32_t ksfs_getattr_contents(KsfsMount* mount, uint64_t ino, uint64_t* size, int64_t* mtime_ns);
int32_t ksfs_lookup(KsfsMount* mount, uint64_t parent, const uint8_t* name, size_t name_len, KsfsAttr* out);
int32_t ksfs_readdir(KsfsMount* mount, uint64_t ino, uint32_t wait, KsfsEntryFn callback, void* context);
int32_t ksfs_readdir_names(KsfsMount* mount, uint64_t ino, uint32_t wait, KsfsEntryFn callback, void* context);
int32_t ksfs_lookup_entry(KsfsMount* mount, uint64_t parent, const uint8_t* name, size_t name_len, uint32_t wait,
                          KsfsEntryFn callback, void* context);
int32_t ksfs_peek_entry(KsfsMount* mount, uint64_t parent, const uint8_t* name, size_t name_len,
                        KsfsEntryFn callback, void* context);
/* ksfs_lookup_entry without waiting (wait 0) of `count` names of one folder, the store
 * read once for them all: each name is answered once, in order, with the status and entry
 * that call would give it. A nonzero return: the names not answered fail with it. */
int32_t ksfs_lookup_entries(KsfsMount* mount, uint64_t parent, const uint8_t* const* names, const size_t* name_lens,
                            size_t count, KsfsLookedUpFn callback, void* context);
int32_t ksfs_readlink(KsfsMount* mount, uint64_t ino, uint8_t* buf, size_t capacity, uint64_t* out_len);
int32_t ksfs_current_size(KsfsMount* mount, uint64_t ino, uint64_t* out);
int32_t ksfs_show_anew(KsfsMount* mount, uint64_t ino);
int32_t ksfs_list(KsfsMount* mount, uint64_t ino);

/* Open slots. */
int32_t ksfs_open_item(KsfsMount* mount, uint64_t ino, uint32_t write, uint32_t refreshing);
int32_t ksfs_close_item(KsfsMount* mount, uint64_t ino);
int32_t ksfs_reclaim_item(KsfsMount* mount, uint64_t ino);

/* File data. */
int32_t ksfs_read(KsfsMount* mount, uint64_t ino, uint64_t offset, uint8_t* buf, size_t len, size_t* out_len);
int32_t ksfs_write(KsfsMount* mount, uint64_t ino, uint64_t offset, const uint8_t* data, size_t len,
                   size_t* written);
/* A read that never waits: answered on the calling thread from cached chunks already
 * verified, or EAGAIN where ksfs_read would have to wait or fetch (ask it then). */
int32_t ksfs_read_cached(KsfsMount* mount, uint64_t ino, uint64_t offset, uint8_t* buf, size_t len,
                         size_t* out_len);
/* The same read with no copy: its bytes as slices, in order, of cached chunk files mapped
 * read-only (fewer bytes at the file's end), valid until ksfs_view_release, or EAGAIN as
 * above. A reply sent straight from the slices copies the bytes once. The cache replaces
 * chunk files, never cuts one short; should one be cut short all the same, a write(2) of
 * its slices fails (EFAULT) where touching them in user space would fault (SIGBUS). */
typedef struct KsfsView KsfsView;
typedef struct KsfsSlice {
  const uint8_t* data;
  size_t len;
} KsfsSlice;
int32_t ksfs_view_cached(KsfsMount* mount, uint64_t ino, uint64_t offset, size_t len, KsfsView** out);
const KsfsSlice* ksfs_view_slices(const KsfsView* view, size_t* count);
void ksfs_view_release(KsfsView* view);

/* Changes. wait 0: answer EINPROGRESS where the change would have to wait; the prepare
 * calls run every check up to the change and change nothing. */
int32_t ksfs_create(KsfsMount* mount, const KsfsCreate* request, KsfsAttr* out);
int32_t ksfs_setattr(KsfsMount* mount, uint64_t ino, const KsfsSetAttr* request, KsfsAttr* out);
int32_t ksfs_remove(KsfsMount* mount, uint64_t parent, const uint8_t* name, size_t name_len, uint32_t directory,
                    uint32_t wait);
int32_t ksfs_prepare_remove(KsfsMount* mount, uint64_t parent, const uint8_t* name, size_t name_len,
                            uint32_t directory);
int32_t ksfs_rename(KsfsMount* mount, uint64_t parent, const uint8_t* name, size_t name_len, uint64_t new_parent,
                    const uint8_t* new_name, size_t new_name_len, uint32_t wait);
int32_t ksfs_prepare_rename(KsfsMount* mount, uint64_t parent, const uint8_t* name, size_t name_len,
                            uint64_t new_parent, const uint8_t* new_name, size_t new_name_len);

/* What changed since the last call: kind 1 an entry (directory inode, name), 2 an item
 * (inode, no name), 3 anything. Waits up to `waiting` ms for the first change. */
int32_t ksfs_changes(KsfsMount* mount, uint32_t waiting, KsfsChangeFn callback, void* context);
/* The marker of the invalidations sent so far, and whether a name or item was
 * invalidated after a marker. */
int32_t ksfs_invalidations_sent(KsfsMount* mount, uint64_t* sent);
int32_t ksfs_invalidated_since(KsfsMount* mount, uint64_t since, uint64_t parent, const uint8_t* name,
                               size_t name_len, uint64_t ino, uint32_t* invalidated);

/* Forcing local state to disk: every file with unsaved writes is captured (5 s at
 * most); the remote sync also waits, 30 s at most, until what was captured is
 * published and no held deletion is being restored (ETIMEDOUT past that). A refused
 * save not yet reported fails one of each with EIO. */
int32_t ksfs_sync(KsfsMount* mount);
int32_t ksfs_sync_remote(KsfsMount* mount);
/* An fsync's answer: every write made so far durable on this computer, as a crash
 * would find it again (its capture left to the engine's own time); a refused save
 * not yet reported fails one with EIO, as ksfs_sync. */
int32_t ksfs_sync_writes(KsfsMount* mount);

/* What the engine is doing: pending work and whether the write-back is failing or the
 * service wants a newer client; whether a quota hold stops work; the refused saves
 * (their number and the first one's sentence); the note on the folder rules. Texts are
 * cut at a character boundary to fit the buffer; no terminator is written. */
int32_t ksfs_pending(KsfsMount* mount, uint64_t* count, uint32_t* failing, uint32_t* update_required);
int32_t ksfs_quota_held(KsfsMount* mount, uint32_t* held);
int32_t ksfs_refusals(KsfsMount* mount, uint64_t* count, uint8_t* buffer, size_t capacity, size_t* length);
int32_t ksfs_rules_note(KsfsMount* mount, uint8_t* buffer, size_t capacity, size_t* length);

/* Held bursts of deletions and their answers: restore 0 lets the deletions go, any
 * other value brings the items back; `applied` 0 for a stale answer. */
int32_t ksfs_delete_holds(KsfsMount* mount, uint64_t* files, uint64_t* waiting, KsfsHoldFn callback, void* context);
int32_t ksfs_decide_deletes(KsfsMount* mount, int64_t id, const uint8_t* repository, size_t repository_len,
                            uint32_t restore, uint32_t* applied);

/* Files kept on this computer only: at most `most` of them, and at most 32768 bytes of
 * their texts per call; `total` counts them all. Removing one forgets it. */
int32_t ksfs_kept_files(KsfsMount* mount, uint64_t most, uint64_t* total, KsfsKeptFn callback, void* context);
int32_t ksfs_remove_kept(KsfsMount* mount, int64_t id, int64_t kept_ns, uint32_t* removed);

/* Journal tools, without a mount: `path` is an absolute path whose last component is
 * the drive's UUID. Trimming empties the chunk cache; inspecting reports the counts,
 * the size on disk, whether a mount holds it, one example path and one "repository
 * count" line per folder of kept files; removing refuses (ENOTEMPTY, ESTALE) what
 * would be lost unless `force` says: 0 nothing, 1 the kept files of that identity,
 * 2 everything. EBUSY while a mount holds the journal. */
int32_t ksfs_journal_trim(const uint8_t* path, size_t path_len);
int32_t ksfs_journal_inspect(const uint8_t* path, size_t path_len, KsfsJournalCounts* counts, uint64_t* size,
                             uint32_t* mounted, uint8_t* example, size_t example_capacity, size_t* example_len,
                             uint8_t* kept_by, size_t kept_by_capacity, size_t* kept_by_len);
/* What a running mount's store still holds, as ksfs_journal_inspect counts it without a
 * mount: changes, bytes, recovery files and bytes (the kept fields are left 0). */
int32_t ksfs_unsent(KsfsMount* mount, KsfsJournalCounts* counts);
int32_t ksfs_journal_remove(const uint8_t* path, size_t path_len, uint32_t force, const uint8_t* kept_identity,
                            KsfsJournalCounts* counts);

/* Extended attributes; names carry no namespace prefix. how: 0 set, 1 create only,
 * 2 replace only, 3 remove. */
int32_t ksfs_getxattr(KsfsMount* mount, uint64_t ino, const uint8_t* name, size_t name_len, KsfsBytesFn callback,
                      void* context);
int32_t ksfs_listxattr(KsfsMount* mount, uint64_t ino, KsfsBytesFn callback, void* context);
int32_t ksfs_setxattr(KsfsMount* mount, uint64_t ino, const uint8_t* name, size_t name_len, const uint8_t* value,
                      size_t value_len, int32_t how);

#ifdef __cplusplus
}
#endif

#endif /* KSFS_H */
