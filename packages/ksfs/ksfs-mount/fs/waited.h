// waited: runs a task to its end and waits for it: polled on the calling thread from a
// thread outside the runtime, run on the workers from a blocking-pool thread (where
// polling is refused).
// A pool thread that waits so holds its thread while the task may need the pool: keep
// such waits few (listings ahead run on threads of their own for this). Never call it
// on a worker.
#pragma once

#include <future>
#include <memory>

#include "base/async/runtime.h"

namespace ksfs_mount::fs {

template <class T>
kest::async::detail::AsResult<T> waited(kest::async::Runtime& runtime, kest::async::Task<T> task) {
  using Out = kest::async::detail::AsResult<T>;
  if (!kest::async::Runtime::current()) return runtime.run_here(std::move(task));
  auto promise = std::make_shared<std::promise<Out>>();
  auto future = promise->get_future();
  auto run = [](kest::async::Task<T> inner, std::shared_ptr<std::promise<Out>> done) -> kest::async::Task<> {
    auto out = co_await std::move(inner);
    done->set_value(Out(std::move(out)));
  };
  runtime.spawn(run(std::move(task), std::move(promise)));
  try {
    return future.get();
  } catch (const std::future_error&) {
    // Dropped unfinished, at shutdown.
    return kest::unexpected<kest::Error>(kest::Error("the task was dropped before it finished"));
  }
}

}  // namespace ksfs_mount::fs
