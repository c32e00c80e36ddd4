#include "operation_transport/controls.h"

#include "base/async/notify.h"

namespace ksd::operation_transport {

namespace {

// Stand-in of a delivery: pulls nothing and holds nothing.
class Idle final : public ControlDelivery {
 public:
  kest::async::Task<kest::Result<>> tick(bool) override { co_return kest::Result<>{}; }
  kest::async::Task<kest::Result<>> accepted(const v1::ConnectResponse&) override {
    co_return kest::fail(kest::Error::with_code("UNEXPECTED_OPERATION_RESPONSE"));
  }
  kest::async::Task<kest::Result<>> acknowledged(const v1::ConnectResponse&) override {
    co_return kest::fail(kest::Error::with_code("UNEXPECTED_OPERATION_RESPONSE"));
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

Controls default_controls() {
  Controls controls;
  controls.input = [](const SessionContext&) { return std::make_unique<Idle>(); };
  controls.resources = [](const SessionContext&) { return std::make_unique<Idle>(); };
  controls.output = [](const SessionContext&, compute::NodeGatewayServiceClient,
                       std::shared_ptr<kest::async::Watch<Bound>>) { return std::make_unique<Silent>(); };
  return controls;
}

kest::Result<void> initialize_controls(kest::sqlite::Connection&) { return {}; }

kest::Result<bool> controls_pending(Custody&) { return false; }

}  // namespace ksd::operation_transport
