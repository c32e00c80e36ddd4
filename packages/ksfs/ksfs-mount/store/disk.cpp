/*
 * Carries out the store's file operations as Linux system calls and turns their failures into
 * errors that name the operation and the path. Most `RealDisk` methods take the same way: ask the
 * optional fault source first, check the path, open the file for this one call, then act. Writing,
 * renaming and linking don't sync, so a caller that needs a change to survive a crash must call
 * `sync_file` for the contents and `sync_dir` for the name. Copies try a clone first and fall back
 * to moving the bytes.
 */
#include "store/disk.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "base/files/fd.h"

namespace ksfs_mount::store {
namespace {

using kest::files::Fd;

constexpr uint64_t kMax = ~uint64_t{0};

IoResult<void> check_path(const Path& path) {
  // `c_str()` ends at the first NUL for the system, so such a path would act on a different,
  // shorter name.
  if (path.native().find('\0') != std::string::npos)
    return kest::unexpected(IoError::other("file name contained an unexpected NUL byte"));
  return {};
}

// The default `errno` is read at the call, before building the text can change it. A caller that
// makes other calls in between must save the number and pass it; injected faults pass theirs the
// same way.
kest::unexpected<IoError> os_fail(std::string_view what, const Path& path, int err = errno) {
  return kest::unexpected(IoError::os(err, std::string(what) + " " + path.string()));
}

// `mode` matters only together with O_CREAT. O_CLOEXEC keeps the descriptor from leaking into
// programs started later.
IoResult<Fd> open_path(const Path& path, int flags, mode_t mode = 0) {
  if (auto ok = check_path(path); !ok) return kest::unexpected(ok.error());
  int fd;
  do fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_fail("open", path);
  return Fd(fd);
}

// Without `follow` a symbolic link is described itself, not its target.
IoResult<struct stat> stat_path(const Path& path, bool follow) {
  if (auto ok = check_path(path); !ok) return kest::unexpected(ok.error());
  struct stat st {};
  int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return os_fail(follow ? "stat" : "lstat", path);
  return st;
}

// `pwrite` may take only part of the bytes, so the span and the offset move on together: 10 bytes
// at 100 with 4 written leave 6 for 104. Empty input writes nothing and succeeds.
IoResult<void> write_all(int fd, uint64_t offset, std::span<const uint8_t> bytes, const Path& path) {
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_fail("write", path);
    }
    bytes = bytes.subspan(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return {};
}

// Copies every byte of the open file `in` (of `from`) into the new, empty open file `out`
// (of `to`), and gives `out` the source's mode.
IoResult<void> copy_bytes(int in, const Path& from, int out, const Path& to) {
  // The size only picks the buffer: 100 bytes get one of 4096, and 10 MiB get one of 1 MiB.
  struct stat st {};
  if (::fstat(in, &st) != 0) return os_fail("stat", from);
  // As long as the file, within 4 KiB and 1 MiB: a small file's copy fills no large buffer.
  std::vector<uint8_t> buffer(std::clamp<uint64_t>(static_cast<uint64_t>(st.st_size), 4096, 1 << 20));
  uint64_t offset = 0;
  // The copy ends at a read of zero bytes and not at the size taken above, so a file that changed
  // length meanwhile is copied up to its actual end.
  for (;;) {
    ssize_t n = ::pread(in, buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_fail("read", from);
    }
    if (n == 0) break;
    if (auto ok = write_all(out, offset, std::span(buffer.data(), static_cast<size_t>(n)), to); !ok) return ok;
    offset += static_cast<uint64_t>(n);
  }
  // The mask keeps the permission, set-id and sticky bits and drops the file type.
  if (::fchmod(out, st.st_mode & 07777) != 0) return os_fail("chmod", to);
  return {};
}

// Comparing with `kMax - b` can't wrap, whereas testing the finished sum would come too late.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > kMax - b ? kMax : a + b; }

}  // namespace

// Gives `per_mille` thousandths of the free bytes plus `extra`, stopping at the largest 64-bit
// value instead of wrapping. 1000 blocks of 4096 are 4,096,000 bytes; with 904,000 extra that is
// 5,000,000, and 200 per mille of it is 1,000,000. The 128-bit steps keep the products exact.
uint64_t Usage::share(uint64_t extra, uint64_t per_mille) const {
  unsigned __int128 product = static_cast<unsigned __int128>(available_blocks) * fragment_size;
  uint64_t free = product > kMax ? kMax : static_cast<uint64_t>(product);
  uint64_t room = saturating_add(free, extra);
  unsigned __int128 quotient = static_cast<unsigned __int128>(room) * per_mille / 1000;
  return quotient > kMax ? kMax : static_cast<uint64_t>(quotient);
}

int64_t now_ns() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns < 0 ? 0 : static_cast<int64_t>(ns);
}

