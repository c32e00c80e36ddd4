/*
 * Takes one volume from its record to a live mount, or to a state word and a message the user can
 * act on. `Drive::mount` sets the next retry, checks the mount point, takes the permit and spawns
 * `run_to_end`, whose run comes back through a one-slot channel. `mount_outcome` then sorts that
 * run, and `extension` gives a second opinion when the file system seems to be missing. A sorted
 * failure is stored on the volume and returned as success; an error returned before the sorting
 * means the attempt reached no outcome.
 */
#include "drive/mounting.h"

#include <stdlib.h>
#include <unistd.h>

#include <memory>

#include "base/async/channel.h"
#include "base/async/race.h"
#include "base/async/runtime.h"
#include "base/async/timer.h"
#include "base/encoding/uuid.h"
#include "drive/drive.h"
#include "drive/mount_table.h"
#include "log/line.h"

namespace ksd::drive {
namespace fs = std::filesystem;
using kest::Result;
using kest::async::Task;

namespace {

// The mount tool has no limit of its own once started: it runs until it ends.
constexpr std::chrono::hours kToTheEnd{24 * 365};

constexpr std::string_view kProduct = "Kest";

std::string text_of(OutcomeKind kind, const Outcome& outcome) {
  const std::string k(kProduct);
  switch (kind) {
    case OutcomeKind::disabled:
      return "Turn on " + k +
             " filesystem in System Settings \u2192 General \u2192 Login Items & Extensions \u2192 File System "
             "Extensions; if it already shows on, turn it off and on again. " +
             k + " mounts the drive within 30 seconds after.";
    case OutcomeKind::missing:
      return "macOS isn\u2019t offering the " + k + " filesystem extension, so the drive can\u2019t mount. Check that " +
             k + " is in Applications and that " + k +
             " filesystem is on in System Settings \u2192 General \u2192 Login Items & Extensions \u2192 File System "
             "Extensions. " +
             k + " tries again every 30 seconds.";
    case OutcomeKind::unavailable:
      return "macOS couldn\u2019t mount the drive. Restart this Mac to bring it back; changes that haven\u2019t uploaded "
             "stay on this Mac until then.";
    case OutcomeKind::update_required:
      return "Update " + k + " to mount the drive. Changes it hasn\u2019t uploaded yet stay on this Mac until then.";
    case OutcomeKind::failed:
      return "The drive could not mount: " + outcome.detail;
    case OutcomeKind::success:
      break;
  }
  // Only `success` gets here, and `Drive::mount` returns before asking for its text.
  return {};
}

// `update_required` and `failed` share the word "unavailable"; an update is told apart by the
// volume's `update` flag, not by its state.
std::string_view word_of(OutcomeKind kind) {
  switch (kind) {
    case OutcomeKind::disabled: return "needs_enable";
    case OutcomeKind::missing: return "extension_missing";
    default: return "unavailable";
  }
}

}  // namespace

kest::async::Semaphore& MOUNTING() {
  static kest::async::Semaphore mounting(1);
  return mounting;
}

std::string probe_resource() { return "kest-drive://probe/" + kest::encoding::Uuid::random().to_string(); }

// Everything comes in by value because this coroutine can outlive the `Drive::mount` that spawned
// it.
Task<Result<Run>> run_to_end(Tools tools, std::string url, fs::path point, kest::async::Permit permit) {
  auto run = co_await drive::mount(std::move(tools), std::move(url), std::move(point), kToTheEnd);
  // Released before the run is handed on, so a drive that receives the run finds the permit free
  // again.
  permit.release();
  co_return run;
}

Task<OutcomeKind> extension(Tools tools) {
  std::string folder = (fs::temp_directory_path() / "ksd-drive-probe-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in `folder` itself. Without a folder there is
  // nothing to probe on, so the first finding stands.
  if (!::mkdtemp(folder.data())) co_return OutcomeKind::missing;
  OutcomeKind kind = OutcomeKind::missing;
  auto probe = co_await command_for(mount_command(tools, probe_resource(), folder), std::nullopt, tools.answer);
  if (probe) {
    const Outcome o = mount_outcome(*probe);
    if (o.kind == OutcomeKind::success) {
      if (co_await command(unmount_command(tools, folder), std::nullopt)) kind = OutcomeKind::unavailable;
    } else if (o.kind == OutcomeKind::unavailable || o.kind == OutcomeKind::update_required ||
               (o.kind == OutcomeKind::failed && o.detail.find("Loading resource:") != std::string::npos)) {
      // A detail such as "Loading resource: the drive is not configured" shows that the file
      // system ran, while "signal: 9" shows nothing and leaves `missing`.
      kind = OutcomeKind::unavailable;
    }
  }
  // Only an empty folder is removed: a probe that stayed mounted keeps it.
  (void)::rmdir(folder.c_str());
  co_return kind;
}

Task<Result<>> Drive::mount(size_t index, VolumeRecord entry) {
  auto& clock = kest::async::current_clock();
  Volume& volume = volumes.at(index);
  if (followers.releasing(entry.id)) {
    volume.unmounted(clock.now() + std::chrono::seconds(4));
    co_return Result<>{};
  }
  // Set before anything can fail, so each early return below already has its next attempt. The
  // time counts from the start: after a full 120 s wait for the tool, the retry is 90 s overdue.
  volume.unmounted(clock.now() + std::chrono::seconds(30));
  // Only ~/Kest itself or one folder directly in it is the drive's to mount on.
  const fs::path at = volume.point.lexically_normal();
  // The comparison is on normalized text, without touching the disk: ~/Kest/Design passes,
  // ~/Kest/a/b fails because its parent is ~/Kest/a.
  if (at != point.lexically_normal() &&
      (at.parent_path() != point.lexically_normal() || !safe_folder_name(at.filename().string())))
    co_return kest::fail("the drive does not mount at " + volume.point.string() + ", outside " + point.string());

  auto free = usable(volume.point);
  if (!free) co_return kest::fail(std::move(free).error());
  if (!*free) {
    volume.set("blocked", tilde(volume.point) +
                              " already has files in it, so Kest can\u2019t mount its drive there. Move them elsewhere; "
                              "Kest tries again every 30 seconds.");
    co_return Result<>{};
  }
  // Never waits for the permit: while another tool runs, the volume keeps its state and its turn
  // comes with the retry set above.
  auto permit = MOUNTING().try_acquire();
  if (!permit) co_return Result<>{};

  // The tool runs on a task of its own that keeps the permit until the tool has ended;
  // the drive waits for it within the deadline only.
  auto* runtime = kest::async::Runtime::current();
  if (!runtime) co_return kest::fail("the drive mounts only on its runtime");
  // One slot lets the tool's task leave its result without a reader, and shared ownership keeps
  // the channel alive after the drive has given up.
  auto done = std::make_shared<kest::async::Channel<Result<Run>>>(1);
  // Captures nothing on purpose: the closure dies with this call, while parameters live in the
  // coroutine's own frame.
  auto owner = [](std::shared_ptr<kest::async::Channel<Result<Run>>> out, Task<Result<Run>> run) -> Task<> {
    auto result = co_await std::move(run);
    (void)out->try_send(std::move(result));
  };
  runtime->spawn(owner(done, run_to_end(tools, entry.resource(), volume.point, std::move(*permit))));
  auto waited = co_await kest::async::with_timeout(tools.deadline, done->recv());
  if (!waited) {
    if (kest::async::is_timed_out(waited.error()))
      co_return kest::fail(kest::Error(std::string(kDeadlineElapsed)).set_errno(ETIMEDOUT));
    co_return kest::fail(std::move(waited).error());
  }
  // Three layers are opened in turn: the wait itself, a channel that ended without a value, and
  // the tool's own result.
  if (!*waited) co_return kest::fail("the mount tool's run was lost");
  Result<Run> run = std::move(**waited);
  if (!run) co_return kest::fail(std::move(run).error());

  Outcome outcome = mount_outcome(*run, token.value_or(""));
  // Only the kind is replaced. `extension` answers `missing` or `unavailable`, and neither text
  // uses the detail of the first run.
  if (outcome.kind == OutcomeKind::missing) outcome.kind = co_await extension(tools);
  // `volumes` may not move while the drive waits: the same task owns it.
  Volume& v = volumes.at(index);
  // Assigned on each outcome, so a later failure of another kind, or a success, clears an earlier
  // update request.
  v.update = outcome.kind == OutcomeKind::update_required;
  if (outcome.kind == OutcomeKind::success) {
    log::line("Kest drive mounted at ", v.point.string());
    co_return live(index, entry.id);
  }
  v.set(word_of(outcome.kind), text_of(outcome.kind, outcome));
  co_return Result<>{};
}

}  // namespace ksd::drive
