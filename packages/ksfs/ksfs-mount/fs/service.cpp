#include "fs/service.h"

#include <algorithm>
#include <thread>

namespace ksfs_mount::fs {

namespace v1 = kest::ksfs::v1;

namespace {

std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    if (end > at) out.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// Whether the service says the repository view a page token belongs to expired.
bool expired(const remote::Status& status) { return status.message.starts_with("EXPIRED"); }

Errno page_errno(const remote::Status& status) {
  return status.code == ::grpc::StatusCode::NOT_FOUND ? Errno::NoEntry : Errno::Io;
}

}  // namespace

remote::Outcome<std::vector<PlanBinding>> resolve(kest::async::Runtime& runtime,
                                                  const remote::grpc::GrpcRemote& remote,
                                                  const std::vector<Chosen>& chosen) {
  std::vector<PlanBinding> out;
  for (const Chosen& c : chosen) {
    v1::GetRepositoryRequest request;
    request.mutable_repository()->set_workspace_id(c.workspace);
    request.mutable_repository()->set_repo_id(c.repository);
    auto answer = runtime.block_on(remote.get_repository(std::move(request)));
    if (!answer) return kest::unexpected(remote::make_status(::grpc::StatusCode::INTERNAL, answer.error().chain()));
    std::optional<v1::Repository> repository;
    if (*answer) {
      if ((*answer)->state() == v1::REPOSITORY_STATE_ACTIVE && (*answer)->role() >= v1::REPOSITORY_ROLE_READER)
        repository = **answer;
    } else if ((*answer).error().code != ::grpc::StatusCode::NOT_FOUND) {
      return kest::unexpected((*answer).error());
    }
    PlanBinding b;
    b.path = components(c.path);
    b.resolved = repository.has_value();
    b.read_write = repository && c.read_write && repository->role() > v1::REPOSITORY_ROLE_READER;
    const std::string branch = !c.branch.empty() ? c.branch : repository ? repository->default_branch_id() : "";
    b.store_binding = store::Binding{c.workspace, c.repository, branch, repository ? repository->root_node_id() : "",
                                     "", 2};
    b.local_dir = c.repository;
    b.local_only = c.local_only;
    out.push_back(std::move(b));
  }
  return out;
}

bool may_serve(const std::vector<Chosen>& chosen, std::string_view recorded_kind, bool binds_root) {
  if (recorded_kind == "chosen") return true;
  if (!binds_root) return false;
  return std::any_of(chosen.begin(), chosen.end(), [](const Chosen& c) { return c.path == "/"; });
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
  if (!*unlisted) return {};
  auto binding = store_->binding(dir);
  if (!binding) return refuse(Errno::from(binding.error()));
  if (!*binding) return refuse(Errno::NoEntry);
  const auto deadline = store_->clock().now() + options_.wait_deadline;
  auto pause = std::chrono::milliseconds(10);
  bool restart = false;
  for (;;) {
    auto cursor = head_ ? head_(**binding, restart) : Answer<store::WatchCursor>(refuse(Errno::Io));
    if (!cursor) return refuse(cursor.error());
    std::vector<v1::Entry> entries;
    std::string token;
    restart = false;
    do {
      v1::ListDirectoryRequest request;
      request.mutable_repository()->set_workspace_id((*binding)->workspace_id);
      request.mutable_repository()->set_repo_id((*binding)->repo_id);
      request.mutable_selector()->set_revision_id(cursor->head_revision_id);
      request.set_directory_node_id((*binding)->node_id);
      request.set_page_size(1000);
      request.set_page_token(token);
      request.set_include_metadata(false);
      ++pages_;
      auto answer = runtime_.block_on(remote_.list_directory(std::move(request)));
      if (!answer) return refuse(Errno::Io);
      if (!*answer) {
        if (!expired((*answer).error())) return refuse(page_errno((*answer).error()));
        restart = true;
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
    auto took = store_->fill(dir, cursor->head_revision_id, static_cast<uint64_t>(cursor->after_seq), entries, true);
    if (!took) return refuse(Errno::from(took.error()));
    if (*took) return {};
    if (store_->clock().now() >= deadline) return refuse(Errno::Io);
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(500));
  }
}

}  // namespace ksfs_mount::fs
