#include "operation_transport/controls.h"

#include "base/async/notify.h"
#include "base/async/timer.h"
#include "operation_transport/controls/link.h"
#include "operation_transport/input/control.h"
#include "operation_transport/input/delivery.h"
#include "operation_transport/input/journal.h"
#include "operation_transport/output/streamer.h"
#include "operation_transport/recovery.h"
#include "operation_transport/resources/control.h"
#include "operation_transport/resources/delivery.h"
#include "operation_transport/resources/journal.h"
#include "operation_transport/runtime.h"
#include "operation_transport/steps.h"

namespace ksd::operation_transport {

namespace {

// Runs a delivery's journal step through the runtime, under the custody lock.
Link link_of(const SessionContext& context) {
  Link link;
  link.with = [runtime = context.runtime](JournalStep step) {
    return runtime->with([step = std::move(step)](Custody& custody) -> kest::Result<> {
      Journals journals{custody.manager, custody.wire};
      return step(journals);
    });
  };
  link.send = context.send;
  link.recovery_delay = [](uint32_t seconds) { return ksd::recovery_delay(seconds); };
  return link;
}

kest::unexpected<kest::Error> unexpected_message() {
  return kest::fail(kest::Error::with_code("UNEXPECTED_OPERATION_RESPONSE"));
}

class InputControls final : public ControlDelivery {
 public:
  explicit InputControls(const SessionContext& context)
      : delivery_(link_of(context), kest::async::current_clock()),
        generation_(context.generation),
        recovery_poll_(context.recovery_poll) {}
  kest::async::Task<kest::Result<>> tick(bool may_pull) override {
    return delivery_.tick(may_pull, generation_, recovery_poll_);
  }
  kest::async::Task<kest::Result<>> accepted(const v1::ConnectResponse& reply) override {
    if (!reply.has_input_pull_accepted()) return fail_now();
    return delivery_.accepted(reply.input_pull_accepted(), generation_);
  }
  kest::async::Task<kest::Result<>> acknowledged(const v1::ConnectResponse& reply) override {
    if (!reply.has_input_receipt_accepted()) return fail_now();
    return delivery_.acknowledged(reply.input_receipt_accepted(), generation_);
  }
  bool quiet() const override {
    return !delivery_.pull_pending() && !delivery_.receipt_pending() && delivery_.queue().empty();
  }
  void wake() override { delivery_.wake(); }

 private:
  static kest::async::Task<kest::Result<>> fail_now() { co_return unexpected_message(); }
  input::Delivery delivery_;
  int64_t generation_;
  uint32_t recovery_poll_;
};

class ResourceControls final : public ControlDelivery {
 public:
  explicit ResourceControls(const SessionContext& context)
      : delivery_(link_of(context), kest::async::current_clock()),
        generation_(context.generation),
        recovery_poll_(context.recovery_poll) {}
  kest::async::Task<kest::Result<>> tick(bool may_pull) override {
    return delivery_.tick(may_pull, generation_, recovery_poll_);
  }
  kest::async::Task<kest::Result<>> accepted(const v1::ConnectResponse& reply) override {
    if (!reply.has_resource_pull_accepted()) return fail_now();
    return delivery_.accepted(reply.resource_pull_accepted(), generation_);
  }
  kest::async::Task<kest::Result<>> acknowledged(const v1::ConnectResponse& reply) override {
    if (!reply.has_resource_receipt_accepted()) return fail_now();
    return delivery_.acknowledged(reply.resource_receipt_accepted(), generation_);
  }
  bool quiet() const override { return !delivery_.pull_pending() && !delivery_.receipt_pending(); }
  void wake() override { delivery_.wake(); }

 private:
  static kest::async::Task<kest::Result<>> fail_now() { co_return unexpected_message(); }
  resources::Delivery delivery_;
  int64_t generation_;
  uint32_t recovery_poll_;
};

class Streams final : public OutputStreamer {
 public:
  Streams(const SessionContext& context, compute::NodeGatewayServiceClient client,
          std::shared_ptr<kest::async::Watch<Bound>> bound)
      : streamer_(
            output::StreamerOptions{std::move(client), context.node_id, context.credential, context.generation,
                                    std::move(bound), link_of(context),
                                    [](Journals& journals, std::string_view operation_id) {
                                      return operation_session_id(journals.manager, operation_id);
                                    }},
            kest::async::current_clock()) {}
  kest::async::Task<kest::Result<>> run() override {
    auto ended = co_await streamer_.run();
    co_return kest::fail(std::move(ended));
  }

 private:
  output::Streamer streamer_;
};

// Stand-in of a delivery: pulls nothing and holds nothing.
class Idle final : public ControlDelivery {
 public:
  kest::async::Task<kest::Result<>> tick(bool) override { co_return kest::Result<>{}; }
  kest::async::Task<kest::Result<>> accepted(const v1::ConnectResponse&) override { co_return unexpected_message(); }
  kest::async::Task<kest::Result<>> acknowledged(const v1::ConnectResponse&) override {
    co_return unexpected_message();
  }
  bool quiet() const override { return true; }
  void wake() override {}
};

// Stand-in of the streamer: streams nothing and waits until the session goes.
class Silent final : public OutputStreamer {
 public:
  kest::async::Task<kest::Result<>> run() override {
    auto waited = co_await never_.notified();
    if (!waited) co_return kest::fail(waited.error());
    co_return kest::fail(kest::Error("output streamer ended"));
  }

 private:
  kest::async::Notify never_;
};

}  // namespace

Controls idle_controls() {
  Controls controls;
  controls.input = [](const SessionContext&) { return std::make_unique<Idle>(); };
  controls.resources = [](const SessionContext&) { return std::make_unique<Idle>(); };
  controls.output = [](const SessionContext&, compute::NodeGatewayServiceClient,
                       std::shared_ptr<kest::async::Watch<Bound>>) { return std::make_unique<Silent>(); };
  return controls;
}

Controls default_controls() {
  Controls controls;
  controls.input = [](const SessionContext& context) { return std::make_unique<InputControls>(context); };
  controls.resources = [](const SessionContext& context) { return std::make_unique<ResourceControls>(context); };
  controls.output = [](const SessionContext& context, compute::NodeGatewayServiceClient client,
                       std::shared_ptr<kest::async::Watch<Bound>> bound) {
    return std::make_unique<Streams>(context, std::move(client), std::move(bound));
  };
  return controls;
}

kest::Result<void> initialize_controls(kest::sqlite::Connection& wire) {
  TRY(input::initialize(wire));
  return resources::initialize(wire);
}

kest::Result<bool> controls_pending(Custody& custody) {
  if (!TRY(resources::resource_pending(custody.wire, "", 1)).empty()) return true;
  return input::unfinished(custody.wire);
}

}  // namespace ksd::operation_transport
