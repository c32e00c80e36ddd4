/*
 * Carries one command or one result across the gateway, a page at a time. `command` and `result`
 * drive the loops and leave splitting, joining and checking to compute's paging; each page goes
 * through `request`, which stamps the command's identity on it and waits for the answer. Pages go
 * strictly one after another, and the first failure ends the transfer without a retry. The
 * blocking client call runs on the pool while the routine waits on a notification, so the routine
 * can be dropped while a page is in flight.
 */
#include "transfers/transfer.h"

#include <functional>
#include <mutex>
#include <optional>

#include "base/async/notify.h"
#include "base/async/runtime.h"
#include "compute/codec.h"
#include "compute/paging.h"

namespace ksd::transfers {

namespace {

kest::unexpected<kest::Error> code(std::string text) { return kest::fail(kest::Error::with_code(std::move(text))); }

}  // namespace

kest::async::Task<kest::Result<v1::TransferResponse>> Transfer::request(v1::TransferRequest request) const {
  // These overwrite whatever the caller set, so the page loops fill in the action alone.
  request.set_node_id(node_id_);
  request.set_connection_generation(generation_);
  request.set_command_id(operation_id_);
  request.set_attempt_epoch(attempt_epoch_);
  // The credential's own check; its error never quotes the credential.
  auto metadata = compute::RequestMetadata::bearer(credential_);
  if (!metadata) co_return kest::fail(metadata.error().to_error());
  compute::NodeGatewayServiceClient client = client_;
  auto cancel = std::make_shared<compute::CallCancel>();
  // The closure owns its client, metadata and request and shares `cancel`, so it stays valid after
  // this routine's frame is gone.
  std::function<compute::CallResult<v1::TransferResponse>()> call = [client, cancel, metadata = std::move(*metadata),
                                                                     request = std::move(request)]() mutable {
    return client.transfer(metadata, request, std::chrono::duration_cast<std::chrono::milliseconds>(kCallLimit),
                           cancel.get());
  };
  // The call runs on the pool in a task of its own, so that a routine dropped at this
  // wait ends at once and ends the call in flight with it.
  struct Pending {
    // Written by the spawned task and read by the waiting routine, perhaps on different threads;
    // shared ownership lets either side end first.
    std::mutex mutex;
    std::optional<compute::CallResult<v1::TransferResponse>> out;
    kest::async::Notify done;
  };
  auto pending = std::make_shared<Pending>();
  kest::async::Runtime* runtime = kest::async::Runtime::current();
  // The lambda captures nothing and takes its state as parameters: those are kept in the coroutine
  // frame, while captures would die with the temporary lambda.
  runtime->spawn([](std::function<compute::CallResult<v1::TransferResponse>()> call,
                    std::shared_ptr<Pending> pending) -> kest::async::Task<> {
    auto ran = co_await kest::async::Runtime::current()->blocking(std::move(call));
    {
      std::lock_guard lock(pending->mutex);
      // `out` is filled on both paths before the notification, so the reader below can dereference
      // it. A call the pool did not run counts as CANCELLED and ends as TRANSFER_FAILED.
      if (ran) pending->out = std::move(*ran);
      else pending->out = kest::unexpected(compute::GatewayStatus{grpc::StatusCode::CANCELLED, "not run", {}});
    }
    pending->done.notify_one();
  }(std::move(call), pending));
  if (auto waited = co_await pending->done.notified(); !waited) {
    cancel->cancel();
    co_return kest::fail(std::move(waited).error());
  }
  std::optional<compute::CallResult<v1::TransferResponse>> answered;
  {
    std::lock_guard lock(pending->mutex);
    answered = std::move(pending->out);
  }
  if (!*answered) {
    switch (answered->error().code) {
      case grpc::StatusCode::CANCELLED:
      case grpc::StatusCode::DEADLINE_EXCEEDED:
      case grpc::StatusCode::UNAVAILABLE:
        co_return code("TRANSFER_FAILED");
      default:
        co_return code("FILESYSTEM_ERROR");
    }
  }
  if (answered->value().result_case() == v1::TransferResponse::RESULT_NOT_SET) co_return code("TRANSFER_FAILED");
  co_return std::move(answered->value());
}

kest::async::Task<kest::Result<v1::WorkingTreeCommand>> Transfer::command(const v1::WorkingTreeCommand& command) const {
  if (!command.has_payload_reference()) {
    if (command.ByteSizeLong() > compute::kPageBytes) co_return code("COMMAND_LIMIT");
    co_return command;
  }
  auto pages = compute::CommandPages::start(command.payload_reference());
  if (!pages) co_return kest::fail(std::move(pages).error());
  while (!pages->complete()) {
    v1::TransferRequest ask;
    ask.mutable_get_command_page()->set_offset(pages->next_offset());
    auto answer = co_await request(std::move(ask));
    if (!answer) co_return kest::fail(std::move(answer).error());
    if (auto added = pages->add(*answer); !added) co_return kest::fail(std::move(added).error());
  }
  auto fetched = pages->finish();
  if (!fetched) co_return kest::fail(std::move(fetched).error());
  // Intact bytes are not enough: they must also be this command and this attempt, and must not
  // hold another reference, which would need a second fetch.
  if (fetched->id() != command.id() || fetched->attempt_epoch() != command.attempt_epoch() ||
      fetched->has_payload_reference())
    co_return code("INVALID_COMMAND");
  co_return std::move(*fetched);
}

kest::async::Task<kest::Result<v1::WorkingTreeResult>> Transfer::result(const v1::WorkingTreeResult& result) const {
  auto plan = compute::plan_result(result);
  if (!plan) co_return kest::fail(std::move(plan).error());
  if (plan->whole) co_return std::move(*plan->whole);
  for (auto& page : plan->pages) {
    v1::TransferRequest put;
    *put.mutable_put_result_page()->mutable_page() = std::move(page);
    auto answer = co_await request(std::move(put));
    if (!answer) co_return kest::fail(std::move(answer).error());
    // The next page waits for this acknowledgement; another kind of answer ends the upload.
    if (!answer->has_result_page_stored()) co_return code("TRANSFER_FAILED");
  }
  v1::WorkingTreeResult reference = std::move(plan->reference);
  // Status and content are not copied here; they travel inside the uploaded pages.
  reference.set_id(result.id());
  reference.set_attempt_epoch(result.attempt_epoch());
  reference.set_backing(result.backing());
  co_return reference;
}

}  // namespace ksd::transfers
