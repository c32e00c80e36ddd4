// NodeGatewayServiceClient: the node's client of the gateway's NodeGatewayService.
// One client per gateway connection; copies share the channel and may call from any
// thread at once. Calls return the gateway's answer or a GatewayStatus; every wait
// takes a timeout, so callers (or the runtime's blocking pool) never block unbounded.
// A call the channel cannot take (its connection failed) ends UNKNOWN "Service was not
// ready: " and the stack's reason, with nothing sent.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <grpcpp/grpcpp.h>

#include "base/error/error.h"
#include "compute/request_queue.h"
#include "kest/compute/v1/gateway.pb.h"

namespace ksd::compute {

namespace v1 = kest::compute::v1;

inline constexpr std::string_view kUserAgent = "ksd/0.1.0";
inline constexpr std::string_view kClientVersion = "ksd:0.1.0+401";
inline constexpr size_t kMaxMessageBytes = 4194304;
inline constexpr size_t kConnectQueueCapacity = 8;
inline constexpr size_t kOutputQueueCapacity = 16;
// How long the channel may take to connect.
inline constexpr std::chrono::milliseconds kConnectLimit{5000};

inline constexpr std::string_view kConnectPath = "/kest.compute.v1.NodeGatewayService/Connect";
inline constexpr std::string_view kOutputPath = "/kest.compute.v1.NodeGatewayService/Output";
inline constexpr std::string_view kDrivePath = "/kest.compute.v1.NodeGatewayService/Drive";
inline constexpr std::string_view kTransferPath = "/kest.compute.v1.NodeGatewayService/Transfer";

using Metadata = std::multimap<std::string, std::string>;

// A call's outcome as a gRPC status, with the metadata that came with it.
struct GatewayStatus {
  grpc::StatusCode code = grpc::StatusCode::UNKNOWN;
  std::string message;
  Metadata metadata;

  // The first value of `key` ("x-kest-error-code", "retry-after"), if any.
  std::optional<std::string> metadata_value(std::string_view key) const;
  // "CODE_NAME: message" for logs and errors; metadata is never included.
  std::string describe() const;
  kest::Error to_error() const { return kest::Error(describe()); }
};

// The canonical upper-case name of a status code ("UNAVAILABLE").
std::string_view status_code_name(grpc::StatusCode code);

template <class T>
using CallResult = kest::expected<T, GatewayStatus>;

// True iff `value` may travel as a metadata value: no byte below 0x20 but the tab, and
// no 0x7F.
bool valid_metadata_value(std::string_view value);

// What the caller adds to every request. The credential is kept out of logs and texts.
class RequestMetadata {
 public:
  // "authorization: Bearer <credential>"; InvalidArgument "invalid credential" when the
  // credential could not travel as a metadata value.
  static CallResult<RequestMetadata> bearer(std::string_view credential);
  const std::string& authorization() const { return authorization_; }

 private:
  std::string authorization_;
};

struct ChannelConfig {
  // "https://host[:port]", or "http://host[:port]" on a loopback host.
  std::string gateway_url;
  // Plain HTTP to a host that is not loopback (the development control service, which
  // the configuration alone recognises).
  bool allow_plain_http = false;
  // The system's trusted roots, for TLS.
  std::string root_certificates_path = "/etc/ssl/certs/ca-certificates.crt";
};

// One received Connect event.
struct ConnectEvent {
  enum class Kind { Message, End, Status, TimedOut };
  Kind kind = Kind::TimedOut;
  v1::ConnectResponse message;  // with Message
  GatewayStatus status;         // with Status
};

// An open Connect call. Dropping it cancels the call.
class ConnectCall {
 public:
  struct State;
  explicit ConnectCall(std::shared_ptr<State> state);
  ~ConnectCall();
  ConnectCall(const ConnectCall&) = delete;
  ConnectCall& operator=(const ConnectCall&) = delete;

  // Waits up to `timeout` for the response headers: the headers, the call's status
  // when it ended first, or nullopt when the time passed.
  std::optional<CallResult<Metadata>> wait_for_headers(std::chrono::steady_clock::duration timeout);
  // The next message, the clean end of the stream, the call's status, or TimedOut.
  ConnectEvent read(std::chrono::steady_clock::duration timeout);
  // Cancels the call; reads then end with its status.
  void cancel();

 private:
  std::shared_ptr<State> state_;
};

// An open Output call. Dropping it cancels the call.
class OutputCall {
 public:
  struct State;
  explicit OutputCall(std::shared_ptr<State> state);
  ~OutputCall();
  OutputCall(const OutputCall&) = delete;
  OutputCall& operator=(const OutputCall&) = delete;

  // The response once the node's stream has ended (all senders gone) and the gateway
  // answered; nullopt when `timeout` passed first.
  std::optional<CallResult<v1::OutputResponse>> finish(std::chrono::steady_clock::duration timeout);
  void cancel();

 private:
  std::shared_ptr<State> state_;
};

// Ends a unary call from another thread: cancel() cancels the call in flight (it then
// ends CANCELLED) or, before it starts, the call that attaches next.
class CallCancel {
 public:
  void cancel();
  void attach(grpc::ClientContext* context);

 private:
  std::mutex mutex_;
  grpc::ClientContext* context_ = nullptr;
  bool cancelled_ = false;
};

class NodeGatewayServiceClient {
 public:
  static kest::Result<NodeGatewayServiceClient> create(const ChannelConfig& config);

  // Connects the channel and waits until it is ready, at most `limit`; fails when it
  // cannot connect or does not within the limit. Blocks: call it on the blocking pool.
  kest::Result<> wait_connected(std::chrono::milliseconds limit = kConnectLimit);

  // Opens Connect; messages are taken from `requests` in order (put the hello into it
  // first) and the request stream ends when its last sender is gone.
  std::unique_ptr<ConnectCall> connect(const RequestMetadata& metadata, QueueReceiver<v1::ConnectRequest> requests);
  // Opens Output, fed from `requests` like connect().
  std::unique_ptr<OutputCall> output(const RequestMetadata& metadata, QueueReceiver<v1::OutputRequest> requests);
  // Drive with a deadline that travels as "grpc-timeout".
  CallResult<v1::DriveResponse> drive(const RequestMetadata& metadata, std::chrono::milliseconds deadline,
                                      const v1::DriveRequest& request);
  // Transfer; the call is cancelled (DEADLINE_EXCEEDED) when `limit` passes, or
  // (CANCELLED) when `cancel` is.
  CallResult<v1::TransferResponse> transfer(const RequestMetadata& metadata, const v1::TransferRequest& request,
                                            std::chrono::milliseconds limit, CallCancel* cancel = nullptr);

  struct Shared;

 private:
  explicit NodeGatewayServiceClient(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace ksd::compute
