/*
 * Runs a gRPC server on the loopback address that answers each call from a queued script, a
 * standing script or a model. A reactor per call reads and records the request, then usually
 * answers on a worker thread that blocks while gRPC's callbacks report progress. All of them share
 * the service's mutex and its one condition variable. With a model, the service accepts
 * connections itself and splits them between gRPC and a byte server. Shutdown has a fixed order:
 * stop the threads, destroy the server, then free the calls.
 */
#include "fake_file_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include <grpc/grpc.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_posix.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/server_callback.h>

#include "base/async/handoff.h"
#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "kest/ksfs/v1/service.pb.h"

namespace fake_file_service {

namespace {

// A buffer that cannot be dumped gives no bytes, the same as an empty message.
std::vector<std::uint8_t> bytes_of(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::vector<std::uint8_t> bytes;
  if (!buffer.Dump(&slices).ok()) return bytes;
  for (const grpc::Slice& slice : slices) bytes.insert(bytes.end(), slice.begin(), slice.end());
  return bytes;
}

// Longest wait of a stopping server for its calls to end.
constexpr std::chrono::seconds stop_wait{5};
// Longest wait for idle connections to close once no call is left.
constexpr std::chrono::milliseconds linger_wait{100};
// Longest wait for a new connection's first bytes.
constexpr std::chrono::seconds preface_wait{10};
const std::string api_prefix = "/api/kest.ksfs.v1.";
// The shortest quiet time between watch heartbeats, whatever the options say.
constexpr std::chrono::milliseconds min_heartbeat{10};
const std::string watch_method = "/kest.ksfs.v1.EventService/WatchRepository";

// Tokens are compared and recorded as digests, so a recorded request does not hold the token
// itself.
std::string sha256_hex(std::string_view text) { return kest::encoding::hex(kest::crypto::sha256(text)); }

// The method path after the API prefix, or empty.
std::string method_of(const std::string& path) {
  // Only "/api" is cut off, four characters, so "/api/kest.ksfs.v1.FileService/Stat" becomes
  // "/kest.ksfs.v1.FileService/Stat". That is the form watch_method has and the model is called
  // with.
  return path.starts_with(api_prefix) ? path.substr(4) : std::string();
}

// Whether a method is a read the model answers without waiting.
bool answered_at_once(const std::string& path) {
  static const std::string reads[] = {"FileService/OpenRead", "FileService/Stat", "FileService/ListDirectory",
                                      "FileService/AcquireReadLease"};
  // A path outside the API gives an empty method, which matches none of the names.
  const std::string method = method_of(path);
  for (const auto& read : reads)
    if (method.ends_with(read)) return true;
  return false;
}

// What a server must accept of a client that keeps its connection alive with pings,
// idle or not.
void permit_pings(grpc::ServerBuilder& builder) {
  // By default a gRPC server counts frequent or idle pings as strikes and closes the connection
  // when there are too many. Zero strikes turns that closing off.
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 1000);
}

}  // namespace

Step Step::headers(Metadata metadata) {
  Step step;
  step.kind = Kind::Headers;
  step.metadata = std::move(metadata);
  return step;
}

