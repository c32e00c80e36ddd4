// Typed clients of the file service's four services over the generic call helper: one
// operation per method, each sending its request type on its method's path and decoding
// its response type. Clients are cheap views of a shared Caller; thread-safe as it is.
#pragma once

#include <memory>
#include <string_view>

#include "ksfs_proto/async_call.h"
#include "ksfs_proto/caller.h"
#include "ksfs_proto/methods.h"
#include "ksfs_proto/v1.h"

namespace ksfs_proto {

// A decoded reply with the status of its call; `message` is meaningful when ok().
template <class Response>
struct Reply {
  // Written by caller.unary or the awaited unary_async; it alone decides ok(), so test it before
  // using `message`.
  CallStatus call;
  // Starts as a default message, so a failed call can look like a reply whose fields are all at
  // their defaults.
  Response message;

  bool ok() const { return call.ok(); }
};

// The method a request type is sent on, and its response type.
template <class Request>
struct Rpc;

// Each use writes one explicit specialization of Rpc. The StatRequest row makes
// Rpc<v1::StatRequest> with Response = v1::StatResponse and the path ending in FileService/Stat. A
// request type without a row leaves Rpc incomplete, so calling with it fails to compile, and
// listing a request type twice is a redefinition error.
#define KSFS_RPC(request, response, method_path)                 \
  template <>                                                   \
  struct Rpc<v1::request> {                                     \
    using Response = v1::response;                              \
    static constexpr std::string_view path = method_path;       \
  };
// The path must be spelled exactly as find_method knows it: the compiler checks the two type names
// against v1 but not the string, and method_of dereferences the lookup's result.
KSFS_RPC(StatRequest, StatResponse, "/kest.ksfs.v1.FileService/Stat")
KSFS_RPC(ListDirectoryRequest, ListDirectoryResponse, "/kest.ksfs.v1.FileService/ListDirectory")
KSFS_RPC(ResolvePathRequest, ResolvePathResponse, "/kest.ksfs.v1.FileService/ResolvePath")
KSFS_RPC(OpenReadRequest, OpenReadResponse, "/kest.ksfs.v1.FileService/OpenRead")
KSFS_RPC(AcquireReadLeaseRequest, AcquireReadLeaseResponse, "/kest.ksfs.v1.FileService/AcquireReadLease")
KSFS_RPC(BeginUploadsRequest, BeginUploadsResponse, "/kest.ksfs.v1.FileService/BeginUploads")
KSFS_RPC(PreparePartsRequest, PreparePartsResponse, "/kest.ksfs.v1.FileService/PrepareParts")
KSFS_RPC(CancelUploadRequest, CancelUploadResponse, "/kest.ksfs.v1.FileService/CancelUpload")
KSFS_RPC(ApplyEditsRequest, ApplyEditsResponse, "/kest.ksfs.v1.FileService/ApplyEdits")
KSFS_RPC(GetRepositoryRequest, GetRepositoryResponse, "/kest.ksfs.v1.RepositoryService/GetRepository")
KSFS_RPC(IssueRetryScopeRequest, IssueRetryScopeResponse, "/kest.ksfs.v1.RepositoryService/IssueRetryScope")
KSFS_RPC(GetRequestResultRequest, GetRequestResultResponse, "/kest.ksfs.v1.RepositoryService/GetRequestResult")
KSFS_RPC(ListHistoryRequest, ListHistoryResponse, "/kest.ksfs.v1.VersionService/ListHistory")
KSFS_RPC(DiffRequest, DiffResponse, "/kest.ksfs.v1.VersionService/Diff")
KSFS_RPC(GetConflictsRequest, GetConflictsResponse, "/kest.ksfs.v1.VersionService/GetConflicts")
KSFS_RPC(RecoverRequest, RecoverResponse, "/kest.ksfs.v1.VersionService/Recover")
KSFS_RPC(WatchRepositoryRequest, WatchRepositoryResponse, "/kest.ksfs.v1.EventService/WatchRepository")
#undef KSFS_RPC

// The table row of a request type's method.
template <class Request>
const Method& method_of() {
  // One static exists per Request type, so the lookup by path runs once, on first use, and later
  // calls return the same row. The language makes that first initialization thread-safe, and the
  // returned reference stays valid for the rest of the program.
  static const Method method = *find_method(Rpc<Request>::path);
  return method;
}

// One unary call of the method `Request` belongs to.
template <class Request>
Reply<typename Rpc<Request>::Response> call(const Caller& caller, const Request& request, const CallOptions& options) {
  // The reply type follows from the request type alone, so a caller can't pair a request with the
  // wrong response.
  Reply<typename Rpc<Request>::Response> reply;
  // One call fills both halves of the reply: the status is returned, the response is decoded into
  // reply.message.
  reply.call = caller.unary(method_of<Request>(), request, reply.message, options);
  return reply;
}

// The same call awaited on the runtime; the task owns the request and the reply.
template <class Request>
kest::async::Task<Reply<typename Rpc<Request>::Response>> call_async(Caller caller, Request request,
                                                                     CallOptions options) {
  // The reply lives in the coroutine frame, so the message handed to unary_async stays in place
  // while the call is suspended. The parameters are taken by value for the same reason: a caller
  // may let its own request and options go as soon as it holds the task.
  Reply<typename Rpc<Request>::Response> reply;
  // `request` is passed as the frame's own copy; only the options are moved, as they aren't needed
  // again.
  reply.call = co_await caller.unary_async(method_of<Request>(), request, reply.message, std::move(options));
  co_return reply;
}

// Groups the FileService operations. Nothing in the class names the service: each method hands its
// request to the free call(), and the request's type picks the path through Rpc. A new operation
// needs a KSFS_RPC row first, then a method here.
class FileServiceClient {
 public:
  // Only a reference is kept, so the Caller must outlive the client; one built on a temporary
  // Caller would dangle after that statement.
  explicit FileServiceClient(const Caller& caller) : caller_(caller) {}
  Reply<v1::StatResponse> stat(const v1::StatRequest& r, const CallOptions& o) const { return call(caller_, r, o); }
  Reply<v1::ListDirectoryResponse> list_directory(const v1::ListDirectoryRequest& r, const CallOptions& o) const {
    // `call` is the free template above. A member of that name in this class would hide it and
    // break these forwards.
    return call(caller_, r, o);
  }
  Reply<v1::ResolvePathResponse> resolve_path(const v1::ResolvePathRequest& r, const CallOptions& o) const {
    return call(caller_, r, o);
  }
  Reply<v1::OpenReadResponse> open_read(const v1::OpenReadRequest& r, const CallOptions& o) const {
    return call(caller_, r, o);
  }
  Reply<v1::AcquireReadLeaseResponse> acquire_read_lease(const v1::AcquireReadLeaseRequest& r,
                                                         const CallOptions& o) const {
    return call(caller_, r, o);
  }
  Reply<v1::BeginUploadsResponse> begin_uploads(const v1::BeginUploadsRequest& r, const CallOptions& o) const {
    return call(caller_, r, o);
  }
  Reply<v1::PreparePartsResponse> prepare_parts(const v1::PreparePartsRequest& r, const CallOptions& o) const {
    return call(caller_, r, o);
  }
  Reply<v1::CancelUploadResponse> cancel_upload(const v1::CancelUploadRequest& r, const CallOptions& o) const {
    return call(caller_, r, o);
  }
  Reply<v1::ApplyEditsResponse> apply_edits(const v1::ApplyEditsRequest& r, const CallOptions& o) const {
    return call(caller_, r, o);
  }

