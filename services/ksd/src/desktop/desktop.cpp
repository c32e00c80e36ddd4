#include "desktop/desktop.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "daemon_update/files.h"
#include "daemon_update/supervisor.h"
#include "drive/eject.h"
#include "log/line.h"

namespace ksd::desktop {
namespace {

namespace fs = std::filesystem;

// An XDG base folder: the variable when it is set to an absolute path, else home/fallback.
kest::Result<fs::path> xdg(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  if (value && *value && fs::path(value).is_absolute()) return fs::path(value);
  return TRY(home()) / fallback;
}

}  // namespace

kest::Result<fs::path> home() {
  const char* value = std::getenv("HOME");
  if (!value) return kest::fail("macOS user home is unavailable");
  fs::path path(value);
  if (!path.is_absolute()) return kest::fail("macOS user home must be absolute");
  return path;
}

kest::Result<fs::path> default_directory() { return TRY(xdg("XDG_DATA_HOME", ".local/share")) / "kest" / "ksd"; }

kest::Result<fs::path> log_directory() { return TRY(xdg("XDG_STATE_HOME", ".local/state")) / "kest" / "logs"; }

kest::Result<> prepare_directory(const fs::path& path) {
  if (!path.is_absolute()) return kest::fail("desktop directory must be absolute");
  // Each missing folder is made private as it is made.
  fs::path walked;
  for (const auto& part : path) {
    walked /= part;
    if (::mkdir(walked.c_str(), 0700) != 0 && errno != EEXIST)
      return kest::fail(kest::Error::from_errno("mkdir " + walked.string()).context("create desktop runtime directory"));
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 0077) != 0)
    return kest::fail("desktop runtime requires a private directory (mode 0700)");
  return {};
}

fs::path beside(const fs::path& path, std::string_view name) { return fs::path(path.native() + "-" + std::string(name)); }

kest::Result<kest::files::Fd> hold(const fs::path& lock, std::chrono::steady_clock::time_point deadline) {
  if (!lock.has_parent_path()) return kest::fail("lock has no folder");
  TRY(daemon_update::private_directory(lock.parent_path()));
  kest::files::Fd fd(::open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return kest::fail(kest::Error::from_errno("open").context("open " + lock.string()));
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return fd;
    if (std::chrono::steady_clock::now() >= deadline)
      return kest::fail("another ksd is using this folder: " + lock.string() + " is held");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

kest::async::Task<kest::Result<>> run(fs::path support) {
  if (auto prepared = prepare_directory(support); !prepared) co_return prepared;
  struct stat st {};
  if (::stat((support / "signed-out").c_str(), &st) == 0) {
    log::line(kSignedOutLine);
    co_return kest::Result<>{};
  }
  if (::lstat((support / "config.json").c_str(), &st) != 0) {
    if (errno == ENOENT) {
      log::line(kNotEnrolledLine);
      co_return kest::Result<>{};
    }
    co_return kest::fail(kest::Error::from_errno("lstat config.json").context("inspect desktop configuration"));
  }
  // Named values only: no temporary lives across the co_await.
  const fs::path config = support / "config.json";
  const fs::path node = support / "node";
  // A restart ejects the drive first, as under `ksd --managed`.
  const daemon_update::SupervisorOptions options{.eject = drive::eject_restarting};
  auto supervisor = daemon_update::run_managed_at(config, node, support, ::getppid() == 1, options);
  auto result = co_await std::move(supervisor);
  co_return result;
}

}  // namespace ksd::desktop
