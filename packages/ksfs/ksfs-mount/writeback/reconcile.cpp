// Reconciliation of a frozen edit batch whose outcome the service can no longer tell:
// the repository is read at one pinned revision and each edit is judged in effect or
// not; the batch is then settled with what is in effect, or unfrozen when nothing is.
#include <map>
#include <set>
#include <variant>

#include "ksfs-format/hash/digest.h"
#include "ksfs-format/manifest/manifest.h"
#include "ksfs-format/name/name.h"
#include "remote/recognisers.h"
#include "writeback/blocking.h"
#include "writeback/writeback.h"

namespace ksfs_mount::writeback {

namespace {

using Code = ::grpc::StatusCode;

// An edit's target: an existing node id, or the index of a create in the same request.
using Target = std::variant<std::string, uint32_t>;

std::optional<Target> target_of(const v1::NodeRef& ref) {
  if (ref.ref_case() == v1::NodeRef::kNodeId) return Target{ref.node_id()};
  if (ref.ref_case() == v1::NodeRef::kCreatedIndex) return Target{ref.created_index()};
  return std::nullopt;
}

struct Create {
  std::string name;
  v1::NodeRef parent;
};

struct Place {
  v1::NodeRef parent;
  std::string name;
};

// One read-only view of a repository at one revision.
struct View {
  std::string workspace_id, repo_id;
  std::string revision;  // the branch id until pinned, then the revision id
  const Remote* remote = nullptr;
  uint64_t seq = 0;
  std::vector<std::optional<std::string>> created;

  v1::ReadSelector selector() const {
    v1::ReadSelector out;
    out.set_revision_id(revision);
    out.set_min_repo_seq(0);
    return out;
  }
  void repository(v1::RepositoryRef* out) const {
    out->set_workspace_id(workspace_id);
    out->set_repo_id(repo_id);
  }
  std::optional<std::string> node(const v1::NodeRef& ref) const {
    if (ref.ref_case() == v1::NodeRef::kNodeId) return ref.node_id();
    if (ref.ref_case() == v1::NodeRef::kCreatedIndex && ref.created_index() < created.size())
      return created[ref.created_index()];
    return std::nullopt;
  }
  std::optional<std::string> node(const Target& target) const {
    if (const auto* id = std::get_if<std::string>(&target)) return *id;
    const uint32_t index = std::get<uint32_t>(target);
    return index < created.size() ? created[index] : std::nullopt;
  }

