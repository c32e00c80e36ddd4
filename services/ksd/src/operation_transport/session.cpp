#include "operation_transport/session.h"

#include <sys/random.h>

#include <optional>
#include <tuple>

#include "base/async/race.h"
#include "base/async/runtime.h"
#include "base/async/task_set.h"
#include "base/async/timer.h"
#include "base/async/watch.h"
#include "base/encoding/hex.h"
#include "compute/digest.h"
#include "endpoint.h"
#include "load/leases.h"
#include "log/line.h"
#include "operation_transport/admission.h"
#include "operation_transport/receipts.h"
#include "operation_transport/recovery.h"
#include "operation_transport/steps.h"

namespace ksd::operation_transport {

namespace {

using kest::async::Task;
using std::chrono::milliseconds;

kest::Error failure(std::string code) { return kest::Error::with_code(std::move(code)); }

std::string bytes_of(const kest::crypto::Sha256Digest& digest) {
  return std::string(digest.begin(), digest.end());
}

std::optional<egress::Network> network_of(bool present, const v1::NetworkPolicy& policy) {
  if (!present) return std::nullopt;
  return egress::Network{{policy.hosts().begin(), policy.hosts().end()}, policy.open()};
}

size_t random_start() {
  uint8_t r = 0;
  if (::getrandom(&r, 1, 0) != 1) return 0;
  return r % 3;
}

class Session {
 public:
  explicit Session(SessionParameters parameters)
      : p_(std::move(parameters)),
        clock_(kest::async::current_clock()),
        delivery_(p_.identity.generation),
        tasks_(kest::async::Runtime::current()->io_context().get_executor()) {}

  Task<kest::Result<>> run() {
    auto result = co_await body();
    // Nothing of the session outlives it: its streamer and every step it waits for end first.
    co_await tasks_.stop_and_wait();
    // A session stopped while it was starting has no bound-operations watch yet.
    if (bound_) bound_->close();
    relay_lease_.reset();
    co_return result;
  }

 private:
  const ConnectionIdentity& id() const { return p_.identity; }

  template <class F>
  auto step(F body) {
    return p_.runtime->with(std::move(body));
  }

  Task<kest::Result<>> send(v1::ConnectRequest request) {
    co_return co_await operation_transport::send(p_.outgoing, std::move(request));
  }

  Task<kest::Result<>> start() {
    const bool lease_lanes = id().lease_lanes;
    auto job = [lease_lanes](Custody& c) -> kest::Result<void> {
      set_lease_lanes(c, lease_lanes);
      return {};
    };
    auto set = co_await step(std::move(job));
    if (!set) co_return kest::fail(set.error());
    if (!id().inference_endpoint.empty()) {
      if (auto valid = kest_gateway::validate_endpoint(id().inference_endpoint); !valid) {
        log::line("Inference unavailable: ", valid.error().chain());
      } else {
        kest_gateway::RelayCredential credential{id().inference_endpoint, id().node_id, id().credential,
                                                 static_cast<uint64_t>(id().generation)};
        auto job = [credential](Custody& c) { return connect_relay(c, credential); };
        auto lease = co_await step(std::move(job));
        if (!lease) co_return kest::fail(lease.error());
        relay_lease_.emplace(std::move(*lease));
      }
    }
    SessionContext context{p_.runtime,      [this](v1::ConnectRequest r) { return send(std::move(r)); },
                           id().node_id,    id().credential,
                           id().generation, id().recovery_poll,
                           id().lease_lanes};
    resources_ = p_.controls.resources(context);
    input_ = p_.controls.input(context);
    custody_clock_ = clock_.now();
    bound_ = std::make_shared<kest::async::Watch<Bound>>(Bound{});
    streamer_ = p_.controls.output(context, p_.client, bound_);
    auto ended = streamer_end_;
    tasks_.spawn(
        [](OutputStreamer* streamer, std::shared_ptr<kest::async::Channel<kest::Result<>>> ended) -> Task<> {
          auto result = co_await streamer->run();
          (void)ended->try_send(std::move(result));
        }(streamer_.get(), ended));
    co_return kest::Result<>{};
  }

