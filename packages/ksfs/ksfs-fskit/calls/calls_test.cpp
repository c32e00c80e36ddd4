// The C calls on the engine fixture: argument checks, attributes and listings, open
// slots, reads and writes, and extended attributes.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/files/file_lock.h"
#include "calls/mount.h"
#include "ksfs.h"

namespace {

namespace fs = ksfs_mount::fs;

// The pointer borrows from `s`, so the string has to outlive the call that receives it.
const uint8_t* u8(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// A fresh folder for one test, removed with its contents at the end of the scope.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    // `mkdtemp` overwrites the six X's in place, so this has to be a writable array.
    char pattern[] = "/tmp/ksfs-calls-XXXXXX";
    path = mkdtemp(pattern);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// An engine on its own temporary folder. The destructor's body destroys the mount before the
// members go, so the engine lets go of the folder before `dir` deletes it.
struct Fixture {
  TempDir dir;
  KsfsMount* mount = nullptr;
  uint64_t root = 0;
  explicit Fixture(bool read_only = false) { open(read_only); }
  ~Fixture() { ksfs_mount_destroy(mount); }
  void open(bool read_only = false) {
    const std::string p = dir.path.string();
    EXPECT_EQ(ksfs_fixture_open(u8(p), p.size(), read_only ? 1 : 0, &mount, &root), 0);
  }
  // The old mount has to go first, as a folder in use answers EBUSY. `mount` is null in between,
  // so the destructor cannot destroy the old one twice if the new opening fails.
  void reopen(bool read_only = false) {
    ksfs_mount_destroy(mount);
    mount = nullptr;
    open(read_only);
  }
  KsfsAttr payload() {
    KsfsAttr a{};
    EXPECT_EQ(ksfs_lookup(mount, root, u8("payload.bin"), 11, &a), 0);
    return a;
  }
  // Returns just the bytes the call counted, and none on failure. A caller that passes `status`
  // judges it itself; otherwise a nonzero status fails the test.
  std::vector<uint8_t> read(uint64_t ino, uint64_t offset, size_t len, int32_t* status = nullptr) {
    std::vector<uint8_t> buf(len);
    // A start other than 0 makes a count the call did not write show up as a wrong length.
    size_t got = 99;
    const int32_t s = ksfs_read(mount, ino, offset, buf.data(), len, &got);
    if (status) *status = s;
    else EXPECT_EQ(s, 0);
    buf.resize(s == 0 ? got : 0);
    return buf;
  }
};

// The contents the fixture seeds into payload.bin: byte i is i modulo 256, so the byte at offset
// 258 is 2.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i % 256);
  return out;
}

// Collects what a listing reports. Names and attributes are copied inside the callback, so nothing
// here depends on how long the engine keeps its pointers valid. `context` must point to an
// `Entries`.
struct Entries {
  std::vector<std::pair<std::string, KsfsAttr>> seen;
  static void add(void* context, const uint8_t* name, size_t len, const KsfsAttr* attr) {
    static_cast<Entries*>(context)->seen.emplace_back(std::string(reinterpret_cast<const char*>(name), len), *attr);
  }
};

// The same for calls that report plain bytes. The length decides where a value ends, so empty
// values and embedded NULs are kept as they are.
struct Bytes {
  std::vector<std::string> seen;
  static void add(void* context, const uint8_t* bytes, size_t len) {
    static_cast<Bytes*>(context)->seen.emplace_back(reinterpret_cast<const char*>(bytes), len);
  }
};

TEST(KsfsErrnoTable, EveryEngineKindMapsToItsLinuxErrno) {
  // The interface's table is the engine's: one row per kind, in kind order.
  const auto& table = fs::Errno::table();
  for (size_t k = 0; k < table.size(); ++k) {
    // The position in the table equals the kind's number, so a row out of order fails here even if
    // its errno is right.
    EXPECT_EQ(static_cast<size_t>(table[k].kind), k);
    EXPECT_EQ(ksfs_fskit::status(fs::Errno(table[k].kind)), table[k].value);
  }
  EXPECT_EQ(ksfs_fskit::status(fs::Errno(fs::Errno::UpdateRequired)), EPROTO);
  EXPECT_EQ(ksfs_fskit::status(fs::Errno(fs::Errno::NoAttribute)), ENODATA);
  EXPECT_EQ(ksfs_fskit::status(fs::Errno(fs::Errno::NotEmpty)), ENOTEMPTY);
  EXPECT_EQ(ksfs_fskit::status(fs::Answer<>{}), 0);
}

TEST(KsfsIdentifiers, MapInodesToHostItemIdentifiers) {
  struct Case {
    uint64_t root, ino, parent;
    std::optional<std::pair<uint64_t, uint64_t>> ids;
  };
  const uint64_t none = ~uint64_t{0};
  // Inode 7 under root 1 becomes 8 and its folder 1 becomes 2, while under root 9 the numbers 12
  // and 9 stay. The parents 77 and 3 given for the roots themselves are ignored. `none` has no
  // successor, hence no identifiers in either position.
  const Case cases[] = {
      {1, 1, 77, std::pair<uint64_t, uint64_t>{2, 1}},  {1, 7, 1, std::pair<uint64_t, uint64_t>{8, 2}},
      {1, none, 1, std::nullopt},                       {1, 5, none, std::nullopt},
      {9, 9, 3, std::pair<uint64_t, uint64_t>{9, 1}},   {9, 12, 9, std::pair<uint64_t, uint64_t>{12, 9}},
  };
  for (const auto& c : cases) EXPECT_EQ(ksfs_fskit::identifiers(c.root, c.ino, c.parent), c.ids) << c.ino;
}

TEST(KsfsNamesEqual, ComparesByCaseFoldedCanonicalForm) {
  struct Case {
    std::string a, b;
    int32_t equal;
  };
  // The second pair is one accented letter written two ways: as a single code point, and as a
  // plain e followed by a combining accent.
  const Case cases[] = {{"Readme", "README", 1}, {"caf\xC3\xA9", "cafe\xCC\x81", 1}, {"a", "b", 0}};
  for (const auto& c : cases) {
    // 7 is neither answer, so a 0 afterwards was written by the call.
    int32_t out = 7;
    EXPECT_EQ(ksfs_names_equal(u8(c.a), c.a.size(), u8(c.b), c.b.size(), &out), 0);
    EXPECT_EQ(out, c.equal) << c.a;
  }
  EXPECT_EQ(ksfs_names_equal(u8("a"), 1, u8("a"), 1, nullptr), EINVAL);
  int32_t out = 7;
  // FF cannot start a UTF-8 sequence. The answer has already been set to 0 when the text is
  // refused.
  EXPECT_EQ(ksfs_names_equal(u8("\xFF"), 1, u8("a"), 1, &out), EINVAL);
  EXPECT_EQ(out, 0);
  // 2^36 - 1 bytes.
  EXPECT_EQ(ksfs_max_file_bytes(), 68719476735ull);
  ksfs_mount_destroy(nullptr);
}

TEST(KsfsFixture, SeedsThePayloadAndKeepsItOnReopening) {
  Fixture f;
  ASSERT_NE(f.mount, nullptr);
  const KsfsAttr a = f.payload();
  EXPECT_EQ(a.size, 262144u);
  EXPECT_EQ(a.mode & 07777, 0444u);
  EXPECT_EQ(a.kind, KSFS_KIND_FILE);
  EXPECT_EQ(a.parent, f.root);
  // Asking for 300000 bytes and getting 262144 shows that a read stops at the end of the file.
  EXPECT_EQ(f.read(a.ino, 0, 300000), pattern(262144));
  // A payload of the right size is left alone on the next opening, whatever its bytes.
  size_t written = 0;
  // The payload's mode is 0444, yet this write goes through: the call does not hold the mode
  // against it.
  ASSERT_EQ(ksfs_write(f.mount, a.ino, 0, u8("XY"), 2, &written), 0);
  EXPECT_EQ(written, 2u);
  f.reopen();
  // Two bytes changed and the third is still the pattern's 2, so the reopening did not seed the
  // file again.
  EXPECT_EQ(f.read(a.ino, 0, 3), (std::vector<uint8_t>{'X', 'Y', 2}));
  // One of another size is rewritten with the pattern.
  ASSERT_EQ(ksfs_write(f.mount, a.ino, 262144, u8("Z"), 1, &written), 0);
  // The byte added at offset 262144 made the size 262145, which is what this opening reacts to.
  f.reopen();
  EXPECT_EQ(f.payload().size, 262144u);
  EXPECT_EQ(f.read(a.ino, 0, 300000), pattern(262144));
}

TEST(KsfsFixture, RefusesBadArgumentsAndABusyFolder) {
  TempDir dir;
  const std::string p = dir.path.string();
  // A marker that is not dereferenced: it shows whether the call has written to `mount`.
  KsfsMount* mount = reinterpret_cast<KsfsMount*>(0x1);
  uint64_t root = 5;
  // Null outputs are refused before anything is written, so the marker survives here; with a bad
  // path, as in the next call, `mount` has already been set to null.
  EXPECT_EQ(ksfs_fixture_open(u8(p), p.size(), 0, &mount, nullptr), EINVAL);
  EXPECT_EQ(mount, reinterpret_cast<KsfsMount*>(0x1));
  EXPECT_EQ(ksfs_fixture_open(u8("\xC3"), 1, 0, &mount, &root), EINVAL);
  EXPECT_EQ(mount, nullptr);
  // A length with the top bit set is refused as such, though the pointer itself is good.
  EXPECT_EQ(ksfs_fixture_open(u8(p), size_t{1} << 63, 0, &mount, &root), EINVAL);
  EXPECT_EQ(ksfs_fixture_open(nullptr, 0, 0, &mount, &root), EINVAL);
  ASSERT_EQ(ksfs_fixture_open(u8(p), p.size(), 0, &mount, &root), 0);
  KsfsMount* second = nullptr;
  // The folder belongs to the first mount, and the refused opening hands out no second one.
  EXPECT_EQ(ksfs_fixture_open(u8(p), p.size(), 0, &second, &root), EBUSY);
  EXPECT_EQ(second, nullptr);
  // A folder whose holder lets go within the retries opens. The holder is the folder's
  // lock alone, let go at once: an engine's teardown (a sync to the disk among it) may
  // outlast the retries' second on a loaded machine.
  ksfs_mount_destroy(mount);
  auto held = kest::files::FileLock::try_acquire(dir.path / "state" / "lock");
  ASSERT_TRUE(held && *held);
  // The guard moves into the thread, and the inner scope destroys it after 200 ms, which releases
  // the lock while the opening below is still retrying.
  std::thread release([lock = std::move(**held)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    { auto gone = std::move(lock); }
  });
  EXPECT_EQ(ksfs_fixture_open(u8(p), p.size(), 0, &second, &root), 0);
  // Destroying a thread object that is still joinable would end the process.
  release.join();
  ksfs_mount_destroy(second);
}

// On a read-only mount changes answer EROFS, while lookups, opens for reading and reads work as
// usual.
TEST(KsfsFixture, ReadOnlyRefusesChangesButReads) {
  Fixture f(true);
  const KsfsAttr a = f.payload();
  size_t written = 9;
  EXPECT_EQ(ksfs_write(f.mount, a.ino, 0, u8("x"), 1, &written), EROFS);
  // The count is reset to 0 although the write was refused.
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(ksfs_setxattr(f.mount, a.ino, u8("k"), 1, u8("v"), 1, 0), EROFS);
  EXPECT_EQ(ksfs_open_item(f.mount, a.ino, 1, 0), EROFS);
  // The refusal comes before a slot is made, so a failed open for writing leaves nothing to clean
  // up.
  EXPECT_TRUE(f.mount->slots.empty());
  EXPECT_EQ(ksfs_open_item(f.mount, a.ino, 0, 0), 0);
  EXPECT_EQ(f.read(a.ino, 0, 4), pattern(4));
}

TEST(KsfsShare, RefusesSharesOutsideTheUnitRange) {
  Fixture f;
  // NaN compares false with every bound, so a check that only looks for values outside the range
  // would let it through.
  for (double bad : {0.0, -0.5, 1.5, std::nan("")}) EXPECT_EQ(ksfs_set_share(f.mount, bad), EINVAL) << bad;
  EXPECT_EQ(ksfs_set_share(nullptr, 0.5), EINVAL);
  EXPECT_EQ(ksfs_set_share(f.mount, 0.25), 0);
  EXPECT_EQ(f.mount->fs->backlog_ceiling(), 1073741824u);
  // The disk share is in per mille and comes to half of the share given: 0.25 makes 125.
  EXPECT_EQ(f.mount->fs->disk_share(), 125u);
  EXPECT_EQ(ksfs_set_share(f.mount, 0.001), 0);
  // Half of 0.001 would be 0.5 per mille; the result is 1, not 0.
  EXPECT_EQ(f.mount->fs->disk_share(), 1u);
  // Exact limits: the share's bounds hold for the per mille; the byte limits are taken as given.
  for (uint64_t bad : {0ull, 1001ull}) EXPECT_EQ(ksfs_set_limits(f.mount, 1, 2, bad), EINVAL) << bad;
  EXPECT_EQ(ksfs_set_limits(nullptr, 1, 2, 3), EINVAL);
  // Unlike a share, these limits have to come back exactly as given, without any rounding.
  EXPECT_EQ(ksfs_set_limits(f.mount, 3579139413ull, 1431655765ull, 166), 0);
  EXPECT_EQ(f.mount->store->cache_budget(), 3579139413ull);
  EXPECT_EQ(f.mount->fs->backlog_ceiling(), 1431655765ull);
  EXPECT_EQ(f.mount->fs->disk_share(), 166u);
  KsfsJournalCounts counts{};
  EXPECT_EQ(ksfs_unsent(nullptr, &counts), EINVAL);
  EXPECT_EQ(ksfs_unsent(f.mount, nullptr), EINVAL);
  EXPECT_EQ(ksfs_unsent(f.mount, &counts), 0);
  // A new fixture has no recovery files to count.
  EXPECT_EQ(counts.recovery_files, 0u);
  KsfsStats stats{};
  EXPECT_EQ(ksfs_statfs(f.mount, nullptr), EINVAL);
  EXPECT_EQ(ksfs_statfs(f.mount, &stats), 0);
  EXPECT_GT(stats.total_bytes, 0u);
  EXPECT_GE(stats.total_bytes, stats.free_bytes);
  EXPECT_EQ(ksfs_guard_deletes(f.mount, 1), 0);
  EXPECT_EQ(ksfs_guard_deletes(nullptr, 1), EINVAL);
}

TEST(KsfsLookup, AttributesListingsAndLinks) {
  Fixture f;
  KsfsAttr root{};
  ASSERT_EQ(ksfs_getattr(f.mount, f.root, &root), 0);
  EXPECT_EQ(root.kind, KSFS_KIND_DIRECTORY);
  // A root with inode 1 is shown to the host as 2; any other root keeps its number. Its parent
  // identifier is 1 in both cases.
  EXPECT_EQ(root.file_id, f.root == 1 ? 2u : f.root);
  EXPECT_EQ(root.parent_id, 1u);

  Entries all, names;
  ASSERT_EQ(ksfs_readdir(f.mount, f.root, 0, Entries::add, &all), 0);
  ASSERT_EQ(all.seen.size(), 1u);
  EXPECT_EQ(all.seen[0].first, "payload.bin");
  EXPECT_EQ(all.seen[0].second.size, 262144u);
  EXPECT_EQ(all.seen[0].second.parent, f.root);
  // The names listing fills in the inode and the kind but leaves size and mode at 0, so a caller
  // cannot take its records for full attributes.
  ASSERT_EQ(ksfs_readdir_names(f.mount, f.root, 1, Entries::add, &names), 0);
  ASSERT_EQ(names.seen.size(), 1u);
  EXPECT_EQ(names.seen[0].second.ino, all.seen[0].second.ino);
  EXPECT_EQ(names.seen[0].second.kind, KSFS_KIND_FILE);
  EXPECT_EQ(names.seen[0].second.size, 0u);
  EXPECT_EQ(names.seen[0].second.mode, 0u);

  // A name in another case comes back as the folder shows it.
  Entries found;
  ASSERT_EQ(ksfs_lookup_entry(f.mount, f.root, u8("PAYLOAD.BIN"), 11, 0, Entries::add, &found), 0);
  ASSERT_EQ(found.seen.size(), 1u);
  EXPECT_EQ(found.seen[0].first, "payload.bin");
  Entries peeked;
  ASSERT_EQ(ksfs_peek_entry(f.mount, f.root, u8("payload.bin"), 11, Entries::add, &peeked), 0);
  EXPECT_EQ(peeked.seen.at(0).second.parent, f.root);
  Entries none;
  // A missing name is told by the status alone: the callback does not run.
  EXPECT_EQ(ksfs_lookup_entry(f.mount, f.root, u8("missing"), 7, 1, Entries::add, &none), ENOENT);
  EXPECT_TRUE(none.seen.empty());

  uint8_t buf[16];
  // A marker for the refused calls below, which must leave the length as it was.
  uint64_t len = 77;
  // The payload is a regular file, so it has no target to read.
  EXPECT_EQ(ksfs_readlink(f.mount, all.seen[0].second.ino, buf, sizeof buf, &len), EINVAL);
  EXPECT_EQ(len, 77u);
  uint64_t size = 0;
  EXPECT_EQ(ksfs_current_size(f.mount, all.seen[0].second.ino, &size), 0);
  EXPECT_EQ(size, 262144u);
  // An inode the engine does not know is no error here.
  EXPECT_EQ(ksfs_show_anew(f.mount, 123456), 0);
  EXPECT_EQ(ksfs_list(f.mount, f.root), 0);

  // A link's target is copied whole, or refused when the buffer is too small.
  auto link = f.mount->fs->make(f.root, "link", ksfs_mount::store::Kind::symlink("twelve bytes"), 0777);
  ASSERT_TRUE(link);
  uint8_t target[12];
  // The target is 12 bytes long and the buffer is offered as 11. The call refuses rather than
  // cutting the target, and the length still holds the marker.
  EXPECT_EQ(ksfs_readlink(f.mount, link->ino, target, 11, &len), EINVAL);
  EXPECT_EQ(len, 77u);
  ASSERT_EQ(ksfs_readlink(f.mount, link->ino, target, 12, &len), 0);
  EXPECT_EQ(len, 12u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(target), 12), "twelve bytes");
  Entries kinds;
  ASSERT_EQ(ksfs_readdir_names(f.mount, f.root, 1, Entries::add, &kinds), 0);
  ASSERT_EQ(kinds.seen.size(), 2u);
  for (const auto& [name, attr] : kinds.seen) EXPECT_EQ(attr.kind, name == "link" ? KSFS_KIND_SYMLINK : KSFS_KIND_FILE);
}

