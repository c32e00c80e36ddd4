/*
 * Keeps releases on disk and decides which one is selected. Opening a store takes an exclusive
 * lock that lasts as long as the object, so the methods can read selection.json, decide and write
 * it back without another store interfering. Staging copies a validated release into a temporary
 * folder, checks it there and renames it under its id, but leaves the selection alone. Beginning
 * makes a staged release current and pending; from there either confirming clears the flag or
 * rolling back restores the previous release. The highest sequence survives a rollback, which
 * keeps an abandoned release from being begun again.
 */
#include "daemon_update/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "base/crypto/random.h"
#include "base/files/atomic.h"
#include "base/encoding/hex.h"
#include "daemon_update/platform.h"
#include "main/release.h"

namespace ksd::daemon_update {
namespace {

namespace fs = std::filesystem;
using kest::json::Json;

kest::unexpected<kest::Error> coded(std::string_view code) {
  return kest::fail(kest::Error::with_code(std::string(code)));
}

// The fixed shape separates release ids from "bundled" and from unrelated names in the releases
// folder, which pruning leaves alone.
bool is_release_id(std::string_view name) { return kest::encoding::is_lower_hex(name, 64); }

std::string random_name() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  auto bytes = kest::crypto::random_bytes(6);
  std::string name = "stage-";
  // The alphabet has 62 characters, so byte 61 gives '9' and byte 62 starts again at 'a'.
  for (auto b : bytes) name.push_back(kAlphabet[b % 62]);
  return name;
}

// Removes a folder and everything in it when the scope ends.
struct RemoveOnExit {
  fs::path path;
  // Uses the error_code form because a destructor must not throw; a failed removal is ignored. An
  // empty path means there is nothing left to clean up.
  ~RemoveOnExit() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

// Creates a new file and returns only after its bytes are synced. An existing target, even a link,
// is an error. The mode may lack write permission, since it is checked at later opens and not for
// the descriptor that created the file.
kest::Result<> write_file(const fs::path& target, std::string_view bytes, mode_t mode) {
  kest::files::Fd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) return kest::fail_errno("create " + target.string());
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return kest::fail_errno("write " + target.string());
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return kest::fail_errno("fsync " + target.string());
  return {};
}

// Creates `directory` and its missing parents with mode 0777 less the mask, refusing a
// link on the way.
kest::Result<> make_directories(const fs::path& directory) {
  std::error_code ec;
  fs::create_directories(directory, ec);
  if (ec) return kest::fail("create " + directory.string() + ": " + ec.message());
  return {};
}

}  // namespace

kest::Result<Selection> parse_selection(std::string_view text) {
  auto value = TRY(kest::json::parse(text));
  auto reader = TRY(kest::json::Strict::object(value));
  Selection selection;
  selection.current = TRY(reader.required<std::string>("current"));
  selection.previous = TRY(reader.nullable<std::string>("previous"));
  selection.highest_sequence = TRY(reader.required<uint64_t>("highest_sequence"));
  selection.pending = TRY(reader.required<bool>("pending"));
  TRY(reader.finish());
  return selection;
}

Json selection_json(const Selection& selection) {
  Json out = Json::object();
  out["current"] = selection.current;
  out["previous"] = selection.previous ? Json(*selection.previous) : Json(nullptr);
  out["highest_sequence"] = selection.highest_sequence;
  out["pending"] = selection.pending;
  return out;
}

kest::Result<UpdateStore> UpdateStore::open(const fs::path& root) {
  if (!root.is_absolute()) return coded(kPathWithoutDirectory);
  TRY(private_directory(root));
  const auto lock_path = root / "update.lock";
  // The lock file lives inside the root, so the root has to exist first. The descriptor moves into
  // the returned store, and closing it releases the lock.
  kest::files::Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock) return kest::fail_errno("open " + lock_path.string());
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0)
    return kest::fail(kest::Error::from_errno("flock " + lock_path.string())
                          .context(std::string(kAlreadyRunning))
                          .set_code(std::string(kAlreadyRunning)));
  TRY(private_directory(root / "releases"));
  return UpdateStore(root, std::move(lock));
}

