// Verified chunk files: a chunk file whose bytes matched their digest keeps its identity
// beside its index row, so that a later run reads it without hashing it again for as long
// as nothing wrote the file since.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/crypto/random.h"
#include "base/files/fd.h"
#include "store/store.h"

namespace ksfs_mount::store {
Result<std::optional<ChunkFile>> Store::stamp_chunk(const Digest& digest) {
  const Path path = chunk(cache_dir_, digest);
  kest::files::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::optional<ChunkFile>();  // evicted meanwhile
    return fail(IoError::os(errno, "open " + path.string()));
  }
  auto file = stamp_chunk_file(fd.get());
  if (!file) return fail(IoError::os(errno, "stamp " + path.string()));
  return std::optional(*file);
}

std::optional<ChunkFile> stamp_chunk_file(int fd) {
  // A time in the first second of the epoch: every write sets the time of the write,
  // which never equals it, so that a file changed after its check is hashed again.
  uint8_t random[4];
  kest::crypto::fill_random(random);
  const uint32_t nanoseconds =
      (uint32_t{random[0]} << 24 | uint32_t{random[1]} << 16 | uint32_t{random[2]} << 8 | random[3]) % 1'000'000'000;
  const struct timespec times[2] = {{0, UTIME_OMIT}, {1, static_cast<long>(nanoseconds)}};
  if (::futimens(fd, times) != 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return ChunkFile::of(st);
}

Result<void> Store::record_check(Connection& cache, const Digest& digest, const ChunkFile& file) {
  // Only for an indexed chunk. The index is looked at first, since an insert of a selected
  // row opens a statement journal (a 64 KiB buffer) at every call; the caller holds the
  // write lock, so the row stays until the insert.
  const std::string text = digest_text(digest);
  auto indexed = STORE_TRY(db(cache.prepare("SELECT 1 FROM chunks WHERE digest = ?1")));
  STORE_TRY(db(indexed.bind(1, text)));
  if (!STORE_TRY(db(indexed.step()))) return {};
  indexed.reset();
  auto insert = STORE_TRY(db(cache.prepare(
      "INSERT INTO chunk_checks (digest, ino, size, mtime_ns) VALUES (?1, ?2, ?3, ?4) ON CONFLICT (digest) "
      "DO UPDATE SET ino = excluded.ino, size = excluded.size, mtime_ns = excluded.mtime_ns")));
  STORE_TRY(db(insert.bind_all(text, file.ino, file.size, file.mtime_ns)));
  STORE_TRY(db(insert.run()));
  return {};
}

Result<void> Store::vouch_chunk(const Digest& digest) {
  auto file = STORE_TRY(stamp_chunk(digest));
  if (!file) return {};  // evicted meanwhile: nothing to vouch for
  auto locked = lock();
  return record_check(locked->cache_db, digest, *file);
}

Result<bool> Store::chunk_vouched(const Digest& digest, uint64_t length) {
  // A chunk without a file (the first fetch of it) needs no look at the index.
  struct stat st {};
  if (::stat(chunk(cache_dir_, digest).c_str(), &st) != 0) return false;
  auto reader = STORE_TRY(readers_->get());
  auto select = STORE_TRY(db(reader.connection().prepare(
      "SELECT c.ino, c.size, c.mtime_ns FROM chunk_checks c JOIN chunks k ON k.digest = c.digest WHERE c.digest = "
      "?1")));
  STORE_TRY(db(select.bind(1, digest_text(digest))));
  if (!STORE_TRY(db(select.step()))) return false;
  const ChunkFile recorded{select.column_int64(0), select.column_int64(1), select.column_int64(2)};
  return ChunkFile::of(st) == recorded && static_cast<uint64_t>(st.st_size) == length;
}

}  // namespace ksfs_mount::store
