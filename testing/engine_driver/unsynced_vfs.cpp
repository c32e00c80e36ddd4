/*
 * Wraps SQLite's default VFS so that writes to database, WAL and rollback-journal files stay in
 * memory until something syncs them. x_open gives each handle of such a file the one Held that the
 * registry keeps for its real path; x_write and x_truncate change that Held, while x_read and
 * x_file_size answer from it and fall back to the file. x_sync, the last x_close and the
 * process-wide fsync and fdatasync push it out through write_out. Other files, locks and shared
 * memory go straight to the real VFS. registry_mutex and a Held's mutex are not held at the same
 * time.
 */
#include "unsynced_vfs.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace engine_driver::unsynced {

namespace {

// The unit of holding, independent of the database's page size: x_read and x_write split a request
// at these boundaries, so offset 10000 is byte 1808 of block 2.
constexpr int64_t kBlock = 4096;

// The bytes of one file that no sync has written out yet, shared by its handles.
struct Held {
  // Guards the fields below for every handle of the file; logical_size, block and write_out expect
  // it to be taken already.
  std::mutex mutex;
  std::map<int64_t, std::array<uint8_t, kBlock>> blocks;
  std::optional<int64_t> size;  // the file's length as its writers see it, while held
  int handles = 0;
};

std::mutex registry_mutex;
std::map<std::string, std::shared_ptr<Held>>& registry() {
  static auto* files = new std::map<std::string, std::shared_ptr<Held>>();
  return *files;
}
std::atomic<bool> installed{false};
sqlite3_vfs* real_vfs = nullptr;

std::shared_ptr<Held> held_at(const std::string& path) {
  std::lock_guard lock(registry_mutex);
  auto found = registry().find(path);
  return found == registry().end() ? nullptr : found->second;
}

int64_t length_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

// Writes the held bytes of `path` to the file (without syncing it); the caller holds
// `held.mutex`.
bool write_out(const std::string& path, Held& held) {
  if (held.blocks.empty() && !held.size) return true;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = true;
  const int64_t size = held.size.value_or(length_of(path));
  for (const auto& [index, block] : held.blocks) {
    const int64_t at = index * kBlock;
    // Cuts the last block at the length: with size 5000, block 1 starts at 4096 and writes 904
    // bytes; a block wholly past the end gives n <= 0 and is skipped.
    const int64_t n = std::min(kBlock, size - at);
    if (n > 0 && ::pwrite(fd, block.data(), static_cast<size_t>(n), at) != n) ok = false;
  }
  // Needed in both directions: it shortens the file after a held truncate and lengthens it when
  // the size ends past the last block written.
  if (ok && ::ftruncate(fd, size) != 0) ok = false;
  ::close(fd);
  // After a failure the blocks and size stay held, so a later sync can try again.
  if (ok) {
    held.blocks.clear();
    held.size.reset();
  }
  return ok;
}

// Asks Linux's /proc for the path behind a descriptor. The answer has links resolved, as realpath
// does for the registry key in x_open, so the two match; a pipe or socket yields text that matches
// no key.
std::string path_of_fd(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX];
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

void write_out_fd(int fd) {
  if (!installed.load()) return;
  const std::string path = path_of_fd(fd);
  if (path.empty()) return;
  auto held = held_at(path);
  if (!held) return;
  std::lock_guard lock(held->mutex);
  write_out(path, *held);
}

// SQLite allocates this as raw memory of szOsFile bytes and runs no constructor or destructor,
// hence plain pointers that x_open creates and x_close deletes. base must come first, since
// SQLite's sqlite3_file pointer is cast to File.
struct File {
  sqlite3_file base;
  sqlite3_file* real;
  std::shared_ptr<Held>* held;  // null: passed through
  std::string* path;
};

sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

int64_t logical_size(File& f, Held& held) {
  if (held.size) return *held.size;
  sqlite3_int64 size = 0;
  if (f.real->pMethods->xFileSize(f.real, &size) != SQLITE_OK) return 0;
  return size;
}

// Loads block `index` into the held bytes, from the file or as zeros past the end.
std::array<uint8_t, kBlock>& block(File& f, Held& held, int64_t index) {
  // A whole block is loaded even for a small write, because write_out writes whole blocks and the
  // bytes around the change must be the file's own. The returned reference stays good while other
  // blocks are added, as map nodes do not move.
  auto found = held.blocks.find(index);
  if (found != held.blocks.end()) return found->second;
  std::array<uint8_t, kBlock> bytes{};
  const int64_t size = logical_size(f, held);
  const int64_t at = index * kBlock;
  if (at < size) {
    const int n = static_cast<int>(std::min(kBlock, size - at));
    (void)f.real->pMethods->xRead(f.real, bytes.data(), n, at);  // short reads leave zeros
  }
  return held.blocks.emplace(index, bytes).first->second;
}

int x_close(sqlite3_file* file) {
  File& f = *reinterpret_cast<File*>(file);
  if (f.held) {
    auto held = *f.held;
    {
      std::lock_guard lock(held->mutex);
      // The count falls under the mutex, so one closer sees zero. The Held itself stays in the
      // registry for the next open of the path.
      if (--held->handles == 0) write_out(*f.path, *held);
    }
    delete f.held;
    delete f.path;
    f.held = nullptr;
  }
  const int rc = f.real->pMethods ? f.real->pMethods->xClose(f.real) : SQLITE_OK;
  return rc;
}

// Builds the answer block by block, held bytes before the file's. With size 4100, reading 100
// bytes at 4050 takes 46 from block 0 and 4 from block 1, leaves 50 zeros and returns
// SQLITE_IOERR_SHORT_READ.
int x_read(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
  File& f = *reinterpret_cast<File*>(file);
  if (!f.held) return f.real->pMethods->xRead(f.real, out, amount, offset);
  Held& held = **f.held;
  std::lock_guard lock(held.mutex);
  const int64_t size = logical_size(f, held);
  auto* bytes = static_cast<uint8_t*>(out);
  std::memset(bytes, 0, static_cast<size_t>(amount));
  const int64_t end = std::min<int64_t>(offset + amount, size);
  for (int64_t at = offset; at < end;) {
    const int64_t index = static_cast<int64_t>(at) / kBlock, within = static_cast<int64_t>(at) % kBlock;
    const int64_t n = std::min<int64_t>(kBlock - within, end - at);
    if (auto found = held.blocks.find(index); found != held.blocks.end()) {
      std::memcpy(bytes + (at - offset), found->second.data() + within, static_cast<size_t>(n));
    } else {
      (void)f.real->pMethods->xRead(f.real, bytes + (at - offset), static_cast<int>(n), at);
    }
    at += n;
  }
  return end < offset + amount ? SQLITE_IOERR_SHORT_READ : SQLITE_OK;
}

int x_write(sqlite3_file* file, const void* in, int amount, sqlite3_int64 offset) {
  File& f = *reinterpret_cast<File*>(file);
  if (!f.held) return f.real->pMethods->xWrite(f.real, in, amount, offset);
  Held& held = **f.held;
  std::lock_guard lock(held.mutex);
  const int64_t size = logical_size(f, held);
  const auto* bytes = static_cast<const uint8_t*>(in);
  for (int64_t at = offset; at < offset + amount;) {
    const int64_t index = static_cast<int64_t>(at) / kBlock, within = static_cast<int64_t>(at) % kBlock;
    const int64_t n = std::min<int64_t>(kBlock - within, offset + amount - at);
    std::memcpy(block(f, held, index).data() + within, bytes + (at - offset), static_cast<size_t>(n));
    at += n;
  }
  held.size = std::max<int64_t>(size, offset + amount);
  return SQLITE_OK;
}

int x_truncate(sqlite3_file* file, sqlite3_int64 size) {
  File& f = *reinterpret_cast<File*>(file);
  if (!f.held) return f.real->pMethods->xTruncate(f.real, size);
  Held& held = **f.held;
  std::lock_guard lock(held.mutex);
  // A cut inside a block zeroes that block's tail, so it shows no old bytes if the file grows
  // again: for 5000, block 1 is kept and cleared from byte 904.
  if (size % kBlock != 0) {
    auto& last = block(f, held, size / kBlock);
    std::fill(last.begin() + size % kBlock, last.end(), 0);
  }
  // Rounds up to the first block wholly past the cut: 5000 drops from block 2 on, and so does
  // 8192.
  held.blocks.erase(held.blocks.lower_bound((size + kBlock - 1) / kBlock), held.blocks.end());
  held.size = size;
  return SQLITE_OK;
}

int x_sync(sqlite3_file* file, int flags) {
  File& f = *reinterpret_cast<File*>(file);
  if (f.held) {
    Held& held = **f.held;
    std::lock_guard lock(held.mutex);
    if (!write_out(*f.path, held)) return SQLITE_IOERR_FSYNC;
  }
  // The mutex is released by now, and must be: the real xSync can reach the fsync or fdatasync
  // defined below, which lock the same Held again.
  return f.real->pMethods->xSync(f.real, flags);
}

int x_file_size(sqlite3_file* file, sqlite3_int64* size) {
  File& f = *reinterpret_cast<File*>(file);
  if (!f.held) return f.real->pMethods->xFileSize(f.real, size);
  Held& held = **f.held;
  std::lock_guard lock(held.mutex);
  *size = logical_size(f, held);
  return SQLITE_OK;
}

int x_lock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xLock(real_of(f), level); }
int x_unlock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xUnlock(real_of(f), level); }
int x_check_reserved(sqlite3_file* f, int* out) {
  return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out);
}
int x_file_control(sqlite3_file* f, int op, void* arg) {
  // Size hints would grow the file behind the held bytes.
  if (op == SQLITE_FCNTL_SIZE_HINT || op == SQLITE_FCNTL_CHUNK_SIZE) return SQLITE_OK;
  return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
}
int x_sector_size(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int x_device(sqlite3_file* f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); }
// The WAL index is not held back: SQLite rebuilds it from the log after a crash, so its contents
// need not survive one.
int x_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return real_of(f)->pMethods->xShmMap(real_of(f), region, size, extend, out);
}
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
}
void x_shm_barrier(sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }
int x_shm_unmap(sqlite3_file* f, int remove) { return real_of(f)->pMethods->xShmUnmap(real_of(f), remove); }