// Each call gets one bad argument and has to answer EINVAL without touching its output or running
// its callback.
TEST(KsfsLookup, RefusesBadArgumentsBeforeEngineWork) {
  Fixture f;
  KsfsAttr out{};
  out.ino = 42;
  Entries e;
  struct Case {
    const char* what;
    int32_t status;
  };
  // The calls run while this array is being built, all on the same `out` and `e`. The two checks
  // after the loop therefore cover every row at once.
  const Case cases[] = {
      {"null mount", ksfs_getattr(nullptr, 1, &out)},
      {"null out", ksfs_getattr(f.mount, f.root, nullptr)},
      {"peek null out", ksfs_peek_attr(f.mount, f.root, nullptr)},
      {"lookup non-UTF-8", ksfs_lookup(f.mount, f.root, u8("\xFE"), 1, &out)},
      {"lookup null name", ksfs_lookup(f.mount, f.root, nullptr, 0, &out)},
      {"lookup top-bit length", ksfs_lookup(f.mount, f.root, u8("a"), size_t{1} << 63, &out)},
      {"readdir null callback", ksfs_readdir(f.mount, f.root, 1, nullptr, &e)},
      {"names null callback", ksfs_readdir_names(f.mount, f.root, 1, nullptr, &e)},
      {"entry null callback", ksfs_lookup_entry(f.mount, f.root, u8("a"), 1, 1, nullptr, &e)},
      {"peek entry bad name", ksfs_peek_entry(f.mount, f.root, u8("\x80"), 1, Entries::add, &e)},
      {"readlink null buffer", ksfs_readlink(f.mount, f.root, nullptr, 4, nullptr)},
      {"current size null out", ksfs_current_size(f.mount, f.root, nullptr)},
      {"show anew null mount", ksfs_show_anew(nullptr, 1)},
      {"open null mount", ksfs_open_item(nullptr, 1, 0, 0)},
      {"close null mount", ksfs_close_item(nullptr, 1)},
      {"reclaim null mount", ksfs_reclaim_item(nullptr, 1)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.status, EINVAL) << c.what;
  // Still the marker set before the calls.
  EXPECT_EQ(out.ino, 42u);
  EXPECT_TRUE(e.seen.empty());
}

// The C calls wait for the runtime from outside it. One made on a runtime thread could end up
// waiting for itself, so it has to come back with EIO instead.
TEST(KsfsCalls, FromARuntimeThreadAreAnInternalFault) {
  Fixture f;
  KsfsAttr out{};
  // The values go in as parameters, which are copied into the coroutine's frame; captures would
  // stay in the lambda object.
  auto status = f.mount->runtime->block_on([](KsfsMount* m, uint64_t root, KsfsAttr* o) -> kest::async::Task<int32_t> {
    co_return ksfs_getattr(m, root, o);
  }(f.mount, f.root, &out));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, EIO);
}

