#include "operation_transport/input/delivery.h"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "operation_transport/controls/ids.h"
#include "operation_transport/input/journal.h"

namespace ksd::operation_transport::input {

namespace v1 = kest::compute::v1;

namespace {
kest::unexpected<kest::Error> code(std::string text) { return kest::fail(kest::Error::with_code(std::move(text))); }
}  // namespace

Delivery::Delivery(Link link, kest::async::Clock& clock)
    : link_(std::move(link)), clock_(&clock), next_pull_(clock.now()) {}

kest::async::Task<kest::Result<>> Delivery::accepted(v1::NodeInputPullAccepted reply, int64_t generation) {
  if (reply.connection_generation() != generation || !pending_pull_ || reply.pull_id() != pending_pull_->pull_id ||
      static_cast<size_t>(reply.stop_operation_ids_size()) > kPullStopLimit ||
      static_cast<size_t>(reply.commands_size()) > kPullCommandLimit)
    co_return code("UNEXPECTED_INPUT_PULL");
  std::set<std::string> seen;
  for (const auto& command : reply.commands()) {
    auto checked = decode(command);
    if (!checked) co_return kest::fail(std::move(checked).error());
    if (!seen.insert(command.control_id()).second) co_return code("DUPLICATE_INPUT_CONTROL");
  }
  std::vector<std::string> stops(reply.stop_operation_ids().begin(), reply.stop_operation_ids().end());
  auto stored_step = [&](Journals& journals) -> kest::Result<std::vector<std::pair<std::string, bool>>> {
        TRY(stop(journals.manager, stops));
        std::vector<std::pair<std::string, bool>> out;
        for (const auto& command : reply.commands()) {
          auto control = TRY(decode(command));
          TRY(store(journals.wire, control));
          out.emplace_back(control.control_id, control.advance());
        }
        return out;
      };
  auto stored = co_await journal_step<std::vector<std::pair<std::string, bool>>>(link_, std::move(stored_step));
  if (!stored) co_return kest::fail(std::move(stored).error());

  for (const auto& entry : *stored) std::erase(queue_, entry.first);
  auto front = queue_.begin();
  for (const auto& entry : *stored)
    if (entry.second) front = std::next(queue_.insert(front, entry.first));
  for (const auto& entry : *stored)
    if (!entry.second) queue_.push_back(entry.first);
  if (queue_.size() > kQueueLimit) co_return code("INPUT_BACKPRESSURE");
  pending_pull_.reset();
  if (!queue_.empty()) next_pull_ = clock_->now() + kPullAfterWork;
  co_return kest::Result<>{};
}

kest::async::Task<kest::Result<>> Delivery::tick(bool may_pull, int64_t generation, uint32_t recovery_poll_seconds) {
  auto now = clock_->now();
  if ((pending_pull_ && now - pending_pull_->sent > kResponseLimit) ||
      (pending_receipt_ && now - pending_receipt_->sent > kResponseLimit))
    co_return code("INPUT_RESPONSE_TIMEOUT");

  for (size_t i = 0; i < kDeliveriesPerTick && !queue_.empty(); ++i) {
    std::string id = queue_.front();
    queue_.pop_front();
    auto final_step = [&](Journals& journals) { return deliver(journals, id); };
    auto final = co_await journal_step<bool>(link_, std::move(final_step));
    if (!final) co_return kest::fail(std::move(final).error());
    if (!*final) queue_.push_back(std::move(id));
  }

  if (!pending_receipt_) {
    auto receipt_step = [](Journals& journals) { return next_receipt(journals.wire); };
    auto receipt = co_await journal_step<std::optional<Receipt>>(link_, std::move(receipt_step));
    if (!receipt) co_return kest::fail(std::move(receipt).error());
    if (*receipt) {
      v1::ConnectRequest request;
      auto* message = request.mutable_input_receipt();
      message->set_connection_generation(generation);
      message->set_control_id((*receipt)->control_id);
      message->set_stage((*receipt)->stage);
      message->set_payload((*receipt)->payload);
      auto digest = hash(kReceiptTag, (*receipt)->payload);
      message->set_receipt_sha256(std::string(reinterpret_cast<const char*>(digest.data()), digest.size()));
      auto sent = co_await link_.send(std::move(request));
      if (!sent) co_return kest::fail(std::move(sent).error());
      pending_receipt_ = PendingReceipt{(*receipt)->control_id, (*receipt)->stage, clock_->now()};
    }
  }

  now = clock_->now();
  if (may_pull && !pending_pull_ && now >= next_pull_) {
    std::string pull_id = fresh_id();
    v1::ConnectRequest request;
    request.mutable_input_pull()->set_connection_generation(generation);
    request.mutable_input_pull()->set_pull_id(pull_id);
    auto sent = co_await link_.send(std::move(request));
    if (!sent) co_return kest::fail(std::move(sent).error());
    now = clock_->now();
    pending_pull_ = PendingPull{std::move(pull_id), now};
    next_pull_ = now + link_.recovery_delay(recovery_poll_seconds);
  }
  co_return kest::Result<>{};
}

kest::async::Task<kest::Result<>> Delivery::acknowledged(v1::NodeInputReceiptAccepted reply, int64_t generation) {
  if (reply.connection_generation() != generation || !pending_receipt_ ||
      reply.control_id() != pending_receipt_->control_id || reply.stage() != pending_receipt_->stage)
    co_return code("UNEXPECTED_INPUT_ACK");
  std::string id = reply.control_id();
  uint32_t stage = reply.stage();
  JournalStep step = [&](Journals& journals) { return acknowledge(journals.wire, id, stage); };
  auto done = co_await link_.with(std::move(step));
  if (!done) co_return kest::fail(std::move(done).error());
  pending_receipt_.reset();
  next_pull_ = clock_->now();
  co_return kest::Result<>{};
}

}  // namespace ksd::operation_transport::input
