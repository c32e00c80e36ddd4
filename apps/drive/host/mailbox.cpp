/*
 * Wraps the removal of keychain records so that each failure leaves as the tool's own mailbox
 * error. The other sources read, save and clear their records through the same mapping in
 * mailbox_error.
 */
#include "mailbox.h"

#include <cerrno>

namespace kest_drive::host {

kest::Error mailbox_error(const kest::Error& error, DriveKeychain::Record record) {
  const int err = error.sys_errno();
  if (err == E2BIG || err == EACCES) return posix(err);
  if (err != 0) return own(kMailboxDomain, err, "Drive mailbox access failed (" + std::to_string(err) + ").");
  // Reached only with errno 0, which is taken as a record that was found but did not decode.
  return own(kMailboxDomain, 0, "The drive record \"" + std::string(DriveKeychain::suffix(record)) + "\" is unreadable.");
}

kest::Result<void> delete_record(const DriveKeychain& keychain, DriveKeychain::Record record,
                                 const kest::encoding::Uuid& drive) {
  auto removed = keychain.remove(record, drive);
  if (!removed) return kest::fail(mailbox_error(removed.error(), record));
  return {};
}

kest::Result<void> delete_records(const DriveKeychain& keychain, const kest::encoding::Uuid& drive) {
  using R = DriveKeychain::Record;
  // A failure leaves the records after it in place, while those before it are already gone.
  for (R record : {R::network, R::repair_requests, R::repair_completion, R::mount_status, R::removal,
                   R::delete_decisions})
    TRY(delete_record(keychain, record, drive));
  return {};
}

}  // namespace kest_drive::host
