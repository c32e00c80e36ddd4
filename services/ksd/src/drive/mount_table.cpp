/*
 * Answers the drive's questions about mounts from three sources: the mount table, the state of a
 * mount-point folder and the reports of a volume. The table is read afresh on each lookup, and
 * what mounted_on returns is meant to be handed to owned. A Probe runs dead_listing on a detached
 * thread and hands the result back through a future: start it when ready, then poll take until it
 * returns true.
 */
#include "drive/mount_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/encoding/utf8.h"
#include "base/files/fd.h"
#include "drive_configuration.h"
#include "log/line.h"
#include "platform/mount/mountinfo.h"

namespace ksd::drive {
namespace fs = std::filesystem;

kest::Result<std::optional<std::string>> mounted_at(std::string_view resource) {
  auto table = TRY(kest::platform::mount::mounts());
  for (const auto& m : table)
    if (m.type == kest_drive::DriveType::short_name && m.source == resource) return std::optional<std::string>(kest::encoding::lossy_utf8(m.point.native()));
  return std::optional<std::string>();
}

kest::Result<std::optional<std::string>> mounted_on(const fs::path& path) {
  auto table = TRY(kest::platform::mount::mounts());
  // The table lists mounts in the order they were made, so reading it backwards meets the topmost
  // mount on a path first.
  for (auto it = table.rbegin(); it != table.rend(); ++it) {
    if (it->point.native() != path.native()) continue;
    // The bare source is what owned compares with the volume's resource; the longer form for other
    // types is made for its error message.
    if (it->type == kest_drive::DriveType::short_name) return std::optional<std::string>(it->source);
    return std::optional<std::string>(it->type + " (" + it->source + ")");
  }
  return std::optional<std::string>();
}

kest::Result<bool> owned(const std::optional<std::string>& on, std::string_view resource, const fs::path& point) {
  if (!on) return false;
  if (*on == resource) return true;
  return kest::fail(*on + " is mounted at " + kest::encoding::lossy_utf8(point.native()));
}

namespace {

// Whether the folder holds an entry other than ".DS_Store"; the listing's error otherwise.
kest::Result<bool> has_entries(const fs::path& folder, bool ds_store_counts) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return kest::fail_errno("list " + folder.string());
  bool found = false;
  for (;;) {
    // readdir returns null both at the end and on failure, and errno tells them apart only if it
    // was cleared before the call.
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (!entry) {
      // Saved first because closedir may overwrite errno.
      const int err = errno;
      ::closedir(dir);
      if (err != 0) return kest::fail_errno("list " + folder.string(), err);
      return found;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (!ds_store_counts && name == ".DS_Store") continue;
    found = true;
  }
}

}  // namespace

kest::Result<bool> usable(const fs::path& point) {
  // lstat does not follow a link, so a symlink to an empty folder is refused as not being a
  // folder.
  struct stat st {};
  if (::lstat(point.c_str(), &st) != 0) {
    if (errno != ENOENT) return kest::fail_errno("look at " + point.string());
    if (::mkdir(point.c_str(), 0777) != 0) return kest::fail_errno("create " + point.string());
    return true;
  }
  if (!S_ISDIR(st.st_mode)) return false;
  return !TRY(has_entries(point, false));
}

bool own_point(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // The mask leaves out the sticky, setuid and setgid bits: 01755 passes as 0755, while 0777 does
  // not.
  if ((st.st_mode & 0777) != kPointMode) return false;
  // Here .DS_Store counts as an entry, since a folder that holds it could not be removed with
  // rmdir.
  auto entries = has_entries(path, true);
  return entries && !*entries;
}

bool dead_listing(const fs::path& path) {
  auto dead = [](int err) {
    return err == EIO || err == ENXIO || err == ESTALE || err == ENOTCONN || err == ECONNABORTED;
  };
  DIR* dir = ::opendir(path.c_str());
  // Errors such as ENOENT or EACCES say nothing about a server, so they do not count as dead.
  if (!dir) return dead(errno);
  errno = 0;
  const dirent* entry = ::readdir(dir);
  const int err = entry ? 0 : errno;
  ::closedir(dir);
  return dead(err);
}

std::optional<Reported> within(const std::optional<std::pair<Instant, Reported>>& latest, std::chrono::nanoseconds limit,
                               Instant now, std::chrono::system_clock::time_point now_wall) {
  if (!latest) return std::nullopt;
  if (now - latest->first >= limit) return std::nullopt;
  // An `updated` ahead of the wall clock gives a negative age and passes; arrival, measured on the
  // other clock, still bounds it.
  const double age = unix_seconds(now_wall) - latest->second.updated;
  if (age >= std::chrono::duration<double>(limit).count()) return std::nullopt;
  return latest->second;
}

bool ejected(const std::optional<Reported>& status, std::chrono::system_clock::time_point since) {
  return status && status->ended.value_or(false) && status->updated >= unix_seconds(since);
}

bool Probe::ready(Instant now) const {
  if (running()) return false;
  if (!started_) return true;
  // The cast drops fractions: 2999 ms counts as 2 and is too early, 3000 ms counts as 3 and is
  // ready.
  return std::chrono::duration_cast<std::chrono::seconds>(now - *started_).count() > 2;
}

void Probe::start(const fs::path& point, Instant now) {
  if (running()) return;
  std::promise<bool> promise;
  std::future<bool> answer = promise.get_future();
  try {
    // The thread owns copies of what it needs and is detached, so it may outlive the Probe while
    // its listing hangs. A future taken from a promise does not wait when destroyed.
    std::thread([promise = std::move(promise), point]() mutable {
      ::pthread_setname_np(::pthread_self(), "ksd-drive-probe");
      promise.set_value(dead_listing(point));
    }).detach();
  } catch (const std::system_error& e) {
    log::line("Kest drive could not check its mount: ", e.what());
    return;
  }
  // Set after the thread exists, so a failed start leaves no running probe and does not delay the
  // next try.
  started_ = now;
  answer_ = std::move(answer);
}

bool Probe::take() {
  if (!running()) return false;
  if (answer_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
  try {
    if (answer_.get())
      dead_since = started_;
    else
      dead_since.reset();
  } catch (const std::future_error&) {
    // The probe ended without an answer.
  }
  answer_ = {};
  return true;
}

}  // namespace ksd::drive
