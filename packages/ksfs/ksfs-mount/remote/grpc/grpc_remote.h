// GrpcRemote: the drive engine's client of the file service. One per mounted drive:
// one lazily connected gRPC channel whose every call carries the session token and the
// client's identity, the hold gate every call passes, and the byte
// transfers of byte URLs. Build it on the mount's runtime; then any task or thread may
// call it at once. Operations own what they use, so a task may outlive the value.
//
// Ranged reads and part uploads run over four libcurl multi handles, each driven by Asio under
// a lock of its own; a new transfer goes to the one with the fewest under way. `Kept` keeps the
// channel alive; `transport` and `refusal` sort failures.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "ksfs_proto/v1.h"
#include "remote/grpc/hold.h"
#include "remote/grpc/watch.h"
#include "remote/status.h"

namespace ksfs_mount::remote::grpc {

namespace v1 = ksfs_proto::v1;

struct ClientInfo {
  std::string app_version;      // may be empty
  std::string client_key;       // empty: none
  std::string name = "ksfs-fskit";
  std::string library_version = "0.1.0";
};

struct Timeouts {
  std::chrono::nanoseconds connect = std::chrono::seconds(10);
  std::chrono::nanoseconds call = std::chrono::seconds(45);
  std::chrono::nanoseconds silence = std::chrono::seconds(35);
};

// "0.1.0+2.3.1" when the application version is digits and full stops, else "0.1.0".
std::string version_text(const ClientInfo& info);
// "ksfs-fskit/0.1.0+2.3.1".
std::string user_agent(const ClientInfo& info);

class GrpcRemote {
 public:
  struct Inner;

  // No client; only to be assigned (tasks need results that can be default made).
  GrpcRemote() = default;

  // Checks the inputs and builds the channel (connecting nothing) and the HTTP client;
  // INVALID_ARGUMENT when a value cannot be used. Call from a task of the mount's runtime.
  static Outcome<GrpcRemote> create(std::string origin, std::string token, ClientInfo info, Timeouts timeouts);

  // Replaces the session token for requests stamped from now on; INVALID_ARGUMENT (the
  // old token stays) when it cannot travel as a header value.
  Outcome<void> set_token(std::string token) const;

  kest::async::Task<Outcome<v1::IssueRetryScopeResponse>> issue_retry_scope(v1::IssueRetryScopeRequest request) const;
  kest::async::Task<Outcome<v1::GetRequestResultResponse>> get_request_result(
      v1::GetRequestResultRequest request) const;
  kest::async::Task<Outcome<v1::CommitResult>> apply_edits(v1::ApplyEditsRequest request) const;
  kest::async::Task<Outcome<v1::BeginUploadsResponse>> begin_uploads(v1::BeginUploadsRequest request) const;
  kest::async::Task<Outcome<v1::PreparePartsResponse>> prepare_parts(v1::PreparePartsRequest request) const;
  // One PUT of a part's bytes to its upload link.
  kest::async::Task<Outcome<void>> put_part(const v1::PartUpload& part,
                                            std::shared_ptr<const std::vector<std::uint8_t>> bytes) const;
  kest::async::Task<Outcome<v1::CancelUploadResponse>> cancel_upload(v1::CancelUploadRequest request) const;
  kest::async::Task<Outcome<v1::OpenReadResponse>> open_read(v1::OpenReadRequest request) const;
  kest::async::Task<Outcome<v1::AcquireReadLeaseResponse>> acquire_read_lease(
      v1::AcquireReadLeaseRequest request) const;
  // Exactly end - start bytes of a byte URL; `validator` (empty: none) must equal the ETag.
  kest::async::Task<Outcome<std::vector<std::uint8_t>>> read(std::string url, std::string validator,
                                                             std::uint64_t start, std::uint64_t end) const;
  kest::async::Task<Outcome<v1::StatResponse>> stat(v1::StatRequest request) const;
  kest::async::Task<Outcome<v1::ListDirectoryResponse>> list_directory(v1::ListDirectoryRequest request) const;
  kest::async::Task<Outcome<v1::ResolvePathResponse>> resolve_path(v1::ResolvePathRequest request) const;
  kest::async::Task<Outcome<v1::ListHistoryResponse>> list_history(v1::ListHistoryRequest request) const;
  kest::async::Task<Outcome<v1::RecoverResponse>> recover(v1::RecoverRequest request) const;
  kest::async::Task<Outcome<v1::DiffResponse>> diff(v1::DiffRequest request) const;
  kest::async::Task<Outcome<v1::GetConflictsResponse>> get_conflicts(v1::GetConflictsRequest request) const;
  // Opens the repository's event stream; its items arrive through the returned Watch.
  kest::async::Task<Outcome<Watch>> watch(v1::WatchRepositoryRequest request) const;
  kest::async::Task<Outcome<v1::Repository>> get_repository(v1::GetRepositoryRequest request) const;
  bool update_required() const;

  // The repository probe of a network open: GetRepository for each repository in order;
  // a NOT_FOUND answer marks that one absent (none), any other failure ends the probe.
  kest::async::Task<Outcome<std::vector<std::optional<v1::Repository>>>> probe(
      std::vector<v1::RepositoryRef> repositories) const;

  // The absolute URL a byte URL names, or INVALID_ARGUMENT. The text may be a secret.
  Outcome<std::string> url(std::string_view text) const;

  const std::string& origin() const;
  const Hold& hold() const;

 private:
  explicit GrpcRemote(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

}  // namespace ksfs_mount::remote::grpc