// Version 2: no memory-mapped reads, which would see the file without the held bytes.
const sqlite3_io_methods methods = {
    2,           x_close,         x_read,      x_write,    x_truncate,     x_sync,
    x_file_size, x_lock,          x_unlock,    x_check_reserved, x_file_control, x_sector_size,
    x_device,    x_shm_map,       x_shm_lock,  x_shm_barrier,    x_shm_unmap,    nullptr,
    nullptr,
};

// Rounded up to a multiple of 16 so the real VFS's handle, placed right behind, is aligned: 32
// bytes stay 32, 40 would become 48.
constexpr int kFileSize = (sizeof(File) + 15) / 16 * 16;

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  File& f = *reinterpret_cast<File*>(file);
  // SQLite calls xClose on a handle whose pMethods is set, even when the open failed, so this
  // stays null until the end.
  f.base.pMethods = nullptr;
  f.real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kFileSize);
  f.held = nullptr;
  f.path = nullptr;
  const int rc = real_vfs->xOpen(real_vfs, name, f.real, flags, out_flags);
  if (rc != SQLITE_OK) return rc;
  const bool durable = flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL | SQLITE_OPEN_MAIN_JOURNAL);
  if (name && durable) {
    char full[PATH_MAX];
    // Resolved after the real open, when a newly created file exists for realpath to find.
    std::string path = ::realpath(name, full) ? std::string(full) : std::string(name);
    std::shared_ptr<Held> held;
    {
      std::lock_guard lock(registry_mutex);
      auto& slot = registry()[path];
      // A second open of the path gets the same Held, so connections see each other's unsynced
      // writes.
      if (!slot) slot = std::make_shared<Held>();
      held = slot;
    }
    {
      std::lock_guard lock(held->mutex);
      ++held->handles;
    }
    f.held = new std::shared_ptr<Held>(std::move(held));
    f.path = new std::string(std::move(path));
  }
  f.base.pMethods = &methods;
  return SQLITE_OK;
}

