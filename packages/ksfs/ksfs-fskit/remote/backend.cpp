/*
 * Decides, for each operation, between the network client and a fixed failure. With a client, the
 * arguments go to its method of the same name and the call it returns is handed back as it is;
 * without one, the caller gets a call that ends in UNAVAILABLE. The choice rests on remote_ alone,
 * which no method here changes. The forwarding methods are plain functions, not coroutines, so
 * they add no frame of their own.
 */
#include "remote/backend.h"

namespace ksfs_fskit::remote {

namespace {

template <class T>
Call<T> fixture() {
  // A coroutine, so that the failure reaches the caller through the same awaited result as a
  // client's error.
  co_return kest::unexpected<Status>(no_remote_service());
}

}  // namespace

Status no_remote_service() {
  return ksfs_mount::remote::make_status(::grpc::StatusCode::UNAVAILABLE, "the FSKit fixture has no remote service");
}

// Request is pasted after v1::, while Result is spelled in full because watch yields a type from
// outside v1.
#define KSFS_FORWARD(name, Request, Result)                             \
  Call<Result> Backend::name(v1::Request request) const {               \
    if (!remote_) return fixture<Result>();                             \
    return remote_->name(std::move(request));                           \
  }
KSFS_FORWARD(issue_retry_scope, IssueRetryScopeRequest, v1::IssueRetryScopeResponse)
KSFS_FORWARD(get_request_result, GetRequestResultRequest, v1::GetRequestResultResponse)
KSFS_FORWARD(apply_edits, ApplyEditsRequest, v1::CommitResult)
KSFS_FORWARD(begin_uploads, BeginUploadsRequest, v1::BeginUploadsResponse)
KSFS_FORWARD(prepare_parts, PreparePartsRequest, v1::PreparePartsResponse)
KSFS_FORWARD(cancel_upload, CancelUploadRequest, v1::CancelUploadResponse)
KSFS_FORWARD(open_read, OpenReadRequest, v1::OpenReadResponse)
KSFS_FORWARD(acquire_read_lease, AcquireReadLeaseRequest, v1::AcquireReadLeaseResponse)
KSFS_FORWARD(stat, StatRequest, v1::StatResponse)
KSFS_FORWARD(list_directory, ListDirectoryRequest, v1::ListDirectoryResponse)
KSFS_FORWARD(resolve_path, ResolvePathRequest, v1::ResolvePathResponse)
KSFS_FORWARD(list_history, ListHistoryRequest, v1::ListHistoryResponse)
KSFS_FORWARD(recover, RecoverRequest, v1::RecoverResponse)
KSFS_FORWARD(diff, DiffRequest, v1::DiffResponse)
KSFS_FORWARD(get_conflicts, GetConflictsRequest, v1::GetConflictsResponse)
KSFS_FORWARD(watch, WatchRepositoryRequest, ksfs_mount::remote::grpc::Watch)
KSFS_FORWARD(get_repository, GetRepositoryRequest, v1::Repository)
#undef KSFS_FORWARD

Call<void> Backend::put_part(const v1::PartUpload& part, std::shared_ptr<const std::vector<std::uint8_t>> bytes) const {
  // Written out, as is read below, because the macro covers only methods that take a single
  // request by value.
  if (!remote_) return fixture<void>();
  return remote_->put_part(part, std::move(bytes));
}

Call<std::vector<std::uint8_t>> Backend::read(std::string url, std::string validator, std::uint64_t start,
                                              std::uint64_t end) const {
  if (!remote_) return fixture<std::vector<std::uint8_t>>();
  return remote_->read(std::move(url), std::move(validator), start, end);
}

}  // namespace ksfs_fskit::remote
