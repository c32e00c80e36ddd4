#include "folder_runner/durable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files/atomic.h"
#include "base/files/fd.h"
#include "base/files/read.h"
#include "compute/codec.h"
#include "ksfs/codes.h"
#include "ksfs/files.h"
#include "ksfs/previews/previews.h"
#include "ksfs/path.h"
#include "shell/shell.h"

namespace ksd::folder_runner {

namespace fs = std::filesystem;

namespace {

kest::unexpected<kest::Error> code(std::string text) { return kest::fail(kest::Error::with_code(std::move(text))); }

// The bytes two deliveries are compared by.
std::string blanked(const v1::WorkingTreeCommand& command) {
  v1::WorkingTreeCommand copy = command;
  copy.set_attempt_epoch(0);
  copy.clear_compute_lease_id();
  copy.clear_working_tree_id();
  return compute::encode_to_string(copy);
}

v1::WorkingTreeResult failed(const v1::WorkingTreeCommand& command, std::string error_code) {
  v1::WorkingTreeResult result;
  result.set_id(command.id());
  result.set_attempt_epoch(command.attempt_epoch());
  result.set_status("failed");
  result.set_error_code(std::move(error_code));
  return result;
}

kest::Result<v1::WorkingTreeResult> run(const fs::path& root, const fs::path& operations,
                                        const v1::WorkingTreeCommand& command, shell::Stop& stop) {
  v1::WorkingTreeResult result;
  result.set_id(command.id());
  result.set_attempt_epoch(command.attempt_epoch());
  if (command.has_file_operation()) {
    if (command.file_operation().has_make_preview()) {
      // Queued for the background worker: the result says only that the request was taken.
      auto queued = ksfs::previews::queue(root, command.file_operation().make_preview());
      if (!queued) return failed(command, ksfs::error_code(queued.error()));
      result.set_status("operated");
      result.mutable_file_result();
      return result;
    }
    auto applied = ksfs::files::apply_in_place(root, command.id(), command.file_operation());
    if (!applied) return failed(command, applied.error());
    result.set_status("operated");
    *result.mutable_file_result() = std::move(*applied);
    return result;
  }
  if (command.has_execute()) {
    auto executed = [&]() -> kest::Result<v1::WorkingTreeExecutionResult> {
      kest::files::Fd root_fd = TRY(ksfs::path::open_root(root));
      std::error_code ec;
      const fs::path canonical = fs::canonical(root, ec);
      if (ec) return kest::fail(kest::Error::from_errno("resolve the working root", ec.value()));
      kest::files::Fd lease(::open(operations.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!lease) return kest::fail_errno("open the operations folder");
      return shell::execute(canonical, root_fd.get(), command.execute(), lease.get(), stop);
    }();
    if (!executed) return failed(command, ksfs::error_code(executed.error()));
    result.set_status("executed");
    *result.mutable_execution() = std::move(*executed);
    return result;
  }
  return code("INVALID_COMMAND");
}

}  // namespace

kest::Result<void> make_private_folders(const fs::path& path) {
  fs::path built;
  for (const auto& part : path) {
    built /= part;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return kest::fail_errno("create " + built.string());
  }
  return {};
}

kest::Result<void> record(const fs::path& path, std::string_view bytes) {
  fs::path temporary = path;
  temporary.replace_extension("partial");
  {
    kest::files::Fd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return kest::fail_errno("create " + temporary.string());
    // A leftover temporary keeps its old mode through O_CREAT; these files are private.
    if (::fchmod(file.get(), 0600) != 0) return kest::fail_errno("set the mode of " + temporary.string());
    TRY(kest::files::write_all(file.get(), std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
    TRY(kest::files::sync(file.get()));
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) return kest::fail_errno("rename " + temporary.string());
  if (!path.has_parent_path()) return code("INVALID_TREE");
  return kest::files::sync_directory(path.parent_path());
}

bool durable(const v1::WorkingTreeCommand& command) {
  if (command.has_execute()) return true;
  if (!command.has_file_operation()) return false;
  const auto& op = command.file_operation();
  return op.has_write_file() || op.has_create_directory() || op.has_make_preview();
}

kest::Result<v1::WorkingTreeResult> operate(const fs::path& root, const fs::path& operations,
                                            const v1::WorkingTreeCommand& command, shell::Stop& stop) {
  const fs::path request_file = operations / (command.id() + ".request");
  const fs::path result_file = operations / (command.id() + ".result");
  if (!durable(command)) return run(root, operations, command, stop);
  const std::string request = blanked(command);
  auto stored = kest::files::read_bounded(request_file, 1u << 30);
  if (!stored) {
    if (stored.error().sys_errno() != ENOENT) return kest::fail(std::move(stored).error());
    TRY(make_private_folders(operations));
    TRY(record(request_file, request));
  } else if (*stored != request) {
    return code("OPERATION_CHANGED");
  } else {
    auto previous = kest::files::read_bounded(result_file, 1u << 30);
    if (!previous) return kest::fail(std::move(previous).error().context("OPERATION_OUTCOME_UNKNOWN"));
    auto decoded = TRY(compute::decode<v1::WorkingTreeResult>(*previous));
    decoded.set_attempt_epoch(command.attempt_epoch());
    return decoded;
  }
  auto result = TRY(run(root, operations, command, stop));
  TRY(record(result_file, compute::encode_to_string(result)));
  return result;
}

}  // namespace ksd::folder_runner
