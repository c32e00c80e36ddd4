// Extended attributes of kept items: the host file's own, through the kept-file store,
// while no hand-over of the item to the store can run.
#include "fs/engine_support.h"

namespace ksfs_mount::fs {

namespace {

template <class T, class On>
std::optional<Answer<T>> kept(On&& on) {
  if (auto* answer = std::get_if<Answer<T>>(&on)) return std::move(*answer);
  return std::nullopt;
}

}  // namespace

std::optional<Answer<std::vector<uint8_t>>> Fs::local_xattr(uint64_t ino, std::string_view name) {
  return kept<std::vector<uint8_t>>(with_local<std::vector<uint8_t>>(ino, [&](local::Local& local, uint64_t at) { return local.xattr(at, name); }));
}

std::optional<Answer<std::vector<std::string>>> Fs::local_xattr_names(uint64_t ino) {
  return kept<std::vector<std::string>>(with_local<std::vector<std::string>>(ino, [](local::Local& local, uint64_t at) { return local.xattr_names(at); }));
}

std::optional<Answer<>> Fs::local_set_xattr(uint64_t ino, std::string_view name,
                                            const std::optional<std::vector<uint8_t>>& value, int how) {
  return kept<void>(with_local<void>(ino, [&](local::Local& local, uint64_t at) { return local.set_xattr(at, name, value, how); }));
}

}  // namespace ksfs_mount::fs
