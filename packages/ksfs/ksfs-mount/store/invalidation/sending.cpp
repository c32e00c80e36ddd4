// Queuing and sending the store's kernel invalidations.
#include <thread>

#include "store/store.h"

namespace ksfs_mount::store {

void Store::invalidate(std::vector<Invalidation> batch) {
  if (batch.empty()) return;
  std::lock_guard queue(queue_mutex_);
  queue_.insert(queue_.end(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
  if (write_owner_.load() == std::this_thread::get_id()) return;
  // The bare mutex, never a `Locked`, whose release would take the queue again. When it
  // is held, its holder sends the queue as it releases it.
  std::unique_lock write(write_mutex_, std::try_to_lock);
  if (!write.owns_lock()) return;
  write.unlock();
  send(std::exchange(queue_, {}));
}

void Store::send_queued() {
  std::lock_guard queue(queue_mutex_);
  if (queue_.empty()) return;
  std::unique_lock write(write_mutex_, std::try_to_lock);
  if (!write.owns_lock()) return;  // its holder sends the queue
  write.unlock();
  send(std::exchange(queue_, {}));
}

void Store::send(std::vector<Invalidation> batch) {
  {
    std::lock_guard guard(aliases_mutex_);
    if (!aliases_.empty()) {
      const size_t given = batch.size();
      for (size_t i = 0; i < given; ++i) {
        const auto* inode = std::get_if<Invalidation::Inode>(&batch[i].value);
        if (!inode) continue;
        for (uint64_t alias : aliases_.of(inode->ino))
          batch.push_back(Invalidation::inode(alias, inode->whole));
      }
    }
  }
  sent_.record(batch);
  batches_.send(std::move(batch));
}

bool Store::invalidated_since(uint64_t marker, uint64_t parent, std::string_view name, uint64_t ino) const {
  return sent_.invalidated_since(marker, parent, name, ino);
}

Result<void> Store::defer_acknowledgments() {
  DbResult<void> updated;
  {
    // The bare write lock: nothing is published after this change.
    std::lock_guard write(write_mutex_);
    updated = db(inner_.state.exec("UPDATE mount SET deferred = 1"));
  }
  send_queued();
  STORE_TRY(std::move(updated));
  deferred_.store(true);
  return durable();
}

}  // namespace ksfs_mount::store
