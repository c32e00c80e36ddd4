/*
 * Makes the client's unary calls and its watch over one gRPC channel, and moves file bytes over
 * HTTP, all from an origin that create checks first. A call asks the hold gate for admission,
 * runs, and then reports its outcome to the gate with the ticket it was given; unary, held and
 * open_watch each follow that order. Shared state lives in Inner, which the call tasks hold by
 * shared_ptr, so a task does not depend on the GrpcRemote that made it. The session token is the
 * part that changes later, and it is copied under a lock whenever a call's headers are built.
 */
#include "remote/grpc/grpc_remote.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <sstream>

#include <asio/this_coro.hpp>
#include <google/protobuf/empty.pb.h>
#include <google/protobuf/unknown_field_set.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "base/async/race.h"
#include "base/async/runtime.h"
#include "ksfs_proto/async_call.h"
#include "ksfs_proto/clients.h"
#include "ksfs_proto/frozen.h"
#include "remote/grpc/byte_url.h"
#include "remote/grpc/http.h"
#include "remote/grpc/kept.h"
#include "remote/grpc/refusal.h"
#include "remote/grpc/upload_headers.h"
#include "remote/recognisers.h"

namespace ksfs_mount::remote::grpc {

namespace {

using kest::async::Clock;
using kest::async::Task;
using ::grpc::StatusCode;

constexpr const char* trust_store = "/etc/ssl/certs/ca-certificates.crt";

Status invalid(std::string message) { return make_status(StatusCode::INVALID_ARGUMENT, std::move(message)); }

// Accepts only digits and dots, so "22.1" passes while "22.1-beta" and the empty string do not.
bool version_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

// The header values this client stamps: printable ASCII only, so that every value the
// gRPC stack would refuse (tab, bytes of 0x80 and more) is refused here first.
bool header_value(std::string_view value) { return printable_ascii(value); }

// What every request of the client carries: the session token and the client's
// identity, stamped on each call as it starts.
struct Native {
  // Guards token alone: create fills client_key and version before the object is shared, and
  // nothing here writes them afterwards.
  mutable std::shared_mutex mutex;
  std::string token;  // "Bearer <token>"
  std::optional<std::string> client_key;
  std::string version;

  // Builds a fresh list per call, so a call keeps the token it started with even if set_token runs
  // meanwhile. The lock covers only the copy of the token.
  ksfs_proto::Metadata headers() const {
    ksfs_proto::Metadata metadata;
    metadata.reserve(4);
    {
      std::shared_lock lock(mutex);
      metadata.emplace_back("authorization", token);
    }
    metadata.emplace_back("x-kest-client", "native");
    metadata.emplace_back("x-client-version", version);
    if (client_key) metadata.emplace_back("x-kest-client-key", *client_key);
    return metadata;
  }
};

// None when the file cannot be opened. The content is handed over as read, without checking that
// it holds certificates.
std::optional<std::string> read_trust_store() {
  std::ifstream file(trust_store, std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream roots;
  roots << file.rdbuf();
  return roots.str();
}

}  // namespace

struct GrpcRemote::Inner {
  // Kept without trailing slashes, because resolve_byte_url appends paths that bring their own
  // leading slash.
  std::string origin;
  Timeouts timeouts;
  // Not owned, like clock below: the runtime has to outlive this object and the tasks that use it.
  kest::async::Runtime* runtime = nullptr;
  Clock* clock = nullptr;
  std::shared_ptr<Native> native;
  std::shared_ptr<::grpc::Channel> channel;
  // What precedes the method in a request path: "/api" for a bare origin, "/base/api" for an
  // origin with the path "/base".
  std::string api_prefix;
  std::shared_ptr<Http> http;
  Hold hold;
  std::shared_ptr<Kept> kept;

  Inner(Clock& c) : clock(&c), hold(c) {}