// Follows one slot through its states: no handle, a handle left by a read, a handle from an open,
// closed, and removed.
TEST(KsfsSlots, OpenCloseReclaimAndTheImplicitHandle) {
  Fixture f;
  const KsfsAttr a = f.payload();
  // A directory takes no slot.
  EXPECT_EQ(ksfs_open_item(f.mount, f.root, 1, 0), 0);
  EXPECT_EQ(f.mount->existing_slot(f.root), nullptr);
  EXPECT_EQ(ksfs_open_item(f.mount, f.root, 0, 0), 0);
  EXPECT_EQ(f.mount->existing_slot(f.root), nullptr);
  EXPECT_EQ(ksfs_close_item(f.mount, f.root), 0);

  // A read of an item nobody opened leaves an implicit handle; an open replaces it.
  EXPECT_EQ(f.read(a.ino, 0, 0), std::vector<uint8_t>{});
  // This reference is kept to the end of the test. It counts as a user of the slot, so `let_go`
  // finds more than the map's own reference and does not erase the slot after a close.
  auto slot = f.mount->existing_slot(a.ino);
  ASSERT_NE(slot, nullptr);
  ASSERT_TRUE(slot->held);
  EXPECT_TRUE(slot->held->by_read);
  const uint64_t implicit = slot->held->handle;
  EXPECT_EQ(ksfs_open_item(f.mount, a.ino, 0, 0), 0);
  ASSERT_TRUE(slot->held);
  EXPECT_FALSE(slot->held->by_read);
  const uint64_t opened = slot->held->handle;
  EXPECT_NE(opened, implicit);
  // The replaced handle has really been closed in the engine, not just dropped from the slot.
  EXPECT_EQ(f.mount->fs->handle(implicit).error(), fs::Errno::BadHandle);
  // A second open reuses the handle; one close closes it; a second close does nothing.
  EXPECT_EQ(ksfs_open_item(f.mount, a.ino, 1, 0), 0);
  EXPECT_EQ(slot->held->handle, opened);
  // Writes through an open item's handle leave it open.
  size_t written = 0;
  EXPECT_EQ(ksfs_write(f.mount, a.ino, 0, u8("ab"), 2, &written), 0);
  EXPECT_EQ(slot->held->handle, opened);
  // The contents version getattr shows, the write's included.
  KsfsAttr shown{};
  ASSERT_EQ(ksfs_getattr(f.mount, a.ino, &shown), 0);
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  ASSERT_EQ(ksfs_getattr_contents(f.mount, a.ino, &size, &mtime_ns), 0);
  EXPECT_EQ(size, shown.size);
  EXPECT_EQ(mtime_ns, shown.mtime_ns);
  EXPECT_EQ(ksfs_getattr_contents(f.mount, a.ino, nullptr, &mtime_ns), EINVAL);
  EXPECT_EQ(ksfs_getattr_contents(f.mount, 999999, &size, &mtime_ns), ENOENT);
  EXPECT_EQ(ksfs_close_item(f.mount, a.ino), 0);
  EXPECT_FALSE(slot->held);
  EXPECT_EQ(f.mount->fs->handle(opened).error(), fs::Errno::BadHandle);
  EXPECT_EQ(ksfs_close_item(f.mount, a.ino), 0);
  // The slot outlives both closes only because `slot` above still refers to it; the next test
  // shows the case without such a reference.
  EXPECT_NE(f.mount->existing_slot(a.ino), nullptr);

  // Read, write, read: the write closes the implicit handle; the next read opens anew
  // and sees the bytes.
  EXPECT_EQ(f.read(a.ino, 0, 2), (std::vector<uint8_t>{'a', 'b'}));
  // Handle numbers are compared below to tell a new opening from a reused handle.
  const uint64_t first = slot->held->handle;
  EXPECT_EQ(ksfs_write(f.mount, a.ino, 0, u8("cd"), 2, &written), 0);
  EXPECT_FALSE(slot->held);
  EXPECT_EQ(f.read(a.ino, 0, 2), (std::vector<uint8_t>{'c', 'd'}));
  EXPECT_NE(slot->held->handle, first);
  // The reclaim removes the slot; a later open makes a new one.
  EXPECT_EQ(ksfs_reclaim_item(f.mount, a.ino), 0);
  EXPECT_EQ(f.mount->existing_slot(a.ino), nullptr);
  // Reclaiming an item that has no slot succeeds and does nothing.
  EXPECT_EQ(ksfs_reclaim_item(f.mount, a.ino), 0);
  EXPECT_EQ(ksfs_open_item(f.mount, a.ino, 0, 1), 0);
  EXPECT_NE(f.mount->existing_slot(a.ino), nullptr);
  EXPECT_EQ(ksfs_open_item(f.mount, 999999, 0, 0), ENOENT);
}

