// Watch: the consumer's end of an open repository watch. A reader task on the runtime
// feeds it through a channel of capacity 1: event batches, then at most one status as
// the last item; the end of the sequence follows. Dropping the Watch tells the reader
// to stop at its next send. One consumer task at a time.
#pragma once

#include <memory>
#include <optional>
#include <variant>

#include "base/async/channel.h"
#include "ksfs_proto/v1.h"
#include "remote/status.h"

namespace ksfs_mount::remote::grpc {

using WatchItem = std::variant<ksfs_proto::v1::WatchRepositoryResponse, Status>;

class Watch {
 public:
  Watch() = default;
  explicit Watch(std::shared_ptr<kest::async::Channel<WatchItem>> channel) : channel_(std::move(channel)) {}
  Watch(Watch&&) = default;
  Watch& operator=(Watch&&) = default;
  ~Watch() {
    if (channel_) channel_->close();
  }

  // The next item; none once the sequence has ended. Fails only when cancelled.
  kest::async::Task<kest::Result<std::optional<WatchItem>>> next() { return channel_->recv(); }

 private:
  std::shared_ptr<kest::async::Channel<WatchItem>> channel_;
};

}  // namespace ksfs_mount::remote::grpc