Step Step::reply(const google::protobuf::Message& message) {
  std::string bytes;
  message.SerializeToString(&bytes);
  // Shares raw(), so a script can send bytes that are no valid message in the same way as a real
  // one.
  return raw(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

Step Step::raw(std::vector<std::uint8_t> body) {
  Step step;
  step.kind = Kind::Message;
  step.body = std::move(body);
  return step;
}

Step Step::silence(std::chrono::nanoseconds wait) {
  Step step;
  step.kind = Kind::Silence;
  step.wait = wait;
  return step;
}

Step Step::end(grpc::StatusCode code, std::string message, Metadata trailing) {
  Step step;
  step.kind = Kind::End;
  step.code = code;
  step.message = std::move(message);
  step.metadata = std::move(trailing);
  return step;
}

// A delay of 5 ms gives the steps silence, message, end; without a delay the silence is left out.
Script reply(const google::protobuf::Message& message, std::chrono::nanoseconds delay) {
  Script script;
  if (delay.count() > 0) script.push_back(Step::silence(delay));
  script.push_back(Step::reply(message));
  script.push_back(Step::end());
  return script;
}

// The script has no message step, so the client gets just the status, with the retry time and
// error code as trailing metadata when they are given.
Script failure(grpc::StatusCode code, std::string message, std::optional<std::string> retry_after,
               std::optional<std::string> error_code, std::chrono::nanoseconds delay) {
  Metadata trailing;
  if (retry_after) trailing.emplace_back("retry-after", *retry_after);
  if (error_code) trailing.emplace_back("x-kest-error-code", *error_code);
  Script script;
  if (delay.count() > 0) script.push_back(Step::silence(delay));
  script.push_back(Step::end(code, std::move(message), std::move(trailing)));
  return script;
}

std::optional<std::string> Recorded::header(const std::string& key) const {
  // "authorization" is not found here, since the call stores it as a digest in a field of its own.
  auto found = metadata.find(key);
  if (found == metadata.end()) return std::nullopt;
  return found->second;
}

// One call: reads the request, then plays its script on a worker thread. Owned by the
// service until the server has stopped, so that no callback outlives it.
class FakeFileService::Call : public grpc::ServerGenericBidiReactor {
 public:
  Call(FakeFileService& owner, grpc::GenericCallbackServerContext* context) : owner_(owner), context_(context) {
    // handed(this) comes before each operation given to gRPC, and taken(this) comes first in the
    // callbacks that gRPC makes. New operations and callbacks have to keep this pairing.
    kest::async::handed(this);
    StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    kest::async::taken(this);
    if (!ok) {
      // The client ended its side without a message. No worker is started and nothing is recorded,
      // so OnDone alone makes this call count as finished.
      kest::async::handed(this);
      Finish(grpc::Status(grpc::StatusCode::INTERNAL, "no request message"));
      return;
    }
    Recorded recorded;
    recorded.path = context_->method();
    recorded.body = bytes_of(request_);
    for (const auto& [key, value] : context_->client_metadata()) {
      std::string name(key.data(), key.size());
      std::string text(value.data(), value.size());
      if (name == "authorization")
        recorded.authorization_sha256 = sha256_hex(text);
      else
        recorded.metadata.emplace(std::move(name), std::move(text));
    }
    // gRPC reports a call without a deadline as the largest time point, which is left out of the
    // record.
    if (context_->deadline() != std::chrono::system_clock::time_point::max())
      recorded.deadline = context_->deadline();
    // The script is taken before the request is recorded. A test that waits for the request and
    // then queues a script therefore affects the next call and not this one.
    std::optional<Script> script = owner_.take(recorded.path);
    Recorded copy = recorded;
    owner_.record(std::move(recorded));
    // A read the model answers at once, with no script or fault waiting for its method,
    // is answered here on gRPC's thread: no worker thread a call.
    if (!script && answered_at_once(copy.path) && !owner_.faulted(copy.path)) {
      {
        std::lock_guard lock(owner_.mutex_);
        // Set before serving, because gRPC may report the call done while serve() is still running
        // on this thread. Without the flag finished() would be true too early and the call could
        // be freed under it.
        here_ = true;
      }
      // Does not block gRPC's thread: with no fault waiting there is no pause, and these methods
      // end with a single finishing operation that nothing here waits for.
      serve(copy);
      std::lock_guard played(owner_.mutex_);
      played_ = true;
      owner_.changed_.notify_all();
      return;
    }
    // Held while worker_ is assigned, since finished() reads worker_ under the same mutex. The
    // worker also needs the mutex to set played_, so it cannot count as played before the
    // assignment is complete.
    std::lock_guard lock(owner_.mutex_);
    worker_ = std::thread([this, script = std::move(script), copy = std::move(copy)] {
      if (script)
        play(*script);
      else
        serve(copy);
      std::lock_guard played(owner_.mutex_);
      played_ = true;
      owner_.changed_.notify_all();
    });
  }

  ~Call() override {
    // The worker takes the owner's mutex as its last step, so a call whose worker may still be
    // running must not be destroyed with that mutex held.
    if (worker_.joinable()) worker_.join();
  }

  // True once gRPC is done with the call and its script has played; the owner holds
  // its mutex.
  bool finished() const { return done_ && (played_ || (!worker_.joinable() && !here_)); }

  void OnSendInitialMetadataDone(bool ok) override { signal(ok); }
  void OnWriteDone(bool ok) override { signal(ok); }

  void OnCancel() override {
    kest::async::taken(this);
    std::lock_guard lock(owner_.mutex_);
    cancelled_ = true;
    // Counts cancelled calls over the service's whole life, for wait_for_cancels.
    ++owner_.cancels_;
    owner_.changed_.notify_all();
  }

  void OnDone() override {
    kest::async::taken(this);
    std::lock_guard lock(owner_.mutex_);
    done_ = true;
    owner_.changed_.notify_all();
  }

 private:
  void signal(bool ok) {
    kest::async::taken(this);
    std::lock_guard lock(owner_.mutex_);
    // There is room for one result, so a second operation may be started only after await_op has
    // collected the first.
    op_done_ = true;
    op_ok_ = ok;
    owner_.changed_.notify_all();
  }

  // Waits for the outstanding operation; false when it failed. A cancelled call stops
  // waiting: its operation may never complete and Finish ends it.
  bool await_op() {
    std::unique_lock lock(owner_.mutex_);
    owner_.changed_.wait(lock, [&] { return op_done_ || cancelled_; });
    if (!op_done_) return false;
    // Cleared for the next operation; otherwise the next wait would return at once with this old
    // result.
    op_done_ = false;
    return op_ok_;
  }

  bool ending() {
    std::lock_guard lock(owner_.mutex_);
    return cancelled_ || owner_.stopping_;
  }

  void play(const Script& script) {
    bool headers_sent = false;
    for (const Step& step : script) {
      if (ending()) break;
      switch (step.kind) {
        case Step::Kind::Headers:
          // Leaves the switch and not the loop: a second headers step, or one after a message, is
          // skipped, since the first message already sends the headers.
          if (headers_sent) break;
          for (const auto& [key, value] : step.metadata) context_->AddInitialMetadata(key, value);
          kest::async::handed(this);
          StartSendInitialMetadata();
          headers_sent = true;
          if (!await_op()) return finish(grpc::Status::CANCELLED);
          break;
        case Step::Kind::Message: {
          grpc::Slice slice(step.body.data(), step.body.size());
          // Kept in a member because gRPC reads the buffer until the write is done, after this
          // scope has ended.
          reply_ = grpc::ByteBuffer(&slice, 1);
          headers_sent = true;
          kest::async::handed(this);
          StartWrite(&reply_);
          if (!await_op()) return finish(grpc::Status::CANCELLED);
          break;
        }
        case Step::Kind::Silence: {
          std::unique_lock lock(owner_.mutex_);
          // A cancel or a stopping service cuts the silence short, and the check at the top of the
          // loop then ends the script.
          owner_.changed_.wait_for(lock, step.wait, [&] { return cancelled_ || owner_.stopping_; });
          break;
        }
        case Step::Kind::End:
          for (const auto& [key, value] : step.metadata) context_->AddTrailingMetadata(key, value);
          // Ends the call, so steps after an end step are not played.
          return finish(grpc::Status(step.code, step.message));
      }
    }
    // A script that runs out without an end step finishes with OK, unless it was broken off by a
    // cancel or a stop.
    finish(ending() ? grpc::Status::CANCELLED : grpc::Status::OK);
  }

  void finish(grpc::Status status) {
    kest::async::handed(this);
    Finish(std::move(status));
  }

  void finish(const Answer& answer) {
    // Trailing metadata has to be added before Finish, which sends it together with the status.
    for (const auto& [key, value] : answer.trailing) context_->AddTrailingMetadata(key, value);
    kest::async::handed(this);
    Finish(grpc::Status(answer.code, answer.message));
  }

  // Waits `wait` unless the call ends first; true when it is still on.
  bool pause(std::chrono::nanoseconds wait) {
    std::unique_lock lock(owner_.mutex_);
    owner_.changed_.wait_for(lock, wait, [&] { return cancelled_ || owner_.stopping_; });
    return !(cancelled_ || owner_.stopping_);
  }

  bool send(const std::string& bytes) {
    grpc::Slice slice(bytes.data(), bytes.size());
    reply_ = grpc::ByteBuffer(&slice, 1);
    kest::async::handed(this);
    StartWrite(&reply_);
    return await_op();
  }

  bool send_headers(const Metadata& metadata = {}) {
    for (const auto& [key, value] : metadata) context_->AddInitialMetadata(key, value);
    kest::async::handed(this);
    StartSendInitialMetadata();
    return await_op();
  }

  // A call that no script answers: the model answers it, after any fault.
  void serve(const Recorded& request) {
    const std::string method = method_of(request.path);
    const std::shared_ptr<Model> model = owner_.options_.model;
    if (method.empty() || !model) return finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "no method " + request.path));
    // Taken before the token is checked, so a call with a wrong token still uses up one of the
    // fault's times.
    std::optional<MethodFault> fault = owner_.take_fault(request.path);
    if (fault && fault->delay.count() > 0 && !pause(fault->delay)) return finish(grpc::Status::CANCELLED);
    if (fault && fault->silence) {
      if (fault->headers && !send_headers()) return finish(grpc::Status::CANCELLED);
      // Far longer than a test lasts; in practice the hold ends when the client cancels or the
      // service stops.
      pause(std::chrono::hours(24));
      return finish(grpc::Status::CANCELLED);
    }
    if (!owner_.authorized(request))
      return finish(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "the session token is not valid"));
    auto faulted = [&] { return finish(Answer::refused(*fault->code, fault->message, fault->trailing)); };
    // A fault with "apply" goes on from here, so that the model makes the change before the client
    // is told of a failure.
    if (fault && fault->code && !fault->apply) return faulted();
    const std::string body(request.body.begin(), request.body.end());
    if (method == watch_method) return watch(*model, body);
    // The crash point, the first time a call meets it.
    const std::string& crash = owner_.options_.crash;
    const bool edits = method.ends_with("/ApplyEdits"), begins = method.ends_with("/BeginUploads");
    const bool received = crash == "received" || crash == "received-expire-all";
    // The exchange stands last, so only a call that fits the configured crash point claims it.
    // With "begun", a Stat leaves crashed_ false, the first BeginUploads sets it and is held, and
    // a second BeginUploads is answered normally.
    const bool at_point = ((edits && (crash == "after-freeze" || received || crash == "applied" ||
                                      crash == "applied-expire-send" || crash == "applied-expire-all" ||
                                      crash == "reconcile")) ||
                           (begins && crash == "begun")) &&
                          !owner_.crashed_.exchange(true);
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the call is held.
    auto reached = [&] { std::ofstream(owner_.options_.crash_file) << crash << "\n"; };
    auto hold = [&] {
      pause(std::chrono::hours(24));
      return finish(grpc::Status::CANCELLED);
    };
    // The identity's scope expires once the call is held.
    auto expire = [&] {
      // For "received", "applied" and "begun" nothing expires. Only "applied-expire-send" passes
      // true as the second argument.
      if (crash != "applied-expire-send" && !crash.ends_with("-expire-all") && crash != "reconcile") return;
      kest::ksfs::v1::ApplyEditsRequest request;
      if (!request.ParseFromString(body)) return;
      model->expire_scope(request.context().request().retry_scope(), crash == "applied-expire-send");
    };
    // The edit is refused before it reaches the model, so nothing is applied.
    if (at_point && crash == "after-freeze") {
      reached();
      return finish(Answer::refused(grpc::StatusCode::UNAVAILABLE, "the service is restarting", {{"retry-after", "60"}}));
    }
    if (at_point && received) {
      // The order matters: by the time the crash file appears, the scope has already expired. The
      // model was not called, so the edit stays unapplied.
      expire();
      reached();
      return hold();
    }
    // A second stop for "reconcile": once the held ApplyEdits has claimed the crash point, the
    // first ResolvePath with an empty path is held too. pin_held_ limits this to one call, and
    // later ones are answered.
    if (crash == "reconcile" && owner_.crashed_ && method.ends_with("/ResolvePath")) {
      kest::ksfs::v1::ResolvePathRequest request;
      if (request.ParseFromString(body) && request.path().empty() && !owner_.pin_held_.exchange(true)) {
        reached();
        return hold();
      }
    }
    Answer answer = model->call(method, body);
    // The model has carried out the call, but the reply is dropped and the client hears nothing.
    if (at_point) {
      expire();
      reached();
      return hold();
    }
    // The change stands in the model while the client sees the fault's code, as when an answer is
    // lost after a commit.
    if (fault && fault->code) return faulted();
    if (!answer.ok()) return finish(answer);
    if (fault && fault->short_created) {
      kest::ksfs::v1::ApplyEditsResponse reply;
      if (reply.ParseFromString(answer.reply) && reply.result().created_node_ids_size() > 0) {
        // Created ids [n1, n2] go out as [n1]. The model still has both nodes; just the reply is
        // shortened.
        reply.mutable_result()->mutable_created_node_ids()->RemoveLast();
        answer.reply = reply.SerializeAsString();
      }
    }
    // The answer and the status in one step, as a unary call ends.
    grpc::Slice slice(answer.reply.data(), answer.reply.size());
    reply_ = grpc::ByteBuffer(&slice, 1);
    kest::async::handed(this);
    StartWriteAndFinish(&reply_, grpc::WriteOptions(), grpc::Status::OK);
  }

  // The event stream: headers at once, the events after the request's sequence, then
  // live events and empty heartbeats, until the client leaves or the log is cut.
  void watch(Model& model, const std::string& body) {
    kest::ksfs::v1::WatchRepositoryRequest request;
    if (!request.ParseFromString(body))
      return finish(Answer::refused(grpc::StatusCode::INVALID_ARGUMENT, "INVALID: the request does not decode"));
    const std::size_t limit = owner_.options_.watch_batch;
    Model::Batch batch = model.events_after(request.repository(), request.after_seq(), limit);
    // Refused before any headers are sent, so the client sees a plain failed call and not a stream
    // that breaks off.
    if (batch.refusal) return finish(*batch.refusal);
    if (!send_headers()) return finish(grpc::Status::CANCELLED);
    std::uint64_t seq = request.after_seq();
    bool first = true;
    auto last = std::chrono::steady_clock::now();
    for (;;) {
      // The first message goes out even without events, which tells the client how far it has
      // caught up. Later ones need an event or a higher caught-up sequence.
      if (first || !batch.events.empty() || batch.caught_up > seq) {
        kest::ksfs::v1::WatchRepositoryResponse message;
        for (auto& event : batch.events) *message.add_events() = std::move(event);
        message.set_caught_up_seq(std::max(batch.caught_up, seq));
        if (!send(message.SerializeAsString())) return finish(grpc::Status::CANCELLED);
        // The next read starts after what was just sent: a watch from 5 whose first batch is
        // caught up to 8 continues with the events after 8.
        seq = message.caught_up_seq();
        first = false;
        last = std::chrono::steady_clock::now();
      } else {
        // Counted from the last message sent, so a busy stream carries no heartbeats. A heartbeat
        // option of 0 is raised to 10 ms, which keeps the loop from spinning.
        const auto until = last + std::max<std::chrono::nanoseconds>(owner_.options_.heartbeat, min_heartbeat);
        bool passed = false;
        // wait_past waits on the model, and a cancelled call signals only the service's condition
        // variable. Slices of at most 50 ms let the loop notice the cancel soon.
        while (!ending() && !passed && std::chrono::steady_clock::now() < until)
          passed = model.wait_past(request.repository(), seq,
                                   std::min<std::chrono::nanoseconds>(std::chrono::milliseconds(50),
                                                                      until - std::chrono::steady_clock::now()));
        if (ending()) return finish(grpc::Status::CANCELLED);
        if (!passed) {
          kest::ksfs::v1::WatchRepositoryResponse heartbeat;
          heartbeat.set_caught_up_seq(seq);
          if (!send(heartbeat.SerializeAsString())) return finish(grpc::Status::CANCELLED);
          last = std::chrono::steady_clock::now();
        }
      }
      batch = model.events_after(request.repository(), seq, limit);
      // When the log is cut during the stream, the model's refusal becomes the stream's final
      // status.
      if (batch.refusal) return finish(*batch.refusal);
    }
  }

  FakeFileService& owner_;
  grpc::GenericCallbackServerContext* context_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer reply_;
  std::thread worker_;
  // This flag and those below are read and written under the owner's mutex, as gRPC's threads, the
  // worker and the owner all use them.
  bool played_ = false;
  bool here_ = false;  // served on gRPC's thread, not a worker
  bool done_ = false;
  bool cancelled_ = false;
  bool op_done_ = false;
  bool op_ok_ = false;
};

