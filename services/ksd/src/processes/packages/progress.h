// Watched runs: one asynchronous task (a solve or an install) run on a private
// two-worker runtime while the supervisor's thread wakes every 200 ms to ask whether
// the command must stop and, for an install, to write a progress line about once a
// second. Progress collects the installer's events for those lines. Run blocks the
// calling thread; Progress is thread-safe and its copies share their counters.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/async/clock.h"
#include "base/async/task.h"
#include "base/error/error.h"
#include "processes/logs/log.h"
#include "solve.h"

namespace ksd::processes::packages {

// The installer's progress: the bytes received per download and the packages linked.
class Progress {
 public:
  Progress();
  // A download's bytes so far; a newer value for the same download replaces the older.
  void downloaded(uint64_t download, uint64_t bytes);
  // One more package linked into the environment.
  void linked();
  // (the bytes of all downloads, the packages linked).
  std::pair<uint64_t, uint64_t> read() const;

 private:
  struct Counters {
    mutable std::mutex bytes_mutex;
    std::map<uint64_t, uint64_t> bytes;
    mutable std::mutex linked_mutex;
    uint64_t linked = 0;
  };
  std::shared_ptr<Counters> counters_;
};

// `bytes` in millions with one decimal and " MB": 123,456,789 gives "123.5 MB".
std::string megabytes(uint64_t bytes);
// "Downloaded 12.3 MB; installed 3 of 17 packages\n".
std::string progress_line(uint64_t bytes, uint64_t linked, uint64_t total);

// An install's progress lines go into `log`, counting `total` records.
struct ProgressView {
  Progress progress;
  logs::Log* log = nullptr;
  uint64_t total = 0;
  // The time of the last line on the run's clock; unset takes the start of the run.
  std::optional<kest::async::Clock::steady_time> last_line;
};

struct RunSettings {
  std::chrono::milliseconds tick{200};
  std::chrono::milliseconds line_every{1'000};
  std::chrono::milliseconds shutdown{10'000};  // how long an aborted task may take to end
  std::shared_ptr<kest::async::Clock> clock;   // null: the real clock
};

using WatchedTask = std::function<kest::async::Task<kest::Result<>>()>;

// Runs `task` to its end: nothing when it succeeded, Stopped when `stop` said so (the
// task is aborted), or the task's or the stop check's error.
kest::Result<std::optional<Stopped>> run(const WatchedTask& task, std::optional<ProgressView> view,
                                         const StopCheck& stop, const RunSettings& settings = {});

}  // namespace ksd::processes::packages
