// The inspection of a volume's journal, as the host tool prints it for "--inspect": what
// the journal still holds on this computer. Every key is optional and unknown keys are
// skipped; a key given twice or a value of the wrong type makes it unreadable. Plain
// values; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace ksd::drive {

struct Inspection {
  uint64_t changes = 0;         // changes not yet published
  uint64_t recovery_files = 0;  // "recoveryFiles": files in the recovery area
  uint64_t kept_files = 0;      // "keptFiles": files kept only on this computer
  uint64_t size = 0;
  std::optional<std::string> example;  // a held file: the Space id, "/", its path in the Space
  bool mounted = false;                // the journal's volume is still mounted
  std::map<std::string, uint64_t> kept_by;  // "keptBy": kept files per Space
  std::optional<std::string> kept_identity;  // "keptIdentity"

  friend bool operator==(const Inspection&, const Inspection&) = default;

  static kest::Result<Inspection> parse(std::string_view text);
};

inline constexpr std::string_view kInspectionUnreadable = "the journal's inspection is unreadable";

}  // namespace ksd::drive
