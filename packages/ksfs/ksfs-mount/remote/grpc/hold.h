// Hold: the client's retry-after gate. An UNAVAILABLE answer that asks for a back-off
// stops every further call of the client until the back-off has passed, then one call
// goes out as a probe whose answer decides whether the hold is lifted. A shared handle:
// copies are the same gate. Thread-safe; its lock is never held across a wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "base/async/clock.h"
#include "remote/status.h"

namespace ksfs_mount::remote::grpc {

struct Admitted {};
struct Probe {
  std::uint64_t ticket = 0;
};
struct Stopped {
  Status status;
};
using Admission = std::variant<Admitted, Probe, Stopped>;

// The ticket an admission carries, if it was a probe.
std::optional<std::uint64_t> ticket_of(const Admission& admission);

class Hold {
 public:
  enum class State { open, held, probing };

  // An open gate reading `clock` (which must outlive every copy).
  explicit Hold(kest::async::Clock& clock);

  // Called before a call is sent; `window` is how long a probe may take before the next
  // call becomes the probe.
  Admission admit(std::chrono::nanoseconds window) const;
  // Called after an admitted call ended, with its probe ticket (none after Admitted, and
  // for errors of a watch stream) and its failure (none on success).
  void answered(std::optional<std::uint64_t> ticket, const Status* error) const;

  // The gate is not open and the status that set the hold had "app_update_required".
  bool update_required() const;
  State state() const;

 private:
  struct Holding {
    State state = State::open;
    std::uint64_t ticket = 0;
    std::string message;
    kest::async::Clock::steady_time until{};
    std::optional<std::string> code;
    std::uint64_t count = 0;
  };
  struct Shared {
    kest::async::Clock* clock;
    std::mutex mutex;
    Holding holding;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace ksfs_mount::remote::grpc
