/* ksfs-c: drives the engine through the C calls of ksfs.h, for the tests and the demo.
 *
 *   ksfs-c fixture DIR OUT
 *   ksfs-c network DIR ORIGIN TOKEN NAME OUT
 *   ksfs-c publish DIR ORIGIN TOKEN NAME IN
 *   ksfs-c watch DIR ORIGIN TOKEN NAME
 *
 * Opens the engine fixture in DIR, or a network drive in DIR over the file service at
 * ORIGIN (one read-write binding of ws/repo at "/"), prints one line per root entry
 * ("entry NAME SIZE KIND"), looks NAME up from the root ("payload.bin" for the fixture;
 * folders joined with "/") and copies its bytes to OUT in 64 KiB reads, then prints "read N".
 * publish creates NAME in the root with IN's bytes, waits until the service holds them
 * and prints "published N", then what the status calls say ("pending N", "holds N",
 * "kept N", "refusals N"); after the mount is gone, "journal changes N kept N" from
 * inspecting DIR (whose last component is the drive's UUID). watch lists the root,
 * prints "ready", and waits (20 s at most) until ksfs_changes names NAME in the root;
 * then it lists the root again. Exits 0 when every call succeeded. */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "ksfs.h"

/* The records' C layout: natural alignment on a 64-bit machine, fields in order. */
_Static_assert(offsetof(KsfsAttr, ino) == 0, "KsfsAttr.ino");
_Static_assert(offsetof(KsfsAttr, parent) == 8, "KsfsAttr.parent");
_Static_assert(offsetof(KsfsAttr, file_id) == 16, "KsfsAttr.file_id");
_Static_assert(offsetof(KsfsAttr, parent_id) == 24, "KsfsAttr.parent_id");
_Static_assert(offsetof(KsfsAttr, size) == 32, "KsfsAttr.size");
_Static_assert(offsetof(KsfsAttr, mtime_ns) == 40, "KsfsAttr.mtime_ns");
_Static_assert(offsetof(KsfsAttr, mode) == 48, "KsfsAttr.mode");
_Static_assert(offsetof(KsfsAttr, kind) == 52, "KsfsAttr.kind");
_Static_assert(sizeof(KsfsAttr) == 56, "KsfsAttr size");
_Static_assert(offsetof(KsfsSetAttr, size) == 0, "KsfsSetAttr.size");
_Static_assert(offsetof(KsfsSetAttr, mtime_ns) == 8, "KsfsSetAttr.mtime_ns");
_Static_assert(offsetof(KsfsSetAttr, mode) == 16, "KsfsSetAttr.mode");
_Static_assert(offsetof(KsfsSetAttr, mask) == 20, "KsfsSetAttr.mask");
_Static_assert(sizeof(KsfsSetAttr) == 24, "KsfsSetAttr size");
_Static_assert(offsetof(KsfsStats, free_files) == 32 && sizeof(KsfsStats) == 40, "KsfsStats");
_Static_assert(offsetof(KsfsDeleteHold, repository) == 8, "KsfsDeleteHold.repository");
_Static_assert(offsetof(KsfsDeleteHold, repository_len) == 16, "KsfsDeleteHold.repository_len");
_Static_assert(offsetof(KsfsDeleteHold, files) == 24, "KsfsDeleteHold.files");
_Static_assert(offsetof(KsfsDeleteHold, bytes) == 32, "KsfsDeleteHold.bytes");
_Static_assert(offsetof(KsfsDeleteHold, restoring) == 40 && sizeof(KsfsDeleteHold) == 48, "KsfsDeleteHold");
_Static_assert(offsetof(KsfsKeptFile, kind) == 8, "KsfsKeptFile.kind");
_Static_assert(offsetof(KsfsKeptFile, path) == 24, "KsfsKeptFile.path");
_Static_assert(offsetof(KsfsKeptFile, length) == 40, "KsfsKeptFile.length");
_Static_assert(offsetof(KsfsKeptFile, kept_ns) == 48, "KsfsKeptFile.kept_ns");
_Static_assert(offsetof(KsfsKeptFile, detail) == 56, "KsfsKeptFile.detail");
_Static_assert(offsetof(KsfsKeptFile, detail_len) == 64 && sizeof(KsfsKeptFile) == 72, "KsfsKeptFile");
_Static_assert(offsetof(KsfsCreate, name) == 8 && offsetof(KsfsCreate, target) == 24, "KsfsCreate texts");
_Static_assert(offsetof(KsfsCreate, mode) == 40 && offsetof(KsfsCreate, kind) == 44, "KsfsCreate numbers");
_Static_assert(sizeof(KsfsCreate) == 48, "KsfsCreate size");
_Static_assert(offsetof(KsfsJournalCounts, bytes) == 8, "KsfsJournalCounts.bytes");
_Static_assert(offsetof(KsfsJournalCounts, recovery_files) == 16, "KsfsJournalCounts.recovery_files");
_Static_assert(offsetof(KsfsJournalCounts, recovery_bytes) == 24, "KsfsJournalCounts.recovery_bytes");
_Static_assert(offsetof(KsfsJournalCounts, kept_files) == 32, "KsfsJournalCounts.kept_files");
_Static_assert(offsetof(KsfsJournalCounts, kept_bytes) == 40, "KsfsJournalCounts.kept_bytes");
_Static_assert(offsetof(KsfsJournalCounts, kept_identity) == 48 && sizeof(KsfsJournalCounts) == 80,
               "KsfsJournalCounts");

