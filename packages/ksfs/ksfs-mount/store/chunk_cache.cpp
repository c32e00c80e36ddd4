// The chunk cache of the store: verified chunk files under chunks/, their index rows in
// cache.db, the byte budget and eviction together with published spool files. A new chunk file
// is written unnamed (O_TMPFILE), marked verified and linked into place whole, so its path only
// ever names a complete file; elsewhere a temporary file and a rename.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <system_error>

#include "base/crypto/random.h"
#include "base/encoding/hex.h"
#include "base/files/fd.h"
#include "store/store.h"

namespace ksfs_mount::store {
namespace {

using kest::files::Fd;

constexpr size_t kPage = 64;
constexpr int64_t kDayNs = 86'400'000'000'000;

uint64_t saturating_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// Reads the whole file, or none when it is missing.
IoResult<std::optional<std::vector<uint8_t>>> read_whole(const Path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::vector<uint8_t>>();
    return kest::unexpected(IoError::os(errno, "open " + path.string()));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return kest::unexpected(IoError::os(errno, "stat " + path.string()));
  std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
  size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t n = ::pread(fd.get(), bytes.data() + filled, bytes.size() - filled, static_cast<off_t>(filled));
    if (n < 0) {
      if (errno == EINTR) continue;
      return kest::unexpected(IoError::os(errno, "read " + path.string()));
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  bytes.resize(filled);
  return std::optional(std::move(bytes));
}

// Writes all of `bytes` to `fd`.
IoResult<void> write_all(int fd, std::span<const uint8_t> bytes, const Path& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return kest::unexpected(IoError::os(errno, "write " + path.string()));
    }
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return {};
}

// Writes a new private file with all of `bytes`.
IoResult<void> write_new(const Path& path, std::span<const uint8_t> bytes) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return kest::unexpected(IoError::os(errno, "create " + path.string()));
  return write_all(fd.get(), bytes, path);
}

// A chunk file made whole before its name appears: written as an unnamed file in the
// chunk's folder, given the verified mark (see stamp_chunk_file) and then linked at
// `path`, which it never replaces. Its identity, none when the mark could not be set;
// EEXIST when a file is there already, EOPNOTSUPP where the file system makes no
// unnamed files.
IoResult<std::optional<ChunkFile>> link_new(const Path& path, std::span<const uint8_t> bytes) {
  const Path folder = path.parent_path();
  Fd fd(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (!fd) {
    const int error = errno == EISDIR ? EOPNOTSUPP : errno;
    return kest::unexpected(IoError::os(error, "create in " + folder.string()));
  }
  if (auto wrote = write_all(fd.get(), bytes, path); !wrote) return kest::unexpected(wrote.error());
  auto file = stamp_chunk_file(fd.get());
  // Linked through its /proc name, which needs no privilege that AT_EMPTY_PATH would.
  const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0)
    return kest::unexpected(IoError::os(errno, "link " + path.string()));
  return file;
}

struct ChunkRow {
  Digest digest;
  uint64_t length;
  int64_t last_used;
};

struct ReadyGeneration {
  uint64_t ino;
  uint64_t generation;
  uint64_t length;
  int64_t ready_ns;
  int64_t repo_seq;
};

}  // namespace

Path Store::chunk(const Path& cache_dir, const Digest& digest) {
  // Built as one text: joining paths part by part copies and splits each step, and this
  // runs several times for every chunk read or written.
  const std::string hex = digest_text(digest);
  const std::string& dir = cache_dir.native();
  std::string text;
  text.reserve(dir.size() + 11 + hex.size());
  text += dir;
  if (!text.empty() && text.back() != '/') text += '/';
  text += "chunks/";
  text.append(hex, 0, 2);
  text += '/';
  text += hex;
  return Path(std::move(text));
}

uint64_t Store::cached_bytes() { return used_.load(std::memory_order_relaxed); }

