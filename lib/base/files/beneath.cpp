/*
 * Opens paths below a directory descriptor in two steps: a check of the text, then an open that
 * refuses links. open_beneath prefers a single openat2 call and, once that reports ENOSYS,
 * switches the whole process to a walk that opens one component at a time. Both routes run
 * check_relative_path first, and the walk depends on it.
 */
#include "base/files/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include "base/files/private.h"

namespace kest::files {

namespace {

// Cleared once the kernel says it has no openat2.
std::atomic<bool> have_openat2{true};

// Empty pieces are kept so that the check can refuse them: "a//b" gives "a", "", "b", and "a/"
// gives "a", "". The views point into `relative`, which must outlive them.
std::vector<std::string_view> components(std::string_view relative) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= relative.size()) {
    size_t slash = relative.find('/', start);
    if (slash == std::string_view::npos) slash = relative.size();
    out.push_back(relative.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// Expects a checked path, since openat would follow a ".." upwards. Each directory is opened
// relative to the one before, so renaming a parent meanwhile cannot redirect the walk. For
// "sub/deep" the loop opens "sub" and the last step opens "deep" with the caller's flags; a single
// name skips the loop.
Result<Fd> walk_without_openat2(int dirfd, std::string_view relative, int flags, mode_t mode) {
  auto parts = components(relative);
  Fd current;
  int at = dirfd;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string name(parts[i]);
    // O_PATH needs no read permission on the directory, only search permission on the way.
    Fd next(::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // A link is not a directory here, so it fails with ENOTDIR.
    if (!next) return fail_errno("open " + std::string(relative));
    // Closes the previous step's directory, which is no longer needed; the caller's dirfd is not
    // owned here and stays open.
    current = std::move(next);
    at = current.get();
  }
  std::string last(parts.back());
  Fd fd(::openat(at, last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return fail_errno("open " + std::string(relative));
  return fd;
}

}  // namespace

Result<void> check_relative_path(std::string_view relative) {
  auto escape = [&](std::string why) {
    return fail(Error("path " + why + ": " + std::string(relative)).set_code(std::string(kPathEscape)));
  };
  if (relative.empty()) return escape("is empty");
  if (relative.find('\0') != std::string_view::npos) return escape("holds a NUL");
  if (relative.front() == '/') return escape("is absolute");
  for (auto part : components(relative)) {
    if (part.empty()) return escape("has an empty component");
    if (part == "." || part == "..") return escape("has a dot component");
  }
  return {};
}

Result<Fd> open_beneath(int dirfd, std::string_view relative, int flags, mode_t mode) {
  TRY(check_relative_path(relative));
  if (have_openat2.load(std::memory_order_relaxed)) {
    struct open_how how {};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    std::string path(relative);
    // EAGAIN: a rename raced the walk; a few more tries, then the error.
    for (int attempt = 0;; ++attempt) {
      long fd = ::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how);
      if (fd >= 0) return Fd(static_cast<int>(fd));
      // Without interruptions, attempts 0 to 7 retry on EAGAIN and the ninth failure is returned.
      if (errno == EINTR || (errno == EAGAIN && attempt < 8)) continue;
      if (errno == ENOSYS) break;
      return fail_errno("open " + path);
    }
    // Relaxed order is enough because the flag guards no other data; a thread that still sees true
    // just makes one more failing call.
    have_openat2.store(false, std::memory_order_relaxed);
  }
  return walk_without_openat2(dirfd, relative, flags, mode);
}

namespace detail {
Result<Fd> open_beneath_by_walk(int dirfd, std::string_view relative, int flags, mode_t mode) {
  TRY(check_relative_path(relative));
  return walk_without_openat2(dirfd, relative, flags, mode);
}
}  // namespace detail

Result<Fd> open_directory(const char* path) {
  Fd fd(::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail_errno(std::string("open ") + path);
  return fd;
}

}  // namespace kest::files