// Unlike the test before, this one holds no reference to a slot across a close, so the slot has to
// disappear from the map.
TEST(KsfsSlots, AnItemClosedAndHeldByNoCallKeepsNoSlot) {
  Fixture f;
  const KsfsAttr a = f.payload();
  const auto expected = pattern(262144);
  // Opened, read and closed: the close leaves no slot behind.
  EXPECT_EQ(ksfs_open_item(f.mount, a.ino, 0, 0), 0);
  EXPECT_EQ(f.read(a.ino, 0, expected.size()), expected);
  EXPECT_EQ(ksfs_close_item(f.mount, a.ino), 0);
  EXPECT_EQ(f.mount->existing_slot(a.ino), nullptr);
  // A read of the item nobody opened makes its implicit handle again; an open replaces
  // it and the close takes both.
  EXPECT_EQ(f.read(a.ino, 0, 4), (std::vector<uint8_t>{0, 1, 2, 3}));
  ASSERT_NE(f.mount->existing_slot(a.ino), nullptr);
  EXPECT_EQ(ksfs_open_item(f.mount, a.ino, 0, 0), 0);
  EXPECT_EQ(ksfs_close_item(f.mount, a.ino), 0);
  EXPECT_EQ(f.mount->existing_slot(a.ino), nullptr);

  // Opens, reads and closes of the item at once from many threads: every read sees the
  // bytes, and once all are done no slot is left.
  constexpr int kThreads = 8, kRounds = 50;
  std::vector<std::thread> threads;
  // Each thread counts in its own element and the vector does not grow, so no lock is needed. The
  // main thread reads the counts after joining.
  std::vector<int> faults(kThreads, 0);
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      for (int round = 0; round < kRounds; ++round) {
        // In each round half of the threads open and close the item while the other half read
        // without opening. Explicit handles, implicit handles and removals of the slot thus meet
        // in many orders.
        const bool opens = (round + i) % 2 == 0;
        if (opens && ksfs_open_item(f.mount, a.ino, 0, 0) != 0) ++faults[i];
        // Passing a status keeps `read` from asserting inside the thread; the outcome goes into
        // `faults` instead.
        int32_t status = -1;
        // The offset differs per thread and round, so bytes mixed up between reads would show. The
        // last read ends at 49 * 4096 + 7 + 16 = 200727, inside the payload's 262144 bytes.
        const size_t at = static_cast<size_t>(round * 4096 + i);
        if (f.read(a.ino, at, 16, &status) !=
                std::vector<uint8_t>(expected.begin() + static_cast<std::ptrdiff_t>(at),
                                     expected.begin() + static_cast<std::ptrdiff_t>(at + 16)) ||
            status != 0)
          ++faults[i];
        if (opens && ksfs_close_item(f.mount, a.ino) != 0) ++faults[i];
      }
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(faults[i], 0) << i;
  // A read that ran without an open may have left an implicit handle, and with it the slot. One
  // more open takes that handle over, and the close then removes both.
  EXPECT_EQ(ksfs_open_item(f.mount, a.ino, 0, 0), 0);
  EXPECT_EQ(ksfs_close_item(f.mount, a.ino), 0);
  EXPECT_EQ(f.mount->existing_slot(a.ino), nullptr);
}

