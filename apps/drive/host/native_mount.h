// The host tool's side of the mount channel: where a drive is mounted (the mount table),
// its eject (fusermount3), and the journal jobs (trim, inspect, remove) sent as mount
// requests that mount nothing and answered by the drive file system in the mailbox record
// "removal". One request per drive at a time across processes: a private lock file of the
// drive is held around clearing the answer slot, the request, the read and the clearing
// after it. Also the refusals of a removal (DriveRemovalError) with their texts.
// Blocking; one caller at a time per object.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/encoding/uuid.h"
#include "base/error/error.h"
#include "drive_keychain.h"
#include "drive_records.h"

namespace kest_drive::host {

// Why a drive is not removed, in the order of the error's codes (1 to 6).
enum class RemovalReason { unpublished = 1, recovery, kept, unanswered, mounted, changed };

// The removal refusal (domain kRemovalDomain, code the reason's number) with its text;
// `unanswered` carries the request's failure beneath it.
kest::Error removal_error(RemovalReason reason, uint64_t count = 0, uint64_t bytes = 0);
kest::Error unanswered(const kest::Error& underlying);
std::optional<RemovalReason> removal_reason(const kest::Error& error);
// What the user can do about a refusal.
std::string advice(RemovalReason reason, const kest::encoding::Uuid& drive);
// "" for 0 bytes, else " (" and the byte count in decimal units and ")".
std::string size_text(uint64_t bytes);
// The byte count in decimal units: "1 byte", "999 bytes", "12 KB", "1.2 MB", "3.46 GB".
std::string byte_count(uint64_t bytes);
// What to do when the drive file system does not answer.
std::string enabling();

struct NativeMountOptions {
  DriveKeychain keychain;
  // The drive file system, an absolute path (KestFileSystem beside KestHost).
  std::filesystem::path program;
  // Where the request folders "ksfs-request-<UUID>" are made.
  std::filesystem::path request_folder;
  // The private folder of the per-drive request locks.
  std::filesystem::path lock_folder;
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  // How long another process's request on the same drive is waited for.
  std::chrono::milliseconds lock_wait = std::chrono::seconds(150);
  // Sends one request; empty: the mount channel with the fields above.
  std::function<std::optional<kest::Error>(const std::string& url)> ask;
  // Waits between removal requests; empty: sleeps.
  std::function<void(std::chrono::milliseconds)> sleep;
};

class NativeMount {
 public:
  explicit NativeMount(NativeMountOptions options);

  // "kest-drive://network/<UUID>".
  static std::string resource(const kest::encoding::Uuid& drive);
  // The mount point of the drive's first mount of type "kest", or nothing.
  static kest::Result<std::optional<std::filesystem::path>> point(std::string_view url);
  // EINVAL when the drive is not mounted at `point`; EBUSY when fusermount3 refuses or
  // the drive is still mounted there afterwards.
  static kest::Result<void> eject(std::string_view url, const std::filesystem::path& point);

  // One request: its failure, or nothing.
  std::optional<kest::Error> ask(const std::string& url) const;
  // "trim" or "inspect": the answer of a status 0, else the POSIX error of the status.
  kest::Result<DriveRemoval> journal(std::string_view job, const kest::encoding::Uuid& drive) const;
  // The removal of the drive's journal, asked again (1 s apart, 3 requests at most) while
  // the answer is "in progress" or "busy"; refusals are DriveRemovalErrors.
  kest::Result<void> remove(const kest::encoding::Uuid& drive, DriveRemovalForce force,
                            const std::optional<std::string>& kept) const;

 private:
  // Clear, request, read, clear under the drive's request lock.
  kest::Result<DriveRemoval> exchange(const std::string& url, const kest::encoding::Uuid& drive) const;

  NativeMountOptions options_;
};

}  // namespace kest_drive::host
