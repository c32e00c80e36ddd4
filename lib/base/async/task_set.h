// TaskSet: tasks that belong to one owner. Each runs on its own strand; when the set
// goes (or stop() is called) every task still running is cancelled at its next wait.
// Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include <asio/cancellation_signal.hpp>

#include "base/async/task.h"
#include "base/async/wakeup.h"

namespace kest::async {

class TaskSet {
 public:
  // Tasks are started on strands of `executor` (for example Runtime::io_context()).
  explicit TaskSet(Executor executor);
  // Cancels every running task (see stop); does not wait for them.
  ~TaskSet();
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  void spawn(Task<> task);
  // Tasks not yet finished.
  size_t size() const;
  // Cancels every running task; later spawns are refused (dropped).
  void stop();
  // Cancels every running task and waits until all have finished.
  Task<> stop_and_wait();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace kest::async
