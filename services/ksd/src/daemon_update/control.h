// The files through which the update supervisor and its lifecycle worker meet: the
// worker's status, the supervisor's drain request and the record of a refused credential,
// and the supervisor's own status.json. Blocking; the handles may be shared by tasks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error/error.h"
#include "base/json/json.h"

namespace ksd::daemon_update {

inline constexpr std::string_view kInstanceInvalid = "UPDATE_INSTANCE_INVALID";
inline constexpr std::string_view kStatusLock = "UPDATE_STATUS_LOCK";
inline constexpr std::string_view kInstanceChanged = "UPDATE_INSTANCE_CHANGED";
// The version with build number that status.json reports.
inline constexpr std::string_view kStatusVersion = "0.1.0+401";

struct WorkerStatus {
  std::string instance;
  int64_t generation = 0;
  bool healthy = false;
  bool draining = false;
  bool drained = false;
  std::string version;
  uint32_t protocol = 0;
  uint32_t journal = 0;
  friend bool operator==(const WorkerStatus&, const WorkerStatus&) = default;
};

kest::Result<WorkerStatus> parse_worker_status(std::string_view text);

class ConnectionStatus;

class WorkerControl {
 public:
  // The instance must be a UUID other than the nil one; the update directory is made private.
  static kest::Result<WorkerControl> create(const std::filesystem::path& update_dir, std::string instance);

  const std::filesystem::path& update_dir() const { return update_dir_; }
  const std::string& instance() const { return instance_; }
  std::filesystem::path status_path() const;
  std::filesystem::path request_path() const;

  ConnectionStatus connection_status() const;
  // The supervisor's request; a missing or unreadable request file is an error.
  kest::Result<bool> draining() const;
  // Writes the request unless it already says `draining`.
  kest::Result<> request(bool draining) const;
  // Writes the worker status unless it equals the last one published.
  kest::Result<> publish(int64_t generation, bool healthy, bool draining, bool drained) const;
  // True records the first refusal in refused.json; false removes it.
  kest::Result<> refused(bool refused) const;
  // The worker's status, none before it published.
  kest::Result<std::optional<WorkerStatus>> read() const;

 private:
  struct Slot {
    std::mutex mutex;
    std::optional<WorkerStatus> last;
  };
  friend class ConnectionStatus;
  WorkerControl(std::filesystem::path update_dir, std::string instance)
      : update_dir_(std::move(update_dir)), instance_(std::move(instance)), slot_(std::make_shared<Slot>()) {}

  std::filesystem::path update_dir_;
  std::string instance_;
  std::shared_ptr<Slot> slot_;
};

// One connection's view of the worker status; its end publishes an unhealthy status.
class ConnectionStatus {
 public:
  ConnectionStatus(ConnectionStatus&& other) noexcept : control_(std::move(other.control_)) { other.control_.reset(); }
  ConnectionStatus& operator=(ConnectionStatus&&) = delete;
  ~ConnectionStatus();
  kest::Result<> publish(int64_t generation, bool healthy, bool draining, bool drained) const;

 private:
  friend class WorkerControl;
  explicit ConnectionStatus(WorkerControl control) : control_(std::move(control)) {}
  std::optional<WorkerControl> control_;
};

// The supervisor's last (state, generation, detail), owned by the caller.
using StatusSlot = std::optional<std::tuple<std::string, int64_t, std::string>>;

// Writes status.json unless the triple equals the slot's; the slot takes it after the write.
kest::Result<> publish_status(const std::filesystem::path& update_dir, StatusSlot& slot, std::string_view state,
                              int64_t generation, std::string_view detail);

}  // namespace ksd::daemon_update
