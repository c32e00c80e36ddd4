/*
 * Runs a real gRPC server on a loopback port that accepts any method and plays a scripted reply to
 * each call. For each call, Service creates a CallReactor, which records what arrives through gRPC
 * callbacks while a thread of its own walks the script's steps. Replies from a responder and bytes
 * from push() join a per-call queue that this thread drains between and during steps, so a single
 * thread does the writing. Reactors, gateway and tests meet in the Shared state, under one mutex
 * and one condition variable. Scripts and responders must be set before the call they are meant
 * for, since each call copies its own when it opens.
 */
#include "fake_gateway.h"

#include <thread>

#include <grpcpp/generic/async_generic_service.h>

#include "base/async/handoff.h"

namespace fake_gateway {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kServicePrefix = "/kest.compute.v1.NodeGatewayService/";

// A message may arrive split over several slices, which are joined here. A buffer that can't be
// dumped yields an empty string, the same as an empty message.
std::string from_buffer(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  for (const auto& slice : slices) out.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  return out;
}

}  // namespace

Step Step::headers() { return Step{.kind = Kind::Headers}; }
Step Step::send(const google::protobuf::Message& message) {
  std::string bytes;
  {
    // The inner block ends both streams before bytes is moved on, because the coded stream settles
    // the string's final length in its destructor.
    google::protobuf::io::StringOutputStream stream(&bytes);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    message.SerializeToCodedStream(&coded);
  }
  return send_bytes(std::move(bytes));
}
Step Step::send_bytes(std::string bytes) { return Step{.kind = Kind::Send, .bytes = std::move(bytes)}; }
// The count covers the whole call, not just this step: if one message is already in,
// await_messages(2) needs only one more. When the limit passes, the script simply goes on to its
// next step.
Step Step::await_messages(size_t count, std::chrono::milliseconds limit) {
  return Step{.kind = Kind::AwaitMessages, .count = count, .duration = limit};
}
Step Step::await_half_close(std::chrono::milliseconds limit) {
  return Step{.kind = Kind::AwaitHalfClose, .duration = limit};
}
Step Step::sleep(std::chrono::milliseconds duration) { return Step{.kind = Kind::Sleep, .duration = duration}; }
Step Step::silence() { return Step{.kind = Kind::Silence}; }
Step Step::finish(grpc::StatusCode code, std::string message, Metadata trailers) {
  return Step{.kind = Kind::Finish, .code = code, .message = std::move(message), .trailers = std::move(trailers)};
}
// The wait travels as a trailer in whole seconds, so 5s becomes "retry-after" with the value "5".
Step Step::retry_after(std::chrono::seconds wait, std::string message) {
  return finish(grpc::StatusCode::UNAVAILABLE, std::move(message), {{"retry-after", std::to_string(wait.count())}});
}
Step Step::refuse(grpc::StatusCode code, std::string error_code, std::string message) {
  return finish(code, std::move(message), {{"x-kest-error-code", std::move(error_code)}});
}

// Held by shared_ptr from the gateway, the service and each reactor, so a call that outlasts the
// gateway still has a valid mutex and record to finish with.
struct FakeGateway::Shared {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // Only ever appended to, which keeps each reactor's index_ valid for the life of the state.
  std::vector<RecordedCall> calls;
  std::map<std::string, std::vector<Script>, std::less<>> scripts;
  // How many calls have taken a script, by method; it picks the script for the next one.
  std::map<std::string, size_t, std::less<>> used;
  std::map<std::string, Responder, std::less<>> responders;
  // The messages waiting to be sent on each open call, by the call's index.
  std::map<size_t, std::pair<std::string, std::deque<std::string>*>> open;
  // Counts reactors from construction to OnDone; the gateway's destructor waits for it to reach
  // zero.
  size_t active = 0;
  bool stopping = false;
};