  Task<kest::Result<>> body() {
    if (auto started = co_await start(); !started) co_return started;
    auto next_tick = clock_.now();
    std::optional<std::optional<v1::ConnectResponse>> held;  // a received message (nullopt: closed)
    for (;;) {
      // Wait for a message or the next tick, whichever comes first.
      const auto now = clock_.now();
      if (!held && streamer_end_->size() == 0 && now < next_tick) {
        auto got = co_await kest::async::with_timeout(next_tick - now, p_.incoming->recv());
        if (got)
          held.emplace(std::move(*got));
        else if (!kest::async::is_timed_out(got.error()))
          co_return kest::fail(got.error());
      }
      if (!held)
        if (auto message = p_.incoming->try_recv()) held.emplace(std::move(message));
      if (!held && p_.incoming->closed()) held.emplace(std::nullopt);
      // The ready events, visited from a random start.
      const size_t first = random_start();
      int chosen = -1;
      for (size_t k = 0; k < 3 && chosen < 0; ++k) {
        const size_t e = (first + k) % 3;
        if (e == 0 && streamer_end_->size() > 0) chosen = 0;
        if (e == 1 && clock_.now() >= next_tick) chosen = 1;
        if (e == 2 && held) chosen = 2;
      }
      if (chosen < 0) continue;
      if (chosen == 0) {
        auto result = streamer_end_->try_recv();
        co_return result ? std::move(*result) : kest::Result<>{};
      }
      id().drain->drained.store(false, std::memory_order_release);
      kest::Result<> pass;
      if (chosen == 1) {
        // No catch-up: a late tick is taken now and the next follows a full tick later.
        next_tick = clock_.now() + kTick;
        pass = co_await tick();
      } else {
        auto message = std::move(*held);
        held.reset();
        if (!message) co_return kest::fail(failure("CONTROL_CONNECTION_CLOSED"));
        pass = co_await handle(*message);
        if (pass) publish_bound();
      }
      if (!pass) co_return pass;
      auto drained = co_await drained_now(held.has_value());
      if (!drained) co_return kest::fail(drained.error());
      id().drain->drained.store(*drained, std::memory_order_release);
    }
  }

  void publish_bound() {
    Bound list(delivery_.attempts.begin(), delivery_.attempts.end());
    bound_->set(std::move(list));
  }

  Task<kest::Result<>> tick() {
    draining_ = id().drain->requested.load(std::memory_order_acquire);
    may_pull_ = true;
    if (draining_) {
      auto ready = co_await p_.runtime->drain_ready();
      if (!ready) co_return kest::fail(ready.error());
      may_pull_ = !*ready;
    }
    if (auto ticked = co_await resources_->tick(may_pull_); !ticked) co_return ticked;
    if (auto ticked = co_await input_->tick(may_pull_); !ticked) co_return ticked;
    if (auto passed = co_await custody_pass(); !passed) co_return passed;
    if (auto late = timeouts(); !late) co_return late;
    co_return co_await lane_pulls();
  }

  Task<kest::Result<>> custody_pass() {
    const std::string cursor = cursor_;
    auto job = [cursor](Custody& c) { return custody_page(c, cursor); };
    auto page = co_await step(std::move(job));
    if (!page) co_return kest::fail(page.error());
    cursor_ = page->snapshots.empty() ? std::string() : page->snapshots.back().operation_id;
    idle_ = page->idle;
    for (const auto& snap : page->snapshots) {
      const std::string& op = snap.operation_id;
      if (!delivery_.attempts.contains(op) && !delivery_.awaiting_rebind.contains(op)) {
        if (!in_flight_ && delivery_.awaiting_rebind.empty()) custody_clock_ = clock_.now();
        delivery_.awaiting_rebind.insert(op);
        auto job = [op](Custody& c) { return operation_session_id(c.manager, op); };
        auto session = co_await step(std::move(job));
        if (!session) co_return kest::fail(session.error());
        v1::ConnectRequest request;
        auto* rebind = request.mutable_rebind();
        rebind->set_connection_generation(id().generation);
        rebind->set_operation_id(op);
        const auto digest = kest::encoding::unhex(snap.command_sha256).value_or(std::vector<uint8_t>{});
        rebind->set_command_sha256(std::string(digest.begin(), digest.end()));
        rebind->set_session_id(*session);
        if (auto sent = co_await send(std::move(request)); !sent) co_return sent;
      }
      if (in_flight_) continue;
      auto attempt = delivery_.attempt(op);
      if (!attempt) continue;
      auto job = [op](Custody& c) { return next_receipt(c, op); };
      auto receipt = co_await step(std::move(job));
      if (!receipt) co_return kest::fail(receipt.error());
      if (!*receipt) continue;
      const ReceiptRecord& record = **receipt;
      v1::ConnectRequest request;
      auto* r = request.mutable_receipt();
      r->set_connection_generation(id().generation);
      r->set_operation_id(op);
      r->set_attempt_epoch(*attempt);
      r->set_daemon_sequence(record.sequence);
      r->set_payload(record.payload);
      r->set_receipt_sha256(bytes_of(compute::domain_digest(compute::Domain::NodeReceipt, record.payload)));
      r->set_session_id(record.session_id);
      if (auto sent = co_await send(std::move(request)); !sent) co_return sent;
      if (delivery_.awaiting_rebind.empty()) custody_clock_ = clock_.now();
      in_flight_ = std::tuple{op, *attempt, record.sequence};
    }
    co_return kest::Result<>{};
  }

