// Errors as values. An Error is a message with a chain of causes beneath it, an
// optional machine code (an upper-case word meant for a peer or a tool) and an
// optional errno. Result<T> carries a value or an Error; TRY returns early.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/expected.h"

namespace kest {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // An error from a failed system call: "what: strerror(err)", keeping err.
  static Error from_errno(std::string_view what, int err = errno);
  // An error whose whole text is a code (for example "DIGEST_MISMATCH").
  static Error with_code(std::string code);

  const std::string& message() const { return message_; }
  // The causes, outermost first; the deepest cause is last.
  const std::vector<std::string>& causes() const { return causes_; }
  // The machine code, or empty.
  const std::string& code() const { return code_; }
  // The errno the error came from, or 0.
  int sys_errno() const { return errno_; }

  Error& set_code(std::string code) & { code_ = std::move(code); return *this; }
  Error&& set_code(std::string code) && { code_ = std::move(code); return std::move(*this); }
  Error& set_errno(int err) & { errno_ = err; return *this; }
  Error&& set_errno(int err) && { errno_ = err; return std::move(*this); }

  // A new error with `message` on top and this error's message and causes beneath it.
  // The code and errno are kept.
  Error context(std::string message) const&;
  Error context(std::string message) &&;
  // The same error without its causes, for errors whose causes could quote a secret.
  Error without_causes() const;

  // "message: cause: cause".
  std::string chain() const;
  // The message, and when there are causes an empty line, "Caused by:" and the causes
  // indented (one cause by four spaces; several numbered from 0 in five columns).
  std::string report() const;

 private:
  std::string message_;
  std::vector<std::string> causes_;
  std::string code_;
  int errno_ = 0;
};

template <class T = void>
using Result = expected<T, Error>;

// A failed Result with this message.
inline unexpected<Error> fail(std::string message) { return unexpected<Error>(Error(std::move(message))); }
inline unexpected<Error> fail(Error error) { return unexpected<Error>(std::move(error)); }
// A failed Result from errno.
inline unexpected<Error> fail_errno(std::string_view what, int err = errno) {
  return unexpected<Error>(Error::from_errno(what, err));
}

// Adds a message on top of a failed Result; a success passes through.
template <class T>
Result<T> context(Result<T>&& result, std::string_view message) {
  if (!result) return unexpected<Error>(std::move(result).error().context(std::string(message)));
  return std::move(result);
}
// The lazy form: `make` is called only when the result failed.
template <class T, class F>
  requires std::is_invocable_r_v<std::string, F>
Result<T> with_context(Result<T>&& result, F&& make) {
  if (!result) return unexpected<Error>(std::move(result).error().context(make()));
  return std::move(result);
}

}  // namespace kest

// Evaluates a Result; on failure returns its error from the enclosing function (which
// returns a Result of any type), otherwise yields the value.
#define TRY(...)                                                       \
  ({                                                                   \
    auto&& kest_try_result_ = (__VA_ARGS__);                           \
    if (!kest_try_result_)                                             \
      return ::kest::unexpected<::kest::Error>(                        \
          std::move(kest_try_result_).error());                        \
    std::move(kest_try_result_).value();                               \
  })

// TRY with a context message added on failure.
#define TRY_CONTEXT(message, ...)                                      \
  ({                                                                   \
    auto&& kest_try_result_ = (__VA_ARGS__);                           \
    if (!kest_try_result_)                                             \
      return ::kest::unexpected<::kest::Error>(                        \
          std::move(kest_try_result_).error().context(message));       \
    std::move(kest_try_result_).value();                               \
  })
