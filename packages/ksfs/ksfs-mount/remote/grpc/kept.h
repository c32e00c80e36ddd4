// Kept: the keep-alive record of byte-URL origins. After every successful read it
// remembers the read's origin; a keep task on the runtime then sends two HEAD requests
// there after every 50 s of quiet, so pooled connections stay warm, and ends 600 s
// after the last read or once the client is gone. Thread-safe; shared by shared_ptr.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/async/clock.h"
#include "base/async/runtime.h"
#include "remote/grpc/byte_url.h"
#include "remote/grpc/http.h"

namespace ksfs_mount::remote::grpc {

class Kept : public std::enable_shared_from_this<Kept> {
 public:
  // Records a read from `target` that just ended; starts the keep task when none runs.
  void read_ended(const Target& target, std::shared_ptr<Http> http, kest::async::Runtime& runtime);

  // The origin kept warm ("scheme://host:port/"), if any.
  std::optional<std::string> target() const;
  bool running() const;

 private:
  static kest::async::Task<> keep(std::weak_ptr<Kept> weak, std::shared_ptr<Http> http);

  mutable std::mutex mutex_;
  std::optional<std::string> target_;
  kest::async::Clock::steady_time last_used_{};
  bool running_ = false;
};

}  // namespace ksfs_mount::remote::grpc