namespace {

// One call: reads everything the node sends into the record and runs the script on a
// thread of its own. Deletes itself when the call is done.
class CallReactor final : public grpc::ServerGenericBidiReactor {
 public:
  CallReactor(std::shared_ptr<FakeGateway::Shared> shared, grpc::GenericCallbackServerContext* context)
      : shared_(std::move(shared)), context_(context) {
    RecordedCall call;
    call.method = context->method();
    for (const auto& [key, value] : context->client_metadata())
      call.metadata.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
    const auto deadline = context->deadline();
    // A call without a deadline reports one in the far future, so only deadlines less than a year
    // away are recorded, as the time remaining on arrival.
    if (deadline < std::chrono::system_clock::now() + std::chrono::hours(24 * 365))
      call.deadline = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::system_clock::now());
    // Scripts, responders and push() go by the short name: the service prefix followed by
    // "Connect" becomes "Connect". A path outside the service keeps its full form as the key.
    std::string method = call.method.substr(0, kServicePrefix.size()) == kServicePrefix
                             ? call.method.substr(kServicePrefix.size())
                             : call.method;
    {
      std::lock_guard lock(shared_->mutex);
      index_ = shared_->calls.size();
      shared_->calls.push_back(std::move(call));
      ++shared_->active;
      auto it = shared_->scripts.find(method);
      if (it == shared_->scripts.end() || it->second.empty()) {
        script_ = {Step::finish(grpc::StatusCode::UNIMPLEMENTED, "no script for " + method)};
      } else {
        size_t& used = shared_->used[method];
        // The last script repeats once the list runs out: with two scripts, calls one to four play
        // the first, second, second and second.
        script_ = it->second[std::min(used, it->second.size() - 1)];
        ++used;
      }
      auto responder = shared_->responders.find(method);
      if (responder != shared_->responders.end()) responder_ = responder->second;
      // Stores a pointer into this reactor, which OnDone must erase before the reactor is deleted.
      shared_->open[index_] = {method, &pending_};
      shared_->changed.notify_all();
    }
    // In this class handed(this) comes before each operation is started and taken(this) opens each
    // callback; new operations and callbacks should keep the pairing.
    kest::async::handed(this);
    StartRead(&read_buffer_);
    // The detached thread can use this without owning it, because the reactor is deleted only in
    // OnDone, and that can't come before the thread's last act, the call to Finish.
    std::thread([this] { run(); }).detach();
  }

  void OnReadDone(bool ok) override {
    kest::async::taken(this);
    if (!ok) {
      // No further read is started after a failed one. This also happens when the call breaks, so
      // half_closed doesn't prove that the client closed its side cleanly.
      std::lock_guard lock(shared_->mutex);
      shared_->calls[index_].half_closed = true;
      shared_->changed.notify_all();
      return;
    }
    std::string bytes = from_buffer(read_buffer_);
    std::vector<std::string> replies;
    // Called without the lock, so a responder may take its own locks or call back into the
    // gateway.
    if (responder_) replies = responder_(bytes);
    {
      std::lock_guard lock(shared_->mutex);
      // The message and its replies are published under one lock, so a script step waiting for
      // this message sends the replies before it moves on.
      shared_->calls[index_].messages.push_back(std::move(bytes));
      for (auto& reply : replies) pending_.push_back(std::move(reply));
      shared_->changed.notify_all();
    }
    kest::async::handed(this);
    // Only now may the next read start, since reads share read_buffer_; this also keeps messages
    // and responder calls in arrival order.
    StartRead(&read_buffer_);
  }

  void OnSendInitialMetadataDone(bool ok) override { signal_write(ok); }
  void OnWriteDone(bool ok) override { signal_write(ok); }

  void OnCancel() override {
    kest::async::taken(this);
    std::lock_guard lock(shared_->mutex);
    cancelled_ = true;
    shared_->calls[index_].cancelled = true;
    shared_->changed.notify_all();
  }

  void OnDone() override {
    kest::async::taken(this);
    auto shared = shared_;
    {
      std::lock_guard lock(shared->mutex);
      // Removed first so that push() can't reach the queue of a reactor that is about to be
      // deleted.
      shared->open.erase(index_);
      shared->calls[index_].finished = true;
      --shared->active;
      shared->changed.notify_all();
    }
    delete this;
  }

 private:
  // Completes both header sends and message writes, which never overlap because the script thread
  // waits for writing_ to clear before starting another.
  void signal_write(bool ok) {
    kest::async::taken(this);
    std::lock_guard lock(shared_->mutex);
    writing_ = false;
    write_ok_ = ok;
    shared_->changed.notify_all();
  }

  // Needs the shared mutex held, as both flags are written under it.
  bool interrupted() const { return cancelled_ || shared_->stopping; }

