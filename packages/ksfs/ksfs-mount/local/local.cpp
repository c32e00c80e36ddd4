/*
 * Serves a host folder tree as numbered items and open handles. Calls that take a path go through
 * hold, which walks down from the root descriptor and yields the parent folder's descriptor and
 * the last name. lookup, create, make and link record the path under its inode through remember;
 * calls that take an inode go through known, which tests the recorded paths on disk and answers
 * ESTALE when none leads to the item. The item and handle tables share one mutex, which is not
 * held during host calls. An open handle works on its own descriptor and so outlives its paths.
 */
#include "local/local.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/encoding/utf8.h"
#include "base/files/beneath.h"
#include "store/disk.h"

namespace ksfs_mount::local {

using kest::Error;
using kest::fail;
using kest::files::Fd;

namespace {

// Linux caps both an attribute value and a list of names at 64 KiB, so one call with this buffer
// is enough and no size has to be asked for first.
constexpr size_t kXattrBuffer = 65536;
constexpr std::string_view kUserPrefix = "user.";

// The caller passes errno in, because building the message may allocate and change it.
kest::unexpected<Error> host_error(std::string_view what, std::string_view path, int err) {
  return fail(Error::from_errno(std::string(what) + " " + std::string(path), err));
}
kest::unexpected<Error> own_error(std::string message, int err) {
  return fail(Error(std::move(message)).set_errno(err));
}

Attr attr_from(const struct stat& st) {
  Attr a;
  // attr_of and readdir refuse host inodes at or above kKeptBit, so setting the bit there can't
  // make two items share a number.
  a.ino = static_cast<uint64_t>(st.st_ino) | kKeptBit;
  a.size = static_cast<uint64_t>(st.st_size);
  a.links = static_cast<uint64_t>(st.st_nlink);
  a.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  a.mode = static_cast<uint32_t>(st.st_mode);
  return a;
}

// `path` equals `prefix` or lies below it, by components.
bool within(const std::string& path, const std::string& prefix) {
  // The slash test keeps siblings apart: "/k/a/bc" is not within "/k/a/b".
  return path == prefix ||
         (path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/');
}

// Host calls take C strings, which end at the first NUL and would name a different item.
bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The host flags of an open-able item that pin it: immutable or append-only.
Result<bool> pinned_fd(int fd) {
  int flags = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
    // These are the answers of file systems and items that have no such flags, so nothing can be
    // pinned there.
    if (errno == ENOTTY || errno == EOPNOTSUPP || errno == EINVAL) return false;
    return kest::fail_errno("flags");
  }
  return (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0;
}

// Host access mode and passed-on flags of a caller's open flags.
int host_open_flags(int flags) {
  // The low two bits hold the access mode: 0 reads, 1 writes, 2 and 3 do both.
  int access = flags & 3;
  int out = access == 0 ? O_RDONLY : access == 1 ? O_WRONLY : O_RDWR;
  out |= flags & (O_NONBLOCK | O_APPEND | O_SYNC | O_DSYNC);
  // POSIX leaves O_TRUNC with read-only access undefined, so it is passed on only for writing.
  // Creation flags are not passed on at all; create adds its own.
  if (access != 0) out |= flags & O_TRUNC;
  return out | O_NOFOLLOW | O_CLOEXEC;
}

// The magic-link path of a descriptor, for the xattr calls that have no *at form.
std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

Result<std::string> host_xattr_name(std::string_view name) {
  if (has_nul(name)) return own_error("attribute name with a NUL byte", EINVAL);
  return std::string(kUserPrefix) + std::string(name);
}

}  // namespace

// A valid name is exactly one step down: without "/" and ".." a path joined from such names stays
// below the root. The limit is in bytes, so 128 two-byte characters are already too long.
bool valid_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.size() <= 255 &&
         name.find('/') == std::string_view::npos && !has_nul(name);
}

Result<std::shared_ptr<Local>> Local::open(const std::string& root) {
  if (root.empty() || has_nul(root)) return own_error("kept-file root is not a path", EINVAL);
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec) return host_error("create", root, ec.value());
  // The root is the engine's own directory: a link at the root itself is followed.
  Fd fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return host_error("open", root, errno);
  // The root's device is kept because inode numbers are unique only within one device; items from
  // elsewhere are refused later.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return host_error("status of", root, errno);
  // relative() expects a slash right after root_, so trailing ones go: "/k//" becomes "/k".
  std::string canonical = root;
  while (canonical.size() > 1 && canonical.back() == '/') canonical.pop_back();
  return std::make_shared<Local>(std::move(canonical), std::move(fd), st.st_dev);
}

