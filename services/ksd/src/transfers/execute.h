// One working-tree command from start to finish: resolve it (a paged command is
// fetched), dispatch it by its action to the folder runners, and hand the result to
// the Transfer call's paging. `execute` always yields a result: a failure becomes
// status "failed" with the error's code. Runs on the gateway connection's runtime;
// blocking work goes to the blocking pool after the stop handle is marked blocking.
#pragma once

#include <filesystem>
#include <memory>

#include "base/async/task.h"
#include "base/error/error.h"
#include "kest/compute/v1/working_tree.pb.h"
#include "shell/stop.h"
#include "transfers/transfer.h"

namespace ksd::transfers {

kest::async::Task<kest::Result<v1::WorkingTreeResult>> execute_inner(Transfer transfer,
                                                                     std::filesystem::path state_folder,
                                                                     v1::WorkingTreeCommand command,
                                                                     std::shared_ptr<shell::Stop> stop);

kest::async::Task<v1::WorkingTreeResult> execute(Transfer transfer, std::filesystem::path state_folder,
                                                 v1::WorkingTreeCommand command, std::shared_ptr<shell::Stop> stop);

}  // namespace ksd::transfers
