// The store's narrow road to the host file system: the `Disk` operations and their one
// implementation `RealDisk` (stateless, usable from any thread), plus volume usage.
#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/async/clock.h"
#include "base/async/runtime.h"
#include "base/async/task.h"
#include "base/files/fd.h"
#include "store/disk_faults.h"
#include "store/error.h"

namespace ksfs_mount::store {

using Path = std::filesystem::path;

// statvfs of a volume, every count widened to 64 bits.
struct Usage {
  uint64_t blocks = 0;
  uint64_t free_blocks = 0;
  uint64_t available_blocks = 0;
  uint64_t files = 0;
  uint64_t free_files = 0;
  uint64_t block_size = 0;
  uint64_t fragment_size = 0;

  // The allowance of `per_mille` thousandths of the free space plus `extra` (what the
  // caller already holds there), saturating at 2^64 - 1.
  uint64_t share(uint64_t extra, uint64_t per_mille) const;
};

// The store clock: wall-clock nanoseconds since the epoch, 0 before the epoch.
int64_t now_ns();

// The operations the store needs of the host; RealDisk is the only implementation.
template <class D>
concept Disk = requires(const D& d, const Path& p, uint64_t n, std::span<const uint8_t> bytes, int64_t t) {
  { d.create_dir_all(p) } -> std::same_as<IoResult<void>>;
  { d.write_at(p, n, bytes) } -> std::same_as<IoResult<void>>;
  { d.set_len(p, n) } -> std::same_as<IoResult<void>>;
  { d.read_at(p, n, n) } -> std::same_as<IoResult<std::vector<uint8_t>>>;
  { d.len(p) } -> std::same_as<IoResult<std::optional<uint64_t>>>;
  { d.copy(p, p) } -> std::same_as<IoResult<void>>;
  { d.sync_file(p) } -> std::same_as<IoResult<void>>;
  { d.sync_dir(p) } -> std::same_as<IoResult<void>>;
  { d.list(p) } -> std::same_as<IoResult<std::vector<std::string>>>;
  { d.rename(p, p) } -> std::same_as<IoResult<void>>;
  { d.remove(p) } -> std::same_as<IoResult<void>>;
  { d.link(p, p) } -> std::same_as<IoResult<void>>;
  { d.links(p) } -> std::same_as<IoResult<uint64_t>>;
  { d.inode(p) } -> std::same_as<IoResult<uint64_t>>;
  { d.mtime(p) } -> std::same_as<IoResult<int64_t>>;
  { d.set_mtime(p, t) } -> std::same_as<IoResult<void>>;
  { d.usage(p) } -> std::same_as<IoResult<Usage>>;
};

class RealDisk {
 public:
  // The host's disk and the real clock.
  RealDisk();
  // A disk whose store clock and monotonic clock read `clock`, and whose calls fail
  // where `faults` says (none: never); the clock outlives the disk.
  explicit RealDisk(const kest::async::Clock& clock, std::shared_ptr<DiskFaults> faults = nullptr);

  // Creates the directory and its missing parents, private (0700); existing ones stay.
  IoResult<void> create_dir_all(const Path& path) const;
  // Writes all of `bytes` at `offset`, creating a private file when missing, never truncating.
  IoResult<void> write_at(const Path& path, uint64_t offset, std::span<const uint8_t> bytes) const;
  IoResult<void> set_len(const Path& path, uint64_t length) const;
  // A descriptor for writing an existing file, with its inode number, and writes of all
  // of `bytes` through it; failures on demand count as `write_at` ones.
  IoResult<std::pair<kest::files::Fd, uint64_t>> open_for_write(const Path& path) const;
  IoResult<void> write_fd(const kest::files::Fd& fd, const Path& path, uint64_t offset,
                          std::span<const uint8_t> bytes) const;
  // Exactly `count` bytes at `offset`; a short file fails with unexpected-end.
  IoResult<std::vector<uint8_t>> read_at(const Path& path, uint64_t offset, uint64_t count) const;
  // The length following links; none for a missing path.
  IoResult<std::optional<uint64_t>> len(const Path& path) const;
  // Clones `from` onto `to`, or copies the bytes where the volume cannot clone.
  IoResult<void> copy(const Path& from, const Path& to) const;
  // A copy-on-write clone of the open file `source` as the new file `to` (mode 0600, no
  // flags); where cloning is impossible, kind unsupported and nothing left behind.
  IoResult<void> reflink(int source, const Path& to) const;
  IoResult<void> sync_file(const Path& path) const;
  // Flushes a directory's entries (fsync of the directory).
  IoResult<void> sync_dir(const Path& path) const;
  // Every entry name (not "." or ".."), invalid UTF-8 replaced by U+FFFD, in host order.
  IoResult<std::vector<std::string>> list(const Path& directory) const;
  IoResult<void> rename(const Path& from, const Path& to) const;
  IoResult<void> remove(const Path& path) const;
  // A hard link; where the volume or the pair cannot link, kind unsupported.
  IoResult<void> link(const Path& from, const Path& to) const;
  IoResult<uint64_t> links(const Path& path) const;
  IoResult<uint64_t> inode(const Path& path) const;
  // The inode number a name leads to, none when absent; asks for nothing else, so that
  // the file's times are not marked as read (which would make every later write store
  // a fine-grained time).
  IoResult<std::optional<uint64_t>> inode_only(const Path& path) const;
  // Whether an open file still has a name (asks for the link count only).
  IoResult<bool> linked(const kest::files::Fd& fd) const;
  IoResult<int64_t> mtime(const Path& path) const;
  IoResult<void> set_mtime(const Path& path, int64_t ns) const;
  IoResult<Usage> usage(const Path& path) const;
  // The store clock: wall-clock nanoseconds since the epoch, 0 before the epoch.
  int64_t now_ns() const;
  // Nanoseconds since this disk was made, on a clock that never goes backwards.
  int64_t monotonic_ns() const;
  const kest::async::Clock& clock() const { return *clock_; }
  DiskFaults* faults() const { return faults_.get(); }

  // Blocking work (a function answering a store `Result`) moved off the runtime's
  // workers: handed to its blocking pool at once, completing with the work's result. On
  // a thread of no runtime it runs on the spot. Work the pool dropped fails as `Io`.
  template <class F, class R = std::invoke_result_t<F&>>
  static kest::async::Task<R> offload(F work);

 private:
  // Clones the open file `source` onto the new, empty open file `target` (of `to`).
  IoResult<void> clone_into(int source, int target, const Path& to) const;
  std::optional<int> fault(DiskOp op, const Path& path) const;
  std::optional<int> fault(DiskOp op, const Path& from, const Path& to) const;

  const kest::async::Clock* clock_;
  kest::async::Clock::steady_time origin_;
  std::shared_ptr<DiskFaults> faults_;
};
static_assert(Disk<RealDisk>);

template <class F, class R>
kest::async::Task<R> RealDisk::offload(F work) {
  static_assert(std::is_same_v<typename R::error_type, Error>, "offloaded work answers a store Result");
  auto* runtime = kest::async::Runtime::current();
  if (runtime == nullptr) co_return work();
  auto job = runtime->blocking(std::move(work));
  auto ran = co_await std::move(job);
  if (!ran) co_return fail(IoError::other("blocking work did not finish: " + ran.error().chain()));
  co_return std::move(*ran);
}

// Host bytes of a file name as text, each invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace ksfs_mount::store