// Eight threads read an item that has no handle yet. They all need one at about the same time, and
// they have to end up sharing a single opening.
TEST(KsfsSlots, RacingFirstReadsOpenTheItemOnce) {
  Fixture f;
  const KsfsAttr a = f.payload();
  const auto expected = pattern(262144);
  constexpr int kReaders = 8;
  std::vector<std::thread> readers;
  // -1 is not a status of success, so a reader that did not finish its call would be noticed.
  std::vector<int32_t> statuses(kReaders, -1);
  // One element per reader, sized in advance, so the threads do not touch each other's results.
  std::vector<std::vector<uint8_t>> got(kReaders);
  for (int i = 0; i < kReaders; ++i)
    readers.emplace_back([&, i] { got[i] = f.read(a.ino, 0, expected.size(), &statuses[i]); });
  for (auto& t : readers) t.join();
  for (int i = 0; i < kReaders; ++i) {
    EXPECT_EQ(statuses[i], 0);
    EXPECT_EQ(got[i], expected);
  }
  // Handles count up: the one after the implicit handle is the next number, so only
  // one open happened.
  auto slot = f.mount->existing_slot(a.ino);
  ASSERT_TRUE(slot && slot->held);
  // Opened past the slot, straight in the engine, to learn the next handle number. Had the readers
  // opened the item twice, the number would be further on.
  auto next = f.mount->fs->open(a.ino);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, slot->held->handle + 1);
  // The slot knows nothing of this handle, so the test has to close it.
  EXPECT_TRUE(f.mount->fs->close(*next));
}

