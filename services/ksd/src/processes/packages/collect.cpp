/*
 * Records when environments are used and removes what the store no longer needs. `used` refreshes
 * a manifest's modification time, and `collect` later reads that time to find the least recently
 * used environments. `collect` first gathers the locks in use, then trims environments to the
 * budget. What it keeps there decides which folders, cache entries and lock files may stay, so its
 * steps depend on their order. The first error ends the run, and whatever was removed by then
 * stays removed.
 */
#include "collect.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/encoding/utf8.h"
#include "base/files/fd.h"
#include "base/files/read.h"
#include "base/json/json.h"
#include "lock.h"
#include "processes/profiles/profile.h"
#include "quarantine.h"
#include "seal.h"
#include "store.h"

namespace ksd::processes::packages {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kMaxManifestBytes = 16 << 20;

// The sum of the sizes of everything under `folder`, the folder itself included; links
// are not followed.
thread_local uint64_t walked_bytes = 0;
// nftw passes no user data to its callback, hence the thread-local sum. A return of 0 lets the
// walk go on.
int add_size(const char*, const struct stat* st, int, struct FTW*) {
  walked_bytes += static_cast<uint64_t>(st->st_size);
  return 0;
}
// Adds up file lengths, not disk blocks, and counts a file with several hard links under each of
// its names. The sum is reset before each walk because it outlives the call.
kest::Result<uint64_t> size_of(const fs::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return kest::fail_errno("measure " + folder.string());
  if (!S_ISDIR(st.st_mode)) return kest::fail("measure " + folder.string() + ": not a folder");
  walked_bytes = 0;
  if (::nftw(folder.c_str(), add_size, 16, FTW_PHYS) != 0) return kest::fail_errno("measure " + folder.string());
  return walked_bytes;
}

kest::Result<int64_t> modified(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return kest::fail_errno("read the time of " + path.string());
  return static_cast<int64_t>(st.st_mtim.tv_sec);
}

// A path that does not exist counts as removed, since `remove_all` reports no error for it.
kest::Result<> remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return kest::fail(kest::Error("remove " + path.string() + ": " + ec.message()).set_errno(ec.value()));
  return {};
}

// The names in `folder`; a missing folder has none.
kest::Result<std::vector<fs::directory_entry>> entries(const fs::path& folder) {
  // The whole list is read before it is returned, so callers can delete from the folder while they
  // go through it.
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec == std::errc::no_such_file_or_directory) return out;
  if (ec) return kest::fail(kest::Error("list " + folder.string() + ": " + ec.message()).set_errno(ec.value()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out.push_back(*it);
  }
  if (ec) return kest::fail(kest::Error("list " + folder.string() + ": " + ec.message()).set_errno(ec.value()));
  return out;
}

// The locks of the operations the journal holds as prepared or running.
kest::Result<std::set<std::string>> in_use(kest::sqlite::Connection& journal) {
  auto stmt = TRY(journal.prepare(
      "SELECT p.profile FROM operation_profiles p JOIN operations o ON o.id=p.operation_id\n"
      "         WHERE json_extract(o.snapshot,'$.phase') IN ('prepared','running')"));
  std::set<std::string> out;
  // A profile that does not parse is an error, not a skipped row: skipping it could leave a
  // running operation's environment unprotected.
  while (TRY(stmt.step())) {
    auto profile = TRY_CONTEXT("a stored profile", profiles::parse(stmt.column_text(0)));
    if (profile.packages) out.insert(profile.packages->lock);
  }
  return out;
}

// `last_use` is the manifest's modification time in whole seconds.
struct Candidate {
  int64_t last_use = 0;
  std::string lock;
  uint64_t bytes = 0;
  fs::path manifest;
  fs::path environment;
};

}  // namespace

