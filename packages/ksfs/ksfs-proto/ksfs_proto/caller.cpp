/*
 * Runs gRPC calls on the calling thread, each over a completion queue of its own, and holds the
 * buffer and status helpers that the asynchronous form shares. A unary call starts, waits and
 * drains its queue inside one function. A stream keeps its queue across reads: pump takes
 * completions off it, handle records them, and the waiting methods use up what was recorded. A
 * unary status passes settle before accept looks at the reply; a stream checks each message with
 * accept and settles the status at its end.
 */
#include "ksfs_proto/caller.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/support/byte_buffer.h>

#include "ksfs_proto/buffers.h"
#include "ksfs_proto/frozen.h"

namespace ksfs_proto {

namespace {

using Clock = std::chrono::system_clock;
using detail::copy;
using detail::LimitCode;

// How long a finished or cancelled call may take to hand back its last completions.
constexpr std::chrono::seconds settle_wait{10};

}  // namespace

namespace detail {

// The slice copies the encoded bytes, so the local vector may go when this returns.
grpc::ByteBuffer to_buffer(const google::protobuf::Message& message) {
  std::vector<std::uint8_t> bytes = encode(message);
  grpc::Slice slice(bytes.data(), bytes.size());
  return grpc::ByteBuffer(&slice, 1);
}

std::vector<std::uint8_t> to_bytes(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::vector<std::uint8_t> bytes;
  // A buffer that cannot be dumped reads as zero bytes; no error is reported from here.
  if (!buffer.Dump(&slices).ok()) return bytes;
  bytes.reserve(buffer.Length());
  for (const grpc::Slice& slice : slices) bytes.insert(bytes.end(), slice.begin(), slice.end());
  return bytes;
}

// The string_refs point into memory the context owns, so each pair is copied to let the result
// outlive the call.
ReceivedMetadata copy(const std::multimap<grpc::string_ref, grpc::string_ref>& from) {
  ReceivedMetadata to;
  for (const auto& [key, value] : from)
    to.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  return to;
}

// With a limit of 10, an 11-byte reply reads "Received message larger than max (11 vs. 10)",
// whichever code is chosen.
grpc::Status too_large(std::size_t bytes, std::uint64_t limit, LimitCode code) {
  return grpc::Status(code == LimitCode::OutOfRange ? grpc::StatusCode::OUT_OF_RANGE
                                                    : grpc::StatusCode::RESOURCE_EXHAUSTED,
                      "Received message larger than max (" + std::to_string(bytes) + " vs. " +
                          std::to_string(limit) + ")");
}

grpc::Status settle(grpc::Status status, std::optional<Clock::time_point> deadline, LimitCode code) {
  // The clock check tells a local expiry from a DEADLINE_EXCEEDED that arrives before our
  // deadline, which passes through unchanged, as it does when no deadline was set.
  if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED && deadline && Clock::now() >= *deadline)
    return grpc::Status(grpc::StatusCode::CANCELLED, "Timeout expired");
  // Only the message prefix marks a size refusal; RESOURCE_EXHAUSTED with other text, such as a
  // quota error, keeps its code.
  if (code == LimitCode::OutOfRange && status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED &&
      status.error_message().starts_with("Received message larger than max"))
    return grpc::Status(grpc::StatusCode::OUT_OF_RANGE, status.error_message());
  return status;
}

grpc::Status accept(const Method& method, const grpc::ByteBuffer& incoming, google::protobuf::Message& reply,
                    LimitCode code) {
  const std::uint64_t limit = reply_limit_bytes(method.service);
  // Checked before the bytes are copied out and decoded. A reply of exactly the limit is accepted.
  if (incoming.Length() > limit) return too_large(incoming.Length(), limit, code);
  if (auto decoded = decode_into(to_bytes(incoming), reply); !decoded)
    return grpc::Status(grpc::StatusCode::INTERNAL, decoded.error().chain());
  return grpc::Status::OK;
}

// Must run before the call starts, as metadata and deadline go out with it. Without a timeout
// `deadline` is left as it was, which for a stream means empty.
void prepare(grpc::ClientContext& context, const CallOptions& options, std::optional<std::chrono::nanoseconds> timeout,
             std::optional<Clock::time_point>& deadline) {
  for (const auto& [key, value] : options.metadata) context.AddMetadata(key, value);
  if (timeout) {
    deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(*timeout);
    context.set_deadline(*deadline);
  }
}

}  // namespace detail

using detail::prepare;
using detail::to_buffer;

std::optional<std::string> CallStatus::metadata(const std::string& key) const {
  if (auto found = trailing_metadata.find(key); found != trailing_metadata.end()) return found->second;
  if (auto found = initial_metadata.find(key); found != initial_metadata.end()) return found->second;
  return std::nullopt;
}

