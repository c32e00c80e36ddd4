// A fake crash-report collector for tests: an HTTP/1.1 server on loopback that writes
// each request body it receives to "event-N.json" (and its request line and headers to
// "event-N.head") in a directory, and answers 200; or, when silent, accepts and never
// answers. Runs on its own thread until destroyed.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/error/error.h"
#include "base/files/fd.h"

namespace kest::testing {

class FakeCollector {
 public:
  static kest::Result<std::unique_ptr<FakeCollector>> start(std::filesystem::path directory, bool silent = false);
  ~FakeCollector();

  int port() const { return port_; }
  // An address for the crash reporter with a fixed test key and project 1.
  std::string address() const;
  // The bodies received so far, in order.
  std::vector<std::filesystem::path> bodies() const;

 private:
  FakeCollector() = default;
  void run();
  void serve(kest::files::Fd connection);

  std::filesystem::path directory_;
  bool silent_ = false;
  kest::files::Fd listener_;
  kest::files::Fd wake_read_, wake_write_;
  int port_ = 0;
  std::atomic<int> received_{0};
  std::vector<kest::files::Fd> held_;
  std::thread thread_;
};

}  // namespace kest::testing
