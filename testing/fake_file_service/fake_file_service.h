// A stand-in for the remote file service: a real gRPC server on 127.0.0.1 that serves
// every path through the generic callback service and records each request's raw bytes
// and metadata (the "authorization" value only as its SHA-256). A path with a script
// answers from it: headers, messages, silences and a final status. Started with a
// Model, every other "/api/<method path>" is answered from the model's state: the
// bearer token is checked, per-method faults apply, WatchRepository streams events and
// heartbeats, and the same port serves the model's byte URLs over HTTP/1.1 (told apart
// from gRPC by the HTTP/2 preface) beside a ByteServer for direct storage links.
// Thread-safe; tests script it, inject faults and read its record from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server.h>
#include <grpcpp/support/status.h>

#include "base/error/error.h"
#include "byte_server.h"
#include "model.h"

namespace fake_file_service {

using Metadata = std::vector<std::pair<std::string, std::string>>;

// One step of a scripted answer.
struct Step {
  enum class Kind { Headers, Message, Silence, End };
  Kind kind = Kind::End;
  Metadata metadata;                 // Headers: initial metadata; End: trailing metadata
  std::vector<std::uint8_t> body;    // Message: the serialized message
  std::chrono::nanoseconds wait{0};  // Silence: how long nothing is sent (ends early on cancel)
  grpc::StatusCode code = grpc::StatusCode::OK;  // End
  std::string message;                           // End

  static Step headers(Metadata metadata = {});
  static Step reply(const google::protobuf::Message& message);
  static Step raw(std::vector<std::uint8_t> body);
  static Step silence(std::chrono::nanoseconds wait);
  static Step end(grpc::StatusCode code = grpc::StatusCode::OK, std::string message = {}, Metadata trailing = {});
};

using Script = std::vector<Step>;

// A unary answer: `message` after `delay`.
Script reply(const google::protobuf::Message& message, std::chrono::nanoseconds delay = {});
// A failed answer after `delay`, with the "retry-after" and "x-kest-error-code" trailers
// when given.
Script failure(grpc::StatusCode code, std::string message, std::optional<std::string> retry_after = {},
               std::optional<std::string> error_code = {}, std::chrono::nanoseconds delay = {});

// One injected fault of a stateful method, taken by the next `times` calls of it. The
// steps run in this order: wait `delay`; stay silent (no answer, headers first when
// `headers`) until the client gives up; fail with `code` before applying; or, with
// `apply`, apply the call and answer with `code` instead (the answer is lost).
struct MethodFault {
  std::chrono::nanoseconds delay{0};
  bool silence = false;
  bool headers = false;
  std::optional<grpc::StatusCode> code;
  std::string message;
  Metadata trailing;  // the status's metadata ("retry-after", "x-kest-error-code", ...)
  bool apply = false;
  // An ApplyEdits applied and answered with its last created node id left out.
  bool short_created = false;
  std::size_t times = 1;
};

struct Options {
  // The state behind every path without a script; none: the scripted fake alone.
  std::shared_ptr<Model> model;
  // When not empty, stateful calls must carry "authorization: Bearer <token>".
  std::string token;
  // Longest quiet time on a watch before an empty heartbeat message.
  std::chrono::nanoseconds heartbeat = std::chrono::seconds(10);
  // Most events in one watch message.
  std::size_t watch_batch = 100;
  // A point at which the service stops answering, once, for crash tests:
  // "after-freeze" (the first ApplyEdits is answered UNAVAILABLE with retry-after 60),
  // "received" (it is held unapplied), "applied" (applied, its answer held), "begun"
  // (the first BeginUploads applied, its answer held). "applied-expire-send" and
  // "applied-expire-all" are "applied", and "received-expire-all" is "received", after
  // which the request's retry scope is expired for changing requests, or for those and
  // GetRequestResult. "reconcile" is "applied-expire-all" and then also holds the next
  // ResolvePath of the empty path (the pin a reconciliation starts with). Reaching a
  // hold creates `crash_file`; a held call waits until its client is gone. Empty: none.
  std::string crash;
  std::filesystem::path crash_file;
};

// One request as the service received it.
struct Recorded {
  std::string path;                 // "/api/kest.ksfs.v1.FileService/Stat"
  std::vector<std::uint8_t> body;   // the request message's bytes, as sent
  // Client metadata, keys lower case; "authorization" is kept only as its digest.
  std::multimap<std::string, std::string> metadata;
  std::string authorization_sha256;  // hex SHA-256 of the "authorization" value; empty when none
  std::optional<std::chrono::system_clock::time_point> deadline;

  std::optional<std::string> header(const std::string& key) const;
};

class FakeFileService {
 public:
  // Starts the server on 127.0.0.1 with a free port.
  static kest::Result<std::unique_ptr<FakeFileService>> start();
  // Starts the stateful service; with a model the port also serves byte URLs.
  static kest::Result<std::unique_ptr<FakeFileService>> start(Options options);
  ~FakeFileService();
  FakeFileService(const FakeFileService&) = delete;
  FakeFileService& operator=(const FakeFileService&) = delete;

  // "127.0.0.1:<port>", the channel target.
  std::string target() const;
  // "http://127.0.0.1:<port>", the API origin.
  std::string origin() const;

  // Queues a script for the next call on `path`; calls take queued scripts in order.
  void script(const std::string& path, Script script);
  // The script used for calls on `path` once its queue is empty.
  void script_always(const std::string& path, Script script);

  // The model behind stateful answers (null for the scripted fake).
  const std::shared_ptr<Model>& model() const { return options_.model; }
  // The storage server that direct links name (null for the scripted fake).
  ByteServer* storage() const { return storage_.get(); }
  // Queues a fault for the next calls of `method` ("ApplyEdits" or its full path).
  void fault(const std::string& method, MethodFault fault);
  // Drops every queued fault.
  void clear_faults();
  // Changes the token stateful calls must carry.
  void set_token(std::string token);

  // Every request received so far, in arrival order.
  std::vector<Recorded> requests() const;
  // Waits at most `wait` until at least `count` requests arrived; true if they did.
  bool wait_for_requests(std::size_t count, std::chrono::nanoseconds wait) const;
  // Waits at most `wait` until `count` calls were cancelled by their clients.
  bool wait_for_cancels(std::size_t count, std::chrono::nanoseconds wait) const;

 private:
  class Service;
  class Call;
  FakeFileService() = default;

  // The script for a call on `path`: the next queued one, the standing one, none when
  // the model answers, or an UNIMPLEMENTED answer naming the path.
  std::optional<Script> take(const std::string& path);
  std::optional<MethodFault> take_fault(const std::string& path);
  // Whether a fault waits for the method of `path`.
  bool faulted(const std::string& path) const;
  bool authorized(const Recorded& request) const;
  void record(Recorded request);
  void accept_loop();
  void sort(kest::files::Fd connection);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::string, std::deque<Script>> queued_;
  std::map<std::string, Script> standing_;
  std::vector<Recorded> requests_;
  std::size_t cancels_ = 0;
  bool stopping_ = false;
  std::atomic<bool> crashed_{false};
  std::atomic<bool> pin_held_{false};
  std::vector<std::unique_ptr<Call>> calls_;
  std::map<std::string, std::deque<MethodFault>> faults_;

  Options options_;
  std::string token_sha256_;
  std::unique_ptr<ByteServer> storage_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  kest::files::Fd listener_;
  std::thread acceptor_;
  std::vector<std::thread> sorters_;
  int port_ = 0;
};

}  // namespace fake_file_service