class FakeFileService::Service : public grpc::CallbackGenericService {
 public:
  explicit Service(FakeFileService& owner) : owner_(owner) {}

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override {
    auto call = std::make_unique<Call>(owner_, context);
    Call* raw = call.get();
    std::vector<std::unique_ptr<Call>> finished;
    {
      std::lock_guard lock(owner_.mutex_);
      // Calls that are over are freed (their workers joined) outside the lock.
      auto& calls = owner_.calls_;
      // Swept on each new call, so that finished calls do not pile up in a long test. A call that
      // ends later stays listed until the next call or the destructor.
      for (auto it = calls.begin(); it != calls.end();) {
        if ((*it)->finished()) {
          finished.push_back(std::move(*it));
          it = calls.erase(it);
        } else {
          ++it;
        }
      }
      // The list owns the call, and gRPC gets a plain pointer. That pointer stays valid because a
      // call leaves the list only after OnDone, its last callback.
      calls.push_back(std::move(call));
    }
    return raw;
  }

 private:
  FakeFileService& owner_;
};

kest::Result<std::unique_ptr<FakeFileService>> FakeFileService::start() { return start(Options{}); }

kest::Result<std::unique_ptr<FakeFileService>> FakeFileService::start(Options options) {
  // The library stays up for the whole test process: shutting it down with the last
  // server and channel can stall for seconds in its executor, and tests start many.
  static const bool initialised = [] {
    grpc_init();
    return true;
  }();
  (void)initialised;
  std::unique_ptr<FakeFileService> fake(new FakeFileService());
  fake->options_ = std::move(options);
  // An empty token leaves the digest empty, and authorized() then accepts each request.
  if (!fake->options_.token.empty()) fake->token_sha256_ = sha256_hex("Bearer " + fake->options_.token);
  fake->service_ = std::make_unique<Service>(*fake);
  grpc::ServerBuilder builder;
  permit_pings(builder);
  builder.RegisterCallbackGenericService(fake->service_.get());
  builder.SetMaxReceiveMessageSize(64 * 1024 * 1024);
  if (!fake->options_.model) {
    // Port 0 lets the system choose a free port, which BuildAndStart writes to port_, so tests can
    // run side by side.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &fake->port_);
    fake->server_ = builder.BuildAndStart();
    if (!fake->server_ || fake->port_ == 0) return kest::fail("the fake file service could not listen on 127.0.0.1");
    return fake;
  }

  // The stateful service sorts its own connections: gRPC by the HTTP/2 preface, byte
  // URLs otherwise.
  fake->storage_ = TRY(ByteServer::start());
  // Lets the byte server answer from the same model as gRPC. It shares ownership, so the model
  // lives as long as the backing.
  struct ModelBacking final : Backing {
    explicit ModelBacking(std::shared_ptr<Model> model) : model(std::move(model)) {}
    std::optional<ByteObject> object(std::string_view path) override { return model->object(path); }
    std::optional<PutOutcome> put(std::string_view path, std::string_view query,
                                  const std::map<std::string, std::string>& headers, std::string bytes) override {
      return model->put(path, query, headers, std::move(bytes));
    }
    std::shared_ptr<Model> model;
  };
  fake->storage_->set_backing(std::make_shared<ModelBacking>(fake->options_.model));
  fake->options_.model->set_storage_origin(fake->storage_->origin());
  // Built without a listening port: this server gets its connections one at a time from sort().
  fake->server_ = builder.BuildAndStart();
  if (!fake->server_) return kest::fail("the fake file service could not start its server");
  fake->listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fake->listener_) return kest::fail_errno("fake file service socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fake->listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return kest::fail_errno("fake file service bind");
  if (::listen(fake->listener_.get(), 64) != 0) return kest::fail_errno("fake file service listen");
  socklen_t length = sizeof address;
  // The address was bound with port 0, so the port that the system chose is read back here.
  if (::getsockname(fake->listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return kest::fail_errno("fake file service getsockname");
  fake->port_ = ntohs(address.sin_port);
  // Started last, since the threads it leads to use the server, the byte server and the listener.
  fake->acceptor_ = std::thread([raw = fake.get()] { raw->accept_loop(); });
  return fake;
}

void FakeFileService::accept_loop() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    pollfd entry{listener_.get(), POLLIN, 0};
    // Wakes every 50 ms so that a stop is noticed even when no client connects.
    if (::poll(&entry, 1, 50) <= 0) continue;
    kest::files::Fd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) continue;
    int on = 1;
    ::setsockopt(connection.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    // Each connection is sorted on its own thread, so one that sends nothing does not hold up the
    // others.
    sorters_.emplace_back([this, fd = connection.release()] { sort(kest::files::Fd(fd)); });
  }
}

