/*
 * Sends paired HEAD requests to the origin last read from whenever it has been quiet for a while.
 * read_ended stores the origin and time and starts keep if none is running. keep loops and rereads
 * that state on each pass, so a later read moves its deadline or origin without having to wake it.
 * The mutex is released before anything is awaited.
 */
#include "remote/grpc/kept.h"


#include "base/async/timer.h"

namespace ksfs_mount::remote::grpc {

namespace {

using namespace std::chrono_literals;
constexpr auto quiet = 50s;
constexpr auto keep_for = 600s;

HttpRequest head_of(const Target& target) {
  HttpRequest request;
  request.method = HttpRequest::Method::Head;
  request.target = target;
  return request;
}

}  // namespace

void Kept::read_ended(const Target& target, std::shared_ptr<Http> http, kest::async::Runtime& runtime) {
  auto& clock = runtime.clock();
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    target_ = target.origin_slash();
    last_used_ = clock.now();
    if (!running_) start = running_ = true;
  }
  if (start) runtime.spawn(keep(weak_from_this(), std::move(http)));
}

std::optional<std::string> Kept::target() const {
  std::lock_guard lock(mutex_);
  return target_;
}

bool Kept::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

kest::async::Task<> Kept::keep(std::weak_ptr<Kept> weak, std::shared_ptr<Http> http) {
  auto& clock = kest::async::current_clock();
  std::optional<kest::async::Clock::steady_time> last_keep;
  while (true) {
    std::optional<std::string> to;
    kest::async::Clock::steady_time wake{};
    {
      // The strong reference lasts only for this block, so a sleeping task does not keep the
      // object alive.
      auto self = weak.lock();
      if (!self) co_return;
      std::lock_guard lock(self->mutex_);
      const auto now = clock.now();
      // Clearing running_ under the lock read_ended takes means a new read is either seen here or
      // starts a fresh task.
      if (!self->target_ || now - self->last_used_ >= keep_for) {
        self->running_ = false;
        co_return;
      }
      auto t = self->last_used_;
      // Quiet counts from the later of last read and last keep: a read at 0 s gives rounds at
      // about 50, 100 and on to 550 s, then the end at 600 s.
      if (last_keep && *last_keep > t) t = *last_keep;
      if (now - t >= quiet) {
        last_keep = now;
        to = self->target_;
      } else {
        wake = t + quiet;
      }
    }
    if (!to) {
      if (!co_await clock.sleep_until(wake)) co_return;
      continue;
    }
    auto target = parse_target(*to, Loopback::with_subnames, true);
    // last_keep has already moved on, so an unparsable origin waits another quiet period instead
    // of spinning.
    if (!target) continue;
    // Two at once, so that two pooled connections stay warm; their outcomes are ignored.
    auto first = http->send(head_of(*target));
    auto second = http->send(head_of(*target));
    (void)co_await std::move(first);
    (void)co_await std::move(second);
  }
}

}  // namespace ksfs_mount::remote::grpc
