// Opening a mount over a local directory without a file service, seeded with one file
// of known bytes; tuning a running mount and reading its volume's usage.
#include <cmath>
#include <limits>
#include <thread>

#include "calls/mount.h"
#include "fs/options.h"
#include "kest/ksfs/v1/records.pb.h"

namespace ksfs_fskit {

namespace store = ksfs_mount::store;
namespace fs = ksfs_mount::fs;

// Stands for both ids in the binding, the scope and the repository below, so those calls all speak
// of the same thing.
inline constexpr std::string_view kFixtureId = "fskit-fixture";
inline constexpr std::string_view kFixtureBranch = "fixture";
inline constexpr std::string_view kFixtureRevision = "fixture";
inline constexpr std::string_view kPayloadName = "payload.bin";
// The pattern repeats 1024 times in this length, so the last byte is 255. The length is also the
// only sign that the file was seeded before.
inline constexpr uint64_t kPayloadBytes = 262144;

// Opens the store in the drive's "state" and "cache" folders, retrying while another
// engine holds the folder: 1 ms doubling to 512 ms, then EBUSY.
Answer<std::shared_ptr<store::Store>> open_store(const std::string& path) {
  const std::filesystem::path dir(path);
  auto disk = std::make_shared<store::RealDisk>();
  std::chrono::milliseconds pause(1);
  for (int attempt = 0;; ++attempt) {
    auto opened = store::Store::open(disk, dir / "state", dir / "cache");
    if (opened) return std::move(*opened);
    // Only a held lock is worth retrying; any other failure is returned at once.
    if (opened.error().kind() != store::Error::Kind::Locked) return fs::refuse(Errno::from(opened.error()));
    // Attempt 10 is the eleventh try, after ten pauses of 1 + 2 + ... + 512 = 1023 ms in all.
    if (attempt == 10) return fs::refuse(Errno::Busy);
    std::this_thread::sleep_for(pause);
    pause *= 2;
  }
}

// Creates "payload.bin" in the root when missing, gives it the pattern bytes (byte i
// is i mod 256) unless it already has their length, and makes it durable.
Answer<> fixture(fs::Fs& engine, store::Store& store, uint64_t root) {
  auto found = engine.lookup(root, kPayloadName);
  // Only a missing entry leads to a create. Any other lookup error stays in found and is returned
  // by the next check.
  if (!found && found.error() == Errno::NoEntry) found = engine.create(root, kPayloadName, 0444);
  if (!found) return fs::refuse(found.error());
  auto handle = engine.open(found->ino);
  if (!handle) return fs::refuse(handle.error());
  // A lambda, so that each early return inside it still passes through the single close below.
  auto work = [&]() -> Answer<> {
    if (found->size != kPayloadBytes) {
      std::vector<uint8_t> bytes(kPayloadBytes);
      for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i % 256);
      // Cutting to zero first removes any old tail: over a file of 300000 bytes, the write alone
      // would leave 37856 old bytes at the end.
      if (auto cut = engine.truncate(found->ino, 0); !cut) return cut;
      auto written = engine.write(bytes, *handle, 0);
      if (!written) return fs::refuse(written.error());
      // A short write counts as a failure, since the file would lack part of the pattern.
      if (*written != kPayloadBytes) return fs::refuse(Errno::Io);
    }
    // Durable: capture the writes, then a refused write's barrier fails the sync.
    const uint64_t number = engine.handed(*handle).second;
    // A number with the tag bit is not looked up as an ordinary one; the seeding gives up instead.
    if ((number & (uint64_t{1} << 62)) != 0) return fs::refuse(Errno::Stale);
    auto ino = engine.ino(number);
    if (!ino) return fs::refuse(ino.error());
    if (auto captured = engine.captured_at(*ino, fs::ChangeMode::Wait); !captured) return captured;
    auto barrier = store.take_barrier(store::Barrier::File, *ino);
    // Two separate questions: whether the store could answer at all, and then whether it held a
    // barrier for this file.
    if (!barrier) return fs::refuse(Errno::from(barrier.error()));
    if (*barrier) return fs::refuse(Errno::Io);
    return {};
  };
  auto done = work();
  auto closed = engine.close(*handle);
  // The first failure wins: an error from the work hides one from the close.
  if (!done) return done;
  return closed;
}

