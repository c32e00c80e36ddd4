#include "install.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "base/async/runtime.h"
#include "base/files/private.h"
#include "log/line.h"
#include "client.h"
#include "collect.h"
#include "installer.h"
#include "lock.h"
#include "log/line.h"
#include "progress.h"
#include "quarantine.h"
#include "seal.h"
#include "store.h"

namespace ksd::processes::packages {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kSpareBytes = 1ull << 30;
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > kMax - b ? kMax : a + b; }
uint64_t saturating_mul(uint64_t a, uint64_t b) { return b != 0 && a > kMax / b ? kMax : a * b; }

uint64_t record_size(const kest_conda::Record& r) {
  auto it = r.json().find("size");
  if (it == r.json().end() || !it->is_number_unsigned()) return 0;
  return it->get<uint64_t>();
}

void remove_environment(const fs::path& env) {
  std::error_code ec;
  fs::remove_all(env, ec);
}

// A ready environment's use (collect.h): refused when quarantined, else recorded.
kest::Result<InstallOutcome> use(const fs::path& state, std::string_view lock, logs::Log& log) {
  if (auto refused = TRY(used(state, lock, log))) return InstallOutcome(*refused);
  return InstallOutcome(Launch{});
}

// A Host lock launches only while every recorded program is as it was.
kest::Result<InstallOutcome> check_host_tools(const HostLock& lock, logs::Log& log) {
  for (const HostTool& tool : lock.tools) {
    std::vector<std::string> expected;
    if (tool.package == "ffmpeg") expected = {"ffmpeg", "ffprobe"};
    if (tool.executables.empty()) continue;
    auto changed = [&](const fs::path& path) -> kest::Result<InstallOutcome> {
      (void)log.write(path.string() + " changed since ksd checked it; check the packages again\n");
      return InstallOutcome(Halt{"package_host_changed"});
    };
    if (tool.executables.size() != expected.size()) return changed(tool.executables.front().path);
    for (size_t i = 0; i < expected.size(); ++i) {
      const Executable& e = tool.executables[i];
      std::error_code ec;
      fs::path bin = fs::canonical(tool.bin, ec);
      if (ec || bin / expected[i] != e.path) return changed(e.path);
      struct stat st {};
      if (::stat(e.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != e.bytes ||
          st.st_mtim.tv_sec != e.modified)
        return changed(e.path);
      if (TRY(quarantined(e.path))) return changed(e.path);
    }
  }
  return InstallOutcome(Launch{});
}

// The installer's events that the progress lines count.
class Events : public kest_conda::InstallEvents {
 public:
  explicit Events(Progress progress) : progress_(std::move(progress)) {}
  void download_progress(uint64_t number, uint64_t bytes, std::optional<uint64_t>) override {
    progress_.downloaded(number, bytes);
  }
  void link_complete(uint64_t) override { progress_.linked(); }

 private:
  Progress progress_;
};

// Installs the records into the environment on the watched run's blocking pool, with
// progress lines in the log; a stop ends the installer at its next check.
kest::Result<InstallOutcome> watched(const std::vector<kest_conda::Record>& records, const fs::path& env,
                                     const fs::path& cache, logs::Log& log, const StopCheck& stop,
                                     const InstallSettings& settings) {
  Progress progress;
  // Everything the installer uses is its own: a job abandoned at shutdown outlives this call.
  struct Job {
    std::vector<kest_conda::Record> records;
    fs::path env;
    kest_conda::InstallOptions options;
    std::unique_ptr<Events> events;
    std::shared_ptr<std::atomic<bool>> abort;
  };
  auto job = std::make_shared<Job>();
  job->records = records;
  job->env = env;
  job->abort = std::make_shared<std::atomic<bool>>(false);
  job->events = std::make_unique<Events>(progress);
  auto aborted = [abort = job->abort] { return abort->load(); };
  job->options.cache = cache;
  job->options.download = client(aborted, settings.limits);
  job->options.events = job->events.get();
  job->options.stopped = aborted;
  WatchedTask task = [job]() -> kest::async::Task<kest::Result<>> {
    // An aborted task ends here first; the installer then sees the flag.
    struct Raise {
      std::shared_ptr<std::atomic<bool>> flag;
      ~Raise() { flag->store(true); }
    } raise{job->abort};
    auto* runtime = kest::async::Runtime::current();
    auto body = [job]() { return kest_conda::install(job->records, job->env, job->options); };
    auto installed = runtime->blocking(std::move(body));
    co_return co_await std::move(installed);
  };
  ProgressView view{progress, &log, records.size(), std::nullopt};
  RunSettings run_settings;
  run_settings.tick = settings.watch;
  auto ran = run(task, view, stop, run_settings);
  job->abort->store(true);
  auto stopped = TRY(std::move(ran));
  if (stopped) return InstallOutcome(Stopped{});
  return InstallOutcome(Launch{});
}

}  // namespace

