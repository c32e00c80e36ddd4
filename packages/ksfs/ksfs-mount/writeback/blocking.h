// Store calls from the write-back's tasks: each runs on the runtime's blocking pool,
// never on a runtime worker, and comes back as a write-back result. Call from a task of
// the runtime.
#pragma once

#include <type_traits>
#include <utility>

#include "base/async/runtime.h"
#include "writeback/error.h"

namespace ksfs_mount::writeback {

template <class T>
struct StoreValue;
template <class T>
struct StoreValue<store::Result<T>> {
  using type = T;
};

// Runs `fn` (returning a store::Result<T>) on the blocking pool.
template <class F, class T = typename StoreValue<std::invoke_result_t<F&>>::type>
kest::async::Task<Result<T>> blocking(F fn) {
  auto* runtime = kest::async::Runtime::current();
  if (!runtime) {
    auto direct = fn();
    if (!direct) co_return fail(direct.error());
    if constexpr (std::is_void_v<T>)
      co_return Result<T>{};
    else
      co_return std::move(*direct);
  }
  auto job = runtime->blocking(std::move(fn));
  auto done = co_await std::move(job);
  if (!done) co_return fail(own(::grpc::StatusCode::CANCELLED, done.error().message()));
  if (!*done) co_return fail(done->error());
  if constexpr (std::is_void_v<T>)
    co_return Result<T>{};
  else
    co_return std::move(**done);
}

// Runs `fn` (returning a write-back Result<T>) on the blocking pool.
template <class F, class T = typename std::invoke_result_t<F&>::value_type>
kest::async::Task<Result<T>> blocking_result(F fn) {
  auto* runtime = kest::async::Runtime::current();
  if (!runtime) co_return fn();
  auto job = runtime->blocking(std::move(fn));
  auto done = co_await std::move(job);
  if (!done) co_return fail(own(::grpc::StatusCode::CANCELLED, done.error().message()));
  co_return std::move(*done);
}

}  // namespace ksfs_mount::writeback
