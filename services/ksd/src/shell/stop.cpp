// The stop handle.
#include "shell/stop.h"

namespace ksd::shell {

bool Stop::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  held_.reset();
  return blocking_;
}

void Stop::blocking() {
  std::lock_guard lock(mutex_);
  blocking_ = true;
}

bool Stop::hold(kest::files::Fd fd) {
  std::lock_guard lock(mutex_);
  if (stopped_) return false;  // `fd` closes here
  held_ = std::move(fd);
  return true;
}

void Stop::release() {
  std::lock_guard lock(mutex_);
  held_.reset();
}

bool Stop::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

}  // namespace ksd::shell