Result<bool> Store::has_chunk(const Digest& digest) {
  // Readers use connections of their own so that they never wait for the write lock.
  auto reader = STORE_TRY(readers_->get());
  auto select = STORE_TRY(db(reader.connection().prepare("SELECT 1 FROM chunks WHERE digest = ?1")));
  STORE_TRY(db(select.bind(1, digest_text(digest))));
  return STORE_TRY(db(select.step()));
}

Result<std::optional<std::vector<uint8_t>>> Store::cached_chunk(const Digest& digest) {
  if (!STORE_TRY(has_chunk(digest))) return std::optional<std::vector<uint8_t>>();
  auto bytes = STORE_TRY(read_whole(chunk(cache_dir_, digest)));
  if (!bytes) STORE_TRY(forget_chunk(digest));
  return bytes;
}

Result<std::optional<std::vector<uint8_t>>> Store::cached_range(const Digest& digest, uint64_t offset,
                                                                uint64_t count) {
  using Bytes = std::optional<std::vector<uint8_t>>;
  if (!STORE_TRY(has_chunk(digest))) return Bytes();
  const Path path = chunk(cache_dir_, digest);
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno != ENOENT) return fail(IoError::os(errno, "open " + path.string()));
    STORE_TRY(forget_chunk(digest));
    return Bytes();
  }
  std::vector<uint8_t> bytes(count);
  uint64_t filled = 0;
  while (filled < count) {
    ssize_t n = ::pread(fd.get(), bytes.data() + filled, count - filled, static_cast<off_t>(offset + filled));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(IoError::os(errno, "read " + path.string()));
    }
    if (n == 0) return Bytes();  // too short for the range: a miss, the row stays
    filled += static_cast<uint64_t>(n);
  }
  return Bytes(std::move(bytes));
}

Result<bool> Store::touch_chunk(const Digest& digest) {
  if (waiting_.load(std::memory_order_acquire)) return false;
  {
    std::unique_lock attempt(write_mutex_, std::try_to_lock);
    if (!attempt.owns_lock()) return false;
    auto update = STORE_TRY(db(inner_.cache_db.prepare("UPDATE chunks SET last_used = ?2 WHERE digest = ?1")));
    STORE_TRY(db(update.bind_all(digest_text(digest), disk_->now_ns())));
    STORE_TRY(db(update.run()));
  }
  checkpoint_cache();
  return true;
}

Result<std::optional<std::vector<Digest>>> Store::cache_chunk(const Digest& digest,
                                                              std::span<const uint8_t> bytes) {
  const ChunkWrite write{digest, bytes};
  auto cached = STORE_TRY(cache_chunks(std::span(&write, 1)));
  if (cached.failed) return fail(std::move(*cached.failed));
  if (!cached.kept[0]) return std::optional<std::vector<Digest>>();
  return std::optional(std::move(cached.evicted));
}

Result<Store::CachedChunks> Store::cache_chunks(std::span<const ChunkWrite> writes) {
  auto placed = STORE_TRY(place_chunks(writes));
  CachedChunks cached;
  cached.failed = std::move(placed.failed);
  if (placed.placed.empty()) {
    cached.kept.assign(writes.size(), false);
    return cached;
  }
  cached.evicted = STORE_TRY(index_chunks(placed.placed));
  cached.kept = std::move(placed.kept);
  return cached;
}

Result<Store::PlacedChunks> Store::place_chunks(std::span<const ChunkWrite> writes) {
  const Room room = STORE_TRY(cache_room());
  PlacedChunks placed;
  placed.kept.assign(writes.size(), false);
  // Each chunk's file, outside the lock.
  uint64_t adding = 0;
  for (size_t at = 0; at < writes.size(); ++at) {
    const auto& [digest, bytes] = writes[at];
    if (saturating_sub(std::min(room.budget, room.share), room.published) < adding + bytes.size()) continue;
    auto file = place_chunk(digest, bytes);
    if (!file) {
      if (!placed.failed) placed.failed = std::move(file.error());
      continue;
    }
    const bool standing = !file->has_value();
    placed.placed.push_back({digest, bytes.size(), standing, standing ? std::nullopt : **file});
    placed.kept[at] = true;
    adding += bytes.size();
  }
  return placed;
}

