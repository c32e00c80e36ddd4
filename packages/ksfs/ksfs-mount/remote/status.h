// Status: how every call of the remote file service client fails, as a gRPC status
// (code, message, metadata), and the result type of every remote operation. Statuses
// never carry the session token, a byte URL or an upload header value. Plain values.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <grpcpp/support/status.h>

#include "base/error/error.h"

namespace ksfs_proto {
struct CallStatus;
}

namespace ksfs_mount::remote {

using StatusMetadata = std::multimap<std::string, std::string>;

struct Status {
  ::grpc::StatusCode code = ::grpc::StatusCode::UNKNOWN;
  std::string message;
  StatusMetadata metadata;

  // The first value of `key` when key and value are valid ASCII metadata (printable
  // bytes 0x20 to 0x7E); otherwise none, as if absent.
  std::optional<std::string> value(std::string_view key) const;
  // "CODE_NAME: message", for logs; metadata is left out.
  std::string describe() const;
  bool operator==(const Status&) const = default;
};

template <class T>
using Outcome = kest::expected<T, Status>;

Status make_status(::grpc::StatusCode code, std::string message, StatusMetadata metadata = {});
inline kest::unexpected<Status> failed(Status status) { return kest::unexpected<Status>(std::move(status)); }

// A finished call's status with the service's trailing and initial metadata (trailers
// first, so that a key the service sent twice reads as its trailer).
Status from_call(const ksfs_proto::CallStatus& call);

// True iff every byte of `text` is printable ASCII (0x20 to 0x7E).
bool printable_ascii(std::string_view text);

// The upper-case name of a code ("UNAVAILABLE").
std::string_view code_name(::grpc::StatusCode code);

}  // namespace ksfs_mount::remote
