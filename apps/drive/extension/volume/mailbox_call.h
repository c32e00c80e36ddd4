// Mailbox reads and writes from the volume's tasks: the record store blocks on file
// calls, so a task hands them to its runtime's blocking pool (outside a runtime they run
// on the calling thread).
#pragma once

#include <type_traits>
#include <utility>

#include "base/async/runtime.h"
#include "base/async/task.h"
#include "base/error/error.h"

namespace kest_drive {

// fn returns a kest::Result.
template <class F, class R = std::invoke_result_t<F&>>
kest::async::Task<R> mailbox_call(F fn) {
  auto* runtime = kest::async::Runtime::current();
  if (runtime == nullptr) co_return fn();
  auto job = runtime->blocking(std::move(fn));
  co_return co_await std::move(job);
}

}  // namespace kest_drive
