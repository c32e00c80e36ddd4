// Backend: the remote the call interface builds the engine with. A network mount's
// Backend holds its GrpcRemote and forwards every operation to it unchanged; the
// self-test fixture's holds none, and then every operation fails at once with
// UNAVAILABLE "the FSKit fixture has no remote service" without touching the network.
// Never changes after construction; shared by reference among the engine's tasks.
#pragma once

#include <memory>
#include <optional>

#include "remote/grpc/grpc_remote.h"
#include "remote/remote.h"

namespace ksfs_fskit::remote {

namespace v1 = ksfs_proto::v1;
using ksfs_mount::remote::Outcome;
using ksfs_mount::remote::Status;
template <class T>
using Call = ksfs_mount::remote::Call<T>;

class Backend {
 public:
  // The fixture's backend, without a client.
  Backend() = default;
  explicit Backend(ksfs_mount::remote::grpc::GrpcRemote remote) : remote_(std::move(remote)) {}

  // The client, if this is a network mount.
  const ksfs_mount::remote::grpc::GrpcRemote* client() const { return remote_ ? &*remote_ : nullptr; }

  Call<v1::IssueRetryScopeResponse> issue_retry_scope(v1::IssueRetryScopeRequest request) const;
  Call<v1::GetRequestResultResponse> get_request_result(v1::GetRequestResultRequest request) const;
  Call<v1::CommitResult> apply_edits(v1::ApplyEditsRequest request) const;
  Call<v1::BeginUploadsResponse> begin_uploads(v1::BeginUploadsRequest request) const;
  Call<v1::PreparePartsResponse> prepare_parts(v1::PreparePartsRequest request) const;
  Call<void> put_part(const v1::PartUpload& part, std::shared_ptr<const std::vector<std::uint8_t>> bytes) const;
  Call<v1::CancelUploadResponse> cancel_upload(v1::CancelUploadRequest request) const;
  Call<v1::OpenReadResponse> open_read(v1::OpenReadRequest request) const;
  Call<v1::AcquireReadLeaseResponse> acquire_read_lease(v1::AcquireReadLeaseRequest request) const;
  Call<std::vector<std::uint8_t>> read(std::string url, std::string validator, std::uint64_t start,
                                       std::uint64_t end) const;
  Call<v1::StatResponse> stat(v1::StatRequest request) const;
  Call<v1::ListDirectoryResponse> list_directory(v1::ListDirectoryRequest request) const;
  Call<v1::ResolvePathResponse> resolve_path(v1::ResolvePathRequest request) const;
  Call<v1::ListHistoryResponse> list_history(v1::ListHistoryRequest request) const;
  Call<v1::RecoverResponse> recover(v1::RecoverRequest request) const;
  Call<v1::DiffResponse> diff(v1::DiffRequest request) const;
  Call<v1::GetConflictsResponse> get_conflicts(v1::GetConflictsRequest request) const;
  Call<ksfs_mount::remote::grpc::Watch> watch(v1::WatchRepositoryRequest request) const;
  Call<v1::Repository> get_repository(v1::GetRepositoryRequest request) const;
  bool update_required() const { return remote_ && remote_->update_required(); }

 private:
  std::optional<ksfs_mount::remote::grpc::GrpcRemote> remote_;
};

// The fixture's status.
Status no_remote_service();

}  // namespace ksfs_fskit::remote

static_assert(ksfs_mount::remote::Remote<ksfs_mount::remote::grpc::GrpcRemote>);
static_assert(ksfs_mount::remote::Remote<ksfs_fskit::remote::Backend>);
