// The pinned working root.
#include "shell/root.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "base/files/beneath.h"

namespace ksd::shell::root {
namespace {

// One code for every failure here, so callers need not tell a missing folder from a replaced one.
kest::Error changed() { return kest::Error::with_code("working_directory_changed"); }

}  // namespace

kest::Result<Root> Root::open(const std::filesystem::path& path, kest::files::Fd fd) {
  struct stat pinned {
  }, named{};
  if (!fd || ::fstat(fd.get(), &pinned) != 0 || !S_ISDIR(pinned.st_mode)) return kest::fail(changed());
  // Device and inode together identify the directory. As lstat does not follow a final link, a
  // link to the pinned directory is refused too.
  if (!path.is_absolute() || ::lstat(path.c_str(), &named) != 0 || !S_ISDIR(named.st_mode) ||
      named.st_dev != pinned.st_dev || named.st_ino != pinned.st_ino)
    return kest::fail(changed());
  return Root(path, std::move(fd));
}

kest::Result<std::filesystem::path> Root::folder(std::string_view relative) const {
  if (relative.empty()) return path_;
  // Looked up from the pinned descriptor, not from the path text. For root /w/t, "src" gives
  // /w/t/src.
  auto opened = kest::files::open_beneath(fd_.get(), relative, O_PATH | O_DIRECTORY);
  if (!opened) return kest::fail(changed());
  struct stat st {};
  if (::fstat(opened->get(), &st) != 0 || !S_ISDIR(st.st_mode)) return kest::fail(changed());
  return path_ / std::filesystem::path(relative);
}

}  // namespace ksd::shell::root
