// Task and Executor: the coroutine type every asynchronous function returns, and the
// error values that cancelled and timed-out waits come back as.
#pragma once

#ifndef ASIO_STANDALONE
#define ASIO_STANDALONE 1
#endif
#ifndef ASIO_NO_DEPRECATED
#define ASIO_NO_DEPRECATED 1
#endif
// Asio looks for coroutines in libc++ under clang; libstdc++ has them too. The build
// defines these for every user of kest_base; this covers a direct include.
#if defined(__clang__) && defined(__cpp_impl_coroutine) && !defined(ASIO_HAS_CO_AWAIT)
#define ASIO_HAS_CO_AWAIT 1
#define ASIO_HAS_STD_COROUTINE 1
#endif
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <exception>
#include <string>
#include <type_traits>

#include "base/error/error.h"

namespace kest::async {

// A lazily started coroutine; `co_await` it or hand it to Runtime::spawn, race or a TaskSet.
// Tasks those start do not throw when cancelled: every wait in this library then returns
// cancelled_error() instead. A bare Asio operation begun after cancellation is not
// stopped by it, so loops around such operations check cancellation_requested().
template <class T = void>
using Task = asio::awaitable<T, asio::any_io_executor>;

using Executor = asio::any_io_executor;

// "cancelled" (ECANCELED): the waiting task was cancelled.
Error cancelled_error();
// "timed out" (ETIMEDOUT): a wait ran past its deadline.
Error timed_out_error();
// "closed" (EPIPE): the channel or value was closed.
Error closed_error();
bool is_cancelled(const Error& error);
bool is_timed_out(const Error& error);

namespace detail {
template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};
// Result<T> for a plain T, T itself when it already is a Result.
template <class T>
using AsResult = std::conditional_t<IsResult<T>::value, T, Result<T>>;

// The text of an exception, for errors made of one.
std::string describe_exception(std::exception_ptr e);
}  // namespace detail

// The panic hook: called with every exception that reaches one of the runtime's
// catch-all boundaries (a spawned task, a task set member, a blocking job, a race's
// winner, block_on), on the thread that catches it. None by default; the crash
// reporter sets it. The hook must not throw.
using PanicHook = void (*)(std::exception_ptr);
void set_panic_hook(PanicHook hook);
// Calls the hook, if any, with `e` (nothing for a null pointer).
void report_panic(std::exception_ptr e) noexcept;

// True when the calling coroutine has been asked to stop.
Task<bool> cancellation_requested();

}  // namespace kest::async
