// The approval answer of a solve (the lock stored under its digest, a compact summary
// in the command's log) and the mapping of any package error to its failure reason and
// the message shown to the user. Blocking; the supervisor's thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "base/error/error.h"
#include "lock.h"
#include "processes/logs/log.h"

namespace ksd::processes::packages {

// The longest answer shown for approval.
inline constexpr size_t kMaxAnswerBytes = 32'768;

// The operation ends before launch, failed, with this reason (its line is in the log).
struct Halt {
  std::string reason;
  friend bool operator==(const Halt&, const Halt&) = default;
};

// Stores the lock and writes the answer line; returns the answer text, or a Halt
// ("package_too_many") when the answer would be too long (then no lock is stored).
kest::Result<std::variant<std::string, Halt>> answer(const std::filesystem::path& state, logs::Log& log,
                                                     const Lock& lock);

struct Failure {
  std::string reason;
  std::string message;
  friend bool operator==(const Failure&, const Failure&) = default;
};
// The reason and the user's message for an error of solving, probing or installing.
Failure failure(const kest::Error& error);

// Error codes the HTTP client gives a connection failure and a time-out.
inline constexpr std::string_view kHttpConnect = "HTTP_CONNECT";
inline constexpr std::string_view kHttpTimeout = "HTTP_TIMEOUT";

}  // namespace ksd::processes::packages
