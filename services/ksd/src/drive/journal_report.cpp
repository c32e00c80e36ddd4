/*
 * Turns the inspection's JSON text into an Inspection, one key after another, and stops at the
 * first one that fails, so a caller gets a whole Inspection or an error. Absent counts become 0,
 * while an absent example or keptIdentity stays empty.
 */
#include "drive/journal_report.h"

#include "base/json/json.h"

namespace ksd::drive {

kest::Result<Inspection> Inspection::parse(std::string_view text) {
  using kest::json::Strict;
  auto value = TRY(kest::json::parse(text));
  auto o = TRY(Strict::object(value));
  Inspection out;
  out.changes = TRY(o.optional<uint64_t>("changes")).value_or(0);
  out.recovery_files = TRY(o.optional<uint64_t>("recoveryFiles")).value_or(0);
  out.kept_files = TRY(o.optional<uint64_t>("keptFiles")).value_or(0);
  out.size = TRY(o.optional<uint64_t>("size")).value_or(0);
  out.example = TRY(o.optional<std::string>("example"));
  out.mounted = TRY(o.optional<bool>("mounted")).value_or(false);
  // One bad count fails the whole parse.
  if (auto by = TRY(o.optional<Strict>("keptBy"))) {
    for (const auto& [key, count] : by->value().items())
      out.kept_by[key] = TRY(kest::json::as<uint64_t>(count, by->name_of(key)));
  }
  out.kept_identity = TRY(o.optional<std::string>("keptIdentity"));
  return out;
}

}  // namespace ksd::drive