int x_delete(sqlite3_vfs*, const char* name, int sync_dir) {
  char full[PATH_MAX];
  // Resolved before the delete, while the name still leads to the file.
  const std::string path = ::realpath(name, full) ? std::string(full) : std::string(name);
  if (auto held = held_at(path)) {
    std::lock_guard lock(held->mutex);
    // Dropped so a later sync or close cannot write the old bytes into a new file of this name.
    held->blocks.clear();
    held->size.reset();
  }
  return real_vfs->xDelete(real_vfs, name, sync_dir);
}
int x_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return real_vfs->xAccess(real_vfs, name, flags, out);
}
int x_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return real_vfs->xFullPathname(real_vfs, name, n, out);
}
void* x_dl_open(sqlite3_vfs*, const char* name) { return real_vfs->xDlOpen(real_vfs, name); }
void x_dl_error(sqlite3_vfs*, int n, char* out) { real_vfs->xDlError(real_vfs, n, out); }
void (*x_dl_sym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return real_vfs->xDlSym(real_vfs, handle, symbol);
}
void x_dl_close(sqlite3_vfs*, void* handle) { real_vfs->xDlClose(real_vfs, handle); }
int x_randomness(sqlite3_vfs*, int n, char* out) { return real_vfs->xRandomness(real_vfs, n, out); }
int x_sleep(sqlite3_vfs*, int micros) { return real_vfs->xSleep(real_vfs, micros); }
int x_current_time(sqlite3_vfs*, double* out) { return real_vfs->xCurrentTime(real_vfs, out); }
int x_last_error(sqlite3_vfs*, int n, char* out) {
  return real_vfs->xGetLastError ? real_vfs->xGetLastError(real_vfs, n, out) : 0;
}
int x_current_time64(sqlite3_vfs*, sqlite3_int64* out) { return real_vfs->xCurrentTimeInt64(real_vfs, out); }