void FakeFileService::sort(kest::files::Fd connection) {
  static constexpr char preface[] = "PRI";
  char head[3] = {};
  ssize_t got = 0;
  const auto until = std::chrono::steady_clock::now() + preface_wait;
  while (std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    pollfd entry{connection.get(), POLLIN, 0};
    if (::poll(&entry, 1, 50) <= 0) continue;
    // Peeking leaves the bytes in the socket, so whichever server gets the connection reads it
    // from the start.
    got = ::recv(connection.get(), head, sizeof head, MSG_PEEK);
    if (got <= 0) return;
    // Three bytes are needed because "PUT" shares its first letter with "PRI". After a lone "P"
    // the loop looks again, while "PU" already settles it for the byte server.
    if (got == sizeof head || std::memcmp(head, preface, static_cast<std::size_t>(got)) != 0) break;
    // poll returns at once while the peeked bytes stay unread, so without this sleep the loop
    // would spin.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (got == sizeof head && std::memcmp(head, preface, sizeof head) == 0) {
    // gRPC needs a non-blocking descriptor, and release() hands it over for good.
    int flags = ::fcntl(connection.get(), F_GETFL);
    ::fcntl(connection.get(), F_SETFL, flags | O_NONBLOCK);
    grpc::AddInsecureChannelFromFd(server_.get(), connection.release());
  } else if (got > 0) {
    storage_->adopt(std::move(connection));
  }
}

