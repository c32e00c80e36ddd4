#include "operation_transport/output/read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/files/fd.h"

namespace ksd::operation_transport::output {

namespace {
bool continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The bytes a UTF-8 sequence takes, from its lead byte (1 for anything else).
size_t sequence_length(unsigned char lead) {
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}
}  // namespace

kest::Result<std::optional<Chunk>> read_chunk(const std::filesystem::path& log, uint64_t cursor) {
  int raw = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) {
    if (errno == ENOENT) return std::optional<Chunk>();
    return kest::fail_errno("open the output log");
  }
  kest::files::Fd fd(raw);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return kest::fail_errno("read the output log's size");
  const uint64_t size = static_cast<uint64_t>(info.st_size);
  const uint64_t start = std::max(cursor, size > kChunkLimit ? size - kChunkLimit : 0);
  if (start >= size) return std::optional<Chunk>();
  std::string bytes(size - start, '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::pread(fd.get(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(start + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return kest::fail_errno("read the output log");
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  size_t skipped = 0;
  if (start > cursor)
    while (skipped < 3 && skipped < bytes.size() && continuation(static_cast<unsigned char>(bytes[skipped]))) ++skipped;
  bytes.erase(0, skipped);
  // Leave out a sequence cut off at the end; it is read whole next time.
  for (size_t back = 1; back <= std::min<size_t>(4, bytes.size()); ++back) {
    auto byte = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if (continuation(byte)) continue;
    if (sequence_length(byte) > back) bytes.resize(bytes.size() - back);
    break;
  }
  if (bytes.empty()) return std::optional<Chunk>();
  return std::optional(Chunk{start + skipped, std::move(bytes)});
}

}  // namespace ksd::operation_transport::output