  // The node at the view's revision; none when the service has no such node.
  kest::async::Task<Result<std::optional<v1::Entry>>> stat(std::string node) const {
    v1::StatRequest request;
    repository(request.mutable_repository());
    *request.mutable_selector() = selector();
    request.set_node_id(std::move(node));
    request.set_include_metadata(false);
    auto call = remote->stat(std::move(request));
    auto reply = co_await std::move(call);
    if (!reply) {
      if (remote::missing_node(reply.error())) co_return std::nullopt;
      co_return fail(reply.error());
    }
    co_return reply->entry();
  }
  // Every conflict of the node at the view's revision; none for a node that is gone.
  kest::async::Task<Result<std::vector<v1::Conflict>>> conflicts(std::string node) const {
    std::vector<v1::Conflict> out;
    std::string token;
    while (true) {
      v1::GetConflictsRequest request;
      repository(request.mutable_repository());
      *request.mutable_selector() = selector();
      request.set_node_id(node);
      request.set_page_size(1000);
      request.set_page_token(token);
      auto call = remote->get_conflicts(std::move(request));
      auto page = co_await std::move(call);
      if (!page) {
        if (remote::missing_node(page.error())) co_return out;  // a node that is gone has none
        co_return fail(page.error());
      }
      for (const auto& c : page->conflicts()) out.push_back(c);
      if (page->next_page_token().empty()) co_return out;
      token = page->next_page_token();
    }
  }
  // The entries of a folder at the view's revision; none when the folder is missing.
  kest::async::Task<Result<std::optional<std::vector<v1::Entry>>>> list(std::string folder) const {
    std::vector<v1::Entry> out;
    std::string token;
    while (true) {
      v1::ListDirectoryRequest request;
      repository(request.mutable_repository());
      *request.mutable_selector() = selector();
      request.set_directory_node_id(folder);
      request.set_page_size(1000);
      request.set_page_token(token);
      auto call = remote->list_directory(std::move(request));
      auto page = co_await std::move(call);
      if (!page) {
        if (remote::missing_node(page.error())) co_return std::nullopt;
        co_return fail(page.error());
      }
      for (const auto& e : page->entries()) out.push_back(e);
      if (page->next_page_token().empty()) co_return out;
      token = page->next_page_token();
    }
  }
};

struct Judgement {
  bool landed = false;
  bool conflicted = false;
  bool ready = false;
  // Found holding content another client wrote, or no longer where it was before the request.
  bool astray = false;
  // A write whose bytes went up as an upload (the edit names the upload, not a manifest).
  bool upload = false;
  // Set aside: another client changed the file before these bytes were written.
  bool overtaken = false;
  std::string admission;
  std::optional<std::string> node;  // the judged node, when known
};

std::optional<std::string> content_id(const v1::ContentManifest& manifest) {
  std::vector<ksfs_format::manifest::ChunkId> ids;
  for (const auto& chunk : manifest.chunks()) {
    auto digest = ksfs_format::hash::Digest::from_hex(chunk.digest());
    if (!digest) return std::nullopt;
    ids.push_back({*digest, chunk.length()});
  }
  auto made = ksfs_format::manifest::Manifest::create(std::move(ids));
  if (!made) return std::nullopt;
  return made->content_id().to_hex();
}

}  // namespace

bool same_name(std::string_view a, std::string_view b) {
  return ksfs_format::name::normalize(a) == ksfs_format::name::normalize(b);
}

std::optional<std::string> content_of(const v1::ContentManifest& manifest) { return content_id(manifest); }

kest::async::Task<Result<void>> Writeback::reconcile(store::FrozenBatch batch, std::vector<store::Member> members,
                                                     uint64_t at_least) {
  v1::ApplyEditsRequest request;
  if (!request.ParseFromArray(batch.body.data(), static_cast<int>(batch.body.size())))
    co_return fail(own(Code::INTERNAL, "stored request: the bytes are not an ApplyEdits request"));
  if (auto ok = paired(members.size(), request); !ok) co_return fail(std::move(ok.error()));
  View view;
  view.remote = remote_.get();
  view.workspace_id = request.context().repository().workspace_id();
  view.repo_id = request.context().repository().repo_id();
  view.revision = request.context().branch_id();

  // Pin one revision no older than anything this mount has seen of the repository.
  const store::Repository repository{view.workspace_id, view.repo_id, view.revision};
  auto flooring = blocking([this, repository]() -> store::Result<uint64_t> {
    auto acked = store_->repo_acked_seq(repository);
    if (!acked) return kest::unexpected(acked.error());
    auto cursor = store_->cursor(repository.repo_id);
    if (!cursor) return kest::unexpected(cursor.error());
    const uint64_t after = *cursor ? static_cast<uint64_t>((*cursor)->after_seq) : 0;
    return std::max(*acked, after);
  });
  auto floor = co_await std::move(flooring);
  if (!floor) co_return fail(std::move(floor.error()));
  {
    v1::ResolvePathRequest pin;
    view.repository(pin.mutable_repository());
    pin.mutable_selector()->set_branch_id(view.revision);
    pin.mutable_selector()->set_min_repo_seq(std::max(*floor, at_least));
    pin.set_path("");
    auto call = remote_->resolve_path(std::move(pin));
    auto pinned = co_await std::move(call);
    if (!pinned) co_return fail(pinned.error());
    view.revision = pinned->selected_revision_id();
    view.seq = pinned->observed_repo_seq();
  }

  // The request's tables.
  std::vector<Create> creates;
  std::map<int, uint32_t> create_of;  // edit index to create index
  std::map<Target, Place> fate;       // last move of each moved node
  std::map<Target, std::pair<std::string, std::string>> origin;  // (parent, name) before the first move
  std::map<Target, uint32_t> modes;
  std::map<Target, int64_t> mtimes;
  for (int i = 0; i < request.edits_size(); ++i) {
    const v1::Edit& e = request.edits(i);
    auto add_create = [&](const v1::NodeRef& parent, const std::string& name) {
      create_of[i] = static_cast<uint32_t>(creates.size());
      creates.push_back({name, parent});
    };
    if (e.has_create_directory()) add_create(e.create_directory().parent(), e.create_directory().name());
    if (e.has_create_file()) add_create(e.create_file().parent(), e.create_file().name());
    if (e.has_create_symlink()) add_create(e.create_symlink().parent(), e.create_symlink().name());
    if (e.has_move()) {
      if (auto t = target_of(e.move().node())) {
        fate[*t] = {e.move().to_parent(), e.move().to_name()};
        origin.try_emplace(*t, e.move().from_parent_id(), e.move().from_name());
      }
    }
    if (e.has_set_mode())
      if (auto t = target_of(e.set_mode().node())) modes[*t] = e.set_mode().mode();
    if (e.has_set_mtime())
      if (auto t = target_of(e.set_mtime().node())) mtimes[*t] = e.set_mtime().mtime_ns();
    if (e.has_write_file())
      if (auto t = target_of(e.write_file().node())) mtimes[*t] = e.write_file().mtime_ns();
  }
  view.created.assign(creates.size(), std::nullopt);

  // Find the created nodes, parents first, in as many passes as it takes.
  std::vector<bool> settled_out(creates.size(), false);  // found, or not to be looked for again
  for (size_t pass = 0; pass < creates.size(); ++pass) {
    bool found_any = false;
    for (size_t c = 0; c < creates.size(); ++c) {
      if (settled_out[c]) continue;
      Place place{creates[c].parent, creates[c].name};
      if (auto moved = fate.find(Target{static_cast<uint32_t>(c)}); moved != fate.end()) place = moved->second;
      auto parent = view.node(place.parent);
      if (!parent) continue;
      auto listing = view.list(*parent);
      auto entries = co_await std::move(listing);
      if (!entries) co_return fail(std::move(entries.error()));
      if (!*entries) continue;
      std::optional<std::string> candidate;
      for (const auto& entry : **entries)
        if (same_name(entry.name(), place.name)) {
          candidate = entry.node_id();
          break;
        }
      if (!candidate) continue;
      const std::string repo_id = view.repo_id, node = *candidate;
      auto asking = blocking([this, repo_id, node] { return store_->pending_through(repo_id, node); });
      auto pending = co_await std::move(asking);
      if (!pending) co_return fail(std::move(pending.error()));
      settled_out[c] = true;
      if (*pending) continue;  // another local item still works on that node
      view.created[c] = node;
      found_any = true;
    }
    if (!found_any) break;
  }

  // Manifests of uploaded writes, from the store's outstanding work, when needed.
  std::optional<std::vector<store::Outstanding>> outstanding;

  std::vector<Judgement> judged(members.size());
  const size_t pairs = std::min(members.size(), static_cast<size_t>(request.edits_size()));
  for (size_t i = 0; i < pairs; ++i) {
    const v1::Edit& e = request.edits(static_cast<int>(i));
    Judgement& j = judged[i];
    if (auto c = create_of.find(static_cast<int>(i)); c != create_of.end()) {
      j.node = view.created[c->second];
      j.landed = j.node.has_value();
      continue;
    }
    std::optional<std::string> node;
    if (e.has_delete_()) node = e.delete_().node_id().empty() ? std::nullopt : std::optional(e.delete_().node_id());
    else if (e.has_move()) node = view.node(e.move().node());
    else if (e.has_write_file()) node = view.node(e.write_file().node());
    else if (e.has_set_mode()) node = view.node(e.set_mode().node());
    else if (e.has_set_mtime()) node = view.node(e.set_mtime().node());
    if (!node) continue;
    j.node = node;
    auto stating = view.stat(*node);
    auto stat = co_await std::move(stating);
    if (!stat) co_return fail(std::move(stat.error()));
    const std::optional<v1::Entry>& entry = *stat;
    if (e.has_delete_()) {
      j.landed = !entry;
      if (entry) j.conflicted = entry->conflicted();
      continue;
    }
    if (!entry) continue;
    j.conflicted = entry->conflicted();
    if (e.has_move()) {
      const auto to_parent = view.node(e.move().to_parent());
      j.landed = to_parent && entry->parent_node_id() == *to_parent && same_name(entry->name(), e.move().to_name());
      if (auto t = target_of(e.move().node()); t && !j.landed) {
        const auto& [from_parent, from_name] = origin[*t];
        j.astray = !(entry->parent_node_id() == from_parent && same_name(entry->name(), from_name));
      }
    } else if (e.has_set_mode()) {
      auto t = target_of(e.set_mode().node());
      j.landed = t && entry->mode() == modes[*t];
    } else if (e.has_set_mtime()) {
      auto t = target_of(e.set_mtime().node());
      j.landed = t && entry->mtime_ns() == mtimes[*t];
    } else if (e.has_write_file()) {
      const v1::WriteFile& w = e.write_file();
      j.upload = !w.upload_id().empty() && !w.has_manifest();
      std::optional<std::string> written;
      if (w.has_manifest()) {
        written = content_id(w.manifest());
      } else if (const auto* g = std::get_if<store::Member::Generation>(&members[i].value)) {
        if (!outstanding) {
          auto reading = blocking([this] { return store_->outstanding(); });
          auto rows = co_await std::move(reading);
          if (!rows) co_return fail(std::move(rows.error()));
          outstanding = std::move(*rows);
        }
        for (const auto& row : *outstanding)
          if (row.generation.ino == g->ino && row.generation.generation == g->generation && row.generation.manifest) {
            const auto bytes = row.generation.manifest->view();
            v1::ContentManifest manifest;
            if (manifest.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) written = content_id(manifest);
          }
      }
      if (!written) continue;
      const bool holds_written = entry->has_selection() && entry->selection().content_id() == *written;
      if (entry->mtime_ns() == w.mtime_ns() && holds_written) {
        j.landed = true;
        j.ready = entry->selection().state() == v1::CONTENT_STATE_READY;
        j.admission = entry->selection().admission_id();
      } else if (!holds_written) {
        // Still the version this write replaces means nothing happened to it; any other
        // version was written by another client.
        const std::string shown = entry->has_selection() ? entry->selection().admission_id() : std::string();
        j.astray = shown != w.observed_admission_id();
      }
      if (entry->conflicted()) {
        auto reading = view.conflicts(*node);
        auto conflicts = co_await std::move(reading);
        if (!conflicts) co_return fail(std::move(conflicts.error()));
        for (const auto& conflict : *conflicts) {
          if (conflict.kind() != v1::CONFLICT_KIND_CONTENT) continue;
          for (const auto& alternative : conflict.alternatives())
            if (alternative.side() == v1::ALTERNATIVE_SIDE_INCOMING && alternative.node().has_selection() &&
                alternative.node().selection().content_id() == *written) {
              j.landed = true;
              j.astray = false;
              j.ready = alternative.node().selection().state() == v1::CONTENT_STATE_READY;
              j.admission = alternative.node().selection().admission_id();
            }
        }
      }
    }
  }

  // Moves that replaced a node: the replaced node's conflicts may name the moved one.
  const bool astray = std::any_of(judged.begin(), judged.end(), [](const Judgement& j) { return j.astray; });
  if (!astray) {
    for (size_t i = 0; i < pairs; ++i) {
      const v1::Edit& e = request.edits(static_cast<int>(i));
      if (!e.has_move() || e.move().replace_node_id().empty() || !judged[i].node) continue;
      auto reading = view.conflicts(e.move().replace_node_id());
      auto conflicts = co_await std::move(reading);
      if (!conflicts) co_return fail(std::move(conflicts.error()));
      for (const auto& conflict : *conflicts) {
        bool names = conflict.node_id() == *judged[i].node;
        for (const auto& alternative : conflict.alternatives())
          names = names || alternative.node().node_id() == *judged[i].node;
        if (names) {
          judged[i].conflicted = true;
          if (conflict.kind() == v1::CONFLICT_KIND_LOCATION) judged[i].landed = false;
        }
      }
    }
  }

  // Another client changed nodes of this request: what did not take effect on them is
  // set aside rather than sent again over that client's work. A write that names an
  // upload and found other content is refused (its bytes are kept); the rest on those
  // nodes are conflicted. Creates that were not found go again.
  if (astray) {
    std::set<std::string> changed;
    for (const Judgement& j : judged)
      if (j.astray && j.node) changed.insert(*j.node);
    for (size_t i = 0; i < pairs; ++i) {
      Judgement& j = judged[i];
      if (j.landed || !j.node || !changed.contains(*j.node) || create_of.contains(static_cast<int>(i))) continue;
      if (j.upload && j.astray && std::holds_alternative<store::Member::Generation>(members[i].value))
        j.overtaken = true;
      else
        j.conflicted = true;
    }
  }

  const bool any = std::any_of(judged.begin(), judged.end(),
                               [](const Judgement& j) { return j.landed || j.conflicted || j.overtaken; });
  if (!any) {
    auto unfreezing = blocking([this, id = batch.id] { return store_->unfreeze_batch(id, false); });
    co_return co_await std::move(unfreezing);
  }

  store::Settled settled;
  settled.accepted_seq = view.seq;
  std::vector<Key> again;
  for (size_t i = 0; i < members.size(); ++i) {
    const store::Member& m = members[i];
    const Judgement& j = judged[i];
    const auto* g = std::get_if<store::Member::Generation>(&m.value);
    const auto* intent = std::get_if<store::Member::IntentSeq>(&m.value);
    const bool create = i < pairs && create_of.contains(static_cast<int>(i));
    if (j.landed) {
      if (intent && create) settled.node_ids.emplace_back(intent->seq, *j.node);
      if (g && j.ready) {
        settled.announced.push_back({g->ino, g->generation, g->length, j.admission, std::nullopt});
      } else if (g) {
        settled.rewrites.push_back({g->ino, g->generation, g->length, j.admission});
        again.push_back({g->ino, g->generation});
      }
      if (j.conflicted) settled.conflicted.push_back(m);
      continue;
    }
    if (j.overtaken) {
      settled.overtaken.push_back(m);
      continue;
    }
    if (j.conflicted) {
      settled.conflicted.push_back(m);
      // A write that is not in effect goes again; the service judges it then.
      if (g) settled.deferred.push_back(m);
      continue;
    }
    settled.deferred.push_back(m);
  }
  {
    std::lock_guard lock(must_upload_mutex);
    must_upload.insert(again.begin(), again.end());
  }
  auto settling = blocking([this, id = batch.id, settled] { return store_->settle_batch(id, settled); });
  co_return co_await std::move(settling);
}

}  // namespace ksfs_mount::writeback
