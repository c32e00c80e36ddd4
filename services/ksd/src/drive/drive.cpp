/*
 * Opens the drive's state under a support folder and keeps its saved record in step with the copy
 * in memory. Opening takes an exclusive lock before it reads the record, so a second opener fails
 * before it can load or change anything. The same step fills in the tools used for mounting. A
 * separate backoff spaces out retries after failures, with the caller passing in the time.
 */
#include "drive/drive.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "base/encoding/uuid.h"
#include "daemon_update/files.h"
#include "drive/mount_table.h"

namespace ksd::drive {
namespace fs = std::filesystem;
namespace {

// A UUID in any of its usual forms: hyphenated, 32 digits, in braces, or as a URN.
bool is_uuid(std::string_view text) {
  if (text.size() > 9) {
    // The prefix matches in any letter case, and what follows it may still be in braces.
    std::string head(text.substr(0, 9));
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    if (head == "urn:uuid:") text.remove_prefix(9);
  }
  // Only the hyphenated form passes in braces: 38 characters leave 36, while 32 digits in braces
  // make 34 and are refused below.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  if (text.size() == 36) return kest::encoding::Uuid::parse(text).has_value();
  if (text.size() != 32) return false;
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

fs::path on_path(std::string_view name, const fs::path& fallback) {
  const char* path = std::getenv("PATH");
  if (!path) return fallback;
  std::stringstream folders(path);
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    if (folder.empty()) continue;
    fs::path candidate = fs::path(folder) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return fallback;
}

}  // namespace

// The mount program is looked for beside the running executable, the unmount program along PATH;
// each has a fixed path to fall back on.
Tools Tools::standard(fs::path host) {
  Tools tools;
  tools.host = std::move(host);
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  tools.mount = (ec ? fs::path("/usr/local/bin") : self.parent_path()) / "KestFileSystem";
  tools.umount = on_path("fusermount3", "/usr/bin/fusermount3");
  tools.mounted_at = [](std::string_view resource) { return drive::mounted_at(resource); };
  tools.mounted_on = [](const fs::path& path) { return drive::mounted_on(path); };
  return tools;
}

Instant Backoff::failed(Instant now) {
  // A zero delay doubles to zero and is raised to min, so the first failure waits min. With min 1
  // s and max 5 s, the waits run 1, 2, 4, 5, 5.
  delay = std::clamp(delay * 2, min, max);
  until = now + delay;
  return *until;
}

void Backoff::reset() {
  delay = std::chrono::nanoseconds(0);
  until.reset();
}

bool Backoff::ready(Instant now) const { return !until || *until <= now; }

kest::Result<Drive> Drive::open(const fs::path& support, fs::path host, fs::path point) {
  Drive drive;
  drive.folder = support / "drive";
  TRY(daemon_update::private_directory(drive.folder));

  // Close-on-exec, so that no tool or mount child ever holds the drive's lock.
  const fs::path lock_path = drive.folder / "owner.lock";
  drive.lock.reset(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!drive.lock) return kest::fail_errno("open " + lock_path.string());
  // Does not wait: a lock held elsewhere fails the open at once.
  if (::flock(drive.lock.get(), LOCK_EX | LOCK_NB) != 0)
    return kest::fail(kest::Error::from_errno("flock " + lock_path.string()).context(std::string(kAnotherOwner)));

  auto text = daemon_update::read_bounded(drive.folder / "drive.json", kRecordLimitBytes);
  if (text) {
    auto record = Record::parse(*text);
    if (!record) return kest::fail(std::move(record).error().context(std::string(kInvalidRecord)));
    // One malformed volume id refuses the whole record.
    for (const VolumeRecord& v : record->volumes)
      if (!is_uuid(v.id)) return kest::fail(std::string(kInvalidRecord));
    drive.record = std::move(*record);
  } else if (text.error().sys_errno() != ENOENT) {
    return kest::fail(std::move(text).error());
  }

  drive.tools = Tools::standard(std::move(host));
  drive.filesystem = support / "filesystem";
  drive.point = std::move(point);
  const char* guard = std::getenv("KEST_DELETE_GUARD");
  drive.guard = guard && std::string_view(guard) == "1";
  return drive;
}

kest::Result<> Drive::save(Record next) {
  // The file goes first: if writing fails, the record in memory stays as it was.
  TRY(daemon_update::atomic_json(folder / "drive.json", next.to_json()));
  record = std::move(next);
  return {};
}

}  // namespace ksd::drive