Result<std::vector<Digest>> Store::index_chunks(std::span<const PlacedChunk> placed) {
  if (placed.empty()) return std::vector<Digest>();
  const Room room = STORE_TRY(cache_room());
  Victims victims;
  {
    auto locked = lock();
    // One commit for the rows and their checks: each commit that starts cache.db's log
    // anew syncs it, under this lock.
    auto indexed = [&]() -> Result<uint64_t> {
      auto transaction = STORE_TRY(db(kest::sqlite::Transaction::begin(locked->cache_db)));
      auto touch = STORE_TRY(db(locked->cache_db.prepare("UPDATE chunks SET last_used = ?2 WHERE digest = ?1")));
      // The old row's length is read before it goes, not through RETURNING, which SQLite
      // answers from a temporary table made and dropped at every call.
      auto old = STORE_TRY(db(locked->cache_db.prepare("SELECT length FROM chunks WHERE digest = ?1")));
      auto remove = STORE_TRY(db(locked->cache_db.prepare("DELETE FROM chunks WHERE digest = ?1")));
      auto insert = STORE_TRY(
          db(locked->cache_db.prepare("INSERT INTO chunks (digest, length, last_used) VALUES (?1, ?2, ?3)")));
      uint64_t replaced = 0;
      for (const auto& chunk : placed) {
        const std::string& text = digest_text(chunk.digest);
        if (chunk.standing) {
          touch.reset();
          STORE_TRY(db(touch.bind_all(text, disk_->now_ns())));
          STORE_TRY(db(touch.run()));
          continue;
        }
        old.reset();
        STORE_TRY(db(old.bind(1, text)));
        if (STORE_TRY(db(old.step()))) {
          replaced += static_cast<uint64_t>(old.column_int64(0));
          old.reset();
          remove.reset();
          STORE_TRY(db(remove.bind(1, text)));
          STORE_TRY(db(remove.run()));
        }
        insert.reset();
        STORE_TRY(db(insert.bind_all(text, static_cast<int64_t>(chunk.length), disk_->now_ns())));
        STORE_TRY(db(insert.run()));
        if (chunk.file) STORE_TRY(record_check(locked->cache_db, chunk.digest, *chunk.file));
      }
      STORE_TRY(db(transaction.commit()));
      return replaced;
    }();
    if (!indexed) {
      locked.unlock();
      for (const auto& one : placed)
        if (!one.standing) ::unlink(chunk(cache_dir_, one.digest).c_str());
      return fail(indexed.error());
    }
    uint64_t added = 0;
    for (const auto& chunk : placed)
      if (!chunk.standing) added += chunk.length;
    used_.store(saturating_sub(used_.load(std::memory_order_relaxed), *indexed) + added,
                std::memory_order_relaxed);
    victims = STORE_TRY(pick(locked, room, std::numeric_limits<size_t>::max(), false));
  }
  for (const auto& victim : victims.chunks) STORE_TRY(forget_chunk(victim));
  return std::move(victims.chunks);
}

