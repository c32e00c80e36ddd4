/*
 * Reads an exact byte range of a file with pread, either into the caller's memory or onto the end
 * of a vector. The vector form grows first, reads in place and shrinks back on failure.
 */
#include "read/slice.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "base/files/fd.h"

namespace ksfs_mount::read {

bool read_slice(const std::filesystem::path& path, uint64_t offset, uint64_t count, uint8_t* into) {
  if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) - count) return false;
  kest::files::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  uint64_t filled = 0;
  while (filled < count) {
    const ssize_t n = ::pread(fd.get(), into + filled, count - filled, static_cast<off_t>(offset + filled));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended before the range did, so a short file fails like a read error.
    if (n <= 0) return false;
    filled += static_cast<uint64_t>(n);
  }
  return true;
}

bool append_slice(const std::filesystem::path& path, uint64_t offset, uint64_t count, std::vector<uint8_t>& out) {
  if (count > out.max_size() - out.size() || offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) - count)
    return false;
  const size_t start = out.size();
  out.resize(start + count);
  if (read_slice(path, offset, count, out.data() + start)) return true;
  // Cutting back to the old size removes whatever part was read.
  out.resize(start);
  return false;
}

}  // namespace ksfs_mount::read
