#include "base/files/read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files/fd.h"
#include "base/files/private.h"

namespace kest::files {

namespace {

Error too_large(uint64_t max_bytes) {
  return Error("file too large (limit " + std::to_string(max_bytes) + " bytes)").set_code(std::string(kTooLarge));
}

}  // namespace

Result<std::string> read_bounded(int fd, uint64_t max_bytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail_errno("stat");
  if (!S_ISREG(st.st_mode)) return fail(Error("not a regular file").set_code(std::string(kNotRegularFile)));
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return fail(too_large(max_bytes));
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  // Read at most one byte past the limit: enough to tell that the file grew beyond it.
  char buf[65536];
  for (;;) {
    uint64_t left = max_bytes - out.size();
    size_t want = left >= sizeof buf ? sizeof buf : static_cast<size_t>(left) + 1;
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno("read");
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > max_bytes) return fail(too_large(max_bytes));
  }
  return out;
}

Result<std::string> read_bounded(const std::filesystem::path& path, uint64_t max_bytes) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer (it is refused as not regular).
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return fail_errno("open " + path.string());
  return context(read_bounded(fd.get(), max_bytes), "read " + path.string());
}

}  // namespace kest::files
