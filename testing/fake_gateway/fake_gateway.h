// A scriptable stand-in for the compute gateway: a real gRPC server of
// kest.compute.v1.NodeGatewayService on 127.0.0.1 (through the generic callback
// service, so that any bytes can be sent and every byte is seen). It records each call
// with its metadata and every message in order, and answers each call from the script
// the test gave for that method: headers, messages, waits for the node, silences and a
// final status with trailing metadata. Thread-safe; tests script it and read its
// record from any thread while calls run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>

#include "base/error/error.h"

namespace fake_gateway {

using Metadata = std::multimap<std::string, std::string>;

// One step of a call's script.
struct Step {
  enum class Kind { Headers, Send, AwaitMessages, AwaitHalfClose, Sleep, Silence, Finish };
  Kind kind = Kind::Finish;
  std::string bytes;                           // Send
  size_t count = 0;                            // AwaitMessages
  std::chrono::milliseconds duration{0};       // Sleep; the longest wait of the Await steps
  grpc::StatusCode code = grpc::StatusCode::OK;  // Finish
  std::string message;                         // Finish
  Metadata trailers;                           // Finish

  // Sends the response headers now (a Send sends them first when not yet sent).
  static Step headers();
  // Sends one message: the message's deterministic encoding, or raw bytes.
  static Step send(const google::protobuf::Message& message);
  static Step send_bytes(std::string bytes);
  // Waits until the call has received `count` messages in all (at most `limit`).
  static Step await_messages(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits until the node ended its request stream (at most `limit`).
  static Step await_half_close(std::chrono::milliseconds limit = std::chrono::seconds(10));
  static Step sleep(std::chrono::milliseconds duration);
  // Says nothing more until the node cancels (or the server stops).
  static Step silence();
  // Ends the call; without a Finish the script ends as Finish(OK).
  static Step finish(grpc::StatusCode code = grpc::StatusCode::OK, std::string message = {}, Metadata trailers = {});
  // UNAVAILABLE with "retry-after".
  static Step retry_after(std::chrono::seconds wait, std::string message = "try later");
  // A refusal with "x-kest-error-code".
  static Step refuse(grpc::StatusCode code, std::string error_code, std::string message = "refused");
};

using Script = std::vector<Step>;

// Answers to what the node sends, computed as it arrives: given the raw bytes of each
// received message, the raw messages to send back at once.
using Responder = std::function<std::vector<std::string>(std::string_view request)>;

// One call as the server saw it.
struct RecordedCall {
  std::string method;  // the full path, "/kest.compute.v1.NodeGatewayService/Connect"
  Metadata metadata;   // the client's metadata (keys lower case)
  std::optional<std::chrono::milliseconds> deadline;  // what was left of the call's deadline on arrival
  std::vector<std::string> messages;                  // every message, raw, in order
  bool half_closed = false;
  bool cancelled = false;
  bool finished = false;
};

class FakeGateway {
 public:
  static kest::Result<std::unique_ptr<FakeGateway>> start();
  ~FakeGateway();
  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;

  // "http://127.0.0.1:<port>"
  std::string url() const;
  uint16_t port() const { return port_; }

  // Scripts for the calls of a method ("Connect", "Output", "Drive", "Transfer"): the
  // first call takes the first script, and so on; the last one serves every later
  // call. A method without a script is answered UNIMPLEMENTED.
  void script(std::string_view method, std::vector<Script> scripts);
  // A responder for every call of the method, beside its script. It is called on gRPC's
  // threads until the fake is gone, so what it refers to must outlive the fake.
  void respond(std::string_view method, Responder responder);
  // Sends a message at once on every open call of the method (as its script allows
  // sending: during waits and silences).
  void push(std::string_view method, std::string bytes);

  // A snapshot of every call so far, in arrival order.
  std::vector<RecordedCall> calls() const;
  std::vector<RecordedCall> calls(std::string_view method) const;
  // Waits until `predicate` holds for the record (at most `limit`); false if it never did.
  bool wait_for(const std::function<bool(const std::vector<RecordedCall>&)>& predicate,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  struct Shared;

 private:
  FakeGateway() = default;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<grpc::CallbackGenericService> service_;
  std::unique_ptr<grpc::Server> server_;
  uint16_t port_ = 0;
};

}  // namespace fake_gateway