FakeFileService::~FakeFileService() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }
  // Watches wait inside the model and not on changed_, so the model is told to stop as well.
  if (options_.model) options_.model->stop();
  // Only the acceptor adds sorters, so after this join the list is final. It is swapped out
  // because sorters take the mutex themselves and could not be joined while it is held.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> sorters;
  {
    std::lock_guard lock(mutex_);
    sorters.swap(sorters_);
  }
  for (std::thread& sorter : sorters) sorter.join();
  // Every call ends soon once stopping is set; connections that stay open after that
  // are only waited for briefly.
  {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, stop_wait, [&] {
      return std::all_of(calls_.begin(), calls_.end(), [](const auto& call) { return call->finished(); });
    });
  }
  if (server_) server_->Shutdown(std::chrono::system_clock::now() + linger_wait);
  // Every call has finished once Shutdown returns; the server goes first so that no
  // callback can reach a call that is being freed.
  server_.reset();
  std::vector<std::unique_ptr<Call>> calls;
  {
    std::lock_guard lock(mutex_);
    calls.swap(calls_);
  }
  calls.clear();  // joins every worker
}

std::string FakeFileService::target() const { return "127.0.0.1:" + std::to_string(port_); }

std::string FakeFileService::origin() const { return "http://" + target(); }

void FakeFileService::script(const std::string& path, Script script) {
  std::lock_guard lock(mutex_);
  queued_[path].push_back(std::move(script));
}

