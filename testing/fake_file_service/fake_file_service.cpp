#include "fake_file_service.h"

#include <grpc/grpc.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/server_callback.h>

namespace fake_file_service {

namespace {

std::vector<std::uint8_t> bytes_of(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::vector<std::uint8_t> bytes;
  if (!buffer.Dump(&slices).ok()) return bytes;
  for (const grpc::Slice& slice : slices) bytes.insert(bytes.end(), slice.begin(), slice.end());
  return bytes;
}

// Longest wait of a stopping server for its calls to end.
constexpr std::chrono::seconds stop_wait{5};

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

Script reply(const google::protobuf::Message& message, std::chrono::nanoseconds delay) {
  Script script;
  if (delay.count() > 0) script.push_back(Step::silence(delay));
  script.push_back(Step::reply(message));
  script.push_back(Step::end());
  return script;
}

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
  auto found = metadata.find(key);
  if (found == metadata.end()) return std::nullopt;
  return found->second;
}

// One call: reads the request, then plays its script on a worker thread. Owned by the
// service until the server has stopped, so that no callback outlives it.
class FakeFileService::Call : public grpc::ServerGenericBidiReactor {
 public:
  Call(FakeFileService& owner, grpc::GenericCallbackServerContext* context) : owner_(owner), context_(context) {
    StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status(grpc::StatusCode::INTERNAL, "no request message"));
      return;
    }
    Recorded recorded;
    recorded.path = context_->method();
    recorded.body = bytes_of(request_);
    for (const auto& [key, value] : context_->client_metadata())
      recorded.metadata.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
    if (context_->deadline() != std::chrono::system_clock::time_point::max())
      recorded.deadline = context_->deadline();
    Script script = owner_.take(recorded.path);
    owner_.record(std::move(recorded));
    std::lock_guard lock(owner_.mutex_);
    worker_ = std::thread([this, script = std::move(script)] {
      play(script);
      std::lock_guard played(owner_.mutex_);
      played_ = true;
    });
  }

  ~Call() override {
    if (worker_.joinable()) worker_.join();
  }

  // True once gRPC is done with the call and its script has played; the owner holds
  // its mutex.
  bool finished() const { return done_ && (played_ || !worker_.joinable()); }

  void OnSendInitialMetadataDone(bool ok) override { signal(ok); }
  void OnWriteDone(bool ok) override { signal(ok); }

  void OnCancel() override {
    std::lock_guard lock(owner_.mutex_);
    cancelled_ = true;
    ++owner_.cancels_;
    owner_.changed_.notify_all();
  }

  void OnDone() override {
    std::lock_guard lock(owner_.mutex_);
    done_ = true;
  }

 private:
  void signal(bool ok) {
    std::lock_guard lock(owner_.mutex_);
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
          if (headers_sent) break;
          for (const auto& [key, value] : step.metadata) context_->AddInitialMetadata(key, value);
          StartSendInitialMetadata();
          headers_sent = true;
          if (!await_op()) return finish(grpc::Status::CANCELLED);
          break;
        case Step::Kind::Message: {
          grpc::Slice slice(step.body.data(), step.body.size());
          reply_ = grpc::ByteBuffer(&slice, 1);
          headers_sent = true;
          StartWrite(&reply_);
          if (!await_op()) return finish(grpc::Status::CANCELLED);
          break;
        }
        case Step::Kind::Silence: {
          std::unique_lock lock(owner_.mutex_);
          owner_.changed_.wait_for(lock, step.wait, [&] { return cancelled_ || owner_.stopping_; });
          break;
        }
        case Step::Kind::End:
          for (const auto& [key, value] : step.metadata) context_->AddTrailingMetadata(key, value);
          return finish(grpc::Status(step.code, step.message));
      }
    }
    finish(ending() ? grpc::Status::CANCELLED : grpc::Status::OK);
  }

  void finish(grpc::Status status) { Finish(std::move(status)); }

  FakeFileService& owner_;
  grpc::GenericCallbackServerContext* context_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer reply_;
  std::thread worker_;
  bool played_ = false;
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
      for (auto it = calls.begin(); it != calls.end();) {
        if ((*it)->finished()) {
          finished.push_back(std::move(*it));
          it = calls.erase(it);
        } else {
          ++it;
        }
      }
      calls.push_back(std::move(call));
    }
    return raw;
  }

 private:
  FakeFileService& owner_;
};

kest::Result<std::unique_ptr<FakeFileService>> FakeFileService::start() {
  // The library stays up for the whole test process: shutting it down with the last
  // server and channel can stall for seconds in its executor, and tests start many.
  static const bool initialised = [] {
    grpc_init();
    return true;
  }();
  (void)initialised;
  std::unique_ptr<FakeFileService> fake(new FakeFileService());
  fake->service_ = std::make_unique<Service>(*fake);
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &fake->port_);
  builder.RegisterCallbackGenericService(fake->service_.get());
  builder.SetMaxReceiveMessageSize(64 * 1024 * 1024);
  fake->server_ = builder.BuildAndStart();
  if (!fake->server_ || fake->port_ == 0) return kest::fail("the fake file service could not listen on 127.0.0.1");
  return fake;
}

FakeFileService::~FakeFileService() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }
  if (server_) server_->Shutdown(std::chrono::system_clock::now() + stop_wait);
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

Script FakeFileService::take(const std::string& path) {
  std::lock_guard lock(mutex_);
  if (auto queued = queued_.find(path); queued != queued_.end() && !queued->second.empty()) {
    Script script = std::move(queued->second.front());
    queued->second.pop_front();
    return script;
  }
  if (auto standing = standing_.find(path); standing != standing_.end()) return standing->second;
  return {Step::end(grpc::StatusCode::UNIMPLEMENTED, "no scripted answer for " + path)};
}

void FakeFileService::record(Recorded request) {
  std::lock_guard lock(mutex_);
  requests_.push_back(std::move(request));
  changed_.notify_all();
}

std::vector<Recorded> FakeFileService::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool FakeFileService::wait_for_requests(std::size_t count, std::chrono::nanoseconds wait) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, wait, [&] { return requests_.size() >= count; });
}

bool FakeFileService::wait_for_cancels(std::size_t count, std::chrono::nanoseconds wait) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, wait, [&] { return cancels_ >= count; });
}

}  // namespace fake_file_service