kest::Result<InstallOutcome> install(const fs::path& state, kest::sqlite::Connection& journal,
                                     const profiles::PackagesGrant& grant, logs::Log& log, const StopCheck& stop,
                                     const InstallSettings& settings) {
  // 1. A Host lock is only checked; an unreadable lock is reported under the install lock.
  auto lock = read_lock(state, grant.lock);
  if (lock && std::holds_alternative<HostLock>(*lock)) return check_host_tools(std::get<HostLock>(*lock), log);
  // 2. A ready environment launches at once.
  if (TRY(ready(state, grant.lock))) return use(state, grant.lock, log);
  // 3-5. One install at a time across all supervisors.
  fs::path root = store(state);
  TRY(make_folders(root / "envs"));
  auto file = TRY(kest::files::open_private_file(root / ".lock", O_RDWR | O_CREAT, 0600));
  bool waiting = false;
  while (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return kest::fail_errno("lock " + (root / ".lock").string());
    if (!waiting) (void)log.write("Waiting for another command to finish installing packages\n");
    waiting = true;
    if (TRY(stop())) return InstallOutcome(Stopped{});
    std::this_thread::sleep_for(settings.lock_poll);
  }
  // 6. Another command may have installed it meanwhile.
  if (TRY(ready(state, grant.lock))) return use(state, grant.lock, log);
  // 7. The records.
  auto found = records(state, grant.lock);
  if (!found) {
    (void)log.write("This computer no longer has the package lock this command names; check the packages again.\n");
    return InstallOutcome(Halt{"package_lock_missing"});
  }
  // 8. What a supervisor that died left behind.
  fs::path env = TRY(environment(state, grant.lock));
  struct stat st {};
  if (::lstat(env.c_str(), &st) == 0) {
    std::error_code ec;
    fs::remove_all(env, ec);
    if (ec) return kest::fail_errno("remove the old environment " + env.string(), ec.value());
  }
  // 9-10. Room for the downloads, their unpacked copies and the environment.
  uint64_t download = 0;
  for (const auto& r : *found) download = saturating_add(download, record_size(r));
  struct statvfs vfs {};
  if (::statvfs((root / "envs").c_str(), &vfs) != 0) return kest::fail_errno("read the free space of the disk");
  uint64_t free_bytes = saturating_mul(vfs.f_bavail, vfs.f_frsize);
  uint64_t need = saturating_add(saturating_mul(download, 4), kSpareBytes);
  if (free_bytes < need) {
    (void)log.write("Could not install packages: they need " + megabytes(need) + " free on this computer's disk\n");
    return InstallOutcome(Halt{"package_disk_full"});
  }
  // 11. What is installed.
  std::string names;
  for (size_t i = 0; i < found->size(); ++i)
    names += (i ? ", " : "") + (*found)[i].name() + " " + (*found)[i].version().text();
  (void)log.write("Installing " + std::to_string(found->size()) + " packages from conda-forge (" +
                  megabytes(download) + ") for this command: " + names + "\n");
  // 12-15. Install, then seal; a failure or a stop leaves no environment.
  auto failed = [&](const kest::Error& error) -> InstallOutcome {
    remove_environment(env);
    Failure f = failure(error);
    (void)log.write("Could not install packages: " + f.message + "\n");
    return Halt{f.reason};
  };
  auto installed = watched(*found, env, root / "cache", log, stop, settings);
  if (!installed) return failed(installed.error());
  if (std::holds_alternative<Stopped>(*installed)) {
    remove_environment(env);
    return InstallOutcome(Stopped{});
  }
  auto sealed = seal(state, grant, log, stop);
  if (!sealed) return failed(sealed.error());
  if (std::holds_alternative<Stopped>(*sealed)) {
    remove_environment(env);
    return InstallOutcome(Stopped{});
  }
  // 16. Collection keeps the store within its budget; its failure is not the command's.
  if (auto collected = collect(state, journal, grant.lock, settings.collect); !collected)
    log::line("Package cleanup failed: ", collected.error().chain());
  // 17.
  (void)log.write("Installed\n");
  return InstallOutcome(Launch{});
}

}  // namespace ksd::processes::packages
