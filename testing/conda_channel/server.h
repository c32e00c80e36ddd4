// A loopback HTTP server over a channel folder for tests: GET of a file beneath the
// root with an ETag and Last-Modified (a matching If-None-Match gets 304), and faults a
// test turns on: refuse connections, stall without answering, hold a request until the
// mode changes and answer it then, change the bytes, 404.
// Serves on a thread of its own; the setters may be called from any thread.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "base/error/error.h"
#include "base/files/fd.h"

namespace conda_channel {

class Server {
 public:
  enum class Mode { serve, refuse, stall, hold, change_bytes, not_found };

  static kest::Result<std::unique_ptr<Server>> start(std::filesystem::path root);
  ~Server();

  // "http://127.0.0.1:PORT"
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void set_mode(Mode mode) { mode_ = mode; }
  // Requests answered 200 and 304 so far.
  int full_answers() const { return full_; }
  int not_modified_answers() const { return not_modified_; }

 private:
  Server() = default;
  void run();
  void answer(int client);

  std::filesystem::path root_;
  kest::files::Fd listener_;
  kest::files::Fd stop_read_, stop_write_;
  int port_ = 0;
  std::atomic<Mode> mode_{Mode::serve};
  std::atomic<int> full_{0}, not_modified_{0};
  std::thread thread_;
};

}  // namespace conda_channel