grpc::ChannelArguments channel_arguments() {
  grpc::ChannelArguments arguments;
  arguments.SetMaxReceiveMessageSize(static_cast<int>(reply_limit_bytes(Service::File)));
  return arguments;
}

std::shared_ptr<grpc::Channel> make_channel(const std::string& target,
                                            std::shared_ptr<grpc::ChannelCredentials> credentials,
                                            grpc::ChannelArguments arguments) {
  // Set here as well, so a channel built from the default empty arguments still has the File
  // limit.
  arguments.SetMaxReceiveMessageSize(static_cast<int>(reply_limit_bytes(Service::File)));
  return grpc::CreateCustomChannel(target, std::move(credentials), arguments);
}

Caller::Caller(std::shared_ptr<grpc::Channel> channel, std::string api_prefix)
    : channel_(std::move(channel)), api_prefix_(std::move(api_prefix)) {}

CallStatus Caller::unary(const Method& method, const google::protobuf::Message& request,
                         google::protobuf::Message& reply, const CallOptions& options) const {
  CallStatus result;
  grpc::ClientContext context;
  std::optional<Clock::time_point> deadline;
  prepare(context, options, options.timeout.value_or(default_call_timeout), deadline);

  grpc::GenericStub stub(channel_);
  grpc::CompletionQueue queue;
  grpc::ByteBuffer outgoing = to_buffer(request);
  grpc::ByteBuffer incoming;
  grpc::Status status;
  // The queue carries this one operation, so its tag is never looked at. `incoming` and `status`
  // are written by gRPC and must stay alive until that tag comes back.
  auto call = stub.PrepareUnaryCall(&context, api_path(api_prefix_, method), outgoing, &queue);
  call->StartCall();
  call->Finish(&incoming, &status, reinterpret_cast<void*>(1));

  void* tag = nullptr;
  bool ok = false;
  // The deadline bounds the call; the extra settle wait only covers a stack that is slow
  // to report it.
  if (queue.AsyncNext(&tag, &ok, *deadline + settle_wait) != grpc::CompletionQueue::GOT_EVENT) {
    // Cancelling makes Finish complete, so the unbounded Next that follows has an event to return.
    context.TryCancel();
    queue.Next(&tag, &ok);
  }
  // A completion queue must be shut down and drained before it is destroyed; Next returns false
  // once it is empty.
  queue.Shutdown();
  while (queue.Next(&tag, &ok)) {
  }

  result.initial_metadata = copy(context.GetServerInitialMetadata());
  result.trailing_metadata = copy(context.GetServerTrailingMetadata());
  result.status = detail::settle(status, deadline, LimitCode::OutOfRange);
  if (!result.status.ok()) return result;
  result.status = detail::accept(method, incoming, reply, LimitCode::OutOfRange);
  return result;
}

std::unique_ptr<Stream> Caller::stream(const Method& method, const google::protobuf::Message& request,
                                       const CallOptions& options) const {
  // The constructor is private and open to Caller as a friend, which rules out make_unique.
  std::unique_ptr<Stream> stream(new Stream(channel_, method));
  prepare(stream->context_, options, options.timeout, stream->deadline_);
  stream->outgoing_ = to_buffer(request);
  stream->call_ = stream->stub_.PrepareCall(&stream->context_, api_path(api_prefix_, method), &stream->queue_);
  // The call's metadata goes out with its one request; a corked start completes no tag.
  stream->context_.set_initial_metadata_corked(true);
  stream->call_->StartCall(reinterpret_cast<void*>(Stream::Start));
  stream->call_->WriteLast(stream->outgoing_, grpc::WriteOptions(), reinterpret_cast<void*>(Stream::Write));
  stream->outstanding_.insert(Stream::Write);
  return stream;
}

Stream::Stream(std::shared_ptr<grpc::Channel> channel, const Method& method)
    : method_(method), stub_(std::move(channel)) {}

// Collects what gRPC still owes before the members go, since pending operations write into them.
// The final drain also takes completions nobody waited for, such as the write's.
Stream::~Stream() {
  if (!ended_) {
    context_.TryCancel();
    finish_now(std::chrono::steady_clock::now() + settle_wait);
  }
  queue_.Shutdown();
  void* tag = nullptr;
  bool ok = false;
  while (queue_.Next(&tag, &ok)) {
  }
}

