// The wait a server asks for before the next call, read from a gRPC status. Shared by
// the daemon's reconnect loop and the drive engine's remote client. Pure, any thread.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <grpcpp/support/status_code_enum.h>

namespace ksfs_mount::remote {

// The longest wait a server may ask for.
inline constexpr std::chrono::seconds kMaxRetryAfter{600};

// The whole seconds of a "retry-after" text: white space around it is ignored, then an
// optional "+" and decimal digits only; 0 becomes 1 and anything above 600 becomes 600.
// nullopt for any other text, an empty one or an overflow.
std::optional<std::chrono::seconds> parse_retry_after(std::string_view text);

// The wait of a status: only UNAVAILABLE has one, from its "retry-after" metadata (the
// first value) when that is present and ASCII.
std::optional<std::chrono::seconds> retry_after(grpc::StatusCode code,
                                                const std::multimap<std::string, std::string>& metadata);

}  // namespace ksfs_mount::remote
