/*
 * Maps a record and a drive to one entry of the private record store and moves its text in and
 * out. Each text operation opens the store afresh from the group and root, then names the entry by
 * the prefix, a dot and the record's suffix, with the upper-case UUID as account. Nothing is
 * cached here between calls. The typed templates in the header and configuration() build on
 * read_text() and save_text().
 */
#include "drive_keychain.h"

#include <cerrno>

#include "drive_resource.h"
#include "platform/keychain/store.h"

namespace kest_drive {
namespace {

using kest::platform::keychain::Store;

// The records remove_all() deletes, in this order. A new enumerator needs an entry here too, or
// its record stays behind when the drive is removed.
constexpr DriveKeychain::Record kRecords[] = {
    DriveKeychain::Record::network,      DriveKeychain::Record::repair_requests,
    DriveKeychain::Record::repair_completion, DriveKeychain::Record::mount_status,
    DriveKeychain::Record::removal,      DriveKeychain::Record::delete_decisions,
};

}  // namespace

std::string_view DriveKeychain::suffix(Record record) {
  switch (record) {
    case Record::network: return "network";
    case Record::repair_requests: return "repairRequests";
    case Record::repair_completion: return "repairCompletion";
    case Record::mount_status: return "mountStatus";
    case Record::removal: return "removal";
    case Record::delete_decisions: return "deleteDecisions";
  }
  return "";
}

DriveKeychain::DriveKeychain(std::string group, std::filesystem::path root)
    : group_(std::move(group)), root_(std::move(root)) {}

std::string DriveKeychain::prefix() const {
  // The default group "local.com.kest.desktop.drive" gives "com.kest.desktop.drive"; a group
  // without a dot gives an empty prefix.
  auto dot = group_.find('.');
  return dot == std::string::npos ? std::string() : group_.substr(dot + 1);
}

namespace {
kest::Result<Store> store_of(const std::string& group, const std::filesystem::path& root) {
  if (root.empty()) return Store::open(group);
  return Store::open(group, root);
}
}  // namespace

kest::Result<std::optional<std::string>> DriveKeychain::read_text(Record record, const kest::encoding::Uuid& drive) const {
  auto store = TRY(store_of(group_, root_));
  return store.read(prefix() + "." + std::string(suffix(record)), upper(drive));
}

kest::Result<void> DriveKeychain::save_text(Record record, const kest::encoding::Uuid& drive, std::string_view text) const {
  auto store = TRY(store_of(group_, root_));
  return store.save(prefix() + "." + std::string(suffix(record)), upper(drive), text);
}

kest::Result<void> DriveKeychain::remove(Record record, const kest::encoding::Uuid& drive) const {
  auto store = TRY(store_of(group_, root_));
  return store.remove(prefix() + "." + std::string(suffix(record)), upper(drive));
}

kest::Result<void> DriveKeychain::remove_all(const kest::encoding::Uuid& drive) const {
  // A failure leaves the later records in place. A repeated call starts from the first again,
  // which works because a missing record counts as deleted.
  for (Record record : kRecords) TRY(remove(record, drive));
  return {};
}

kest::Result<DriveConfiguration> DriveKeychain::configuration(const kest::encoding::Uuid& drive) const {
  auto stored = TRY(read<DriveConfiguration>(Record::network, drive));
  if (!stored) return kest::fail(kest::Error::from_errno("no configuration for drive " + upper(drive), EACCES));
  // read() only decodes, so the values are checked here before a mount gets them.
  TRY(stored->validate());
  return std::move(*stored);
}

}  // namespace kest_drive
