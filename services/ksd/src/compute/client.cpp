#include "compute/client.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <grpcpp/generic/generic_stub.h>

#include "base/async/handoff.h"
#include "compute/codec.h"

namespace ksd::compute {

using namespace std::chrono_literals;

struct NodeGatewayServiceClient::Shared {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<grpc::GenericStub> stub;
};

namespace {

struct StatusName {
  grpc::StatusCode code;
  std::string_view name;
};

constexpr StatusName kStatusNames[] = {
    {grpc::StatusCode::OK, "OK"},
    {grpc::StatusCode::CANCELLED, "CANCELLED"},
    {grpc::StatusCode::UNKNOWN, "UNKNOWN"},
    {grpc::StatusCode::INVALID_ARGUMENT, "INVALID_ARGUMENT"},
    {grpc::StatusCode::DEADLINE_EXCEEDED, "DEADLINE_EXCEEDED"},
    {grpc::StatusCode::NOT_FOUND, "NOT_FOUND"},
    {grpc::StatusCode::ALREADY_EXISTS, "ALREADY_EXISTS"},
    {grpc::StatusCode::PERMISSION_DENIED, "PERMISSION_DENIED"},
    {grpc::StatusCode::RESOURCE_EXHAUSTED, "RESOURCE_EXHAUSTED"},
    {grpc::StatusCode::FAILED_PRECONDITION, "FAILED_PRECONDITION"},
    {grpc::StatusCode::ABORTED, "ABORTED"},
    {grpc::StatusCode::OUT_OF_RANGE, "OUT_OF_RANGE"},
    {grpc::StatusCode::UNIMPLEMENTED, "UNIMPLEMENTED"},
    {grpc::StatusCode::INTERNAL, "INTERNAL"},
    {grpc::StatusCode::UNAVAILABLE, "UNAVAILABLE"},
    {grpc::StatusCode::DATA_LOSS, "DATA_LOSS"},
    {grpc::StatusCode::UNAUTHENTICATED, "UNAUTHENTICATED"},
};

GatewayStatus local_status(grpc::StatusCode code, std::string message) {
  return GatewayStatus{code, std::move(message), {}};
}

void copy_metadata(const std::multimap<grpc::string_ref, grpc::string_ref>& from, Metadata& to) {
  for (const auto& [key, value] : from) to.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The call's status with the gateway's metadata; the library's own message-size
// refusals become OUT_OF_RANGE.
GatewayStatus from_grpc(const grpc::Status& status, const grpc::ClientContext& context, bool headers_received) {
  GatewayStatus out{status.error_code(), status.error_message(), {}};
  copy_metadata(context.GetServerTrailingMetadata(), out.metadata);
  if (headers_received) copy_metadata(context.GetServerInitialMetadata(), out.metadata);
  if (out.code == grpc::StatusCode::RESOURCE_EXHAUSTED &&
      (starts_with(out.message, "Received message larger than max") ||
       starts_with(out.message, "Sent message larger than max")))
    out.code = grpc::StatusCode::OUT_OF_RANGE;
  return out;
}

grpc::ByteBuffer to_buffer(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

std::string from_buffer(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  out.reserve(buffer.Length());
  for (const auto& slice : slices) out.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  return out;
}

GatewayStatus too_large(size_t bytes) {
  return local_status(grpc::StatusCode::OUT_OF_RANGE,
                      "message of " + std::to_string(bytes) + " bytes is larger than the limit of 4194304 bytes");
}

// The message of a call the channel could not take.
constexpr std::string_view kNotReady = "Service was not ready: ";

// Waits until `until` for the channel to settle: ready, or unable to take a call (its
// connection failed, or it is shut down). An idle channel starts connecting.
grpc_connectivity_state settled(grpc::Channel& channel, std::chrono::system_clock::time_point until) {
  grpc_connectivity_state state = channel.GetState(true);
  while (state == GRPC_CHANNEL_IDLE || state == GRPC_CHANNEL_CONNECTING) {
    if (!channel.WaitForStateChange(state, until)) break;
    state = channel.GetState(true);
  }
  return state;
}

bool takes_no_call(grpc_connectivity_state state) {
  return state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN;
}

// A call that a channel unable to take calls failed before sending anything: UNKNOWN,
// with the stack's words for why the channel could not take it.
GatewayStatus not_ready(GatewayStatus status) {
  return local_status(grpc::StatusCode::UNKNOWN, std::string(kNotReady) + status.message);
}

// How long dropping a call waits for its last callback before handing it to the reaper.
constexpr auto kDoneWait = 2s;

// Frees, on a thread of its own, the calls whose last callback had not come when they
// were dropped: the library's callbacks never release the last reference to a call (or
// through it to the channel), as the library may not be torn down from inside them.
class Reaper {
 public:
  struct Entry {
    std::function<bool()> done;
    std::shared_ptr<void> owned;
  };

  // Never destroyed: it may still hold calls when the process exits.
  static Reaper& get() {
    static Reaper* reaper = new Reaper;
    return *reaper;
  }

  void adopt(Entry entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
  }

 private:
  void run() {
    for (;;) {
      std::vector<Entry> finished;
      {
        // Polled: OnDone does not know whether its stream was handed over.
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 100ms);
        for (auto it = entries_.begin(); it != entries_.end();) {
          if (it->done()) {
            finished.push_back(std::move(*it));
            it = entries_.erase(it);
          } else {
            ++it;
          }
        }
      }
      // Freed outside the lock, on this thread.
      finished.clear();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Entry> entries_;
  bool started_ = false;
};

// One streaming call (Connect or Output) over the generic stub: a writer thread takes
// messages from the queue, the reactor reads responses into an inbox of bounded size.
// Its owner holds the only reference; OnDone only records the end, so the owner's
// release() (or the reaper) is where the call and its share of the channel go. It is
// built unwatched by the sanitizer: gRPC's header code reads its virtual table on the
// callback thread before any reaction runs (and so before taken() orders it), and the
// call's start orders that only inside the library.
template <class Request>
class Stream final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  static constexpr size_t kInboxLimit = 16;

  Stream(std::shared_ptr<NodeGatewayServiceClient::Shared> shared, QueueReceiver<Request> requests, bool connect)
      : shared_(std::move(shared)), requests_(std::move(requests)), connect_(connect) {}

  ~Stream() override {
    if (!writer_.joinable()) return;
    if (writer_.get_id() == std::this_thread::get_id()) writer_.detach();
    else writer_.join();
  }

  void start(std::string_view path, const RequestMetadata& metadata) {
    // A channel whose connection failed cannot take the call (read without waiting:
    // this runs on the event loop).
    not_ready_ = takes_no_call(shared_->channel->GetState(true));
    context_.AddMetadata("authorization", metadata.authorization());
    if (connect_) context_.AddMetadata("x-client-version", std::string(kClientVersion));
    {
      // gRPC's header code fills in its call object here, callbacks included.
      kest::async::Unwatched unwatched;
      shared_->stub->PrepareBidiStreamingCall(&context_, std::string(path), grpc::StubOptions(), this);
    }
    kest::async::handed(this);
    AddHold();
    StartRead(&read_buffer_);
    StartCall();
    writer_ = std::thread([this] { write_loop(); });
  }

  // Stops the call from this side; `status` (when given) is what the caller is told.
  void fail(std::optional<GatewayStatus> status) {
    bool release = false;
    {
      std::lock_guard lock(mutex_);
      if (status && !local_) local_ = std::move(status);
      stopping_ = true;
      release = paused_;
      paused_ = false;
    }
    kest::async::handed(this);
    context_.TryCancel();
    requests_.interrupt();
    if (release) RemoveHold();
  }

  // Cancels and waits for the writer; the reactor itself ends with OnDone.
  void shut_down() {
    fail(std::nullopt);
    if (writer_.joinable() && writer_.get_id() != std::this_thread::get_id()) writer_.join();
  }

  bool done() {
    std::lock_guard lock(mutex_);
    return done_;
  }

  // Ends the call and drops the owner's reference: here once OnDone has come (waiting
  // at most kDoneWait), else on the reaper's thread once it does.
  static void release(std::shared_ptr<Stream> stream) {
    stream->shut_down();
    {
      std::unique_lock lock(stream->mutex_);
      if (!stream->changed_.wait_for(lock, kDoneWait, [&] { return stream->done_; })) {
        lock.unlock();
        Stream* raw = stream.get();
        Reaper::get().adopt({[raw] { return raw->done(); }, std::move(stream)});
        return;
      }
    }
    stream.reset();
  }

  std::optional<CallResult<Metadata>> wait_for_headers(std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return headers_ || done_; });
    if (headers_) {
      Metadata headers;
      copy_metadata(context_.GetServerInitialMetadata(), headers);
      return CallResult<Metadata>(std::move(headers));
    }
    if (done_) return CallResult<Metadata>(kest::unexpected<GatewayStatus>(status_));
    return std::nullopt;
  }

  // Connect: the next decoded message, the end or the status.
  ConnectEvent read(std::chrono::steady_clock::duration timeout) {
    ConnectEvent event;
    bool resume = false;
    {
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, timeout, [&] { return !inbox_.empty() || done_; });
      if (!inbox_.empty()) {
        event.kind = ConnectEvent::Kind::Message;
        event.message = std::move(inbox_.front());
        inbox_.pop_front();
        resume = paused_;
        paused_ = false;
      } else if (done_) {
        if (status_.code == grpc::StatusCode::OK) {
          event.kind = ConnectEvent::Kind::End;
        } else {
          event.kind = ConnectEvent::Kind::Status;
          event.status = status_;
        }
      } else {
        event.kind = ConnectEvent::Kind::TimedOut;
      }
    }
    if (resume) {
      kest::async::handed(this);
      StartRead(&read_buffer_);
      RemoveHold();
    }
    return event;
  }