// Keeps valid UTF-8 and puts U+FFFD in place of each broken piece. The result may be longer than
// the input, since one bad byte becomes three, and two different inputs can come out the same.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  // The bounds test makes a sequence cut off by the end of the text count as broken.
  auto cont = [&](size_t k) { return k < s.size() && (static_cast<uint8_t>(s[k]) & 0xC0) == 0x80; };
  while (i < s.size()) {
    auto c = static_cast<uint8_t>(s[i]);
    size_t len = 0;
    if (c < 0x80)
      len = 1;
    else if (c >= 0xC2 && c <= 0xDF)
      len = cont(i + 1) ? 2 : 0;
    else if (c >= 0xE0 && c <= 0xEF) {
      auto c1 = i + 1 < s.size() ? static_cast<uint8_t>(s[i + 1]) : 0;
      // The narrower ranges after E0 and ED shut out overlong forms and surrogates. A missing
      // second byte was read as 0, which lies in neither range.
      bool ok1 = (c == 0xE0)   ? (c1 >= 0xA0 && c1 <= 0xBF)
                 : (c == 0xED) ? (c1 >= 0x80 && c1 <= 0x9F)
                               : cont(i + 1);
      len = ok1 && cont(i + 2) ? 3 : 0;
      if (!len && ok1) {  // a valid lead and first continuation: one replacement for both
        out += "\xEF\xBF\xBD";
        i += 2;
        continue;
      }
    } else if (c >= 0xF0 && c <= 0xF4) {
      auto c1 = i + 1 < s.size() ? static_cast<uint8_t>(s[i + 1]) : 0;
      // After F0 a second byte below 90 would be overlong; after F4 one above 8F would pass
      // U+10FFFF.
      bool ok1 = (c == 0xF0)   ? (c1 >= 0x90 && c1 <= 0xBF)
                 : (c == 0xF4) ? (c1 >= 0x80 && c1 <= 0x8F)
                               : cont(i + 1);
      if (ok1 && cont(i + 2) && cont(i + 3))
        len = 4;
      else if (ok1) {
        out += "\xEF\xBF\xBD";
        // Skips just the part that was well formed: F0 9F 98 followed by "A" becomes one U+FFFD,
        // and reading goes on at "A".
        i += cont(i + 2) ? 3 : 2;
        continue;
      }
    }
    // One byte is skipped, so the next is judged afresh: E2 followed by "A" gives U+FFFD and then
    // "A".
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      i += 1;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

RealDisk::RealDisk() : RealDisk(kest::async::real_clock()) {}

// Only the clock's address is kept, so the clock must outlive the disk. The origin is taken here,
// which makes `monotonic_ns` count from construction.
RealDisk::RealDisk(const kest::async::Clock& clock, std::shared_ptr<DiskFaults> faults)
    : clock_(&clock), origin_(clock.now()), faults_(std::move(faults)) {}

// Wall-clock time from the disk's own clock; a time before 1970 is given as 0.
int64_t RealDisk::now_ns() const {
  auto since = clock_->system_now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns < 0 ? 0 : static_cast<int64_t>(ns);
}

// Readings of two disks can't be compared, as each counts from its own origin.
int64_t RealDisk::monotonic_ns() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->now() - origin_).count();
}

// A number returned here is reported as the operation's `errno`. Callers ask before they touch the
// volume, so an injected failure leaves it unchanged.
std::optional<int> RealDisk::fault(DiskOp op, const Path& path) const {
  if (!faults_) return std::nullopt;
  return faults_->take(op, path);
}

std::optional<int> RealDisk::fault(DiskOp op, const Path& from, const Path& to) const {
  if (!faults_) return std::nullopt;
  return faults_->take(op, from, to);
}

