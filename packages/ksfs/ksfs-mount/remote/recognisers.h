// Readers of the service's statuses that the whole engine shares: its error codes, the
// back-off it asks for, the two standard link statuses and the check of a commit
// result. Comparisons are exact and case-sensitive. Pure; any thread.
#pragma once

#include <chrono>
#include <optional>

#include "ksfs_proto/v1.h"
#include "remote/status.h"

namespace ksfs_mount::remote {

// The back-off an UNAVAILABLE status asks for with "retry-after" (1 to 600 s), or none.
std::optional<std::chrono::seconds> retry_after(const Status& status);
// "x-kest-error-code" is "busy" or "paused".
bool busy(const Status& status);
// NOT_FOUND whose message ends with "not found: node".
bool missing_node(const Status& status);
// "x-kest-error-code" is "link_expired".
bool link_expired(const Status& status);
// "x-kest-error-code" is "direct_refused".
bool direct_refused(const Status& status);
// UNAVAILABLE "This link has expired" with the code link_expired.
Status expired_link();
// UNAVAILABLE "Storage refused this link" with the code direct_refused.
Status refused_direct();
// The reply's commit result, or INTERNAL "the reply has no commit result".
Outcome<ksfs_proto::v1::CommitResult> committed(const ksfs_proto::v1::ApplyEditsResponse& reply);

}  // namespace ksfs_mount::remote