  ksfs_proto::Caller caller() const { return ksfs_proto::Caller(channel, api_prefix); }
};

// Library "1.4.0" with application "22.1" gives "1.4.0+22.1"; an application version that is not
// digits and dots is dropped, leaving "1.4.0".
std::string version_text(const ClientInfo& info) {
  if (version_digits(info.app_version)) return info.library_version + "+" + info.app_version;
  return info.library_version;
}

std::string user_agent(const ClientInfo& info) { return info.name + "/" + version_text(info); }

// Checks the header values and the origin before it builds any connection object, so bad input
// fails without touching the network. Needs a current runtime, since the clock and the HTTP
// client's executor come from it. Nothing is sent here: a gRPC channel connects lazily, so an
// unreachable server shows up at the first call and not as a failure of create.
Outcome<GrpcRemote> GrpcRemote::create(std::string origin, std::string token, ClientInfo info, Timeouts timeouts) {
  auto* runtime = kest::async::Runtime::current();
  if (runtime == nullptr) return failed(invalid("the remote client must be built on the mount's runtime"));
  while (!origin.empty() && origin.back() == '/') origin.pop_back();

  auto native = std::make_shared<Native>();
  native->token = "Bearer " + token;
  // The whole value is checked, prefix included, as it will be sent; set_token applies the same
  // test to later tokens.
  if (!header_value(native->token)) return failed(invalid("the session token is not a valid header value"));
  native->version = info.name + ":" + version_text(info);
  if (!header_value(native->version)) return failed(invalid("invalid metadata value"));
  if (!info.client_key.empty()) {
    if (!header_value(info.client_key)) return failed(invalid("invalid metadata value"));
    native->client_key = info.client_key;
  }

  // Loopback::literal refuses http names such as "a.localhost" that byte URLs may use.
  auto target = parse_target(origin, Loopback::literal, false);
  if (!target) {
    // Parses a second time only to choose the message: text that is no URL at all, or a URL that
    // breaks the origin rules.
    if (!parses_as_url(origin)) return failed(invalid("the API origin is not a valid URL"));
    return failed(invalid("the API origin is not an https origin"));
  }

  ::grpc::ChannelArguments arguments;
  arguments.SetUserAgentPrefix(user_agent(info));
  // Pings after 20 s without traffic and gives up on the connection after 10 s without an answer,
  // so a dead peer is noticed in about 30 s. The two settings after these let pings go on with no
  // call open and without a cap on pings sent while no data flows.
  arguments.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 20000);
  arguments.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 10000);
  arguments.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  arguments.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  // gRPC gives a connection attempt at least this long, which brings the channel in line with the
  // connect timeout that the HTTP client gets below.
  arguments.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS,
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(timeouts.connect).count()));
  // No dynamic HPACK table on our side, so the bearer token never enters the header
  // compression tables of either peer.
  arguments.SetInt(GRPC_ARG_HTTP2_HPACK_TABLE_SIZE_ENCODER, 0);
  // gRPC does not resend a failed call by itself, so the hold gate and the caller hear of each
  // failure.
  arguments.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  // One limit for the whole channel, taken from the File service; gRPC's own default would refuse
  // replies above 4 MiB.
  arguments.SetMaxReceiveMessageSize(static_cast<int>(ksfs_proto::reply_limit_bytes(ksfs_proto::Service::File)));

  std::shared_ptr<::grpc::ChannelCredentials> credentials;
  if (target->tls) {
    auto roots = read_trust_store();
    if (!roots) return failed(invalid("the system trust store cannot be read"));
    ::grpc::SslCredentialsOptions options;
    options.pem_root_certs = std::move(*roots);
    credentials = ::grpc::SslCredentials(options);
    if (!credentials) return failed(invalid("TLS could not be set up"));
  } else {
    // Reached only for http, which parse_target accepts for loopback hosts alone, so the
    // unencrypted token stays on this machine.
    credentials = ::grpc::InsecureChannelCredentials();
  }
  auto inner = std::make_shared<Inner>(runtime->clock());
  inner->origin = origin;
  inner->timeouts = timeouts;
  inner->runtime = runtime;
  inner->native = native;
  // The path is added here by hand because the channel target below is only "host:port" and cannot
  // carry one.
  inner->api_prefix = (target->has_path ? target->path : std::string()) + "/api";
  inner->channel = ::grpc::CreateCustomChannel(target->connect_to(), credentials, arguments);
  auto http = Http::create(runtime->io_context().get_executor(), runtime->clock(), user_agent(info),
                           timeouts.connect);
  if (!http) return failed(invalid(http.error().chain()));
  inner->http = std::move(*http);
  inner->kept = std::make_shared<Kept>();
  return GrpcRemote(std::move(inner));
}