  // Output: the single response once the call is over.
  std::optional<CallResult<v1::OutputResponse>> finish(std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return done_; })) return std::nullopt;
    if (status_.code != grpc::StatusCode::OK) return CallResult<v1::OutputResponse>(kest::unexpected(status_));
    if (!response_)
      return CallResult<v1::OutputResponse>(
          kest::unexpected(local_status(grpc::StatusCode::INTERNAL, "Missing response message.")));
    auto decoded = decode<v1::OutputResponse>(*response_);
    if (!decoded)
      return CallResult<v1::OutputResponse>(
          kest::unexpected(local_status(grpc::StatusCode::INTERNAL, decoded.error().message())));
    return CallResult<v1::OutputResponse>(std::move(*decoded));
  }

  void OnReadInitialMetadataDone(bool ok) override {
    kest::async::taken(this);
    std::lock_guard lock(mutex_);
    headers_ = ok;
    headers_seen_ = true;
    changed_.notify_all();
  }

  void OnReadDone(bool ok) override {
    kest::async::taken(this);
    if (!ok) {
      // The gateway ended the stream: nothing more is written, so that the call ends.
      requests_.interrupt();
      return;
    }
    const std::string bytes = from_buffer(read_buffer_);
    if (!connect_) {
      std::lock_guard lock(mutex_);
      if (!response_) response_ = bytes;
    } else {
      auto message = decode<v1::ConnectResponse>(bytes);
      if (!message) {
        fail(local_status(grpc::StatusCode::INTERNAL, message.error().message()));
        return;
      }
      std::lock_guard lock(mutex_);
      inbox_.push_back(std::move(*message));
      changed_.notify_all();
      if (inbox_.size() >= kInboxLimit) {
        // The consumer resumes reading; the hold keeps the call open meanwhile.
        paused_ = true;
        AddHold();
        return;
      }
    }
    kest::async::handed(this);
    StartRead(&read_buffer_);
  }

  void OnWriteDone(bool ok) override {
    kest::async::taken(this);
    std::lock_guard lock(mutex_);
    write_pending_ = false;
    write_ok_ = ok;
    changed_.notify_all();
  }

  void OnWritesDoneDone(bool ok) override { OnWriteDone(ok); }

  // Nothing here frees anything: once done_ is set, the owner may free the stream, so
  // the unlock is the last touch of it.
  void OnDone(const grpc::Status& status) override {
    kest::async::taken(this);
    requests_.interrupt();
    std::lock_guard lock(mutex_);
    status_ = local_ ? *local_ : from_grpc(status, context_, headers_);
    if (!local_ && not_ready_ && !headers_seen_ && status_.code == grpc::StatusCode::UNAVAILABLE)
      status_ = not_ready(std::move(status_));
    done_ = true;
    changed_.notify_all();
  }

 private:
  // Waits for the write in flight; false when it failed or the call is being stopped
  // (the buffer then lives on with the stream until OnDone).
  bool wait_write() {
    std::unique_lock lock(mutex_);
    while (write_pending_ && !stopping_) changed_.wait_for(lock, 1s);
    return write_ok_ && !write_pending_;
  }

  void write_loop() {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (stopping_ || done_) break;
      }
      std::optional<Request> item;
      const auto outcome = requests_.pop(1s, item);
      if (outcome == QueueReceiver<Request>::Outcome::TimedOut) continue;
      if (outcome == QueueReceiver<Request>::Outcome::Interrupted) break;
      if (outcome == QueueReceiver<Request>::Outcome::Closed) {
        {
          std::lock_guard lock(mutex_);
          write_pending_ = true;
        }
        kest::async::handed(this);
        StartWritesDone();
        wait_write();
        break;
      }
      std::string bytes = encode_to_string(*item);
      // A ConnectRequest without a member encodes to nothing and is never sent.
      if (connect_ && bytes.empty()) continue;
      if (bytes.size() > kMaxMessageBytes) {
        fail(too_large(bytes.size()));
        break;
      }
      write_buffer_ = to_buffer(bytes);
      {
        std::lock_guard lock(mutex_);
        write_pending_ = true;
      }
      kest::async::handed(this);
      StartWrite(&write_buffer_);
      if (!wait_write()) break;
    }
    kest::async::handed(this);
    RemoveHold();
  }

  std::shared_ptr<NodeGatewayServiceClient::Shared> shared_;
  QueueReceiver<Request> requests_;
  const bool connect_;
  grpc::ClientContext context_;
  grpc::ByteBuffer read_buffer_;
  grpc::ByteBuffer write_buffer_;
  std::thread writer_;

  std::mutex mutex_;
  std::condition_variable changed_;
  bool headers_ = false;
  bool headers_seen_ = false;
  bool not_ready_ = false;
  bool done_ = false;
  bool stopping_ = false;
  bool paused_ = false;
  bool write_pending_ = false;
  bool write_ok_ = true;
  std::optional<GatewayStatus> local_;
  GatewayStatus status_;
  std::deque<v1::ConnectResponse> inbox_;
  std::optional<std::string> response_;
};