kest::Result<std::optional<Selection>> UpdateStore::selection() const {
  auto bytes = read_bounded(root_ / "selection.json", 4096);
  if (!bytes) {
    // Only a missing file means that nothing was ever begun. An unreadable, oversized or malformed
    // file is an error, so it cannot pass for a fresh store and lose the highest sequence.
    if (bytes.error().sys_errno() == ENOENT) return std::optional<Selection>();
    return kest::fail(std::move(bytes).error());
  }
  return std::optional<Selection>(TRY(parse_selection(*bytes)));
}

kest::Result<> UpdateStore::write_selection(const Selection& selection) {
  return atomic_json(root_ / "selection.json", selection_json(selection));
}

kest::Result<Staged> UpdateStore::stage(const SignedRelease& signed_release, const fs::path& source,
                                        const Trust& trust, std::chrono::milliseconds runtime_deadline) {
  // Validation and the runtime entry come first, so a release refused here causes no pruning and
  // no copying.
  auto release = TRY(validate_release(signed_release, trust, kOperatingSystem, kArchitecture));
  const auto* runtime = release.file(kRuntimeFile);
  if (!runtime || !runtime->executable) return coded(kRuntimeMissing);
  const auto selection = TRY(this->selection());

  // Prune every stored release that is neither current nor previous.
  {
    std::error_code ec;
    // Paths are collected first and removed afterwards, because changing a directory while
    // iterating over it gives unspecified results.
    std::vector<fs::path> stale;
    for (auto it = fs::directory_iterator(releases(), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const auto name = it->path().filename().string();
      if (!is_release_id(name)) continue;
      if (selection && (name == selection->current || (selection->previous && name == *selection->previous)))
        continue;
      stale.push_back(it->path());
    }
    if (ec) return kest::fail("list " + releases().string() + ": " + ec.message());
    for (const auto& path : stale) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) return kest::fail_errno("lstat " + path.string());
      // lstat does not follow links, so a link or plain file named like a release id stops staging
      // instead of being removed.
      if (!S_ISDIR(st.st_mode)) return coded(kInvalidReleaseDirectory);
      fs::remove_all(path, ec);
      if (ec) return kest::fail("remove " + path.string() + ": " + ec.message());
    }
    TRY(kest::files::sync_directory(releases()));
  }

  const auto id = release_id(signed_release.payload);
  // Staging happens under the same root as "releases", so that the finished folder can be moved
  // into place by a single rename.
  const auto staging = root_ / random_name();
  if (::mkdir(staging.c_str(), 0777) != 0) return kest::fail_errno("mkdir " + staging.string());
  RemoveOnExit cleanup{staging};
  const auto payload = staging / "payload";
  TRY(private_directory(payload));

  std::set<fs::path> directories;
  for (const auto& file : release.files) {
    const auto from = TRY(source_file(source, file.path));
    // The signed size is also the read limit. A longer file fails in the read, a shorter one fails
    // the size comparison below, and one of equal length is caught by its digest.
    auto bytes = TRY(read_bounded(from, file.size));
    const auto digest = sha256(bytes);
    if (bytes.size() != file.size || !std::equal(digest.begin(), digest.end(), file.sha256.begin(), file.sha256.end()))
      return coded(kDigestMismatch);
    const auto target = payload / file.path;
    if (!target.has_parent_path()) return coded(kPathWithoutDirectory);
    TRY(make_directories(target.parent_path()));
    // Records the file's folder and each one above it up to the payload. For "ks-runtime/bin/ks"
    // that is ks-runtime/bin, ks-runtime and the payload itself; the set drops repeats from other
    // files.
    for (auto dir = target.parent_path(); ; dir = dir.parent_path()) {
      directories.insert(dir.lexically_normal());
      if (dir.lexically_normal() == payload.lexically_normal() || dir == dir.parent_path()) break;
    }
    TRY(write_file(target.lexically_normal(), bytes, file.executable ? 0500 : 0400));
  }

  // The order matters: the runtime is executed only after the platform check has accepted the
  // copied files.
  TRY(verify_platform(payload, release));
  TRY(check_runtime(payload, runtime_deadline));

  // Deepest first: a set orders each directory before the ones beneath it.
  for (auto it = directories.rbegin(); it != directories.rend(); ++it) TRY(kest::files::sync_directory(*it));
  TRY(atomic_json(staging / "manifest.json", signed_release_json(signed_release)));

  const auto final_dir = releases() / id;
  struct stat st {};
  // Pruning has removed unselected releases, so an existing folder here belongs to the current or
  // previous one. It is kept if its manifest matches byte for byte, and the new copy is discarded
  // on return.
  if (::lstat(final_dir.c_str(), &st) != 0) {
    if (::rename(staging.c_str(), final_dir.c_str()) != 0) return kest::fail_errno("rename " + staging.string());
    // The folder now lives under its final name, so the cleanup has nothing to remove.
    cleanup.path.clear();
    TRY(kest::files::sync_directory(releases()));
  } else {
    auto stored = TRY(read_bounded(final_dir / "manifest.json", 1048576));
    if (stored != write_signed_release(signed_release)) return coded(kIdConflict);
  }
  return Staged{id, std::move(release)};
}

