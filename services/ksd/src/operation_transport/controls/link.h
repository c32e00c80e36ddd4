// The seam between a control delivery (input, resources, output) and the operation
// session that owns it: journal steps that run on the blocking pool under the custody
// lock, the session's send step into the Connect stream, and the recovery wait. The
// session fills it from its runtime; tests fill it with a plain mutex. Copyable; the
// functions are called from the session's task only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "base/async/task.h"
#include "base/error/error.h"
#include "base/sqlite/connection.h"
#include "kest/compute/v1/gateway.pb.h"
#include "processes/manager.h"

namespace ksd::operation_transport {

// The two journals as the custody lock holds them.
struct Journals {
  processes::Manager& manager;
  kest::sqlite::Connection& wire;
};

using JournalStep = std::function<kest::Result<>(Journals&)>;

struct Link {
  // Runs one step on the blocking pool while holding the custody lock.
  std::function<kest::async::Task<kest::Result<>>(JournalStep)> with;
  // Writes one message into the Connect stream's outgoing channel (waiting at most 5 s).
  std::function<kest::async::Task<kest::Result<>>(kest::compute::v1::ConnectRequest)> send;
  // The wait before the next recovery poll: the interval less up to a tenth.
  std::function<std::chrono::milliseconds(uint32_t seconds)> recovery_delay;
};

// Runs `fn` (Journals& -> Result<T>) through the link and hands back its value. Pass
// it a named function object: g++ 12 mishandles temporaries handed to a coroutine.
template <class T, class F>
kest::async::Task<kest::Result<T>> journal_step(const Link& link, F fn) {
  std::optional<T> out;
  JournalStep step = [&out, &fn](Journals& journals) -> kest::Result<> {
    auto value = fn(journals);
    if (!value) return kest::fail(std::move(value).error());
    out.emplace(std::move(*value));
    return {};
  };
  auto done = co_await link.with(std::move(step));
  if (!done) co_return kest::fail(std::move(done).error());
  co_return std::move(*out);
}

}  // namespace ksd::operation_transport