TEST(KsfsIo, EdgesOfReadsAndWrites) {
  Fixture f;
  const KsfsAttr a = f.payload();
  size_t out = 5;
  // A null buffer is accepted as long as no byte is asked for; the same call with length 4 below
  // is refused.
  EXPECT_EQ(ksfs_read(f.mount, a.ino, 0, nullptr, 0, &out), 0);
  EXPECT_EQ(out, 0u);
  // Reading at the end of the file gives no bytes and no error.
  EXPECT_EQ(f.read(a.ino, 262144, 10), std::vector<uint8_t>{});
  // 262144 - 262140 leaves 4 of the 10 bytes asked for.
  EXPECT_EQ(f.read(a.ino, 262140, 10).size(), 4u);
  uint8_t buf[4];
  out = 5;
  EXPECT_EQ(ksfs_read(f.mount, a.ino, 0, buf, size_t{1} << 63, &out), EINVAL);
  // The length was refused before the count was written, so the 5 is still there.
  EXPECT_EQ(out, 5u);
  EXPECT_EQ(ksfs_read(f.mount, a.ino, 0, nullptr, 4, &out), EINVAL);
  EXPECT_EQ(ksfs_write(f.mount, a.ino, 0, buf, size_t{1} << 63, &out), EINVAL);
  EXPECT_EQ(ksfs_write(f.mount, a.ino, 0, nullptr, 1, &out), EINVAL);
  EXPECT_EQ(ksfs_write(f.mount, a.ino, 0, nullptr, 0, &out), 0);
  EXPECT_EQ(out, 0u);
  // Writes are cut at the largest file size.
  EXPECT_EQ(ksfs_write(f.mount, a.ino, 68719476730ull, u8("0123456789"), 10, &out), 0);
  EXPECT_EQ(out, 5u);
  // At the limit itself not one byte fits, and the write fails instead of reporting success with 0
  // bytes.
  EXPECT_EQ(ksfs_write(f.mount, a.ino, 68719476735ull, u8("x"), 1, &out), EFBIG);
  EXPECT_EQ(out, 0u);
  int32_t status = 0;
  f.read(f.root, 0, 4, &status);
  // The root is a directory, which cannot be read as a file.
  EXPECT_EQ(status, EISDIR);
}

TEST(KsfsXattr, SetGetListAndRemoveOnAStoreItem) {
  Fixture f;
  const KsfsAttr a = f.payload();
  // Exactly the largest value allowed. The row with 65537 passes a length one past this buffer, so
  // it relies on the length being refused before the value is read.
  const std::vector<uint8_t> big(65536, 'v');
  struct Case {
    const char* what;
    std::string name;
    const uint8_t* value;
    size_t len;
    int32_t how;
    int32_t status;
  };
  // The rows run in order on one item and build on each other: "b" and "a" are set first, and the
  // EEXIST row needs "a" to be there. `how` is 0 to set in either case, 1 to create, 2 to replace
  // and 3 to remove. The name with a NUL is built with an explicit length, as a plain literal
  // would end at "c".
  const Case cases[] = {
      {"largest value", "b", big.data(), 65536, 0, 0},
      {"too large", "b", big.data(), 65537, 0, E2BIG},
      {"empty value", "a", nullptr, 0, 0, 0},
      {"create of a present name", "a", u8("x"), 1, 1, EEXIST},
      {"replace of an absent name", "c", u8("x"), 1, 2, ENODATA},
      {"remove of an absent name", "c", nullptr, 0, 3, ENODATA},
      {"how above 3", "c", u8("x"), 1, 4, EINVAL},
      {"negative how", "c", u8("x"), 1, -1, EINVAL},
      {"empty name", "", u8("x"), 1, 0, EINVAL},
      {"NUL in name", std::string("c\0d", 3), u8("x"), 1, 0, EINVAL},
      {"non-UTF-8 name", "\xC0", u8("x"), 1, 0, EINVAL},
      {"null value with a length", "c", nullptr, 1, 0, EINVAL},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ksfs_setxattr(f.mount, a.ino, u8(c.name), c.name.size(), c.value, c.len, c.how), c.status) << c.what;

  Bytes names;
  ASSERT_EQ(ksfs_listxattr(f.mount, a.ino, Bytes::add, &names), 0);
  // No refused row has left a "c" behind.
  EXPECT_EQ(names.seen, (std::vector<std::string>{"a", "b"}));
  Bytes value;
  ASSERT_EQ(ksfs_getxattr(f.mount, a.ino, u8("a"), 1, Bytes::add, &value), 0);
  // The value is still the empty one: the refused create did not overwrite it. An empty value
  // makes one callback with no bytes, while a missing name makes none.
  EXPECT_EQ(value.seen, std::vector<std::string>{""});
  Bytes missing;
  EXPECT_EQ(ksfs_getxattr(f.mount, a.ino, u8("zz"), 2, Bytes::add, &missing), ENODATA);
  EXPECT_TRUE(missing.seen.empty());
  // A removal has no size limit and reads no value.
  EXPECT_EQ(ksfs_setxattr(f.mount, a.ino, u8("b"), 1, big.data(), 70000, 3), 0);
  Bytes after;
  ASSERT_EQ(ksfs_listxattr(f.mount, a.ino, Bytes::add, &after), 0);
  EXPECT_EQ(after.seen, std::vector<std::string>{"a"});
  EXPECT_EQ(ksfs_getxattr(nullptr, a.ino, u8("a"), 1, Bytes::add, &value), EINVAL);
  EXPECT_EQ(ksfs_listxattr(f.mount, a.ino, nullptr, &value), EINVAL);
}