Result<std::optional<std::optional<ChunkFile>>> Store::place_chunk(const Digest& digest,
                                                                   std::span<const uint8_t> bytes) {
  const Path target = chunk(cache_dir_, digest);
  // A chunk stored already (fetched twice: a called-off read-ahead and a demand fetch)
  // keeps its file while that file is the one verified: replacing it would free the
  // blocks of a file as large, which a disk mounted with online discard trims there and
  // then, holding up the file system. A file changed or never checked is written anew,
  // since the caller vouches for what this leaves in place.
  // Only a chunk whose file is there already needs the look at its check.
  struct stat there {};
  const bool present = ::stat(target.c_str(), &there) == 0;
  if (present && STORE_TRY(chunk_vouched(digest, bytes.size()))) return std::optional<std::optional<ChunkFile>>();
  // A chunk with no file yet gets its file whole, with its mark, in one step and without
  // a temporary name to rename. A file there already (an earlier write that did not
  // finish, or one changed since its check) is replaced whole through a temporary file
  // and a rename, as a reader may still hold it. The chunk's folder is made when it is
  // missing, not tried before every chunk; only it is missing unless the cache's own
  // folders went too.
  IoResult<std::optional<ChunkFile>> linked =
      present ? kest::unexpected(IoError::os(EEXIST, "create " + target.string())) : link_new(target, bytes);
  if (!linked && linked.error().os_error() == ENOENT) {
    const Path folder = target.parent_path();
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) STORE_TRY(disk_->create_dir_all(folder));
    linked = link_new(target, bytes);
  }
  if (linked) return std::optional(std::move(*linked));
  if (linked.error().os_error() != EEXIST && linked.error().os_error() != EOPNOTSUPP) return fail(linked.error());
  uint8_t id[16];
  kest::crypto::fill_random(id);
  const Path temporary = target.parent_path() / (digest_text(digest) + "." + kest::encoding::hex(id));
  auto written = write_new(temporary, bytes);
  if (written && ::rename(temporary.c_str(), target.c_str()) != 0)
    written = kest::unexpected(IoError::os(errno, "rename " + temporary.string()));
  if (!written) {
    ::unlink(temporary.c_str());
    return fail(written.error());
  }
  // The bytes were verified before they came here: so is the file now. Without its
  // identity (a failed stamp) it is only hashed once more at its first read in a later run.
  std::optional<ChunkFile> file;
  if (auto stamped = stamp_chunk(digest)) file = *stamped;
  return std::optional(std::move(file));
}

Result<void> Store::forget_chunk(const Digest& digest) {
  {
    auto locked = lock();
    auto unvouch = STORE_TRY(db(locked->cache_db.prepare("DELETE FROM chunk_checks WHERE digest = ?1")));
    STORE_TRY(db(unvouch.bind(1, digest_text(digest))));
    STORE_TRY(db(unvouch.run()));
    auto old = STORE_TRY(db(locked->cache_db.prepare("SELECT length FROM chunks WHERE digest = ?1")));
    STORE_TRY(db(old.bind(1, digest_text(digest))));
    if (STORE_TRY(db(old.step()))) {
      used_.store(
          saturating_sub(used_.load(std::memory_order_relaxed), static_cast<uint64_t>(old.column_int64(0))),
          std::memory_order_relaxed);
      old.reset();
      auto remove = STORE_TRY(db(locked->cache_db.prepare("DELETE FROM chunks WHERE digest = ?1")));
      STORE_TRY(db(remove.bind(1, digest_text(digest))));
      STORE_TRY(db(remove.run()));
    }
  }
  const Path path = chunk(cache_dir_, digest);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return fail(IoError::os(errno, "remove " + path.string()));
  return {};
}

Result<std::vector<Digest>> Store::set_cache_budget(uint64_t bytes, uint64_t per_mille) {
  cache_budget_.store(bytes);
  disk_share_.store(per_mille);
  const Room room = STORE_TRY(cache_room());
  Victims victims;
  {
    auto locked = lock();
    victims = STORE_TRY(pick(locked, room, std::numeric_limits<size_t>::max(), false));
  }
  for (const auto& victim : victims.chunks) STORE_TRY(forget_chunk(victim));
  return std::move(victims.chunks);
}

Result<Room> Store::cache_room() {
  // The published spool bytes are a total the snapshot keeps.
  const uint64_t published = STORE_TRY(snapshot())->published;
  const uint64_t used = cached_bytes();
  auto usage = disk_->usage(cache_dir_);
  if (!usage) return fail(usage.error());
  const uint64_t extra = published > ~uint64_t{0} - used ? ~uint64_t{0} : published + used;
  return Room{cache_budget_.load(), usage->share(extra, disk_share_.load()), published};
}

