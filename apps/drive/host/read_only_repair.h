// Read-only repair: the host's controller of a mounted drive's repair requests. The volume
// publishes in "repairRequests" what the kernel may still hold wrongly; the controller acts
// through the mount (an exclusive create makes the kernel look a name up, an unlink drops
// a stale name, a size announcement in "user.com.kest.refresh" then a truncate and an
// invalidating memory map renew a file's size and pages) and writes the ids it finished
// into "repairCompletion" with the list's epoch. Before it acts it proves that the mount
// point shows the drive that asked (verified_root). At most one controller a drive (the
// lease file). A State belongs to one thread; the root opener and the declined set are
// process-wide and thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "base/encoding/uuid.h"
#include "base/error/error.h"
#include "base/files/fd.h"
#include "bounded_open.h"
#include "drive_keychain.h"

namespace kest_drive::host {

// The user's data folder that stands for Application Support: $XDG_DATA_HOME when
// absolute, else ~/.local/share.
kest::Result<std::filesystem::path> data_folder();

// The extended attributes the repair reads and writes.
inline constexpr const char* kRepairEpochAttribute = "user.com.kest.repair-epoch";
inline constexpr const char* kRefreshAttribute = "user.com.kest.refresh";
// Lists of more requests are refused (E2BIG).
inline constexpr size_t kRepairRequestLimit = 64;

class ReadOnlyRepair {
 public:
  // The opener of every root open in this process.
  static BoundedOpen& root_open();
  // Whether the last root open of the mount point was refused (EPERM or EACCES).
  static bool declined(const std::string& point);
  // The root opened within 2 s: the refusal is `held` declined, a pending open `held`.
  static kest::Result<kest::files::Fd> open_root(const std::filesystem::path& point);
  // The error of a held (declined false) or refused (declined true) root open.
  static kest::Error held(bool declined);

  // "<data>/KestDriveMounts/<UUID>".
  static kest::Result<std::filesystem::path> mount_point(const kest::encoding::Uuid& drive);
  // Creates the mount point of a drive configured read-only (EROFS otherwise) and prints it.
  static kest::Result<void> prepare(const DriveKeychain& keychain, const kest::encoding::Uuid& drive);
  // Removes the mount point when it is empty and unused; quiet otherwise.
  static kest::Result<void> remove_mount_point(const kest::encoding::Uuid& drive);
  // The controller of a read-only drive at its mount point; returns only its failure.
  static kest::Result<void> run(const DriveKeychain& keychain, const kest::encoding::Uuid& drive);

  // The root of the mount point, proved to be the drive's FUSE mount of type "kest" from
  // its resource URL, mounted exactly there, read-only unless an epoch is given (and then
  // showing that epoch in its repair-epoch attribute). The caller owns the descriptor.
  static kest::Result<kest::files::Fd> verified_root(const DriveKeychain& keychain, const kest::encoding::Uuid& drive,
                                                     const std::filesystem::path& point,
                                                     const std::optional<kest::encoding::Uuid>& epoch);

  // The drive's repair lease: an exclusive flock on "<data>/Kest/FSKitRepair/<UUID>.lock".
  class Lease {
   public:
    static kest::Result<Lease> take(const kest::encoding::Uuid& drive);
    int fd() const { return fd_.get(); }

   private:
    explicit Lease(kest::files::Fd fd) : fd_(std::move(fd)) {}
    kest::files::Fd fd_;
  };

  struct State {
    kest::encoding::Uuid id;
    Lease lease;
    std::optional<kest::encoding::Uuid> epoch;
    std::set<kest::encoding::Uuid> completed;

    // One pass over the drive's published requests.
    kest::Result<void> step(const DriveKeychain& keychain, const std::filesystem::path& point);
  };
};

}  // namespace kest_drive::host
