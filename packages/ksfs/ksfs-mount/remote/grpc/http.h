// Http: the client's byte transfers over a few libcurl multi handles (engines) driven
// from the runtime: each engine's sockets and curl timer are waited on by Asio and acted
// on under a lock of its own, so no thread waits for a transfer and parallel transfers
// are received on as many threads. A transfer starts on the thread that sends it, with
// no hand-off to the runtime before its request goes out. A new transfer goes to the
// engine with the fewest under way (the first of those), so a lone caller keeps reusing
// one engine's connections.
// Idle connections stay pooled for 90 s in their engine, 16 at most; redirects are not
// followed, no Referer is sent, TLS is always verified against the system trust store.
// Thread-safe; share it by shared_ptr.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/async/clock.h"
#include "base/async/task.h"
#include "base/error/error.h"
#include "remote/grpc/byte_url.h"

namespace ksfs_mount::remote::grpc {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;  // names lower case

struct HttpRequest {
  enum class Method { Get, Head, Put };
  Method method = Method::Get;
  Target target;
  HttpHeaders headers;  // sent as given
  // PUT: the part's bytes, handed out in frames of at most 64 KiB.
  std::shared_ptr<const std::vector<std::uint8_t>> body;
  // Longest wait for the next data of the response (whole seconds, at least 1); none: no limit.
  std::optional<std::chrono::seconds> read_timeout;
  // How many body bytes to keep, decided once the response's status and headers are
  // in; the transfer stops (truncated) when the body goes past it.
  std::function<std::uint64_t(long status, const HttpHeaders& headers)> body_limit;
  // PUT: the stall watchdog's window, on the client's clock. The progress mark starts
  // when the transfer does, moves before every frame (the last one moves it on by one
  // second for each 34,952 bytes of the body, the receiver's time to store it) and when
  // the response arrives; a mark a whole window old ends the transfer as stalled.
  std::optional<std::chrono::nanoseconds> stall_window;
};

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;
  std::vector<std::uint8_t> body;
  bool truncated = false;  // the body went past the limit and the rest was not read

  // The first value of header `name` (lower case).
  std::optional<std::string> header(std::string_view name) const;
};

// No response: the client's own text, then each cause after ": "; never the URL.
struct HttpFailure {
  std::string text;
  bool stalled = false;  // the stall watchdog ended it
};

class Http {
 public:
  struct Engine;

  static constexpr std::size_t kEngines = 4;

  // `executor` runs the transfers (the mount's runtime) over `engines` multi handles (at
  // least one). `clock` (which must outlive the client) times the upload stall watchdog.
  static kest::Result<std::shared_ptr<Http>> create(kest::async::Executor executor, kest::async::Clock& clock,
                                                    std::string user_agent, std::chrono::nanoseconds connect_timeout,
                                                    std::size_t engines = kEngines);
  ~Http();

  // Starts one transfer at once; the task waits for its end. Cancelling the task stops
  // the transfer and frees its connection.
  kest::async::Task<kest::expected<HttpResponse, HttpFailure>> send(HttpRequest request);

  // The transfers under way (started and not yet gone) on each engine.
  std::vector<std::size_t> under_way() const;

 private:
  static kest::async::Task<kest::expected<HttpResponse, HttpFailure>> finish(std::shared_ptr<Engine> engine,
                                                                           std::shared_ptr<struct Transfer> transfer);
  explicit Http(std::vector<std::shared_ptr<Engine>> engines) : engines_(std::move(engines)) {}
  std::vector<std::shared_ptr<Engine>> engines_;
  std::mutex choice_;  // one choice of an engine at a time
};

}  // namespace ksfs_mount::remote::grpc
