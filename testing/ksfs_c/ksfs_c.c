/* ksfs-c: drives the engine through the C calls of ksfs.h, for the tests and the demo.
 *
 *   ksfs-c fixture DIR OUT
 *   ksfs-c network DIR ORIGIN TOKEN NAME OUT
 *
 * Opens the engine fixture in DIR, or a network drive in DIR over the file service at
 * ORIGIN (one read-write binding of ws/repo at "/"), prints one line per root entry
 * ("entry NAME SIZE KIND"), looks NAME up from the root ("payload.bin" for the fixture;
 * folders joined with "/") and copies its bytes to OUT in 64 KiB reads, then prints "read N". Exits 0 when every
 * call succeeded. */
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
  fprintf(stderr, "usage: ksfs-c fixture DIR OUT | ksfs-c network DIR ORIGIN TOKEN NAME OUT\n");
  return 2;
}

int main(int argc, char** argv) {
  KsfsMount* mount = NULL;
  uint64_t root = 0;
  const char* name = NULL;
  const char* out_path = NULL;
  int32_t status;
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
