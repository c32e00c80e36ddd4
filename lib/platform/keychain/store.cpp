/*
 * Keeps small records as private files, one per account inside service and group folders. Opening
 * a store merely builds a path; read, save and remove each walk the folders anew from the root
 * down, each step relative to the descriptor opened and checked just before. Read and remove treat
 * a missing folder as a missing record, while save creates what is missing. Save writes a
 * temporary file in the service folder and renames it over the record, so a concurrent reader gets
 * the old bytes or the new ones, not a mixture.
 */
#include "platform/keychain/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/crypto/random.h"
#include "base/files/atomic.h"
#include "base/files/fd.h"
#include "base/files/private.h"
#include "base/files/read.h"

namespace kest::platform::keychain {
namespace {

using files::Fd;

// Takes the code as an argument because one of the store's own rules can be broken when no system
// call has failed and errno means nothing.
unexpected<Error> refuse(std::string what, int err) { return fail(Error::from_errno(what, err)); }

// Holds a caller's string to exactly one path component: a slash or ".." would lead out of the
// folder, and a NUL would end the name early at c_str(), so "a\0b" would open "a". 255 bytes is
// the usual Linux limit for a file name.
bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos && name.size() <= 255;
}

// A folder of the store: a real directory (not a link), ours, without group or other bits.
Result<void> check_folder(int fd, const std::string& what) {
  // Looks at the open descriptor, not the path, so the folder checked is the one later openat
  // calls go through, even if its name is moved meanwhile.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail_errno("stat " + what);
  if (!S_ISDIR(st.st_mode)) return refuse("keychain folder is not a directory: " + what, ENOTDIR);
  if (st.st_uid != ::geteuid() || (st.st_mode & files::kGroupOtherBits) != 0)
    return refuse("keychain folder is not private: " + what, EACCES);
  return {};
}

// Opens `name` under `parent` as a checked folder; creates it (0700) first when asked.
// Nothing (an invalid Fd) when it is missing and not created.
Result<Fd> open_folder(int parent, const std::string& name, bool create, const std::string& what) {
  // EEXIST is accepted because an earlier or parallel save may have made the folder; it still
  // passes the same open and check below.
  if (create && ::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST)
    return fail_errno("create " + what);
  Fd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT && !create) return Fd();
    // With O_DIRECTORY and O_NOFOLLOW together, Linux reports a link as ENOTDIR, so the message
    // has to cover both a link and a plain file.
    if (errno == ELOOP || errno == ENOTDIR) return refuse("keychain folder is a link or no folder: " + what, errno);
    return fail_errno("open " + what);
  }
  TRY(check_folder(fd.get(), what));
  return fd;
}

// Each of eight random bytes picks one of 36 characters by remainder: 40 gives index 4, 'e'.
// Uniqueness is not promised here; O_EXCL in save detects a clash.
std::string temporary_name() {
  static constexpr std::string_view letters = "abcdefghijklmnopqrstuvwxyz0123456789";
  uint8_t bytes[8];
  crypto::fill_random(bytes);
  std::string name = ".tmp";
  for (uint8_t b : bytes) name += letters[b % letters.size()];
  return name;
}

}  // namespace

Result<std::filesystem::path> default_root() {
  const char* data = std::getenv("XDG_DATA_HOME");
  // Testing for a leading slash also turns away an empty value, which falls through to HOME like a
  // relative one.
  if (data && data[0] == '/') return std::filesystem::path(data) / "kest" / "keychain";
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::filesystem::path(home) / ".local" / "share" / "kest" / "keychain";
  return refuse("find the keychain folder: no absolute XDG_DATA_HOME or HOME", ENOENT);
}

Result<Store> Store::open(std::string group, std::filesystem::path root) {
  // Comes before plain_name because "$(X)" would pass as a file name, and because an empty group
  // must give EACCES, not EINVAL.
  if (group.empty() || group.find("$(") != std::string::npos)
    return refuse("keychain access group is not set", EACCES);
  if (!plain_name(group)) return refuse("keychain access group is no file name", EINVAL);
  return Store(root / group);
}

Result<Store> Store::open(std::string group) {
  auto root = TRY(default_root());
  return open(std::move(group), std::move(root));
}