Result<Victims> Store::over_budget(Locked& locked, const Room& room, size_t most, bool with_generations) {
  return pick(locked, room, most, with_generations);
}

Result<Victims> Store::pick(Locked& locked, const Room& room, size_t most, bool with_generations) {
  Victims victims;
  const uint64_t limit = std::min(room.budget, room.share);
  const int64_t now = disk_->now_ns();
  const int64_t cutoff =
      now < std::numeric_limits<int64_t>::min() + kDayNs ? std::numeric_limits<int64_t>::min() : now - kDayNs;
  uint64_t total = used_.load(std::memory_order_relaxed) + room.published;
  if (total <= limit) return victims;

  std::deque<ChunkRow> chunks;
  std::deque<ReadyGeneration> generations;
  int64_t chunk_used = std::numeric_limits<int64_t>::min();
  std::string chunk_digest;
  bool more_chunks = true;
  bool more_generations = with_generations;
  bool generations_exhausted = false;
  size_t skipped = 0;
  TrimCursor& cursor = locked->trim_cursor;

  auto chunk_page = [&]() -> Result<void> {
    auto page = STORE_TRY(db(locked->cache_db.prepare(
        "SELECT digest, length, last_used FROM chunks WHERE (last_used, digest) > (?1, ?2) "
        "ORDER BY last_used, digest LIMIT 64")));
    STORE_TRY(db(page.bind_all(chunk_used, chunk_digest)));
    size_t rows = 0;
    while (STORE_TRY(db(page.step()))) {
      ++rows;
      chunk_used = page.column_int64(2);
      chunk_digest = std::string(page.column_text(0));
      // A row whose digest does not parse names no file the cache may touch.
      auto digest = parse_digest(chunk_digest);
      if (!digest) continue;
      chunks.push_back({*digest, static_cast<uint64_t>(page.column_int64(1)), chunk_used});
    }
    more_chunks = rows == kPage;
    return {};
  };

  // Whether the local view already shows what the generation published, so that its
  // bytes can be read back from the service.
  auto shown = [&](const ReadyGeneration& row) -> Result<bool> {
    auto item = STORE_TRY(db(locked->state.prepare("SELECT repo_id, node_id FROM items WHERE ino = ?1")));
    STORE_TRY(db(item.bind(1, static_cast<int64_t>(row.ino))));
    if (!STORE_TRY(db(item.step())) || item.column_is_null(1)) return false;
    const std::string repo(item.column_text(0)), node(item.column_text(1));
    auto entry = STORE_TRY(db(locked->cache_db.prepare(
        "SELECT e.listed_seq, COALESCE(w.after_seq, 0) FROM entries e LEFT JOIN watch_cursors w ON "
        "w.repo_id = e.repo_id WHERE e.repo_id = ?1 AND e.node_id = ?2")));
    STORE_TRY(db(entry.bind_all(repo, node)));
    if (!STORE_TRY(db(entry.step()))) return false;
    return std::max(entry.column_int64(0), entry.column_int64(1)) >= row.repo_seq;
  };

  auto generation_page = [&]() -> Result<void> {
    auto page = STORE_TRY(db(locked->state.prepare(
        "SELECT g.ino, g.generation, g.length, g.ready_ns, COALESCE(g.repo_seq, 0), "
        "g.conflicted = 0 AND NOT EXISTS (SELECT 1 FROM generations n WHERE n.ino = g.ino AND "
        "n.generation > g.generation AND n.phase != 'reclaimable') AND NOT EXISTS (SELECT 1 FROM dirty d "
        "WHERE d.ino = g.ino) FROM generations g WHERE g.phase = 'ready' AND g.external = 0 AND "
        "(g.ready_ns, g.ino, g.generation) > (?1, ?2, ?3) ORDER BY g.ready_ns, g.ino, g.generation LIMIT "
        "64")));
    STORE_TRY(db(page.bind_all(cursor.ready_ns, static_cast<int64_t>(cursor.ino),
                               static_cast<int64_t>(cursor.generation))));
    std::vector<std::pair<ReadyGeneration, bool>> rows;
    while (STORE_TRY(db(page.step()))) {
      ReadyGeneration row{
          static_cast<uint64_t>(page.column_int64(0)), static_cast<uint64_t>(page.column_int64(1)),
          static_cast<uint64_t>(page.column_int64(2)), page.column_int64(3), page.column_int64(4)};
      rows.emplace_back(row, page.column_int64(5) != 0);
      cursor = {row.ready_ns, row.ino, row.generation};
    }
    page.reset();
    more_generations = rows.size() == kPage;
    if (!more_generations) generations_exhausted = true;
    for (auto& [row, evictable] : rows) {
      // A generation of a file a handle holds open stays.
      if (evictable && !is_open(row.ino) && STORE_TRY(shown(row)))
        generations.push_back(row);
      else
        ++skipped;
    }
    return {};
  };

  while (victims.chunks.size() + victims.generations.size() < most) {
    if (chunks.empty() && more_chunks) STORE_TRY(chunk_page());
    if (generations.empty() && more_generations && skipped < kPage) STORE_TRY(generation_page());
    bool take_generation;
    if (!chunks.empty() && !generations.empty())
      take_generation = generations.front().ready_ns < chunks.front().last_used;
    else if (!chunks.empty())
      take_generation = false;
    else if (!generations.empty())
      take_generation = true;
    else
      break;

    if (!take_generation) {
      total = saturating_sub(total, chunks.front().length);
      victims.chunks.push_back(std::move(chunks.front().digest));
      chunks.pop_front();
    } else {
      const ReadyGeneration row = generations.front();
      if (total <= room.share && row.ready_ns > cutoff) {
        // Younger than a day while the disk share holds: neither this one nor any later.
        generations.clear();
        more_generations = false;
        continue;
      }
      generations.pop_front();
      victims.generations.push_back({row.ino, row.generation, row.length});
      total = saturating_sub(total, row.length);
    }
    if (total <= limit) break;
  }

  if (with_generations) {
    if (!generations.empty()) {
      const auto& first = generations.front();
      cursor = {first.ready_ns, first.ino, first.generation > 0 ? first.generation - 1 : 0};
    } else if (generations_exhausted) {
      cursor = TrimCursor{};
    }
  }
  return victims;
}

