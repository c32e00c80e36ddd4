// The asynchronous forms of the call helper: a unary call and a server stream whose
// completions resume the awaiting task on its own executor, so no thread waits for the
// service. Every gRPC object lives in shared state whose last reference is dropped on
// the runtime, never inside a gRPC callback. A unary task may be awaited from any task;
// an AsyncStream belongs to one task at a time.
#pragma once

#include <memory>

#include <google/protobuf/message.h>
#include <grpcpp/channel.h>

#include "base/async/task.h"
#include "ksfs_proto/caller.h"
#include "ksfs_proto/methods.h"

namespace ksfs_proto {

// One unary call, as Caller::unary but awaited. Cancelling the task cancels the RPC
// (the task then ends with CANCELLED "the call was abandoned"). The request is encoded
// before the first suspension; `reply` must outlive the task.
kest::async::Task<CallStatus> unary_async(std::shared_ptr<grpc::Channel> channel, std::string api_prefix,
                                          const Method& method, const google::protobuf::Message& request,
                                          google::protobuf::Message& reply, CallOptions options);

// One open server stream read by awaiting. Dropping it cancels the call.
class AsyncStream {
 public:
  enum class Next { Message, End };
  struct Reactor;

  ~AsyncStream();
  AsyncStream(AsyncStream&&) = default;
  AsyncStream& operator=(AsyncStream&&) = delete;

  // Waits for the service's response headers: true once they came, false when the
  // stream ended without them (status() then says how). Cancelling the wait leaves the
  // stream as it was.
  kest::async::Task<bool> headers();
  // The next message into `reply`, or End (status() says how the stream ended; a message
  // over the service's limit ends it with RESOURCE_EXHAUSTED, one that fails to decode
  // with INTERNAL). Cancelling the wait fails it with a cancelled error and keeps the
  // outstanding read for the next call.
  kest::async::Task<kest::Result<Next>> read(google::protobuf::Message& reply);
  // Cancels the call; a read then ends the stream.
  void cancel();
  // Meaningful once read() returned End or headers() returned false.
  const CallStatus& status() const;

 private:
  friend AsyncStream open_stream(std::shared_ptr<grpc::Channel>, const std::string&, const Method&,
                                 const google::protobuf::Message&, const CallOptions&, kest::async::Executor);
  explicit AsyncStream(std::shared_ptr<Reactor> reactor) : reactor_(std::move(reactor)) {}
  std::shared_ptr<Reactor> reactor_;
};

// The calls of this process whose gRPC state still exists: a call counts from its start
// until its last reference went on its executor, after the service's completion. A
// runtime that started calls outlives them: its owner waits for this to fall first.
size_t calls_in_flight();

// Opens a server-streaming call and sends its one request; completions resume on
// `executor` (the opening task's).
AsyncStream open_stream(std::shared_ptr<grpc::Channel> channel, const std::string& api_prefix, const Method& method,
                        const google::protobuf::Message& request, const CallOptions& options,
                        kest::async::Executor executor);

}  // namespace ksfs_proto
