// The journal format guard.
#include "daemon_lifecycle/journal_guard.h"

namespace ksd::daemon_lifecycle {

kest::Result<> guard_journal(kest::sqlite::Connection& journal) {
  const int64_t version = TRY(journal.user_version());
  if (version > kJournalFormat)
    return kest::fail(kest::Error::with_code("JOURNAL_FORMAT_UNSUPPORTED: " + std::to_string(version)));
  // A newer version has already returned, so nothing was written to it. Version 3 is stamped 4,
  // while 4 itself skips the write.
  if (version < kJournalFormat) TRY(journal.set_user_version(kJournalFormat));
  return {};
}

}  // namespace ksd::daemon_lifecycle