// Only builds and checks the text; the item need not exist.
Result<std::string> Local::at(std::string_view binding, std::span<const std::string> components) const {
  if (!valid_name(binding)) return own_error("not a kept name: binding folder", EINVAL);
  std::string out = root_ + "/" + std::string(binding);
  for (const auto& c : components) {
    if (!valid_name(c)) return own_error("not a kept name in a path", EINVAL);
    out += "/" + c;
  }
  return out;
}

Result<std::vector<std::string>> Local::relative(const std::string& path) const {
  // With the root "/k" this refuses "/k", "/k/" and "/kx/a": at least one character has to follow
  // the root and its slash.
  if (path.size() <= root_.size() + 1 || !path.starts_with(root_) || path[root_.size()] != '/')
    return own_error("path outside the kept-file store", EINVAL);
  std::vector<std::string> out;
  std::string_view rest(path);
  rest.remove_prefix(root_.size() + 1);
  while (true) {
    size_t slash = rest.find('/');
    std::string_view name = rest.substr(0, slash);
    // An empty piece is not a valid name, so "a//b" and a trailing slash are refused and each item
    // has one spelling of its path.
    if (!valid_name(name)) return own_error("not a kept name in a path", EINVAL);
    out.emplace_back(name);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

std::string Local::join(std::span<const std::string> components) const {
  std::string out = root_;
  for (const auto& c : components) out += "/" + c;
  return out;
}

// Opens every folder but the last component, which is not looked at and may be missing. The
// returned descriptor pins the parent, so a later rename of a folder above it does not lead the
// caller's next call elsewhere. With create, missing parents are made on the way.
Result<Local::Place> Local::hold(const std::string& path, bool create) const {
  auto components = TRY(relative(path));
  Fd dir(::openat(root_fd_.get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return host_error("open", root_, errno);
  // For the components b, x, f this opens b and then x, and leaves f as the name.
  for (size_t i = 0; i + 1 < components.size(); ++i) {
    const std::string& name = components[i];
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      int err = errno;
      if (err != ENOENT || !create) return host_error("status of", join({components.data(), i + 1}), err);
      // EEXIST means that someone else made the entry after the status call; the open below
      // decides whether it is a folder.
      if (::mkdirat(dir.get(), name.c_str(), 0777) != 0 && errno != EEXIST)
        return host_error("create", join({components.data(), i + 1}), errno);
    } else if (!S_ISDIR(st.st_mode)) {
      return own_error("not a folder: " + join({components.data(), i + 1}), ENOTDIR);
    }
    auto next = kest::files::open_beneath(dir.get(), name, O_PATH | O_DIRECTORY);
    if (!next) {
      int err = next.error().sys_errno();
      // A link or a non-folder put in place meanwhile.
      if (err == ELOOP) err = ENOTDIR;
      return own_error("open " + join({components.data(), i + 1}), err ? err : EIO);
    }
    dir = std::move(*next);
  }
  return Place{std::move(dir), components.back(), join(components)};
}

Result<Attr> Local::attr_of(const Place& place) const {
  struct stat st {};
  if (::fstatat(place.parent.get(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return host_error("status of", place.path, errno);
  // An inode number identifies an item only on the root's device, and it must leave kKeptBit free.
  // Something mounted inside the tree therefore gives EXDEV.
  if (st.st_dev != device_ || static_cast<uint64_t>(st.st_ino) >= kKeptBit)
    return own_error("on another device: " + place.path, EXDEV);
  return attr_from(st);
}

// Each successful call adds one lookup, which the caller pays back through forget.
Result<Attr> Local::remember(const Place& place) {
  Attr attr = TRY(attr_of(place));
  std::lock_guard lock(mutex_);
  Entry& entry = items_[attr.ino];
  // Moves the path to the front without a duplicate, so known tries the latest one first.
  std::erase(entry.paths, place.path);
  entry.paths.insert(entry.paths.begin(), place.path);
  entry.lookups += 1;
  // Tells a known() that is checking paths without the lock that its copy is out of date.
  generation_ += 1;
  return attr;
}

// Copies the recorded paths under the lock, tests them on disk without it, and takes the lock
// again only to drop the ones that failed.
Result<std::pair<Local::Place, Attr>> Local::known(uint64_t ino) {
  std::vector<std::string> paths;
  uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = items_.find(ino);
    if (it == items_.end()) return own_error("no kept item " + std::to_string(ino), ESTALE);
    paths = it->second.paths;
    generation = generation_;
  }
  std::vector<std::string> stale;
  std::optional<std::pair<Place, Attr>> found;
  for (const auto& p : paths) {
    auto place = hold(p, false);
    if (place) {
      struct stat st {};
      // The path may lead to another file by now, so device and inode have to match the item asked
      // for.
      if (::fstatat(place->parent.get(), place->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          st.st_dev == device_ && (static_cast<uint64_t>(st.st_ino) | kKeptBit) == ino) {
        found.emplace(std::move(*place), attr_from(st));
        break;
      }
    }
    stale.push_back(p);
  }
  if (!stale.empty()) {
    std::lock_guard lock(mutex_);
    auto it = items_.find(ino);
    // Drops paths only if nothing changed since the copy; otherwise one recorded again meanwhile
    // would be lost. The entry itself stays even without paths, because its lookups are still owed
    // to forget.
    if (generation_ == generation && it != items_.end())
      for (const auto& s : stale) std::erase(it->second.paths, s);
  }
  if (!found) return own_error("kept item " + std::to_string(ino) + " is gone", ESTALE);
  return std::move(*found);
}

// Takes the path and whatever lies below it from every item. Entries and lookup counts remain, so
// an item left without a path answers ESTALE until it is forgotten.
void Local::unreachable(const std::string& path) {
  std::lock_guard lock(mutex_);
  generation_ += 1;
  for (auto& [ino, entry] : items_)
    std::erase_if(entry.paths, [&](const std::string& p) { return within(p, path); });
}

Result<Attr> Local::lookup(const std::string& path) {
  auto place = TRY(hold(path, false));
  return remember(place);
}

// Returns the name as the folder stores it, which may differ from the one asked for where the host
// ignores case: "a.txt" may find "A.txt". The entry is recognised by its inode in the listing.
Result<std::string> Local::stored_name(const std::string& path) {
  auto place = TRY(hold(path, false));
  struct stat st {};
  if (::fstatat(place.parent.get(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return host_error("status of", place.path, errno);
  Fd listing(::openat(place.parent.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing) return host_error("open", place.path, errno);
  DIR* d = ::fdopendir(listing.get());
  if (d == nullptr) return host_error("list", place.path, errno);
  listing.release();
  std::optional<std::string> by_inode;
  bool exact = false;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    if (name == place.name) exact = true;
    // Hard links in one folder share an inode, so the exact name replaces an earlier match and no
    // later entry replaces it.
    if (e->d_ino == st.st_ino && (!by_inode || name == place.name)) by_inode = std::string(name);
    errno = 0;
  }
  // Saved before closedir, which may set errno itself.
  int err = errno;
  ::closedir(d);
  if (err != 0) return host_error("list", place.path, err);
  // A mount point lists the inode of the folder beneath it: its own name stands.
  std::string name = by_inode ? *by_inode : exact ? place.name : std::string();
  if (name.empty()) return host_error("find", place.path, ENOENT);
  if (!kest::encoding::is_utf8(name)) return own_error("stored name is not UTF-8: " + place.path, EILSEQ);
  return name;
}

Result<std::string> Local::path(uint64_t ino) {
  auto [place, attr] = TRY(known(ino));
  return place.path;
}

Result<Attr> Local::getattr(uint64_t ino) {
  auto [place, attr] = TRY(known(ino));
  return attr;
}

// Hands out a shared reference, so a release on another thread can't close the descriptor while
// the caller uses it.
Result<Local::File> Local::file(uint64_t handle) {
  std::lock_guard lock(mutex_);
  auto it = handles_.find(handle);
  if (it == handles_.end()) return own_error("no kept handle " + std::to_string(handle), EBADF);
  return it->second;
}

Result<Attr> Local::fgetattr(uint64_t handle) {
  File f = TRY(file(handle));
  struct stat st {};
  if (::fstat(f->get(), &st) != 0) return kest::fail_errno("status of kept handle");
  return attr_from(st);
}

void Local::forget(uint64_t ino, uint64_t count) {
  std::lock_guard lock(mutex_);
  auto it = items_.find(ino);
  if (it == items_.end()) return;
  // Also covers a count larger than what is owed, which would wrap the unsigned number. After
  // three lookups, forgetting two leaves one, and forgetting one more erases the entry.
  if (count >= it->second.lookups)
    items_.erase(it);
  else
    it->second.lookups -= count;
}

uint64_t Local::keep(Fd fd) {
  auto shared = std::make_shared<Fd>(std::move(fd));
  std::lock_guard lock(mutex_);
  // Numbers are not reused, so a call with a released handle gets EBADF and not another file.
  uint64_t handle = ++last_handle_;
  handles_.emplace(handle, std::move(shared));
  return handle;
}

Result<Created> Local::create(const std::string& path, uint32_t mode, int flags) {
  // Refused ahead of hold, which would already create missing parent folders.
  if ((flags & 3) == 0) return own_error("a kept file is created for writing", EINVAL);
  auto place = TRY(hold(path, true));
  // O_EXCL makes an existing item fail with EEXIST, a link with no target included, so the handle
  // is always on a new file.
  Fd fd(::openat(place.parent.get(), place.name.c_str(), host_open_flags(flags) | O_CREAT | O_EXCL,
                 static_cast<mode_t>(mode)));
  if (!fd) return host_error("create", place.path, errno);
  Attr attr = TRY(remember(place));
  return Created{attr, keep(std::move(fd))};
}

Result<Attr> Local::make(const std::string& path, const LocalKind& kind) {
  // Tested first for the same reason as in create: hold below may make folders.
  if (const auto* link = std::get_if<Symlink>(&kind); link && (link->target.empty() || has_nul(link->target)))
    return own_error("not a link target", EINVAL);
  auto place = TRY(hold(path, true));
  int rc = 0;
  if (const auto* dir = std::get_if<Directory>(&kind))
    rc = ::mkdirat(place.parent.get(), place.name.c_str(), static_cast<mode_t>(dir->mode));
  else if (const auto* link = std::get_if<Symlink>(&kind))
    rc = ::symlinkat(link->target.c_str(), place.parent.get(), place.name.c_str());
  else
    rc = ::mknodat(place.parent.get(), place.name.c_str(),
                   S_IFIFO | (static_cast<mode_t>(std::get<Fifo>(kind).mode) & 07777), 0);
  if (rc != 0) return host_error("make", place.path, errno);
  return remember(place);
}

Result<Attr> Local::link(uint64_t ino, const std::string& new_path) {
  auto [from, attr] = TRY(known(ino));
  auto to = TRY(hold(new_path, true));
  // Without AT_SYMLINK_FOLLOW a symbolic link is itself linked, not its target.
  if (::linkat(from.parent.get(), from.name.c_str(), to.parent.get(), to.name.c_str(), 0) != 0)
    return host_error("link", to.path, errno);
  // The inode is the same, so the new path joins the item's others, in front, and counts as one
  // more lookup.
  return remember(to);
}

// A missing folder lists as empty, whether hold or the open finds it missing. The entries are not
// remembered, so the caller owes no forget for them; an inode call needs a lookup first.
Result<std::vector<std::pair<std::string, Attr>>> Local::readdir(const std::string& folder) {
  std::vector<std::pair<std::string, Attr>> out;
  auto place = hold(folder, false);
  if (!place) {
    if (place.error().sys_errno() == ENOENT) return out;
    return kest::unexpected<Error>(std::move(place).error());
  }
  Fd listing(
      ::openat(place->parent.get(), place->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!listing) {
    if (errno == ENOENT) return out;
    return host_error("open", place->path, errno == ELOOP ? ENOTDIR : errno);
  }
  DIR* d = ::fdopendir(listing.get());
  if (d == nullptr) return host_error("list", place->path, errno);
  listing.release();
  std::unique_ptr<DIR, int (*)(DIR*)> closer(d, ::closedir);
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    // Names that aren't UTF-8 are left out silently here, while stored_name reports them as an
    // error.
    if (name == "." || name == ".." || !kest::encoding::is_utf8(name)) {
      errno = 0;
      continue;
    }
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // The entry was removed after it was listed, so it is left out and the listing goes on.
      if (errno == ENOENT) {
        errno = 0;
        continue;
      }
      return host_error("status of", place->path + "/" + std::string(name), errno);
    }
    if (st.st_dev != device_ || static_cast<uint64_t>(st.st_ino) >= kKeptBit)
      return own_error("on another device: " + place->path + "/" + std::string(name), EXDEV);
    out.emplace_back(std::string(name), attr_from(st));
    errno = 0;
  }
  if (errno != 0) return host_error("list", place->path, errno);
  return out;
}

Result<void> Local::unlink(const std::string& path) {
  auto place = TRY(hold(path, false));
  if (::unlinkat(place.parent.get(), place.name.c_str(), 0) != 0)
    return host_error("remove", place.path, errno);
  // Runs only after the host has removed the name. Other hard links keep their recorded paths, so
  // the item may still be known through them.
  unreachable(place.path);
  return {};
}

Result<void> Local::rmdir(const std::string& path) {
  auto place = TRY(hold(path, false));
  if (::unlinkat(place.parent.get(), place.name.c_str(), AT_REMOVEDIR) != 0)
    return host_error("remove folder", place.path, errno);
  // Also drops recorded paths below the folder, which can be left over from items removed by
  // others.
  unreachable(place.path);
  return {};
}

Result<void> Local::rename(const std::string& from, const std::string& to) {
  auto target = TRY(hold(to, true));
  auto source = TRY(hold(from, false));
  if (::renameat(source.parent.get(), source.name.c_str(), target.parent.get(), target.name.c_str()) != 0)
    return host_error("rename", source.path, errno);
  // The host does nothing for equal paths. Going on would drop the item's own path as that of a
  // replaced target.
  if (source.path == target.path) return {};
  // Has to come before the rewrite: an item replaced by the rename would otherwise keep the path
  // that now belongs to the moved one.
  unreachable(target.path);
  std::lock_guard lock(mutex_);
  generation_ += 1;
  // Moving a folder moves the paths below it as well: with "/k/b/x" renamed to "/k/b/y",
  // "/k/b/x/f" becomes "/k/b/y/f". Other paths are copied unchanged.
  for (auto& [ino, entry] : items_) {
    std::vector<std::string> moved;
    for (auto& p : entry.paths)
      moved.push_back(within(p, source.path) ? target.path + p.substr(source.path.size()) : p);
    // A rewrite may meet a path the entry already had: keep the first.
    entry.paths.clear();
    for (auto& p : moved)
      if (std::find(entry.paths.begin(), entry.paths.end(), p) == entry.paths.end()) entry.paths.push_back(p);
  }
  return {};
}

Result<std::string> Local::readlink(uint64_t ino) {
  auto [place, attr] = TRY(known(ino));
  std::string target(4096, '\0');
  while (true) {
    ssize_t n = ::readlinkat(place.parent.get(), place.name.c_str(), target.data(), target.size());
    if (n < 0) return host_error("read link", place.path, errno);
    // readlinkat cuts a long target without saying so, so a full buffer may hold only part of it.
    // The buffer doubles from 4096 bytes and gives up once 1 MiB is filled.
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    if (target.size() >= (size_t{1} << 20)) return host_error("read link", place.path, ENAMETOOLONG);
    target.resize(target.size() * 2);
  }
}

Result<void> Local::set_mode(uint64_t ino, uint32_t mode) {
  auto [place, attr] = TRY(known(ino));
  // The mask drops the file type and keeps the permission, set-id and sticky bits.
  if (::fchmodat(place.parent.get(), place.name.c_str(), static_cast<mode_t>(mode) & 07777,
                 AT_SYMLINK_NOFOLLOW) != 0) {
    int err = errno;
    return host_error("set mode of", place.path, err == ENOTSUP ? EOPNOTSUPP : err);
  }
  return {};
}

Result<void> Local::set_mtime(uint64_t ino, int64_t mtime_ns) {
  auto [place, attr] = TRY(known(ino));
  int64_t seconds = mtime_ns / 1'000'000'000;
  int64_t nanos = mtime_ns % 1'000'000'000;
  // Division rounds towards zero, but the host wants nanoseconds from 0 to 999999999. For -1 it
  // gives 0 and -1, which becomes -1 second and 999999999.
  if (nanos < 0) {
    seconds -= 1;
    nanos += 1'000'000'000;
  }
  // UTIME_OMIT leaves the access time as it is.
  struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), static_cast<long>(nanos)}};
  if (::utimensat(place.parent.get(), place.name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    return host_error("set time of", place.path, errno);
  return {};
}

Result<void> Local::truncate(uint64_t ino, uint64_t length) {
  auto [place, attr] = TRY(known(ino));
  // Without O_NONBLOCK, opening a fifo for writing would wait until a reader appears.
  Fd fd(::openat(place.parent.get(), place.name.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return host_error("open", place.path, errno);
  // off_t is signed, so a larger length would turn negative in the cast.
  if (length > static_cast<uint64_t>(INT64_MAX)) return host_error("truncate", place.path, EFBIG);
  if (::ftruncate(fd.get(), static_cast<off_t>(length)) != 0)
    return host_error("truncate", place.path, errno);
  return {};
}

namespace {

// The item itself, opened as a path only, never followed.
Result<Fd> item_path_fd(int parent, const std::string& name, const std::string& path) {
  // O_PATH needs no read permission on the item and does not wait on a fifo; with O_NOFOLLOW it
  // yields the link itself.
  Fd fd(::openat(parent, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return host_error("open", path, errno);
  return fd;
}

Result<std::vector<uint8_t>> get_xattr(int fd, const std::string& host_name, const std::string& path) {
  std::vector<uint8_t> value(kXattrBuffer);
  ssize_t n = ::getxattr(fd_path(fd).c_str(), host_name.c_str(), value.data(), value.size());
  if (n < 0) return host_error("read attribute of", path, errno);
  value.resize(static_cast<size_t>(n));
  return value;
}

// The names of the user namespace, prefix stripped.
Result<std::vector<std::string>> list_xattrs(int fd, const std::string& path, bool lossy) {
  std::vector<char> buffer(kXattrBuffer);
  ssize_t n = ::listxattr(fd_path(fd).c_str(), buffer.data(), buffer.size());
  if (n < 0) return host_error("list attributes of", path, errno);
  std::vector<std::string> names;
  std::string_view all(buffer.data(), static_cast<size_t>(n));
  // The host returns the names one after another, each ended by a NUL: "user.a", "security.b"
  // gives just "a". A bare prefix with nothing after it is skipped.
  while (!all.empty()) {
    size_t end = all.find('\0');
    std::string_view piece = all.substr(0, end);
    all.remove_prefix(end == std::string_view::npos ? all.size() : end + 1);
    if (!piece.starts_with(kUserPrefix) || piece.size() == kUserPrefix.size()) continue;
    piece.remove_prefix(kUserPrefix.size());
    names.push_back(lossy ? store::lossy_utf8(piece) : std::string(piece));
  }
  return names;
}

}  // namespace

Result<std::vector<uint8_t>> Local::xattr(uint64_t ino, std::string_view name) {
  std::string host_name = TRY(host_xattr_name(name));
  auto [place, attr] = TRY(known(ino));
  Fd fd = TRY(item_path_fd(place.parent.get(), place.name, place.path));
  return get_xattr(fd.get(), host_name, place.path);
}

Result<std::vector<std::string>> Local::xattr_names(uint64_t ino) {
  auto [place, attr] = TRY(known(ino));
  Fd fd = TRY(item_path_fd(place.parent.get(), place.name, place.path));
  return list_xattrs(fd.get(), place.path, true);
}

Result<std::vector<std::pair<std::string, std::vector<uint8_t>>>> Local::xattrs(const std::string& path) {
  auto place = TRY(hold(path, false));
  Fd fd = TRY(item_path_fd(place.parent.get(), place.name, place.path));
  // Asks for the raw bytes and not the lossy form, because each name is used again to read its
  // value.
  auto names = TRY(list_xattrs(fd.get(), place.path, false));
  std::vector<std::pair<std::string, std::vector<uint8_t>>> out;
  for (auto& name : names) {
    auto value = TRY(get_xattr(fd.get(), std::string(kUserPrefix) + name, place.path));
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

Result<void> Local::set_xattr(uint64_t ino, std::string_view name,
                              const std::optional<std::vector<uint8_t>>& value, int flag) {
  std::string host_name = TRY(host_xattr_name(name));
  auto [place, attr] = TRY(known(ino));
  Fd fd = TRY(item_path_fd(place.parent.get(), place.name, place.path));
  std::string target = fd_path(fd.get());
  // No value removes the attribute, whereas an empty one is stored as an empty value.
  if (!value) {
    if (::removexattr(target.c_str(), host_name.c_str()) != 0)
      return host_error("remove attribute of", place.path, errno);
    return {};
  }
  // Bit 1 demands that the attribute is new, bit 2 that it exists; with neither it is created or
  // replaced.
  int host_flags = ((flag & 1) ? XATTR_CREATE : 0) | ((flag & 2) ? XATTR_REPLACE : 0);
  if (::setxattr(target.c_str(), host_name.c_str(), value->data(), value->size(), host_flags) != 0)
    return host_error("set attribute of", place.path, errno);
  return {};
}

Result<bool> Local::pinned(const std::string& path) {
  auto place = TRY(hold(path, false));
  // The flags query needs a real descriptor; a link carries no flags.
  Fd fd(::openat(place.parent.get(), place.name.c_str(),
                 O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP) return false;
    return host_error("open", place.path, errno);
  }
  return kest::with_context(pinned_fd(fd.get()), [&] { return "flags of " + place.path; });
}

Result<uint64_t> Local::open_file(uint64_t ino, int flags) {
  auto [place, attr] = TRY(known(ino));
  // The mode has no effect, since host_open_flags does not pass on O_CREAT. Opening adds no
  // lookup; the handle is given back through release.
  Fd fd(::openat(place.parent.get(), place.name.c_str(), host_open_flags(flags), 0666));
  if (!fd) return host_error("open", place.path, errno);
  return keep(std::move(fd));
}

Result<std::vector<uint8_t>> Local::read(uint64_t handle, uint64_t offset, uint64_t length) {
  File f = TRY(file(handle));
  struct stat st {};
  if (::fstat(f->get(), &st) != 0) return kest::fail_errno("status of kept handle");
  uint64_t size = static_cast<uint64_t>(st.st_size);
  // Never more than the file holds: the caller's length is not trusted for the buffer.
  uint64_t want = offset >= size ? 0 : std::min(length, size - offset);
  // For a file of 10 bytes, offset 8 and length 100 ask for 2 bytes, and offset 10 or more for
  // none.
  std::vector<uint8_t> out(static_cast<size_t>(want));
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(f->get(), out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return kest::fail_errno("read kept handle");
    }
    // The file shrank after the size was taken, so the result is cut to what was read.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  out.resize(done);
  return out;
}

Result<uint64_t> Local::write(uint64_t handle, uint64_t offset, std::span<const uint8_t> bytes) {
  // On a handle opened with O_APPEND, Linux writes at the end of the file whatever the offset
  // says.
  File f = TRY(file(handle));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n =
        ::pwrite(f->get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return kest::fail_errno("write kept handle");
    }
    // Trying again after a write of nothing could loop forever.
    if (n == 0) return own_error("write kept handle: no progress", EIO);
    done += static_cast<size_t>(n);
  }
  return static_cast<uint64_t>(done);
}

Result<void> Local::fsync(uint64_t handle) {
  File f = TRY(file(handle));
  if (::fsync(f->get()) != 0) return kest::fail_errno("flush kept handle");
  return {};
}

void Local::release(uint64_t handle) {
  // Declared outside the locked block, so that closing, which may take time, happens after the
  // mutex is released. An unknown handle is ignored.
  File f;
  {
    std::lock_guard lock(mutex_);
    auto it = handles_.find(handle);
    if (it == handles_.end()) return;
    f = std::move(it->second);
    handles_.erase(it);
  }
  // The file closes here, or when the last read or write through it ends.
}

// Asks each open descriptor for its inode and not the path table, so handles on files already
// unlinked are found too. The copied references keep the descriptors open meanwhile, and a handle
// released during the scan may still be listed.
std::vector<uint64_t> Local::handles_on(uint64_t ino) {
  std::vector<std::pair<uint64_t, File>> all;
  {
    std::lock_guard lock(mutex_);
    all.assign(handles_.begin(), handles_.end());
  }
  std::vector<uint64_t> out;
  for (const auto& [handle, f] : all) {
    struct stat st {};
    if (::fstat(f->get(), &st) == 0 && (static_cast<uint64_t>(st.st_ino) | kKeptBit) == ino)
      out.push_back(handle);
  }
  return out;
}

}  // namespace ksfs_mount::local
