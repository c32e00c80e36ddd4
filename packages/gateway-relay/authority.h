// The relay authority: the process-wide record of the gateway connection's relay
// credential and of the operations bound for relaying. Sessions hold a
// ConnectionLease for their life; agent runs' relays read it. Any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/error/error.h"

namespace kest_gateway {

struct RelayCredential {
  std::string endpoint;  // the inference endpoint origin
  std::string node_id;
  std::string credential;  // a secret
  uint64_t generation = 0;
};

struct Binding {
  std::string operation_id;
  int64_t attempt_epoch = 0;
  std::string workspace_id;
};

class Authority;

// Held by a session; dropping it clears the credential and the bindings unless a
// newer connection replaced them.
class ConnectionLease {
 public:
  ConnectionLease(ConnectionLease&& other) noexcept;
  ConnectionLease& operator=(ConnectionLease&& other) noexcept;
  ConnectionLease(const ConnectionLease&) = delete;
  ConnectionLease& operator=(const ConnectionLease&) = delete;
  ~ConnectionLease();

 private:
  friend class Authority;
  ConnectionLease(Authority* authority, uint64_t connection)
      : authority_(authority), connection_(connection) {}
  Authority* authority_ = nullptr;
  uint64_t connection_ = 0;
};

class Authority {
 public:
  // Validates the endpoint, forgets every binding, counts a new connection and
  // makes `credential` the current one; "INFERENCE_UNAVAILABLE" when the counter
  // cannot grow.
  kest::Result<ConnectionLease> connect(RelayCredential credential);
  // Records an operation for relaying.
  void bind(std::string operation_id, int64_t attempt_epoch, std::string workspace_id);
  // The current credential and the operation's binding, when both exist.
  std::optional<std::pair<RelayCredential, Binding>> lookup(const std::string& operation_id) const;
  // The same, waiting at most `limit` for a connection that binds the operation, and no
  // longer once `stop` (when given) is set.
  std::optional<std::pair<RelayCredential, Binding>> wait_lookup(const std::string& operation_id,
                                                                 std::chrono::milliseconds limit,
                                                                 const std::atomic<bool>* stop = nullptr) const;

 private:
  friend class ConnectionLease;
  void release(uint64_t connection);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::optional<RelayCredential> current_;
  uint64_t connections_ = 0;
  std::map<std::string, Binding> bound_;
};

// The process-wide authority.
Authority& authority();

}  // namespace kest_gateway
