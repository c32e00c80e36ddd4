/*
 * Builds statuses and reads them back. Metadata is kept as it arrived; the ASCII rule is applied
 * on reading, in Status::value, so an unprintable entry stays in the map but looks absent.
 */
#include "remote/status.h"

#include <array>

#include "ksfs_proto/caller.h"

namespace ksfs_mount::remote {

namespace {

// Indexed by the numeric gRPC code, 0 (OK) to 16 (UNAUTHENTICATED), so the order must not change.
constexpr std::array<std::string_view, 17> code_names = {
    "OK",         "CANCELLED",          "UNKNOWN",  "INVALID_ARGUMENT", "DEADLINE_EXCEEDED", "NOT_FOUND",
    "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION", "ABORTED",
    "OUT_OF_RANGE", "UNIMPLEMENTED", "INTERNAL", "UNAVAILABLE", "DATA_LOSS", "UNAUTHENTICATED"};

}  // namespace

bool printable_ascii(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

std::optional<std::string> Status::value(std::string_view key) const {
  if (!printable_ascii(key)) return std::nullopt;
  auto found = metadata.find(std::string(key));
  if (found == metadata.end() || !printable_ascii(found->second)) return std::nullopt;
  return found->second;
}

std::string_view code_name(::grpc::StatusCode code) {
  // A negative code turns into a huge index and so also falls back to "UNKNOWN".
  auto index = static_cast<std::size_t>(code);
  return index < code_names.size() ? code_names[index] : "UNKNOWN";
}

std::string Status::describe() const { return std::string(code_name(code)) + ": " + message; }

Status make_status(::grpc::StatusCode code, std::string message, StatusMetadata metadata) {
  return Status{code, std::move(message), std::move(metadata)};
}

Status from_call(const ksfs_proto::CallStatus& call) {
  Status status{call.status.error_code(), call.status.error_message(), {}};
  // A multimap places an equal key after those already present, so inserting the trailers first
  // keeps them ahead of the initial metadata.
  for (const auto& entry : call.trailing_metadata) status.metadata.insert(entry);
  for (const auto& entry : call.initial_metadata) status.metadata.insert(entry);
  return status;
}

}  // namespace ksfs_mount::remote
