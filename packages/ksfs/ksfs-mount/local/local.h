// Local: the kept-file store. Items that the folder rules keep local-only live as real
// files, folders and links below one root directory; this serves every operation on them
// by passing it to the host, gives them inode numbers (host inode with bit 62 set), and
// keeps the host files opened through it behind handle numbers of its own.
//
// Every call is synchronous and safe from any thread. Failures are host errors: the
// Error's sys_errno() is the errno that callers map with the engine's host table. Paths
// are full host paths below the root; each name in them is checked, and every call
// resolves beneath an open descriptor of the root without following a link.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error/error.h"
#include "base/files/fd.h"

namespace ksfs_mount::local {

using kest::Result;

// Bit 62: set on every kept inode and kept handle number.
inline constexpr uint64_t kKeptBit = uint64_t{1} << 62;

// Attributes of a kept item, read from the host at the moment of the call.
struct Attr {
  uint64_t ino = 0;  // host inode number with bit 62 set
  uint64_t size = 0;
  uint64_t links = 0;
  int64_t mtime_ns = 0;
  uint32_t mode = 0;  // file type and permission bits
  friend bool operator==(const Attr&, const Attr&) = default;
};

// The kinds Local::make creates.
struct Directory {
  uint32_t mode = 0;
};
struct Symlink {
  std::string target;
};
struct Fifo {
  uint32_t mode = 0;
};
using LocalKind = std::variant<Directory, Symlink, Fifo>;

struct Created {
  Attr attr;
  uint64_t handle = 0;
};

class Local {
 public:
  // Creates the root and its missing parents (mode 0777, umask applies) and opens it.
  static Result<std::shared_ptr<Local>> open(const std::string& root);

  const std::string& root() const { return root_; }

  // root / name / components, without host access. A name that is empty, ".", "..",
  // holds "/" or NUL, or is longer than 255 bytes fails with EINVAL.
  Result<std::string> at(std::string_view binding, std::span<const std::string> components) const;

  Result<Attr> lookup(const std::string& path);
  // The name under which the host stores the path's last component (found by scanning the
  // parent for the item's inode). Not UTF-8: EILSEQ.
  Result<std::string> stored_name(const std::string& path);
  Result<std::string> path(uint64_t ino);
  Result<Attr> getattr(uint64_t ino);
  Result<Attr> fgetattr(uint64_t handle);
  void forget(uint64_t ino, uint64_t count);

  // Creates and opens the file exclusively; flags as for open_file (read-only: EINVAL).
  Result<Created> create(const std::string& path, uint32_t mode, int flags);
  Result<Attr> make(const std::string& path, const LocalKind& kind);
  Result<Attr> link(uint64_t ino, const std::string& new_path);
  // The folder's entries in host order (missing folder: none; names not UTF-8 left out).
  Result<std::vector<std::pair<std::string, Attr>>> readdir(const std::string& folder);
  Result<void> unlink(const std::string& path);
  Result<void> rmdir(const std::string& path);
  Result<void> rename(const std::string& from, const std::string& to);
  Result<std::string> readlink(uint64_t ino);
  // A link's mode cannot be set on Linux: EOPNOTSUPP.
  Result<void> set_mode(uint64_t ino, uint32_t mode);
  Result<void> set_mtime(uint64_t ino, int64_t mtime_ns);
  Result<void> truncate(uint64_t ino, uint64_t length);

  // Extended attributes: names come without a prefix and live on the host as "user.<name>";
  // other namespaces are never touched. No such attribute: ENODATA.
  Result<std::vector<uint8_t>> xattr(uint64_t ino, std::string_view name);
  Result<std::vector<std::string>> xattr_names(uint64_t ino);
  Result<std::vector<std::pair<std::string, std::vector<uint8_t>>>> xattrs(const std::string& path);
  // No value removes; flag 1 only if absent, 2 only if present, 0 either.
  Result<void> set_xattr(uint64_t ino, std::string_view name,
                         const std::optional<std::vector<uint8_t>>& value, int flag);

  // Whether the item at the path carries the immutable or append-only flag (false where
  // the host file system has no such flags).
  Result<bool> pinned(const std::string& path);

  Result<uint64_t> open_file(uint64_t ino, int flags);
  Result<std::vector<uint8_t>> read(uint64_t handle, uint64_t offset, uint64_t length);
  Result<uint64_t> write(uint64_t handle, uint64_t offset, std::span<const uint8_t> bytes);
  Result<void> fsync(uint64_t handle);
  void release(uint64_t handle);
  std::vector<uint64_t> handles_on(uint64_t ino);

  Local(std::string root, kest::files::Fd root_fd, dev_t device)
      : root_(std::move(root)), root_fd_(std::move(root_fd)), device_(device) {}

 private:
  // An item's place: its parent folder held open and its name in it.
  struct Place {
    kest::files::Fd parent;
    std::string name;
    std::string path;  // canonical full path
  };
  struct Entry {
    std::vector<std::string> paths;  // most recent first
    uint64_t lookups = 0;
  };
  using File = std::shared_ptr<kest::files::Fd>;

  Result<std::vector<std::string>> relative(const std::string& path) const;
  std::string join(std::span<const std::string> components) const;
  Result<Place> hold(const std::string& path, bool create) const;
  Result<Attr> attr_of(const Place& place) const;
  Result<Attr> remember(const Place& place);
  Result<std::pair<Place, Attr>> known(uint64_t ino);
  void unreachable(const std::string& path);
  uint64_t keep(kest::files::Fd fd);
  Result<File> file(uint64_t handle);

  const std::string root_;
  const kest::files::Fd root_fd_;
  const dev_t device_;

  std::mutex mutex_;
  std::map<uint64_t, Entry> items_;
  std::map<uint64_t, File> handles_;
  uint64_t generation_ = 0;
  uint64_t last_handle_ = 0;
};

// Whether a name may be joined into a kept host path.
bool valid_name(std::string_view name);

}  // namespace ksfs_mount::local