 private:
  // Copies of a client share this Caller. A reference member also means a client can't be assigned
  // to another.
  const Caller& caller_;
};

// Same pattern for RepositoryService, with the same lifetime rule: the Caller is borrowed, not
// owned.
class RepositoryServiceClient {
 public:
  explicit RepositoryServiceClient(const Caller& caller) : caller_(caller) {}
  Reply<v1::GetRepositoryResponse> get_repository(const v1::GetRepositoryRequest& r, const CallOptions& o) const {
    return call(caller_, r, o);
  }
  Reply<v1::IssueRetryScopeResponse> issue_retry_scope(const v1::IssueRetryScopeRequest& r,
                                                       const CallOptions& o) const {
    return call(caller_, r, o);
  }
  Reply<v1::GetRequestResultResponse> get_request_result(const v1::GetRequestResultRequest& r,
                                                         const CallOptions& o) const {
    return call(caller_, r, o);
  }

 private:
  const Caller& caller_;
};

// The version operations take the same route: request type to Rpc row to call().
class VersionServiceClient {
 public:
  explicit VersionServiceClient(const Caller& caller) : caller_(caller) {}
  Reply<v1::ListHistoryResponse> list_history(const v1::ListHistoryRequest& r, const CallOptions& o) const {
    return call(caller_, r, o);
  }
  Reply<v1::DiffResponse> diff(const v1::DiffRequest& r, const CallOptions& o) const { return call(caller_, r, o); }
  Reply<v1::GetConflictsResponse> get_conflicts(const v1::GetConflictsRequest& r, const CallOptions& o) const {
    return call(caller_, r, o);
  }
  Reply<v1::RecoverResponse> recover(const v1::RecoverRequest& r, const CallOptions& o) const {
    return call(caller_, r, o);
  }

 private:
  const Caller& caller_;
};

// Differs from the other clients: its operation is a stream, so it bypasses call() and returns no
// Reply.
class EventServiceClient {
 public:
  explicit EventServiceClient(const Caller& caller) : caller_(caller) {}
  // Opens the repository's event stream; read it with a bound on each wait.
  std::unique_ptr<Stream> watch_repository(const v1::WatchRepositoryRequest& r, const CallOptions& o) const {
    // Only the path side of the Rpc row is used here. The caller receives ownership of the stream,
    // and there is no CallStatus beside it to test.
    return caller_.stream(method_of<v1::WatchRepositoryRequest>(), r, o);
  }

 private:
  const Caller& caller_;
};

}  // namespace ksfs_proto
