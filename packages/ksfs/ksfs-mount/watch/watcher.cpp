/*
 * Keeps one watch task running for each repository that is wanted. run() works out the wanted set
 * from the store's repositories, the served scope and the refusals, adjusts its tasks to it and
 * sleeps until something changes. Each task in watch() follows its repository again and again with
 * a delay in between, and ends itself after a recorded refusal. The scope is shared between the
 * callers of serve(), the runner and the tasks, so it is touched only under scope_mutex_, which is
 * released before any co_await.
 */
#include "watch/watcher.h"

#include <algorithm>
#include <vector>

#include "base/async/race.h"
#include "base/async/runtime.h"
#include "base/async/task_set.h"
#include "base/async/timer.h"
#include "retry/retry.h"
#include "remote/recognisers.h"

namespace ksfs_mount::watch {

namespace {

using namespace std::chrono_literals;
using kest::async::Task;

// These are upper bounds before jitter, which takes at least half: 50 ms becomes 25 to 50 ms, and
// 600 s becomes 300 to 600 s.
constexpr std::chrono::nanoseconds kFirstDelay = 50ms;
constexpr std::chrono::nanoseconds kAfterProgress = 1s;
constexpr std::chrono::nanoseconds kRefusedFor = 600s;

// The cursor's sequence, none when there is none or it cannot be read.
Task<std::optional<int64_t>> cursor_seq(store::Store& store, const store::Repository& repository) {
  auto reading = on_store([&store, &repository] { return store.cursor(repository.repo_id); });
  auto cursor = co_await std::move(reading);
  if (!cursor || !*cursor) co_return std::nullopt;
  co_return (*cursor)->after_seq;
}

// Runs one watch task and then tells the runner it ended.
Task<> noting_end(Task<> task, std::shared_ptr<kest::async::Notify> ended) {
  // The notice comes after the task is done, so the runner wakes to remove it or start it again.
  co_await std::move(task);
  ended->notify_one();
}

}  // namespace

void Watcher::for_layout() {
  std::lock_guard lock(scope_mutex_);
  // An empty set means nothing is served yet, whereas no set at all means that everything in the
  // store is watched.
  scope_.served = std::set<store::Repository>();
}

void Watcher::serve(std::set<store::Repository> repositories) {
  {
    std::lock_guard lock(scope_mutex_);
    scope_.served = std::move(repositories);
    // A new serve gives refused repositories another chance at once. The raised generation lets a
    // watch that is still running see that its refusal belongs to an earlier set.
    scope_.refused_until.clear();
    ++scope_.generation;
  }
  wake_.notify_one();
}

Task<kest::Result<>> Watcher::refused() {
  auto waiting = refusal_.notified();
  co_return co_await std::move(waiting);
}

Task<Result<Watcher::Wanted>> Watcher::wanted() {
  const Instant now = kest::async::current_clock().now();
  std::optional<std::set<store::Repository>> served;
  std::map<store::Repository, Instant> refused;
  {
    std::lock_guard lock(scope_mutex_);
    // Refusals that have run out are dropped first, which makes their repositories wanted again in
    // this same pass.
    std::erase_if(scope_.refused_until, [now](const auto& entry) { return entry.second <= now; });
    served = scope_.served;
    refused = scope_.refused_until;
  }
  auto listing = on_store([this, &served]() -> store::Result<std::set<store::Repository>> {
    std::set<store::Repository> out;
    for (store::Repository& repository : STORE_TRY(store_->repositories())) {
      if (served) {
        if (!served->contains(repository)) continue;
        // Under a served set a repository without a cursor is left out until a pin elsewhere
        // stores one.
        if (!STORE_TRY(store_->cursor(repository.repo_id))) continue;
      }
      out.insert(std::move(repository));
    }
    return out;
  });
  auto found = co_await std::move(listing);
  if (!found) co_return failed(std::move(found.error()));
  for (const auto& [repository, until] : refused) found->erase(repository);
  std::optional<Instant> earliest;
  // The soonest end of a refusal becomes the runner's timer: with rests ending in 310 and 450 s it
  // looks again after 310 s.
  for (const auto& [repository, until] : refused) earliest = earliest ? std::min(*earliest, until) : until;
  co_return Wanted{std::move(*found), earliest};
}

Task<> Watcher::run(std::shared_ptr<Watcher> watcher) {
  auto* runtime = kest::async::Runtime::current();
  auto ended = std::make_shared<kest::async::Notify>();
  std::map<store::Repository, std::unique_ptr<kest::async::TaskSet>> running;
  for (;;) {
    auto asking = watcher->wanted();
    auto wanted = co_await std::move(asking);
    if (!wanted) {
      auto pause = kest::async::sleep_for(1s);
      if (!co_await std::move(pause)) co_return;
      continue;
    }
    const auto& [repositories, earliest] = *wanted;
    std::erase_if(running, [&](const auto& entry) {
      // Erasing the set of an unwanted repository stops its watch. An empty set means the task has
      // ended, and removing it lets the loop below start a new one if the repository is still
      // wanted.
      return !repositories.contains(entry.first) || entry.second->size() == 0;
    });
    for (const store::Repository& repository : repositories) {
      if (running.contains(repository)) continue;
      auto set = std::make_unique<kest::async::TaskSet>(runtime->make_strand());
      set->spawn(noting_end(watch(watcher, repository), ended));
      running.emplace(repository, std::move(set));
    }

    std::vector<Task<kest::Result<>>> events;
    events.push_back(watcher->store_->watch_moved().notified());
    events.push_back(watcher->wake_.notified());
    if (!running.empty()) events.push_back(ended->notified());
    if (earliest) events.push_back(kest::async::sleep_until(*earliest));
    auto racing = kest::async::race(std::move(events), kest::async::RaceStart::random);
    auto first = co_await std::move(racing);
    if (!first) co_return;  // cancelled: the engine is going
  }
}

Task<> Watcher::watch(std::shared_ptr<Watcher> watcher, store::Repository repository) {
  std::chrono::nanoseconds delay = kFirstDelay;
  for (;;) {
    auto reading = cursor_seq(*watcher->store_, repository);
    const std::optional<int64_t> start_seq = co_await std::move(reading);
    uint64_t start_generation = 0;
    {
      std::lock_guard lock(watcher->scope_mutex_);
      start_generation = watcher->scope_.generation;
    }
    auto following = watcher->follow(repository);
    auto outcome = co_await std::move(following);

    std::optional<std::chrono::seconds> retry_after;
    if (outcome) {
      delay = kAfterProgress;
    } else if (outcome.error().is_refused()) {
      bool recorded = false;
      {
        std::lock_guard lock(watcher->scope_mutex_);
        // If serve() ran during the follow, recording this refusal would undo the fresh chance it
        // just gave, so the task backs off and tries again. Without a served set refusals are not
        // recorded either.
        if (watcher->scope_.served && watcher->scope_.generation == start_generation) {
          watcher->scope_.refused_until[repository] = kest::async::current_clock().now() + retry::jitter(kRefusedFor);
          recorded = true;
        } else {
          delay = retry::backoff(delay);
        }
      }
      if (recorded) {
        watcher->refusal_.notify_one();
        // The runner leaves this repository out until its time has passed and then starts a new
        // task.
        co_return;
      }
    } else {
      auto again = cursor_seq(*watcher->store_, repository);
      const std::optional<int64_t> now_seq = co_await std::move(again);
      // A cursor that moved shows the follow got somewhere, so the delay goes back to 1 s instead
      // of growing.
      delay = now_seq != start_seq ? kAfterProgress : retry::backoff(delay);
      // A store error carries no service status to read a retry-after from.
      if (!outcome.error().store_error()) retry_after = remote::retry_after(*outcome.error().status());
    }
    // With a delay of 1 s and a retry-after of 600 s the task sleeps 600 s; without one it sleeps
    // 0.5 to 1 s.
    const std::chrono::nanoseconds sleep =
        std::max<std::chrono::nanoseconds>(retry::jitter(delay), retry_after.value_or(std::chrono::seconds(0)));
    auto pause = kest::async::sleep_for(sleep);
    if (!co_await std::move(pause)) co_return;
  }
}

}  // namespace ksfs_mount::watch
