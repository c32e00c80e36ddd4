// Names of the pending-work files in the state folder, formed from numbers only, so that
// no stored or received text ever becomes part of a path there.
#include "store/store.h"

namespace ksfs_mount::store {

// Asked at every lookup of a file: the text joined once, where each `/` would split the
// path into its parts again.
Path Store::work(uint64_t ino) const {
  std::string text = state_dir_.native();
  if (!text.empty() && text.back() != '/') text += '/';
  text += "work/";
  text += std::to_string(ino);
  return Path(std::move(text));
}

std::string Store::spool_name(uint64_t ino, uint64_t generation) {
  return std::to_string(ino) + "." + std::to_string(generation);
}

Path Store::spool(uint64_t ino, uint64_t generation) const {
  return state_dir_ / "spool" / spool_name(ino, generation);
}

Path Store::base(uint64_t ino) const { return state_dir_ / "work" / (std::to_string(ino) + ".base"); }

Path Store::local(uint64_t ino, const Source& source) const {
  return source.generation ? spool(ino, *source.generation) : work(ino);
}

}  // namespace ksfs_mount::store