kest::Result<std::optional<Halt>> used(const fs::path& state, std::string_view lock, logs::Log& log) {
  const fs::path env = TRY(environment(state, lock));
  for (std::string_view program : kProbedPrograms) {
    struct stat st {};
    // Probed programs that this environment lacks are skipped; `stat` follows links, so a link to
    // a regular file is checked too.
    if (::stat((env / program).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (TRY(quarantined(env / program))) {
      (void)log.write("Could not use the packages: " + std::string(program) +
                      " is quarantined, so something other than ksd changed it\n");
      return std::optional<Halt>(Halt{"package_quarantined"});
    }
  }
  kest::files::Fd file(::open(TRY(manifest(state, lock)).c_str(), O_RDONLY | O_CLOEXEC));
  // A null time sets the file's times to now. A failure here, or in opening the manifest, is
  // ignored: the environment can still be used and only looks older to `collect`.
  if (file) (void)::futimens(file.get(), nullptr);
  return std::optional<Halt>();
}

kest::Result<> collect(const fs::path& state, kest::sqlite::Connection& journal, std::string_view installed,
                       const CollectLimits& limits) {
  const fs::path root = store(state);
  // Read before anything is deleted, so a journal error leaves the store as it was.
  const std::set<std::string> busy = TRY(in_use(journal));
  // The environment names (first 16 digits) that nothing may take away.
  std::set<std::string> spared{std::string(installed.substr(0, 16))};
  // Folders and manifests carry only the first 16 digits of a lock, so this set can protect an
  // environment even when its manifest is unreadable. `spares` compares full lock names instead.
  for (const auto& l : busy) spared.insert(l.substr(0, 16));
  auto spares = [&](std::string_view lock) { return lock == installed || busy.count(std::string(lock)) > 0; };

  // Every manifest is a candidate; a stale one is removed unless its name is spared.
  std::vector<Candidate> candidates;
  uint64_t total = 0;
  for (const auto& entry : TRY(entries(root / "envs"))) {
    const fs::path path = entry.path();
    if (path.extension() != ".json") continue;
    auto bytes = kest::files::read_bounded(path, kMaxManifestBytes);
    // Starts as a failure, so an unreadable file, bad JSON and an invalid manifest all end in the
    // stale branch below.
    kest::Result<Manifest> parsed = kest::fail("unreadable");
    if (bytes) {
      auto json = kest::json::parse(*bytes);
      if (json) parsed = Manifest::from_json(*json);
    }
    std::optional<Candidate> c;
    if (parsed) {
      fs::path env = TRY(environment(state, parsed->lock));
      struct stat st {};
      // `lstat` does not follow links, so a link in place of the environment folder leaves the
      // manifest stale.
      if (::lstat(env.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        c = Candidate{TRY(modified(path)), parsed->lock, TRY(size_of(env)), path, env};
    }
    if (!c) {
      // The manifest stays, but it is no candidate, so its environment does not count towards the
      // budget.
      if (spared.count(path.stem().string())) continue;
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return kest::fail_errno("remove " + path.string());
      continue;
    }
    total += c->bytes;
    candidates.push_back(std::move(*c));
  }
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    // Equal times are common at whole seconds; lock and size then settle the order, so it does not
    // depend on the directory listing.
    return std::tie(a.last_use, a.lock, a.bytes) < std::tie(b.last_use, b.lock, b.bytes);
  });

  // The least recently used go first until the rest fit the budget.
  std::set<std::string> kept;
  for (const Candidate& c : candidates) {
    // With a budget of 8 and sizes 5, 4 and 3 from oldest to newest, the total is 12: the first
    // goes, leaving 7, and the other two stay. Spared environments count towards the total but are
    // never removed, so the result can stay above the budget.
    if (total <= limits.budget || spares(c.lock)) {
      kept.insert(c.lock);
      continue;
    }
    // The manifest goes first. If the run ends before the folder is gone, what remains is a folder
    // without a manifest, which the next loop or a later run removes.
    if (::unlink(c.manifest.c_str()) != 0) return kest::fail_errno("remove " + c.manifest.string());
    TRY(remove_tree(c.environment));
    total -= c.bytes;
  }
  std::set<std::string> kept_folders = spared;
  for (const auto& l : kept) kept_folders.insert(l.substr(0, 16));

  // Environment folders without a kept manifest: crashed or collected installs.
  for (const auto& entry : TRY(entries(root / "envs"))) {
    std::error_code ec;
    // Manifests and links in this folder are passed over; only real directories are removed here.
    if (!entry.is_directory(ec) || entry.is_symlink(ec)) continue;
    if (kept_folders.count(entry.path().filename().string())) continue;
    TRY(remove_tree(entry.path()));
  }

  // Package-cache entries that no kept lock needs; hidden entries stay.
  std::set<std::string> keys;
  // The keys are complete before the first cache entry is removed, so a lock whose records cannot
  // be read ends the run with the cache untouched.
  for (const auto& l : kept)
    for (const auto& record : TRY(records(state, l))) keys.insert(record.label());
  for (const auto& entry : TRY(entries(root / "cache"))) {
    std::string name = entry.path().filename().string();
    // A name that is not valid UTF-8 becomes empty, which is neither hidden nor a record's label,
    // so the entry is removed.
    if (!kest::encoding::is_utf8(name)) name.clear();
    // Ties a lock file to its entry: "b-1.0-h0.lock" is looked up as "b-1.0-h0" and stays as long
    // as that package is needed.
    if (name.size() >= 5 && name.ends_with(".lock")) name.resize(name.size() - 5);
    if (keys.count(name) || (!name.empty() && name.front() == '.')) continue;
    std::error_code ec;
    // A link to a directory takes the other branch, so the link itself is removed and its target
    // is left alone.
    if (entry.is_directory(ec) && !entry.is_symlink(ec)) {
      TRY(remove_tree(entry.path()));
    } else if (::unlink(entry.path().c_str()) != 0) {
      return kest::fail_errno("remove " + entry.path().string());
    }
  }

  // Lock files that nothing kept or running names and nothing used for a while.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  for (const auto& entry : TRY(entries(root / "locks"))) {
    std::string name = entry.path().stem().string();
    if (kept.count(name) || busy.count(name)) continue;
    // A time in the future is taken as now, which gives age 0 and keeps the file.
    int64_t time = std::min(TRY(modified(entry.path())), now);
    // A file exactly as old as the limit stays; with the default of 604800 seconds it goes once it
    // is older than seven days.
    if (now - time <= limits.lock_age.count()) continue;
    if (::unlink(entry.path().c_str()) != 0) return kest::fail_errno("remove " + entry.path().string());
  }
  return {};
}

}  // namespace ksd::processes::packages