struct UnaryState {
  grpc::ClientContext context;
  grpc::ByteBuffer request;
  grpc::ByteBuffer response;
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  grpc::Status status;
};

CallResult<std::string> unary(NodeGatewayServiceClient::Shared& shared, std::string_view path,
                              const RequestMetadata& metadata, const std::string& request,
                              std::optional<std::chrono::milliseconds> deadline,
                              std::chrono::milliseconds limit, CallCancel* cancel = nullptr) {
  if (request.size() > kMaxMessageBytes) return kest::unexpected(too_large(request.size()));
  // Wait until the channel can take the call, within the call's own time.
  const auto now = std::chrono::system_clock::now();
  const bool unready =
      takes_no_call(settled(*shared.channel, now + std::min<std::chrono::milliseconds>(limit, kConnectLimit)));
  std::shared_ptr<UnaryState> state;
  {
    // Built unwatched: gRPC's thread fills the context (its status, its interceptors)
    // before the callback can take the hand-off, ordered by gRPC's own locks.
    kest::async::Unwatched unwatched;
    state = std::make_shared<UnaryState>();
    state->context.AddMetadata("authorization", metadata.authorization());
    if (deadline) state->context.set_deadline(now + *deadline);
  }
  state->request = to_buffer(request);
  UnaryState* raw = state.get();
  kest::async::handed(raw);
  {
    kest::async::Unwatched unwatched;
    shared.stub->UnaryCall(&state->context, std::string(path), grpc::StubOptions(), &state->request,
                           &state->response, [raw](grpc::Status status) {
                             kest::async::taken(raw);
                             std::lock_guard lock(raw->mutex);
                             raw->status = std::move(status);
                             raw->done = true;
                             raw->changed.notify_all();
                           });
  }
  if (cancel) cancel->attach(&state->context);
  struct Detach {
    CallCancel* cancel;
    ~Detach() {
      if (cancel) cancel->attach(nullptr);
    }
  } detach{cancel};
  std::unique_lock lock(state->mutex);
  bool timed_out = false;
  if (!state->changed.wait_for(lock, limit, [&] { return state->done; })) {
    timed_out = true;
    lock.unlock();
    state->context.TryCancel();
    lock.lock();
    if (!state->changed.wait_for(lock, 30s, [&] { return state->done; })) {
      // The library still owns the call; its state must outlive it.
      new std::shared_ptr<UnaryState>(state);
      return kest::unexpected(local_status(grpc::StatusCode::DEADLINE_EXCEEDED, "call timed out"));
    }
  }
  if (timed_out) return kest::unexpected(local_status(grpc::StatusCode::DEADLINE_EXCEEDED, "call timed out"));
  if (unready && state->status.error_code() == grpc::StatusCode::UNAVAILABLE)
    return kest::unexpected(not_ready(from_grpc(state->status, state->context, false)));
  if (!state->status.ok()) return kest::unexpected(from_grpc(state->status, state->context, false));
  if (!state->response.Valid()) return kest::unexpected(local_status(grpc::StatusCode::INTERNAL, "Missing response message."));
  return from_buffer(state->response);
}

