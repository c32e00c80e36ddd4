/*
 * Sends removal, trim and inspect jobs to the drive file system as mount requests and reads the
 * answers back from the mailbox record. A job goes through exchange, which holds the drive's lock
 * while it clears the slot, asks and reads; journal and remove then turn the answer's status into
 * a result or an error. Removal refusals carry their own domain, so a caller can get the reason
 * back from the error and look up advice for it. The rest finds and ejects mounts and formats byte
 * counts for the messages.
 */
#include "native_mount.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <thread>

#include "base/files/file_lock.h"
#include "base/files/private.h"
#include "drive_configuration.h"
#include "drive_resource.h"
#include "host_error.h"
#include "mailbox.h"
#include "platform/mount/channel.h"

namespace kest_drive::host {
namespace {

using Record = DriveKeychain::Record;

// A status read from the record as a POSIX error: EIO for a number that is none.
kest::Error status_error(int32_t status) { return posix(status > 0 && status < 4096 ? status : EIO); }

// Only a count of 1 stays singular, so 0 gives "0 files".
std::string plural(uint64_t count, std::string_view word) {
  return std::to_string(count) + " " + std::string(word) + (count == 1 ? "" : "s");
}

// A number with at most `decimals` places, trailing zeros dropped.
std::string decimal(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  std::string out = text;
  // Zeros are dropped only behind a decimal point. Without this check "500", printed with 0
  // decimals, would shrink to "5".
  if (out.find('.') != std::string::npos) {
    while (out.back() == '0') out.pop_back();
    if (out.back() == '.') out.pop_back();
  }
  return out;
}

}  // namespace

std::string byte_count(uint64_t bytes) {
  const uint64_t top = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // Counts above the signed 64-bit maximum are shown as that maximum, "9.22 EB".
  if (bytes > top) bytes = top;
  if (bytes < 1000) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
  double value = static_cast<double>(bytes) / 1000.0;
  size_t unit = 0;
  // The limit is 999.5 and not 1000 because the value is rounded when printed. 999,499 bytes stay
  // "999 KB", while 999,500 bytes move on to 0.9995 MB and print as "1 MB" instead of "1000 KB".
  while (value >= 999.5 && unit + 1 < std::size(kUnits)) {
    value /= 1000.0;
    ++unit;
  }
  // KB gets no decimals, MB one and larger units two: 1,234,567 bytes print as "1.2 MB" and
  // 3,456,000,000 as "3.46 GB".
  const int decimals = unit == 0 ? 0 : unit == 1 ? 1 : 2;
  return decimal(value, decimals) + " " + kUnits[unit];
}

std::string size_text(uint64_t bytes) { return bytes == 0 ? std::string() : " (" + byte_count(bytes) + ")"; }

std::string enabling() { return "If the filesystem is missing, install KestFileSystem beside KestHost"; }

// The enum value doubles as the error code, which removal_reason reads back, so renumbering the
// enum changes the codes too. Count and bytes matter only for the first three reasons.
kest::Error removal_error(RemovalReason reason, uint64_t count, uint64_t bytes) {
  std::string text;
  switch (reason) {
    case RemovalReason::unpublished:
      text = count == 1 ? "1 change" + size_text(bytes) + " on the drive has not uploaded yet."
                        : std::to_string(count) + " changes" + size_text(bytes) + " on the drive have not uploaded yet.";
      break;
    case RemovalReason::recovery:
      text = "The drive keeps " + plural(count, "file") + size_text(bytes) + " saved for recovery, which never uploaded.";
      break;
    case RemovalReason::kept:
      text = "The drive keeps " + plural(count, "file") + size_text(bytes) +
             " on this Mac alone, as its rules ask, which removing it would delete.";
      break;
    case RemovalReason::unanswered:
      text = "The " + std::string(DriveType::title) + " did not respond";
      break;
    case RemovalReason::mounted:
      text = "The drive is still in use by a mount.";
      break;
    case RemovalReason::changed:
      text = "The files the drive keeps on this Mac alone changed since they were confirmed.";
      break;
  }
  return own(kRemovalDomain, static_cast<int>(reason), std::move(text));
}

// Has the same domain and code as the plain refusal, so removal_reason treats both alike, but
// keeps the cause in the text and beneath the error.
kest::Error unanswered(const kest::Error& underlying) {
  return own(kRemovalDomain, static_cast<int>(RemovalReason::unanswered),
             "The " + std::string(DriveType::title) + " did not respond: " + description(underlying), underlying);
}

std::optional<RemovalReason> removal_reason(const kest::Error& error) {
  if (!is(error, kRemovalDomain)) return std::nullopt;
  const int code = code_of(error);
  // The range check keeps the cast within the enum's values; it must grow with the enum.
  if (code < 1 || code > 6) return std::nullopt;
  return static_cast<RemovalReason>(code);
}

std::string advice(RemovalReason reason, const kest::encoding::Uuid& drive) {
  switch (reason) {
    case RemovalReason::unpublished: return "Mount it so they finish uploading, or add --force to delete them.";
    case RemovalReason::recovery: return "Add --force to delete them.";
    case RemovalReason::kept: return "Move them out of the drive, or add --force to delete them.";
    case RemovalReason::unanswered: return enabling() + ", then retry.";
    case RemovalReason::mounted: return "Eject it with --eject-network " + upper(drive) + ", then remove it.";
    case RemovalReason::changed: return "Inspect the drive again, and confirm what it keeps now.";
  }
  return "";
}

NativeMount::NativeMount(NativeMountOptions options) : options_(std::move(options)) {}

std::string NativeMount::resource(const kest::encoding::Uuid& drive) { return DriveResource::network(drive); }

kest::Result<std::optional<std::filesystem::path>> NativeMount::point(std::string_view url) {
  auto found = kest::platform::mount::find(url, DriveType::short_name);
  // A failure without an errno becomes EIO, so that a POSIX error never carries code 0, which
  // would read as success.
  if (!found) return kest::fail(posix(found.error().sys_errno() != 0 ? found.error().sys_errno() : EIO));
  return std::move(*found);
}

kest::Result<void> NativeMount::eject(std::string_view url, const std::filesystem::path& point) {
  auto done = kest::platform::mount::eject(url, point, kest::platform::mount::Unmount::normal, DriveType::short_name);
  if (!done) {
    const int err = done.error().sys_errno();
    return kest::fail(err == EINVAL || err == EBUSY ? posix(err) : posix(err != 0 ? err : EIO));
  }
  return {};
}

// Gives only the outcome of the sending. What the drive file system decided is in the mailbox
// record, which exchange reads.
std::optional<kest::Error> NativeMount::ask(const std::string& url) const {
  if (options_.ask) return options_.ask(url);
  kest::platform::mount::JournalRequest request;
  request.program = options_.program;
  request.url = url;
  request.timeout = options_.timeout;
  request.temp = options_.request_folder;
  auto sent = kest::platform::mount::ask(request);
  if (sent) return std::nullopt;
  return posix(sent.error().sys_errno() != 0 ? sent.error().sys_errno() : EIO);
}

kest::Result<DriveRemoval> NativeMount::exchange(const std::string& url, const kest::encoding::Uuid& drive) const {
  // Another host tool asking the same drive would share the one answer slot.
  if (!options_.lock_folder.empty()) {
    if (auto made = kest::files::ensure_private_directory(options_.lock_folder, kest::files::Parents::create); !made)
      return kest::fail(posix(made.error().sys_errno() != 0 ? made.error().sys_errno() : EACCES));
  }
  // Declared outside the block below so that the lock lives until the function returns, past the
  // last clearing of the slot.
  std::optional<kest::files::FileLock> lock;
  if (!options_.lock_folder.empty()) {
    auto taken = kest::files::FileLock::acquire(options_.lock_folder / (upper(drive) + ".lock"), options_.lock_wait);
    if (!taken) return kest::fail(posix(taken.error().sys_errno() != 0 ? taken.error().sys_errno() : EIO));
    lock.emplace(std::move(*taken));
  }
  // An answer left by an earlier request would otherwise be read as the answer to this one.
  TRY(delete_record(options_.keychain, Record::removal, drive));
  // The failure is kept and not returned at once: an answer in the record counts even when the
  // request itself reports an error. The failure is used only when the slot is still empty, with
  // EIO standing in when the request reported none.
  auto failure = ask(url);
  auto answer = TRY(read_record<DriveRemoval>(options_.keychain, Record::removal, drive));
  if (!answer) return kest::fail(unanswered(failure ? *failure : posix(EIO)));
  TRY(delete_record(options_.keychain, Record::removal, drive));
  return std::move(*answer);
}

kest::Result<DriveRemoval> NativeMount::journal(std::string_view job, const kest::encoding::Uuid& drive) const {
  DriveResource request{std::string(job), drive, ""};
  auto answer = TRY(exchange(request.url(), drive));
  // The drive did answer here, so its status is reported as a POSIX error and not as an unanswered
  // request.
  if (answer.status != 0) return kest::fail(status_error(answer.status));
  return answer;
}

kest::Result<void> NativeMount::remove(const kest::encoding::Uuid& drive, DriveRemovalForce force,
                                       const std::optional<std::string>& kept) const {
  // A kept identity must come with the force "kept" and with no other; either one alone is refused
  // before anything is sent.
  if ((force == DriveRemovalForce::kept) != kept.has_value()) return kest::fail(posix(EINVAL));
  if (kept && !kept_identity(*kept)) return kest::fail(posix(EINVAL));
  DriveResource request{force == DriveRemovalForce::none   ? "remove"
                        : force == DriveRemovalForce::kept ? "remove-kept"
                                                           : "remove-force",
                        drive, kept.value_or("")};
  const std::string url = request.url();
  DriveRemoval answer;
  for (int sent = 1;; ++sent) {
    answer = TRY(exchange(url, drive));
    // With an answer that stays EBUSY the requests go out at 1, 2 and 3 with two waits between
    // them, and the third answer is judged below. An exchange that fails outright is not repeated.
    if ((answer.status != EINPROGRESS && answer.status != EBUSY) || sent >= 3) break;
    if (options_.sleep)
      options_.sleep(std::chrono::seconds(1));
    else
      std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  switch (answer.status) {
    case 0: return {};
    case EBUSY: return kest::fail(removal_error(RemovalReason::mounted));
    case ENOTEMPTY:
      // Only one refusal is told, in the order unpublished, recovery, kept. With 2 changes and 1
      // recovery file the error speaks of the 2 changes; the recovery file shows up only once no
      // changes are left.
      if (answer.changes != 0) return kest::fail(removal_error(RemovalReason::unpublished, answer.changes, answer.bytes));
      if (answer.recovery_files != 0)
        return kest::fail(removal_error(RemovalReason::recovery, answer.recovery_files, answer.recovery_bytes));
      // Also the fallback when neither count above is set; kept numbers absent from the answer
      // count as 0.
      return kest::fail(removal_error(RemovalReason::kept, answer.kept_files.value_or(0), answer.kept_bytes.value_or(0)));
    case ESTALE: return kest::fail(removal_error(RemovalReason::changed));
    default: return kest::fail(status_error(answer.status));
  }
}

}  // namespace kest_drive::host
