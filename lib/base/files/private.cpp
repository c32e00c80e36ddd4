/*
 * Decides whether a path or an open file is private by looking at its type and permission bits.
 * The directory functions work on names, through lstat and mkdir, while the file functions open
 * first and then fstat the descriptor. Both end in a shared status check that attaches the error
 * code; ownership is not examined.
 */
#include "base/files/private.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace kest::files {

namespace {

Error coded(std::string message, std::string_view code) {
  return Error(std::move(message)).set_code(std::string(code));
}

Result<void> check_directory_status(const std::filesystem::path& path, const struct stat& st) {
  // The type comes first because on Linux a symbolic link has mode 0777; testing the bits first
  // would report a link as kNotPrivate.
  if (!S_ISDIR(st.st_mode)) return fail(coded("not a directory: " + path.string(), kNotDirectory));
  if ((st.st_mode & kGroupOtherBits) != 0) return fail(coded("directory is not private: " + path.string(), kNotPrivate));
  return {};
}

Result<void> check_file_status(const std::filesystem::path& path, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return fail(coded("not a regular file: " + path.string(), kNotRegularFile));
  if ((st.st_mode & kGroupOtherBits) != 0) return fail(coded("file is not private: " + path.string(), kNotPrivate));
  return {};
}

}  // namespace

Result<void> check_private_directory(const std::filesystem::path& path) {
  // A trailing slash would make lstat follow a final link: look at the name itself.
  std::string name = path.string();
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  struct stat st {};
  if (::lstat(name.c_str(), &st) != 0) return fail_errno("stat " + path.string());
  return check_directory_status(path, st);
}

Result<void> ensure_private_directory(const std::filesystem::path& path, Parents parents) {
  // Also guards the std::prev below, which has no valid result on an empty path.
  if (path.empty()) return fail_errno("create a directory at an empty path", ENOENT);
  if (parents == Parents::create) {
    // Each missing parent is made 0700; existing ones are left as they are.
    std::filesystem::path prefix;
    auto last = std::prev(path.end());
    for (auto it = path.begin(); it != path.end(); ++it) {
      prefix /= *it;
      // For "/srv/app/key" the loop makes "/srv" and "/srv/app" and leaves the last part to the
      // mkdir below. In "a/b/" the last part is empty, so "b" is made here and the later mkdir
      // meets EEXIST.
      if (it == last || it->empty() || *it == "/") continue;
      if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return fail_errno("create " + prefix.string());
    }
  }
  // EEXIST may mean a directory, a file or a link, made earlier or by another process just now;
  // the check that follows tells them apart.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return fail_errno("create " + path.string());
  return check_private_directory(path);
}

Result<Fd> open_private_file(const std::filesystem::path& path, int flags, mode_t mode) {
  // Truncation waits for the checks, so that a refused file keeps its content; O_NONBLOCK
  // keeps a FIFO in the file's place from blocking the open (it is refused below).
  bool truncate = (flags & O_TRUNC) != 0;
  bool nonblock = (flags & O_NONBLOCK) != 0;
  Fd fd(::open(path.c_str(), (flags & ~O_TRUNC) | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return fail_errno("open " + path.string());
  struct stat st {};
  // Examines the opened file and not the name, so replacing the path after the open cannot change
  // what was checked.
  if (::fstat(fd.get(), &st) != 0) return fail_errno("stat " + path.string());
  TRY(check_file_status(path, st));
  // O_NONBLOCK is taken off again only if the caller did not ask for it; the other status flags
  // are kept.
  if (!nonblock && ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0) {
    return fail_errno("fcntl " + path.string());
  }
  if (truncate && ::ftruncate(fd.get(), 0) != 0) return fail_errno("truncate " + path.string());
  return fd;
}

Result<void> check_private_file(const std::filesystem::path& path) {
  // O_PATH does not open the content, so it needs no read permission and does not wait on a FIFO.
  // With O_NOFOLLOW it yields the link itself, which the type check then refuses.
  Fd fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail_errno("open " + path.string());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail_errno("stat " + path.string());
  return check_file_status(path, st);
}

}  // namespace kest::files
