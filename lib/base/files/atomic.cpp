/*
 * Replaces files by way of a temporary one, so that dropping the work at any point before the
 * rename leaves the target untouched. atomic_write creates a TemporaryFile in the target's own
 * directory, because rename works only within one filesystem, then fills it and commits it. A
 * non-empty path_ marks a temporary name that still has to be removed, and commit and moves empty
 * it. The free functions at the top wrap the system calls and turn errno into a Result.
 */
#include "base/files/atomic.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/crypto/random.h"

namespace kest::files {

namespace {

constexpr std::string_view kNameCharacters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int kNameAttempts = 100;

// ".tmp" and six letters or digits, each drawn uniformly (bytes >= 248 are drawn again).
std::string random_temporary_name() {
  std::string name = ".tmp";
  while (name.size() < 10) {
    uint8_t buf[16];
    crypto::fill_random(buf);
    for (uint8_t b : buf) {
      // 248 is 4 * 62, so each character is hit by exactly four byte values: 247 % 62 = 61 gives
      // '9'. Letting 248 through would give 'A' a fifth.
      if (b < 248 && name.size() < 10) name += kNameCharacters[b % kNameCharacters.size()];
    }
  }
  return name;
}

std::filesystem::path directory_of(const std::filesystem::path& path) {
  auto parent = path.parent_path();
  // "notes.txt" has an empty parent, and opening "" would fail with ENOENT.
  return parent.empty() ? std::filesystem::path(".") : parent;
}

}  // namespace

Result<void> write_all(int fd, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno("write");
    }
    // A short write only moves the start: after 4096 of 10000 bytes, the next call asks for 5904.
    done += static_cast<size_t>(n);
  }
  return {};
}

Result<void> sync(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return fail_errno("fsync");
  }
  return {};
}

Result<void> sync_directory(const std::filesystem::path& directory) {
  Fd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail_errno("open " + directory.string());
  return context(sync(fd.get()), "sync " + directory.string());
}

Result<TemporaryFile> TemporaryFile::create(const std::filesystem::path& directory, mode_t mode) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    auto path = directory / random_temporary_name();
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
      if (errno == EEXIST) continue;
      return fail_errno("create " + path.string());
    }
    // The object takes over the name before fchmod, so a failure there still unlinks the file.
    TemporaryFile file(std::move(fd), std::move(path));
    // fchmod is not subject to the umask, unlike the mode given to open.
    if (::fchmod(file.fd(), mode) != 0) return fail_errno("chmod " + file.path_.string());
    return file;
  }
  return fail_errno("create a temporary file in " + directory.string(), EEXIST);
}

TemporaryFile::~TemporaryFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

// A moved-from path has an unspecified value; exchange makes it surely empty, so other's
// destructor unlinks nothing.
TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : fd_(std::move(other.fd_)), path_(std::exchange(other.path_, {})) {}

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept {
  if (this != &other) {
    if (!path_.empty()) ::unlink(path_.c_str());
    fd_ = std::move(other.fd_);
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

Result<void> TemporaryFile::write(std::span<const uint8_t> bytes) {
  return context(write_all(fd_.get(), bytes), "write " + path_.string());
}

Result<void> TemporaryFile::write(std::string_view bytes) {
  return write(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

Result<void> TemporaryFile::commit(const std::filesystem::path& target) {
  if (path_.empty()) return fail("temporary file already committed");
  // Content goes to disk before the name changes; otherwise a power loss could leave the target
  // name on incomplete data.
  TRY(context(sync(fd_.get()), "sync " + path_.string()));
  if (::rename(path_.c_str(), target.c_str()) != 0) {
    return fail_errno("rename " + path_.string() + " to " + target.string());
  }
  // From here the old name is no longer ours, so even if the directory sync fails the destructor
  // must not unlink it.
  path_.clear();
  fd_.reset();
  return sync_directory(directory_of(target));
}

Result<void> atomic_write(const std::filesystem::path& path, std::span<const uint8_t> bytes, mode_t mode) {
  if (!path.has_filename()) return fail("atomic write: no file name in " + path.string());
  auto file = TRY(TemporaryFile::create(directory_of(path), mode));
  TRY(file.write(bytes));
  return file.commit(path);
}

Result<void> atomic_write(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  return atomic_write(path, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), mode);
}

}  // namespace kest::files