namespace {

// Builds the mount in stages: runtime, store, root binding and listing, engine and reader, then
// the seeded file. The outputs are written only after the last stage succeeds.
int32_t fixture_open(std::string path, bool read_only, KsfsMount** out_mount, uint64_t* out_root) {
  auto runtime = kest::async::Runtime::create({.workers = 2});
  if (!runtime) return EIO;
  auto opened = open_store(path);
  if (!opened) return status(opened.error());
  std::shared_ptr<store::Store> shared = std::move(*opened);
  // Closes the store on a failure before the mount exists. It moves shared away, so it can run
  // only once and its result must be returned directly.
  auto drop = [&](Errno e) {
    (void)store::Store::close(std::move(shared));
    return status(e);
  };
  if (auto deferred = shared->defer_acknowledgments(); !deferred) return drop(Errno::from(deferred.error()));
  store::Binding binding{std::string(kFixtureId), std::string(kFixtureId), std::string(kFixtureBranch), "root", "", 2};
  auto root = shared->bind_root(binding);
  if (!root) return drop(Errno::from(root.error()));
  if (auto scoped = shared->set_scope(kFixtureId, kFixtureId, "fixture", 0); !scoped)
    return drop(Errno::from(scoped.error()));
  const store::Repository repository{std::string(kFixtureId), std::string(kFixtureId), std::string(kFixtureBranch)};
  // Uses the same revision as the two fills below, so the listing and the repository agree.
  if (auto resynced = shared->resync(repository, kFixtureRevision, 0, true); !resynced)
    return drop(Errno::from(resynced.error()));
  // This first fill carries no entries; the second adds the root's own directory record, whose
  // node id repeats the "root" of the binding.
  if (auto filled = shared->fill(*root, kFixtureRevision, 0, {}, true); !filled)
    return drop(Errno::from(filled.error()));
  kest::ksfs::v1::Entry entry;
  entry.set_node_id("root");
  entry.set_kind(kest::ksfs::v1::NODE_KIND_DIRECTORY);
  entry.set_mode(0755);
  if (auto filled = shared->fill(*root, kFixtureRevision, 0, std::span(&entry, 1), false); !filled)
    return drop(Errno::from(filled.error()));

  auto mount = std::make_unique<KsfsMount>();
  mount->invalidations.emplace(shared->invalidations());
  mount->remote = std::make_shared<const remote::Backend>();
  // Every listing the service would give fails as the backend's calls do.
  fs::Fs::Lister lister = [](uint64_t) -> Answer<> { return fs::refuse(Errno::Io); };
  mount->store = shared;
  mount->reader = ksfs_mount::read::Reader::create(shared, mount->remote, fs::options(1.0, false, false));
  // The engine receives the runtime's raw address before the next line moves its owner into the
  // mount. Moving the owner leaves the runtime where it is, so the address stays good.
  mount->fs = fs::Fs::begin(shared, fs::options(1.0, false, false), std::move(lister), false, runtime->get());
  mount->runtime = std::move(*runtime);
  mount->root = *root;
  mount->read_only = read_only;
  // Gives up the local reference, so from here a failure leaves the store to the mount's own
  // destruction and drop must not be used.
  shared.reset();
  // Seeding calls the engine directly, and read_only is tested only in the outer calls, so a
  // read-only mount gets its payload too.
  if (auto seeded = fixture(*mount->fs, *mount->store, *root); !seeded) return status(seeded.error());
  *out_root = *root;
  *out_mount = mount.release();
  return 0;
}

// Multiplies, but stops at the largest value instead of wrapping: 2^62 blocks of 4096 bytes would
// need 2^74, so the answer is 2^64 - 1.
uint64_t times(uint64_t a, uint64_t b) {
  uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<uint64_t>::max() : out;
}

}  // namespace
}  // namespace ksfs_fskit

using namespace ksfs_fskit;

extern "C" {

// Clears out_mount before any later check, so a caller that passed valid pointers finds null after
// a failure. out_root is written only on success.
int32_t ksfs_fixture_open(const uint8_t* path, size_t path_len, uint32_t read_only, KsfsMount** out_mount,
                          uint64_t* out_root) {
  if (out_mount == nullptr || out_root == nullptr) return EINVAL;
  *out_mount = nullptr;
  if (!valid_text(path, path_len)) return EINVAL;
  return guarded([&] { return fixture_open(std::string(text_of(path, path_len)), read_only != 0, out_mount, out_root); });
}

// The share is checked before the engine sees it, and a refused one leaves the current setting
// alone.
int32_t ksfs_set_share(KsfsMount* mount, double share) {
  if (mount == nullptr || !ksfs_mount::fs::valid_share(share)) return EINVAL;
  return direct([&] { return status(mount->fs->set_share(share)); });
}

// The disk limit is in thousandths, from 1 to 1000, so 250 means a quarter. The two byte limits go
// to the engine unchecked, zero included.
int32_t ksfs_set_limits(KsfsMount* mount, uint64_t cache_bytes, uint64_t backlog_bytes, uint64_t disk_per_mille) {
  if (mount == nullptr || disk_per_mille == 0 || disk_per_mille > 1000) return EINVAL;
  return direct([&] { return status(mount->fs->set_limits(cache_bytes, backlog_bytes, disk_per_mille)); });
}

int32_t ksfs_unsent(KsfsMount* mount, KsfsJournalCounts* counts) {
  if (mount == nullptr || counts == nullptr) return EINVAL;
  return direct([&]() -> int32_t {
    auto unsent = mount->store->unsent();
    if (!unsent) return status(Errno::from(unsent.error()));
    *counts = KsfsJournalCounts{};
    // The record was cleared just above, so a field not set here reads zero. When the store can't
    // answer, the caller's record is left as it was.
    counts->changes = unsent->changes;
    counts->bytes = unsent->unsent_bytes;
    counts->recovery_files = unsent->kept_files;
    counts->recovery_bytes = unsent->kept_bytes;
    return 0;
  });
}

int32_t ksfs_guard_deletes(KsfsMount* mount, uint32_t on) {
  if (mount == nullptr) return EINVAL;
  return direct([&] {
    mount->fs->guard_deletes(on != 0);
    return 0;
  });
}

// Reports sizes in bytes, where the store counts blocks; the file counts pass through unchanged.
int32_t ksfs_statfs(KsfsMount* mount, KsfsStats* out) {
  if (mount == nullptr || out == nullptr) return EINVAL;
  return direct([&]() -> int32_t {
    auto usage = mount->store->usage();
    if (!usage) return status(Errno::from(usage.error()));
    // Block counts are in fragments when a fragment size is given. With fragments of 4096 and
    // blocks of 1048576, 1000 blocks are 4096000 bytes; using the block size would give 256 times
    // too much. A zero fragment size falls back to the block size.
    const uint64_t block = usage->fragment_size ? usage->fragment_size : usage->block_size;
    *out = KsfsStats{times(usage->blocks, block), times(usage->free_blocks, block),
                     times(usage->available_blocks, block), usage->files, usage->free_files};
    return 0;
  });
}

}  // extern "C"
