/*
 * Turns a mount's chosen bindings into a resolved layout and fills the store's cache with folder
 * listings from the file service. Resolution runs as a coroutine that asks for one repository
 * after another, and a blocking wrapper drives it on the runtime. A listing takes the head
 * revision from a callback, collects the pages at that revision in memory and hands them to the
 * store in a single fill, so a listing cut short leaves no partial folder behind.
 */
#include "fs/service.h"

#include "fs/waited.h"

#include <algorithm>
#include <thread>

namespace ksfs_mount::fs {

namespace v1 = kest::ksfs::v1;

namespace {

// Whether the service says the repository view a page token belongs to expired.
bool expired(const remote::Status& status) { return status.message.starts_with("EXPIRED"); }

// Expects a status that `expired` has already turned down, since an expired view leads to a new
// listing and not to an errno.
Errno page_errno(const remote::Status& status) {
  return status.code == ::grpc::StatusCode::NOT_FOUND ? Errno::NoEntry : Errno::Io;
}

}  // namespace

// An explicitly chosen branch wins over the repository's default; with neither, the branch id
// stays empty. `access` records what was asked for and `effective_access` what the role allows: a
// writable choice on a repository with the READER role gives READ_WRITE and READ_ONLY.
v1::ResolvedBinding resolved_binding(const layout::Chosen& chosen, const std::optional<v1::Repository>& repository) {
  v1::ResolvedBinding out;
  auto* binding = out.mutable_binding();
  const std::string branch = !chosen.branch.empty() ? chosen.branch : repository ? repository->default_branch_id() : "";
  binding->set_branch_id(branch);
  binding->set_mount_path(chosen.path);
  binding->set_repo_id(chosen.repository);
  for (const auto& rule : chosen.local_only) binding->add_local_only(rule);
  binding->set_access(chosen.writable ? v1::BINDING_ACCESS_READ_WRITE : v1::BINDING_ACCESS_READ_ONLY);
  if (repository) {
    *out.mutable_repository() = *repository;
    out.set_root_node_id(repository->root_node_id());
    out.set_effective_access(chosen.writable && repository->role() > v1::REPOSITORY_ROLE_READER
                                 ? v1::BINDING_ACCESS_READ_WRITE
                                 : v1::BINDING_ACCESS_READ_ONLY);
  } else {
    // Without a repository the binding still appears in the layout, with no root node and its
    // access left unspecified.
    out.set_effective_access(v1::BINDING_ACCESS_UNSPECIFIED);
  }
  return out;
}

// Both parameters are taken by value so that the coroutine frame owns them across each `co_await`;
// references could dangle while it is suspended.
kest::async::Task<remote::Outcome<v1::ResolvedLayout>> resolve_bindings(remote::grpc::GrpcRemote remote,
                                                                        std::vector<layout::Chosen> chosen) {
  v1::ResolvedLayout layout;
  layout.set_layout_version(0);
  for (const layout::Chosen& c : chosen) {
    v1::GetRepositoryRequest request;
    request.mutable_repository()->set_workspace_id(c.workspace);
    request.mutable_repository()->set_repo_id(c.repository);
    auto answer = co_await remote.get_repository(std::move(request));
    std::optional<v1::Repository> repository;
    if (answer) {
      if (answer->state() == v1::REPOSITORY_STATE_ACTIVE && answer->role() >= v1::REPOSITORY_ROLE_READER)
        repository = std::move(*answer);
    } else if (answer.error().code != ::grpc::StatusCode::NOT_FOUND) {
      co_return kest::unexpected(answer.error());
    }
    *layout.add_bindings() = resolved_binding(c, repository);
  }
  co_return layout;
}

remote::Outcome<v1::ResolvedLayout> resolve(kest::async::Runtime& runtime, const remote::grpc::GrpcRemote& remote,
                                            const std::vector<layout::Chosen>& chosen) {
  auto answer = runtime.run_here(resolve_bindings(remote, chosen));
  // Two layers can fail: a failure of the run itself becomes INTERNAL here, while a status from
  // the service passes through unchanged below.
  if (!answer) return kest::unexpected(remote::make_status(::grpc::StatusCode::INTERNAL, answer.error().chain()));
  return std::move(*answer);
}

bool may_serve(const std::vector<layout::Chosen>& chosen, std::string_view recorded_kind, bool binds_root) {
  if (recorded_kind == "chosen") return true;
  if (!binds_root) return false;
  return std::any_of(chosen.begin(), chosen.end(), [](const layout::Chosen& c) { return c.path == "/"; });
}

ServiceListings::ServiceListings(kest::async::Runtime& runtime, remote::grpc::GrpcRemote remote,
                                 std::shared_ptr<store::Store> store, Options options, Head head)
    : runtime_(runtime),
      remote_(std::move(remote)),
      store_(std::move(store)),
      options_(std::move(options)),
      head_(std::move(head)) {}

Answer<> ServiceListings::list(uint64_t dir) {
  auto unlisted = store_->unlisted(dir);
  if (!unlisted) return refuse(Errno::from(unlisted.error()));
  // A folder that is already listed returns at once, without asking for a page.
  if (!*unlisted) return {};
  auto binding = store_->binding(dir);
  if (!binding) return refuse(Errno::from(binding.error()));
  if (!*binding) return refuse(Errno::NoEntry);
  // Set once, before the loop, so restarts and refused fills share one time budget.
  const auto deadline = store_->clock().now() + options_.wait_deadline;
  auto pause = std::chrono::milliseconds(10);
  bool restart = false;
  for (;;) {
    // `restart` is read here before it is cleared below, so a fresh head is requested only right
    // after an expiry, not after a refused fill.
    auto cursor = head_ ? head_(**binding, restart) : Answer<store::WatchCursor>(refuse(Errno::Io));
    if (!cursor) return refuse(cursor.error());
    // Entries and token start empty in each round: pages of an expired view must not mix with
    // those of the next one.
    std::vector<v1::Entry> entries;
    std::string token;
    restart = false;
    do {
      v1::ListDirectoryRequest request;
      request.mutable_repository()->set_workspace_id((*binding)->workspace_id);
      request.mutable_repository()->set_repo_id((*binding)->repo_id);
      // Each page of a round names the same revision, which lets the pages be joined into one
      // listing.
      request.mutable_selector()->set_revision_id(cursor->head_revision_id);
      request.set_directory_node_id((*binding)->node_id);
      request.set_page_size(1000);
      request.set_page_token(token);
      request.set_include_metadata(false);
      ++pages_;
      auto answer = waited(runtime_, remote_.list_directory(std::move(request)));
      if (!answer) return refuse(Errno::Io);
      if (!*answer) {
        if (!expired((*answer).error())) return refuse(page_errno((*answer).error()));
        restart = true;
        // Leaves only the paging loop; the check after it decides between another round and giving
        // up.
        break;
      }
      for (auto& e : *(*answer)->mutable_entries()) entries.push_back(std::move(e));
      token = (*answer)->next_page_token();
      // A service that keeps handing out pages must not hold the caller forever.
      if (!token.empty() && store_->clock().now() >= deadline) return refuse(Errno::Io);
    } while (!token.empty());
    // Restarts and refused fills both end at the deadline: a view that keeps
    // expiring must not hold the caller forever.
    if (restart) {
      if (store_->clock().now() >= deadline) return refuse(Errno::Io);
      continue;
    }
    // Passes the revision and sequence the pages were read at, not the store's current ones, so
    // that the store can judge whether the listing still fits.
    auto took = store_->fill(dir, cursor->head_revision_id, static_cast<uint64_t>(cursor->after_seq), entries, true);
    if (!took) return refuse(Errno::from(took.error()));
    if (*took) return {};
    if (store_->clock().now() >= deadline) return refuse(Errno::Io);
    // Waits 10, 20, 40, 80, 160 and 320 ms, then 500 ms each time. The deadline is checked before
    // the wait, so the last round may begin after it.
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(500));
  }
}

}  // namespace ksfs_mount::fs