  // Sends what the responder queued; false when the call broke.
  bool flush(std::unique_lock<std::mutex>& lock) {
    while (!pending_.empty() && !interrupted()) {
      // Taken off the queue before writing, because write() drops the lock and others may append
      // meanwhile.
      std::string bytes = std::move(pending_.front());
      pending_.pop_front();
      if (!write(lock, bytes)) return false;
    }
    return !interrupted();
  }

  bool write(std::unique_lock<std::mutex>& lock, const std::string& bytes) {
    grpc::Slice slice(bytes);
    // gRPC reads the buffer until OnWriteDone, so it is a member and not a local.
    write_buffer_ = grpc::ByteBuffer(&slice, 1);
    // Set before the lock is dropped; otherwise a fast completion could clear it first and the
    // wait below would never end.
    writing_ = true;
    headers_sent_ = true;
    lock.unlock();
    kest::async::handed(this);
    StartWrite(&write_buffer_);
    lock.lock();
    // Waits for the completion even after a cancel, since gRPC still reports the pending write,
    // then with ok false.
    shared_->changed.wait(lock, [&] { return !writing_; });
    return write_ok_;
  }

  // Waits until `done` holds, sending responder replies meanwhile; false when the call
  // was cancelled or `limit` passed.
  template <class Done>
  bool wait(std::unique_lock<std::mutex>& lock, std::optional<std::chrono::milliseconds> limit, Done done) {
    // Without a limit the wait still ends after an hour.
    const auto until = std::chrono::steady_clock::now() + limit.value_or(std::chrono::hours(1));
    for (;;) {
      if (!flush(lock)) return false;
      // Tested before the time, so a condition that holds just as the limit passes still counts.
      // Flushing first means queued replies go out before the next step.
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      shared_->changed.wait_until(lock, until, [&] { return !pending_.empty() || interrupted() || done(); });
    }
  }

  void finish(std::unique_lock<std::mutex>& lock, const Step& step) {
    // Trailers must be added before Finish, which sends them with the status.
    for (const auto& [key, value] : step.trailers) context_->AddTrailingMetadata(key, value);
    lock.unlock();
    kest::async::handed(this);
    // OnDone may run and delete the reactor as soon as this is called, so the lock is released
    // first and neither this method nor its callers touch a member afterwards.
    Finish(grpc::Status(step.code, step.message));
  }

  void run() {
    std::unique_lock lock(shared_->mutex);
    for (const Step& step : script_) {
      if (interrupted()) break;
      switch (step.kind) {
        case Step::Kind::Headers:
          writing_ = true;
          headers_sent_ = true;
          lock.unlock();
          kest::async::handed(this);
          StartSendInitialMetadata();
          lock.lock();
          shared_->changed.wait(lock, [&] { return !writing_; });
          break;
        case Step::Kind::Send:
          // Queued replies go first, so a scripted message can't overtake an answer that was
          // already waiting.
          if (!flush(lock) || !write(lock, step.bytes)) goto broken;
          break;
        case Step::Kind::AwaitMessages:
          wait(lock, step.duration, [&] { return shared_->calls[index_].messages.size() >= step.count; });
          break;
        case Step::Kind::AwaitHalfClose:
          wait(lock, step.duration, [&] { return shared_->calls[index_].half_closed; });
          break;
        case Step::Kind::Sleep:
          // The condition never holds, so this lasts the full duration unless the call is
          // interrupted or a write fails, and replies are still sent meanwhile.
          wait(lock, step.duration, [] { return false; });
          break;
        case Step::Kind::Silence:
          wait(lock, std::nullopt, [] { return false; });
          if (!interrupted()) continue;
          goto broken;
        case Step::Kind::Finish:
          flush(lock);
          finish(lock, step);
          // Leaving here keeps Finish to one call per reactor; the other paths end at the label
          // below.
          return;
      }
    }
  broken:
    // Also reached when a script runs out without a Finish step, which then ends with the default
    // status of Step::finish().
    finish(lock, interrupted() ? Step::finish(grpc::StatusCode::CANCELLED, "cancelled") : Step::finish());
  }

  std::shared_ptr<FakeGateway::Shared> shared_;
  grpc::GenericCallbackServerContext* context_;
  size_t index_ = 0;
  Script script_;
  Responder responder_;
  grpc::ByteBuffer read_buffer_;
  grpc::ByteBuffer write_buffer_;
  std::deque<std::string> pending_;
  bool writing_ = false;
  bool write_ok_ = true;
  bool headers_sent_ = false;
  bool cancelled_ = false;
};