IoResult<void> RealDisk::create_dir_all(const Path& path) const {
  if (auto err = fault(DiskOp::create_dir_all, path)) return os_fail("create_dir_all", path, *err);
  if (auto ok = check_path(path); !ok) return ok;
  // Each missing component is made private; existing ones keep their mode.
  Path partial;
  for (const auto& part : path) {
    partial /= part;
    // A trailing slash yields an empty part, and the root needs no creating.
    if (part.empty() || part == "/") continue;
    if (::mkdir(partial.c_str(), 0700) == 0) continue;
    // Saved because the `stat` below can overwrite it.
    int err = errno;
    struct stat st {};
    // Creating first and looking afterwards also copes with another process making the folder at
    // the same moment. `stat` follows links, so a link to a folder passes, while a plain file in
    // the way fails with EEXIST.
    if (err == EEXIST && ::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return os_fail("create directory", partial, err);
  }
  return {};
}

IoResult<void> RealDisk::write_at(const Path& path, uint64_t offset, std::span<const uint8_t> bytes) const {
  if (auto err = fault(DiskOp::write_at, path)) return os_fail("write_at", path, *err);
  // Creates a missing file but never truncates, so bytes outside the written range stay; a gap
  // past the old end reads as zeros.
  auto fd = open_path(path, O_WRONLY | O_CREAT, 0600);
  if (!fd) return kest::unexpected(fd.error());
  return write_all(fd->get(), offset, bytes, path);
}

IoResult<std::pair<Fd, uint64_t>> RealDisk::open_for_write(const Path& path) const {
  if (auto err = fault(DiskOp::write_at, path)) return os_fail("write_at", path, *err);
  auto fd = open_path(path, O_WRONLY);
  if (!fd) return kest::unexpected(fd.error());
  struct stat st {};
  // The inode number comes from the descriptor and not from the path, so the pair belongs together
  // even if the path is replaced in between. A missing file is an error here, unlike in
  // `write_at`.
  if (::fstat(fd->get(), &st) != 0) return os_fail("stat", path);
  return std::pair(std::move(*fd), static_cast<uint64_t>(st.st_ino));
}

// `path` serves only the fault check and the error text; the bytes go to the open file, even if it
// was renamed or unlinked since.
IoResult<void> RealDisk::write_fd(const Fd& fd, const Path& path, uint64_t offset,
                                  std::span<const uint8_t> bytes) const {
  if (auto err = fault(DiskOp::write_at, path)) return os_fail("write_at", path, *err);
  return write_all(fd.get(), offset, bytes, path);
}

IoResult<void> RealDisk::set_len(const Path& path, uint64_t length) const {
  if (auto err = fault(DiskOp::set_len, path)) return os_fail("set_len", path, *err);
  auto fd = open_path(path, O_WRONLY);
  if (!fd) return kest::unexpected(fd.error());
  // Cuts a longer file and extends a shorter one with zeros; the file must exist already.
  if (::ftruncate(fd->get(), static_cast<off_t>(length)) != 0) return os_fail("truncate", path);
  return {};
}

// Gives exactly `count` bytes or an error. Reading 8 bytes at offset 4 of a 10-byte file gets 6,
// then meets the end and fails.
IoResult<std::vector<uint8_t>> RealDisk::read_at(const Path& path, uint64_t offset, uint64_t count) const {
  if (auto err = fault(DiskOp::read_at, path)) return os_fail("read_at", path, *err);
  auto fd = open_path(path, O_RDONLY);
  if (!fd) return kest::unexpected(fd.error());
  std::vector<uint8_t> out(count);
  uint64_t filled = 0;
  while (filled < count) {
    ssize_t n = ::pread(fd->get(), out.data() + filled, count - filled, static_cast<off_t>(offset + filled));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_fail("read", path);
    }
    if (n == 0) return kest::unexpected(IoError::unexpected_end());
    filled += static_cast<uint64_t>(n);
  }
  return out;
}

IoResult<std::optional<uint64_t>> RealDisk::len(const Path& path) const {
  if (auto err = fault(DiskOp::len, path)) return os_fail("len", path, *err);
  if (auto ok = check_path(path); !ok) return kest::unexpected(ok.error());
  // A file that is not there is the common answer (most files have no working copy):
  // told without making an error of it.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<uint64_t>();
    return os_fail("stat", path);
  }
  return std::optional<uint64_t>(static_cast<uint64_t>(st.st_size));
}

IoResult<void> RealDisk::copy(const Path& from, const Path& to) const {
  if (auto err = fault(DiskOp::copy, from, to)) return os_fail("copy", from, *err);
  auto source = open_path(from, O_RDONLY);
  if (!source) return kest::unexpected(source.error());
  // One new file either way: where the volume cannot clone, the bytes are copied into it.
  auto target = open_path(to, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!target) return kest::unexpected(target.error());
  auto cloned = clone_into(source->get(), target->get(), to);
  // Only a clone that can't be done here falls back to copying bytes; a failure such as a full
  // volume is final.
  if (!cloned && cloned.error().kind() == IoError::Kind::Unsupported)
    cloned = copy_bytes(source->get(), from, target->get(), to);
  // O_EXCL made sure that this call created the target, so the cleanup can't remove a file that
  // was there before.
  if (!cloned) ::unlink(to.c_str());
  return cloned;
}

