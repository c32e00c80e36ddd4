// Watcher: the engine's repository watch. It decides which bound repositories to follow
// (every one, or in layout mode those the served plan names once the store holds their
// cursor), keeps one watch task per such repository that follows its change stream and
// retries with jittered back-off and the service's retry-after, records the service's
// refusals of served repositories for 300-600 s and signals them to the relayout loop.
// Shared by pointer among the engine, the runner and the watch tasks; the scope's mutex
// is held only for short sections, never across a wait.
//
// `follow.cpp` reads the change stream with a Diff catch-up of at most ten pages and resyncs;
// `pin` takes the branch head, then the settlement, kept nodes and the resync (`reader_pin` for
// the reader); `settle_unanswered` asks GetRequestResult for frozen creates without a node.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "base/async/clock.h"
#include "base/async/notify.h"
#include "base/async/task.h"
#include "watch/settle.h"

namespace ksfs_mount::watch {

using Instant = kest::async::Clock::steady_time;

class Watcher {
 public:
  struct Scope {
    // None: every repository the store binds is wanted.
    std::optional<std::set<store::Repository>> served;
    std::map<store::Repository, Instant> refused_until;
    uint64_t generation = 0;
  };
  // The repositories to watch now and the earliest instant a refusal ends.
  using Wanted = std::pair<std::set<store::Repository>, std::optional<Instant>>;

  Watcher(std::shared_ptr<store::Store> store, std::shared_ptr<const Remote> remote, std::chrono::nanoseconds wait)
      : store_(std::move(store)), remote_(std::move(remote)), wait_(wait) {}
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Layout mode: nothing is watched until the first `serve`. Called before sharing.
  void for_layout();
  // The served plan's repositories; clears every refusal and starts a new generation.
  void serve(std::set<store::Repository> repositories);
  kest::async::Task<Result<Wanted>> wanted();
  // Completes once for every run of refusals recorded since the previous completion.
  kest::async::Task<kest::Result<>> refused();

  // The runner: never ends by itself; cancelling it cancels every watch task.
  static kest::async::Task<> run(std::shared_ptr<Watcher> watcher);
  // One repository's watch task: ends only after recording a refusal.
  static kest::async::Task<> watch(std::shared_ptr<Watcher> watcher, store::Repository repository);
  // Follows the repository's change stream until the service ends it (success) or fails.
  kest::async::Task<Result<void>> follow(const store::Repository& repository);

  store::Store& store() { return *store_; }
  const Remote& remote() const { return *remote_; }
  std::chrono::nanoseconds wait() const { return wait_; }

 private:
  std::mutex scope_mutex_;
  Scope scope_;
  kest::async::Notify wake_;
  kest::async::Notify refusal_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<const Remote> remote_;
  std::chrono::nanoseconds wait_;
};

}  // namespace ksfs_mount::watch