kest::Result<> UpdateStore::begin(const Staged& staged, uint32_t journal) {
  const auto selection = TRY(this->selection());
  if (selection) {
    if (selection->pending) return coded(kHealthPending);
    // Equal counts as a replay: after sequence 5 was begun, only 6 or higher is accepted, even if
    // 5 was rolled back.
    if (staged.release.sequence <= selection->highest_sequence) return coded(kReplay);
  }
  const auto& r = staged.release;
  // The release must read the present journal version and also write that same version. With
  // journal 4, a range of 3 to 5 that writes 5 is refused.
  if (!(r.journal_min <= journal && journal <= r.journal_max && r.journal_write == journal))
    return coded(kJournalTransition);
  return write_selection(Selection{staged.id, selection ? selection->current : std::string(kBundled),
                                   r.sequence, true});
}

kest::Result<> UpdateStore::confirm(std::string_view id) {
  auto selection = TRY(this->selection());
  if (!selection) return coded(kNotPending);
  // A selection that is no longer pending gives this code too, even when the id matches.
  if (!selection->pending || selection->current != id) return coded(kIdChanged);
  selection->pending = false;
  return write_selection(*selection);
}

kest::Result<> UpdateStore::rollback(uint32_t journal) {
  auto selection = TRY(this->selection());
  if (!selection || !selection->pending) return coded(kNotPending);
  // Only a pending selection gets this far, so confirming a release ends the chance to roll it
  // back.
  if (!selection->previous) return coded(kRollbackUnavailable);
  const auto& previous = *selection->previous;
  if (previous == kBundled) {
    if (journal < static_cast<uint32_t>(kJournalMin) || journal > static_cast<uint32_t>(kJournalMax))
      return coded(kRollbackJournal);
  } else if (is_release_id(previous)) {
    auto text = TRY(read_bounded(releases() / previous / "manifest.json", 1048576));
    auto manifest = TRY(parse_signed_release(text));
    // The id is computed again from the stored payload, so a manifest altered on disk is not
    // selected under its old name.
    if (release_id(manifest.payload) != previous) return coded(kReleaseIdChanged);
    auto release = TRY(parse_release(
        std::string_view(reinterpret_cast<const char*>(manifest.payload.data()), manifest.payload.size())));
    if (journal < release.journal_min || journal > release.journal_max) return coded(kRollbackJournal);
  } else {
    return coded(kInvalidReleaseId);
  }
  // No previous release remains, so a second rollback is refused. The highest sequence is carried
  // over for the replay check in begin.
  return write_selection(Selection{previous, std::nullopt, selection->highest_sequence, false});
}

}  // namespace ksd::daemon_update