std::optional<bool> Stream::pump(Tag tag, std::chrono::steady_clock::time_point until) {
  while (!completed_.contains(tag)) {
    // Nothing was started under this tag, so waiting could not end it.
    if (!outstanding_.contains(tag)) return std::nullopt;
    void* got = nullptr;
    bool ok = false;
    // The queue wants a system-clock time, so the time left is carried over: 3 s before `until`
    // becomes now plus 3 s. It is worked out anew each round, so other completions do not stretch
    // the bound.
    auto wait = std::chrono::system_clock::now() + (until - std::chrono::steady_clock::now());
    auto state = queue_.AsyncNext(&got, &ok, wait);
    // The tag stays in outstanding_, and a later pump waits for the same operation.
    if (state == grpc::CompletionQueue::TIMEOUT) return std::nullopt;
    if (state == grpc::CompletionQueue::SHUTDOWN) return false;
    auto done = static_cast<Tag>(reinterpret_cast<std::intptr_t>(got));
    outstanding_.erase(done);
    handle(done, ok);
  }
  // The result is used up, which lets the next operation with this tag start afresh.
  bool ok = completed_[tag];
  completed_.erase(tag);
  return ok;
}

void Stream::handle(Tag tag, bool ok) {
  if (tag == Headers && ok) {
    headers_ = true;
    result_.initial_metadata = copy(context_.GetServerInitialMetadata());
  }
  // Write completions are dropped, as no method waits for them.
  if (tag == Headers || tag == Read || tag == Finish) completed_[tag] = ok;
}

bool Stream::await_headers(std::chrono::nanoseconds wait) {
  if (headers_) return true;
  if (ended_) return false;
  // After a wait that ran out the header read is still outstanding, so a second call resumes it
  // instead of starting another.
  if (!outstanding_.contains(Headers)) {
    call_->ReadInitialMetadata(reinterpret_cast<void*>(Headers));
    outstanding_.insert(Headers);
  }
  auto done = pump(Headers, std::chrono::steady_clock::now() + wait);
  return done.value_or(false) && headers_;
}

Stream::Next Stream::read(google::protobuf::Message& reply, std::chrono::nanoseconds wait) {
  if (ended_) return Next::End;
  // One bound covers both waits below: if headers take 2 s of a 5 s wait, the message gets the
  // remaining 3 s.
  const auto until = std::chrono::steady_clock::now() + wait;
  if (outstanding_.contains(Headers) && !pump(Headers, until)) return Next::Timeout;
  // A read that timed out still owns incoming_. Starting another would put two operations on one
  // buffer, so the old one is waited for again.
  if (!outstanding_.contains(Read)) {
    call_->Read(&incoming_, reinterpret_cast<void*>(Read));
    outstanding_.insert(Read);
  }
  auto done = pump(Read, until);
  if (!done) return Next::Timeout;
  // A failed read means no more messages will come, so the status is fetched now.
  if (!*done) {
    finish_now(std::chrono::steady_clock::now() + settle_wait);
    return Next::End;
  }
  // Headers come before the first message, so they can be taken here even if await_headers was
  // never called.
  if (!headers_) {
    headers_ = true;
    result_.initial_metadata = copy(context_.GetServerInitialMetadata());
  }
  if (auto accepted = detail::accept(method_, incoming_, reply, LimitCode::OutOfRange); !accepted.ok()) {
    end_with(std::move(accepted));
    return Next::End;
  }
  return Next::Message;
}

void Stream::cancel() { context_.TryCancel(); }

// Precondition: the stream has not ended, since Finish may run only once per call. Both rounds use
// the same `until`, so with the callers' 10 s bound the waits end about 20 s after the start,
// however many tags are outstanding.
void Stream::finish_now(std::chrono::steady_clock::time_point until) {
  // Outstanding reads complete first (at once once the call is over or cancelled).
  for (Tag tag : {Headers, Read}) {
    // This tests whether the tag completed, not its ok flag; a failed read counts as complete.
    if (outstanding_.contains(tag) && !pump(tag, until)) {
      context_.TryCancel();
      pump(tag, until + settle_wait);
    }
    // Drops a result that was recorded but never asked for.
    completed_.erase(tag);
  }
  call_->Finish(&finish_status_, reinterpret_cast<void*>(Finish));
  outstanding_.insert(Finish);
  auto finished = pump(Finish, until);
  if (!finished) {
    context_.TryCancel();
    finished = pump(Finish, until + settle_wait);
  }
  // Set even when Finish never came back, so neither read nor the destructor issues it again.
  ended_ = true;
  if (!finished) {
    result_.status = grpc::Status(grpc::StatusCode::CANCELLED, "the stream did not finish");
    return;
  }
  result_.status = detail::settle(finish_status_, deadline_, LimitCode::OutOfRange);
  // A call that ended without a message or awaited headers may still have metadata to report.
  if (!headers_) result_.initial_metadata = copy(context_.GetServerInitialMetadata());
  result_.trailing_metadata = copy(context_.GetServerTrailingMetadata());
}

void Stream::end_with(grpc::Status status) {
  context_.TryCancel();
  finish_now(std::chrono::steady_clock::now() + settle_wait);
  // Written last because finish_now stores the call's own status, often just the effect of the
  // cancel above; the reason for the refusal must replace it.
  result_.status = std::move(status);
}

}  // namespace ksfs_proto
