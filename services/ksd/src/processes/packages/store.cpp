/*
 * Works out where environments, manifests and locks live for a state directory. A store set up by
 * `keep_beside` comes first, but just for states at or beneath its directory; before one is set,
 * the environment variable decides, and failing that the state's own `packages` folder. The kept
 * value is process-wide and set once, so `keep_beside` has to run before the first path is asked
 * for, or earlier paths may point elsewhere.
 */
#include "store.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/encoding/hex.h"
#include "daemon_update/files.h"

namespace ksd::processes::packages {
namespace {

// Not changed after it is published and not freed, so readers may use the pointer without a lock.
struct Kept {
  std::filesystem::path as_passed;
  std::filesystem::path canonical;
  std::filesystem::path store;
};

std::atomic<const Kept*> kept_value{nullptr};

// Read at the first call and then fixed; a later change of the variable has no effect in this
// process.
const std::optional<std::filesystem::path>& inherited() {
  static const std::optional<std::filesystem::path> value = []() -> std::optional<std::filesystem::path> {
    const char* v = std::getenv(kStoreVariable);
    if (!v) return std::nullopt;
    return std::filesystem::path(v);
  }();
  return value;
}

// Whether `path` is `base` or lies beneath it, comparing whole components.
bool under(const std::filesystem::path& path, const std::filesystem::path& base) {
  // Works on the text alone and does not touch the disk. `/srv/ab` is not under `/srv/a`, since
  // the components `ab` and `a` differ, though the strings share a prefix.
  auto p = path.lexically_normal(), b = base.lexically_normal();
  auto pi = p.begin();
  for (auto bi = b.begin(); bi != b.end(); ++bi) {
    if (bi->empty() && std::next(bi) == b.end()) break;  // a trailing "/"
    if (pi == p.end() || *pi != *bi) return false;
    ++pi;
  }
  return true;
}

std::optional<std::filesystem::path> kept_store(const std::filesystem::path& state) {
  if (const Kept* k = kept_value.load(std::memory_order_acquire)) {
    // Both spellings are tried, so a state given through a link and one already resolved find the
    // same store.
    if (under(state, k->as_passed) || under(state, k->canonical)) return k->store;
    return std::nullopt;
  }
  return inherited();
}

kest::Result<> check(std::string_view lock) {
  if (!valid_lock_name(lock)) return kest::fail(kest::Error::with_code(std::string(kBadLockName)));
  return {};
}

}  // namespace

kest::Result<> make_folders(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> missing;
  // Collects what is missing from the innermost folder outwards: with `/a` there and `/a/b/c`
  // asked for, the list is `/a/b/c`, `/a/b`. It is then made in reverse, parents first, and a
  // folder that someone else makes in between is accepted.
  for (std::filesystem::path p = path; !p.empty() && p != p.parent_path(); p = p.parent_path()) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) break;
    missing.push_back(p);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it)
    if (::mkdir(it->c_str(), 0755) != 0 && errno != EEXIST) return kest::fail_errno("create " + it->string());
  return {};
}

bool valid_lock_name(std::string_view name) { return kest::encoding::is_lower_hex(name, 64); }

kest::Result<> keep_beside(const std::filesystem::path& directory) {
  // Trailing slashes go first, or `/x/state/` would give a folder inside the state directory
  // instead of `/x/state-packages` beside it.
  std::string text = directory.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  std::filesystem::path sibling = text + "-packages";
  TRY(daemon_update::private_directory(sibling));
  std::error_code ec;
  auto store = std::filesystem::canonical(sibling, ec);
  if (ec)
    return kest::fail(
        kest::Error("canonicalize " + sibling.string() + ": " + ec.message()).set_errno(ec.value()));
  auto canonical = std::filesystem::canonical(directory, ec);
  if (ec)
    return kest::fail(
        kest::Error("canonicalize " + directory.string() + ": " + ec.message()).set_errno(ec.value()));
  auto* value = new Kept{directory, canonical, store};
  const Kept* expected = nullptr;
  // The first caller wins. A later call drops its own value and still succeeds, even when it named
  // another directory.
  if (!kept_value.compare_exchange_strong(expected, value, std::memory_order_acq_rel)) delete value;
  return {};
}

std::filesystem::path store(const std::filesystem::path& state) {
  // Once a store is kept, the variable is no longer consulted, not even for states outside the
  // kept directory.
  if (kept_value.load(std::memory_order_acquire)) {
    if (auto k = kept_store(state)) return *k;
    return state / "packages";
  }
  if (const auto& v = inherited()) return *v;
  return state / "packages";
}

std::optional<std::filesystem::path> kept(const std::filesystem::path& state) { return kept_store(state); }

// The name is checked before it is cut, so 16 characters are there to take. Locks that share their
// first 16 digits share this folder; the lock file uses all 64.
kest::Result<std::filesystem::path> environment(const std::filesystem::path& state, std::string_view lock) {
  TRY(check(lock));
  return store(state) / "envs" / std::string(lock.substr(0, 16));
}

kest::Result<std::filesystem::path> manifest(const std::filesystem::path& state, std::string_view lock) {
  TRY(check(lock));
  return store(state) / "envs" / (std::string(lock.substr(0, 16)) + ".json");
}

kest::Result<std::filesystem::path> lock_file(const std::filesystem::path& state, std::string_view lock) {
  TRY(check(lock));
  return store(state) / "locks" / (std::string(lock) + ".json");
}

}  // namespace ksd::processes::packages
