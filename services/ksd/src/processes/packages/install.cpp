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

#include "base/files/private.h"
#include "log/line.h"
#include "client.h"
#include "collect.h"
#include "installer.h"
#include "lock.h"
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

std::string one_decimal(uint64_t bytes) {
  uint64_t tenths = bytes / 100'000 + (bytes % 100'000 >= 50'000 ? 1 : 0);
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

// "123.5 MB": bytes in millions with one decimal.
std::string megabytes(uint64_t bytes) { return one_decimal(bytes) + " MB"; }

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

// Creates `path` and its missing parents with 0755.
kest::Result<void> make_folders(const fs::path& path) {
  std::vector<fs::path> missing;
  for (fs::path p = path; !p.empty() && p != p.parent_path(); p = p.parent_path()) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) break;
    missing.push_back(p);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it)
    if (::mkdir(it->c_str(), 0755) != 0 && errno != EEXIST) return kest::fail_errno("create " + it->string());
  return {};
}

// The installer's progress, read by the watch loop.
class Progress : public kest_conda::InstallEvents {
 public:
  void download_progress(uint64_t number, uint64_t bytes, std::optional<uint64_t>) override {
    std::lock_guard lock(mutex_);
    downloaded_[number] = bytes;
  }
  void link_complete(uint64_t) override { linked_.fetch_add(1); }
  std::pair<uint64_t, uint64_t> read() {
    std::lock_guard lock(mutex_);
    uint64_t total = 0;
    for (const auto& [_, b] : downloaded_) total = saturating_add(total, b);
    return {total, linked_.load()};
  }

 private:
  std::mutex mutex_;
  std::map<uint64_t, uint64_t> downloaded_;
  std::atomic<uint64_t> linked_{0};
};

// Runs the installer on a thread of its own while this thread writes a progress line
// about once a second and asks the stop check every tick; a stop ends the installer.
kest::Result<InstallOutcome> watched(const std::vector<kest_conda::Record>& records, const fs::path& env,
                                     const fs::path& cache, logs::Log& log, const StopCheck& stop,
                                     const InstallSettings& settings) {
  Progress progress;
  std::atomic<bool> abort{false};
  auto aborted = [&] { return abort.load(); };
  kest_conda::InstallOptions options;
  options.cache = cache;
  options.download = client(aborted, settings.limits);
  options.events = &progress;
  options.stopped = aborted;
  std::promise<kest::Result<void>> done;
  auto finished = done.get_future();
  std::thread installer([&] { done.set_value(kest_conda::install(records, env, options)); });
  struct Join {
    std::thread& t;
    std::atomic<bool>& abort;
    ~Join() {
      abort = true;
      t.join();
    }
  } join{installer, abort};
  auto last_line = Clock::now();
  while (finished.wait_for(settings.watch) != std::future_status::ready) {
    if (Clock::now() - last_line >= std::chrono::seconds(1)) {
      last_line = Clock::now();
      auto [bytes, linked] = progress.read();
      (void)log.write("Downloaded " + one_decimal(bytes) + " MB; installed " + std::to_string(linked) + " of " +
                      std::to_string(records.size()) + " packages\n");
    }
    bool said = TRY(stop());
    if (said) return InstallOutcome(Stopped{});
  }
  TRY(finished.get());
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
