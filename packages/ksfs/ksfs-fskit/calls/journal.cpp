// The journal tools: trimming a drive's chunk cache, inspecting what its journal still
// holds that exists nowhere else, and removing it, each on the journal folder without a
// mount. Removal refuses while that would lose changes or kept files unless forced, and
// discards beneath the folder's descriptor without following links or leaving its device.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/crypto/sha256.h"
#include "calls/mount.h"
#include "ksfs-format/utf8.h"
#include "layout/plan.h"
#include "local/kept.h"

namespace ksfs_fskit {
// The code below singles out Errno::Busy from this call, taking it to mean that a mount holds the
// journal.
Answer<std::shared_ptr<ksfs_mount::store::Store>> open_store(const std::string& path);
}  // namespace ksfs_fskit

using namespace ksfs_fskit;
namespace store = ksfs_mount::store;

namespace {

// Added to the journal's name before its deletion starts, so what an interrupted deletion leaves
// has a name that a later removal can work out and finish.
constexpr std::string_view kRemoving = ".removing";

// A descriptor closed with its owner.
class Fd {
 public:
  // Takes the result of an open as it is: -1 means nothing is held, and errno stays readable for
  // the caller's own check.
  explicit Fd(int fd = -1) : fd_(fd) {}
  // The source is left at -1, so the descriptor is closed by one owner.
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Accepts the 36-character form with hyphens at positions 8, 13, 18 and 23 and hexadecimal digits
// elsewhere, in either case. The name is kept as given, not normalised.
bool is_uuid(std::string_view name) {
  if (name.size() != 36) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// Where a journal lies: its canonical folder and the drive's UUID.
struct Journal {
  // As named() builds it, the folder is just the text before the last slash; resolve() replaces it
  // with the canonical path.
  std::string folder, uuid;
  // The root already ends in a slash, so a journal there is "/<uuid>" and not "//<uuid>".
  std::string path() const { return (folder == "/" ? folder : folder + "/") + uuid; }
  std::string removing() const { return path() + std::string(kRemoving); }
};

// The path check: an absolute UTF-8 path whose last component is a UUID.
std::optional<Journal> named(const uint8_t* path, size_t path_len) {
  if (!valid_text(path, path_len)) return std::nullopt;
  const std::string_view text = text_of(path, path_len);
  if (text.empty() || text.front() != '/') return std::nullopt;
  // A trailing slash makes the last component empty, which is_uuid then refuses. For "/<uuid>" the
  // slash is at 0 and the folder becomes "/" instead of an empty string.
  const size_t slash = text.rfind('/');
  Journal journal{std::string(slash == 0 ? std::string_view("/") : text.substr(0, slash)),
                  std::string(text.substr(slash + 1))};
  if (!is_uuid(journal.uuid)) return std::nullopt;
  return journal;
}

enum class Found { Present, Absent };

// Resolves the journal's folder to its canonical path and checks the journal without
// following a link: absent, present, or a failure (EINVAL for a file or a link).
Answer<Found> resolve(Journal& journal) {
  char canonical[PATH_MAX];
  // Links are resolved in the containing folder alone. The UUID component is left out, so the
  // lstat below still sees a journal that is itself a link.
  if (::realpath(journal.folder.c_str(), canonical) == nullptr)
    return errno == ENOENT ? Answer<Found>(Found::Absent) : ksfs_mount::fs::refuse(Errno::Io);
  // Changes the caller's journal, so the paths it builds after this call use the canonical folder.
  journal.folder = canonical;
  struct stat st{};
  if (::lstat(journal.path().c_str(), &st) != 0)
    return errno == ENOENT ? Answer<Found>(Found::Absent) : ksfs_mount::fs::refuse(Errno::Io);
  if (!S_ISDIR(st.st_mode)) return ksfs_mount::fs::refuse(Errno::Invalid);
  return Found::Present;
}

// The names in a folder, in the order the listing yields them; none for a missing one.
kest::expected<std::optional<std::vector<std::string>>, int> listed(int fd) {
  // closedir closes the descriptor it was given, and the callers go on using theirs for the
  // entries. The copy shares its read position with fd, so listing the same descriptor again would
  // start where this listing ended.
  const int copy = ::dup(fd);
  if (copy < 0) return kest::unexpected(errno);
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    // Saved before close, which may change errno.
    const int e = errno;
    ::close(copy);
    return kest::unexpected(e);
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error. Only errno tells them apart, so it has
  // to be zero before the loop.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int e = errno;
  ::closedir(dir);
  if (e != 0) return kest::unexpected(e);
  return std::optional(std::move(names));
}

// The kept-folder scan of a state folder: totals, identity, entries and one example.
struct Scan {
  uint64_t files = 0, bytes = 0;
  // The XOR of one digest for each folder that keeps files, so it does not depend on the listing
  // order.
  std::array<uint8_t, 32> identity{};
  // A repository text and a file count for each such folder. Two folders of one repository stay
  // two entries.
  std::vector<std::pair<std::string, uint64_t>> entries;
  std::optional<std::string> example;
};

// Works on the folder alone, without the store or its lock, so inspect() can use it while a mount
// holds the journal. A missing "local" folder is an empty scan; other failures fail the whole scan
// instead of giving totals that are too low.
Answer<Scan> scan(const std::string& state) {
  Scan out;
  const std::string local = state + "/local";
  Fd dir(::open(local.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return errno == ENOENT ? Answer<Scan>(std::move(out)) : ksfs_mount::fs::refuse(Errno::Io);
  auto names = listed(dir.get());
  if (!names || !*names) return ksfs_mount::fs::refuse(Errno::Io);
  for (const auto& name : **names) {
    auto kept = ksfs_mount::local::kept(local + "/" + name);
    if (!kept) return ksfs_mount::fs::refuse(Errno::Io);
    // A folder without kept files adds nothing to the identity or the entries, so creating or
    // deleting an empty one does not change what a caller confirmed.
    if (kept->files == 0) continue;
    out.files += kept->files;
    out.bytes += kept->bytes;
    kest::crypto::Sha256 digest;
    std::array<uint8_t, 8> length{};
    // The name's length goes in first as eight bytes, lowest first, which fixes where the name
    // ends and the identity begins. A 52-byte name gives 0x34 and then seven zero bytes.
    for (size_t i = 0; i < 8; ++i) length[i] = static_cast<uint8_t>(static_cast<uint64_t>(name.size()) >> (8 * i));
    digest.update(std::span<const uint8_t>(length));
    digest.update(std::string_view(name));
    digest.update(std::span<const uint8_t>(kept->identity));
    const auto folded = digest.finish();
    // XOR gives the same result in whichever order the folders come. The names within one folder
    // differ, and each digest covers its name.
    for (size_t i = 0; i < 32; ++i) out.identity[i] ^= folded[i];
    std::string repository;
    // A name that is not UTF-8, or that yields no repository, leaves this text empty, but its
    // files still count.
    if (ksfs_format::utf8::valid(name))
      if (auto named = ksfs_mount::layout::local_dir_repository(name)) repository = *named;
    out.entries.emplace_back(repository, kept->files);
    if (!out.example && kept->first) {
      // The example reads as the repository followed by the path's components, such as
      // "<repository>/sub/two.txt".
      std::string example = repository;
      for (const auto& component : *kept->first) example += "/" + component;
      out.example = std::move(example);
    }
  }
  return out;
}

// The disk size of everything below a folder, links not followed.
bool disk_size(int dir, uint64_t& total) {
  auto names = listed(dir);
  if (!names || !*names) return false;
  for (const auto& name : **names) {
    struct stat st{};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    // st_blocks counts units of 512 bytes whatever the file system's own block size: a one-byte
    // file that occupies 4096 bytes has 8 blocks and adds 4096.
    total += static_cast<uint64_t>(st.st_blocks) * 512;
    if (!S_ISDIR(st.st_mode)) continue;
    Fd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub || !disk_size(sub.get(), total)) return false;
  }
  return true;
}

// Deletes everything below `dir`, which lies on `device`; never follows a link and never
// enters another device.
bool discard_below(int dir, dev_t device) {
  auto names = listed(dir);
  if (!names || !*names) return false;
  for (const auto& name : **names) {
    struct stat st{};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry that has gone since the listing is already what this call wants, so it is no
      // failure; the unlinks below treat ENOENT the same way.
      if (errno == ENOENT) continue;
      return false;
    }
    if (S_ISDIR(st.st_mode)) {
      if (st.st_dev != device) return false;
      // O_NOFOLLOW makes the open fail if the folder was replaced by a link after the fstatat
      // above.
      Fd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub || !discard_below(sub.get(), device)) return false;
      if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return false;
    } else if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
      return false;
    }
  }
  return true;
}

// Deletes the folder `name` of `folder` with everything below it; a missing one counts
// as discarded. 0 or EIO.
int32_t discard(const std::string& folder, const std::string& name) {
  Fd parent(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return EIO;
  struct stat st{};
  if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : EIO;
  // Anything but a folder is unlinked itself; for a link, that leaves its target alone.
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(parent.get(), name.c_str(), 0) == 0 || errno == ENOENT ? 0 : EIO;
  struct stat above{};
  // A different device than the parent's means something is mounted on this folder, so it is
  // refused before anything in it is deleted.
  if (::fstat(parent.get(), &above) != 0 || above.st_dev != st.st_dev) return EIO;
  Fd dir(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return errno == ENOENT ? 0 : EIO;
  if (!discard_below(dir.get(), st.st_dev)) return EIO;
  return ::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : EIO;
}

// What an open store holds: its unsent work and the kept files of its state folder.
Answer<KsfsJournalCounts> summary(store::Store& opened, const std::string& state) {
  auto unsent = opened.unsent();
  if (!unsent) return ksfs_mount::fs::refuse(Errno::from(unsent.error()));
  auto kept = scan(state);
  if (!kept) return ksfs_mount::fs::refuse(kept.error());
  KsfsJournalCounts counts{};
  counts.changes = unsent->changes;
  counts.bytes = unsent->unsent_bytes;
  // The store's kept files are reported as recovery files. The kept_files of the counts come from
  // the scan of the "local" folder instead.
  counts.recovery_files = unsent->kept_files;
  counts.recovery_bytes = unsent->kept_bytes;
  counts.kept_files = kept->files;
  counts.kept_bytes = kept->bytes;
  std::memcpy(counts.kept_identity, kept->identity.data(), 32);
  return counts;
}

// Opens the journal's store, takes its summary and closes it.
Answer<KsfsJournalCounts> measure(const Journal& journal) {
  auto opened = open_store(journal.path());
  if (!opened) return ksfs_mount::fs::refuse(opened.error());
  std::shared_ptr<store::Store> held = std::move(*opened);
  auto counts = summary(*held, journal.path() + "/state");
  auto closed = store::Store::close(std::move(held));
  if (!counts) return counts;
  if (!closed) return ksfs_mount::fs::refuse(Errno::from(closed.error()));
  return counts;
}

int32_t trim(Journal journal) {
  auto found = resolve(journal);
  if (!found) return status(found.error());
  // An absent journal has no cache to trim, so this is a success.
  if (*found == Found::Absent) return 0;
  auto opened = open_store(journal.path());
  if (!opened) return status(opened.error());
  std::shared_ptr<store::Store> held = std::move(*opened);
  if (auto evicted = held->set_cache_budget(0, 0); !evicted) {
    // Released without the clean-shutdown record.
    held.reset();
    return status(Errno::from(evicted.error()));
  }
  auto closed = store::Store::close(std::move(held));
  return closed ? 0 : status(Errno::from(closed.error()));
}

// The defaults are the answer for an absent journal. For a mounted one the size stays 0, because
// it is not measured.
struct Inspected {
  KsfsJournalCounts counts{};
  uint64_t size = 0;
  bool mounted = false;
  std::string kept_by;
  std::optional<std::string> example;
};

Answer<Inspected> inspect(Journal journal) {
  Inspected out;
  auto found = resolve(journal);
  if (!found) return ksfs_mount::fs::refuse(found.error());
  if (*found == Found::Absent) return out;
  const std::string state = journal.path() + "/state";
  // Opening the store also serves as the test for a mount: Busy leads to the reduced answer, while
  // another error fails the inspection.
  auto opened = open_store(journal.path());
  std::optional<Scan> kept;
  if (!opened && opened.error() == Errno::Busy) {
    // A mount holds the journal: only its kept files can be counted.
    auto scanned = scan(state);
    if (!scanned) return ksfs_mount::fs::refuse(scanned.error());
    out.counts.kept_files = scanned->files;
    out.counts.kept_bytes = scanned->bytes;
    std::memcpy(out.counts.kept_identity, scanned->identity.data(), 32);
    out.mounted = true;
    kept = std::move(*scanned);
  } else {
    if (!opened) return ksfs_mount::fs::refuse(opened.error());
    std::shared_ptr<store::Store> held = std::move(*opened);
    auto counts = summary(*held, state);
    auto closed = store::Store::close(std::move(held));
    if (!counts) return ksfs_mount::fs::refuse(counts.error());
    if (!closed) return ksfs_mount::fs::refuse(Errno::from(closed.error()));
    // The summary returned numbers alone, so the folder is scanned again for the entries and the
    // example.
    auto scanned = scan(state);
    if (!scanned) return ksfs_mount::fs::refuse(scanned.error());
    Fd dir(::open(journal.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir || !disk_size(dir.get(), out.size)) return ksfs_mount::fs::refuse(Errno::Io);
    out.counts = *counts;
    kept = std::move(*scanned);
  }
  // One line per entry, the repository, a space and the count, such as "<repository> 3".
  for (const auto& [repository, files] : kept->entries) out.kept_by += repository + " " + std::to_string(files) + "\n";
  out.example = std::move(kept->example);
  return out;
}

// Moves the journal aside under its lock, then deletes it.
int32_t remove_journal(const Journal& journal) {
  // Leftovers of an earlier removal must go first, since a rename onto a folder that is not empty
  // fails.
  if (discard(journal.folder, journal.uuid + std::string(kRemoving)) != 0) return EIO;
  {
    const std::string lock = journal.path() + "/state/lock";
    // Opened without O_CREAT: a journal that has no lock file is moved without a lock.
    Fd held(::open(lock.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!held && errno != ENOENT) return EIO;
    // The store that measure() opened is closed again, so a mount may have taken the journal
    // since. LOCK_NB reports that as EBUSY instead of waiting.
    if (held && ::flock(held.get(), LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK ? EBUSY : EIO;
    // The lock belongs to the open file and not to its path, so it is held across the rename and
    // released at the end of this block. From then on the old path no longer leads to the journal.
    if (::rename(journal.path().c_str(), journal.removing().c_str()) != 0) return EIO;
  }
  // If this fails, the renamed folder stays. The next removal finds the journal absent and
  // discards the remains.
  return discard(journal.folder, journal.uuid + std::string(kRemoving));
}

int32_t remove(Journal journal, uint32_t force, const std::optional<std::array<uint8_t, 32>>& identity,
               KsfsJournalCounts& counts) {
  auto found = resolve(journal);
  if (!found) return status(found.error());
  if (*found == Found::Absent) {
    // The remains of an interrupted removal go, when the folder is there.
    char canonical[PATH_MAX];
    // Absent covers a missing containing folder as well as a missing journal. In the first case
    // there is nowhere to look for remains, and the removal has succeeded.
    if (::realpath(journal.folder.c_str(), canonical) == nullptr) return errno == ENOENT ? 0 : EIO;
    return discard(canonical, journal.uuid + std::string(kRemoving));
  }
  auto measured = measure(journal);
  if (!measured) {
    // Not even force 2 removes a journal that is in use.
    if (measured.error() == Errno::Busy) return EBUSY;
    // Force 2 goes on when the journal cannot be measured; the counts then keep the values the
    // caller passed in.
    if (force != 2) return status(measured.error());
  } else {
    // Set before the checks, so a refusal also tells the caller what stood in the way.
    counts = *measured;
    // Force 0 needs a journal with no changes, recovery files or kept files. Force 1 gives up kept
    // files, but neither changes nor recovery files. Force 2 gives up all three.
    if (counts.changes > 0 && force != 2) return ENOTEMPTY;
    if (force == 0 && (counts.recovery_files > 0 || counts.kept_files > 0)) return ENOTEMPTY;
    if (force == 1) {
      if (counts.recovery_files > 0) return ENOTEMPTY;
      // Force 1 always needs an identity, even when no files are kept. A missing one counts as a
      // mismatch.
      if (!identity || std::memcmp(identity->data(), counts.kept_identity, 32) != 0) return ESTALE;
    }
  }
  return remove_journal(journal);
}

}  // namespace

extern "C" {

int32_t ksfs_journal_trim(const uint8_t* path, size_t path_len) {
  return direct([&]() -> int32_t {
    auto journal = named(path, path_len);
    if (!journal) return EINVAL;
    return trim(std::move(*journal));
  });
}

int32_t ksfs_journal_inspect(const uint8_t* path, size_t path_len, KsfsJournalCounts* counts, uint64_t* size,
                             uint32_t* mounted, uint8_t* example, size_t example_capacity, size_t* example_len,
                             uint8_t* kept_by, size_t kept_by_capacity, size_t* kept_by_len) {
  if (counts == nullptr || size == nullptr || mounted == nullptr || example_len == nullptr || kept_by_len == nullptr ||
      !valid_buffer(example, example_capacity) || !valid_buffer(kept_by, kept_by_capacity))
    return EINVAL;
  return direct([&]() -> int32_t {
    auto journal = named(path, path_len);
    if (!journal) return EINVAL;
    auto inspected = inspect(std::move(*journal));
    if (!inspected) return status(inspected.error());
    // Checked before the outputs are written, so a caller whose buffer is too small finds them
    // untouched.
    if (inspected->kept_by.size() > kept_by_capacity) return E2BIG;
    const size_t example_copied = inspected->example ? copy_text(*inspected->example, example, example_capacity) : 0;
    // With nothing to report the copy is skipped, so memcpy is not called with a buffer that may
    // be null.
    if (!inspected->kept_by.empty()) std::memcpy(kept_by, inspected->kept_by.data(), inspected->kept_by.size());
    *counts = inspected->counts;
    *size = inspected->size;
    *mounted = inspected->mounted ? 1 : 0;
    *example_len = example_copied;
    *kept_by_len = inspected->kept_by.size();
    return 0;
  });
}

int32_t ksfs_journal_remove(const uint8_t* path, size_t path_len, uint32_t force, const uint8_t* kept_identity,
                            KsfsJournalCounts* counts) {
  if (counts == nullptr) return EINVAL;
  return direct([&]() -> int32_t {
    std::optional<std::array<uint8_t, 32>> identity;
    // Copied before the counts are cleared below, because a caller may pass the kept_identity of
    // the same counts it wants filled in.
    if (kept_identity != nullptr) {
      identity.emplace();
      std::memcpy(identity->data(), kept_identity, 32);
    }
    // Comes before the counts are cleared: a path that is no text leaves them untouched, while a
    // text that names no journal, or a force above 2, leaves zeros.
    if (!valid_text(path, path_len)) return EINVAL;
    KsfsJournalCounts measured{};
    *counts = measured;
    auto journal = named(path, path_len);
    if (!journal || force > 2) return EINVAL;
    const int32_t code = remove(std::move(*journal), force, identity, measured);
    *counts = measured;
    return code;
  });
}

}  // extern "C"
