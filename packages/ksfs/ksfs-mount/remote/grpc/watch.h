// Watch: the consumer's end of an open repository watch. A reader task on the runtime
// feeds it through a channel of capacity 1: event batches, then at most one status as
// the last item; the end of the sequence follows. Dropping the Watch cancels the call,
// so the reader stops at once, also on a silent stream. One consumer task at a time.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "base/async/channel.h"
#include "ksfs_proto/v1.h"
#include "remote/status.h"

namespace ksfs_mount::remote::grpc {

using WatchItem = std::variant<ksfs_proto::v1::WatchRepositoryResponse, Status>;

class Watch {
 public:
  Watch() = default;
  // `cancel` ends the call behind the channel; it may be called from any thread.
  explicit Watch(std::shared_ptr<kest::async::Channel<WatchItem>> channel, std::function<void()> cancel = {})
      : channel_(std::move(channel)), cancel_(std::move(cancel)) {}
  Watch(Watch&&) = default;
  Watch& operator=(Watch&& other) noexcept {
    if (this != &other) {
      stop();
      channel_ = std::move(other.channel_);
      cancel_ = std::move(other.cancel_);
    }
    return *this;
  }
  ~Watch() { stop(); }

  // The next item; none once the sequence has ended. Fails only when cancelled.
  kest::async::Task<kest::Result<std::optional<WatchItem>>> next() { return channel_->recv(); }

 private:
  void stop() {
    if (channel_) channel_->close();
    if (cancel_) std::exchange(cancel_, nullptr)();
  }

  std::shared_ptr<kest::async::Channel<WatchItem>> channel_;
  std::function<void()> cancel_;
};

}  // namespace ksfs_mount::remote::grpc
