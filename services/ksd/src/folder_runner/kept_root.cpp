#include "folder_runner/kept_root.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "base/files/read.h"
#include "folder_runner/runners.h"
#include "ksfs/path.h"

namespace ksd::folder_runner {

namespace fs = std::filesystem;

std::optional<fs::path> on_drive(const fs::path& state_folder, std::string_view tree_id) {
  auto bytes = kest::files::read_bounded(state_folder / "folders" / std::string(tree_id) / "drive", 65536);
  if (!bytes) return std::nullopt;
  return fs::path(*bytes);
}

kest::Result<std::optional<KeptRoot>> kept_root(const fs::path& state_folder, std::string_view tree_id) {
  TRY(parse_uuid(tree_id));
  const fs::path folder = state_folder / "folders" / std::string(tree_id);
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::optional<KeptRoot>();
  const fs::path root =
      on_drive(state_folder, tree_id).value_or(state_folder / "trees" / std::string(tree_id));
  std::error_code ec;
  fs::path canonical = fs::canonical(root, ec);
  if (ec) return kest::fail(kest::Error::from_errno("resolve the working tree's root", ec.value()));
  auto root_fd = TRY(ksfs::path::open_root(canonical));
  kest::files::Fd lock(::open((folder / "tree.lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock) return kest::fail_errno("open the working tree's lock");
  return std::optional<KeptRoot>(KeptRoot{std::move(canonical), std::move(root_fd), std::move(lock)});
}

}  // namespace ksd::folder_runner
