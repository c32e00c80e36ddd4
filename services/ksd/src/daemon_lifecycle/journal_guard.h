// The journal format guard: every daemon journal carries format 4 in its user_version;
// a newer one is refused untouched, an older or new one is set to 4. Called when a
// journal is opened, on the thread that owns the connection.
#pragma once

#include <cstdint>

#include "base/error/error.h"
#include "base/sqlite/connection.h"

namespace ksd::daemon_lifecycle {

inline constexpr int64_t kJournalFormat = 4;

// Fails with "JOURNAL_FORMAT_UNSUPPORTED: <version>" for a newer journal; SQLite errors
// come back as they are.
kest::Result<> guard_journal(kest::sqlite::Connection& journal);

}  // namespace ksd::daemon_lifecycle
