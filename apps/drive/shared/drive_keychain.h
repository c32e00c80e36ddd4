// The mailbox between the drive file system and the host tool: up to six records a drive,
// each one JSON document in the private record store under the drive's UUID (upper case)
// and the service "<service prefix>.<record>". It knows the records' names and types and
// nothing of their meaning. Blocking file calls; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/encoding/uuid.h"
#include "base/error/error.h"
#include "base/json/json.h"
#include "drive_configuration.h"

namespace kest_drive {

// The access group both programs share (a build setting).
#ifndef KEST_DRIVE_KEYCHAIN_GROUP
#define KEST_DRIVE_KEYCHAIN_GROUP "local.com.kest.desktop.drive"
#endif
inline constexpr std::string_view kKeychainGroup = KEST_DRIVE_KEYCHAIN_GROUP;

class DriveKeychain {
 public:
  enum class Record { network, repair_requests, repair_completion, mount_status, removal, delete_decisions };
  // "network", "repairRequests", "repairCompletion", "mountStatus", "removal", "deleteDecisions".
  static std::string_view suffix(Record record);

  // The mailbox of `group` under the store folder `root` (by default the user's).
  explicit DriveKeychain(std::string group = std::string(kKeychainGroup), std::filesystem::path root = {});

  // The record's JSON text, or nothing; E2BIG over the record limit, EACCES for a record
  // or folder that is not private (ELOOP or ENOTDIR for a link), EACCES for an unset group.
  kest::Result<std::optional<std::string>> read_text(Record record, const kest::encoding::Uuid& drive) const;
  // Stores JSON text (E2BIG over the record limit: the old record stays).
  kest::Result<void> save_text(Record record, const kest::encoding::Uuid& drive, std::string_view text) const;
  // Deletes a record; a missing one counts as deleted.
  kest::Result<void> remove(Record record, const kest::encoding::Uuid& drive) const;
  // Deletes all six records in order, stopping at the first failure.
  kest::Result<void> remove_all(const kest::encoding::Uuid& drive) const;

  // The decoded record (T has from_json and to_json), unknown keys ignored and null read
  // as absent.
  template <class T>
  kest::Result<std::optional<T>> read(Record record, const kest::encoding::Uuid& drive) const {
    auto text = TRY(read_text(record, drive));
    if (!text) return std::optional<T>();
    auto value = TRY(kest::json::parse(*text));
    return std::optional<T>(TRY(T::from_json(value)));
  }
  template <class T>
  kest::Result<void> save(const T& value, Record record, const kest::encoding::Uuid& drive) const {
    auto text = TRY(kest::json::dump(value.to_json()));
    return save_text(record, drive, text);
  }

  // The drive's configuration as a mount uses it: none stored is EACCES, an invalid one EINVAL.
  kest::Result<DriveConfiguration> configuration(const kest::encoding::Uuid& drive) const;

  // The service prefix: the group after its first dot.
  std::string prefix() const;

 private:
  std::string group_;
  std::filesystem::path root_;
};

}  // namespace kest_drive
