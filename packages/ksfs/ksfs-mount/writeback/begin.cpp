// Beginning uploads: frozen BeginUploads batches, sent and resent under one identity.
#include <algorithm>

#include "writeback/blocking.h"
#include "writeback/writeback.h"

namespace ksfs_mount::writeback {

namespace {

using store::Outstanding;
using store::Phase;
using Code = ::grpc::StatusCode;

// The pair the in-memory sets and maps below are keyed by; a later generation of the same ino is
// another key and inherits no mark.
Key key_of(const Outstanding& row) { return {row.generation.ino, row.generation.generation}; }

}  // namespace

// Content above kInlineBytes uploads and empty content does not, even when marked; only lengths
// between the two depend on must_upload. Takes must_upload_mutex itself, so begin calls it before
// locking that mutex for its own cleanup.
bool Writeback::uploads(Key key, uint64_t length) {
  if (length > kInlineBytes) return true;
  if (length == 0) return false;
  std::lock_guard lock(must_upload_mutex);
  return must_upload.contains(key);
}

// One pass: resend what is frozen, then build new requests. It returns after the first send that
// succeeds, so remaining work waits for the next call. A refusal does not end the pass at once;
// the first one is kept and returned when nothing else can be sent.
kest::async::Task<Result<Step>> Writeback::begin() {
  auto read_job = blocking([&] { return store_->outstanding(); });
  auto read = co_await std::move(read_job);
  if (!read) co_return fail(read.error());
  std::vector<Outstanding> rows = std::move(*read);
  // Orders by capture, so the oldest content enters a request first and members keep the same
  // order on each pass.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Outstanding& a, const Outstanding& b) { return a.generation.seq < b.generation.seq; });

  // Housekeeping: forget what no longer waits to begin or to go inline.
  std::set<Key> begin_candidates, inline_candidates, live;
  // A row already in a batch is in neither candidate set but still counts as live, so it loses its
  // starved and solo marks here while keeping its must_upload mark.
  for (const auto& row : rows) {
    const auto& g = row.generation;
    const Key key = key_of(row);
    const bool up = uploads(key, g.length);
    if (g.phase == Phase::hashed && !g.batch && up) begin_candidates.insert(key);
    if ((g.phase == Phase::local_ready || g.phase == Phase::hashed) && !up) inline_candidates.insert(key);
    if (g.phase != Phase::reclaimable) live.insert(key);
  }
  {
    std::lock_guard lock(starved_mutex);
    std::erase_if(starved, [&](const auto& entry) {
      return !begin_candidates.contains(entry.first) && !inline_candidates.contains(entry.first);
    });
  }
  {
    std::lock_guard lock(solo_mutex);
    std::erase_if(solo, [&](const Key& key) { return !begin_candidates.contains(key); });
  }
  {
    std::lock_guard lock(must_upload_mutex);
    std::erase_if(must_upload, [&](const Key& key) { return !live.contains(key); });
  }

  std::optional<Status> first_status;
  // Keys already put in a request during this pass. `rows` is read once and still shows a refused
  // member as hashed without a batch, so without this set the loop below would pick the same files
  // again and not end.
  std::set<Key> included;

  // Frozen batches first, in id order.
  std::set<int64_t> frozen;
  // A set, because each member row repeats its batch id and a batch must be sent once.
  for (const auto& row : rows)
    if (row.generation.phase == Phase::beginning && row.generation.batch) frozen.insert(*row.generation.batch);
  for (int64_t id : frozen) {
    std::vector<Outstanding> members;
    // Taken in seq order, the order in which a new request lists its files, because send_begin
    // pairs members with the answer by position.
    for (const auto& row : rows)
      if (row.generation.phase == Phase::beginning && row.generation.batch == id) members.push_back(row);
    auto batch_job = blocking([&] { return store_->batch(id); });
    auto batch = co_await std::move(batch_job);
    if (!batch) co_return fail(batch.error());
    // Rows name a batch the store does not have, so there is nothing to resend. They are released
    // and the pass ends, since `rows` no longer matches the store.
    if (!*batch) {
      auto released_job = blocking([&] { return store_->unfreeze_batch(id, false); });
      auto released = co_await std::move(released_job);
      if (!released) co_return fail(released.error());
      co_return Step::did_something;
    }
    auto send = send_begin(std::move(members), std::move(**batch));
    auto sent = co_await std::move(send);
    if (sent) co_return Step::did_something;
    // An error without a status, such as a store failure, ends the pass. One with a status,
    // including those made by `own`, is remembered and the next frozen batch is still tried.
    if (!sent.error().remote()) co_return fail(std::move(sent.error()));
    if (!first_status) first_status = *sent.error().remote();
  }

  // New requests, until one is sent or nothing is left.
  while (true) {
    // Read again for each request, because a quota refusal in the previous round adds to the
    // starved files.
    std::set<Key> held;
    {
      std::lock_guard lock(starved_mutex);
      held = starving(Starving::probe);
    }
    v1::BeginUploadsRequest request;
    std::vector<Outstanding> members;
    std::string workspace_id, repo_id, branch_id;
    uint64_t manifest_bytes = 0;
    for (const auto& row : rows) {
      const auto& g = row.generation;
      const Key key = key_of(row);
      if (g.phase != Phase::hashed || g.batch || !uploads(key, g.length) || included.contains(key)) continue;
      // The name went away before this content was captured: unlinked at 4 and captured at 7 is
      // skipped, unlinked at 9 still goes.
      if (row.unlinked_seq && *row.unlinked_seq < g.seq) continue;
      if (held.contains(key)) continue;
      auto binding_job = blocking([&] { return store_->binding(g.ino); });
      auto binding = co_await std::move(binding_job);
      if (!binding) co_return fail(binding.error());
      // The request addresses files by node id, so a file without one waits for a later pass.
      if (!*binding || (*binding)->node_id.empty()) continue;
      if (parked((*binding)->repo_id)) continue;
      bool is_solo;
      {
        std::lock_guard lock(solo_mutex);
        is_solo = solo.contains(key);
      }
      const uint64_t size = g.manifest ? g.manifest->view().size() : 0;
      // The first member fixes the repository and branch and is taken whatever its manifest
      // weighs. A row that does not fit is passed over, not a stop, so a later one may still join.
      if (!members.empty()) {
        if (is_solo || (*binding)->repo_id != repo_id || (*binding)->branch_id != branch_id ||
            manifest_bytes + size > kBeginManifestBytes)
          continue;
      } else {
        workspace_id = (*binding)->workspace_id;
        repo_id = (*binding)->repo_id;
        branch_id = (*binding)->branch_id;
      }
      v1::ContentManifest manifest;
      if (g.manifest) {
        const auto bytes = g.manifest->view();
        if (!manifest.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
          co_return fail(own(Code::INTERNAL, "stored manifest: the bytes are not a content manifest"));
      }
      // An absent manifest is sent as an empty message, which keeps manifests and node ids
      // parallel.
      manifest_bytes += size;
      *request.add_manifests() = std::move(manifest);
      request.add_node_ids((*binding)->node_id);
      members.push_back(row);
      if (is_solo || members.size() == kBeginMembers) break;
    }
    if (members.empty()) {
      if (first_status) co_return fail(*first_status);
      co_return Step::did_nothing;
    }
    for (const auto& member : members) included.insert(key_of(member));
    request.mutable_repository()->set_workspace_id(workspace_id);
    request.mutable_repository()->set_repo_id(repo_id);
    request.set_branch_id(branch_id);
    request.set_direct(true);

    auto asking = scope(workspace_id, repo_id);
    auto scoped = co_await std::move(asking);
    if (!scoped) co_return fail(std::move(scoped.error()));
    // The scope and id are stored beside the body and not in it; send_begin adds them to a parsed
    // copy, so a resend starts from the same bytes.
    const std::string id = request_id();
    std::string body;
    if (!request.SerializeToString(&body)) co_return fail(own(Code::INTERNAL, "the request does not encode"));
    std::vector<std::pair<uint64_t, uint64_t>> keys;
    for (const auto& member : members) keys.push_back(key_of(member));
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(body.data()), body.size());
    // Must be stored before anything is sent: if the answer is lost, the next pass finds the batch
    // and repeats it under the same identity.
    auto frozen_id_job = blocking([&] { return store_->freeze_begin(keys, *scoped, id, bytes); });
    auto frozen_id = co_await std::move(frozen_id_job);
    if (!frozen_id) co_return fail(frozen_id.error());
    // Nothing was frozen, so nothing may be sent; the next pass reads the rows anew.
    if (!*frozen_id) co_return Step::did_something;
    store::FrozenBatch batch{**frozen_id, *scoped, id, std::vector<uint8_t>(bytes.begin(), bytes.end())};
    for (auto& member : members) {
      member.generation.phase = Phase::beginning;
      member.generation.batch = batch.id;
    }
    auto send = send_begin(std::move(members), std::move(batch));
    auto sent = co_await std::move(send);
    if (sent) co_return Step::did_something;
    const Status* status = sent.error().remote();
    // Without an answer the batch stays frozen, and the pass ends rather than freezing more. After
    // a definite refusal the loop goes on: three solo files over quota make three requests, then
    // the empty fourth round returns the first refusal.
    if (!status || unanswered(*status)) co_return fail(std::move(sent.error()));
    if (!first_status) first_status = *status;
  }
}

// Sends one frozen batch and applies the answer. `members` must be in the order of the body's
// manifests. Success means the state moved on, not that uploads began: a batch released for
// another try also returns success.
kest::async::Task<Result<void>> Writeback::send_begin(std::vector<Outstanding> members, store::FrozenBatch batch) {
  v1::BeginUploadsRequest request;
  if (!request.ParseFromArray(batch.body.data(), static_cast<int>(batch.body.size())))
    co_return fail(own(Code::INTERNAL, "stored request: the bytes are not a BeginUploads request"));
  if (static_cast<size_t>(request.manifests_size()) != members.size())
    co_return fail(own(Code::INTERNAL, "a frozen begin of " + std::to_string(request.manifests_size()) +
                                           " uploads has " + std::to_string(members.size()) + " members"));
  const std::string workspace_id = request.repository().workspace_id();
  const std::string repo_id = request.repository().repo_id();
  request.mutable_request()->set_retry_scope(batch.scope);
  request.mutable_request()->set_request_id(batch.request_id);
  // Taken before the call, so the links are never dated later than the service issued them.
  const Instant sent_at = now();
  auto call = remote_->begin_uploads(std::move(request));
  auto reply = co_await std::move(call);

  if (reply) {
    if (static_cast<size_t>(reply->uploads_size()) != members.size())
      co_return fail(own(Code::INTERNAL, "the service began another number of uploads"));
    std::vector<store::BegunUpload> begun;
    std::vector<Key> keys;
    for (size_t i = 0; i < members.size(); ++i) {
      const auto& g = members[i].generation;
      const auto& upload = reply->uploads(static_cast<int>(i));
      begun.push_back({g.ino, g.generation, upload.has_upload() ? upload.upload().admission_id() : std::string(),
                       upload.has_upload() ? upload.upload().session_epoch() : 0});
      BegunLinks links{{}, sent_at};
      for (const auto& part : upload.parts()) links.parts[part.index()] = part;
      {
        std::lock_guard lock(begun_mutex);
        // Stored before the store marks the rows begun, so a begun row already has its links. If
        // that store call fails, the batch is still frozen and the resend overwrites them.
        begun_links[key_of(members[i])] = std::move(links);
      }
      keys.push_back(key_of(members[i]));
    }
    auto applied_job = blocking([&] { return store_->begun(batch.id, begun); });
    auto applied = co_await std::move(applied_job);
    if (!applied) co_return fail(applied.error());
    fed(keys);
    co_return release_quota();
  }

  const Status status = reply.error();
  // The job below runs only in a branch that awaits it; a branch that does not leaves the batch
  // frozen.
  const int64_t id = batch.id;
  // Each step of the answer, on the blocking pool; the first failure ends it.
  auto unfreeze = blocking([this, id] { return store_->unfreeze_batch(id, false); });
  // The scope is forgotten before the batch is released. In the other order, a failure between the
  // two would let the next request be frozen under the expired scope.
  if (expired_scope(status)) {
    auto forgetting = blocking([&] { return store_->forget_scope(workspace_id, repo_id); });
    if (auto forgot = co_await std::move(forgetting); !forgot) co_return forgot;
    co_return co_await std::move(unfreeze);
  }
  if (closed(status)) co_return co_await std::move(unfreeze);
  const bool quota = quota_refused(status), refusal = rejected(status);
  // The refusal covers the whole batch and does not single out a member, so each is marked to go
  // alone. Three refused together become three requests of one file.
  if ((quota || refusal) && members.size() > 1) {
    {
      std::lock_guard lock(solo_mutex);
      for (const auto& member : members) solo.insert(key_of(member));
    }
    co_return co_await std::move(unfreeze);
  }
  // A single file is left here. The status is returned although everything was recorded, so begin
  // moves on to the next file and reports the refusal at the end.
  if (quota) {
    if (auto released = co_await std::move(unfreeze); !released) co_return released;
    const auto& g = members.front().generation;
    const uint64_t least = starve(key_of(members.front()), g.seq, repo_id, status);
    auto holding = blocking([&] { return store_->hold_for_quota(status.message, least); });
    if (auto held = co_await std::move(holding); !held) co_return held;
    co_return fail(status);
  }
  if (refusal) {
    if (auto released = co_await std::move(unfreeze); !released) co_return released;
    const auto& g = members.front().generation;
    const store::Captured generation{g.ino, g.generation, g.length};
    // INVALID_ARGUMENT is recorded through `refuse`, the other rejections through `reject`. Either
    // way the result is that of the store call, so begin counts a recorded rejection as progress.
    const bool invalid = status.code == Code::INVALID_ARGUMENT;
    auto recording = blocking([&] {
      return invalid ? store_->refuse(generation.ino, generation.generation, status.message)
                     : store_->reject(generation.ino, generation.generation, status.message);
    });
    co_return co_await std::move(recording);
  }
  // All other statuses, a lost answer among them, leave the batch frozen, to be resent with the
  // same scope and request id.
  auto recorded = refused(workspace_id, repo_id, status);
  if (!recorded) co_return recorded;
  co_return fail(status);
}

}  // namespace ksfs_mount::writeback