// Affects calls whose headers are built after it returns; calls under way and an open watch keep
// the old token. A refused token leaves the current one in place.
Outcome<void> GrpcRemote::set_token(std::string token) const {
  std::string value = "Bearer " + token;
  if (!header_value(value)) return failed(invalid("the session token is not a valid header value"));
  // Taken only for the swap, after the value is built and checked, so calls that are reading the
  // token wait as briefly as possible.
  std::unique_lock lock(inner_->native->mutex);
  inner_->native->token = std::move(value);
  return {};
}

const std::string& GrpcRemote::origin() const { return inner_->origin; }
const Hold& GrpcRemote::hold() const { return inner_->hold; }
bool GrpcRemote::update_required() const { return inner_->hold.update_required(); }

// Returns the URL as the parser writes it, which may differ in form from the input; a path such as
// "/x" comes back joined to the origin.
Outcome<std::string> GrpcRemote::url(std::string_view text) const {
  auto target = resolve_byte_url(inner_->origin, text);
  if (!target) return failed(std::move(target).error());
  return target->text;
}

namespace {

// Runs `call` (not yet started) inside the hold gate: a stopped call fails at once and
// sends nothing; an admitted call's outcome is reported afterwards.
template <class T>
Task<Outcome<T>> held(std::shared_ptr<GrpcRemote::Inner> inner, Task<Outcome<T>> call) {
  // Admission comes before the first co_await on `call`. If the gate says stop, the task is
  // destroyed without having run.
  const Admission admission = inner->hold.admit(inner->timeouts.call);
  if (auto* stopped = std::get_if<Stopped>(&admission)) co_return failed(stopped->status);
  Outcome<T> outcome = co_await std::move(call);
  // A null pointer reports success. The ticket ties the answer to the admission above, so this has
  // to run for failures too.
  inner->hold.answered(ticket_of(admission), outcome ? nullptr : &outcome.error());
  co_return outcome;
}

// One unary call of the method `Request` belongs to, inside the hold gate: a stopped
// call fails at once and sends nothing; an admitted call's outcome is reported
// afterwards. One frame for the whole call, which answers on the awaiting task. The
// answer is decoded as `Response`, the method's own message unless the caller reads it
// another way.
template <class Request, class Response = typename ksfs_proto::Rpc<Request>::Response>
Task<Outcome<Response>> unary(std::shared_ptr<GrpcRemote::Inner> inner, Request request) {
  const Admission admission = inner->hold.admit(inner->timeouts.call);
  if (auto* stopped = std::get_if<Stopped>(&admission)) co_return failed(stopped->status);
  // Headers are built after admission, so the call carries the token that is current when it is
  // sent.
  ksfs_proto::CallOptions options{.metadata = inner->native->headers(), .timeout = inner->timeouts.call};
  // The call fills this object while the coroutine is suspended, so it has to live in this frame,
  // as `request` does, until the await ends.
  Response response;
  auto sending = ksfs_proto::unary_async(inner->channel, inner->api_prefix, ksfs_proto::method_of<Request>(), request,
                                         response, std::move(options));
  const ksfs_proto::CallStatus call = co_await std::move(sending);
  Outcome<Response> outcome(std::move(response));
  // The status decides: whatever was decoded into the response is replaced by the failure when the
  // call did not end well.
  if (!call.ok()) outcome = failed(from_call(call));
  inner->hold.answered(ticket_of(admission), outcome ? nullptr : &outcome.error());
  co_return outcome;
}

}  // namespace

