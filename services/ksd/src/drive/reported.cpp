/*
 * Turns one line of the follow child into a FollowLine. `FollowLine::parse` reads the text as JSON
 * and takes the outer keys, `read_status` fills the nested status, and `read_list` hands each
 * array element to the record type's own `from_json`. A step that fails returns through TRY, so
 * the caller gets a whole line or an error and no half-filled record.
 */
#include "drive/reported.h"

#include "base/json/json.h"

namespace ksd::drive {
namespace {

using kest::Result;
using kest::json::Json;
using kest::json::Strict;

// A list of records read by `read`, each named by its place for errors.
template <class T>
Result<std::vector<T>> read_list(Strict& object, std::string_view key,
                                 kest::Result<T> (*read)(const Json&, std::string)) {
  std::vector<T> out;
  auto values = TRY(object.optional<std::vector<Json>>(key));
  if (!values) return out;
  // The index goes into the name an error carries, so a bad second hold is reported as "holds[1]"
  // under its object.
  for (size_t i = 0; i < values->size(); ++i)
    out.push_back(TRY(read((*values)[i], object.name_of(key) + "[" + std::to_string(i) + "]")));
  return out;
}

Result<Reported> read_status(Strict& o) {
  Reported r;
  r.updated = TRY(o.required<double>("updated"));
  r.pending = TRY(o.required<uint64_t>("pending"));
  r.failing = TRY(o.required<bool>("failing"));
  r.ended = TRY(o.nullable<bool>("ended"));
  // Absent reads as 0 but null is an error; keys read with `nullable` accept both.
  r.refused = TRY(o.optional<uint64_t>("refused")).value_or(0);
  r.refusal = TRY(o.nullable<std::string>("refusal"));
  r.rules = TRY(o.nullable<std::string>("rules"));
  r.held = TRY(o.optional<uint64_t>("held")).value_or(0);
  r.held_changes = TRY(o.optional<uint64_t>("heldChanges")).value_or(0);
  r.holds = TRY(read_list<ReportedHold>(o, "holds", ReportedHold::from_json));
  r.recovery = TRY(o.optional<uint64_t>("recovery")).value_or(0);
  r.recovery_files = TRY(read_list<ReportedKept>(o, "recoveryFiles", ReportedKept::from_json));
  r.update_required = TRY(o.optional<bool>("updateRequired")).value_or(false);
  r.quota_held = TRY(o.optional<bool>("quotaHeld")).value_or(false);
  r.closed = TRY(o.optional<bool>("closed")).value_or(false);
  return r;
}

}  // namespace

Result<FollowLine> FollowLine::parse(std::string_view line) {
  auto value = TRY(kest::json::parse(line));
  auto object = TRY(Strict::object(value));
  FollowLine out;
  out.id = TRY(object.required<std::string>("id"));
  if (auto status = TRY(object.nullable<Strict>("status"))) out.status = TRY(read_status(*status));
  out.repair_blocked = TRY(object.optional<bool>("repairBlocked")).value_or(false);
  out.stopping = TRY(object.optional<bool>("stopping")).value_or(false);
  // The flag stands beside the status in the JSON, so it is copied in for readers that hold only
  // the Reported.
  if (out.status) out.status->repair_blocked = out.repair_blocked;
  return out;
}

}  // namespace ksd::drive
