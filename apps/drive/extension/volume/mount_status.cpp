/*
 * Gathers five engine reports into one snapshot, then shapes it into status records without
 * calling the engine again. Both status functions go through from_snapshot, so the same snapshot
 * gives the same counts in a polling pass and at the end of a mount. The answer functions work on
 * the same hold and kept lists and treat a hold that is already restoring as settled. Nothing is
 * kept between calls.
 */
#include "mount_status.h"

#include <set>

namespace kest_drive {
namespace {

std::vector<DriveDeleteHold> converted(const EngineMount::DeleteHolds& holds) {
  std::vector<DriveDeleteHold> out;
  out.reserve(holds.holds.size());
  for (const auto& hold : holds.holds)
    out.push_back({hold.id, hold.repository, hold.files, hold.bytes, hold.restoring ? "restoring" : "held"});
  return out;
}

// The fields a snapshot fills the same way in every status.
DriveMountStatus from_snapshot(const StatusSnapshot& snapshot, Date now) {
  DriveMountStatus s;
  s.updated = now;
  s.pending = snapshot.pending.count;
  s.failing = snapshot.pending.failing;
  s.refused = snapshot.refusals.count;
  // The first refusal is copied only when there is one; with a count of 0 the field stays as
  // constructed.
  if (snapshot.refusals.count > 0) s.refusal = snapshot.refusals.first;
  s.rules = snapshot.rules;
  s.held = snapshot.holds.files;
  s.held_changes = snapshot.holds.waiting;
  s.holds = converted(snapshot.holds);
  s.recovery = snapshot.kept.total;
  s.recovery_files = snapshot.kept.files;
  s.update_required = snapshot.pending.update_required;
  if (snapshot.pending.quota_held) s.quota_held = true;
  return s;
}

}  // namespace

// Each report is its own engine call, and an error drops the parts already gathered, so the caller
// gets a whole snapshot or none.
EngineResult<StatusSnapshot> take_snapshot(const EngineMount& engine) {
  StatusSnapshot s;
  auto pending = engine.pending();
  if (!pending) return kest::unexpected<int>(pending.error());
  s.pending = *pending;
  auto refusals = engine.refusals();
  if (!refusals) return kest::unexpected<int>(refusals.error());
  s.refusals = std::move(*refusals);
  auto rules = engine.rules_note();
  if (!rules) return kest::unexpected<int>(rules.error());
  s.rules = std::move(*rules);
  auto holds = engine.delete_holds();
  if (!holds) return kest::unexpected<int>(holds.error());
  s.holds = std::move(*holds);
  auto kept = engine.kept_files(kStatusKeptFiles);
  if (!kept) return kest::unexpected<int>(kept.error());
  s.kept = std::move(*kept);
  return s;
}

DriveMountStatus pass_status(const StatusSnapshot& snapshot, bool ending, uint64_t repairs, Date now) {
  DriveMountStatus s = from_snapshot(snapshot, now);
  s.ended = ending;
  s.repairs = repairs;
  return s;
}

DriveMountStatus end_status(const std::optional<StatusSnapshot>& snapshot, bool ending, bool closed,
                            uint64_t repairs, Date now) {
  DriveMountStatus s;
  if (snapshot) {
    s = from_snapshot(*snapshot, now);
  } else {
    s.updated = now;
    s.pending = 0;
    // Without a snapshot the zero counts are not measurements; this flag is what tells the reader
    // so.
    s.failing = true;
    s.refused = 0;
    s.held = 0;
    s.held_changes = 0;
    // Sets a list that is present but empty, as from_snapshot does for an engine without holds.
    s.holds.emplace();
    s.recovery = 0;
    s.recovery_files.emplace();
    s.update_required = false;
  }
  s.ended = ending;
  s.repairs = repairs;
  if (closed) s.closed = true;
  return s;
}

bool answerable(const EngineMount::DeleteHolds& holds, const EngineMount::KeptFiles& kept) {
  for (const auto& hold : holds.holds)
    if (!hold.restoring) return true;
  return !kept.files.empty();
}

std::vector<HostAnswer> matching_answers(const EngineMount::DeleteHolds& holds, const EngineMount::KeptFiles& kept,
                                     const DriveDeleteDecisions& decisions) {
  std::set<int64_t> pending;
  for (const auto& hold : holds.holds)
    if (!hold.restoring) pending.insert(hold.id);
  std::vector<HostAnswer> out;
  for (const auto& decision : decisions.decisions) {
    // With hold 5 held and hold 7 restoring, decisions for 5, 7 and 9 give one answer, for 5.
    if (!pending.contains(decision.hold)) continue;
    HostAnswer a;
    a.kind = HostAnswer::Kind::hold;
    a.id = decision.hold;
    a.repository = decision.repository;
    a.restore = decision.answer == DriveDeleteDecision::Answer::restore;
    out.push_back(std::move(a));
  }
  if (decisions.kept) {
    for (const auto& decision : *decisions.kept) {
      bool listed = false;
      // Identifier and kept time must both match: a decision on file 3 kept at 100 is dropped once
      // file 3 is listed as kept at 200.
      for (const auto& file : kept.files)
        if (file.id == decision.file && file.kept_ns == decision.kept_ns) listed = true;
      if (!listed) continue;
      HostAnswer a;
      a.kind = HostAnswer::Kind::kept;
      a.id = decision.file;
      a.kept_ns = decision.kept_ns;
      out.push_back(std::move(a));
    }
  }
  return out;
}

}  // namespace kest_drive
