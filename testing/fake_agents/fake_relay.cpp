/*
 * Serves a Unix socket from one thread, one connection at a time. The constructor listens before
 * it starts run(), which peeks at each request, then either closes the connection unanswered or
 * hands it to kest_gateway::forward with a callback that picks the scripted reply. Queues,
 * fallback and records are shared with the test's threads under lock_.
 */
#include "fake_relay.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace fake_agents {

FakeRelay::FakeRelay(const std::filesystem::path& folder) : path_(folder / "gateway.sock") {
  std::filesystem::create_directories(folder);
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0)
    throw std::runtime_error("fake relay: cannot listen at " + path_.string());
  thread_ = std::thread([this] { run(); });
}

FakeRelay::~FakeRelay() {
  // The loop notices the flag after one 50 ms poll at most, or once the connection in hand is
  // done. Joining before the close keeps run() off a closed descriptor.
  stopping_ = true;
  thread_.join();
  ::close(listener_);
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

void FakeRelay::script(const std::string& method, std::vector<Reply> replies) {
  std::lock_guard hold(lock_);
  for (auto& r : replies) queues_[method].push_back(std::move(r));
}

void FakeRelay::fallback(Reply reply) {
  std::lock_guard hold(lock_);
  fallback_ = std::move(reply);
}

std::vector<std::string> FakeRelay::lines() {
  std::lock_guard hold(lock_);
  return lines_;
}

std::vector<kest_gateway::Call> FakeRelay::calls() {
  std::lock_guard hold(lock_);
  return calls_;
}

void FakeRelay::run() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    ++connections_;
    // A silent close answers before reading: peek at the request's method first.
    std::string head;
    char buffer[4096];
    // MSG_PEEK leaves the bytes in the socket, so forward can still read the whole request.
    ssize_t n = ::recv(connection, buffer, sizeof buffer, MSG_PEEK);
    if (n > 0) head.assign(buffer, size_t(n));
    bool silent = false;
    {
      std::lock_guard hold(lock_);
      lines_.push_back(head.substr(0, head.find('\n')));
      for (auto& [method, queue] : queues_) {
        // A close counts once it is at the front: with {ok, silent} queued, the first call is
        // answered and the second dropped.
        if (queue.empty() || !queue.front().close) continue;
        if (head.find("\"method\":\"" + method + "\"") == std::string::npos) continue;
        queue.pop_front();
        silent = true;
        auto newline = head.find('\n');
        auto call = nlohmann::json::parse(head.substr(0, newline), nullptr, false);
        // forward never sees a dropped call, so it is recorded here; a line cut off at 4096 bytes
        // does not parse and appears in lines_ alone.
        if (!call.is_discarded()) calls_.push_back({call.value("method", ""), call.value("params", nlohmann::json())});
        break;
      }
    }
    // lock_ is released by now; the callback takes it again, and std::mutex is not recursive.
    if (!silent) {
      kest_gateway::forward(connection, [this](const kest_gateway::Call& call) -> kest::Result<kest_gateway::Answer> {
        std::lock_guard hold(lock_);
        calls_.push_back(call);
        Reply reply = fallback_;
        auto& queue = queues_[call.method];
        if (!queue.empty()) {
          reply = queue.front();
          queue.pop_front();
        }
        return kest_gateway::Answer{reply.status, reply.body};
      });
    }
    ::close(connection);
  }
}

}  // namespace fake_agents
