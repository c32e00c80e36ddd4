// ksd-with-collector: the whole `ksd` (its frame and its real mode bodies) built with
// the crash-report address in KSD_TEST_CRASH_ADDRESS, so that tests can point it at a
// loopback collector. KSD_TEST_PANIC makes one part of the node modes throw an
// exception whose text holds a bearer credential:
//   state        opening the state directory
//   loop         the reconnect loop, before its race (a subsystem it starts)
//   supervision  the reconnect loop's supervision contestant
//   thread       a thread the loop starts (the exception reaches std::terminate)
#include <pthread.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "crash/crash.h"
#include "main/ksd.h"

namespace ksd::crash {
std::string_view compiled_address() {
  const char* address = std::getenv("KSD_TEST_CRASH_ADDRESS");
  return address ? address : "";
}
}  // namespace ksd::crash

namespace {

using kest::Result;
using kest::async::Task;

[[gnu::noinline]] void thrower() { throw std::runtime_error("Authorization: Bearer abc"); }

class PanickingRuntime final : public ksd::OperationRuntime {
 public:
  std::shared_ptr<ksd::operation_transport::Runtime> custody() override { return nullptr; }
  Task<kest::Error> supervise() override {
    thrower();
    co_return kest::Error("unreachable");
  }
  Task<Result<std::vector<ksd::identity::RuntimeInstallation>>> offer_runtimes(
      const std::vector<ksd::identity::RuntimeInstallation>&) override {
    co_return std::vector<ksd::identity::RuntimeInstallation>{};
  }
};

}  // namespace

int main(int argc, char** argv) {
  const char* chosen = std::getenv("KSD_TEST_PANIC");
  const std::string panic = chosen ? chosen : "";
  ksd::NodeParts parts;
  if (panic == "state")
    parts.open_state = [](const std::filesystem::path&, const ksd::identity::Configuration&)
        -> Result<ksd::identity::State> {
      thrower();
      return kest::fail("unreachable");
    };
  parts.subsystems = [panic] {
    ksd::Subsystems subsystems;
    if (panic == "loop") subsystems.start_toolbox = [](const std::filesystem::path&) { thrower(); };
    if (panic == "thread")
      subsystems.start_toolbox = [](const std::filesystem::path&) {
        std::thread([] {
          ::pthread_setname_np(::pthread_self(), "kest-test");
          thrower();
        }).detach();
      };
    if (panic == "supervision")
      subsystems.open_runtime = [](const std::filesystem::path&, const std::vector<ksd::identity::RuntimeInstallation>&)
          -> Result<std::unique_ptr<ksd::OperationRuntime>> {
        return std::unique_ptr<ksd::OperationRuntime>(std::make_unique<PanickingRuntime>());
      };
    return subsystems;
  };
  ksd::run_process(argc, argv, ksd::default_bodies(std::move(parts)));
}
