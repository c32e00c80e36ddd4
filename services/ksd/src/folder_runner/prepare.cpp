/*
 * Finds the folder of a repository's Space on the drive and stores it as the tree's record.
 * prepare checks the request, saves the earlier record in memory and calls place until it gives a
 * folder, a reason that waiting cannot cure, or the deadline passes. Between attempts it raises
 * the shared ASK flag and sleeps on the shared SHOWN view. The earlier record must be read before
 * place runs, because place may overwrite or unlink it.
 */
#include "folder_runner/prepare.h"

#include <sys/stat.h>

#include <functional>

#include "base/async/race.h"
#include "base/async/runtime.h"
#include "base/async/timer.h"
#include "base/files/read.h"
#include "folder_runner/durable.h"
#include "folder_runner/kept_root.h"
#include "log/line.h"

namespace ksd::folder_runner {

namespace fs = std::filesystem;

std::variant<fs::path, drive::Absent> place(const fs::path& state_folder, const std::string& tree_id,
                                            const std::string& repository_id) {
  auto found = drive::folder(repository_id);
  if (std::holds_alternative<drive::Absent>(found)) return found;
  const fs::path folder = std::get<fs::path>(found);
  // An unchanged record is left alone, so repeated preparations write nothing.
  if (on_drive(state_folder, tree_id) == folder) return folder;
  const fs::path tree_folder = state(state_folder, tree_id);
  // Both steps that can fail share one Result, so either failure becomes an Absent of kind 2,
  // which prepare does not retry.
  auto recorded = [&]() -> kest::Result<void> {
    TRY(make_private_folders(tree_folder));
    return record(tree_folder / "drive", folder.native());
  }();
  if (!recorded) return drive::Absent{2, recorded.error().chain()};
  // The Space may have moved during the write. The record is then withdrawn, and kind 1 sends
  // prepare back to waiting.
  auto again = drive::folder(repository_id);
  if (!std::holds_alternative<fs::path>(again) || std::get<fs::path>(again) != folder) {
    (void)::unlink((tree_folder / "drive").c_str());
    return drive::Absent{1, "the drive is changing its Spaces"};
  }
  return folder;
}

kest::async::Task<kest::Result<fs::path>> prepare(Runners&, fs::path state_folder, std::string tree_id,
                                                  v1::KsfsPrepare request) {
  if (auto checked = parse_uuid(tree_id); !checked) co_return kest::fail(std::move(checked).error());
  if (request.workspace_id().empty() || request.repository_id().empty() || request.api_origin().empty() ||
      request.token().find('\n') != std::string::npos)
    co_return kest::fail(kest::Error::with_code("INVALID_KSFS_PREPARE"));
  const fs::path tree_folder = state(state_folder, tree_id);
  // An entry of any type named state refuses the preparation, even a dangling link, since lstat
  // does not follow it.
  struct stat st {};
  if (::lstat((tree_folder / "state").c_str(), &st) == 0)
    co_return kest::fail(kest::Error::with_code("LOCAL_FOLDER_RECOVERY_REQUIRED"));
  // Stays empty only when no record exists. Any other read error stops here, before a record that
  // could not be saved is overwritten.
  std::optional<std::string> previous;
  if (auto read = kest::files::read_bounded(tree_folder / "drive", 65536)) {
    previous = std::move(*read);
  } else if (read.error().sys_errno() != ENOENT) {
    co_return kest::fail(std::move(read).error());
  }
  auto& clock = kest::async::current_clock();
  const auto deadline = clock.now() + kPrepareWait;
  std::variant<fs::path, drive::Absent> placed;
  for (;;) {
    placed = place(state_folder, tree_id, request.repository_id());
    auto* absent = std::get_if<drive::Absent>(&placed);
    if (!absent || absent->kind != 1 || clock.now() >= deadline) break;
    // Ask the drive for the Space and wait for its view to change. Only the drive's pass
    // lowers the flag, once it asked the gateway: a request raised here is never lost to
    // another preparation that stopped waiting.
    auto& shown = drive::SHOWN();
    drive::ASK.store(true, std::memory_order_release);
    for (;;) {
      // Read before the lookup, so a change landing between the two is not mistaken for one
      // already seen.
      const uint64_t seen = shown.version();
      auto now_found = drive::folder(request.repository_id());
      auto* still = std::get_if<drive::Absent>(&now_found);
      if (!still || still->kind != 1) break;
      const auto left = deadline - clock.now();
      if (left <= std::chrono::nanoseconds(0)) break;
      auto changed = co_await kest::async::with_timeout(left, shown.changed(seen));
      if (!changed) {
        if (kest::async::is_cancelled(changed.error())) co_return kest::fail(std::move(changed).error());
        // After a timeout the outer loop tries place once more, then leaves on the deadline.
        break;
      }
    }
  }
  if (auto* folder = std::get_if<fs::path>(&placed)) {
    const fs::path made = *folder / ".tmp";
    // A missing .tmp is only logged; the preparation still succeeds.
    std::function<int()> job = [made] {
      if (::mkdir(made.c_str(), 0777) != 0 && errno != EEXIST)
        log::line("No .tmp made in ", made.parent_path().string(), ": ", std::strerror(errno));
      return 0;
    };
    (void)co_await kest::async::Runtime::current()->blocking(std::move(job));
    co_return *folder;
  }
  const drive::Absent absent = std::get<drive::Absent>(placed);
  // If putting the record back fails, that error is returned instead of the drive's reason.
  if (previous)
    if (auto restored = record(tree_folder / "drive", *previous); !restored)
      co_return kest::fail(std::move(restored).error());
  kest::Error failure(absent.message);
  co_return kest::fail(std::move(failure).context(absent.kind == 0 ? "DRIVE_OFF" : "DRIVE_UNAVAILABLE"));
}

}  // namespace ksd::folder_runner