// Unlike `copy` this has no fallback: the caller gets the unsupported error and still owns
// `source`.
IoResult<void> RealDisk::reflink(int source, const Path& to) const {
  // The clone never replaces an existing destination.
  auto target = open_path(to, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!target) return kest::unexpected(target.error());
  auto cloned = clone_into(source, target->get(), to);
  if (!cloned) ::unlink(to.c_str());
  return cloned;
}

IoResult<void> RealDisk::clone_into(int source, int target, const Path& to) const {
  if (::ioctl(target, FICLONE, source) != 0) {
    int err = errno;
    // These numbers mean that the two files can't share data, being on different volumes or on one
    // without cloning. They are told apart because `copy` acts on them.
    if (err == EXDEV || err == EINVAL || err == ENOTTY || err == EOPNOTSUPP)
      return kest::unexpected(IoError::unsupported(err, "clone " + to.string()));
    return kest::unexpected(IoError::os(err, "clone " + to.string()));
  }
  // Clear every inode flag the clone may carry; a volume without flags has none to clear.
  int flags = 0;
  if (::ioctl(target, FS_IOC_GETFLAGS, &flags) == 0) {
    // Flags go before the mode is set, since an immutable file would refuse that change.
    if (flags != 0) {
      flags = 0;
      if (::ioctl(target, FS_IOC_SETFLAGS, &flags) != 0)
        return kest::unexpected(IoError::os(errno, "clear flags " + to.string()));
    }
  } else if (errno != ENOTTY && errno != EOPNOTSUPP && errno != EINVAL) {
    return kest::unexpected(IoError::os(errno, "read flags " + to.string()));
  }
  // The process's umask may have taken bits away at creation; this sets the mode exactly.
  if (::fchmod(target, 0600) != 0) return kest::unexpected(IoError::os(errno, "chmod " + to.string()));
  return {};
}

IoResult<void> RealDisk::sync_file(const Path& path) const {
  if (auto err = fault(DiskOp::sync_file, path)) return os_fail("sync_file", path, *err);
  // A read-only descriptor is enough, as `fsync` flushes the file and not just what this
  // descriptor wrote.
  auto fd = open_path(path, O_RDONLY);
  if (!fd) return kest::unexpected(fd.error());
  if (::fsync(fd->get()) != 0) return os_fail("fsync", path);
  return {};
}

// A created, renamed or removed name is certain to survive a crash only once its folder is synced;
// syncing the file itself doesn't promise that.
IoResult<void> RealDisk::sync_dir(const Path& path) const {
  if (auto err = fault(DiskOp::sync_dir, path)) return os_fail("sync_dir", path, *err);
  auto fd = open_path(path, O_RDONLY | O_DIRECTORY);
  if (!fd) return kest::unexpected(fd.error());
  if (::fsync(fd->get()) != 0) return os_fail("fsync", path);
  return {};
}

IoResult<std::vector<std::string>> RealDisk::list(const Path& directory) const {
  if (auto err = fault(DiskOp::list, directory)) return os_fail("list", directory, *err);
  auto fd = open_path(directory, O_RDONLY | O_DIRECTORY);
  if (!fd) return kest::unexpected(fd.error());
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd->get()), &::closedir);
  if (!dir) return os_fail("list", directory);
  // From here `closedir` closes the descriptor; without the release it would be closed twice. Had
  // `fdopendir` failed, `fd` would still own it.
  fd->release();
  std::vector<std::string> names;
  for (;;) {
    // `readdir` returns null both at the end and on failure, and only a cleared `errno` tells them
    // apart.
    errno = 0;
    dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return os_fail("list", directory);
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // A name that isn't valid UTF-8 comes back altered, so it no longer opens its file.
    names.push_back(lossy_utf8(name));
  }
  return names;
}

IoResult<void> RealDisk::rename(const Path& from, const Path& to) const {
  if (auto err = fault(DiskOp::rename, from, to)) return os_fail("rename", from, *err);
  if (auto ok = check_path(from); !ok) return ok;
  if (auto ok = check_path(to); !ok) return ok;
  // An existing file at `to` is replaced in one step, and a failure is reported under `from`.
  if (::rename(from.c_str(), to.c_str()) != 0) return os_fail("rename", from);
  return {};
}

IoResult<void> RealDisk::remove(const Path& path) const {
  if (auto err = fault(DiskOp::remove, path)) return os_fail("remove", path, *err);
  if (auto ok = check_path(path); !ok) return ok;
  // `unlink` takes no folders, and a missing file is an error.
  if (::unlink(path.c_str()) != 0) return os_fail("remove", path);
  return {};
}

