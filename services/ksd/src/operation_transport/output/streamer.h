// The output streamer of one operation session: every 100 ms it tails the log of each
// operation the session holds (the list comes through a watch) and sends the new text
// as OutputRequest messages on one Output call at a time. Best effort: text is skipped
// when it falls more than 16 KiB behind or the call cannot take it. Runs on the
// session's task; the Output call runs on the gateway client's own threads.
//
// A call is opened at most once a second and closed after 5 s without output.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/async/clock.h"
#include "base/async/task.h"
#include "base/async/watch.h"
#include "base/error/error.h"
#include "compute/client.h"
#include "operation_transport/controls/link.h"

namespace ksd::operation_transport::output {

inline constexpr std::chrono::milliseconds kPassInterval{100};
inline constexpr std::chrono::seconds kStreamSpacing{1};
inline constexpr std::chrono::seconds kIdleClose{5};

// The operations a session holds: (operation id, attempt epoch), in its order.
using Followed = std::vector<std::pair<std::string, int64_t>>;
using FollowedWatch = kest::async::Watch<Followed>;

// The session id of an operation, read under the custody lock.
using SessionIdOf = std::function<kest::Result<std::string>(Journals&, std::string_view operation_id)>;

struct StreamerOptions {
  compute::NodeGatewayServiceClient client;
  std::string node_id;
  std::string credential;
  int64_t connection_generation = 0;
  std::shared_ptr<FollowedWatch> followed;
  Link link;  // only its journal steps are used
  SessionIdOf session_id_of;
};

class Streamer {
 public:
  Streamer(StreamerOptions options, kest::async::Clock& clock);
  // Cancels the open and closing Output calls.
  ~Streamer();
  Streamer(const Streamer&) = delete;
  Streamer& operator=(const Streamer&) = delete;

  // Passes every 100 ms, for ever; ends only with the streamer's failure (a credential
  // that cannot travel as a header value).
  kest::async::Task<kest::Error> run();
  // One pass over the followed operations.
  kest::async::Task<kest::Result<>> pass();

  // Whether an Output call is open and has not ended.
  bool streaming() const { return stream_ && !finished(*stream_); }
  std::optional<uint64_t> cursor(const std::string& operation_id) const;

 private:
  struct Stream {
    compute::QueueSender<kest::compute::v1::OutputRequest> sender;
    std::unique_ptr<compute::OutputCall> call;
  };
  // The log step, the read step and the send for one followed operation.
  kest::async::Task<kest::Result<>> follow(std::string operation_id, int64_t attempt_epoch);
  bool finished(const Stream& stream) const;
  // Lets a call finish on its own after its request stream was ended.
  void retire(Stream stream);

  StreamerOptions options_;
  kest::async::Clock* clock_;
  std::map<std::string, uint64_t, std::less<>> cursors_;
  std::optional<Stream> stream_;
  std::vector<std::unique_ptr<compute::OutputCall>> closing_;
  kest::async::Clock::steady_time last_chunk_;
  kest::async::Clock::steady_time last_stream_start_;
};

}  // namespace ksd::operation_transport::output