// The generated methods are plain functions that hand a copy of inner_ and the moved request to
// unary, so the returned task refers to nothing of the caller's.
#define KSFS_UNARY(name, Request, Response)                                          \
  Task<Outcome<v1::Response>> GrpcRemote::name(v1::Request request) const {          \
    return unary(inner_, std::move(request));                                        \
  }
// Only methods whose reply goes back unchanged belong in this list; list_directory, apply_edits
// and get_repository work on the reply first and are written out below.
KSFS_UNARY(issue_retry_scope, IssueRetryScopeRequest, IssueRetryScopeResponse)
KSFS_UNARY(get_request_result, GetRequestResultRequest, GetRequestResultResponse)
KSFS_UNARY(begin_uploads, BeginUploadsRequest, BeginUploadsResponse)
KSFS_UNARY(prepare_parts, PreparePartsRequest, PreparePartsResponse)
KSFS_UNARY(cancel_upload, CancelUploadRequest, CancelUploadResponse)
KSFS_UNARY(open_read, OpenReadRequest, OpenReadResponse)
KSFS_UNARY(acquire_read_lease, AcquireReadLeaseRequest, AcquireReadLeaseResponse)
KSFS_UNARY(stat, StatRequest, StatResponse)
KSFS_UNARY(resolve_path, ResolvePathRequest, ResolvePathResponse)
KSFS_UNARY(list_history, ListHistoryRequest, ListHistoryResponse)
KSFS_UNARY(recover, RecoverRequest, RecoverResponse)
KSFS_UNARY(diff, DiffRequest, DiffResponse)
KSFS_UNARY(get_conflicts, GetConflictsRequest, GetConflictsResponse)
#undef KSFS_UNARY

namespace {

// A node id as a log line may carry it: printable ASCII of at most 128 bytes.
std::string loggable(const std::string& node) {
  if (node.size() <= 128 && printable_ascii(node)) return node;
  return "(an id that cannot be shown)";
}

// A listing page with each entry decoded on its own, so that an entry the client cannot
// take in (a name or another text that is not UTF-8, ...) is left out alone, with a log
// line naming its node, and the rest of the folder still lists. The page's other fields
// are decoded as strictly as ever.
Outcome<v1::ListDirectoryResponse> listed_page(const google::protobuf::Empty& raw) {
  // Empty declares no fields, so parsing the reply as Empty keeps each field of the page,
  // undecoded, among the unknown ones.
  const auto& fields = raw.GetReflection()->GetUnknownFields(raw);
  google::protobuf::UnknownFieldSet rest;
  // Points into `raw`, which outlives this function's use of it; the entry bytes are not copied.
  std::vector<const std::string*> entries;
  for (int i = 0; i < fields.field_count(); ++i) {
    const google::protobuf::UnknownField& field = fields.field(i);
    // An entries field with another wire type is not collected here. It goes to `rest`, where the
    // strict decode judges it with the page's other fields.
    if (field.number() == v1::ListDirectoryResponse::kEntriesFieldNumber &&
        field.type() == google::protobuf::UnknownField::TYPE_LENGTH_DELIMITED)
      entries.push_back(&field.length_delimited());
    else
      rest.AddField(field);
  }
  std::string others;
  rest.SerializeToString(&others);
  auto page = ksfs_proto::decode<v1::ListDirectoryResponse>(
      std::span(reinterpret_cast<const std::uint8_t*>(others.data()), others.size()));
  // A fault outside the entries fails the whole page, since fields such as these have no single
  // entry to leave out.
  if (!page) return failed(make_status(StatusCode::INTERNAL, page.error().chain()));
  // Keeps the server's order: if the second of three entries is unreadable, the page holds the
  // first and the third.
  for (const std::string* bytes : entries) {
    const auto view = std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
    auto entry = ksfs_proto::decode<v1::Entry>(view);
    if (entry) {
      *page->add_entries() = std::move(*entry);
      continue;
    }
    // The node id, when it is the one readable part (its field, not the bytes at fault).
    google::protobuf::Empty fields_of;
    std::string node;
    // The second parse, again as Empty, checks only the wire format and no text, so it can succeed
    // where decoding the Entry failed. The id is taken as raw bytes, hence the check in loggable.
    if (fields_of.ParseFromString(*bytes)) {
      const auto& unknown = fields_of.GetReflection()->GetUnknownFields(fields_of);
      for (int i = 0; i < unknown.field_count(); ++i)
        if (unknown.field(i).number() == v1::Entry::kNodeIdFieldNumber &&
            unknown.field(i).type() == google::protobuf::UnknownField::TYPE_LENGTH_DELIMITED)
          node = unknown.field(i).length_delimited();
    }
    // The strings behind the c_str() pointers are temporaries that live until the end of this
    // statement, so the calls must stay inside it.
    std::fprintf(stderr,
                 "the file service listed node %s in a form this client cannot read (%s); it is left out\n",
                 loggable(node).c_str(), entry.error().chain().c_str());
    std::fflush(stderr);
  }
  return std::move(*page);
}

Task<Outcome<v1::ListDirectoryResponse>> list_entries(std::shared_ptr<GrpcRemote::Inner> inner,
                                                      v1::ListDirectoryRequest request) {
  // Asks unary for Empty in place of the method's own message, since a strict decode there would
  // lose the page over one entry. The hold gate has its answer before listed_page runs, so a page
  // that fails to decode still counts there as an answered call.
  auto call = unary<v1::ListDirectoryRequest, google::protobuf::Empty>(std::move(inner), std::move(request));
  auto raw = co_await std::move(call);
  if (!raw) co_return failed(std::move(raw.error()));
  co_return listed_page(*raw);
}

}  // namespace