template <class M>
CallResult<M> decode_response(CallResult<std::string>&& bytes) {
  if (!bytes) return kest::unexpected(std::move(bytes).error());
  auto message = decode<M>(*bytes);
  if (!message) return kest::unexpected(local_status(grpc::StatusCode::INTERNAL, message.error().message()));
  return std::move(*message);
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  if (!starts_with(host, "127.")) return false;
  int dots = 0, digits = 0;
  for (char c : host) {
    if (c == '.') {
      if (digits == 0) return false;
      ++dots;
      digits = 0;
    } else if (c >= '0' && c <= '9') {
      if (++digits > 3) return false;
    } else {
      return false;
    }
  }
  return dots == 3 && digits > 0;
}

struct Endpoint {
  std::string target;
  bool tls = false;
  std::string host;
};

kest::Result<Endpoint> parse_endpoint(const ChannelConfig& config) {
  std::string_view url = config.gateway_url;
  Endpoint endpoint;
  if (starts_with(url, "https://")) {
    endpoint.tls = true;
    url.remove_prefix(8);
  } else if (starts_with(url, "http://")) {
    url.remove_prefix(7);
  } else {
    return kest::fail("gateway URL must begin with https:// or http://");
  }
  if (!url.empty() && url.back() == '/') url.remove_suffix(1);
  if (url.empty() || url.find_first_of("/?#@ ") != std::string_view::npos)
    return kest::fail("gateway URL must be an origin");
  std::string_view host = url, port;
  if (host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return kest::fail("gateway URL must be an origin");
    port = host.substr(close + 1);
    host = host.substr(0, close + 1);
  } else {
    const size_t colon = host.find(':');
    if (colon != std::string_view::npos) {
      port = host.substr(colon);
      host = host.substr(0, colon);
    }
  }
  if (!port.empty()) {
    if (port.front() != ':' || port.size() < 2 || port.size() > 6 ||
        port.substr(1).find_first_not_of("0123456789") != std::string_view::npos)
      return kest::fail("gateway URL has an invalid port");
    port.remove_prefix(1);
  }
  if (host.empty() || host == "[]") return kest::fail("gateway URL must be an origin");
  if (!endpoint.tls && !config.allow_plain_http && !is_loopback_host(host))
    return kest::fail("gateway requires TLS except on loopback");
  endpoint.host = std::string(host);
  endpoint.target = std::string(host) + ":" + (port.empty() ? std::string(endpoint.tls ? "443" : "80") : std::string(port));
  return endpoint;
}

}  // namespace

