// A fake gateway relay for agent tests: a Unix socket served by the real relay service
// (kest_gateway::forward) with a scripted forwarder that records every call and answers
// from a queue per method; a connection can also be closed without a word. One thread.
#pragma once

#include <atomic>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "relay.h"

namespace fake_agents {

class FakeRelay {
 public:
  // One scripted answer: a status and body, or a silent close of the connection.
  struct Reply {
    long status = 200;
    nlohmann::json body = nlohmann::json::object();
    bool close = false;
  };
  static Reply ok(nlohmann::json body) { return Reply{200, std::move(body), false}; }
  static Reply status(long code, nlohmann::json body = nlohmann::json::object()) { return Reply{code, std::move(body), false}; }
  static Reply silent() { return Reply{0, nullptr, true}; }

  // Listens at folder/"gateway.sock"; the folder is made when missing.
  explicit FakeRelay(const std::filesystem::path& folder);
  ~FakeRelay();

  const std::filesystem::path& path() const { return path_; }
  // Queues answers for a method; an empty queue answers `fallback`.
  void script(const std::string& method, std::vector<Reply> replies);
  void fallback(Reply reply);
  std::vector<kest_gateway::Call> calls();
  // The request lines as they arrived (their first 4 KiB), in order.
  std::vector<std::string> lines();
  // The number of connections served, silent ones included.
  int connections() const { return connections_; }

 private:
  void run();
  std::filesystem::path path_;
  int listener_ = -1;
  std::mutex lock_;
  std::map<std::string, std::deque<Reply>> queues_;
  Reply fallback_;
  std::vector<kest_gateway::Call> calls_;
  std::vector<std::string> lines_;
  std::atomic<int> connections_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace fake_agents