Task<Outcome<v1::ListDirectoryResponse>> GrpcRemote::list_directory(v1::ListDirectoryRequest request) const {
  return list_entries(inner_, std::move(request));
}

namespace {

// A good gRPC status is not yet the result: `committed` turns the reply into the final outcome,
// after the hold gate has heard of the call.
Task<Outcome<v1::CommitResult>> apply_and_take(std::shared_ptr<GrpcRemote::Inner> inner, v1::ApplyEditsRequest request) {
  auto reply = co_await unary(inner, std::move(request));
  if (!reply) co_return failed(std::move(reply).error());
  co_return committed(*reply);
}

Task<Outcome<v1::Repository>> repository_of(std::shared_ptr<GrpcRemote::Inner> inner,
                                            v1::GetRepositoryRequest request) {
  auto reply = co_await unary(inner, std::move(request));
  if (!reply) co_return failed(std::move(reply).error());
  // Without this check a missing repository would come back as a default-constructed message that
  // looks like a real answer.
  if (!reply->has_repository())
    co_return failed(make_status(StatusCode::INTERNAL, "the reply has no repository"));
  co_return reply->repository();
}

// Asks for one repository at a time and keeps the positions: for a, b, c with b not found, the
// result is a, none, c. An empty list gives an empty result without a call.
Task<Outcome<std::vector<std::optional<v1::Repository>>>> probe_all(std::shared_ptr<GrpcRemote::Inner> inner,
                                                                    std::vector<v1::RepositoryRef> repositories) {
  std::vector<std::optional<v1::Repository>> found;
  for (auto& repository : repositories) {
    v1::GetRepositoryRequest request;
    *request.mutable_repository() = std::move(repository);
    auto got = co_await repository_of(inner, std::move(request));
    if (got) {
      found.emplace_back(std::move(*got));
    } else if (got.error().code == StatusCode::NOT_FOUND) {
      found.emplace_back(std::nullopt);
    } else {
      // Any failure other than NOT_FOUND ends the probe and drops what was found, so the caller
      // never takes an unanswered entry for a missing repository.
      co_return failed(std::move(got).error());
    }
  }
  co_return found;
}

}  // namespace

