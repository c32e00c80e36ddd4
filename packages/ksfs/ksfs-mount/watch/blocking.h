// Store calls of the watch's tasks, run on the blocking pool so that no runtime worker
// waits on the store lock: a store failure becomes the watch's `Store` error.
#pragma once

#include <type_traits>
#include <utility>

#include "base/async/runtime.h"
#include "base/async/task.h"
#include "watch/error.h"

namespace ksfs_mount::watch {

template <class T>
using Result = kest::expected<T, Error>;

inline kest::unexpected<Error> failed(Error error) { return kest::unexpected<Error>(std::move(error)); }

template <class F>
kest::async::Task<Result<typename std::invoke_result_t<F&>::value_type>> on_store(F fn) {
  using T = typename std::invoke_result_t<F&>::value_type;
  auto finish = [](auto&& result) -> Result<T> {
    if (!result) return failed(Error::store(std::move(result.error())));
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*result);
    }
  };
  auto* runtime = kest::async::Runtime::current();
  if (runtime == nullptr) co_return finish(fn());
  auto ran = co_await runtime->blocking(std::move(fn));
  if (!ran) co_return failed(Error::store(store::Error(store::IoError::other("the blocking pool refused a store call"))));
  co_return finish(std::move(*ran));
}

}  // namespace ksfs_mount::watch
