#include "ksfs_proto/async_call.h"

#include <atomic>
#include <mutex>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/client_callback.h>

#include "base/async/handoff.h"
#include "base/async/wakeup.h"
#include "ksfs_proto/buffers.h"

namespace ksfs_proto {

namespace {

using detail::LimitCode;
using kest::async::detail::Wakeup;
using SystemClock = std::chrono::system_clock;

std::atomic<size_t> in_flight{0};

// Counts one call in flight for as long as it lives.
struct Counted {
  Counted() { in_flight.fetch_add(1); }
  ~Counted() { in_flight.fetch_sub(1); }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
};

// Everything one unary call owns. Shared between the awaiting task and the completion;
// the completion hands its reference back to the executor, so the state (and the gRPC
// objects in it) always goes on the runtime.
struct UnaryState {
  explicit UnaryState(std::shared_ptr<grpc::Channel> channel) : stub(std::move(channel)) {}
  grpc::GenericStub stub;
  grpc::ClientContext context;
  grpc::ByteBuffer outgoing;
  grpc::ByteBuffer incoming;
  grpc::Status status;
  std::optional<SystemClock::time_point> deadline;
  std::shared_ptr<Wakeup> done = Wakeup::make();
  Counted counted;
};

kest::async::Task<CallStatus> run_unary(std::shared_ptr<UnaryState> state, std::string path, Method method,
                                        google::protobuf::Message& reply) {
  auto executor = co_await asio::this_coro::executor;
  // gRPC destroys this function on its own thread after it returns: by then it holds
  // nothing of the runtime, whose loop may go as soon as the waiter is woken. The waiter
  // is woken from its own executor, where the state is let go too: one hand-off there.
  std::function<void(grpc::Status)> on_done = [state, executor](grpc::Status status) mutable {
    kest::async::taken(state.get());
    state->status = std::move(status);
    auto on = std::move(executor);
    asio::post(on, [last = std::move(state)] { last->done->wake(); });
  };
  kest::async::handed(state.get());
  {
    kest::async::Unwatched unwatched;
    state->stub.UnaryCall(&state->context, path, grpc::StubOptions(), &state->outgoing, &state->incoming,
                          std::move(on_done));
  }
  CallStatus result;
  if (!co_await state->done->wait()) {
    // The awaiting task gave up: the call is cancelled and its completion frees it.
    state->context.TryCancel();
    result.status = grpc::Status(grpc::StatusCode::CANCELLED, "the call was abandoned");
    co_return result;
  }
  result.initial_metadata = detail::copy(state->context.GetServerInitialMetadata());
  result.trailing_metadata = detail::copy(state->context.GetServerTrailingMetadata());
  result.status = detail::settle(state->status, state->deadline, LimitCode::ResourceExhausted);
  if (result.status.ok()) result.status = detail::accept(method, state->incoming, reply, LimitCode::ResourceExhausted);
  co_return result;
}

}  // namespace

size_t calls_in_flight() { return in_flight.load(); }

kest::async::Task<CallStatus> unary_async(std::shared_ptr<grpc::Channel> channel, std::string api_prefix,
                                          const Method& method, const google::protobuf::Message& request,
                                          google::protobuf::Message& reply, CallOptions options) {
  auto state = std::make_shared<UnaryState>(std::move(channel));
  state->outgoing = detail::to_buffer(request);
  detail::prepare(state->context, options, options.timeout.value_or(default_call_timeout), state->deadline);
  return run_unary(std::move(state), api_path(api_prefix, method), method, reply);
}

// The stream's reactor. Reactions only record what happened and wake the reader; the
// reactor's own reference is dropped on the executor once gRPC is done with it.
struct AsyncStream::Reactor final : grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
  Reactor(std::shared_ptr<grpc::Channel> channel, Method method, kest::async::Executor executor)
      : stub(std::move(channel)), method(method), executor(std::move(executor)) {}

  void OnReadInitialMetadataDone(bool ok) override {
    kest::async::taken(this);
    std::lock_guard lock(mutex);
    headers_done = true;
    headers = ok;
    if (ok) result.initial_metadata = detail::copy(context.GetServerInitialMetadata());
    wake_locked();
  }
  void OnReadDone(bool ok) override {
    kest::async::taken(this);
    bool release = false;
    {
      std::lock_guard lock(mutex);
      reading = false;
      if (ok) {
        ready = true;
      } else {
        ended = true;
        release = held;
        held = false;
      }
      wake_locked();
    }
    if (release) RemoveHold();
  }
  void OnDone(const grpc::Status& status) override {
    kest::async::taken(this);
    std::shared_ptr<Reactor> last;
    {
      std::lock_guard lock(mutex);
      done = true;
      ended = true;
      headers_done = true;
      finish_status = status;
      result.trailing_metadata = detail::copy(context.GetServerTrailingMetadata());
      if (!headers) result.initial_metadata = detail::copy(context.GetServerInitialMetadata());
      last = std::move(self);
      wake_locked();
    }
    asio::post(executor, [last = std::move(last)] {});
  }

  void wake_locked() {
    if (waiter) std::exchange(waiter, nullptr)->wake();
  }
  // Drops the hold that keeps the call open while nobody reads.
  void release_hold() {
    bool release;
    {
      std::lock_guard lock(mutex);
      release = held && !reading;
      if (release) held = false;
    }
    if (release) RemoveHold();
  }

