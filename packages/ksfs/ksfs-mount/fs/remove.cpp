// Remove: a kept item leaves the local disk at once; a synced one becomes a delete intent
// in the store, after its folder is listed and its pending writes are captured.
#include "fs/engine_support.h"

namespace ksfs_mount::fs {

Answer<> Fs::remove_file(uint64_t parent, std::string_view name, ChangeMode mode) {
  const bool fetch = mode != ChangeMode::Now;
  FS_TRY(writable(parent));
  if (auto kept = FS_TRY(local_entry(parent, name, fetch))) {
    if (mode == ChangeMode::Prepare) return {};
    FS_TRY(on_host(kept->mounted->local->unlink(kept->path)));
    return {};
  }
  FS_TRY(changeable(parent, name));
  FS_TRY(listed(parent, !fetch));
  auto found = FS_TRY(mapped(store_->find(parent, name)));
  if (const auto* shown = found.shown()) FS_TRY(captured_at(shown->ino, mode));
  if (mode == ChangeMode::Prepare) return {};
  const uint64_t removed = FS_TRY(mapped(store_->remove(parent, name, false)));
  touched(parent, name);
  FS_TRY(release_if_closed(removed));
  return acknowledge(false);
}

Answer<> Fs::remove_directory(uint64_t parent, std::string_view name, ChangeMode mode) {
  const bool fetch = mode != ChangeMode::Now;
  FS_TRY(writable(parent));
  if (auto kept = FS_TRY(local_entry(parent, name, fetch))) {
    if (mode == ChangeMode::Prepare) return {};
    FS_TRY(on_host(kept->mounted->local->rmdir(kept->path)));
    return {};
  }
  FS_TRY(changeable(parent, name));
  // Emptiness is judged on a complete listing of the folder itself where one can be had.
  for (int pass = 0; pass < 2; ++pass) {
    FS_TRY(listed(parent, !fetch));
    auto found = FS_TRY(mapped(store_->find(parent, name)));
    const auto* shown = found.shown();
    if (!shown || !shown->kind.is_directory()) break;
    FS_TRY(listed(shown->ino, !fetch));
    if (!FS_TRY(mapped(store_->unlisted(shown->ino)))) break;
  }
  if (mode == ChangeMode::Prepare) return {};
  FS_TRY(mapped(store_->remove(parent, name, true)));
  return acknowledge(false);
}

Answer<> Fs::prepare_remove(uint64_t parent, std::string_view name, bool is_folder) {
  return is_folder ? remove_directory(parent, name, ChangeMode::Prepare)
                   : remove_file(parent, name, ChangeMode::Prepare);
}

Answer<> Fs::remove_now(uint64_t parent, std::string_view name, bool is_folder) {
  return is_folder ? remove_directory(parent, name, ChangeMode::Now) : remove_file(parent, name, ChangeMode::Now);
}

}  // namespace ksfs_mount::fs
