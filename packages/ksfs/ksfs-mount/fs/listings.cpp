#include "fs/listings.h"

#include <atomic>
#include <utility>
#include <vector>

#include "base/async/notify.h"
#include "base/async/task_set.h"

namespace ksfs_mount::fs {

Listings::Listings(std::shared_ptr<store::Store> store, Lister lister)
    : store_(std::move(store)), lister_(std::move(lister)) {}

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

kest::async::Task<> list_one(kest::async::Runtime& runtime, std::shared_ptr<Listings> listings, uint64_t dir,
                             kest::async::Permit permit, std::shared_ptr<Running> running) {
  auto listing = runtime.blocking([listings, dir] { return listings->list(dir); });
  (void)co_await std::move(listing);
  permit.release();
  if (running->left.fetch_sub(1) == 1) running->ended.notify_one();
}

}  // namespace

kest::async::Task<> list_ahead(kest::async::Runtime& runtime, std::shared_ptr<Listings> listings, uint64_t dir) {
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
  // Dropping this task (the engine goes) cancels the children with it.
  kest::async::TaskSet children(runtime.make_strand());
  auto running = std::make_shared<Running>();
  running->left = 1;  // the walk itself, until every child started
  for (uint64_t sub : *found) {
    auto acquiring = listings->permits().acquire();
    auto permit = co_await std::move(acquiring);
    if (!permit) break;
    running->left.fetch_add(1);
    children.spawn(list_one(runtime, listings, sub, std::move(*permit), running));
  }
  if (running->left.fetch_sub(1) == 1) co_return;
  for (;;) {
    auto woken = running->ended.notified();
    if (!co_await std::move(woken) || running->left.load() == 0) co_return;
  }
}

}  // namespace ksfs_mount::fs
