// The gateway relay of one agent run: a Unix socket "gateway.sock" in a private
// folder of a secret name (mode 0600, peers of other users refused) that takes one JSON request a
// connection, {"method", "params"}, forwards it to the gateway's native-agent
// service and writes back {"status", "body"}. One thread a relay.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <sys/types.h>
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

// How long a relayed call waits for the node to be connected with the operation bound
// (between connections, or before a restarted daemon's first rebind) before it fails
// with "INFERENCE_UNAVAILABLE".
inline constexpr std::chrono::seconds bind_wait{20};

// The forwarder of an operation: Connect-protocol JSON over HTTP to the current
// endpoint of `authority`, with the relay credential and the operation's identity.
// Each call takes the credential current at that moment, waiting at most `wait` for one.
// A set `stop` ends the wait at once (the relay is going).
Forwarder gateway_forwarder(const Authority& authority, std::string operation_id,
                            std::chrono::milliseconds wait = bind_wait,
                            std::shared_ptr<const std::atomic<bool>> stop = nullptr);

// The command-sync hook of a run's tree: called with a time limit in seconds, it answers
// whether the tree's changes reached the service ("published", "pending", "failed", ...).
using CommandSync = std::function<std::string(uint64_t)>;
// The time limit the relay gives the hook.
inline constexpr uint64_t sync_seconds = 10;

// The forwarder that syncs the run's tree before it forwards a "ReportEvents" call that
// reports a tool result, so that the gateway reading the tree for the result sees what
// the tool changed; every other call goes straight on.
Forwarder syncing(Forwarder forwarder, CommandSync sync);

// Whether a peer process (by its pid) belongs to the run the relay serves.
using PeerCheck = std::function<bool(pid_t)>;

// Serves one accepted connection: checks the peer (same user, and of the run when a
// check is given: others get 403), reads the request line, forwards it and answers.
// Never throws; every read and write is bounded in time.
void forward(int connection, const Forwarder& forwarder, const PeerCheck& peer = {});

class Relay {
 public:
  // Creates `folder` (0700; an existing one must be private) and in it a private
  // folder of a fresh random name, binds the socket there with mode 0600 and
  // starts the relay thread. The socket's path is known only to the run it is
  // given to.
  static kest::Result<std::unique_ptr<Relay>> start(const std::filesystem::path& folder, Forwarder forwarder,
                                                    PeerCheck peer = {});
  // Serves again in `secret`, a private folder made by an earlier start (a restarted
  // daemon serving the run it relayed before); a stale socket there is replaced.
  static kest::Result<std::unique_ptr<Relay>> serve(const std::filesystem::path& secret, Forwarder forwarder,
                                                    PeerCheck peer = {});
  // Stops the thread and removes the socket and its folder, unless kept.
  ~Relay();

  const std::filesystem::path& path() const { return path_; }
  // The socket and its folder stay when the relay goes, for the next daemon to serve.
  void keep() { keep_ = true; }

 private:
  Relay() = default;
  void run();

  std::filesystem::path path_;
  int listener_ = -1;
  Forwarder forwarder_;
  PeerCheck peer_;
  bool keep_ = false;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace kest_gateway
