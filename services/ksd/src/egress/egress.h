// The egress proxy: one per process on 127.0.0.1 at an ephemeral port, speaking
// HTTP CONNECT with Basic credentials. Each admitted run gets a Pass with a fresh
// credential and its own host list (or open access); dropping the pass ends its
// admission and closes its tunnels. One accept thread, one thread per tunnel.
// Every function here may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "base/process/child.h"

namespace ksd::egress {

// What a run may reach through the proxy.
struct Network {
  std::vector<std::string> hosts;  // host names, compared without case
  bool open = false;               // any host
};

class Proxy;
// The process-wide proxy, set once by serve(); null while none runs.
extern std::atomic<Proxy*> PROXY;

// Starts the proxy unless it already runs (raises the open-file limit, listens,
// starts the accept thread).
kest::Result<void> serve();

// One run's admission. Move-only; dropping it unregisters the run and closes its tunnels.
class Pass {
 public:
  Pass(Pass&& other) noexcept
      : proxy_(std::exchange(other.proxy_, nullptr)),
        credential_(std::move(other.credential_)),
        port_(other.port_) {}
  Pass& operator=(Pass&& other) noexcept;
  Pass(const Pass&) = delete;
  Pass& operator=(const Pass&) = delete;
  ~Pass();

  // "http://kest:CREDENTIAL@127.0.0.1:PORT": a secret, never to be logged.
  std::string url() const;
  // Replaces what the run may reach; the credential and open tunnels stay.
  void change(const Network& network);

 private:
  friend kest::Result<Pass> admit(const std::string& name, const Network& network);
  Pass(Proxy* proxy, std::string credential, uint16_t port)
      : proxy_(proxy), credential_(std::move(credential)), port_(port) {}
  void release();

  Proxy* proxy_ = nullptr;
  std::string credential_;
  uint16_t port_ = 0;
};

// Registers a run under a fresh random credential of 24 bytes; "EGRESS_UNAVAILABLE"
// when no proxy runs in this process or entropy cannot be read.
kest::Result<Pass> admit(const std::string& name, const Network& network);

// The proxy's port: this process's proxy, else KSD_EGRESS_PORT; else "EGRESS_UNAVAILABLE".
kest::Result<uint16_t> port();

// Passes the proxy port (KSD_EGRESS_PORT) and an inherited KSD_EGRESS_SOCKET on to a command.
void inherit(kest::process::Command& command);

// The proxy variables a command of `url` gets.
std::vector<std::pair<std::string, std::string>> environment(const std::string& url);

}  // namespace ksd::egress