// SQLite keeps this pointer after registration, so the object must live as long as the process.
sqlite3_vfs vfs{};

}  // namespace

bool install() {
  if (installed.load()) return true;
  // Looked up before registering: afterwards the default would be the wrapper, and its calls would
  // come back to itself. Version 2 is required because x_current_time64 calls xCurrentTimeInt64.
  real_vfs = sqlite3_vfs_find(nullptr);
  if (!real_vfs || real_vfs->iVersion < 2) return false;
  vfs.iVersion = 2;
  vfs.szOsFile = kFileSize + real_vfs->szOsFile;
  vfs.mxPathname = real_vfs->mxPathname;
  vfs.zName = "unsynced";
  vfs.xOpen = x_open;
  vfs.xDelete = x_delete;
  vfs.xAccess = x_access;
  vfs.xFullPathname = x_full_pathname;
  vfs.xDlOpen = x_dl_open;
  vfs.xDlError = x_dl_error;
  vfs.xDlSym = x_dl_sym;
  vfs.xDlClose = x_dl_close;
  vfs.xRandomness = x_randomness;
  vfs.xSleep = x_sleep;
  vfs.xCurrentTime = x_current_time;
  vfs.xGetLastError = x_last_error;
  vfs.xCurrentTimeInt64 = x_current_time64;
  if (sqlite3_vfs_register(&vfs, 1) != SQLITE_OK) return false;
  installed.store(true);
  return true;
}

}  // namespace engine_driver::unsynced

// Every sync of the process writes the held bytes of its file out first, so a sync made
// outside SQLite (the store flushes its log with fsync) makes them durable too.
extern "C" int fsync(int fd) {
  engine_driver::unsynced::write_out_fd(fd);
  // A raw system call, because fsync by name would call this function again.
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

extern "C" int fdatasync(int fd) {
  engine_driver::unsynced::write_out_fd(fd);
  return static_cast<int>(::syscall(SYS_fdatasync, fd));
}
