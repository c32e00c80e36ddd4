#include "transfers/execute.h"

#include <functional>

#include "base/async/runtime.h"
#include "folder_runner/durable.h"
#include "folder_runner/kept_root.h"
#include "folder_runner/prepare.h"
#include "folder_runner/release.h"
#include "folder_runner/runners.h"
#include "folder_runner/sync.h"
#include "ksfs/codes.h"
#include "log/line.h"

namespace ksd::transfers {

namespace fs = std::filesystem;

namespace {

kest::unexpected<kest::Error> code(std::string text) { return kest::fail(kest::Error::with_code(std::move(text))); }

v1::WorkingTreeResult answer(const v1::WorkingTreeCommand& command, std::string status) {
  v1::WorkingTreeResult result;
  result.set_id(command.id());
  result.set_attempt_epoch(command.attempt_epoch());
  result.set_status(std::move(status));
  return result;
}

// `execute` and `file_operation`: a durable folder command in the tree's root.
kest::async::Task<kest::Result<v1::WorkingTreeResult>> operate(const fs::path& state_folder,
                                                               const v1::WorkingTreeCommand& command,
                                                               std::shared_ptr<shell::Stop> stop) {
  auto registry = folder_runner::Runners::node();
  if (!registry) co_return kest::fail(std::move(registry).error());
  const std::string& tree_id =
      command.has_execute() ? command.execute().working_tree_id() : command.file_operation().working_tree_id();
  if (auto checked = folder_runner::parse_uuid(tree_id); !checked) co_return kest::fail(std::move(checked).error());
  if (auto checked = folder_runner::parse_uuid(command.id()); !checked)
    co_return kest::fail(std::move(checked).error());
  fs::path root;
  if (auto drive = folder_runner::on_drive(state_folder, tree_id)) {
    root = *drive;
  } else {
    if (!(*registry)->kept(tree_id)) co_return code("WORKING_TREE_MISSING");
    root = folder_runner::tree(state_folder, tree_id);
  }
  const fs::path operations = folder_runner::state(state_folder, tree_id) / "operations";
  stop->blocking();
  std::function<kest::Result<v1::WorkingTreeResult>()> job = [root, operations, command, stop] {
    return folder_runner::operate(root, operations, command, *stop);
  };
  co_return co_await kest::async::Runtime::current()->blocking(std::move(job));
}

kest::async::Task<kest::Result<fs::path>> prepare_logged(const fs::path& state_folder, const std::string& name,
                                                        const v1::KsfsPrepare& request, std::string_view what) {
  auto registry = folder_runner::Runners::node();
  if (!registry) co_return kest::fail(std::move(registry).error());
  auto folder = co_await folder_runner::prepare(**registry, state_folder, name, request);
  if (!folder) log::line("KsFS ", what, " of ", name, " failed: ", folder.error().chain());
  co_return folder;
}

}  // namespace

kest::async::Task<kest::Result<v1::WorkingTreeResult>> execute_inner(Transfer transfer, fs::path state_folder,
                                                                     v1::WorkingTreeCommand received,
                                                                     std::shared_ptr<shell::Stop> stop) {
  auto resolved = co_await transfer.command(received);
  if (!resolved) co_return kest::fail(std::move(resolved).error());
  const v1::WorkingTreeCommand command = std::move(*resolved);
  kest::Result<v1::WorkingTreeResult> result = code("INVALID_COMMAND");
  switch (command.action_case()) {
    case v1::WorkingTreeCommand::kRelease:
      result = co_await folder_runner::released(state_folder, command.release(), command, stop);
      break;
    case v1::WorkingTreeCommand::kFileOperation:
    case v1::WorkingTreeCommand::kExecute:
      result = co_await operate(state_folder, command, stop);
      break;
    case v1::WorkingTreeCommand::kPrepare: {
      const std::string name =
          command.prepare().working_tree_id().empty() ? command.id() : command.prepare().working_tree_id();
      auto folder = co_await prepare_logged(state_folder, name, command.prepare(), "prepare");
      if (!folder) co_return kest::fail(std::move(folder).error());
      v1::WorkingTreeResult ready = answer(command, "ready");
      ready.set_root_path(folder->string());
      ready.set_backing(static_cast<v1::WorkingTreeBacking>(folder_runner::backing(state_folder, name)));
      result = std::move(ready);
      break;
    }
    case v1::WorkingTreeCommand::kSync: {
      auto word = co_await folder_runner::execute_sync(state_folder, command.sync().working_tree_id(),
                                                       command.sync().timeout_seconds(), stop);
      if (!word) co_return kest::fail(std::move(word).error());
      result = answer(command, *word);
      break;
    }
    case v1::WorkingTreeCommand::kDrain: {
      const std::string& name = command.drain().working_tree_id();
      auto folder = co_await prepare_logged(state_folder, name, command.drain(), "drain");
      if (!folder) co_return kest::fail(std::move(folder).error());
      result = co_await folder_runner::released(state_folder, name, command, stop);
      break;
    }
    default:
      break;
  }
  if (!result) co_return result;
  co_return co_await transfer.result(*result);
}

kest::async::Task<v1::WorkingTreeResult> execute(Transfer transfer, fs::path state_folder,
                                                 v1::WorkingTreeCommand command, std::shared_ptr<shell::Stop> stop) {
  const std::string id = command.id();
  const int64_t epoch = command.attempt_epoch();
  auto result = co_await execute_inner(std::move(transfer), std::move(state_folder), std::move(command), stop);
  if (result) co_return std::move(*result);
  v1::WorkingTreeResult failed;
  failed.set_id(id);
  failed.set_attempt_epoch(epoch);
  failed.set_status("failed");
  failed.set_error_code(ksfs::error_code(result.error()));
  co_return failed;
}

}  // namespace ksd::transfers