IoResult<void> RealDisk::link(const Path& from, const Path& to) const {
  if (auto err = fault(DiskOp::link, from, to)) return os_fail("link", from, *err);
  if (auto ok = check_path(from); !ok) return ok;
  if (auto ok = check_path(to); !ok) return ok;
  if (::link(from.c_str(), to.c_str()) != 0) {
    int err = errno;
    // These mean that a hard link can't be made here, so callers can tell them from real failures.
    // An existing `to` is never replaced and remains an ordinary error.
    if (err == EPERM || err == EXDEV || err == EMLINK || err == EOPNOTSUPP)
      return kest::unexpected(IoError::unsupported(err, "link " + to.string()));
    return os_fail("link", to, err);
  }
  return {};
}

IoResult<uint64_t> RealDisk::links(const Path& path) const {
  if (auto err = fault(DiskOp::links, path)) return os_fail("links", path, *err);
  auto st = stat_path(path, false);
  if (!st) return kest::unexpected(st.error());
  return static_cast<uint64_t>(st->st_nlink);
}

IoResult<uint64_t> RealDisk::inode(const Path& path) const {
  if (auto err = fault(DiskOp::inode, path)) return os_fail("inode", path, *err);
  auto st = stat_path(path, false);
  if (!st) return kest::unexpected(st.error());
  return static_cast<uint64_t>(st->st_ino);
}

// Differs from `inode` in that a missing file gives an empty result, and the system is asked for
// this one field only.
IoResult<std::optional<uint64_t>> RealDisk::inode_only(const Path& path) const {
  if (auto err = fault(DiskOp::inode, path)) return os_fail("inode", path, *err);
  if (auto ok = check_path(path); !ok) return kest::unexpected(ok.error());
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO, &st) != 0) {
    if (errno == ENOENT) return std::optional<uint64_t>();
    return os_fail("statx", path);
  }
  return std::optional<uint64_t>(st.stx_ino);
}

IoResult<bool> RealDisk::linked(const Fd& fd) const {
  struct statx st {};
  if (::statx(fd.get(), "", AT_EMPTY_PATH, STATX_NLINK, &st) != 0)
    return kest::unexpected(IoError::os(errno, "statx of an open file"));
  // The count drops to 0 once the last name is removed, though the open file can still be used.
  return st.stx_nlink > 0;
}

IoResult<int64_t> RealDisk::mtime(const Path& path) const {
  if (auto err = fault(DiskOp::mtime, path)) return os_fail("mtime", path, *err);
  // Follows a symbolic link, whereas `links` and `inode` look at the link itself.
  auto st = stat_path(path, true);
  if (!st) return kest::unexpected(st.error());
  return static_cast<int64_t>(st->st_mtim.tv_sec) * 1'000'000'000 + st->st_mtim.tv_nsec;
}

IoResult<void> RealDisk::set_mtime(const Path& path, int64_t ns) const {
  if (auto err = fault(DiskOp::set_mtime, path)) return os_fail("set_mtime", path, *err);
  auto fd = open_path(path, O_WRONLY);
  if (!fd) return kest::unexpected(fd.error());
  int64_t sec = ns / 1'000'000'000;
  int64_t rem = ns % 1'000'000'000;
  // Division rounds towards zero, but the nanoseconds must not be negative: -1 gives 0 s and -1
  // ns, turned into -1 s and 999,999,999 ns.
  if (rem < 0) {
    rem += 1'000'000'000;
    sec -= 1;
  }
  // The access time is left as it is.
  struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(sec), static_cast<long>(rem)}};
  if (::futimens(fd->get(), times) != 0) return os_fail("set time", path);
  return {};
}

IoResult<Usage> RealDisk::usage(const Path& path) const {
  if (auto err = fault(DiskOp::usage, path)) return os_fail("usage", path, *err);
  if (auto ok = check_path(path); !ok) return kest::unexpected(ok.error());
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) return os_fail("statvfs", path);
  // The values are matched to the fields by position, so their order must follow `Usage`. The
  // block counts are in units of `f_frsize`, not `f_bsize`, which is why `share` multiplies by the
  // fragment size.
  return Usage{static_cast<uint64_t>(vfs.f_blocks), static_cast<uint64_t>(vfs.f_bfree),
               static_cast<uint64_t>(vfs.f_bavail), static_cast<uint64_t>(vfs.f_files),
               static_cast<uint64_t>(vfs.f_ffree),  static_cast<uint64_t>(vfs.f_bsize),
               static_cast<uint64_t>(vfs.f_frsize)};
}

}  // namespace ksfs_mount::store
