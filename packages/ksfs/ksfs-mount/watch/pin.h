// Pinning a repository's cached view to the service head: the branch head that includes
// this mount's writes and what the cache shows (asked again while the service has not
// yet accepted that much, within `wait`), the settlement of unanswered creates, refused
// saves whose nodes the head no longer has kept as kept files, and a fresh start of the
// repository's cache at the head. Runs inside its caller's task on the mount's runtime.
#pragma once

#include <chrono>
#include <memory>

#include "base/async/task.h"
#include "read/reader.h"
#include "watch/settle.h"

namespace ksfs_mount::watch {

// With `keep_cursor`, a repository that has a cursor keeps it and its cached tree.
kest::async::Task<Result<void>> pin(std::chrono::nanoseconds wait, store::Store& store, const Remote& remote,
                                    const store::Repository& repository, bool keep_cursor);

// The reader's pin, through `pin`.
read::Pin reader_pin();

}  // namespace ksfs_mount::watch