static void print_entry(void* context, const uint8_t* name, size_t name_len, const KsfsAttr* attr) {
  int* count = (int*)context;
  ++*count;
  printf("entry %.*s %llu %u\n", (int)name_len, (const char*)name, (unsigned long long)attr->size, attr->kind);
}

static void keep_entry(void* context, const uint8_t* name, size_t name_len, const KsfsAttr* attr) {
  (void)name;
  (void)name_len;
  *(KsfsAttr*)context = *attr;
}

static int fail(const char* what, int32_t status) {
  fprintf(stderr, "ksfs-c: %s: errno %d\n", what, (int)status);
  return 1;
}

static const uint8_t* text(const char* s) { return (const uint8_t*)s; }

static int usage(void) {
  fprintf(stderr,
          "usage: ksfs-c fixture DIR OUT | ksfs-c network DIR ORIGIN TOKEN NAME OUT |\n"
          "       ksfs-c publish DIR ORIGIN TOKEN NAME IN | ksfs-c watch DIR ORIGIN TOKEN NAME\n");
  return 2;
}

static int32_t open_network(const char* dir, const char* origin, const char* token, KsfsMount** mount,
                            uint64_t* root) {
  static const char bindings[] = "[{\"path\":\"/\",\"workspace\":\"ws\",\"repository\":\"repo\"}]";
  return ksfs_network_open(text(dir), strlen(dir), text(origin), strlen(origin), text(bindings), sizeof bindings - 1,
                           text(token), strlen(token), 1.0, NULL, 0, NULL, 0, 0, 0, 0, mount, root);
}

static void count_hold(void* context, const KsfsDeleteHold* hold) {
  (void)hold;
  ++*(int*)context;
}

static void count_kept(void* context, const KsfsKeptFile* kept) {
  (void)kept;
  ++*(int*)context;
}

/* publish: a new file written through the engine, published, then the status calls. */
static int publish(const char* dir, const char* origin, const char* token, const char* name, const char* in_path) {
  static uint8_t bytes[1 << 20];
  FILE* in = fopen(in_path, "rb");
  if (in == NULL) return fail("input", 0);
  const size_t length = fread(bytes, 1, sizeof bytes, in);
  fclose(in);
  KsfsMount* mount = NULL;
  uint64_t root = 0;
  int32_t status = open_network(dir, origin, token, &mount, &root);
  if (status != 0) return fail("open", status);
  int count = 0;
  status = ksfs_readdir(mount, root, 1, print_entry, &count);
  if (status != 0) return fail("readdir", status);
  KsfsCreate request = {root, text(name), strlen(name), NULL, 0, 0644, KSFS_KIND_FILE};
  KsfsAttr made;
  status = ksfs_create(mount, &request, &made);
  if (status != 0) return fail("create", status);
  status = ksfs_open_item(mount, made.ino, 1, 0);
  if (status != 0) return fail("open item", status);
  size_t written = 0;
  status = ksfs_write(mount, made.ino, 0, bytes, length, &written);
  if (status != 0 || written != length) return fail("write", status);
  status = ksfs_close_item(mount, made.ino);
  if (status != 0) return fail("close item", status);
  status = ksfs_sync_remote(mount);
  if (status != 0) return fail("sync remote", status);
  printf("published %llu\n", (unsigned long long)written);

  uint64_t pending = 0;
  uint32_t failing = 0, update_required = 0, quota = 0;
  status = ksfs_pending(mount, &pending, &failing, &update_required);
  if (status != 0) return fail("pending", status);
  status = ksfs_quota_held(mount, &quota);
  if (status != 0) return fail("quota", status);
  printf("pending %llu failing %u update %u quota %u\n", (unsigned long long)pending, failing, update_required,
         quota);
  uint64_t held = 0, waiting = 0;
  int holds = 0;
  status = ksfs_delete_holds(mount, &held, &waiting, count_hold, &holds);
  if (status != 0) return fail("delete holds", status);
  printf("holds %d\n", holds);
  uint64_t total = 0;
  int kept = 0;
  status = ksfs_kept_files(mount, 100, &total, count_kept, &kept);
  if (status != 0) return fail("kept files", status);
  printf("kept %llu\n", (unsigned long long)total);
  uint64_t refused = 0;
  uint8_t sentence[1024];
  size_t sentence_len = 0;
  status = ksfs_refusals(mount, &refused, sentence, sizeof sentence, &sentence_len);
  if (status != 0) return fail("refusals", status);
  printf("refusals %llu\n", (unsigned long long)refused);
  ksfs_mount_destroy(mount);

  KsfsJournalCounts counts;
  uint64_t size = 0;
  uint32_t mounted = 0;
  uint8_t example[1024], kept_by[16384];
  size_t example_len = 0, kept_by_len = 0;
  status = ksfs_journal_inspect(text(dir), strlen(dir), &counts, &size, &mounted, example, sizeof example,
                                &example_len, kept_by, sizeof kept_by, &kept_by_len);
  if (status != 0) return fail("journal inspect", status);
  printf("journal changes %llu kept %llu mounted %u\n", (unsigned long long)counts.changes,
         (unsigned long long)counts.kept_files, mounted);
  return 0;
}

