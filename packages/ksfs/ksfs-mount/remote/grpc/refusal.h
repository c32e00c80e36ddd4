// The two translations of a byte transfer's failure into a status: `transport` when
// no response came, `refusal` for an HTTP error response (its JSON error body and its
// "retry-after" and "x-kest-error-code" headers). Pure; any thread.
#pragma once

#include "remote/grpc/http.h"
#include "remote/status.h"

namespace ksfs_mount::remote::grpc {

// The most of an error body that is read.
inline constexpr std::uint64_t refusal_body_bytes = 64 * 1024;

// UNAVAILABLE with the client's text; no metadata.
Status transport(const HttpFailure& failure);
// The status of an HTTP response whose status is outside 200 to 299.
Status refusal(const HttpResponse& response);

}  // namespace ksfs_mount::remote::grpc
