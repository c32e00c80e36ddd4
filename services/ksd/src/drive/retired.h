// Retiring this computer's journals of the drive: each volume's journal is inspected
// through the host tool, nothing is removed while one still holds changes the service
// lacks, and files kept only here are discarded only behind a confirmation key that
// names exactly them. Runs on the task that owns the Drive.
//
// A mounted journal is inspected again up to three times, a second apart; each volume's sign-in is
// zeroed in drive.json before its journal goes, and the volume is dropped after
// (`Drive::remove_journals`, `spaces_of`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "drive/journal_report.h"

namespace ksd::drive {

// What a retirement came to.
struct Retirement {
  enum class Kind {
    removed,    // every journal removed and its volume dropped, or nothing to do
    uploads,    // a journal still holds changes or recovery files; nothing removed
    unchecked,  // an inspection failed, a journal stayed mounted or a removal failed
    kept,       // kept files and no matching confirmation; nothing removed
  };
  Kind kind = Kind::removed;
  // For `kept`: the Spaces concerned, how many files, the key to confirm with and up to
  // three texts saying where they are.
  std::vector<std::string> spaces;
  uint64_t kept = 0;
  std::string key;
  std::vector<std::string> whereabouts;
};

inline constexpr std::string_view kRecordWent = "the drive record went";

}  // namespace ksd::drive
