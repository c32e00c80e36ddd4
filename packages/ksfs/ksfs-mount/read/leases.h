// The read lease table: one lease id per repository, made up here and held by the file
// service through AcquireReadLease. Readers never wait for a lease: `take` answers at
// once with a usable id or none, and says when a background acquisition is due.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/async/clock.h"
#include "remote/status.h"

namespace ksfs_mount::read {

// A repository as (workspace id, repository id).
using RepositoryKey = std::pair<std::string, std::string>;

// The lifetime asked for in every AcquireReadLease: 30 minutes.
inline constexpr int64_t kLeaseLifetimeNs = 1'800'000'000'000;

// Whether a status reports a lapsed read lease: its message begins "READ_LEASE_EXPIRED".
bool lapsed(const remote::Status& status);

struct Lease {
  std::string id;  // 32 lower-case hexadecimal digits
  std::optional<kest::async::Clock::steady_time> acquired;   // start of the last granted request
  std::optional<kest::async::Clock::steady_time> requested;  // start of the last request
  bool pending = false;                                      // a request is in flight
};

class Leases {
 public:
  using Instant = kest::async::Clock::steady_time;

  struct Taken {
    std::optional<std::string> id;     // the id to read under, when usable
    std::optional<std::string> start;  // the id an acquisition must be started for now
  };
  // The repository's usable lease id (granted less than 1200 s ago), making the entry
  // when there is none, and whether an acquisition starts now (marked pending).
  Taken take(const RepositoryKey& key, Instant now);
  // Records the end of the acquisition started at `started` for `id`; an entry that was
  // forgotten or got a new id meanwhile is left alone.
  void ended(const RepositoryKey& key, const std::string& id, Instant started,
             const remote::Outcome<void>& outcome);
  void forget(const RepositoryKey& key);
  std::optional<Lease> entry(const RepositoryKey& key) const;

 private:
  mutable std::mutex mutex_;
  std::map<RepositoryKey, Lease> leases_;
};

}  // namespace ksfs_mount::read
