// The engine's calls to the file service: resolving the chosen bindings of a mount
// into a resolved layout, and listing a folder into the store's cache page by page. They
// block the calling thread on `runtime`, so call them from outside its workers.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/async/runtime.h"
#include "fs/fs.h"
#include "fs/plan.h"
#include "layout/chosen.h"
#include "remote/grpc/grpc_remote.h"
#include "store/store.h"

namespace ksfs_mount::fs {

// Resolves the chosen bindings with the service, one GetRepository each, in order: an
// active repository the user may read is kept; NOT_FOUND, an inactive repository or
// no role resolves without a repository; any other failure ends the whole resolution
// with its status. The layout's version is 0.
kest::async::Task<remote::Outcome<kest::ksfs::v1::ResolvedLayout>> resolve_bindings(
    remote::grpc::GrpcRemote remote, std::vector<layout::Chosen> chosen);
// The same, blocking the calling thread on `runtime`.
remote::Outcome<kest::ksfs::v1::ResolvedLayout> resolve(kest::async::Runtime& runtime,
                                                        const remote::grpc::GrpcRemote& remote,
                                                        const std::vector<layout::Chosen>& chosen);
// The resolved binding of one chosen binding and the repository the service answered.
kest::ksfs::v1::ResolvedBinding resolved_binding(const layout::Chosen& chosen,
                                                 const std::optional<kest::ksfs::v1::Repository>& repository);

// Whether a store directory that recorded the layout kind `recorded_kind` may serve
// the chosen bindings: a "chosen" layout always; otherwise only a store that binds
// inode 1 as its root, and only to a binding mounted at "/".
bool may_serve(const std::vector<layout::Chosen>& chosen, std::string_view recorded_kind, bool binds_root);

// Lists folders from the service into the store: all pages at the repository's head
// revision, then one complete fill. A fill the store does not take is tried again with
// growing pauses; a view that expired while paging starts the listing over. Retries,
// restarts and paging all end at `wait_deadline` with `Io`. `NoEntry` for NOT_FOUND,
// `Io` for every other failing page.
class ServiceListings {
 public:
  // The repository's head as the store knows it, pinned from the service when the
  // store holds none yet, or afresh (`fresh`) after the view expired.
  using Head = std::function<Answer<store::WatchCursor>(const store::Binding& binding, bool fresh)>;

  ServiceListings(kest::async::Runtime& runtime, remote::grpc::GrpcRemote remote,
                  std::shared_ptr<store::Store> store, Options options, Head head);
  Answer<> list(uint64_t dir);
  // The number of ListDirectory pages asked for so far.
  uint64_t pages() const { return pages_.load(); }

 private:
  kest::async::Runtime& runtime_;
  remote::grpc::GrpcRemote remote_;
  std::shared_ptr<store::Store> store_;
  Options options_;
  Head head_;
  // Counted by listings that run at once on several threads.
  std::atomic<uint64_t> pages_{0};
};

}  // namespace ksfs_mount::fs
