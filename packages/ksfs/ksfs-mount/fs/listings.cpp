#include "fs/listings.h"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>

#include <atomic>
#include <exception>
#include <utility>
#include <vector>

#include "base/async/notify.h"
#include "base/async/task_set.h"
#include "base/async/wakeup.h"

namespace ksfs_mount::fs {

// The list-ahead's threads: one for each permit, so that no listing ahead waits for a
// thread, and none of them is a thread of the blocking pool that its listing waits on.
struct Listings::Road {
  asio::thread_pool threads{kAheadPermits};
};

Listings::Listings(std::shared_ptr<store::Store> store, Lister lister)
    : store_(std::move(store)), lister_(std::move(lister)) {}

// The road's jobs never hold the Listings (their callers do), so this never runs on them.
Listings::~Listings() {
  if (road_) road_->threads.join();
}

kest::expected<void, Errno> Listings::list(uint64_t dir) {
  std::shared_ptr<std::mutex> lock;
  {
    std::lock_guard table(mutex_);
    auto& entry = locks_[dir];
    if (!entry) entry = std::make_shared<std::mutex>();
    lock = entry;
  }
  kest::expected<void, Errno> result;
  {
    std::lock_guard folder(*lock);
    auto unlisted = store_->unlisted(dir);
    if (!unlisted)
      result = kest::unexpected<Errno>(Errno::from(unlisted.error()));
    else if (*unlisted)
      result = lister_ ? lister_(dir) : kest::unexpected<Errno>(Errno::Io);
  }
  std::lock_guard table(mutex_);
  // The last listing of the folder removes its entry.
  if (auto it = locks_.find(dir); it != locks_.end() && it->second == lock && lock.use_count() == 2) locks_.erase(it);
  return result;
}

kest::async::Task<> Listings::list_aside(uint64_t dir) {
  co_await asio::this_coro::throw_if_cancelled(false);
  struct Job {
    std::mutex mutex;
    bool cancelled = false;
    std::shared_ptr<kest::async::detail::Wakeup> finished = kest::async::detail::Wakeup::make();
    std::shared_ptr<kest::async::detail::Wakeup> drained = kest::async::detail::Wakeup::make();
  };
  auto job = std::make_shared<Job>();
  try {
    std::lock_guard table(mutex_);
    if (!road_) road_ = std::make_unique<Road>();
    asio::post(road_->threads, [this, dir, job] {
      bool skip;
      {
        std::lock_guard lock(job->mutex);
        skip = job->cancelled;
      }
      // A folder listed ahead has its children bound here too, in one transaction and in
      // the same hold as its fill when this listing fills it, so that the readdir of it
      // that follows finds every child bound. Their rows are a few hundred KiB of
      // state.db's log; checkpointing as the listings go (without the write lock while
      // the log is short) keeps a deep listing from growing it past the size whose
      // checkpoint holds every writer back.
      if (!skip) store_->bind_on_fill(dir);
      if (!skip && list(dir)) {
        (void)store_->bind_children(dir);
        store_->checkpoint();
      }
      job->finished->wake();
      job->drained->wake();
    });
  } catch (const std::exception&) {
    co_return;  // no thread to list on: the folder stays unlisted until it is read
  }
  if (co_await job->finished->async_wait(/*cancellable=*/true)) co_return;
  {
    std::lock_guard lock(job->mutex);
    job->cancelled = true;
  }
  co_await job->drained->async_wait(/*cancellable=*/false);
}

size_t Listings::busy() const {
  std::lock_guard table(mutex_);
  return locks_.size();
}

namespace {

// The children of one list-ahead still running; the last one to end wakes the parent.
struct Running {
  std::atomic<size_t> left{0};
  kest::async::Notify ended;
};

kest::async::Task<> list_one(std::shared_ptr<Listings> listings, uint64_t dir, kest::async::Permit permit,
                             std::shared_ptr<Running> running) {
  co_await listings->list_aside(dir);
  permit.release();
  if (running->left.fetch_sub(1) == 1) running->ended.notify_one();
}

}  // namespace

kest::async::Task<> list_ahead(kest::async::Runtime& runtime, std::shared_ptr<Listings> listings, uint64_t dir) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto subfolders = runtime.blocking([listings, dir]() -> std::vector<uint64_t> {
    auto all = listings->store().subdirectories(dir);
    if (!all) return {};
    std::vector<uint64_t> unlisted;
    for (uint64_t sub : *all) {
      if (unlisted.size() == Listings::kAheadFolders) break;
      if (auto open = listings->store().unlisted(sub); open && *open) unlisted.push_back(sub);
    }
    return unlisted;
  });
  auto found = co_await std::move(subfolders);
  if (!found) co_return;
  // Cancelling this task (the engine goes) cancels the children with it, and waits for
  // the listings under way.
  kest::async::TaskSet children(runtime.make_strand());
  auto running = std::make_shared<Running>();
  running->left = 1;  // the walk itself, until every child started
  bool cancelled = false;
  for (uint64_t sub : *found) {
    auto acquiring = listings->permits().acquire();
    auto permit = co_await std::move(acquiring);
    if (!permit) {
      cancelled = true;
      break;
    }
    running->left.fetch_add(1);
    children.spawn(list_one(listings, sub, std::move(*permit), running));
  }
  if (running->left.fetch_sub(1) == 1) co_return;
  while (!cancelled) {
    auto woken = running->ended.notified();
    if (!co_await std::move(woken)) break;
    if (running->left.load() == 0) co_return;
  }
  auto stopping = children.stop_and_wait();
  co_await std::move(stopping);
}

}  // namespace ksfs_mount::fs
