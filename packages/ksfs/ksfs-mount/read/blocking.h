// Store calls of the reader's tasks, run on the blocking pool (or, for a task an engine
// call polls on its own thread, on that thread): a store failure through Errno::from, a
// job that could not run as Io.
#pragma once

#include <type_traits>
#include <utility>

#include "base/async/runtime.h"
#include "base/async/task.h"
#include "fs/errno.h"
#include "store/error.h"

namespace ksfs_mount::read {

inline kest::unexpected<fs::Errno> blocking_failed() { return kest::unexpected<fs::Errno>(fs::Errno::Io); }
inline kest::unexpected<fs::Errno> store_failed(const store::Error& error) {
  return kest::unexpected<fs::Errno>(fs::Errno::from(error));
}

template <class F>
kest::async::Task<kest::expected<typename std::invoke_result_t<F&>::value_type, fs::Errno>> blocking_store(F fn) {
  using T = typename std::invoke_result_t<F&>::value_type;
  using Out = kest::expected<T, fs::Errno>;
  auto* runtime = kest::async::Runtime::current();
  auto finish = [](auto&& result) -> Out {
    if (!result) return store_failed(result.error());
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*result);
    }
  };
  if (runtime == nullptr) co_return finish(fn());
  auto ran = co_await runtime->blocking(std::move(fn));
  if (!ran) co_return blocking_failed();
  co_return finish(std::move(*ran));
}

}  // namespace ksfs_mount::read