Task<Outcome<v1::CommitResult>> GrpcRemote::apply_edits(v1::ApplyEditsRequest request) const {
  return apply_and_take(inner_, std::move(request));
}

Task<Outcome<v1::Repository>> GrpcRemote::get_repository(v1::GetRepositoryRequest request) const {
  return repository_of(inner_, std::move(request));
}

Task<Outcome<std::vector<std::optional<v1::Repository>>>> GrpcRemote::probe(
    std::vector<v1::RepositoryRef> repositories) const {
  return probe_all(inner_, std::move(repositories));
}

// ---- byte reads ----

namespace {

// Reads the half-open range [start, end) and returns exactly end - start bytes or a failure, never
// a short body. Checks run from the outside in: transport, status, the served range and validator,
// then length.
Task<Outcome<std::vector<std::uint8_t>>> ranged_read(std::shared_ptr<GrpcRemote::Inner> inner, std::string url,
                                                     std::string validator, std::uint64_t start, std::uint64_t end) {
  if (end < start)
    co_return failed(make_status(StatusCode::OUT_OF_RANGE, "bytes " + std::to_string(start) + ".." + std::to_string(end)));
  // Needs no request, and the return keeps `end - 1` below from falling under `start`, or wrapping
  // when both are 0.
  if (end == start) co_return std::vector<std::uint8_t>();
  auto target = resolve_byte_url(inner->origin, url);
  if (!target) co_return failed(std::move(target).error());
  const std::uint64_t wanted = end - start;

  HttpRequest request;
  request.method = HttpRequest::Method::Get;
  request.target = *target;
  // HTTP ranges include their last byte: start 0 and end 10 ask for "bytes=0-9".
  request.headers.emplace_back("range", "bytes=" + std::to_string(start) + "-" + std::to_string(end - 1));
  // Rounds up, so 1500 ms becomes 2 s and a timeout below one second does not become zero.
  request.read_timeout = std::chrono::ceil<std::chrono::seconds>(inner->timeouts.call);
  // Decides both how much body to accept and whether the answer counts. It holds its own copy of
  // the validator because a copy of it travels inside the request. An empty validator accepts any
  // 206; otherwise a missing or different etag fails.
  auto selected = [validator](long status, const HttpHeaders& headers) {
    if (status != 206) return false;
    if (validator.empty()) return true;
    for (const auto& [name, value] : headers)
      if (name == "etag") return value == validator;
    return false;
  };
  request.body_limit = [selected, wanted](long status, const HttpHeaders& headers) -> std::uint64_t {
    // An error body is allowed enough room for `refusal` to read it. A 2xx answer that is not the
    // selected range, such as a 200 with the whole file, gets no room at all.
    if (status < 200 || status > 299) return refusal_body_bytes;
    // One byte more than asked tells a long body from an exact one.
    return selected(status, headers) ? wanted + 1 : 0;
  };
  auto response = co_await inner->http->send(std::move(request));
  if (!response) co_return failed(transport(response.error()));
  if (response->status < 200 || response->status > 299) co_return failed(refusal(*response));
  if (!selected(response->status, response->headers))
    co_return failed(make_status(StatusCode::FAILED_PRECONDITION, "the server did not serve the selected bytes"));
  // With 10 bytes wanted the limit is 11, so a body that is too long arrives as 11 bytes and fails
  // here instead of passing as a cut-off 10.
  if (response->body.size() != wanted)
    co_return failed(make_status(StatusCode::OUT_OF_RANGE, "read " + std::to_string(response->body.size()) +
                                                               " bytes of " + std::to_string(wanted)));
  // Reached only after a complete, checked read; `target` was copied into the request above so
  // that it is still whole here.
  inner->kept->read_ended(*target, inner->http, *inner->runtime);
  co_return std::move(response->body);
}

}  // namespace

