// Remote: what the drive engine asks of the file service, as a concept the engine is
// generic over (no run-time dispatch). Each operation but update_required is a task
// yielding the service's answer or a Status; none holds a thread while it waits. Met by
// grpc::GrpcRemote and by the call interface's Backend.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "ksfs_proto/v1.h"
#include "remote/grpc/watch.h"
#include "remote/status.h"

namespace ksfs_mount::remote {

// Two failures can come out of such a call, on separate levels: Outcome holds the service's
// Status, while the task around it has its own way to fail, as Watch::next() shows with its
// kest::Result.
template <class T>
using Call = kest::async::Task<Outcome<T>>;

// The expressions are only compiled, never run, so the concept proves the shape of a type and
// nothing about its behaviour. Every operation is called on a const R&, so an implementation must
// offer them as const members. std::same_as wants the exact return type; one that merely converts
// to it fails. apply_edits yields the CommitResult and not the ApplyEditsResponse, so the
// implementation has to unwrap the reply. put_part takes its bytes as a shared pointer to const
// data, which lets several holders share one buffer without a copy. An operation added here must
// be added to each type that is to satisfy the concept.
template <class R>
concept Remote = requires(const R& r, std::shared_ptr<const std::vector<std::uint8_t>> bytes,
                          const ksfs_proto::v1::PartUpload& part, std::string text, std::uint64_t offset) {
  { r.issue_retry_scope(ksfs_proto::v1::IssueRetryScopeRequest()) } -> std::same_as<Call<ksfs_proto::v1::IssueRetryScopeResponse>>;
  { r.get_request_result(ksfs_proto::v1::GetRequestResultRequest()) } -> std::same_as<Call<ksfs_proto::v1::GetRequestResultResponse>>;
  { r.apply_edits(ksfs_proto::v1::ApplyEditsRequest()) } -> std::same_as<Call<ksfs_proto::v1::CommitResult>>;
  { r.begin_uploads(ksfs_proto::v1::BeginUploadsRequest()) } -> std::same_as<Call<ksfs_proto::v1::BeginUploadsResponse>>;
  { r.prepare_parts(ksfs_proto::v1::PreparePartsRequest()) } -> std::same_as<Call<ksfs_proto::v1::PreparePartsResponse>>;
  { r.put_part(part, bytes) } -> std::same_as<Call<void>>;
  { r.cancel_upload(ksfs_proto::v1::CancelUploadRequest()) } -> std::same_as<Call<ksfs_proto::v1::CancelUploadResponse>>;
  { r.open_read(ksfs_proto::v1::OpenReadRequest()) } -> std::same_as<Call<ksfs_proto::v1::OpenReadResponse>>;
  { r.acquire_read_lease(ksfs_proto::v1::AcquireReadLeaseRequest()) } -> std::same_as<Call<ksfs_proto::v1::AcquireReadLeaseResponse>>;
  { r.read(text, text, offset, offset) } -> std::same_as<Call<std::vector<std::uint8_t>>>;
  { r.stat(ksfs_proto::v1::StatRequest()) } -> std::same_as<Call<ksfs_proto::v1::StatResponse>>;
  { r.list_directory(ksfs_proto::v1::ListDirectoryRequest()) } -> std::same_as<Call<ksfs_proto::v1::ListDirectoryResponse>>;
  { r.resolve_path(ksfs_proto::v1::ResolvePathRequest()) } -> std::same_as<Call<ksfs_proto::v1::ResolvePathResponse>>;
  { r.list_history(ksfs_proto::v1::ListHistoryRequest()) } -> std::same_as<Call<ksfs_proto::v1::ListHistoryResponse>>;
  { r.recover(ksfs_proto::v1::RecoverRequest()) } -> std::same_as<Call<ksfs_proto::v1::RecoverResponse>>;
  { r.diff(ksfs_proto::v1::DiffRequest()) } -> std::same_as<Call<ksfs_proto::v1::DiffResponse>>;
  { r.get_conflicts(ksfs_proto::v1::GetConflictsRequest()) } -> std::same_as<Call<ksfs_proto::v1::GetConflictsResponse>>;
  { r.watch(ksfs_proto::v1::WatchRepositoryRequest()) } -> std::same_as<Call<grpc::Watch>>;
  { r.get_repository(ksfs_proto::v1::GetRepositoryRequest()) } -> std::same_as<Call<ksfs_proto::v1::Repository>>;
  { r.update_required() } -> std::same_as<bool>;
};

}  // namespace ksfs_mount::remote