  kest::Result<> timeouts() {
    const auto now = clock_.now();
    if ((in_flight_ || !delivery_.awaiting_rebind.empty()) && now - custody_clock_ > kAnswerLimit)
      return kest::fail(failure("CUSTODY_RESPONSE_TIMEOUT"));
    for (const auto& [name, lane] : lanes_)
      if (lane.pending && now - lane.pending->sent > kAnswerLimit)
        return kest::fail(failure("PULL_RESPONSE_TIMEOUT"));
    return {};
  }

  Task<kest::Result<>> lane_pulls() {
    auto now = clock_.now();
    std::map<std::string, std::string, std::less<>> listed;  // lane -> working tree
    if (id().lease_lanes) {
      auto trees = load::held().trees();
      if (trees.size() > load::kMaxHolds) trees.resize(load::kMaxHolds);
      for (auto& [lease, tree] : trees) listed.emplace(std::move(lease), std::move(tree));
    } else {
      listed.emplace("foreground", "");
    }
    for (const auto& [lane, tree] : listed)
      if (!lanes_.contains(lane)) lanes_.emplace(lane, Lane{std::nullopt, now});
    bool any_due = false;
    for (const auto& [name, lane] : lanes_) any_due = any_due || (!lane.pending && lane.due <= now);
    if (!any_due) co_return kest::Result<>{};
    auto job = [](Custody& c) { return held_lanes(c); };
    auto held = co_await step(std::move(job));
    if (!held) co_return kest::fail(held.error());
    for (const auto& [lane, op] : held->operations)
      if (!lanes_.contains(lane)) lanes_.emplace(lane, Lane{std::nullopt, now});
    now = clock_.now();
    for (auto& [name, lane] : lanes_) {
      if (lane.pending || lane.due > now) continue;
      auto active = held->operations.find(name);
      std::optional<int64_t> attempt;
      if (active != held->operations.end()) attempt = delivery_.attempt(active->second);
      bool new_work = false;
      if (active == held->operations.end() && !draining_ && delivery_.awaiting_rebind.empty()) {
        if (id().lease_lanes) {
          auto tree = listed.find(name);
          new_work = tree != listed.end() && !held->busy.contains(name) && !p_.tree_work->holds(tree->second);
        } else {
          new_work = idle_ && !p_.tree_work->flag();
        }
      }
      const bool named = !new_work && active != held->operations.end() && attempt;
      if (!new_work && !named) {
        lane.due = now + kLaneRecheck;
        continue;
      }
      auto pull_id = uuid_id();
      if (!pull_id) co_return kest::fail(pull_id.error());
      PendingPull pending{*pull_id, std::nullopt, now, delivery_.attempts};
      v1::ConnectRequest request;
      auto* pull = request.mutable_pull();
      pull->set_connection_generation(id().generation);
      pull->set_pull_id(*pull_id);
      pull->set_lane(name);
      if (named) {
        const std::string op = active->second;
        auto job = [op](Custody& c) { return operation_session_id(c.manager, op); };
        auto session = co_await step(std::move(job));
        if (!session) co_return kest::fail(session.error());
        pending.active = std::pair{op, *attempt};
        pull->set_active_operation_id(op);
        pull->set_active_attempt_epoch(*attempt);
        pull->set_active_session_id(*session);
      }
      lane.pending = std::move(pending);
      if (auto sent = co_await send(std::move(request)); !sent) co_return sent;
      lane.due = named ? now + kActivePull : now + recovery_delay(id().recovery_poll);
    }
    for (auto it = lanes_.begin(); it != lanes_.end();) {
      if (!it->second.pending && !held->operations.contains(it->first) && !listed.contains(it->first))
        it = lanes_.erase(it);
      else
        ++it;
    }
    co_return kest::Result<>{};
  }

