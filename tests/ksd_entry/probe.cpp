// ksd_probe: the `ksd` frame (dispatch, races, log file, exit statuses) with stand-in
// bodies that run until they are stopped, so that tests can stop them from outside.
// A sign-out whose support folder is named "busy" fails as a busy volume does; one named
// "ok" ejects at once. With KSD_PROBE_BLOCKED set, every other work is one call on the
// blocking pool that never returns, which no cancellation ends.
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/async/runtime.h"
#include "base/async/timer.h"
#include "main/ksd.h"

namespace {

using kest::Result;
using kest::async::Task;

Task<Result<>> forever() {
  for (;;) {
    auto slept = co_await kest::async::sleep_for(std::chrono::hours(1));
    if (!slept) co_return kest::fail(std::move(slept).error());
  }
}

Task<Result<>> blocked() {
  std::function<Result<>()> job = []() -> Result<> {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  };
  co_return co_await kest::async::Runtime::current()->blocking(std::move(job));
}

ksd::Work work() { return std::getenv("KSD_PROBE_BLOCKED") ? ksd::Work(blocked) : ksd::Work(forever); }

template <class Args>
std::function<Result<ksd::Work>(const Args&)> runs_forever() {
  return [](const Args&) -> Result<ksd::Work> { return work(); };
}

}  // namespace

int main(int argc, char** argv) {
  ksd::Bodies bodies = ksd::default_bodies();
  bodies.config = runs_forever<ksd::modes::Config>();
  bodies.managed = runs_forever<ksd::modes::Managed>();
  bodies.lifecycle_worker = runs_forever<ksd::modes::LifecycleWorker>();
  bodies.desktop = runs_forever<std::filesystem::path>();
  bodies.retire = runs_forever<ksd::modes::Retire>();
  bodies.install_toolbox = runs_forever<ksd::modes::InstallToolbox>();
  bodies.sign_out = [](const ksd::modes::SignOut& args) -> Result<ksd::Work> {
    auto name = args.support_dir.filename().string();
    if (name == "busy")
      return ksd::Work([]() -> Task<Result<>> {
        co_return kest::fail(kest::Error::from_errno("eject /mnt/drive", EBUSY).context("eject the drive"));
      });
    if (name == "ok") return ksd::Work([]() -> Task<Result<>> { co_return Result<>{}; });
    return work();
  };
  ksd::run_process(argc, argv, bodies);
}