Result<std::optional<std::string>> Store::read(std::string_view service, std::string_view account) const {
  if (!plain_name(service) || !plain_name(account)) return refuse("keychain record name", EINVAL);
  const std::string root_text = folder_.parent_path().string();
  Fd root(::open(root_text.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail_errno("open " + root_text);
  }
  TRY(check_folder(root.get(), root_text));
  auto group = TRY(open_folder(root.get(), folder_.filename().string(), false, folder_.string()));
  if (!group) return std::optional<std::string>();
  const std::string service_path = (folder_ / std::string(service)).string();
  auto folder = TRY(open_folder(group.get(), std::string(service), false, service_path));
  if (!folder) return std::optional<std::string>();
  const std::string what = service_path + "/" + std::string(account);
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the type check below then
  // refuses it. O_NOFOLLOW makes a link fail here with ELOOP.
  Fd file(::openat(folder.get(), std::string(account).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail_errno("open " + what);
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return fail_errno("stat " + what);
  if (!S_ISREG(st.st_mode)) return refuse("keychain record is not a regular file: " + what, EACCES);
  if (st.st_uid != ::geteuid() || (st.st_mode & files::kGroupOtherBits) != 0)
    return refuse("keychain record is not private: " + what, EACCES);
  if (static_cast<uint64_t>(st.st_size) > kRecordLimit) return refuse("keychain record is too large: " + what, E2BIG);
  // The file can grow after fstat, so the read is bounded as well, and its own too-large error
  // becomes the same E2BIG.
  auto bytes = files::read_bounded(file.get(), kRecordLimit);
  if (!bytes) {
    if (bytes.error().code() == files::kTooLarge) return refuse("keychain record is too large: " + what, E2BIG);
    return fail(std::move(bytes).error());
  }
  return std::optional<std::string>(std::move(*bytes));
}

Result<void> Store::save(std::string_view service, std::string_view account, std::string_view bytes) const {
  if (!plain_name(service) || !plain_name(account)) return refuse("keychain record name", EINVAL);
  // Checked before the first folder is created, so an oversized save leaves the disk untouched.
  if (bytes.size() > kRecordLimit) return refuse("keychain record is too large", E2BIG);
  TRY(files::ensure_private_directory(folder_.parent_path(), files::Parents::create));
  const std::string root_text = folder_.parent_path().string();
  Fd root(::open(root_text.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return fail_errno("open " + root_text);
  TRY(check_folder(root.get(), root_text));
  auto group = TRY(open_folder(root.get(), folder_.filename().string(), true, folder_.string()));
  const std::string service_path = (folder_ / std::string(service)).string();
  auto folder = TRY(open_folder(group.get(), std::string(service), true, service_path));
  // A fresh private file beside the record, then renamed over it.
  std::string temporary;
  Fd file;
  for (int attempt = 0; attempt < 100 && !file; ++attempt) {
    temporary = temporary_name();
    file.reset(::openat(folder.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // Only a name clash is worth another attempt; other errors would meet the next name too.
    if (!file && errno != EEXIST) return fail_errno("create " + service_path + "/" + temporary);
  }
  if (!file) return refuse("create a temporary record in " + service_path, EEXIST);
  // The lambda gathers the steps that can fail, so one place below removes the temporary file for
  // all of them.
  auto written = [&]() -> Result<void> {
    TRY(files::write_all(file.get(), {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}));
    // The data must reach the disk before the rename, or a crash could leave the record's name on
    // a file with missing contents.
    TRY(files::sync(file.get()));
    if (::renameat(folder.get(), temporary.c_str(), folder.get(), std::string(account).c_str()) != 0)
      return fail_errno("replace " + service_path + "/" + std::string(account));
    return {};
  }();
  if (!written) {
    ::unlinkat(folder.get(), temporary.c_str(), 0);
    return written;
  }
  // Makes the rename itself durable. An error here is returned although the new record is already
  // in place.
  return files::sync(folder.get());
}

Result<void> Store::remove(std::string_view service, std::string_view account) const {
  if (!plain_name(service) || !plain_name(account)) return refuse("keychain record name", EINVAL);
  const std::string root_text = folder_.parent_path().string();
  Fd root(::open(root_text.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) {
    if (errno == ENOENT) return {};
    return fail_errno("open " + root_text);
  }
  TRY(check_folder(root.get(), root_text));
  auto group = TRY(open_folder(root.get(), folder_.filename().string(), false, folder_.string()));
  if (!group) return {};
  const std::string service_path = (folder_ / std::string(service)).string();
  auto folder = TRY(open_folder(group.get(), std::string(service), false, service_path));
  if (!folder) return {};
  // Works on the name without opening the record: a link is deleted rather than its target, and a
  // record that read refuses for its mode can still be removed. Emptied folders stay.
  if (::unlinkat(folder.get(), std::string(account).c_str(), 0) != 0 && errno != ENOENT)
    return fail_errno("delete " + service_path + "/" + std::string(account));
  return {};
}

}  // namespace kest::platform::keychain