  Task<kest::Result<>> handle(const v1::ConnectResponse& message) {
    switch (message.message_case()) {
      case v1::ConnectResponse::kWorkAvailable: {
        const auto& work = message.work_available();
        const auto now = clock_.now();
        if (id().lease_lanes) {
          for (const auto& lane : work.closed_lanes()) load::held().forget(lane);
          for (const auto& lane : work.lanes()) {
            load::held().hold(lane, "", now);
            lanes_[lane].due = now;
          }
        } else {
          wake(lanes_, std::nullopt, now);
        }
        resources_->wake();
        input_->wake();
        co_return kest::Result<>{};
      }
      case v1::ConnectResponse::kPullAccepted:
        co_return co_await pull_accepted(message.pull_accepted());
      case v1::ConnectResponse::kReceiptAccepted:
        co_return co_await receipt_accepted(message.receipt_accepted());
      case v1::ConnectResponse::kRebindAccepted:
        co_return co_await rebind_accepted(message.rebind_accepted());
      case v1::ConnectResponse::kResourcePullAccepted:
        co_return co_await resources_->accepted(message);
      case v1::ConnectResponse::kResourceReceiptAccepted: {
        auto done = co_await resources_->acknowledged(message);
        if (done && !id().lease_lanes) wake(lanes_, std::nullopt, clock_.now());
        co_return done;
      }
      case v1::ConnectResponse::kInputPullAccepted:
        co_return co_await input_->accepted(message);
      case v1::ConnectResponse::kInputReceiptAccepted:
        co_return co_await input_->acknowledged(message);
      default:
        co_return kest::fail(failure("UNEXPECTED_OPERATION_RESPONSE"));
    }
  }

  Task<kest::Result<>> pull_accepted(const v1::NodePullAccepted& reply) {
    auto lane = lanes_.end();
    for (auto it = lanes_.begin(); it != lanes_.end(); ++it)
      if (it->second.pending && it->second.pending->pull_id == reply.pull_id()) lane = it;
    if (lane == lanes_.end()) co_return kest::fail(failure("UNEXPECTED_PULL_RESPONSE"));
    PendingPull pending = std::move(*lane->second.pending);
    lane->second.pending.reset();
    if (reply.connection_generation() != id().generation || reply.lease_duration_ms() < 0)
      co_return kest::fail(failure("UNEXPECTED_PULL_RESPONSE"));
    const auto now = clock_.now();
    auto left = milliseconds(reply.lease_duration_ms()) - (now - pending.sent);
    if (left < std::chrono::nanoseconds::zero()) left = std::chrono::nanoseconds::zero();
    if (reply.has_command()) {
      const auto& command = reply.command();
      AdmissionRequest request;
      request.node_id = id().node_id;
      request.operation_id = command.operation_id();
      request.command_payload = command.command_payload();
      request.command_digest = command.command_sha256();
      request.attempt_epoch = command.attempt_epoch();
      request.filesystem_dir = p_.filesystem_dir;
      request.network = network_of(reply.has_network(), reply.network());
      request.agent_network = network_of(reply.has_agent_network(), reply.agent_network());
      request.lease_left = std::chrono::duration_cast<std::chrono::nanoseconds>(left);
      request.pull_sent = pending.sent;
      request.lease_duration_ms = static_cast<uint64_t>(reply.lease_duration_ms());
      auto& clock = clock_;
      auto job = [request, &clock](Custody& c) { return admit(c, request, clock.now()); };
      auto admitted = co_await step(std::move(job));
      if (!admitted) co_return kest::fail(admitted.error());
      if (*admitted) delivery_.attempts.erase(command.operation_id());
      lane->second.due = clock_.now();
      co_return kest::Result<>{};
    }
    if (reply.active_operation_id().empty()) co_return kest::Result<>{};
    if (!pending.accepts_active(reply, delivery_))
      co_return kest::fail(failure("UNEXPECTED_ACTIVE_OPERATION"));
    const std::string op = reply.active_operation_id();
    auto network = network_of(reply.has_network(), reply.network());
    const auto sent = pending.sent;
    const int64_t duration = reply.lease_duration_ms();
    const bool stop = reply.stop_requested();
    auto& clock = clock_;
    auto job = [op, network, sent, duration, stop, &clock](Custody& c) {
      return keep_active(c, op, network, sent, duration, stop, clock.now());
    };
    auto kept = co_await step(std::move(job));
    if (!kept) co_return kest::fail(kept.error());
    co_return kest::Result<>{};
  }