Result<bool> Store::trim_cache() {
  const Room room = STORE_TRY(cache_room());
  Victims victims;
  {
    auto locked = lock_behind();
    victims = STORE_TRY(pick(locked, room, kPage, true));
    if (!victims.generations.empty()) {
      auto transaction = STORE_TRY(db(kest::sqlite::Transaction::begin(locked->state)));
      auto update =
          STORE_TRY(db(locked->state.prepare("UPDATE generations SET phase = 'reclaimable' WHERE ino = ?1 "
                                             "AND generation = ?2 AND phase = 'ready'")));
      for (const auto& victim : victims.generations) {
        update.reset();
        STORE_TRY(
            db(update.bind_all(static_cast<int64_t>(victim.ino), static_cast<int64_t>(victim.generation))));
        STORE_TRY(db(update.run()));
      }
      STORE_TRY(db(transaction.commit()));
    }
  }
  for (const auto& victim : victims.chunks) STORE_TRY(forget_chunk(victim));
  // The evicted generations' spool files and rows go once their phase is durable.
  if (!victims.generations.empty()) {
    std::vector<Captured> reclaimed;
    for (const auto& victim : victims.generations)
      reclaimed.push_back(Captured{victim.ino, victim.generation, victim.length});
    STORE_TRY(reclaim(reclaimed));
  }
  return !victims.chunks.empty() || !victims.generations.empty();
}

}  // namespace ksfs_mount::store
