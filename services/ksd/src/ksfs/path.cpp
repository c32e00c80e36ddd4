/*
 * Checks the text of a path, then walks it one component at a time from an open root. `open_entry`
 * runs `relative` before touching the disk, so its loop can count on components that are non-empty
 * and never `.` or `..`. Each step opens relative to the folder already held and refuses links.
 */
#include "ksfs/path.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "base/encoding/utf8.h"
#include "ksfs-format/name/name.h"

namespace ksd::ksfs::path {

namespace {
kest::unexpected<kest::Error> code(std::string text) {
  return kest::fail(kest::Error::with_code(std::move(text)));
}
}  // namespace

kest::Result<void> relative(std::string_view text) {
  if (text.empty() || text.size() > kMaxPathBytes) return code("PATH_NOT_REPRESENTABLE");
  // The length 3 is given because the set starts with a NUL, where a plain C string would end.
  if (!kest::encoding::is_utf8(text) ||
      text.find_first_of(std::string_view("\0:\\", 3)) != std::string_view::npos)
    return code("PATH_NOT_REPRESENTABLE");
  if (ksfs_format::name::normalize(text) != text) return code("PATH_NOT_REPRESENTABLE");
  size_t start = 0;
  for (;;) {
    const size_t slash = text.find('/', start);
    const std::string_view part =
        text.substr(start, slash == std::string_view::npos ? text.npos : slash - start);
    // An empty part also catches a leading, trailing or doubled slash: `/a`, `a/` and `a//b`.
    if (part.empty() || part == "." || part == ".." || part.size() > kMaxComponentBytes)
      return code("PATH_NOT_REPRESENTABLE");
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {};
}

kest::Result<kest::files::Fd> open_root(const std::filesystem::path& root) {
  kest::files::Fd fd(::open(root.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return kest::fail_errno("open the working root");
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return kest::fail_errno("stat the working root");
  if (!S_ISDIR(st.st_mode)) return code("INVALID_WORKING_ROOT");
  return fd;
}

kest::Result<kest::files::Fd> open_entry(int root_fd, std::string_view text, bool directory) {
  TRY(relative(text));
  // A duplicate, so the walk can replace `current` while the caller's `root_fd` stays open.
  kest::files::Fd current(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
  if (!current) return kest::fail_errno("duplicate the working root");
  size_t start = 0;
  for (;;) {
    const size_t slash = text.find('/', start);
    const bool last = slash == std::string_view::npos;
    const std::string part(text.substr(start, last ? text.npos : slash - start));
    // `O_NONBLOCK` keeps the open of a FIFO from waiting for a writer; the type check at the end
    // then refuses it.
    int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    if (!last || directory) flags |= O_DIRECTORY;
    kest::files::Fd next(::openat(current.get(), part.c_str(), flags));
    if (!next) {
      // Saved before `fstatat` can overwrite it.
      int err = errno;
      // A link opened as a folder reports ENOTDIR; a link anywhere is ELOOP.
      struct stat st {};
      if (err == ENOTDIR && ::fstatat(current.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode))
        err = ELOOP;
      return kest::fail_errno("open " + std::string(text), err);
    }
    current = std::move(next);
    if (last) break;
    start = slash + 1;
  }
  struct stat st {};
  // Asked of the open descriptor and not the name, so the entry checked is the entry returned.
  if (::fstat(current.get(), &st) != 0) return kest::fail_errno("stat " + std::string(text));
  if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return code("UNSUPPORTED_FILE_TYPE");
  return current;
}

}  // namespace ksd::ksfs::path
