// The identity of a chunk file as `stat` gives it: inode, size and modification time. A
// verified chunk is recorded with it, and a mapped chunk file serves only while its path
// still names a file of the same identity.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>

namespace ksfs_mount::store {

struct ChunkFile {
  int64_t ino = 0;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  static ChunkFile of(const struct stat& st) {
    return ChunkFile{static_cast<int64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
                     static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
  }
  friend bool operator==(const ChunkFile&, const ChunkFile&) = default;
};

// Gives the open chunk file the modification time no write gives (a time in the first
// second of the epoch), which marks it as the file verified, and answers its identity;
// none when that fails.
std::optional<ChunkFile> stamp_chunk_file(int fd);

}  // namespace ksfs_mount::store
