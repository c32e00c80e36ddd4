// Helpers shared by the async tests: a runtime on a fake clock, and a bounded wait of
// the test thread for a condition that tasks make true.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "base/async/runtime.h"

namespace kest::async::testing {

struct FakeRuntime {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::unique_ptr<Runtime> runtime;

  explicit FakeRuntime(size_t workers = 3) {
    auto created = Runtime::create({.workers = workers, .blocking_threads = 2, .clock = clock});
    EXPECT_TRUE(created.has_value());
    runtime = std::move(*created);
  }
  Runtime& rt() { return *runtime; }
};

// Polls `done` for at most `limit` of real time.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

}  // namespace kest::async::testing