void FakeFileService::script_always(const std::string& path, Script script) {
  std::lock_guard lock(mutex_);
  standing_[path] = std::move(script);
}

std::optional<Script> FakeFileService::take(const std::string& path) {
  std::lock_guard lock(mutex_);
  // Queued scripts are used up first, one a call and in order, then the standing one, which is
  // copied and stays. After that a service with a model returns nothing, which sends the call to
  // serve().
  if (auto queued = queued_.find(path); queued != queued_.end() && !queued->second.empty()) {
    Script script = std::move(queued->second.front());
    queued->second.pop_front();
    return script;
  }
  if (auto standing = standing_.find(path); standing != standing_.end()) return standing->second;
  if (options_.model) return std::nullopt;
  return Script{Step::end(grpc::StatusCode::UNIMPLEMENTED, "no scripted answer for " + path)};
}

void FakeFileService::fault(const std::string& method, MethodFault fault) {
  std::lock_guard lock(mutex_);
  // Faults are kept by bare method name, so "ApplyEdits" and a full path ending in "/ApplyEdits"
  // reach the same queue.
  const std::string name = method.substr(method.rfind('/') == std::string::npos ? 0 : method.rfind('/') + 1);
  faults_[name].push_back(std::move(fault));
}

void FakeFileService::clear_faults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

