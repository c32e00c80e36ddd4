#include "operation_transport/output/streamer.h"

#include "base/async/runtime.h"
#include "operation_transport/output/read.h"
#include "processes/journal.h"

namespace ksd::operation_transport::output {

namespace v1 = kest::compute::v1;

namespace {
struct LogPlace {
  std::filesystem::path path;
  std::string session_id;
};
}  // namespace

Streamer::Streamer(StreamerOptions options, kest::async::Clock& clock)
    : options_(std::move(options)),
      clock_(&clock),
      last_chunk_(clock.now()),
      last_stream_start_(clock.now() - kStreamSpacing) {
  if (!options_.session_id_of) {
    options_.session_id_of = [](Journals& journals, std::string_view operation_id) -> kest::Result<std::string> {
      return TRY(processes::load_command(journals.manager.journal(), operation_id)).session_id;
    };
  }
}

Streamer::~Streamer() = default;

std::optional<uint64_t> Streamer::cursor(const std::string& operation_id) const {
  auto it = cursors_.find(operation_id);
  if (it == cursors_.end()) return std::nullopt;
  return it->second;
}

bool Streamer::finished(const Stream& stream) const { return stream.call->finish(std::chrono::seconds(0)).has_value(); }

void Streamer::retire(Stream stream) {
  std::erase_if(closing_, [](const auto& call) { return call->finish(std::chrono::seconds(0)).has_value(); });
  stream.sender.close();
  closing_.push_back(std::move(stream.call));
}

kest::async::Task<kest::Error> Streamer::run() {
  for (;;) {
    auto slept = co_await clock_->sleep_until(clock_->now() + kPassInterval);
    if (!slept) co_return slept.error();
    auto passed = co_await pass();
    if (!passed) co_return passed.error();
  }
}

kest::async::Task<kest::Result<>> Streamer::follow(std::string operation_id, int64_t attempt_epoch) {
  auto place_step = [&](Journals& journals) -> kest::Result<std::optional<LogPlace>> {
        auto snap = TRY(processes::snapshot(journals.manager.journal(), operation_id));
        if (processes::finished(snap.phase)) return std::optional<LogPlace>();
        auto path = TRY(journals.manager.log_path(operation_id));
        auto session_id = TRY(options_.session_id_of(journals, operation_id));
        return std::optional(LogPlace{std::move(path), std::move(session_id)});
      };
  auto place = co_await journal_step<std::optional<LogPlace>>(options_.link, std::move(place_step));
  // A failed step skips the operation for this pass.
  if (!place || !*place) co_return kest::Result<>{};
  std::function<kest::Result<std::optional<Chunk>>()> read =
      [path = (*place)->path, from = cursor(operation_id).value_or(0)] { return read_chunk(path, from); };
  auto chunk = co_await kest::async::Runtime::current()->blocking(std::move(read));
  if (!chunk || !*chunk) co_return kest::Result<>{};
  cursors_[operation_id] = (*chunk)->offset + (*chunk)->bytes.size();

  if (!stream_ || finished(*stream_)) {
    if (stream_) retire(std::move(*std::exchange(stream_, std::nullopt)));
    auto now = clock_->now();
    // The chunk is dropped: calls start at most once a second.
    if (now - last_stream_start_ < kStreamSpacing) co_return kest::Result<>{};
    last_stream_start_ = now;
    auto metadata = compute::RequestMetadata::bearer(options_.credential);
    if (!metadata) co_return kest::fail(metadata.error().to_error());
    auto queue = compute::make_queue<v1::OutputRequest>(compute::kOutputQueueCapacity);
    auto call = options_.client.output(*metadata, std::move(queue.second));
    stream_.emplace(Stream{std::move(queue.first), std::move(call)});
  }
  v1::OutputRequest request;
  request.set_node_id(options_.node_id);
  request.set_connection_generation(options_.connection_generation);
  request.set_operation_id(operation_id);
  request.set_attempt_epoch(attempt_epoch);
  request.set_offset((*chunk)->offset);
  request.set_data(std::move((*chunk)->bytes));
  request.set_session_id((*place)->session_id);
  // A full or closed channel loses the chunk and the stream.
  if (!stream_->sender.try_send(std::move(request))) {
    retire(std::move(*std::exchange(stream_, std::nullopt)));
    co_return kest::Result<>{};
  }
  last_chunk_ = clock_->now();
  co_return kest::Result<>{};
}

kest::async::Task<kest::Result<>> Streamer::pass() {
  const Followed followed = options_.followed->get();
  std::erase_if(cursors_, [&](const auto& entry) {
    for (const auto& [id, epoch] : followed)
      if (id == entry.first) return false;
    return true;
  });
  for (const auto& entry : followed) {
    auto followed_one = co_await follow(entry.first, entry.second);
    if (!followed_one) co_return followed_one;
  }
  if (stream_ && clock_->now() - last_chunk_ > kIdleClose) retire(std::move(*std::exchange(stream_, std::nullopt)));
  co_return kest::Result<>{};
}

}  // namespace ksd::operation_transport::output
