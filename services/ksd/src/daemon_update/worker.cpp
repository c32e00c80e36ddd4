/*
 * Launches the worker process, judges its health and ends it. start() picks the program from the
 * store's selection, checks a stored release again before running it, and ties the child to this
 * process by a pipe on its standard input. exited() polls the child and keeps its exit status,
 * which stop() relies on while it waits.
 */
#include "daemon_update/worker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/async/clock.h"
#include "base/async/timer.h"
#include "base/encoding/hex.h"
#include "base/encoding/uuid.h"
#include "daemon_update/custody.h"
#include "daemon_update/platform.h"
#include "daemon_update/requests.h"
#include "main/release.h"

extern char** environ;

namespace ksd::daemon_update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

kest::unexpected<kest::Error> coded(std::string_view code) {
  return kest::fail(kest::Error::with_code(std::string(code)));
}

// The stored release `id`, checked again: manifest, signature, journal range, file
// contents and modes, platform.
kest::Result<Release> checked_release(const UpdateStore& store, const WorkerPaths& paths, const std::string& id) {
  const auto custody = TRY(inspect_custody(paths.root));
  const auto trust = TRY(read_trust(store.root()));
  // The id becomes a path component next; 64 lowercase hex digits leave no room for a slash or
  // dots.
  if (!kest::encoding::is_lower_hex(id, 64)) return coded(kInvalidReleaseId);
  const auto directory = store.releases() / id;
  struct stat st {};
  // lstat doesn't follow links, so a symlink to a directory is refused too.
  if (::lstat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return coded(kInvalidReleaseDirectory);
  auto manifest = TRY(parse_signed_release(TRY(read_bounded(directory / "manifest.json", 1 << 20))));
  if (release_id(manifest.payload) != id) return coded(kReleaseIdChanged);
  auto release = TRY(validate_release(manifest, trust, kOperatingSystem, kArchitecture));
  // Tests just the range the release can read; the match with journal_write is made by the
  // supervisor.
  if (custody.journal < release.journal_min || custody.journal > release.journal_max)
    return coded(kJournalReaderUnsupported);
  const auto payload = directory / "payload";
  for (const auto& file : release.files) {
    const auto path = TRY(source_file(payload, file.path));
    auto bytes = TRY(read_bounded(path, file.size));
    const auto digest = sha256(bytes);
    if (bytes.size() != file.size || !std::equal(digest.begin(), digest.end(), file.sha256.begin(), file.sha256.end()))
      return coded(kDigestMismatch);
    if (::stat(path.c_str(), &st) != 0) return kest::fail_errno("stat " + path.string());
    // One execute bit is enough: 0755 and 0744 count as executable, 0644 doesn't.
    if (((st.st_mode & 0111) != 0) != file.executable) return coded(kModeChanged);
  }
  TRY(verify_platform(payload, release));
  return release;
}

}  // namespace

// Without a release the worker must match this build's own version, highest protocol and journal
// exactly. With one, the protocol may lie anywhere in its range, ends included: for 2 to 4, 3
// passes and 5 fails.
bool valid_health(const std::optional<Release>& release, const WorkerStatus& status) {
  if (!status.healthy || status.generation < 1) return false;
  if (!release)
    return status.version == kVersion && status.protocol == static_cast<uint32_t>(kProtocolMax) &&
           status.journal == static_cast<uint32_t>(kJournalWrite);
  return status.version == release->version && status.protocol >= release->protocol_min &&
         status.protocol <= release->protocol_max && status.journal == release->journal_write;
}

bool ManagedWorker::valid_health(const WorkerStatus& status) const {
  return daemon_update::valid_health(release_, status);
}

kest::Result<ManagedWorker> ManagedWorker::start(const UpdateStore& store, const WorkerPaths& paths, bool draining) {
  ManagedWorker worker;
  const auto selection = TRY(store.selection());
  fs::path program = paths.own_program;
  if (selection && selection->current != kBundled) {
    worker.release_ = TRY(checked_release(store, paths, selection->current));
    program = store.payload(selection->current) / std::string(kDaemonFile);
  }
  const auto instance = kest::encoding::Uuid::random().to_string();
  worker.control_.emplace(TRY(WorkerControl::create(store.root(), instance)));
  // Requested before the spawn, so the wish is in place when the child begins.
  TRY(worker.control_->request(draining));

  kest::process::Command command;
  command.program = program.string();
  command.args = {"--lifecycle-worker", "--config",      paths.config.string(), "--state-dir",
                  paths.state_dir.string(), "--filesystem-dir", (paths.root / "filesystem").string(),
                  "--update-dir", store.root().string(), "--instance", instance};
  // Splits at the first '=', so "A=b=c" gives A and "b=c". An inherited KEST_FILESYSTEM_HOST is
  // dropped, which leaves bundled_host() as its one source.
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos || entry.substr(0, eq) == "KEST_FILESYSTEM_HOST") continue;
    command.env.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  if (auto host = bundled_host()) command.env.emplace_back("KEST_FILESYSTEM_HOST", host->string());
  int ends[2];
  // The child reads from one end while lifeline_ keeps the other. Closing lifeline_, or the death
  // of this process, gives the child end of file; O_CLOEXEC keeps the write end out of the child,
  // which would otherwise hold its own pipe open.
  if (::pipe2(ends, O_CLOEXEC) != 0) return kest::fail_errno("pipe");
  kest::files::Fd read_end(ends[0]);
  worker.lifeline_.reset(ends[1]);
  command.fds = {{0, read_end.get()}, {1, STDOUT_FILENO}, {2, STDERR_FILENO}};
  command.grouping = kest::process::Grouping::new_group;
  worker.child_.emplace(TRY(kest::process::spawn(command)));
  return worker;
}

// Polls without blocking; empty means still running. The status is kept because a child can be
// reaped only once.
kest::Result<std::optional<kest::process::ExitStatus>> ManagedWorker::exited() {
  if (!status_) status_ = TRY(child_->wait_for(0ns));
  return status_;
}

// Closing the lifeline asks the worker to end; after kStopGrace it is killed. The exit is checked
// before the time limit, so a worker that ends during the last sleep isn't killed, and one that
// has already ended returns at once.
kest::async::Task<kest::Result<>> ManagedWorker::stop() {
  lifeline_.reset();
  auto& clock = kest::async::current_clock();
  const auto until = clock.now() + kStopGrace;
  for (;;) {
    auto ended = exited();
    if (!ended) co_return kest::fail(std::move(ended).error());
    if (*ended) co_return kest::Result<>{};
    if (clock.now() >= until) break;
    (void)co_await kest::async::sleep_for(20ms);
  }
  if (auto killed = child_->kill(SIGKILL); !killed) co_return killed;
  auto waited = child_->wait();
  if (!waited) co_return kest::fail(std::move(waited).error());
  status_ = *waited;
  co_return kest::Result<>{};
}

}  // namespace ksd::daemon_update
