/*
 * Keeps, per repository, the counts and times that decide whether its change feed can be relied
 * on. Feeding and Resyncing handles share ownership of the state; creating one raises a count and
 * its destructor lowers it again. Each event passes through received and then applied, and heard
 * gives out the epoch only when those records show a live, idle, recent feed.
 */
#include "store/feed/feed.h"

namespace ksfs_mount::store {

Feeds::Feeding Feeds::feed(const Repository& repository) {
  std::lock_guard guard(state_->mutex);
  Feed& feed = state_->feeds[repository];
  ++feed.feeders;
  ++feed.epoch;
  // Until another event is applied, heard answers none, even if an older stream was live.
  feed.last_applied.reset();
  return Feeding(state_, repository);
}

void Feeds::Feeding::received() {
  std::lock_guard guard(state_->mutex);
  Feed& feed = state_->feeds[repository_];
  const auto now = state_->clock->now();
  if (feed.last_applied && now - *feed.last_applied > kQuiet) ++feed.epoch;
  ++feed.in_flight;
  pending_ = true;
  received_at_ = now;
}

void Feeds::Feeding::applied() {
  std::lock_guard guard(state_->mutex);
  Feed& feed = state_->feeds[repository_];
  if (feed.in_flight > 0) --feed.in_flight;
  // The arrival time is what counts, and it only moves forward when streams overlap.
  if (received_at_ && (!feed.last_applied || *received_at_ > *feed.last_applied))
    feed.last_applied = received_at_;
  pending_ = false;
}

Feeds::Feeding::~Feeding() {
  // A moved-from handle has no state, so a move never lowers the count twice.
  if (!state_) return;
  std::lock_guard guard(state_->mutex);
  Feed& feed = state_->feeds[repository_];
  if (feed.feeders > 0) --feed.feeders;
  if (pending_ && feed.in_flight > 0) --feed.in_flight;
}

Feeds::Resyncing Feeds::resyncing(const Repository& repository) {
  std::lock_guard guard(state_->mutex);
  Feed& feed = state_->feeds[repository];
  ++feed.epoch;
  ++feed.resyncing;
  return Resyncing(state_, repository);
}

Feeds::Resyncing::~Resyncing() {
  if (!state_) return;
  std::lock_guard guard(state_->mutex);
  Feed& feed = state_->feeds[repository_];
  if (feed.resyncing > 0) --feed.resyncing;
}

std::optional<uint64_t> Feeds::heard(const Repository& repository) const {
  std::lock_guard guard(state_->mutex);
  auto it = state_->feeds.find(repository);
  if (it == state_->feeds.end()) return std::nullopt;
  const Feed& feed = it->second;
  if (feed.feeders == 0 || feed.resyncing != 0 || feed.in_flight != 0 || !feed.last_applied)
    return std::nullopt;
  if (state_->clock->now() - *feed.last_applied > kQuiet) return std::nullopt;
  return feed.epoch;
}

}  // namespace ksfs_mount::store
