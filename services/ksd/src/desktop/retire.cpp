#include "desktop/retire.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/files/fd.h"
#include "daemon_update/custody.h"
#include "desktop/desktop.h"
#include "drive/waiting.h"
#include "folder_runner/runners.h"

namespace ksd::desktop {
namespace {

namespace fs = std::filesystem;

// The path without "." and ".." steps or a final "/".
fs::path plain(const fs::path& path) {
  fs::path out = path.lexically_normal();
  if (!out.has_filename() && out.has_parent_path() && out != out.root_path()) out = out.parent_path();
  return out;
}

// The three locks, taken in order; the first failure releases those already taken.
kest::Result<std::vector<kest::files::Fd>> hold_all(const fs::path& folder, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::vector<kest::files::Fd> held;
  for (const char* lock : kFolderLocks) held.push_back(TRY(hold(folder / lock, deadline)));
  return held;
}

}  // namespace

kest::Result<std::vector<std::string>> pending(const fs::path& folder) {
  std::vector<std::string> out;
  if (!TRY(daemon_update::inspect_custody(folder)).idle) out.emplace_back("commands");
  if (folder_runner::keeps_trees(folder / "filesystem")) out.emplace_back("working trees");
  if (drive::waiting(folder / "drive")) out.emplace_back("drive uploads");
  return out;
}

kest::Result<std::vector<std::string>> unfinished(const fs::path& folder, std::chrono::milliseconds wait) {
  auto locks = TRY(hold_all(folder, wait));
  return pending(folder);
}

kest::Result<std::vector<std::string>> retire(const fs::path& folder, const fs::path& aside,
                                              std::chrono::milliseconds wait) {
  const fs::path from = plain(folder), to = plain(aside);
  if (!from.is_absolute() || to.parent_path() != from.parent_path() || to == from || !to.has_filename())
    return kest::fail("a desktop folder moves aside beside itself");
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return kest::fail_errno("lstat " + from.string());
  if (!S_ISDIR(st.st_mode)) return kest::fail("desktop directory must be a directory");

  auto locks = TRY(hold_all(from, wait));
  auto left = TRY(pending(from));
  if (!left.empty()) return left;
  // Never onto something that is there, not even an empty folder made meanwhile.
  if (::lstat(to.c_str(), &st) == 0 || errno != ENOENT) return kest::fail(to.string() + " already exists");
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) return kest::fail(to.string() + " already exists");
    return kest::fail(kest::Error::from_errno("rename").context("move the desktop folder aside"));
  }
  return left;
}

}  // namespace ksd::desktop
