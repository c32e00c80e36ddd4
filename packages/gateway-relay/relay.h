// The gateway relay of one agent run: a Unix socket "gateway.sock" in a private
// folder of a secret name (mode 0600, peers of other users refused) that takes one JSON request a
// connection, {"method", "params"}, forwards it to the gateway's native-agent
// service and writes back {"status", "body"}. One thread a relay.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>

#include "authority.h"
#include "base/error/error.h"

namespace kest_gateway {

inline constexpr std::string_view socket_name = "gateway.sock";
inline constexpr size_t max_request_bytes = 2 * 1024 * 1024;
inline constexpr std::string_view service_name = "kest.compute.v1.NativeAgentService";
// The methods the relay forwards.
inline constexpr std::string_view relayed_methods[] = {"RequestPermission", "GetPermission", "ReportEvents"};

struct Call {
  std::string method;
  nlohmann::json params;
};

struct Answer {
  long status = 0;  // the HTTP status of the gateway's answer
  nlohmann::json body;
};

// Sends one call to the gateway and returns its answer.
using Forwarder = std::function<kest::Result<Answer>(const Call&)>;

// The forwarder of an operation: Connect-protocol JSON over HTTP to the current
// endpoint of `authority`, with the relay credential and the operation's identity.
Forwarder gateway_forwarder(const Authority& authority, std::string operation_id);

// Serves one accepted connection: checks the peer, reads the request line, forwards
// it and answers. Never throws; every read and write is bounded in time.
void forward(int connection, const Forwarder& forwarder);

class Relay {
 public:
  // Creates `folder` (0700; an existing one must be private) and in it a private
  // folder of a fresh random name, binds the socket there with mode 0600 and
  // starts the relay thread. The socket's path is known only to the run it is
  // given to.
  static kest::Result<std::unique_ptr<Relay>> start(const std::filesystem::path& folder, Forwarder forwarder);
  // Stops the thread and removes the socket and its folder.
  ~Relay();

  const std::filesystem::path& path() const { return path_; }

 private:
  Relay() = default;
  void run();

  std::filesystem::path path_;
  int listener_ = -1;
  Forwarder forwarder_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace kest_gateway