  grpc::GenericStub stub;
  Method method;
  kest::async::Executor executor;
  grpc::ClientContext context;
  grpc::ByteBuffer outgoing;
  grpc::ByteBuffer incoming;
  std::optional<SystemClock::time_point> deadline;

  std::mutex mutex;
  std::shared_ptr<Reactor> self;
  std::shared_ptr<Wakeup> waiter;
  bool held = true;
  bool headers_done = false;
  bool headers = false;
  bool reading = false;
  bool ready = false;
  bool ended = false;
  bool done = false;
  bool failed_locally = false;
  grpc::Status finish_status;
  CallStatus result;
  Counted counted;
};

AsyncStream open_stream(std::shared_ptr<grpc::Channel> channel, const std::string& api_prefix, const Method& method,
                        const google::protobuf::Message& request, const CallOptions& options,
                        kest::async::Executor executor) {
  std::shared_ptr<AsyncStream::Reactor> reactor;
  {
    // gRPC's header code reads the reactor's virtual table on its callback thread before
    // any reaction runs (and so before taken() orders it); the call's start orders it
    // inside the library. The construction is left unwatched so that it is no race.
    kest::async::Unwatched unwatched;
    reactor = std::make_shared<AsyncStream::Reactor>(std::move(channel), method, std::move(executor));
  }
  reactor->self = reactor;
  detail::prepare(reactor->context, options, options.timeout, reactor->deadline);
  reactor->outgoing = detail::to_buffer(request);
  {
    // gRPC's header code fills in its call object here, callbacks included.
    kest::async::Unwatched unwatched;
    reactor->stub.PrepareBidiStreamingCall(&reactor->context, api_path(api_prefix, method), grpc::StubOptions(),
                                           reactor.get());
  }
  kest::async::handed(reactor.get());
  reactor->AddHold();
  reactor->StartWriteLast(&reactor->outgoing, grpc::WriteOptions());
  reactor->StartCall();
  return AsyncStream(std::move(reactor));
}

kest::async::Task<CallStatus> Caller::unary_async(const Method& method, const google::protobuf::Message& request,
                                                  google::protobuf::Message& reply, CallOptions options) const {
  return ksfs_proto::unary_async(channel_, api_prefix_, method, request, reply, std::move(options));
}

AsyncStream Caller::stream_async(const Method& method, const google::protobuf::Message& request,
                                 const CallOptions& options, kest::async::Executor executor) const {
  return open_stream(channel_, api_prefix_, method, request, options, std::move(executor));
}

AsyncStream::~AsyncStream() {
  if (!reactor_) return;
  reactor_->context.TryCancel();
  reactor_->release_hold();
}

void AsyncStream::cancel() { reactor_->context.TryCancel(); }

const CallStatus& AsyncStream::status() const { return reactor_->result; }

kest::async::Task<bool> AsyncStream::headers() {
  Reactor& r = *reactor_;
  while (true) {
    std::shared_ptr<Wakeup> wakeup;
    bool release = false;
    {
      std::lock_guard lock(r.mutex);
      if (r.headers) co_return true;
      if (r.done) {
        if (!r.failed_locally)
          r.result.status = detail::settle(r.finish_status, r.deadline, LimitCode::ResourceExhausted);
        co_return false;
      }
      // An answer without headers (a status alone): the call ends once the hold goes.
      release = r.headers_done;
      wakeup = Wakeup::make();
      r.waiter = wakeup;
    }
    if (release) r.release_hold();
    if (!co_await wakeup->wait()) co_return false;
  }
}

kest::async::Task<kest::Result<AsyncStream::Next>> AsyncStream::read(google::protobuf::Message& reply) {
  Reactor& r = *reactor_;
  while (true) {
    std::shared_ptr<Wakeup> wakeup;
    bool start = false;
    {
      std::lock_guard lock(r.mutex);
      if (r.ready) {
        r.ready = false;
        grpc::ByteBuffer incoming = std::move(r.incoming);
        r.incoming.Clear();
        auto accepted = detail::accept(r.method, incoming, reply, LimitCode::ResourceExhausted);
        if (accepted.ok()) co_return Next::Message;
        r.failed_locally = true;
        r.result.status = std::move(accepted);
        r.ended = true;
      }
      if (r.failed_locally && r.ended) {
        // A refused message ends the stream here; the call itself is cancelled below.
      } else if (r.done) {
        r.result.status = detail::settle(r.finish_status, r.deadline, LimitCode::ResourceExhausted);
        co_return Next::End;
      } else if (!r.reading && !r.ended) {
        r.reading = true;
        start = true;
      }
      if (!r.failed_locally) {
        wakeup = Wakeup::make();
        r.waiter = wakeup;
      }
    }
    if (!wakeup) {
      r.context.TryCancel();
      r.release_hold();
      co_return Next::End;
    }
    if (start) {
      kest::async::handed(&r);
      r.StartRead(&r.incoming);
    }
    if (!co_await wakeup->wait()) co_return kest::unexpected<kest::Error>(kest::async::cancelled_error());
  }
}

}  // namespace ksfs_proto
