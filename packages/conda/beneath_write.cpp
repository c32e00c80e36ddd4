/*
 * Places package files beneath a root descriptor without handing the kernel a path of several
 * components to resolve when writing. parent_beneath opens one folder at a time, each relative to
 * the last and with links refused, and returns the final folder with the last name. The functions
 * that write then act on that single name in that descriptor. Splitting does not check names, so
 * paths from a package go through package_path first.
 */
#include "beneath_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files/beneath.h"

namespace kest_conda {
namespace {

using kest::files::Fd;

// Empty pieces are kept: "a/b" gives "a" and "b", "a/" gives "a" and "", and "" gives one empty
// piece. The result is therefore never empty, which parent_beneath needs for parts.back(). The
// views point into the caller's text.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

kest::Result<Fd> descend(int dir, std::string_view name, bool create) {
  std::string n(name);
  // EEXIST is accepted whatever stands there; the open below then fails if it is a file or a link
  // and not a real folder.
  if (create && ::mkdirat(dir, n.c_str(), 0755) != 0 && errno != EEXIST)
    return kest::fail_errno("create folder " + n);
  Fd fd(::openat(dir, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return kest::fail_errno("open folder " + n);
  return fd;
}

// Removes whatever is at `name` in `dir` unless it is a folder.
kest::Result<void> clear(int dir, const std::string& name) {
  struct stat st {};
  // Looks at a link itself, so a link to a folder is removed like a file and its target is left
  // alone.
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return kest::fail_errno("look at " + name);
  }
  if (S_ISDIR(st.st_mode)) return kest::fail("a folder stands where the package puts a file: " + name);
  if (::unlinkat(dir, name.c_str(), 0) != 0) return kest::fail_errno("replace " + name);
  return {};
}

}  // namespace

// Trimming comes before the check, so "./lib/x/" is checked and returned as "lib/x".
kest::Result<std::string> package_path(std::string_view path) {
  while (path.starts_with("./")) path.remove_prefix(2);
  while (path.ends_with("/")) path.remove_suffix(1);
  auto checked = kest::files::check_relative_path(path);
  if (!checked) return kest::fail("unsafe path in the package: \"" + std::string(path) + "\"");
  return std::string(path);
}

kest::Result<std::pair<Fd, std::string>> parent_beneath(int root, std::string_view relative) {
  auto parts = components(relative);
  // The walk replaces its descriptor at each step; starting from a duplicate leaves root open for
  // the caller.
  Fd dir(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!dir) return kest::fail_errno("duplicate a folder descriptor");
  // Stops before the last part: "a/b/c" opens a, then b, and returns b with the name "c". A single
  // name returns the duplicate of root.
  for (size_t i = 0; i + 1 < parts.size(); ++i) dir = TRY(descend(dir.get(), parts[i], true));
  return std::pair<Fd, std::string>(std::move(dir), std::string(parts.back()));
}

kest::Result<void> make_directory_beneath(int root, std::string_view relative) {
  auto [parent, name] = TRY(parent_beneath(root, relative));
  // The opened descriptor is dropped at once; opening it proves that an entry already there is a
  // folder.
  TRY(descend(parent.get(), name, true));
  return {};
}

kest::Result<Fd> create_file_beneath(int root, std::string_view relative, mode_t mode) {
  auto [parent, name] = TRY(parent_beneath(root, relative));
  // Unlinking the old entry, not truncating it, leaves the content intact for other hard links to
  // the same file.
  TRY(clear(parent.get(), name));
  // O_EXCL makes this fail if something has taken the name again since clear.
  Fd fd(::openat(parent.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return kest::fail_errno("create " + std::string(relative));
  // The mode is exact, whatever the file-creation mask.
  if (::fchmod(fd.get(), mode) != 0) return kest::fail_errno("set the mode of " + std::string(relative));
  return fd;
}

kest::Result<void> symlink_beneath(int root, std::string_view relative, const std::string& target) {
  // Checked before anything is made or removed. A NUL would cut the target short in c_str().
  if (target.empty() || target.find('\0') != std::string::npos)
    return kest::fail("the link " + std::string(relative) + " has no usable target");
  auto [parent, name] = TRY(parent_beneath(root, relative));
  TRY(clear(parent.get(), name));
  if (::symlinkat(target.c_str(), parent.get(), name.c_str()) != 0)
    return kest::fail_errno("create the link " + std::string(relative));
  return {};
}

kest::Result<Fd> open_file_beneath(int root, std::string_view relative) {
  return kest::files::open_beneath(root, relative, O_RDONLY | O_NOFOLLOW);
}

}  // namespace kest_conda
