// BoundedOpen: open(2) of a path with a time limit, for a mount whose server may hold the
// open for long. Each open runs on a thread of its own; the caller waits at most the limit
// and, when it gives up, the descriptor that comes late is closed by the opening thread.
// At most one open per path is in flight: a caller arriving meanwhile is told at once that
// it is still held. Thread-safe; one object serves a whole process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error/error.h"
#include "base/files/fd.h"

namespace kest_drive {

class BoundedOpen {
 public:
  BoundedOpen() = default;
  BoundedOpen(const BoundedOpen&) = delete;
  BoundedOpen& operator=(const BoundedOpen&) = delete;

  // The open descriptor; nothing when the open is still pending after `limit` or an
  // earlier open of the path has not returned yet; the open's errno when it failed.
  kest::Result<std::optional<kest::files::Fd>> operator()(const std::string& path, int flags,
                                                          std::chrono::milliseconds limit);
  // Whether an open of `path` is in flight.
  bool held(const std::string& path) const;
  // Calls `returned` once when the open of `path` in flight returns (replacing an earlier
  // callback); false, and no call, when none is in flight.
  bool on_return(const std::string& path, std::function<void()> returned);

 private:
  struct Attempt {
    bool finished = false;
    int fd = -1;
    int error = 0;
    bool abandoned = false;
    std::function<void()> returned;
  };

  // Shared with the opening threads, which may outlive the object.
  struct Shared {
    std::mutex lock;
    std::condition_variable done;
    std::map<std::string, std::shared_ptr<Attempt>> held;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace kest_drive
