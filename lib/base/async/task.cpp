/*
 * Builds the errors that waits return and recognises them by errno rather than by text. It also
 * holds the process-wide panic hook and turns caught exceptions into messages.
 */
#include "base/async/task.h"

#include <asio/this_coro.hpp>
#include <atomic>
#include <system_error>

namespace kest::async {

Error cancelled_error() { return Error("cancelled").set_errno(ECANCELED); }
Error timed_out_error() { return Error("timed out").set_errno(ETIMEDOUT); }
Error closed_error() { return Error("closed").set_errno(EPIPE); }
bool is_cancelled(const Error& error) { return error.sys_errno() == ECANCELED; }
bool is_timed_out(const Error& error) { return error.sys_errno() == ETIMEDOUT; }

namespace {
std::atomic<PanicHook> panic_hook{nullptr};
}

void set_panic_hook(PanicHook hook) { panic_hook.store(hook); }

void report_panic(std::exception_ptr e) noexcept {
  if (!e) return;
  // The hook is loaded once, so the pointer tested is the pointer called even if another thread
  // replaces it.
  if (PanicHook hook = panic_hook.load()) hook(e);
}

namespace detail {
std::string describe_exception(std::exception_ptr e) {
  if (!e) return "unknown failure";
  try {
    std::rethrow_exception(e);
  } catch (const std::system_error& error) {
    // The second test catches error codes whose category does not map to the generic condition but
    // whose raw value is ECANCELED.
    if (error.code() == std::errc::operation_canceled || error.code().value() == ECANCELED) return "cancelled";
    return error.what();
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown exception";
  }
}
}  // namespace detail

Task<bool> cancellation_requested() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace kest::async