std::optional<std::string> GatewayStatus::metadata_value(std::string_view key) const {
  auto it = metadata.find(std::string(key));
  if (it == metadata.end()) return std::nullopt;
  return it->second;
}

std::string GatewayStatus::describe() const {
  return std::string(status_code_name(code)) + ": " + message;
}

std::string_view status_code_name(grpc::StatusCode code) {
  for (const auto& row : kStatusNames)
    if (row.code == code) return row.name;
  return "UNKNOWN";
}

bool valid_metadata_value(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

CallResult<RequestMetadata> RequestMetadata::bearer(std::string_view credential) {
  std::string value = "Bearer " + std::string(credential);
  if (!valid_metadata_value(value))
    return kest::unexpected(local_status(grpc::StatusCode::INVALID_ARGUMENT, "invalid credential"));
  RequestMetadata metadata;
  metadata.authorization_ = std::move(value);
  return metadata;
}

ConnectCall::ConnectCall(std::shared_ptr<State> state) : state_(std::move(state)) {}
OutputCall::OutputCall(std::shared_ptr<State> state) : state_(std::move(state)) {}

struct ConnectCall::State {
  std::shared_ptr<Stream<v1::ConnectRequest>> stream;
};
struct OutputCall::State {
  std::shared_ptr<Stream<v1::OutputRequest>> stream;
};

ConnectCall::~ConnectCall() { Stream<v1::ConnectRequest>::release(std::move(state_->stream)); }
std::optional<CallResult<Metadata>> ConnectCall::wait_for_headers(std::chrono::steady_clock::duration timeout) {
  return state_->stream->wait_for_headers(timeout);
}
ConnectEvent ConnectCall::read(std::chrono::steady_clock::duration timeout) { return state_->stream->read(timeout); }
void ConnectCall::cancel() { state_->stream->fail(std::nullopt); }

OutputCall::~OutputCall() { Stream<v1::OutputRequest>::release(std::move(state_->stream)); }
std::optional<CallResult<v1::OutputResponse>> OutputCall::finish(std::chrono::steady_clock::duration timeout) {
  return state_->stream->finish(timeout);
}
void OutputCall::cancel() { state_->stream->fail(std::nullopt); }

kest::Result<NodeGatewayServiceClient> NodeGatewayServiceClient::create(const ChannelConfig& config) {
  auto endpoint = TRY(parse_endpoint(config));
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  if (endpoint.tls) {
    std::ifstream file(config.root_certificates_path, std::ios::binary);
    if (!file) return kest::fail("cannot read the trusted roots at " + config.root_certificates_path);
    std::ostringstream roots;
    roots << file.rdbuf();
    grpc::SslCredentialsOptions options;
    options.pem_root_certs = roots.str();
    credentials = grpc::SslCredentials(options);
  } else {
    credentials = grpc::InsecureChannelCredentials();
  }
  grpc::ChannelArguments args;
  args.SetUserAgentPrefix(std::string(kUserAgent));
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 20000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 10000);
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  // The connect attempt's time limit.
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 5000);
  args.SetMaxSendMessageSize(static_cast<int>(kMaxMessageBytes));
  args.SetMaxReceiveMessageSize(static_cast<int>(kMaxMessageBytes));
  // Nothing compressed either way: only the identity encoding is offered or accepted.
  args.SetCompressionAlgorithm(GRPC_COMPRESS_NONE);
  args.SetInt(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET, 1);
  // No dynamic HPACK table on our side, so the bearer credential never enters the
  // header compression tables of either peer.
  args.SetInt(GRPC_ARG_HTTP2_HPACK_TABLE_SIZE_ENCODER, 0);
  // The client never retries; callers decide.
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  auto shared = std::make_shared<Shared>();
  shared->channel = grpc::CreateCustomChannel(endpoint.target, credentials, args);
  shared->stub = std::make_unique<grpc::GenericStub>(shared->channel);
  return NodeGatewayServiceClient(std::move(shared));
}