  Task<kest::Result<>> receipt_accepted(const v1::NodeReceiptAccepted& reply) {
    if (reply.connection_generation() != id().generation || !in_flight_ ||
        std::get<0>(*in_flight_) != reply.operation_id() ||
        std::get<1>(*in_flight_) != reply.attempt_epoch() ||
        std::get<2>(*in_flight_) != reply.daemon_sequence())
      co_return kest::fail(failure("UNEXPECTED_RECEIPT_ACK"));
    in_flight_.reset();
    custody_clock_ = clock_.now();
    const std::string op = reply.operation_id();
    const uint64_t sequence = reply.daemon_sequence();
    auto job = [op, sequence](Custody& c) { return acknowledge(c, op, sequence); };
    auto done = co_await step(std::move(job));
    if (!done) co_return kest::fail(done.error());
    if (done->released) delivery_.attempts.erase(op);
    wake(lanes_, done->lane, clock_.now());
    co_return kest::Result<>{};
  }

  Task<kest::Result<>> rebind_accepted(const v1::NodeRebindAccepted& reply) {
    if (auto accepted = delivery_.rebound(reply); !accepted) co_return kest::fail(accepted.error());
    custody_clock_ = clock_.now();
    const std::string op = reply.operation_id();
    const int64_t epoch = reply.attempt_epoch();
    const uint64_t sequence = reply.daemon_sequence();
    const bool stop = reply.stop_requested();
    auto job = [op, epoch, sequence, stop](Custody& c) { return apply_rebind(c, op, epoch, sequence, stop); };
    auto lane = co_await step(std::move(job));
    if (!lane) co_return kest::fail(lane.error());
    wake(lanes_, *lane, clock_.now());
    co_return kest::Result<>{};
  }

  Task<kest::Result<bool>> drained_now(bool message_waiting) {
    if (!id().drain->requested.load(std::memory_order_acquire)) co_return false;
    for (const auto& [name, lane] : lanes_)
      if (lane.pending) co_return false;
    if (in_flight_ || !delivery_.awaiting_rebind.empty() || !resources_->quiet() || !input_->quiet() ||
        message_waiting || p_.incoming->size() > 0)
      co_return false;
    co_return co_await p_.runtime->drain_ready();
  }

  SessionParameters p_;
  kest::async::Clock& clock_;
  Delivery delivery_;
  LaneTable lanes_;
  std::string cursor_;
  std::optional<std::tuple<std::string, int64_t, uint64_t>> in_flight_;
  Instant custody_clock_{};
  std::unique_ptr<ControlDelivery> resources_;
  std::unique_ptr<ControlDelivery> input_;
  std::shared_ptr<kest::async::Watch<Bound>> bound_;
  std::unique_ptr<OutputStreamer> streamer_;
  std::shared_ptr<kest::async::Channel<kest::Result<>>> streamer_end_ =
      std::make_shared<kest::async::Channel<kest::Result<>>>(1);
  std::optional<kest_gateway::ConnectionLease> relay_lease_;
  kest::async::TaskSet tasks_;
  bool draining_ = false;
  bool may_pull_ = true;
  bool idle_ = false;
};

}  // namespace

Task<kest::Result<>> send(compute::QueueSender<v1::ConnectRequest>& outgoing, v1::ConnectRequest request) {
  auto& clock = kest::async::current_clock();
  const auto deadline = clock.now() + kSendLimit;
  for (;;) {
    auto sent = outgoing.try_send(request);
    if (sent) co_return kest::Result<>{};
    if (sent.error().message() == "queue closed") co_return kest::fail(sent.error());
    if (clock.now() >= deadline) co_return kest::fail(kest::Error("deadline has elapsed"));
    if (auto slept = co_await kest::async::sleep_for(milliseconds(10)); !slept)
      co_return kest::fail(slept.error());
  }
}

Task<kest::Result<>> connection(SessionParameters parameters) {
  auto session = std::make_unique<Session>(std::move(parameters));
  co_return co_await session->run();
}

}  // namespace ksd::operation_transport
