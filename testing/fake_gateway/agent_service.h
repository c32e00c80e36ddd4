// The fake gateway's native-agent service: kest.compute.v1.NativeAgentService as
// Connect-protocol JSON over HTTP/1.1 on 127.0.0.1, the inference address the welcome
// names. It records every call (method, the identity headers, the body) and answers
// each method from a queue of scripted answers, {} with status 200 once the queue is
// empty. One thread; tests read the record from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error/error.h"
#include "base/files/fd.h"
#include "base/json/json.h"

namespace fake_gateway {

struct AgentCall {
  std::string method;  // "RequestPermission", "GetPermission", "ReportEvents", or what came
  std::map<std::string, std::string> headers;  // lower-case names; "authorization" as its SHA-256
  kest::json::Json body;                       // null when it was not JSON
};

struct AgentAnswer {
  long status = 200;
  kest::json::Json body = kest::json::Json::object();
};

class AgentService {
 public:
  static kest::Result<std::unique_ptr<AgentService>> start();
  ~AgentService();

  // "http://127.0.0.1:<port>"
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Queues answers for a method.
  void script(const std::string& method, std::vector<AgentAnswer> answers);
  // Called with every call as it arrives (on the service's thread).
  void on_call(std::function<void(const AgentCall&)> observer);
  std::vector<AgentCall> calls() const;

 private:
  AgentService() = default;
  void run();
  void serve(int connection);

  kest::files::Fd listener_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, std::deque<AgentAnswer>> queues_;
  std::vector<AgentCall> calls_;
  std::function<void(const AgentCall&)> observer_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// One record line of a call: {"method", "metadata", "body"}.
kest::json::Json record_of(const AgentCall& call);

}  // namespace fake_gateway