// Takes a link, a folder and a file through creation, attribute changes, renaming and removal. The
// steps depend on each other: the folder can be removed at the end because its only file was moved
// out before.
TEST(KsfsChanges, CreateSetattrRemoveAndRenameOnTheFixture) {
  Fixture f;
  KsfsAttr out{};
  out.ino = 42;
  // The fields are the parent, the name and its length, the target and its length, the mode and
  // the kind.
  KsfsCreate link{f.root, u8("link"), 4, u8("payload.bin"), 11, 0644, KSFS_KIND_SYMLINK};
  ASSERT_EQ(ksfs_create(f.mount, &link, &out), 0);
  EXPECT_EQ(out.kind, KSFS_KIND_SYMLINK);
  // A link gets mode 0777 although 0644 was asked for.
  EXPECT_EQ(out.mode & 0777, 0777u);
  EXPECT_EQ(out.parent, f.root);
  KsfsCreate no_target{f.root, u8("l2"), 2, nullptr, 0, 0, KSFS_KIND_SYMLINK};
  KsfsCreate bad_kind{f.root, u8("x"), 1, nullptr, 0, 0644, 4};
  KsfsCreate bad_name{f.root, u8("\xFF"), 1, nullptr, 0, 0644, KSFS_KIND_FILE};
  // Kept to show that the refused creations below do not write to `out`.
  const KsfsAttr before = out;
  EXPECT_EQ(ksfs_create(f.mount, &no_target, &out), EINVAL);
  EXPECT_EQ(ksfs_create(f.mount, &bad_kind, &out), EINVAL);
  EXPECT_EQ(ksfs_create(f.mount, &bad_name, &out), EINVAL);
  EXPECT_EQ(ksfs_create(f.mount, &link, nullptr), EINVAL);
  EXPECT_EQ(ksfs_create(f.mount, nullptr, &out), EINVAL);
  EXPECT_EQ(out.ino, before.ino);
  KsfsCreate dir{f.root, u8("docs"), 4, nullptr, 0, 0755, KSFS_KIND_DIRECTORY};
  ASSERT_EQ(ksfs_create(f.mount, &dir, &out), 0);
  const uint64_t docs = out.ino;
  KsfsCreate file{docs, u8("a.txt"), 5, nullptr, 0, 0644, KSFS_KIND_FILE};
  ASSERT_EQ(ksfs_create(f.mount, &file, &out), 0);
  const uint64_t a = out.ino;
  EXPECT_EQ(out.parent, docs);
  // The name is taken by the file just made.
  EXPECT_EQ(ksfs_create(f.mount, &file, &out), EEXIST);

  // Attribute changes: size, mode and time in that order; mask 0 changes nothing.
  size_t written = 0;
  ASSERT_EQ(ksfs_write(f.mount, a, 0, u8("0123456789abc"), 13, &written), 0);
  // The fields are the size, the time, the mode and the mask. The mask is 0, so the size of 0 is
  // not applied and the file keeps its 13 bytes.
  KsfsSetAttr none{0, 0, 0, 0};
  ASSERT_EQ(ksfs_setattr(f.mount, a, &none, &out), 0);
  EXPECT_EQ(out.size, 13u);
  // Mask 7 sets all three bits, so size, time and mode change together. The size of 10 cuts off
  // "abc".
  KsfsSetAttr all{10, 1700000000123456789, 0600, 7};
  ASSERT_EQ(ksfs_setattr(f.mount, a, &all, &out), 0);
  EXPECT_EQ(out.size, 10u);
  EXPECT_EQ(out.mode & 07777, 0600u);
  EXPECT_EQ(out.mtime_ns, 1700000000123456789);
  // 8 is the first bit above the three known ones, and it is refused rather than ignored.
  KsfsSetAttr too_wide{0, 0, 0, 8};
  EXPECT_EQ(ksfs_setattr(f.mount, a, &too_wide, &out), EINVAL);
  EXPECT_EQ(f.read(a, 0, 64), (std::vector<uint8_t>{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}));

  // The prepare calls check and change nothing; the calls then change.
  EXPECT_EQ(ksfs_prepare_rename(f.mount, docs, u8("a.txt"), 5, f.root, u8("b.txt"), 5), 0);
  EXPECT_EQ(ksfs_lookup(f.mount, docs, u8("a.txt"), 5, &out), 0);
  ASSERT_EQ(ksfs_rename(f.mount, docs, u8("a.txt"), 5, f.root, u8("b.txt"), 5, 1), 0);
  EXPECT_EQ(ksfs_lookup(f.mount, docs, u8("a.txt"), 5, &out), ENOENT);
  ASSERT_EQ(ksfs_lookup(f.mount, f.root, u8("b.txt"), 5, &out), 0);
  // The rename moved the file to another folder and gave it another name, but it is the same
  // inode.
  EXPECT_EQ(out.ino, a);
  EXPECT_EQ(ksfs_prepare_remove(f.mount, f.root, u8("b.txt"), 5, 0), 0);
  // A name that does not exist passes the check as well.
  EXPECT_EQ(ksfs_prepare_remove(f.mount, f.root, u8("never"), 5, 0), 0);
  EXPECT_EQ(ksfs_lookup(f.mount, f.root, u8("b.txt"), 5, &out), 0);
  EXPECT_EQ(ksfs_remove(f.mount, f.root, u8("b.txt"), 5, 0, 1), 0);
  EXPECT_EQ(ksfs_lookup(f.mount, f.root, u8("b.txt"), 5, &out), ENOENT);
  // "docs" is a directory, which the 1 after the name's length says; the file above was removed
  // with 0.
  EXPECT_EQ(ksfs_remove(f.mount, f.root, u8("docs"), 4, 1, 0), 0);
  EXPECT_EQ(ksfs_lookup(f.mount, f.root, u8("docs"), 4, &out), ENOENT);
  // The new name is not UTF-8. That is answered before anyone notices that there is no "a" to
  // rename.
  EXPECT_EQ(ksfs_rename(f.mount, f.root, u8("a"), 1, f.root, u8("\xC0"), 1, 1), EINVAL);
}

