// A scriptable stand-in for the remote file service: a real gRPC server on 127.0.0.1
// that serves every "/api/..." path (any path at all) through the generic callback
// service, records each request's raw bytes and metadata, and answers from a script of
// steps per path: headers, messages, silences and a final status. Thread-safe; tests
// script it and read its record from any thread while calls run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server.h>
#include <grpcpp/support/status.h>

#include "base/error/error.h"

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

// One request as the service received it.
struct Recorded {
  std::string path;                 // "/api/kest.ksfs.v1.FileService/Stat"
  std::vector<std::uint8_t> body;   // the request message's bytes, as sent
  std::multimap<std::string, std::string> metadata;  // client metadata, keys lower case
  std::optional<std::chrono::system_clock::time_point> deadline;

  std::optional<std::string> header(const std::string& key) const;
};

class FakeFileService {
 public:
  // Starts the server on 127.0.0.1 with a free port.
  static kest::Result<std::unique_ptr<FakeFileService>> start();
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

  // The script for a call on `path`: the next queued one, the standing one, or an
  // UNIMPLEMENTED answer naming the path.
  Script take(const std::string& path);
  void record(Recorded request);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::string, std::deque<Script>> queued_;
  std::map<std::string, Script> standing_;
  std::vector<Recorded> requests_;
  std::size_t cancels_ = 0;
  bool stopping_ = false;
  std::vector<std::unique_ptr<Call>> calls_;

  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace fake_file_service
