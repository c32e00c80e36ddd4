/*
 * Each open runs on its own detached thread, which passes its result back through an Attempt
 * shared with the waiting caller. The path's map entry marks the open as in flight until the
 * system call returns. One mutex guards the map and the Attempt fields, so a timeout and a late
 * return are settled in a clear order and the descriptor gets one owner.
 */
#include "bounded_open.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace kest_drive {

kest::Result<std::optional<kest::files::Fd>> BoundedOpen::operator()(const std::string& path, int flags,
                                                                     std::chrono::milliseconds limit) {
  auto attempt = std::make_shared<Attempt>();
  auto shared = shared_;
  {
    std::lock_guard g(shared->lock);
    if (shared->held.contains(path)) return std::optional<kest::files::Fd>();
    shared->held[path] = attempt;
  }
  std::thread([shared, path, flags, attempt] {
    const int fd = ::open(path.c_str(), flags);
    const int error = errno;
    bool abandoned = false;
    std::function<void()> returned;
    {
      std::lock_guard g(shared->lock);
      auto it = shared->held.find(path);
      if (it != shared->held.end() && it->second == attempt) shared->held.erase(it);
      attempt->finished = true;
      attempt->fd = fd;
      attempt->error = error;
      abandoned = attempt->abandoned;
      returned = std::move(attempt->returned);
    }
    // The flag was read under the lock, so either this closes the descriptor or the waiting caller
    // takes it, not both.
    if (abandoned && fd >= 0) ::close(fd);
    shared->done.notify_all();
    // Runs with the lock released, so the callback may call held() or on_return() without
    // deadlock.
    if (returned) returned();
  }).detach();

  std::unique_lock g(shared->lock);
  shared->done.wait_for(g, limit, [&] { return attempt->finished; });
  if (!attempt->finished) {
    attempt->abandoned = true;
    return std::optional<kest::files::Fd>();
  }
  if (attempt->fd < 0) return kest::fail(kest::Error::from_errno("open " + path, attempt->error));
  return std::optional<kest::files::Fd>(kest::files::Fd(attempt->fd));
}

bool BoundedOpen::held(const std::string& path) const {
  std::lock_guard g(shared_->lock);
  return shared_->held.contains(path);
}

bool BoundedOpen::on_return(const std::string& path, std::function<void()> returned) {
  std::lock_guard g(shared_->lock);
  auto it = shared_->held.find(path);
  if (it == shared_->held.end()) return false;
  it->second->returned = std::move(returned);
  return true;
}

}  // namespace kest_drive