kest::Result<> NodeGatewayServiceClient::wait_connected(std::chrono::milliseconds limit) {
  const auto state = settled(*shared_->channel, std::chrono::system_clock::now() + limit);
  if (state == GRPC_CHANNEL_READY) return {};
  if (takes_no_call(state)) return kest::fail("the gateway's channel could not connect");
  return kest::fail("the gateway's channel did not connect within " + std::to_string(limit.count()) + " ms");
}

std::unique_ptr<ConnectCall> NodeGatewayServiceClient::connect(const RequestMetadata& metadata,
                                                               QueueReceiver<v1::ConnectRequest> requests) {
  auto state = std::make_shared<ConnectCall::State>();
  std::shared_ptr<Stream<v1::ConnectRequest>> stream;
  {
    kest::async::Unwatched unwatched;  // see Stream
    stream = std::make_shared<Stream<v1::ConnectRequest>>(shared_, std::move(requests), true);
  }
  state->stream = std::move(stream);
  state->stream->start(kConnectPath, metadata);
  return std::make_unique<ConnectCall>(std::move(state));
}

std::unique_ptr<OutputCall> NodeGatewayServiceClient::output(const RequestMetadata& metadata,
                                                             QueueReceiver<v1::OutputRequest> requests) {
  auto state = std::make_shared<OutputCall::State>();
  std::shared_ptr<Stream<v1::OutputRequest>> stream;
  {
    kest::async::Unwatched unwatched;  // see Stream
    stream = std::make_shared<Stream<v1::OutputRequest>>(shared_, std::move(requests), false);
  }
  state->stream = std::move(stream);
  state->stream->start(kOutputPath, metadata);
  return std::make_unique<OutputCall>(std::move(state));
}

CallResult<v1::DriveResponse> NodeGatewayServiceClient::drive(const RequestMetadata& metadata,
                                                              std::chrono::milliseconds deadline,
                                                              const v1::DriveRequest& request) {
  // The library ends the call at the deadline; the local wait only guards against a
  // completion that never comes.
  return decode_response<v1::DriveResponse>(
      unary(*shared_, kDrivePath, metadata, encode_to_string(request), deadline, deadline + 5s));
}

CallResult<v1::TransferResponse> NodeGatewayServiceClient::transfer(const RequestMetadata& metadata,
                                                                    const v1::TransferRequest& request,
                                                                    std::chrono::milliseconds limit,
                                                                    CallCancel* cancel) {
  return decode_response<v1::TransferResponse>(
      unary(*shared_, kTransferPath, metadata, encode_to_string(request), std::nullopt, limit, cancel));
}

void CallCancel::attach(grpc::ClientContext* context) {
  std::lock_guard lock(mutex_);
  context_ = context;
  if (context_ && cancelled_) context_->TryCancel();
}

void CallCancel::cancel() {
  std::lock_guard lock(mutex_);
  cancelled_ = true;
  if (context_) context_->TryCancel();
}

}  // namespace ksd::compute