struct Seen {
  uint64_t root;
  const char* name;
  int named;
};

static void note_change(void* context, uint32_t kind, uint64_t ino, const uint8_t* name, size_t name_len) {
  struct Seen* seen = (struct Seen*)context;
  if (kind == 3 || (kind == 1 && ino == seen->root && name_len == strlen(seen->name) &&
                    memcmp(name, seen->name, name_len) == 0))
    seen->named = 1;
}

/* watch: another client's new file reaches ksfs_changes, then the listing. */
static int watch(const char* dir, const char* origin, const char* token, const char* name) {
  KsfsMount* mount = NULL;
  uint64_t root = 0;
  int32_t status = open_network(dir, origin, token, &mount, &root);
  if (status != 0) return fail("open", status);
  int count = 0;
  status = ksfs_readdir(mount, root, 1, print_entry, &count);
  if (status != 0) return fail("readdir", status);
  struct Seen seen = {root, name, 0};
  status = ksfs_changes(mount, 0, note_change, &seen);
  if (status != 0) return fail("changes", status);
  seen.named = 0;
  printf("ready\n");
  fflush(stdout);
  for (int i = 0; i < 40 && !seen.named; ++i) {
    status = ksfs_changes(mount, 500, note_change, &seen);
    if (status != 0) return fail("changes", status);
  }
  if (!seen.named) return fail("no change named the file", 0);
  printf("changed %s\n", name);
  status = ksfs_readdir(mount, root, 0, print_entry, &count);
  if (status != 0) return fail("readdir", status);
  ksfs_mount_destroy(mount);
  return 0;
}

int main(int argc, char** argv) {
  KsfsMount* mount = NULL;
  uint64_t root = 0;
  const char* name = NULL;
  const char* out_path = NULL;
  int32_t status;
  if (argc == 7 && strcmp(argv[1], "publish") == 0) return publish(argv[2], argv[3], argv[4], argv[5], argv[6]);
  if (argc == 6 && strcmp(argv[1], "watch") == 0) return watch(argv[2], argv[3], argv[4], argv[5]);
  if (argc == 4 && strcmp(argv[1], "fixture") == 0) {
    name = "payload.bin";
    out_path = argv[3];
    status = ksfs_fixture_open(text(argv[2]), strlen(argv[2]), 0, &mount, &root);
  } else if (argc == 7 && strcmp(argv[1], "network") == 0) {
    static const char bindings[] = "[{\"path\":\"/\",\"workspace\":\"ws\",\"repository\":\"repo\"}]";
    name = argv[5];
    out_path = argv[6];
    status = ksfs_network_open(text(argv[2]), strlen(argv[2]), text(argv[3]), strlen(argv[3]), text(bindings),
                               sizeof bindings - 1, text(argv[4]), strlen(argv[4]), 1.0, NULL, 0, NULL, 0, 0, 0, 0,
                               &mount, &root);
  } else {
    return usage();
  }
  if (status != 0) return fail("open", status);

  int count = 0;
  status = ksfs_readdir(mount, root, 1, print_entry, &count);
  if (status != 0) return fail("readdir", status);

  /* NAME may name a file below folders: "docs/hello.txt". */
  KsfsAttr attr;
  memset(&attr, 0, sizeof attr);
  attr.ino = root;
  for (const char* at = name; *at != '\0';) {
    const char* end = strchr(at, '/');
    const size_t len = end != NULL ? (size_t)(end - at) : strlen(at);
    status = ksfs_lookup_entry(mount, attr.ino, text(at), len, 1, keep_entry, &attr);
    if (status != 0) return fail("lookup", status);
    at += len;
    if (*at == '/') ++at;
  }

  FILE* out = fopen(out_path, "wb");
  if (out == NULL) return fail("output", 0);
  static uint8_t buf[65536];
  uint64_t offset = 0;
  for (;;) {
    size_t got = 0;
    status = ksfs_read(mount, attr.ino, offset, buf, sizeof buf, &got);
    if (status != 0) return fail("read", status);
    if (got == 0) break;
    fwrite(buf, 1, got, out);
    offset += got;
  }
  fclose(out);
  status = ksfs_reclaim_item(mount, attr.ino);
  if (status != 0) return fail("reclaim", status);
  ksfs_mount_destroy(mount);
  printf("read %llu\n", (unsigned long long)offset);
  return count > 0 ? 0 : 1;
}
