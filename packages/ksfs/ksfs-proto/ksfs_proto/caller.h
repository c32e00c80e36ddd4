// The generic call helper of the file protocol: sends serialized protobuf requests on
// "<api prefix><method path>" over a shared gRPC channel with per-call metadata and a
// deadline, enforces the per-service reply limits, and decodes replies strictly.
// A Caller is immutable and may be used from any number of threads at once; a Stream
// belongs to one thread at a time.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/status.h>

#include "base/async/task.h"
#include "ksfs_proto/methods.h"

namespace ksfs_proto {

// Request metadata in the order it is attached; keys are lower case.
using Metadata = std::vector<std::pair<std::string, std::string>>;
// Metadata as a peer sent it.
using ReceivedMetadata = std::multimap<std::string, std::string>;

// The deadline of a unary call when the options give none.
inline constexpr std::chrono::seconds default_call_timeout{45};

struct CallOptions {
  Metadata metadata;
  // The call's deadline, sent as the gRPC timeout. Unary calls without one use
  // default_call_timeout; a stream without one has no deadline (its reads are bounded).
  std::optional<std::chrono::nanoseconds> timeout;
};

// How a call ended: the gRPC status (the service's own, unchanged, or one of the
// stack's or this helper's) with the metadata the service sent.
struct CallStatus {
  grpc::Status status;
  ReceivedMetadata initial_metadata;
  ReceivedMetadata trailing_metadata;

  bool ok() const { return status.ok(); }
  // The first trailing (else initial) value of `key`, if any.
  std::optional<std::string> metadata(const std::string& key) const;
};

// Channel arguments for the shared channel: a receive limit as large as the largest
// service limit (the helper enforces the smaller ones per service).
grpc::ChannelArguments channel_arguments();

// A lazily connecting channel to `target` ("127.0.0.1:port" or a host name) with
// channel_arguments() added to `arguments`.
std::shared_ptr<grpc::Channel> make_channel(const std::string& target,
                                            std::shared_ptr<grpc::ChannelCredentials> credentials,
                                            grpc::ChannelArguments arguments = {});

class Stream;
class AsyncStream;

class Caller {
 public:
  // `api_prefix` is the path of "<origin>/api", normally "/api".
  Caller(std::shared_ptr<grpc::Channel> channel, std::string api_prefix);

  // One unary call. On success `reply` holds the decoded answer; a reply over the
  // service's limit is OUT_OF_RANGE, one that fails to decode INTERNAL naming the
  // message and field, and no answer within the deadline CANCELLED "Timeout expired".
  CallStatus unary(const Method& method, const google::protobuf::Message& request,
                   google::protobuf::Message& reply, const CallOptions& options) const;

  // Opens a server-streaming call and sends its one request.
  std::unique_ptr<Stream> stream(const Method& method, const google::protobuf::Message& request,
                                 const CallOptions& options) const;

  // The same unary call awaited on the runtime (see async_call.h); an over-limit reply
  // is RESOURCE_EXHAUSTED here. `reply` must outlive the task.
  kest::async::Task<CallStatus> unary_async(const Method& method, const google::protobuf::Message& request,
                                            google::protobuf::Message& reply, CallOptions options) const;

  // Opens a server stream read by awaiting; its completions resume on `executor`.
  AsyncStream stream_async(const Method& method, const google::protobuf::Message& request,
                           const CallOptions& options, kest::async::Executor executor) const;

  const std::string& api_prefix() const { return api_prefix_; }
  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::string api_prefix_;
};

// One open server stream. Every wait takes a bound; dropping the stream cancels it.
class Stream {
 public:
  enum class Next { Message, End, Timeout };

  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Waits at most `wait` for the service's response headers; true once they came.
  // False when the wait ran out or the stream ended without them.
  bool await_headers(std::chrono::nanoseconds wait);
  const ReceivedMetadata& initial_metadata() const { return result_.initial_metadata; }

  // Waits at most `wait` for the next message. Message: `reply` holds it. End: the
  // stream is over and status() says how (a message over the limit or one that fails
  // to decode ends it with OUT_OF_RANGE or INTERNAL). Timeout: nothing came in time;
  // the stream stays open and a later read goes on waiting for the same message.
  Next read(google::protobuf::Message& reply, std::chrono::nanoseconds wait);

  // Cancels the call; a read after it ends the stream.
  void cancel();

  // The final status; meaningful once read() returned End.
  const CallStatus& status() const { return result_; }

 private:
  friend class Caller;
  enum Tag : std::intptr_t { Start = 1, Write, Headers, Read, Finish };

  Stream(std::shared_ptr<grpc::Channel> channel, const Method& method);
  // Handles completions until `tag` completes or the wait runs out; returns whether the
  // tag completed and its ok flag.
  std::optional<bool> pump(Tag tag, std::chrono::steady_clock::time_point until);
  void handle(Tag tag, bool ok);
  void finish_now(std::chrono::steady_clock::time_point until);
  void end_with(grpc::Status status);

  Method method_;
  grpc::ClientContext context_;
  grpc::CompletionQueue queue_;
  grpc::GenericStub stub_;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> call_;
  std::set<Tag> outstanding_;
  std::map<Tag, bool> completed_;
  grpc::ByteBuffer incoming_;
  grpc::ByteBuffer outgoing_;
  bool headers_ = false;
  bool ended_ = false;
  grpc::Status finish_status_;
  CallStatus result_;
  std::optional<std::chrono::system_clock::time_point> deadline_;
};

}  // namespace ksfs_proto
