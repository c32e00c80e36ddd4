// The mass-delete guard's types: its settings, the per-repository bursts of recent
// deletes, what it concluded about one delete, the holds as reported and the plan the
// write-back makes one pass with. The store keeps `Guarding` behind a mutex of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "store/namespace/intent.h"
#include "store/namespace/repository.h"
#include "store/snapshot.h"

namespace ksfs_mount::store {

struct DeleteGuardSettings {
  uint64_t hold_files = 500;
  uint64_t min_files = 50;
  uint64_t min_per_mille = 200;
  uint64_t emptied_files = 10;
  std::chrono::nanoseconds settle = std::chrono::seconds(3);
  std::chrono::nanoseconds window = std::chrono::seconds(60);
};

namespace delete_guard {

struct Recent {
  std::string node_id;
  int64_t made_ns = 0;
  uint64_t seq = 0;
  uint64_t bytes = 0;
  bool files = false;
};

struct Burst {
  std::optional<uint64_t> total;
  std::deque<Recent> recent;
  std::optional<std::string> witness;
  uint64_t files = 0;
  int64_t next_ask_ns = 0;
  uint64_t ask_backoff = 0;
  bool counted = false;

  // Forgets the deletes made before `cutoff`; an emptied burst starts its asking afresh.
  void forget_before(int64_t cutoff);
  // Empties the burst after it opened a hold; the total stays.
  void clear();
};

// Whether a burst of `files` file deletes holds, given the repository's total; the
// emptied-folder case is the caller's.
bool holds(const DeleteGuardSettings& settings, uint64_t files, std::optional<uint64_t> total);

}  // namespace delete_guard

// What the guard concluded about one delete before it is written.
struct Seen {
  std::optional<int64_t> hold;
  Repository repository;
  std::optional<std::string> node_id;
  uint64_t bytes = 0;
  bool files = false;
  bool empties = false;
};

enum class HoldState : uint8_t { Held, Restoring };
inline HoldState parse_hold_state(std::string_view text) {
  return text == "restoring" ? HoldState::Restoring : HoldState::Held;
}

struct DeleteHold {
  Repository repository;
  int64_t id = 0;
  int64_t started_ns = 0;
  uint64_t files = 0;
  uint64_t bytes = 0;
  HoldState state = HoldState::Held;
  friend bool operator==(const DeleteHold&, const DeleteHold&) = default;
};

struct Guarding {
  std::map<Repository, delete_guard::Burst> bursts;
  std::set<uint64_t> held_up;
  std::optional<DeleteGuardSettings> settings;
};

// What the write-back plans one pass with.
struct Deferral {
  std::shared_ptr<const Snapshot> snapshot;
  int64_t now_ns = 0;
  int64_t settle_ns = 0;  // 0 with the guard off

  bool held(uint64_t seq) const;
  bool held_name(uint64_t parent, std::string_view name, uint64_t before) const {
    return snapshot->held_name(parent, name, before);
  }
  bool holds_dir(uint64_t dir, uint64_t before) const { return snapshot->holds_dir(dir, before); }
  // From now until the earliest settle time among these intents' deletes that lies
  // ahead, no further than the settle length; none without one.
  std::optional<std::chrono::nanoseconds> next_due(const std::vector<Intent>& intents) const;
};

}  // namespace ksfs_mount::store
