/*
 * Sorts a Status by its code, the end of its message or one metadata key, and builds the two link
 * statuses with that same key, so that expired_link() satisfies link_expired() and
 * refused_direct() satisfies direct_refused().
 */
#include "remote/recognisers.h"

#include "remote/retry_after.h"

namespace ksfs_mount::remote {

namespace {
constexpr const char* error_code_key = "x-kest-error-code";

// Status::value gives none for a missing or unprintable value, and an empty optional equals no
// code, so such a status matches nothing.
bool error_code_is(const Status& status, std::string_view code) { return status.value(error_code_key) == code; }
}  // namespace

std::optional<std::chrono::seconds> retry_after(const Status& status) {
  if (status.code != ::grpc::StatusCode::UNAVAILABLE) return std::nullopt;
  auto value = status.value("retry-after");
  if (!value) return std::nullopt;
  return parse_retry_after(*value);
}

bool busy(const Status& status) { return error_code_is(status, "busy") || error_code_is(status, "paused"); }

bool missing_node(const Status& status) {
  return status.code == ::grpc::StatusCode::NOT_FOUND && status.message.ends_with("not found: node");
}

bool link_expired(const Status& status) { return error_code_is(status, "link_expired"); }
bool direct_refused(const Status& status) { return error_code_is(status, "direct_refused"); }

Status expired_link() {
  return make_status(::grpc::StatusCode::UNAVAILABLE, "This link has expired", {{error_code_key, "link_expired"}});
}

Status refused_direct() {
  return make_status(::grpc::StatusCode::UNAVAILABLE, "Storage refused this link", {{error_code_key, "direct_refused"}});
}

Outcome<ksfs_proto::v1::CommitResult> committed(const ksfs_proto::v1::ApplyEditsResponse& reply) {
  // An unset protobuf message field reads as a default object, so without this test a missing
  // result would pass for a real one.
  if (!reply.has_result()) return failed(make_status(::grpc::StatusCode::INTERNAL, "the reply has no commit result"));
  return reply.result();
}

}  // namespace ksfs_mount::remote
