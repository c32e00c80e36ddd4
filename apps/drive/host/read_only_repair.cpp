/*
 * Runs the loop that carries out a mounted drive's repair requests, and holds the checks and the
 * lease that guard it. run proves the mount, takes the lease and then calls step about every 100
 * ms; step reads the published list, proves the root again for each open request, hands that
 * descriptor to carry_out and records the finished ids. The epoch ties a list, its completions and
 * the mounted volume together. Root opens go through one process-wide opener with a time limit,
 * and refused mount points are remembered in a set under a mutex. Mount point creation and removal
 * are here too.
 */
#include "read_only_repair.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <thread>

#include "drive_configuration.h"
#include "drive_repair.h"
#include "drive_resource.h"
#include "file_system_commands.h"
#include "host_error.h"
#include "mailbox.h"
#include "platform/mount/mountinfo.h"

#ifndef FUSE_SUPER_MAGIC
// Stands in where the system header does not define the constant; verified_root compares the file
// system type with it.
#define FUSE_SUPER_MAGIC 0x65735546
#endif

namespace kest_drive::host {
namespace {

using kest::encoding::Uuid;
using kest::files::Fd;
using Record = DriveKeychain::Record;

// The text in held names this limit as "2 s", so the two must change together.
constexpr auto kRootLimit = std::chrono::seconds(2);

// Allocated once and never destroyed, like the set below, so threads still running at process exit
// can use both.
std::mutex& declined_lock() {
  static auto* lock = new std::mutex;
  return *lock;
}
std::set<std::string>& declined_points() {
  static auto* points = new std::set<std::string>;
  return *points;
}

// The default argument is evaluated at the call, so it picks up errno as the failed call left it;
// no other call may come between. An errno of 0 becomes EIO.
kest::unexpected<kest::Error> errno_error(int err = errno) { return kest::fail(posix(err != 0 ? err : EIO)); }

// Only the exact value "1" switches this on; verified_root then lets the drive's configuration
// stand for a mount flag that is not read-only.
bool legacy() {
  const char* value = std::getenv("KEST_FSKIT_LEGACY");
  return value != nullptr && std::string_view(value) == "1";
}

// 0 or the errno of a refresh call, judged: true done, false refused by the volume.
kest::Result<bool> refreshed(int result) {
  // Must be called directly on the result of the system call, since it reads errno. The listed
  // errors are an answer from the volume, not a failure of the controller, so they do not end run.
  if (result == 0) return true;
  const int err = errno;
  if (err == EPERM || err == ENOENT || err == EACCES || err == EBUSY || err == EAGAIN) return false;
  return errno_error(err);
}

// The size announcement in the item's folder; false when the volume did not take it.
kest::Result<bool> announce(const DriveRepairRequest& request, int folder) {
  const std::string text = request.announced().value_or("");
  // Flags 0 create the attribute or replace it, so an announcement can be repeated.
  if (::fsetxattr(folder, kRefreshAttribute, text.data(), text.size(), 0) == 0) return true;
  const int err = errno;
  if (err == EPERM || err == ENOENT || err == EACCES || err == EBUSY || err == ESTALE) return false;
  return errno_error(err);
}

// Carries out one request below the verified root; true when it is done.
kest::Result<bool> carry_out(const DriveRepairRequest& request, Fd root) {
  struct stat root_stat {};
  if (::fstat(root.get(), &root_stat) != 0) return errno_error(EIO);
  Fd current = std::move(root);
  // Opens each component but the last, which is the name acted on: for a/b/c it opens a, then b,
  // and leaves c. With a single component the folder is the root itself.
  for (size_t i = 0; i + 1 < request.components.size(); ++i) {
    // Going one component at a time with O_NOFOLLOW keeps a symbolic link at any level from
    // leading the walk elsewhere; a single open of the joined path would guard only its last part.
    Fd next(::openat(current.get(), request.components[i].c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
    if (!next) {
      if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return true;  // the path is gone
      return errno_error();
    }
    current = std::move(next);
    // The walk must not leave the drive's file system.
    struct stat st {};
    // A different device number means that something else is mounted below the root, so the
    // request is refused with EROFS.
    if (::fstat(current.get(), &st) != 0 || st.st_dev != root_stat.st_dev) return errno_error(EROFS);
  }
  struct stat folder_stat {};
  if (::fstat(current.get(), &folder_stat) != 0) return errno_error(EIO);
  if (folder_stat.st_ino != request.parent_id) return true;  // not the folder the volume meant
  const std::string& name = request.components.back();
  const int folder = current.get();

  if (!request.refresh) {
    // The create makes the kernel look the name up; it must never succeed.
    Fd made(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (made) {
      // Not left in the user's drive to upload: unlinked while the name is still the
      // file just made.
      struct stat ours {}, named {};
      if (::fstat(made.get(), &ours) == 0 && ::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
          ours.st_dev == named.st_dev && ours.st_ino == named.st_ino)
        (void)::unlinkat(folder, name.c_str(), 0);
      return errno_error(EROFS);
    }
    const int err = errno;
    // These errors all come back after the name was looked up, which is the whole purpose, so the
    // request counts as done.
    if (err == ENOENT || err == EACCES || err == EEXIST || err == EROFS || err == EAGAIN) return true;
    return errno_error(err);
  }
  if (std::holds_alternative<DriveRepairRequest::Name>(*request.refresh)) {
    int result = ::unlinkat(folder, name.c_str(), 0);
    // A folder: Linux answers EISDIR where others answer EPERM.
    if (result != 0 && (errno == EPERM || errno == EISDIR)) result = ::unlinkat(folder, name.c_str(), AT_REMOVEDIR);
    // The returned bool is dropped on purpose: a refusal by the volume also completes the request,
    // and only an unexpected errno leaves through TRY.
    TRY(refreshed(result));
    return true;
  }
  const auto& size = std::get<DriveRepairRequest::Size>(*request.refresh);
  // When the volume does not take the announcement, the request ends as done and the truncate is
  // never sent, as the volume would not know it for a refresh.
  if (!TRY(announce(request, folder))) return true;
  Fd file(::openat(folder, name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!file) {
    const int err = errno;
    if (err == EPERM || err == ENOENT || err == EACCES || err == EISDIR || err == ELOOP) return true;
    return errno_error(err);
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return errno_error(EIO);
  // The name may by now belong to another file, and truncating that one would change the wrong
  // data.
  if (st.st_ino != size.file) return true;
  if (!TRY(refreshed(::ftruncate(file.get(), static_cast<off_t>(size.size))))) return true;
  // Read again because the mapping must cover the length the file has now, which need not be the
  // requested one.
  if (::fstat(file.get(), &st) != 0) return errno_error(EIO);
  // An empty file has no pages to drop, and mmap refuses a length of 0.
  if (st.st_size >= 1) {
    const auto length = static_cast<size_t>(st.st_size);
    void* mapped = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, file.get(), 0);
    if (mapped == MAP_FAILED) return errno_error();
    (void)::msync(mapped, length, MS_INVALIDATE);
    ::munmap(mapped, length);
  }
  return true;
}

// Makes one level only, so the parent has to exist; that is why Lease::take makes "Kest" before
// "FSKitRepair".
kest::Result<void> make_folder(const std::filesystem::path& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return errno_error();
  return {};
}

}  // namespace

kest::Result<std::filesystem::path> data_folder() {
  std::filesystem::path data;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  // A relative value is passed over, since the folder would then depend on the working directory.
  // ENOENT if HOME is no absolute path either.
  if (xdg != nullptr && xdg[0] == '/') data = xdg;
  else if (home != nullptr && home[0] == '/') data = std::filesystem::path(home) / ".local" / "share";
  else return kest::fail(posix(ENOENT));
  std::error_code ec;
  std::filesystem::create_directories(data, ec);
  if (ec) return kest::fail(posix(ec.value()));
  return data;
}

BoundedOpen& ReadOnlyRepair::root_open() {
  // Never destroyed: opening threads may outlive any caller.
  static auto* opener = new BoundedOpen;
  return *opener;
}

bool ReadOnlyRepair::declined(const std::string& point) {
  std::lock_guard g(declined_lock());
  return declined_points().contains(point);
}

kest::Error ReadOnlyRepair::held(bool declined) {
  if (declined)
    return own(kRepairDomain, 2, "The drive refused this helper's open of its root, as its mount lets no other user in");
  return own(kRepairDomain, 1,
             "The drive held this helper's open of its root for over 2 s, as a mount does while its server does not "
             "answer");
}

// The opener has three outcomes: an error, success without a descriptor while the open is still
// pending, and a descriptor. Only EPERM and EACCES mark the point as declined.
kest::Result<Fd> ReadOnlyRepair::open_root(const std::filesystem::path& point) {
  const std::string path = point.string();
  auto opened = root_open()(path, O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC, kRootLimit);
  if (!opened) {
    const int err = opened.error().sys_errno();
    if (err == EPERM || err == EACCES) {
      std::lock_guard g(declined_lock());
      declined_points().insert(path);
      return kest::fail(held(true));
    }
    return errno_error(err);
  }
  if (!*opened) return kest::fail(held(false));
  {
    // A successful open lifts an earlier refusal, so declined does not go on reporting it.
    std::lock_guard g(declined_lock());
    declined_points().erase(path);
  }
  return std::move(**opened);
}

kest::Result<std::filesystem::path> ReadOnlyRepair::mount_point(const Uuid& drive) {
  auto data = TRY(data_folder());
  return data / "KestDriveMounts" / upper(drive);
}

kest::Result<void> ReadOnlyRepair::prepare(const DriveKeychain& keychain, const Uuid& drive) {
  auto configuration = TRY(read_record<DriveConfiguration>(keychain, Record::network, drive));
  // A drive without a configuration gets the same EROFS as one that is not read-only.
  if (!configuration) return errno_error(EROFS);
  if (!configuration->validate()) return errno_error(EINVAL);
  if (!configuration->read_only) return errno_error(EROFS);
  auto point = TRY(mount_point(drive));
  std::error_code ec;
  std::filesystem::create_directories(point, ec);
  if (ec) return errno_error(ec.value());
  write_all(1, point.string() + "\n");
  return {};
}

kest::Result<void> ReadOnlyRepair::remove_mount_point(const Uuid& drive) {
  auto point = TRY(mount_point(drive));
  // rmdir takes only an empty folder that is not a mount point, so no files can be lost here; the
  // accepted errors mean already gone, still mounted or not empty.
  if (::rmdir(point.c_str()) == 0 || errno == ENOENT || errno == EBUSY || errno == ENOTEMPTY) return {};
  return errno_error();
}

kest::Result<void> ReadOnlyRepair::run(const DriveKeychain& keychain, const Uuid& drive) {
  auto point = TRY(mount_point(drive));
  // Only the proof matters, and the descriptor is closed at once. Without an epoch this demands a
  // read-only drive and fails before the lease is taken or readiness is printed.
  TRY(verified_root(keychain, drive, point, std::nullopt));
  // The lease lives in the state and so is held for as long as the loop runs.
  State state{drive, TRY(Lease::take(drive)), std::nullopt, {}};
  // Printed only after the mount is proved and the lease is held, so a reader of the output can
  // rely on both.
  write_all(1, "Read-only repair ready\n");
  for (;;) {
    TRY(state.step(keychain, point));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

kest::Result<Fd> ReadOnlyRepair::verified_root(const DriveKeychain& keychain, const Uuid& drive,
                                               const std::filesystem::path& point,
                                               const std::optional<Uuid>& epoch) {
  auto configuration = TRY(read_record<DriveConfiguration>(keychain, Record::network, drive));
  if (!configuration) return errno_error(EACCES);
  if (!configuration->validate()) return errno_error(EINVAL);
  // A writable drive is accepted only by a caller that names an epoch, as step does.
  if (!configuration->read_only && !epoch) return errno_error(EROFS);
  Fd root = TRY(open_root(point));

  struct statfs fs {};
  if (::fstatfs(root.get(), &fs) != 0) return errno_error(EIO);
  struct statvfs vfs {};
  if (::fstatvfs(root.get(), &vfs) != 0) return errno_error(EIO);
  const bool fuse = static_cast<unsigned long>(fs.f_type) == FUSE_SUPER_MAGIC;

  // The root's row of the mount table, by its mount id.
  std::string type, mounted_on;
  bool identity = false;
  int identity_result = 0;
  struct statx sx {};
  // The mount id is taken from the open descriptor, not from the path, so the row found below
  // belongs to the very root that is returned, even if the path is remounted meanwhile.
  if (::statx(root.get(), "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) != 0 || !(sx.stx_mask & STATX_MNT_ID)) {
    identity_result = errno != 0 ? errno : ENOTSUP;
  } else if (auto all = kest::platform::mount::mounts(); !all) {
    identity_result = all.error().sys_errno() != 0 ? all.error().sys_errno() : EIO;
  } else {
    // Stands until a row with the root's mount id turns up, and is reported in the error text if
    // none does.
    identity_result = ENOENT;
    for (const auto& row : *all) {
      if (row.id != static_cast<int>(sx.stx_mnt_id)) continue;
      identity_result = 0;
      // The type stays empty for a root that is not FUSE, which makes the type check at the end
      // fail whatever the table says.
      type = fuse ? row.type : "";
      mounted_on = row.point.string();
      identity = row.source == DriveResource::network(drive);
      break;
    }
  }
  const bool rdonly = (vfs.f_flag & ST_RDONLY) != 0;
  const bool counts_read_only = rdonly || (legacy() && configuration->read_only);

  // Without an epoch there is nothing to compare. Otherwise this turns true only when the root
  // shows the same UUID, so requests of an earlier mount are not applied to a later one.
  bool epoch_ok = !epoch;
  if (epoch) {
    char text[36];
    // The value must be exactly the 36 characters of a UUID's text; a shorter one fails the
    // comparison, and a longer one does not fit and makes the call fail.
    if (::fgetxattr(root.get(), kRepairEpochAttribute, text, sizeof text) == static_cast<ssize_t>(sizeof text)) {
      auto shown = Uuid::parse(std::string_view(text, sizeof text));
      epoch_ok = shown && *shown == *epoch;
    }
  }
  char resolved[PATH_MAX];
  // Symbolic links in the path are resolved first because the mount table lists the resolved path.
  // The match also rules out a folder that merely lies inside some other mount.
  const bool expected_path = ::realpath(point.c_str(), resolved) != nullptr && mounted_on == resolved;

  // For a drive configured read-only, a writable mount is refused unless the legacy switch is on.
  // For a writable drive the flag is not looked at, but such a drive gets here only with an epoch.
  if ((!configuration->read_only || counts_read_only) && type == DriveType::short_name && expected_path && identity &&
      epoch_ok)
    return root;
  return kest::fail(own(kPosixDomain, EROFS,
                        "Repair mount check failed: type=" + type + ", readOnly=" + (rdonly ? "true" : "false") +
                            ", expectedPath=" + (expected_path ? "true" : "false") +
                            ", expectedIdentity=" + (identity ? "true" : "false") +
                            ", identityResult=" + std::to_string(identity_result)));
}

kest::Result<ReadOnlyRepair::Lease> ReadOnlyRepair::Lease::take(const Uuid& drive) {
  auto data = TRY(data_folder());
  TRY(make_folder(data / "Kest", 0700));
  const auto folder = data / "Kest" / "FSKitRepair";
  TRY(make_folder(folder, 0700));
  const auto file = folder / (upper(drive) + ".lock");
  Fd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return errno_error();
  struct stat st {};
  // Checked on the open descriptor, so the file examined is the file locked. One of another user
  // or of another kind is refused.
  if (::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid() || !S_ISREG(st.st_mode)) return errno_error(EACCES);
  // Does not wait: a second controller of the same drive fails at once. The lock belongs to the
  // open file and ends when the Lease closes it, so the file itself may stay behind.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return errno_error();
  return Lease(std::move(fd));
}

kest::Result<void> ReadOnlyRepair::State::step(const DriveKeychain& keychain, const std::filesystem::path& point) {
  auto list = TRY(read_record<DriveRepairRequests>(keychain, Record::repair_requests, id));
  if (!list) return {};
  if (list->requests.size() > kRepairRequestLimit) return errno_error(E2BIG);
  // Ids finished under another epoch say nothing about this list, so the set starts afresh.
  if (!epoch || *epoch != list->epoch) {
    epoch = list->epoch;
    completed.clear();
  }
  auto stored = TRY(read_record<DriveRepairCompletion>(keychain, Record::repair_completion, id));
  // Takes over what an earlier controller finished in this epoch, so that a restart does not
  // repeat it.
  if (stored && stored->epoch == list->epoch) completed.insert(stored->completed.begin(), stored->completed.end());
  std::set<Uuid> listed;
  for (const auto& request : list->requests) listed.insert(request.id);
  // Ids the volume no longer lists are forgotten, which keeps the set no larger than the list.
  // With {A, B} completed and B and C listed, B remains; once C is carried out, {B, C} is saved.
  std::erase_if(completed, [&](const Uuid& done) { return !listed.contains(done); });

  bool changed = false;
  auto save = [&]() -> kest::Result<void> {
    // A pass that finished nothing new writes nothing, so an idle loop does not rewrite the record
    // every 100 ms.
    if (!changed) return {};
    DriveRepairCompletion completion{list->epoch, std::vector<Uuid>(completed.begin(), completed.end())};
    return save_record(keychain, completion, Record::repair_completion, id);
  };
  for (const auto& request : list->requests) {
    if (completed.contains(request.id)) continue;
    if (!request.valid()) return errno_error(EINVAL);
    // A size beyond a file length is none the volume makes: refused as invalid.
    if (request.refresh && std::holds_alternative<DriveRepairRequest::Size>(*request.refresh) &&
        std::get<DriveRepairRequest::Size>(*request.refresh).size >
            static_cast<uint64_t>(std::numeric_limits<off_t>::max()))
      return errno_error(EINVAL);
    // Proved anew for each request because the drive may be ejected or remounted between two of
    // them; carry_out then owns the descriptor and closes it.
    Fd root = TRY(verified_root(keychain, id, point, list->epoch));
    TRY(carry_out(request, std::move(root)));
    // Added only after carry_out succeeded, so a failed request is never reported as finished.
    completed.insert(request.id);
    changed = true;
  }
  return save();
}

}  // namespace kest_drive::host