// Being generic, it receives every method path without generated stubs. The reactors it returns
// delete themselves, so it keeps no list of them.
class Service final : public grpc::CallbackGenericService {
 public:
  explicit Service(std::shared_ptr<FakeGateway::Shared> shared) : shared_(std::move(shared)) {}
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override {
    return new CallReactor(shared_, context);
  }

 private:
  std::shared_ptr<FakeGateway::Shared> shared_;
};

}  // namespace

kest::Result<std::unique_ptr<FakeGateway>> FakeGateway::start() {
  // gRPC stays initialised for the rest of the test process: its full shutdown, run
  // whenever the last server and channel are gone, can wait up to ten seconds for an
  // idle poller thread.
  static const bool initialised = (grpc_init(), true);
  (void)initialised;
  std::unique_ptr<FakeGateway> gateway(new FakeGateway());
  gateway->shared_ = std::make_shared<Shared>();
  // The server keeps only a raw pointer to the service, so the gateway owns it and drops the
  // server first.
  gateway->service_ = std::make_unique<Service>(gateway->shared_);
  grpc::ServerBuilder builder;
  int port = 0;
  // Port 0 lets the system choose a free port, so several gateways can run side by side; the
  // chosen one is written to port when the server starts.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterCallbackGenericService(gateway->service_.get());
  // Larger than the node's limits, so that the node's own checks are what refuses.
  builder.SetMaxReceiveMessageSize(16 * 1024 * 1024);
  builder.SetMaxSendMessageSize(16 * 1024 * 1024);
  gateway->server_ = builder.BuildAndStart();
  // Returning early destroys the gateway, whose destructor therefore has to cope with a null
  // server_.
  if (!gateway->server_ || port == 0) return kest::fail("fake gateway could not listen on 127.0.0.1");
  gateway->port_ = static_cast<uint16_t>(port);
  return gateway;
}

FakeGateway::~FakeGateway() {
  {
    std::lock_guard lock(shared_->mutex);
    // Set before Shutdown so that script threads leave their waits and finish their calls; a
    // silent script would otherwise hold its call until the shutdown deadline cancels it.
    shared_->stopping = true;
    shared_->changed.notify_all();
  }
  if (server_) server_->Shutdown(std::chrono::system_clock::now() + 2s);
  std::unique_lock lock(shared_->mutex);
  shared_->changed.wait_for(lock, 5s, [&] { return shared_->active == 0; });
  // Released before the server is destroyed, because callbacks still running need this mutex to
  // complete.
  lock.unlock();
  server_.reset();
}

std::string FakeGateway::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeGateway::script(std::string_view method, std::vector<Script> scripts) {
  std::lock_guard lock(shared_->mutex);
  shared_->scripts[std::string(method)] = std::move(scripts);
  // Resetting the count makes the next call start at the first new script; calls already open keep
  // the script they copied.
  shared_->used[std::string(method)] = 0;
}

void FakeGateway::respond(std::string_view method, Responder responder) {
  std::lock_guard lock(shared_->mutex);
  shared_->responders[std::string(method)] = std::move(responder);
}

// Queues a copy for each open call of the method and is lost if there is none. The bytes go out
// when that call's script next flushes its queue.
void FakeGateway::push(std::string_view method, std::string bytes) {
  std::lock_guard lock(shared_->mutex);
  for (auto& [index, call] : shared_->open)
    if (call.first == method) call.second->push_back(bytes);
  shared_->changed.notify_all();
}

std::vector<RecordedCall> FakeGateway::calls() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->calls;
}

std::vector<RecordedCall> FakeGateway::calls(std::string_view method) const {
  std::lock_guard lock(shared_->mutex);
  std::vector<RecordedCall> out;
  // Records hold the full path, so the prefix is put back on before comparing.
  const std::string path = std::string(kServicePrefix) + std::string(method);
  for (const auto& call : shared_->calls)
    if (call.method == path) out.push_back(call);
  return out;
}

bool FakeGateway::wait_for(const std::function<bool(const std::vector<RecordedCall>&)>& predicate,
                           std::chrono::milliseconds limit) const {
  std::unique_lock lock(shared_->mutex);
  // The predicate runs with the mutex held, so it must use the list it is given; calling calls()
  // or another locking method from it would deadlock.
  return shared_->changed.wait_for(lock, limit, [&] { return predicate(shared_->calls); });
}

}  // namespace fake_gateway
