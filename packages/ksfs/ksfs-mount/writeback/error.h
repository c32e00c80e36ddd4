// The write-back's one error value (a store error, a service status, or an inode with
// no remote item) and the recognisers that read the service's refusals: code words at
// the head of a status message and the metadata code. Pure; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "remote/status.h"
#include "store/error.h"

namespace ksfs_mount::writeback {

using remote::Status;

class Error {
 public:
  struct Unbound {
    uint64_t ino = 0;
  };

  Error(store::Error error) : value_(std::move(error)) {}  // NOLINT: store errors pass up as they are
  Error(Status status) : value_(std::move(status)) {}      // NOLINT: a refusal passes up as it is
  static Error unbound(uint64_t ino) { return Error(Unbound{ino}); }

  const store::Error* store() const { return std::get_if<store::Error>(&value_); }
  const Status* remote() const { return std::get_if<Status>(&value_); }
  const Unbound* unbound() const { return std::get_if<Unbound>(&value_); }

  // "the service: UNAVAILABLE: ...", the store error's own text, or "inode 42 is not
  // bound to a remote file".
  std::string display() const;
  // The cause's text (the store error's source), or empty.
  std::string source() const;

 private:
  explicit Error(Unbound unbound) : value_(unbound) {}
  std::variant<store::Error, Status, Unbound> value_;
};

template <class T = void>
using Result = kest::expected<T, Error>;

inline kest::unexpected<Error> fail(Error error) { return kest::unexpected<Error>(std::move(error)); }
// A failure the write-back makes itself, on the road of the service's refusals.
Status own(::grpc::StatusCode code, std::string message);

// The upper-case word before the first ": " of the message, when every byte of it is
// A to Z or "_" (it may be empty); none otherwise.
std::optional<std::string_view> code_word(const Status& status);

// Refused for good: the code word with the code it must come with.
struct Rejection {
  std::string_view word;
  ::grpc::StatusCode code;
};
inline constexpr std::array<Rejection, 9> kRejections{{
    {"INVALID", ::grpc::StatusCode::INVALID_ARGUMENT},
    {"NODE_NOT_FOUND", ::grpc::StatusCode::NOT_FOUND},
    {"ALREADY_EXISTS", ::grpc::StatusCode::ALREADY_EXISTS},
    {"CYCLE", ::grpc::StatusCode::FAILED_PRECONDITION},
    {"NOT_EMPTY", ::grpc::StatusCode::FAILED_PRECONDITION},
    {"TOO_LARGE", ::grpc::StatusCode::FAILED_PRECONDITION},
    {"IS_DIRECTORY", ::grpc::StatusCode::FAILED_PRECONDITION},
    {"NOT_DIRECTORY", ::grpc::StatusCode::FAILED_PRECONDITION},
    {"CONTENT_CONFLICT", ::grpc::StatusCode::FAILED_PRECONDITION},
}};

struct Shortfall {
  uint64_t needed = 0;
  uint64_t available = 0;
  friend bool operator==(const Shortfall&, const Shortfall&) = default;
};
struct Incomplete {
  std::string upload;
  std::vector<uint32_t> parts;
  friend bool operator==(const Incomplete&, const Incomplete&) = default;
};

// FAILED_PRECONDITION "REQUEST_SCOPE_EXPIRED: ...".
bool expired_scope(const Status& status);
// RESOURCE_EXHAUSTED whose message begins with "QUOTA_EXHAUSTED".
bool quota_refused(const Status& status);
// "QUOTA_EXHAUSTED: needed=N available=M:..." whatever the code.
std::optional<Shortfall> shortfall(const Status& status);
// PERMISSION_DENIED, or NOT_FOUND without a code word.
bool access_lost(const Status& status);
bool access_denied(const Error& error);
// No definite answer: CANCELLED, UNKNOWN, DEADLINE_EXCEEDED, UNAVAILABLE or
// UNAUTHENTICATED, unless the code word is "STORAGE_REFUSED".
bool unanswered(const Status& status);
// The repository waits a while: busy or paused, storage refused, or any answer.
bool parks(const Status& status);
// FAILED_PRECONDITION "UPLOAD_CLOSED: ...".
bool closed(const Status& status);
// UNAVAILABLE "INLINE_UNSTORED: ...".
bool inline_unstored(const Status& status);
// FAILED_PRECONDITION "UPLOAD_INCOMPLETE: upload=U parts=1,2:...".
std::optional<Incomplete> incomplete(const Status& status);
// A pair of `kRejections`.
bool rejected(const Status& status);

}  // namespace ksfs_mount::writeback
