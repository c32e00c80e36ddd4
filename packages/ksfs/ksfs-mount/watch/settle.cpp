/*
 * Goes through the store's intents for creates already frozen into a batch, asks the service for
 * each such batch's recorded result and hands a usable one to the write-back, after which the
 * items have their node ids. A batch with no recorded result, an expired scope or too few created
 * ids is left as it is and the loop moves on. Other errors end the run at once, and batches
 * settled before that stay settled.
 */
#include "watch/settle.h"

#include <algorithm>
#include <set>
#include <vector>

#include "writeback/error.h"
#include "writeback/units.h"
#include "writeback/writeback.h"

namespace ksfs_mount::watch {

namespace v1 = ksfs_proto::v1;

kest::async::Task<Result<void>> settle_unanswered(store::Store& store, const Remote& remote,
                                                  const store::Repository& repository) {
  auto reading = on_store([&store] { return store.intents(); });
  auto intents = co_await std::move(reading);
  if (!intents) co_return failed(std::move(intents.error()));
  std::set<int64_t> asked;
  for (const store::Intent& intent : *intents) {
    if (intent.op != store::Op::Create || !intent.batch) continue;
    const uint64_t ino = intent.ino;
    auto finding = on_store([&store, ino] { return store.binding(ino); });
    auto item = co_await std::move(finding);
    if (!item) co_return failed(std::move(item.error()));
    // Skips an item that is gone, belongs to another repository or already has its node id, as
    // there is nothing left to ask for it here.
    if (!*item || (*item)->repo_id != repository.repo_id || !(*item)->node_id.empty()) continue;
    const int64_t id = *intent.batch;
    // Several creates can share one batch, so only the first one asks: creates in batches 4, 4 and
    // 5 lead to two requests.
    if (!asked.insert(id).second) continue;
    auto fetching = on_store([&store, id] { return store.batch(id); });
    auto batch = co_await std::move(fetching);
    if (!batch) co_return failed(std::move(batch.error()));
    if (!*batch) continue;

    v1::GetRequestResultRequest request;
    *request.mutable_repository() = reference(repository);
    request.mutable_request()->set_retry_scope((*batch)->scope);
    request.mutable_request()->set_request_id((*batch)->request_id);
    auto call = remote.get_request_result(std::move(request));
    auto answer = co_await std::move(call);
    if (!answer) {
      if (writeback::expired_scope(answer.error())) continue;
      co_return failed(Error::service(std::move(answer.error())));
    }
    if (!answer->has_result()) continue;
    // A result that names fewer created nodes than the request creates cannot bind
    // them: the batch stays for the write-back.
    v1::ApplyEditsRequest frozen;
    if (!frozen.ParseFromArray((*batch)->body.data(), static_cast<int>((*batch)->body.size())))
      co_return failed(Error::store(store::Error(store::IoError::other("the frozen request does not decode"))));
    const auto creates = std::count_if(frozen.edits().begin(), frozen.edits().end(), [](const v1::Edit& e) {
      return e.has_create_directory() || e.has_create_file() || e.has_create_symlink();
    });
    // Two creates answered with one id stop here; two ids go on to the settle.
    if (answer->result().created_node_ids_size() < creates) continue;

    // Reads the intents anew, because the list from the start may have gone stale while the
    // service was answering.
    auto gathering = on_store([&store]() -> store::Result<std::pair<std::vector<store::Outstanding>, std::vector<store::Intent>>> {
      auto outstanding = STORE_TRY(store.outstanding());
      auto now = STORE_TRY(store.intents());
      return std::pair(std::move(outstanding), std::move(now));
    });
    auto work = co_await std::move(gathering);
    if (!work) co_return failed(std::move(work.error()));
    auto members = writeback::members(work->first, work->second, id);
    auto settling = writeback::settle(store, std::move(**batch), std::move(members), answer->result());
    auto settled = co_await std::move(settling);
    if (!settled) {
      const store::Error* e = settled.error().store();
      co_return failed(Error::store(e ? *e : store::Error(store::IoError::other(settled.error().display()))));
    }
  }
  co_return Result<void>{};
}

}  // namespace ksfs_mount::watch
