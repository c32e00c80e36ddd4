// Helpers shared by the engine's own source files: store results as engine answers, the
// early return on a failed answer, and running an operation on a kept item.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <type_traits>

#include "fs/fs.h"

namespace ksfs_mount::fs {

inline constexpr uint64_t kKeptBit = uint64_t{1} << 62;

inline bool is_kept(uint64_t number) { return (number & kKeptBit) != 0; }

// A store result as an engine answer.
template <class T>
Answer<T> mapped(store::Result<T>&& result) {
  if (!result) return refuse(Errno::from(result.error()));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*result);
}

// A kept-file store result as an engine answer, by the host error it carries.
template <class T>
Answer<T> on_host(kest::Result<T>&& result) {
  if (!result) return refuse(host(result.error().sys_errno()));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*result);
}

// A name joined to a kept folder's host path: one component, never "." or "..", so that
// the name cannot reach another place of the kept-file store.
inline Answer<std::string> kept_child(const std::string& folder, std::string_view name) {
  if (!local::valid_name(name)) return refuse(Errno::Invalid);
  return folder + "/" + std::string(name);
}

#define FS_TRY(...)                                             \
  ({                                                            \
    auto&& fs_try_result_ = (__VA_ARGS__);                      \
    if (!fs_try_result_) return refuse(fs_try_result_.error()); \
    std::move(fs_try_result_).value();                          \
  })

// Runs `op` (Local&, inode) -> kest::Result<T> on a kept item the kept-file store still
// holds, under the read side of the hand-over lock; `NotLocal` for any other inode.
template <class T, class Op>
Fs::OnLocal<T> Fs::with_local(uint64_t ino, Op&& op) {
  if (!is_kept(ino)) return NotLocal{};
  std::shared_lock lock(handed_lock_);
  if (store_->target(ino) != ino) return NotLocal{};
  auto mounted = this->mounted();
  if (!mounted) return Answer<T>(refuse(Errno(Errno::Kind::Stale)));
  return Answer<T>(on_host(op(*mounted->local, ino)));
}

}  // namespace ksfs_mount::fs
