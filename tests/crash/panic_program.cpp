// A small program linked with the crash reporter that panics on request:
//   panic-program terminate ADDRESS THREAD   throws on a thread of that name, uncaught
//   panic-program pool ADDRESS               throws in a blocking job of the runtime
//   panic-program caught ADDRESS THREAD      throws on a named thread and reports at a catch-all
// The gateway URL given to the reporter is a staging one.
#include <pthread.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/async/runtime.h"
#include "base/async/task.h"
#include "crash/crash.h"

namespace {

[[gnu::noinline]] void thrower() { throw std::runtime_error("Authorization: Bearer abc"); }

void named(const std::string& name) { ::pthread_setname_np(::pthread_self(), name.c_str()); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  auto handle = ksd::crash::report_to(argv[2], "https://gw.staging.example.com");
  if (mode == "terminate" && argc == 4) {
    std::thread([name = std::string(argv[3])] {
      named(name);
      thrower();
    }).join();
    return 0;
  }
  if (mode == "caught" && argc == 4) {
    std::thread([name = std::string(argv[3])] {
      named(name);
      try {
        thrower();
      } catch (...) {
        kest::async::report_panic(std::current_exception());
      }
    }).join();
    ksd::crash::flush();
    return 0;
  }
  if (mode == "pool") {
    auto runtime = kest::async::Runtime::create({.workers = 1, .blocking_threads = 1});
    if (!runtime) return 3;
    auto job = []() -> kest::async::Task<kest::Result<int>> {
      std::function<int()> fn = [] {
        thrower();
        return 0;
      };
      co_return co_await kest::async::Runtime::current()->blocking(std::move(fn));
    };
    auto result = (*runtime)->block_on(job());
    if (result) return 4;
    ksd::crash::flush();
    return 0;
  }
  return 2;
}
