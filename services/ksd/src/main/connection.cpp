// One gateway connection.
#include "main/connection.h"

#include <mutex>
#include <optional>

#include "base/async/channel.h"
#include "base/async/race.h"
#include "base/async/runtime.h"
#include "base/async/task_set.h"
#include "base/async/timer.h"
#include "base/crypto/sha256.h"
#include "base/files/read.h"
#include "daemon_lifecycle/welcome.h"
#include "egress/egress.h"
#include "load/leases.h"
#include "load/reporting.h"
#include "log/line.h"
#include "main/reconnect.h"
#include "node_work/node_work.h"
#include "operation_transport/session.h"
#include "shell/available.h"
#include "transfers/execute.h"

namespace ksd {
namespace {

using kest::async::Runtime;
using kest::async::Task;
using std::chrono::milliseconds;
using Duration = std::chrono::steady_clock::duration;
using Queue = compute::QueueSender<v1::ConnectRequest>;

inline constexpr milliseconds kReadSlice{100};

GatewayStatus status(grpc::StatusCode code, std::string message) { return GatewayStatus{code, std::move(message), {}}; }

// Runs a blocking step on the pool. The job is a named std::function (g++ 12 mishandles
// temporaries handed to a coroutine).
template <class R>
Task<kest::Result<R>> on_pool(std::function<R()> job) {
  auto result = co_await Runtime::current()->blocking(std::move(job));
  co_return result;
}

// Puts a message into the outgoing channel, waiting for room up to the send limit;
// false once the channel is closed (or stays full).
Task<bool> send_outgoing(Queue& queue, v1::ConnectRequest request) {
  const auto deadline = kest::async::current_clock().now() + kSendLimit;
  for (;;) {
    auto sent = queue.try_send(request);
    if (sent) co_return true;
    if (sent.error().message() == "queue closed") co_return false;
    if (kest::async::current_clock().now() >= deadline) co_return false;
    if (!co_await kest::async::sleep_for(milliseconds(10))) co_return false;
  }
}

Task<compute::ConnectEvent> read_slice(compute::ConnectCall* call, Duration timeout) {
  std::function<compute::ConnectEvent()> job = [call, timeout] { return call->read(timeout); };
  auto event = co_await on_pool(std::move(job));
  if (!event) co_return compute::ConnectEvent{};
  co_return std::move(*event);
}

Task<std::optional<compute::CallResult<compute::Metadata>>> headers_slice(compute::ConnectCall* call,
                                                                         Duration timeout) {
  std::function<std::optional<compute::CallResult<compute::Metadata>>()> job = [call, timeout] {
    return call->wait_for_headers(timeout);
  };
  auto headers = co_await on_pool(std::move(job));
  if (!headers) co_return std::nullopt;
  co_return std::move(*headers);
}

// The call's headers, read in slices on the pool until they come; nothing once the wait
// is cancelled (its time limit sleeps on the clock beside it).
Task<std::optional<compute::CallResult<compute::Metadata>>> headers_of(compute::ConnectCall* call) {
  for (;;) {
    if (co_await kest::async::cancellation_requested()) co_return std::nullopt;
    auto headers = co_await headers_slice(call, kReadSlice);
    if (headers) co_return headers;
  }
}

// The call's next event other than a slice timing out; nothing once the wait is cancelled.
Task<std::optional<compute::ConnectEvent>> next_event(compute::ConnectCall* call) {
  for (;;) {
    if (co_await kest::async::cancellation_requested()) co_return std::nullopt;
    auto event = co_await read_slice(call, kReadSlice);
    if (event.kind != compute::ConnectEvent::Kind::TimedOut) co_return event;
  }
}

// The egress proxy starts at most once per process; a failure is logged each time.
void start_egress() {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (egress::PROXY.load() != nullptr) return;
  if (auto served = egress::serve(); !served) log::line("No egress proxy: ", served.error().chain());
}

std::vector<std::string> offered_names(const v1::NodeCapabilities& capabilities) {
  return {capabilities.offered_capabilities().begin(), capabilities.offered_capabilities().end()};
}

bool enabled(const v1::NodeWelcome& welcome, std::string_view name) {
  for (const auto& n : welcome.enabled_capabilities())
    if (n == name) return true;
  return false;
}

// Ends the reporter task and every other task of the connection when it goes.
struct Tasks {
  kest::async::TaskSet set{Runtime::current()->io_context().get_executor()};
};

// What the connected loop waits for: a stream event, the session's end, or the end of
// a working-tree routine.
struct Happening {
  std::optional<compute::ConnectEvent> event;
  std::optional<kest::Result<>> session;
  bool routine_ended = false;
};
using Events = kest::async::Channel<Happening>;

}  // namespace

std::string camel_code_name(grpc::StatusCode code) {
  const std::string_view upper = compute::status_code_name(code);
  std::string out;
  bool start = true;
  for (char c : upper) {
    if (c == '_') {
      start = true;
      continue;
    }
    out.push_back(start ? c : static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    start = false;
  }
  return out;
}

namespace computer_form {

v1::ComputerForm of_chassis_type(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string_view::npos)
    return v1::COMPUTER_FORM_OTHER;
  const int type = std::stoi(std::string(text));
  for (int laptop : {8, 9, 10, 14, 31, 32})
    if (type == laptop) return v1::COMPUTER_FORM_LAPTOP;
  if (type == 35 || type == 36) return v1::COMPUTER_FORM_COMPACT_DESKTOP;
  return v1::COMPUTER_FORM_OTHER;
}

v1::ComputerForm FORM() {
  static const v1::ComputerForm form = [] {
    auto text = kest::files::read_bounded("/sys/class/dmi/id/chassis_type", 64);
    return text ? of_chassis_type(*text) : v1::COMPUTER_FORM_OTHER;
  }();
  return form;
}

}  // namespace computer_form

v1::NodeCapabilities capabilities(const Offer& offer) {
  v1::NodeCapabilities out;
  out.set_protocol(2);
  out.set_compatibility(1);
  for (auto name : kAlwaysOffered) out.add_offered_capabilities(std::string(name));
  if (offer.drive_offered) out.add_offered_capabilities(std::string(kDriveOffered));
  if (offer.jail_available) {
    for (auto name : kJailOffered) out.add_offered_capabilities(std::string(name));
    bool claude = false, codex = false;
    for (const auto& runtime : offer.runtimes) {
      out.add_offered_capabilities("compute.runtime." + runtime.id);
      auto* entry = out.add_runtimes();
      entry->set_id(runtime.id);
      entry->set_kind(static_cast<v1::RuntimeKind>(processes::profiles::wire_number(runtime.kind)));
      claude = claude || runtime.kind == processes::profiles::RuntimeKind::claude_code;
      codex = codex || runtime.kind == processes::profiles::RuntimeKind::codex;
    }
    if (offer.chromium_installable) out.add_offered_capabilities("compute.profile.runtime-setup.chromium.v1");
    if (offer.egress_running) {
      out.add_offered_capabilities("compute.network.v1");
      if (claude) out.add_offered_capabilities("compute.profile.agent.claude-code.v1");
      if (codex) out.add_offered_capabilities("compute.profile.agent.codex.v1");
    }
    *out.mutable_tools() = offer.tools;
  }
  out.set_computer_form(offer.form);
  return out;
}

namespace {

// What the connected part of a connection works with.
struct Connected {
  Connected(const Link& link, const compute::NodeGatewayServiceClient& client, const Queue& outgoing,
            compute::ConnectCall* call, const v1::NodeWelcome& welcome, bool draining, std::filesystem::path processes)
      : link(link),
        client(client),
        outgoing(outgoing),
        call(call),
        welcome(welcome),
        generation(welcome.connection_generation()),
        healthy(welcome.selected_protocol() != 0),
        lease_lanes(enabled(welcome, "compute.lease-lanes.v2")),
        draining(draining),
        acknowledged_draining(draining),
        processes(std::move(processes)) {}
  const Link& link;
  compute::NodeGatewayServiceClient client;
  Queue outgoing;
  compute::ConnectCall* call;
  v1::NodeWelcome welcome;
  int64_t generation;
  bool healthy;
  bool lease_lanes;
  bool draining;
  bool acknowledged_draining;
  std::filesystem::path processes;
  std::shared_ptr<Events> events = std::make_shared<Events>(Events::unbounded);
  std::shared_ptr<operation_transport::Responses> responses =
      std::make_shared<operation_transport::Responses>(operation_transport::kResponsesCapacity);
  std::shared_ptr<operation_transport::DrainFlags> drain = std::make_shared<operation_transport::DrainFlags>();
  std::shared_ptr<operation_transport::TreeWork> tree_work = std::make_shared<operation_transport::TreeWork>();
  bool session_running = false;
  Tasks tasks;
};

// Reads the stream in slices on the pool and hands every event to the loop; ends with
// the stream, or when the connection ends.
Task<> read_stream(compute::ConnectCall* call, std::shared_ptr<Events> events) {
  using Kind = compute::ConnectEvent::Kind;
  for (;;) {
    if (co_await kest::async::cancellation_requested()) co_return;
    std::function<compute::ConnectEvent()> job = [call] { return call->read(kReadSlice); };
    auto event = co_await Runtime::current()->blocking(std::move(job));
    if (!event) co_return;  // cancelled
    if (event->kind == Kind::TimedOut) continue;
    const bool last = event->kind != Kind::Message;
    if (!events->try_send(Happening{std::move(*event), std::nullopt})) co_return;
    if (last) co_return;
  }
}

// Runs the operation session and reports its end.
Task<> run_session(operation_transport::SessionParameters parameters, std::shared_ptr<Events> events) {
  auto ended = co_await operation_transport::connection(std::move(parameters));
  (void)events->try_send(Happening{std::nullopt, std::move(ended)});
}

// 12. The main loop of a welcomed connection: the session, the reader and the timers
// awaited together.
Task<GatewayStatus> connected(Connected& s, bool chromium_installable,
                              std::optional<std::filesystem::path> toolbox_seen) {
  const Link& link = s.link;
  const auto& subsystems = *link.subsystems;
  WorkerControl* worker = link.worker;
  auto& clock = kest::async::current_clock();
  const std::filesystem::path base = link.filesystem_dir.parent_path();
  const int64_t generation = s.generation;
  const auto heartbeat_interval = std::chrono::seconds(s.welcome.heartbeat_interval_seconds());
  const uint32_t recovery_poll = s.welcome.recovery_poll_interval_seconds();
  auto now = clock.now();
  auto next_heartbeat = now + heartbeat_interval;
  auto recovery_at = now + recovery_delay(recovery_poll);
  auto next_worker_tick = now + milliseconds(100);
  auto next_second = now + std::chrono::seconds(1);
  s.drain->requested.store(s.draining, std::memory_order_release);
  s.drain->drained.store(false, std::memory_order_release);
  if (s.lease_lanes) load::held().adopt(s.welcome.leases());
  if (enabled(s.welcome, "compute.load.v1")) {
    auto reporter_queue = std::make_shared<Queue>(s.outgoing);
    load::Send send = [reporter_queue](v1::ConnectRequest request) -> Task<bool> {
      co_return co_await send_outgoing(*reporter_queue, std::move(request));
    };
    s.tasks.set.spawn(load::reporting(base, send, generation, load::held()));
  }
  s.tasks.set.spawn(read_stream(s.call, s.events));
  if (link.runtime) {
    operation_transport::SessionParameters parameters{
        link.runtime->custody(),
        s.client,
        s.outgoing,
        s.responses,
        operation_transport::ConnectionIdentity{s.welcome.inference_api_url(), link.configuration->node_id,
                                                link.identity->credential, s.drain, generation, recovery_poll,
                                                s.lease_lanes},
        link.filesystem_dir,
        s.tree_work,
    };
    s.tasks.set.spawn(run_session(std::move(parameters), s.events));
    s.session_running = true;
  }
  // The working-tree commands of this connection; each routine's end wakes the loop.
  std::weak_ptr<Events> routine_events = s.events;
  node_work::NodeWork work(s.lease_lanes, Runtime::current()->io_context().get_executor(), [routine_events] {
    if (auto events = routine_events.lock()) (void)events->try_send(Happening{std::nullopt, std::nullopt, true});
  });
  auto last_message = clock.now();

  for (;;) {
    if (co_await kest::async::cancellation_requested())
      co_return status(grpc::StatusCode::CANCELLED, "connection closed");
    // Ended routines first, then a heartbeat when one is due.
    for (;;) {
      auto polled = work.finished();
      if (!polled) co_return polled.error();
      if (*polled == node_work::NodeWork::Poll::pending) break;
    }
    if (auto beat = work.heartbeat(generation, s.draining)) {
      v1::ConnectRequest heartbeat;
      *heartbeat.mutable_heartbeat() = std::move(*beat);
      if (!co_await send_outgoing(s.outgoing, std::move(heartbeat)))
        co_return status(grpc::StatusCode::CANCELLED, "connection closed");
    }
    // What node work holds, told every pass.
    s.tree_work->set(!work.empty() || work.awaiting(), work.keys());
    now = clock.now();
    if (worker && now >= next_worker_tick) {
      next_worker_tick = now + milliseconds(100);
      auto read = worker->draining();
      if (!read) co_return status(grpc::StatusCode::INTERNAL, read.error().chain());
      if (*read != s.draining) {
        s.draining = *read;
        s.drain->requested.store(s.draining, std::memory_order_release);
        s.drain->drained.store(false, std::memory_order_release);
        v1::ConnectRequest keepalive;
        keepalive.mutable_keepalive()->set_connection_generation(generation);
        keepalive.mutable_keepalive()->set_draining(s.draining);
        if (!co_await send_outgoing(s.outgoing, std::move(keepalive)))
          co_return status(grpc::StatusCode::CANCELLED, "connection closed");
        if (!s.draining) work.report_due();
      }
      // Drained once the gateway acknowledged the drain, nothing waits for an answer
      // and the session has nothing left in custody.
      const bool session_drained = !s.session_running || s.drain->drained.load(std::memory_order_acquire);
      const bool drained =
          s.draining && s.acknowledged_draining && work.empty() && !work.awaiting() && session_drained;
      if (auto published = worker->publish(generation, s.healthy, s.acknowledged_draining, drained); !published)
        co_return status(grpc::StatusCode::INTERNAL, published.error().chain());
    }
    if (now >= next_second) {
      next_second = now + std::chrono::seconds(1);
      if (chromium_installable && subsystems.chromium_installed && subsystems.chromium_installed(s.processes))
        co_return status(grpc::StatusCode::UNAVAILABLE, "chromium.v1 installed; connecting again to offer it");
      if (subsystems.toolbox_installed && subsystems.toolbox_installed() != toolbox_seen)
        co_return status(grpc::StatusCode::UNAVAILABLE, "Kest's Python installed; connecting again to offer it");
    }
    if (now >= next_heartbeat) {
      next_heartbeat += heartbeat_interval;
      v1::ConnectRequest keepalive;
      keepalive.mutable_keepalive()->set_connection_generation(generation);
      if (worker) keepalive.mutable_keepalive()->set_draining(s.draining);
      if (!co_await send_outgoing(s.outgoing, std::move(keepalive)))
        co_return status(grpc::StatusCode::CANCELLED, "connection closed");
      work.touch();
    }
    if (now >= recovery_at) {
      work.tick();
      recovery_at = now + recovery_delay(recovery_poll);
    }
    if (now - last_message >= kSilenceLimit)
      co_return status(grpc::StatusCode::DEADLINE_EXCEEDED, "gateway response timed out");

    auto wake = std::min({next_heartbeat, recovery_at, last_message + kSilenceLimit, next_second});
    if (worker) wake = std::min(wake, next_worker_tick);
    if (auto limit = work.next_limit()) wake = std::min(wake, *limit);
    const Duration wait = std::clamp<Duration>(wake - now, milliseconds(1), kReadSlice);
    auto got = co_await kest::async::with_timeout(wait, s.events->recv());
    if (!got) {
      if (kest::async::is_timed_out(got.error())) continue;
      co_return status(grpc::StatusCode::CANCELLED, "connection closed");
    }
    if (!*got) co_return status(grpc::StatusCode::CANCELLED, "connection closed");
    Happening happening = std::move(**got);
    if (happening.routine_ended) continue;
    if (happening.session) {
      if (!*happening.session) log::line("Operation transport ended: ", happening.session->error().chain());
      co_return status(grpc::StatusCode::UNAVAILABLE, "operation transport ended");
    }
    compute::ConnectEvent& event = *happening.event;
    using Kind = compute::ConnectEvent::Kind;
    if (event.kind == Kind::End) co_return status(grpc::StatusCode::UNAVAILABLE, "gateway closed connection");
    if (event.kind == Kind::Status && event.status.code != grpc::StatusCode::OK) co_return event.status;
    if (event.kind == Kind::Status) co_return status(grpc::StatusCode::UNAVAILABLE, "gateway closed connection");

    // 14. A gateway message.
    last_message = clock.now();
    const v1::ConnectResponse& message = event.message;
    // Replies for the session go into its channel without waiting.
    auto forward = [&s](const v1::ConnectResponse& reply) {
      if (!s.session_running) return true;
      v1::ConnectResponse copy = reply;
      return s.responses->try_send(std::move(copy)).has_value();
    };
    switch (message.message_case()) {
      case v1::ConnectResponse::kHeartbeatAccepted: {
        const auto& accepted = message.heartbeat_accepted();
        if (accepted.connection_generation() != generation)
          co_return status(grpc::StatusCode::FAILED_PRECONDITION, "unexpected Node response");
        auto admitted = work.accepted(accepted);
        if (!admitted) co_return admitted.error();
        if (*admitted) {
          const v1::WorkingTreeCommand& command = **admitted;
          load::working_tree_command(load::held(), command);
          auto stop = std::make_shared<shell::Stop>();
          transfers::Transfer transfer(s.client, link.configuration->node_id, link.identity->credential, generation,
                                       command.id(), command.attempt_epoch());
          work.start(command, transfers::execute(std::move(transfer), link.filesystem_dir, command, stop), stop);
        }
        break;
      }
      case v1::ConnectResponse::kWorkAvailable:
        if (message.work_available().connection_generation() != generation)
          co_return status(grpc::StatusCode::FAILED_PRECONDITION, "unexpected Node response");
        if (!forward(message))
          co_return status(grpc::StatusCode::RESOURCE_EXHAUSTED, "operation responses backed up");
        work.wake();
        break;
      case v1::ConnectResponse::kKeepaliveAccepted:
        if (message.keepalive_accepted().connection_generation() != generation)
          co_return status(grpc::StatusCode::FAILED_PRECONDITION, "unexpected Node response");
        s.acknowledged_draining = message.keepalive_accepted().draining();
        break;
      case v1::ConnectResponse::kWelcome:
      case v1::ConnectResponse::MESSAGE_NOT_SET:
        co_return status(grpc::StatusCode::FAILED_PRECONDITION, "unexpected Node response");
      default:
        if (!forward(message))
          co_return status(grpc::StatusCode::RESOURCE_EXHAUSTED, "operation responses backed up");
        break;
    }
  }
}

}  // namespace

Task<GatewayStatus> connection(const Link& link) {
  const auto& configuration = *link.configuration;
  const auto& subsystems = *link.subsystems;
  WorkerControl* worker = link.worker;
  const std::filesystem::path base = link.filesystem_dir.parent_path();
  const std::filesystem::path processes = base / "processes";

  // 1. Not healthy until welcomed.
  if (worker)
    if (auto published = worker->publish(std::nullopt, false, false, false); !published)
      co_return status(grpc::StatusCode::INTERNAL, published.error().chain());
  // Whatever way the connection ends, the worker status says so (an error is ignored).
  struct Unhealthy {
    WorkerControl* worker;
    ~Unhealthy() {
      if (worker) (void)worker->publish(std::nullopt, false, false, false);
    }
  } unhealthy{worker};

  // 2. The endpoint and the channel.
  compute::ChannelConfig channel;
  channel.gateway_url = configuration.gateway_url;
  channel.allow_plain_http = configuration.docker_development;
  auto created = compute::NodeGatewayServiceClient::create(channel);
  if (!created) {
    if (configuration.gateway_url.starts_with("https://") &&
        created.error().message().starts_with("cannot read the trusted roots"))
      co_return status(grpc::StatusCode::UNAVAILABLE, "TLS configuration unavailable");
    co_return status(grpc::StatusCode::INVALID_ARGUMENT, "invalid gateway");
  }
  auto client = std::move(*created);

  // 3. The channel connected and ready.
  {
    std::function<bool()> job = [client]() mutable { return client.wait_connected().has_value(); };
    auto ready = co_await on_pool(std::move(job));
    if (!ready || !*ready) co_return status(grpc::StatusCode::UNAVAILABLE, "gateway unavailable");
  }

  // 4. The egress proxy, once per process.
  {
    std::function<int()> job = [] {
      start_egress();
      return 0;
    };
    (void)co_await on_pool(std::move(job));
  }

  // 5. The runtimes to offer.
  std::vector<identity::RuntimeInstallation> runtimes;
  if (link.runtime) {
    auto offered = co_await link.runtime->offer_runtimes(configuration.runtimes);
    if (!offered) co_return status(grpc::StatusCode::INTERNAL, offered.error().chain());
    runtimes = std::move(*offered);
  }

  // 6. Probes. Commands run only through the operation runtime, so without it the jail
  // is not offered.
  const bool chromium_installable =
      subsystems.chromium_installable ? subsystems.chromium_installable(processes, runtimes) : false;
  const std::optional<std::filesystem::path> toolbox_seen =
      subsystems.toolbox_installed ? subsystems.toolbox_installed() : std::nullopt;
  const bool can_run = link.runtime != nullptr;
  const Subsystems* subsystems_ptr = &subsystems;
  std::function<Offer()> probe = [can_run, subsystems_ptr] {
    Offer offer;
    offer.jail_available = can_run && shell::available();
    if (offer.jail_available && subsystems_ptr->probe_tools) offer.tools = subsystems_ptr->probe_tools();
    offer.form = computer_form::FORM();
    return offer;
  };
  auto probed = co_await on_pool(std::move(probe));
  if (!probed) co_return status(grpc::StatusCode::INTERNAL, probed.error().chain());
  Offer offer = std::move(*probed);
  offer.runtimes = runtimes;
  offer.chromium_installable = chromium_installable;
  offer.egress_running = egress::PROXY.load() != nullptr;
  offer.drive_offered = subsystems.drive && subsystems.drive->offered && subsystems.drive->offered();

  // 7. The capabilities and the hello.
  const v1::NodeCapabilities caps = capabilities(offer);
  const std::vector<std::string> offered = offered_names(caps);
  bool draining = false;
  if (worker) {
    auto read = worker->draining();
    if (!read) co_return status(grpc::StatusCode::INTERNAL, read.error().chain());
    draining = *read;
  }
  auto [outgoing, requests] = compute::make_queue<v1::ConnectRequest>(compute::kConnectQueueCapacity);
  {
    v1::ConnectRequest hello;
    auto* h = hello.mutable_hello();
    h->set_node_id(configuration.node_id);
    const auto digest = kest::crypto::sha256(link.identity->credential);
    h->set_credential_sha256(std::string(digest.begin(), digest.end()));
    h->set_version(std::string(kDaemonVersion));
    *h->mutable_capabilities() = caps;
    h->set_protocol_min(2);
    h->set_protocol_max(2);
    h->set_journal_write(kJournalWrite);
    h->set_draining(draining);
    if (!outgoing.try_send(std::move(hello))) co_return status(grpc::StatusCode::CANCELLED, "connection closed");
  }

  // 9. The call, its headers within 15 seconds.
  auto metadata = compute::RequestMetadata::bearer(link.identity->credential);
  if (!metadata) co_return status(grpc::StatusCode::INVALID_ARGUMENT, "invalid credential");
  std::unique_ptr<compute::ConnectCall> call = client.connect(*metadata, std::move(requests));
  {
    auto headers = co_await kest::async::with_timeout(kHeadersLimit, headers_of(call.get()));
    if (!headers && kest::async::is_timed_out(headers.error()))
      co_return status(grpc::StatusCode::DEADLINE_EXCEEDED, "registration timed out");
    if (!headers || !*headers) co_return status(grpc::StatusCode::CANCELLED, "connection closed");
    if (!**headers) {
      GatewayStatus refused = (*headers)->error();
      if (refused.code == grpc::StatusCode::OK)
        co_return status(grpc::StatusCode::UNAVAILABLE, "gateway closed connection");
      co_return refused;
    }
  }

  // 10. The welcome within 60 seconds.
  v1::NodeWelcome welcome;
  {
    auto got = co_await kest::async::with_timeout(kSilenceLimit, next_event(call.get()));
    if (!got && kest::async::is_timed_out(got.error()))
      co_return status(grpc::StatusCode::DEADLINE_EXCEEDED, "gateway response timed out");
    if (!got || !*got) co_return status(grpc::StatusCode::CANCELLED, "connection closed");
    const compute::ConnectEvent& event = **got;
    using Kind = compute::ConnectEvent::Kind;
    if (event.kind == Kind::End) co_return status(grpc::StatusCode::UNAVAILABLE, "gateway closed connection");
    if (event.kind == Kind::Status && event.status.code != grpc::StatusCode::OK) co_return event.status;
    if (event.kind == Kind::Status) co_return status(grpc::StatusCode::UNAVAILABLE, "gateway closed connection");
    if (!event.message.has_welcome())
      co_return status(grpc::StatusCode::FAILED_PRECONDITION, "expected Node welcome");
    welcome = event.message.welcome();
  }
  if (auto checked = daemon_lifecycle::validate_welcome(welcome, offered); !checked)
    co_return status(grpc::StatusCode::FAILED_PRECONDITION, checked.error().message());

  // 11. Connected.
  const int64_t generation = welcome.connection_generation();
  log::line("Node connected (generation ", generation, ")");
  link.welcomed->store(true);
  if (subsystems.toolbox_allow)
    subsystems.toolbox_allow({welcome.toolbox_hosts().begin(), welcome.toolbox_hosts().end()});
  std::shared_ptr<void> drive_link;
  if (subsystems.drive && subsystems.drive->connected)
    drive_link = subsystems.drive->connected(
        drive::Link{client, configuration.node_id, link.identity->credential, static_cast<uint64_t>(generation)});
  Connected state{link, client, outgoing, call.get(), welcome, draining, processes};
  if (worker) {
    if (auto published = worker->publish(generation, state.healthy, false, false); !published)
      co_return status(grpc::StatusCode::INTERNAL, published.error().chain());
    if (auto cleared = worker->refused(false); !cleared)
      log::line("Could not clear the refusal: ", cleared.error().chain());
  }
  GatewayStatus ended = co_await connected(state, chromium_installable, toolbox_seen);
  // 15. Nothing of the connection outlives it: the session, the reader and the
  // reporter end, with any journal step they wait for, before the call goes.
  state.responses->close();
  co_await state.tasks.set.stop_and_wait();
  co_return ended;
}

}  // namespace ksd
