// Blocking engine calls from code that may run on an async runtime's thread. The change
// polling task of an activated volume runs on a runtime, where the engine refuses a
// blocking call (EIO); such a call is handed to the engine queue and waited for there,
// bounded. Any thread.
#pragma once

#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <type_traits>

#include "base/async/runtime.h"
#include "engine_mount/engine_mount.h"

namespace kest_drive {

// How long a handed-over engine call may take before its caller gives up with EIO.
inline constexpr std::chrono::seconds engine_call_bound{60};

// Runs `call` (returning an EngineResult) on this thread, or on the engine queue when
// this is a runtime's thread.
template <class F, class R = std::invoke_result_t<F&>>
R blocking_engine_call(F call) {
  if (kest::async::Runtime::current() == nullptr) return call();
  auto answer = std::make_shared<std::promise<R>>();
  auto future = answer->get_future();
  EngineMount::queue().async([answer, call = std::move(call)]() mutable { answer->set_value(call()); });
  if (future.wait_for(engine_call_bound) != std::future_status::ready) return kest::unexpected(EIO);
  return future.get();
}

}  // namespace kest_drive
