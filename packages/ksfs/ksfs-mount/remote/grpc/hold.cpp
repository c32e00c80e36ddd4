/*
 * Keeps every call of a client back while a server-requested back-off runs. Under one mutex, admit
 * moves the gate from held to probing and answered moves it to held or back to open. A caller
 * passes its admission's ticket from ticket_of to answered.
 */
#include "remote/grpc/hold.h"

#include "remote/recognisers.h"

namespace ksfs_mount::remote::grpc {

std::optional<std::uint64_t> ticket_of(const Admission& admission) {
  if (auto* probe = std::get_if<Probe>(&admission)) return probe->ticket;
  return std::nullopt;
}

Hold::Hold(kest::async::Clock& clock) : shared_(std::make_shared<Shared>()) { shared_->clock = &clock; }

Admission Hold::admit(std::chrono::nanoseconds window) const {
  std::lock_guard lock(shared_->mutex);
  Holding& h = shared_->holding;
  if (h.state == State::open) return Admitted{};
  const auto now = shared_->clock->now();
  // `until` is the end of the back-off while held and of the probe's window while probing, so one
  // test stops calls in both states.
  if (now < h.until) {
    StatusMetadata metadata;
    if (h.code) metadata.emplace("x-kest-error-code", *h.code);
    return Stopped{make_status(::grpc::StatusCode::UNAVAILABLE, h.message, std::move(metadata))};
  }
  h.ticket = ++h.count;
  h.until = now + window;
  h.state = State::probing;
  return Probe{h.ticket};
}

void Hold::answered(std::optional<std::uint64_t> ticket, const Status* error) const {
  // A plain call that succeeded changes nothing.
  if (!ticket && !error) return;
  std::lock_guard lock(shared_->mutex);
  Holding& h = shared_->holding;
  // A busy status sets no hold, yet it still reaches the ticket check below, so a probe that ends
  // with it opens the gate.
  if (error && !busy(*error)) {
    if (auto back_off = retry_after(*error)) {
      h.state = State::held;
      h.until = shared_->clock->now() + *back_off;
      h.message = error->message;
      h.code = error->value("x-kest-error-code");
      return;
    }
  }
  if (ticket && h.state == State::probing && *ticket == h.ticket) {
    h.state = State::open;
    h.message.clear();
    h.code.reset();
  }
}

bool Hold::update_required() const {
  std::lock_guard lock(shared_->mutex);
  const Holding& h = shared_->holding;
  return h.state != State::open && h.code == "app_update_required";
}

Hold::State Hold::state() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->holding.state;
}

}  // namespace ksfs_mount::remote::grpc
