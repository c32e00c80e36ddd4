// The helper guard: a helper program started in a process group of its own together with
// a guard process (`ksd helper-guard`) that kills the whole group when the daemon closes
// the guard's pipe or dies. spawn and the release block; call them off the event loop.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>

#include "base/error/error.h"
#include "base/files/fd.h"
#include "base/process/child.h"

namespace ksd::guard {

inline constexpr std::string_view kRefusal =
    "ksd helper-guard runs only in a helper's process group, under ksd";

class Guard {
 public:
  Guard(Guard&& other) noexcept;
  Guard& operator=(Guard&&) = delete;
  Guard(const Guard&) = delete;
  // Ends the helper's group through the guard and waits for the guard; never fails.
  ~Guard();

  // The helper, to talk to and wait for; its process group id is its pid.
  kest::process::Child& helper() { return helper_; }
  // False only when the guard failed to start after the helper had already exited.
  bool guarded() const { return guard_pid_ > 0; }

 private:
  friend kest::Result<Guard> spawn(kest::process::Command command);
  Guard(kest::process::Child helper, pid_t guard_pid, kest::files::Fd pipe)
      : helper_(std::move(helper)), guard_pid_(guard_pid), pipe_(std::move(pipe)) {}

  kest::process::Child helper_;
  pid_t guard_pid_ = -1;
  kest::files::Fd pipe_;
};

// Starts the helper's command in a new process group, then the guard in that group.
kest::Result<Guard> spawn(kest::process::Command command);

// The body of `ksd helper-guard`: refuses to run outside a helper's group; otherwise
// reads standard input once and kills its own process group, itself included.
kest::Result<> run();

}  // namespace ksd::guard
