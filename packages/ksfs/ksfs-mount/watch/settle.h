// Settling unanswered requests: for one repository, the frozen batches carrying creates
// whose items still have no node id are asked about with GetRequestResult, and every
// result the service recorded is applied through the write-back's settle. Runs inside
// its caller's task on the mount's runtime.
#pragma once

#include "base/async/task.h"
#include "remote/backend.h"
#include "store/store.h"
#include "watch/blocking.h"

namespace ksfs_mount::watch {

using Remote = ksfs_fskit::remote::Backend;

kest::async::Task<Result<void>> settle_unanswered(store::Store& store, const Remote& remote,
                                                  const store::Repository& repository);

}  // namespace ksfs_mount::watch