Task<Outcome<std::vector<std::uint8_t>>> GrpcRemote::read(std::string url, std::string validator,
                                                          std::uint64_t start, std::uint64_t end) const {
  // The read starts only once held has admission, so even an empty range or a bad URL first passes
  // the gate, and its outcome is reported there.
  return held(inner_, ranged_read(inner_, std::move(url), std::move(validator), start, end));
}

// ---- part uploads ----

namespace {

// An owned copy of what an upload needs from the part message, because the task runs after
// put_part has returned.
struct PartLink {
  std::string upload_url;
  std::map<std::string, std::string> upload_headers;
  // Nanoseconds since the Unix epoch; zero or less means that no expiry is known.
  std::int64_t expires_at_ns = 0;
};

// Sends one part with PUT and sorts the answer into done, expired link or another refusal. The
// shared bytes are not copied, and the request keeps them alive while it is being sent.
Task<Outcome<void>> send_part(std::shared_ptr<GrpcRemote::Inner> inner, PartLink link,
                              std::shared_ptr<const std::vector<std::uint8_t>> bytes,
                              std::chrono::nanoseconds stall_window) {
  auto target = resolve_byte_url(inner->origin, link.upload_url);
  if (!target) co_return failed(std::move(target).error());
  if (auto checked = check_upload_headers(link.upload_headers); !checked) co_return failed(std::move(checked).error());
  // A link that comes with headers of its own is treated as direct, which changes the meaning of
  // 412 and 403 below.
  const bool direct = !link.upload_headers.empty();
  Clock& clock = *inner->clock;

  HttpRequest request;
  request.method = HttpRequest::Method::Put;
  request.target = std::move(*target);
  for (const auto& [name, value] : link.upload_headers) request.headers.emplace_back(name, value);
  request.body = std::move(bytes);
  request.body_limit = [](long, const HttpHeaders&) { return refusal_body_bytes; };
  request.stall_window = stall_window;
  auto response = co_await inner->http->send(std::move(request));
  // Has to come before the general transport case, which would otherwise hide that the connection
  // was open but took no more data.
  if (!response && response.error().stalled)
    co_return failed(make_status(StatusCode::DEADLINE_EXCEEDED, "The connection stopped taking the upload"));
  if (!response) co_return failed(transport(response.error()));
  const long status = response->status;
  if (status >= 200 && status <= 299) co_return Outcome<void>();
  // Counts as done for a direct upload only; without upload headers a 412 falls through to the
  // refusal below.
  if (direct && status == 412) co_return Outcome<void>();
  if (direct && status == 403) {
    const auto now = clock.system_now().time_since_epoch();
    const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    // The local clock tells the two cases apart: a 403 at or after the expiry is an expired link,
    // an earlier one or one with no known expiry is a plain refusal.
    if (link.expires_at_ns > 0 && now_ns > 0 && now_ns >= link.expires_at_ns) co_return failed(expired_link());
    co_return failed(refused_direct());
  }
  Status refused = refusal(*response);
  // Covers what the direct cases left over, where the answer itself has to say whether the link
  // has expired.
  if (link_expired(refused)) co_return failed(expired_link());
  co_return failed(std::move(refused));
}

}  // namespace

Task<Outcome<void>> GrpcRemote::put_part(const v1::PartUpload& part,
                                         std::shared_ptr<const std::vector<std::uint8_t>> bytes) const {
  // Copies the link before returning, since this is a plain function and `part` is only borrowed;
  // the caller may drop it while the task still waits.
  PartLink link{part.upload_url(), {part.upload_headers().begin(), part.upload_headers().end()}, part.expires_at_ns()};
  return held(inner_, send_part(inner_, std::move(link), std::move(bytes), inner_->timeouts.call));
}

// ---- the repository watch ----

