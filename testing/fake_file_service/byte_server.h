// A small HTTP/1.1 byte server on 127.0.0.1 standing in for object storage behind byte
// URLs: range GETs with ETags, HEAD, and PUT of upload parts, with faults a test picks
// per path (a whole 200 body for a range, a wrong ETag, a short body, a stalled
// transfer, 403 and 412). Thread-safe; one thread per connection, keep-alive honoured.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error/error.h"
#include "base/files/fd.h"

namespace fake_file_service {

enum class Fault {
  None,
  WholeBody,           // a range GET is answered 200 with the whole object
  WrongEtag,           // the ETag sent is not the object's
  ShortBody,           // the body ends early and the connection closes
  Stall,               // GET: half the body, then nothing; PUT: the body is not read
  Forbidden,           // 403
  Refused,             // 403 with storage's XML error body: a link storage no longer serves
  PreconditionFailed,  // 412
};

// What a path serves when the server holds no object of its own for it: the bytes
// (shared, never changed) and their ETag.
struct ByteObject {
  std::shared_ptr<const std::string> bytes;
  std::string etag;
};

// The answer to a PUT that a backing took: the HTTP status, the ETag on success and a
// JSON {code, message} body on refusal.
struct PutOutcome {
  int http_status = 200;
  std::string etag;
  std::string body;
};

// Objects and uploads kept elsewhere (the stateful fake's storage), asked about every
// path the server holds no object of its own for. Called from connection threads.
class Backing {
 public:
  virtual ~Backing() = default;
  virtual std::optional<ByteObject> object(std::string_view path) = 0;
  // Takes the PUT of `path` (query without "?", lower-case header names), or nullopt
  // to leave it to the server.
  virtual std::optional<PutOutcome> put(std::string_view path, std::string_view query,
                                        const std::map<std::string, std::string>& headers, std::string bytes) = 0;
};

// One request as the server read it (header names lower case).
struct ByteRequest {
  std::string method;
  std::string target;  // path with its query
  std::map<std::string, std::string> headers;
  std::vector<std::uint8_t> body;
};

class ByteServer {
 public:
  static kest::Result<std::unique_ptr<ByteServer>> start();
  ~ByteServer();
  ByteServer(const ByteServer&) = delete;
  ByteServer& operator=(const ByteServer&) = delete;

  // "http://127.0.0.1:<port>"
  std::string origin() const;
  // origin() followed by `path` (which starts with "/" and may carry a query).
  std::string url(std::string_view path) const;

  // Paths without an object of their own are served by `backing`.
  void set_backing(std::shared_ptr<Backing> backing);
  // Serves a connection accepted elsewhere (the API port's HTTP/1.1 connections).
  void adopt(kest::files::Fd connection);

  // The object that GET and HEAD on `path` serve (the query is not part of the path).
  void put(const std::string& path, std::vector<std::uint8_t> bytes);
  // The bytes stored at `path`, put by a test or by a client's PUT.
  std::optional<std::vector<std::uint8_t>> object(const std::string& path) const;
  // The ETag served for these bytes: a quoted 32-digit prefix of their SHA-256.
  static std::string etag_of(std::span<const std::uint8_t> bytes);

  // The next `times` requests on `path` meet `fault`.
  void fault(const std::string& path, Fault fault, std::size_t times = 1);
  // Ends every stall: stalled transfers close their connection.
  void release_stalls();

  std::vector<ByteRequest> requests() const;
  // Connections served so far, accepted here or adopted.
  std::size_t connections() const;
  bool wait_for_requests(std::size_t count, std::chrono::nanoseconds wait) const;

 private:
  ByteServer() = default;
  void accept_loop();
  void serve(int id, kest::files::Fd connection);
  // Answers one request; false when the connection must close afterwards.
  bool answer(int fd, ByteRequest& request, std::string& pending);
  Fault take_fault(const std::string& path);
  void stall();

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::string, std::vector<std::uint8_t>> objects_;
  std::shared_ptr<Backing> backing_;
  std::map<std::string, std::pair<Fault, std::size_t>> faults_;
  std::vector<ByteRequest> requests_;
  std::map<int, int> open_;  // connection id to descriptor, for shutting them down
  int next_id_ = 0;
  bool stopping_ = false;
  std::uint64_t stall_generation_ = 0;

  kest::files::Fd listener_;
  int port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> connections_;
};

}  // namespace fake_file_service
