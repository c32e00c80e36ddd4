// The store's record of each repository's change feed: whether a watch stream is live
// and caught up, numbered by an epoch that moves whenever something may have been
// missed (a feed or a resync starting, an event arriving after a silence of 15 s).
// Thread-safe; handles may outlive nothing but the store.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/async/clock.h"
#include "store/namespace/repository.h"

namespace ksfs_mount::store {

class Feeds {
  struct Feed {
    uint64_t feeders = 0;
    uint64_t in_flight = 0;
    uint64_t epoch = 0;
    uint64_t resyncing = 0;
    std::optional<kest::async::Clock::steady_time> last_applied;
  };
  struct State {
    explicit State(const kest::async::Clock& clock) : clock(&clock) {}
    std::mutex mutex;
    const kest::async::Clock* clock;
    std::map<Repository, Feed> feeds;
  };

 public:
  // How long after the last applied event the feed still counts as live.
  static constexpr std::chrono::seconds kQuiet{15};

  // A live watch stream of one repository, from `feed` until dropped.
  class Feeding {
   public:
    Feeding(Feeding&& other) noexcept
        : state_(std::move(other.state_)),
          repository_(std::move(other.repository_)),
          received_at_(other.received_at_),
          pending_(other.pending_) {}
    Feeding& operator=(Feeding&&) = delete;
    ~Feeding();
    // Bracket each event of the stream.
    void received();
    void applied();

   private:
    friend class Feeds;
    Feeding(std::shared_ptr<State> state, Repository repository)
        : state_(std::move(state)), repository_(std::move(repository)) {}
    std::shared_ptr<State> state_;
    Repository repository_;
    std::optional<kest::async::Clock::steady_time> received_at_;
    bool pending_ = false;
  };

  // A running resync of one repository, until dropped.
  class Resyncing {
   public:
    Resyncing(Resyncing&& other) noexcept
        : state_(std::move(other.state_)), repository_(std::move(other.repository_)) {}
    Resyncing& operator=(Resyncing&&) = delete;
    ~Resyncing();

   private:
    friend class Feeds;
    Resyncing(std::shared_ptr<State> state, Repository repository)
        : state_(std::move(state)), repository_(std::move(repository)) {}
    std::shared_ptr<State> state_;
    Repository repository_;
  };

  explicit Feeds(const kest::async::Clock& clock = kest::async::real_clock())
      : state_(std::make_shared<State>(clock)) {}

  Feeding feed(const Repository& repository);
  Resyncing resyncing(const Repository& repository);
  // The repository's epoch while its feed is live and caught up; none otherwise.
  std::optional<uint64_t> heard(const Repository& repository) const;

 private:
  std::shared_ptr<State> state_;
};

using Feeding = Feeds::Feeding;
using Resyncing = Feeds::Resyncing;

}  // namespace ksfs_mount::store