bool FakeFileService::faulted(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto found = faults_.find(path.substr(path.rfind('/') + 1));
  return found != faults_.end() && !found->second.empty();
}

std::optional<MethodFault> FakeFileService::take_fault(const std::string& path) {
  std::lock_guard lock(mutex_);
  auto found = faults_.find(path.substr(path.rfind('/') + 1));
  if (found == faults_.end() || found->second.empty()) return std::nullopt;
  MethodFault fault = found->second.front();
  // The copy is returned and the queued fault counted down: one with times 3 stays with 2 left and
  // is removed on its third use.
  if (fault.times <= 1)
    found->second.pop_front();
  else
    --found->second.front().times;
  return fault;
}

void FakeFileService::set_token(std::string token) {
  std::lock_guard lock(mutex_);
  // Takes effect for calls whose token is checked from now on; an empty token turns the check off.
  token_sha256_ = token.empty() ? std::string() : sha256_hex("Bearer " + token);
}

bool FakeFileService::authorized(const Recorded& request) const {
  std::lock_guard lock(mutex_);
  return token_sha256_.empty() || request.authorization_sha256 == token_sha256_;
}

void FakeFileService::record(Recorded request) {
  std::lock_guard lock(mutex_);
  requests_.push_back(std::move(request));
  changed_.notify_all();
}

std::vector<Recorded> FakeFileService::requests() const {
  std::lock_guard lock(mutex_);
  // Returns a copy made under the lock, so the caller can go through it while new calls arrive.
  return requests_;
}

bool FakeFileService::wait_for_requests(std::size_t count, std::chrono::nanoseconds wait) const {
  std::unique_lock lock(mutex_);
  // The count covers all requests since the start, so a caller waiting for one more has to add
  // those already seen. False means that the time ran out.
  return changed_.wait_for(lock, wait, [&] { return requests_.size() >= count; });
}

bool FakeFileService::wait_for_cancels(std::size_t count, std::chrono::nanoseconds wait) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, wait, [&] { return cancels_ >= count; });
}

}  // namespace fake_file_service
