/*
 * Runs the resource exchange of a session over two slots, one for a pull and one for a receipt,
 * each holding a single request at a time. A tick sends a pull; accepted takes the reply that
 * matches it, stores its commands and applies its leases in one journal step. Later ticks offer
 * the stored controls, page by page, until one yields a receipt to send. acknowledged records the
 * gateway's answer and frees the receipt slot for the next control. A reply that does not fit its
 * slot is an error.
 */
#include "operation_transport/resources/delivery.h"

#include <utility>
#include <vector>

#include "compute/digest.h"
#include "operation_transport/controls/ids.h"

namespace ksd::operation_transport::resources {

namespace v1 = kest::compute::v1;

namespace {
kest::unexpected<kest::Error> code(std::string text) { return kest::fail(kest::Error::with_code(std::move(text))); }
}  // namespace

Delivery::Delivery(Link link, kest::async::Clock& clock)
    : link_(std::move(link)), clock_(&clock), next_pull_(clock.now()) {}

kest::async::Task<kest::Result<>> Delivery::accepted(v1::NodeResourcePullAccepted reply, int64_t generation) {
  // The slot is emptied before the reply is judged, so a second reply to the same pull is refused
  // even if the first one was.
  auto pending = std::exchange(pending_pull_, std::nullopt);
  if (!pending || reply.connection_generation() != generation || reply.pull_id() != pending->id ||
      static_cast<size_t>(reply.commands_size()) > kPullCommandLimit ||
      static_cast<size_t>(reply.leases_size()) > kPullLeaseLimit)
    co_return code("UNEXPECTED_RESOURCE_PULL");
  std::vector<std::pair<std::string, std::string>> promotes;
  // All commands are decoded before the journal step, so one bad command refuses the reply with
  // nothing stored. The promotes are collected because a lease may name a service that its promote
  // in the same reply is about to create.
  for (const auto& command : reply.commands()) {
    auto control = decode(command);
    if (!control) co_return kest::fail(std::move(control).error());
    if (control->has_promote()) promotes.emplace_back(control->promote().service_id(), control->promote().operation_id());
  }
  const Instant sent = pending->sent;
  const Instant now = clock_->now();
  auto outcomes_step = [&](Journals& journals) { return apply_pull(journals, reply, promotes, sent, now); };
  auto outcomes = co_await journal_step<std::vector<LeaseOutcome>>(link_, std::move(outcomes_step));
  if (!outcomes) co_return kest::fail(std::move(outcomes).error());
  // The leases in memory change only after the journal step has succeeded. An outcome without a
  // lease drops the one held for that service.
  for (auto& outcome : *outcomes) {
    if (outcome.lease) leases_.insert_or_assign(outcome.service_id, std::move(*outcome.lease));
    else leases_.erase(outcome.service_id);
  }
  // The clock is read again because the journal step may have taken time. A deadline equal to now
  // has expired, so a zero lease goes at once.
  const Instant after = clock_->now();
  std::erase_if(leases_, [&](const auto& entry) { return entry.second.deadline <= after; });
  co_return kest::Result<>{};
}

kest::async::Task<kest::Result<>> Delivery::tick(bool may_pull, int64_t generation, uint32_t recovery_poll_seconds) {
  Instant now = clock_->now();
  // A wait of exactly 15 s still passes.
  if (pending_pull_ && now - pending_pull_->sent > kResponseLimit) co_return code("RESOURCE_PULL_TIMEOUT");
  if (pending_receipt_ && now - pending_receipt_->sent > kResponseLimit) co_return code("RESOURCE_RECEIPT_TIMEOUT");

  if (may_pull && !pending_pull_ && now >= next_pull_) {
    // The step refers to this copy, which stays in the coroutine frame until the step is done.
    std::string cursor = service_cursor_;
    auto page_step = [&](Journals& journals) { return journals.manager.services(cursor, kPageLimit); };
    auto page = co_await journal_step<std::vector<processes::Service>>(link_, std::move(page_step));
    if (!page) co_return kest::fail(std::move(page).error());
    // A full page continues after its last id; a shorter one starts over. With exactly 32 services
    // the next page is empty, and its pull names no service.
    service_cursor_ = page->size() == kPageLimit ? page->back().service_id : std::string();
    now = clock_->now();
    // More pages go at once, live services or leases are polled every 5 s, and an idle node waits
    // for the recovery delay.
    if (page->size() == kPageLimit) next_pull_ = now;
    else if (!page->empty() || !leases_.empty()) next_pull_ = now + kServicePoll;
    else next_pull_ = now + link_.recovery_delay(recovery_poll_seconds);
    std::string pull_id = fresh_id();
    // Recorded before the send suspends, so the pull is known by the time a reply can come.
    pending_pull_ = Pending{pull_id, now};
    v1::ConnectRequest request;
    auto* pull = request.mutable_resource_pull();
    pull->set_connection_generation(generation);
    pull->set_pull_id(pull_id);
    for (const auto& service : *page) pull->add_service_ids(service.service_id);
    auto sent = co_await link_.send(std::move(request));
    if (!sent) co_return kest::fail(std::move(sent).error());
  }

  // While a receipt awaits its acknowledgement no further control is applied.
  if (!pending_receipt_) {
    std::string cursor = control_cursor_;
    auto page_step = [&](Journals& journals) { return resource_pending(journals.wire, cursor, kPageLimit); };
    auto page = co_await journal_step<std::vector<v1::NodeResourceCommand>>(link_, std::move(page_step));
    if (!page) co_return kest::fail(std::move(page).error());
    control_cursor_ = page->size() == kPageLimit ? page->back().control_id() : std::string();
    for (const auto& command : *page) {
      auto sent = co_await offer(command, generation);
      if (!sent) co_return kest::fail(std::move(sent).error());
      // One receipt per tick. Controls without a receipt are passed over and come round again once
      // a short page has reset the cursor.
      if (*sent) break;
    }
  }
  co_return kest::Result<>{};
}

kest::async::Task<kest::Result<bool>> Delivery::offer(const v1::NodeResourceCommand& command, int64_t generation) {
  auto control = decode(command);
  if (!control) co_return kest::fail(std::move(control).error());
  std::optional<Instant> lease;
  if (control->has_promote()) {
    auto held = leases_.find(control->promote().service_id());
    // A lease counts only for the operation it was granted to; otherwise the control is applied as
    // if no lease were held.
    if (held != leases_.end() && held->second.operation_id == control->promote().operation_id())
      lease = held->second.deadline;
  }
  const Instant at = clock_->now();
  auto receipt_step = [&](Journals& journals) { return apply_and_record(journals, command, lease, at); };
  auto receipt = co_await journal_step<std::optional<std::string>>(link_, std::move(receipt_step));
  if (!receipt) co_return kest::fail(std::move(receipt).error());
  // No receipt yet, as for a promote without a lease; the control stays pending and tick tries the
  // next one.
  if (!*receipt) co_return false;
  v1::ConnectRequest request;
  auto* message = request.mutable_resource_receipt();
  message->set_connection_generation(generation);
  message->set_control_id(command.control_id());
  message->set_payload(**receipt);
  auto digest = compute::domain_digest(compute::Domain::NodeResourceReceipt, **receipt);
  message->set_receipt_sha256(std::string(reinterpret_cast<const char*>(digest.data()), digest.size()));
  pending_receipt_ = Pending{command.control_id(), clock_->now()};
  auto sent = co_await link_.send(std::move(request));
  if (!sent) co_return kest::fail(std::move(sent).error());
  co_return true;
}

kest::async::Task<kest::Result<>> Delivery::acknowledged(v1::NodeResourceReceiptAccepted reply, int64_t generation) {
  // The slot is tested before its id is read.
  if (reply.connection_generation() != generation || !pending_receipt_ || reply.control_id() != pending_receipt_->id)
    co_return code("UNEXPECTED_RESOURCE_ACK");
  std::string id = reply.control_id();
  JournalStep step = [&](Journals& journals) { return acknowledge(journals.wire, id); };
  auto done = co_await link_.with(std::move(step));
  if (!done) co_return kest::fail(std::move(done).error());
  // Freed only once the acknowledgement is stored; after a failed step the receipt still counts as
  // pending. The next pull is then due at once.
  pending_receipt_.reset();
  next_pull_ = clock_->now();
  co_return kest::Result<>{};
}

}  // namespace ksd::operation_transport::resources
