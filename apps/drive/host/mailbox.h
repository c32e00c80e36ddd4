// The host tool's use of the drive mailbox: the records read, saved and deleted with their
// failures turned into the tool's own mailbox error. A record that does not decode is told
// by a fixed text that names the record, never by the JSON reader's words, which could
// quote what the record holds (a token). Blocking file calls; any thread.
#pragma once

#include <optional>

#include "base/encoding/uuid.h"
#include "base/error/error.h"
#include "drive_keychain.h"
#include "host_error.h"

namespace kest_drive::host {

// The mailbox failure of `record`: E2BIG and EACCES stay POSIX errors; another errno is
// "Drive mailbox access failed (<errno>)." with that code; a record that does not decode
// is "The drive record \"<record>\" is unreadable." with code 0.
kest::Error mailbox_error(const kest::Error& error, DriveKeychain::Record record);

template <class T>
kest::Result<std::optional<T>> read_record(const DriveKeychain& keychain, DriveKeychain::Record record,
                                           const kest::encoding::Uuid& drive) {
  auto read = keychain.read<T>(record, drive);
  if (!read) return kest::fail(mailbox_error(read.error(), record));
  return std::move(*read);
}

template <class T>
kest::Result<void> save_record(const DriveKeychain& keychain, const T& value, DriveKeychain::Record record,
                               const kest::encoding::Uuid& drive) {
  auto saved = keychain.save(value, record, drive);
  if (!saved) return kest::fail(mailbox_error(saved.error(), record));
  return {};
}

kest::Result<void> delete_record(const DriveKeychain& keychain, DriveKeychain::Record record,
                                 const kest::encoding::Uuid& drive);
// Deletes the drive's six records in order, stopping at the first failure.
kest::Result<void> delete_records(const DriveKeychain& keychain, const kest::encoding::Uuid& drive);

}  // namespace kest_drive::host