namespace {

// Moves batches from the stream to the channel until the stream ends, falls silent or loses its
// consumer, and closes the channel on each of these ways out. A failure goes in as the last item;
// a stream that ends with OK just closes.
Task<> read_watch(std::shared_ptr<ksfs_proto::AsyncStream> stream, std::chrono::nanoseconds silence, Hold hold,
                  std::shared_ptr<kest::async::Channel<WatchItem>> channel) {
  while (true) {
    v1::WatchRepositoryResponse batch;
    // The silence limit covers one read and starts anew with each message; time spent waiting for
    // the consumer in `send` does not count.
    auto next = co_await kest::async::with_timeout(silence, stream->read(batch));
    if (!next) {
      // Only a timeout is told to the consumer; any other error from the wait ends the loop
      // without an item.
      if (kest::async::is_timed_out(next.error()))
        (void)co_await channel->send(WatchItem(make_status(StatusCode::UNAVAILABLE, "the watch went silent")));
      break;
    }
    if (*next == ksfs_proto::AsyncStream::Next::Message) {
      // A false result means that the channel no longer takes items, so reading on would serve
      // nobody.
      if (!co_await channel->send(WatchItem(std::move(batch)))) break;
      continue;
    }
    // The consumer went and cancelled the call: nothing more to tell.
    if (channel->closed()) break;
    Status status = from_call(stream->status());
    if (status.code != StatusCode::OK) {
      // Reported without a ticket, because open_watch already used the one from admission when the
      // stream opened. It has to come before the status is moved into the item.
      hold.answered(std::nullopt, &status);
      (void)co_await channel->send(WatchItem(std::move(status)));
    }
    break;
  }
  // Lets go of the stream before the consumer sees the channel close; the canceller in Watch then
  // finds nothing left to cancel.
  stream.reset();
  channel->close();
}

Task<Outcome<Watch>> open_watch(std::shared_ptr<GrpcRemote::Inner> inner, v1::WatchRepositoryRequest request) {
  const Admission admission = inner->hold.admit(inner->timeouts.call);
  if (auto* stopped = std::get_if<Stopped>(&admission)) co_return failed(stopped->status);
  auto executor = co_await asio::this_coro::executor;
  // No timeout in the options: a watch is meant to stay open, and a deadline there would end it.
  // Only the wait for its headers below is limited.
  auto stream = std::make_shared<ksfs_proto::AsyncStream>(inner->caller().stream_async(
      ksfs_proto::method_of<v1::WatchRepositoryRequest>(), request,
      ksfs_proto::CallOptions{.metadata = inner->native->headers()}, executor));
  // Two layers: the outer result fails when the wait does not finish, and the inner value is false
  // when the call ended before its headers came, in which case its status says why.
  auto opened = co_await kest::async::with_timeout(inner->timeouts.call, stream->headers());
  std::optional<Status> failure;
  if (!opened)
    failure = make_status(StatusCode::DEADLINE_EXCEEDED, "the watch did not open");
  else if (!*opened)
    failure = from_call(stream->status());
  // Must run before the next line moves the failure out, since the gate is handed a pointer to it.
  inner->hold.answered(ticket_of(admission), failure ? &*failure : nullptr);
  if (failure) co_return failed(std::move(*failure));
  // Room for one item, so a slow consumer holds the reader back and batches do not pile up in
  // memory.
  auto channel = std::make_shared<kest::async::Channel<WatchItem>>(1);
  // Taken before `stream` is moved away. Being weak, it lets the reader's end release the stream
  // even while the caller still holds the Watch.
  std::weak_ptr<ksfs_proto::AsyncStream> cancelled = stream;
  // Runs on its own from here. The reader gets a copy of the hold gate and the channel, and the
  // caller meets it only through the Watch.
  inner->runtime->spawn(read_watch(std::move(stream), inner->timeouts.silence, inner->hold, channel));
  co_return Watch(std::move(channel), [cancelled] {
    if (auto open = cancelled.lock()) open->cancel();
  });
}

}  // namespace

Task<Outcome<Watch>> GrpcRemote::watch(v1::WatchRepositoryRequest request) const {
  return open_watch(inner_, std::move(request));
}

}  // namespace ksfs_mount::remote::grpc