// Pins the order of the checks: null mount or output first, then read-only, then names and masks.
// Each argument set here would also be refused on a writable mount, but with another status.
TEST(KsfsChanges, ReadOnlyRefusesEveryChangeBeforeItsTexts) {
  Fixture f(true);
  KsfsAttr out{};
  // A null name, which would be EINVAL if the texts were looked at first.
  KsfsCreate unnamed{f.root, nullptr, 0, nullptr, 0, 0644, KSFS_KIND_FILE};
  KsfsSetAttr wide{0, 0, 0, 8};
  EXPECT_EQ(ksfs_create(f.mount, &unnamed, &out), EROFS);
  EXPECT_EQ(ksfs_create(f.mount, &unnamed, nullptr), EINVAL);
  EXPECT_EQ(ksfs_setattr(f.mount, f.root, &wide, &out), EROFS);
  EXPECT_EQ(ksfs_remove(f.mount, f.root, nullptr, 0, 0, 1), EROFS);
  EXPECT_EQ(ksfs_prepare_remove(f.mount, f.root, nullptr, 0, 0), EROFS);
  EXPECT_EQ(ksfs_rename(f.mount, f.root, nullptr, 0, f.root, nullptr, 0, 1), EROFS);
  EXPECT_EQ(ksfs_prepare_rename(f.mount, f.root, nullptr, 0, f.root, nullptr, 0), EROFS);
  EXPECT_EQ(ksfs_remove(nullptr, f.root, u8("a"), 1, 0, 1), EINVAL);
}

// Collects the changes reported. Kind 1 is an entry, given by its folder's inode and its name;
// kind 2 is an item, given by its inode alone; kind 3 is everything, with inode 0 and no name.
struct Changes {
  struct One {
    uint32_t kind;
    uint64_t ino;
    std::string name;
    // Lets `EXPECT_EQ` compare whole lists of changes.
    friend bool operator==(const One&, const One&) = default;
  };
  std::vector<One> seen;
  static void add(void* context, uint32_t kind, uint64_t ino, const uint8_t* name, size_t len) {
    static_cast<Changes*>(context)->seen.push_back({kind, ino, std::string(reinterpret_cast<const char*>(name), len)});
  }
};

TEST(KsfsChangesSeen, MergesBatchesIntoEntriesThenItems) {
  using ksfs_mount::store::Invalidation;
  Fixture f;
  Changes first;
  // Takes whatever the opening of the fixture has already caused, so that the next call reports
  // only this test's batches.
  ASSERT_EQ(ksfs_changes(f.mount, 0, Changes::add, &first), 0);
  first.seen.clear();
  uint64_t marker = 0;
  // The marker is the position before the two batches; later questions ask what came after it.
  ASSERT_EQ(ksfs_invalidations_sent(f.mount, &marker), 0);
  // Entry (4, "a") is in both batches but is expected once. The result is ordered by inode and
  // then by name within the entries, and by inode within the items, whatever the order of arrival.
  f.mount->store->invalidate({Invalidation::inode(9), Invalidation::entry(4, "b"), Invalidation::entry(4, "a")});
  f.mount->store->invalidate({Invalidation::entry(4, "a"), Invalidation::inode(7), Invalidation::entry(2, "z")});
  ASSERT_EQ(ksfs_changes(f.mount, 0, Changes::add, &first), 0);
  EXPECT_EQ(first.seen, (std::vector<Changes::One>{{1, 2, "z"}, {1, 4, "a"}, {1, 4, "b"}, {2, 7, ""}, {2, 9, ""}}));
  uint32_t invalidated = 7;
  // `ksfs_changes` has already handed these batches out, yet the question by marker still finds
  // them: the two do not use each other up.
  ASSERT_EQ(ksfs_invalidated_since(f.mount, marker, 4, u8("a"), 1, 0, &invalidated), 0);
  EXPECT_EQ(invalidated, 1u);
  // With a marker taken after the batches, the same entry counts as unchanged.
  ASSERT_EQ(ksfs_invalidations_sent(f.mount, &marker), 0);
  ASSERT_EQ(ksfs_invalidated_since(f.mount, marker, 4, u8("a"), 1, 0, &invalidated), 0);
  EXPECT_EQ(invalidated, 0u);
  EXPECT_EQ(ksfs_invalidated_since(f.mount, marker, 4, nullptr, 0, 0, &invalidated), EINVAL);

  // Everything wins over the rest; nothing new answers nothing after the wait.
  f.mount->store->invalidate({Invalidation::entry(4, "a"), Invalidation::all()});
  Changes all;
  ASSERT_EQ(ksfs_changes(f.mount, 0, Changes::add, &all), 0);
  EXPECT_EQ(all.seen, (std::vector<Changes::One>{{3, 0, ""}}));
  Changes quiet;
  // Waits up to 20 ms for a change; running out of time is a success with no callbacks, not an
  // error.
  ASSERT_EQ(ksfs_changes(f.mount, 20, Changes::add, &quiet), 0);
  EXPECT_TRUE(quiet.seen.empty());
  // A wait ends with the first batch that arrives.
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    f.mount->store->invalidate({Invalidation::inode(11)});
  });
  Changes waited;
  // The 10 s are only an upper limit: the batch sent after about 50 ms ends the wait.
  ASSERT_EQ(ksfs_changes(f.mount, 10000, Changes::add, &waited), 0);
  later.join();
  EXPECT_EQ(waited.seen, (std::vector<Changes::One>{{2, 11, ""}}));
  EXPECT_EQ(ksfs_changes(f.mount, 0, nullptr, nullptr), EINVAL);
}

}  // namespace
