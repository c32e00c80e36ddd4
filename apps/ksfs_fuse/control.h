// The control socket of a serving process: a Unix stream socket, private to the user,
// one request line a connection answered with one line. Lines: "budget A B C" (answered
// "ok" once applied, or "error: ..."), "sync SECONDS" (answered the sync's exit code),
// "unsent" (answered the four counts). Each connection has a thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/error/error.h"

namespace ksfs_tree {

class ControlSocket {
 public:
  using Answer = std::function<std::string(const std::string& line)>;
  // Binds the socket at `path` (a stale socket file there is replaced; anything else
  // refuses) with mode 0600 and starts answering.
  static kest::Result<std::unique_ptr<ControlSocket>> open(std::filesystem::path path, Answer answer);
  // Stops answering and removes the socket file.
  ~ControlSocket();

 private:
  // What the connections' threads share; it outlives the socket while one still answers.
  struct Shared {
    Answer answer;
    std::atomic<int> serving{0};
  };
  ControlSocket(std::filesystem::path path, int fd, Answer answer);
  void run();
  std::filesystem::path path_;
  int fd_;
  std::shared_ptr<Shared> shared_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Connects to the socket at `path`, sends `line` and reads one line back, each within
// `limit`. Fails when nothing answers there.
kest::Result<std::string> ask(const std::filesystem::path& path, const std::string& line,
                              std::chrono::milliseconds limit);

}  // namespace ksfs_tree
