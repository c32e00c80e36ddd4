/*
 * Installs conda records into a prefix, one install at a time, after checking that each names a
 * SHA-256. The lock file is taken before the installer runs and held until it returns. One stop
 * callback serves the wait, the download client and the installer.
 */
#include "pinned.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <thread>

#include "base/encoding/hex.h"
#include "base/files/private.h"
#include "client.h"
#include "installer.h"
#include "store.h"

namespace ksd::processes::packages {
namespace {

namespace fs = std::filesystem;

kest::unexpected<kest::Error> stopped_error() {
  return kest::fail(kest::Error::with_code(std::string(kest_conda::kInstallStopped)));
}

}  // namespace

kest::Result<> install_pinned(const fs::path& state, const fs::path& prefix,
                              const std::vector<kest_conda::Record>& records, const PinnedSettings& settings) {
  // Nothing is fetched unless every record can be checked.
  for (const auto& r : records) {
    // A missing field becomes an empty string, which fails the 64-digit test just as a short or
    // upper-case digest does.
    std::string sha256 = r.field("sha256").value_or("");
    if (!kest::encoding::is_lower_hex(sha256, 64))
      return kest::fail(kest::Error("the package " + r.label() + " names no SHA-256, so it cannot be checked")
                            .set_code(std::string(kNotPinned)));
  }
  auto stopped = [&] { return settings.stopped && settings.stopped(); };
  // One install at a time across the daemon and its supervisors; collection runs under
  // the same lock.
  fs::path root = store(state);
  TRY(make_folders(root));
  auto file = TRY(kest::files::open_private_file(root / ".lock", O_RDWR | O_CREAT, 0600));
  // The call does not block, so a stop request is seen between tries. A free lock is taken without
  // asking stopped().
  while (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return kest::fail_errno("lock " + (root / ".lock").string());
    if (stopped()) return stopped_error();
    std::this_thread::sleep_for(settings.lock_poll);
  }
  kest_conda::InstallOptions options;
  options.cache = root / "cache";
  options.download = client(stopped, settings.limits);
  options.stopped = stopped;
  return kest_conda::install(records, prefix, options);
}

}  // namespace ksd::processes::packages
