#include "log/log_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "base/files/atomic.h"
#include "base/files/fd.h"
#include "log/line.h"

namespace ksd::log {
namespace {

using kest::files::Fd;

// The operating system's error alone, as the cause under a context message.
kest::Error system_error(int err) { return kest::Error(std::strerror(err)).set_errno(err); }

kest::Result<uint64_t> size_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return kest::fail_errno("read the size of the log");
  return static_cast<uint64_t>(st.st_size);
}

// Makes `directory` and its missing parents, each new one with mode 0700.
kest::Result<> make_directories(const std::filesystem::path& directory) {
  std::filesystem::path built;
  for (const auto& part : directory) {
    built /= part;
    if (::mkdir(built.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return kest::fail(system_error(errno));
  }
  struct stat st {};
  if (::stat(directory.c_str(), &st) != 0) return kest::fail(system_error(errno));
  if (!S_ISDIR(st.st_mode)) return kest::fail(system_error(ENOTDIR));
  return {};
}

// Copies the first `size` bytes of the log into a scratch file renamed onto `copy_path`.
kest::Result<> copy(int fd, const std::filesystem::path& copy_path, uint64_t size) {
  auto directory = copy_path.has_parent_path() ? copy_path.parent_path() : std::filesystem::path(".");
  auto scratch = TRY(kest::files::TemporaryFile::create(directory, 0600));
  std::vector<char> buffer(kCopyPieceBytes, 0);
  uint64_t offset = 0;
  while (offset < size) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(kCopyPieceBytes, size - offset));
    ssize_t got = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return kest::fail_errno("read the log");
    if (got == 0) break;
    TRY(scratch.write(std::string_view(buffer.data(), static_cast<size_t>(got))));
    offset += static_cast<uint64_t>(got);
  }
  TRY(scratch.commit(copy_path));
  return {};
}

kest::Result<Rotation> locked_pass(int fd, const std::filesystem::path& copy_path, uint64_t limit_bytes) {
  uint64_t size = TRY(size_of(fd));
  if (size <= limit_bytes) return Rotation::nothing_to_do;
  auto copied = copy(fd, copy_path, size);
  if (::ftruncate(fd, 0) != 0) return kest::fail_errno("truncate the log");
  if (!copied) return kest::fail(std::move(copied).error());
  return Rotation::rotated;
}

void rotation_loop(Fd log, std::filesystem::path copy_path) {
  for (;;) {
    std::this_thread::sleep_for(kRotationPeriod);
    auto result = rotate(log.get(), copy_path, kRotationLimitBytes);
    if (!result) line("The log started over without keeping a copy: ", result.error().chain());
  }
}

}  // namespace

kest::Result<Rotation> rotate(int fd, const std::filesystem::path& copy_path, uint64_t limit_bytes) {
  uint64_t size = TRY(size_of(fd));
  if (size <= limit_bytes) return Rotation::nothing_to_do;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return Rotation::nothing_to_do;
  auto result = locked_pass(fd, copy_path, limit_bytes);
  ::flock(fd, LOCK_UN);
  return result;
}

kest::Result<> to_file(const std::filesystem::path& directory) {
  TRY_CONTEXT("create " + directory.string(), make_directories(directory));
  auto path = directory / "ksd.log";
  Fd file(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return kest::fail(system_error(errno).context("open " + path.string()));
  if (::fchmod(file.get(), 0600) != 0) return kest::fail_errno("set the mode of " + path.string());
  Fd duplicate(::fcntl(file.get(), F_DUPFD_CLOEXEC, 0));
  if (!duplicate) return kest::fail_errno("duplicate the log handle");
  try {
    std::thread rotation([log = std::move(duplicate), copy_path = directory / "ksd.1.log"]() mutable {
      ::pthread_setname_np(::pthread_self(), "ksd-log");
      rotation_loop(std::move(log), std::move(copy_path));
    });
    rotation.detach();
  } catch (const std::system_error& e) {
    return kest::fail(kest::Error::from_errno("start the log rotation thread", e.code().value()));
  }
  line("ksd logs to ", path.string());
  if (::dup2(file.get(), STDOUT_FILENO) < 0) return kest::fail_errno("redirect standard output");
  if (::dup2(file.get(), STDERR_FILENO) < 0) return kest::fail_errno("redirect standard error");
  return {};
}

}  // namespace ksd::log
