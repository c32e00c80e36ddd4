// Test support for the control deliveries: a real process manager with real supervisors
// in a temporary state directory, a wire.sqlite beside it, and a Link whose journal
// steps run on a fake-clock runtime's blocking pool under a plain mutex and whose sends
// are recorded. Tests only.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/async/runtime.h"
#include "base/files/temporary_directory.h"
#include "base/sqlite/connection.h"
#include "operation_transport/controls/link.h"
#include "processes/manager.h"

namespace ksd::operation_transport::testing {

class Custody {
 public:
  // `initialize` makes the wire tables; `worker_program` is the supervisor program.
  Custody(std::function<kest::Result<>(kest::sqlite::Connection&)> initialize, std::string worker_program);
  ~Custody();

  kest::async::Runtime& runtime() { return *runtime_; }
  kest::async::FakeClock& clock() { return *clock_; }
  processes::Manager& manager() { return *manager_; }
  kest::sqlite::Connection& wire() { return *wire_; }
  const std::filesystem::path& state() const { return state_; }
  std::filesystem::path wire_path() const { return state_ / "processes" / "wire.sqlite"; }

  // Journal steps under the mutex on the blocking pool; sends recorded (or failed when
  // `fail_sends` is set); recovery waits of the full interval.
  Link link();
  std::vector<kest::compute::v1::ConnectRequest> sent();
  void clear_sent();
  bool fail_sends = false;

  // Runs a task of the runtime from the test thread.
  template <class T>
  auto run(kest::async::Task<T> task) {
    return runtime_->block_on(std::move(task));
  }
  // Runs a function on the journals under the mutex, from the test thread.
  template <class F>
  auto locked(F fn) {
    std::lock_guard lock(mutex_);
    Journals journals{*manager_, *wire_};
    return fn(journals);
  }

  // A command as admission would record it, running `source` in the working tree.
  processes::BashCommand command(std::string source, bool stdin_open = false);
  // prepare + start.
  kest::Result<processes::Snapshot> launch(const processes::BashCommand& command);
  // Waits (real time) until the operation's phase is past running and its facts are in.
  processes::Snapshot wait_finished(const std::string& operation_id, std::chrono::seconds limit = std::chrono::seconds(20));
  // The text of the operation's log.
  std::string log(const std::string& operation_id);
  // Output of `sqlite3 wire.sqlite QUERY`.
  std::string sql(const std::string& query);

 private:
  kest::async::Task<kest::Result<>> step(JournalStep step);
  kest::async::Task<kest::Result<>> record(kest::compute::v1::ConnectRequest request);

  std::shared_ptr<kest::async::FakeClock> clock_ = std::make_shared<kest::async::FakeClock>();
  std::unique_ptr<kest::async::Runtime> runtime_;
  std::optional<kest::files::TemporaryDirectory> temp_;
  std::filesystem::path state_, tree_;
  std::mutex mutex_;
  std::optional<processes::Manager> manager_;
  std::optional<kest::sqlite::Connection> wire_;
  std::mutex sent_mutex_;
  std::vector<kest::compute::v1::ConnectRequest> sent_;
};

// Output of a shell command line.
std::string shell(const std::string& command);

}  // namespace ksd::operation_transport::testing
