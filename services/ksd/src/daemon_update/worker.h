// The managed worker: the child `ksd --lifecycle-worker` that does the daemon's real work,
// started from the selected release after its files are checked once more, and ended by
// closing its lifeline. Start blocks; stop is awaited from a task.
#pragma once

#include <filesystem>
#include <optional>

#include "base/async/task.h"
#include "base/error/error.h"
#include "base/files/fd.h"
#include "base/process/child.h"
#include "daemon_update/control.h"
#include "daemon_update/release.h"
#include "daemon_update/store.h"

namespace ksd::daemon_update {

inline constexpr std::string_view kJournalReaderUnsupported = "RELEASE_JOURNAL_READER_UNSUPPORTED";
inline constexpr std::chrono::seconds kStopGrace{5};

struct WorkerPaths {
  std::filesystem::path config;
  std::filesystem::path state_dir;
  std::filesystem::path root;
  // The program that runs when no release is selected (the running executable).
  std::filesystem::path own_program;
};

class ManagedWorker {
 public:
  // Starts the selected release (or the own program) with its drain request written first.
  static kest::Result<ManagedWorker> start(const UpdateStore& store, const WorkerPaths& paths, bool draining);

  ManagedWorker(ManagedWorker&&) noexcept = default;
  ManagedWorker& operator=(ManagedWorker&&) noexcept = default;

  const WorkerControl& control() const { return *control_; }
  const std::optional<Release>& release() const { return release_; }
  pid_t pid() const { return child_->pid(); }

  // The exit status once the worker ended, without waiting.
  kest::Result<std::optional<kest::process::ExitStatus>> exited();
  // Ends the lifeline, waits up to 5 s on the runtime's clock, then kills.
  kest::async::Task<kest::Result<>> stop();
  // Whether the status shows a usable connection for what this worker runs.
  bool valid_health(const WorkerStatus& status) const;

 private:
  ManagedWorker() = default;
  std::optional<kest::process::Child> child_;
  kest::files::Fd lifeline_;
  std::optional<WorkerControl> control_;
  std::optional<Release> release_;
  std::optional<kest::process::ExitStatus> status_;
};

bool valid_health(const std::optional<Release>& release, const WorkerStatus& status);

}  // namespace ksd::daemon_update
