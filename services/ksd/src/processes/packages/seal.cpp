/*
 * Checks a freshly installed environment, makes its files read-only, probes its programs and
 * records them in a manifest. The order in seal matters: the tree is walked before a program from
 * it is started, and the manifest is written last, so a seal that fails or is stopped writes none.
 * Later, ready compares the manifest with the disk and removes it when the two no longer agree.
 */
#include "seal.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <memory>

#include "base/files/atomic.h"
#include "base/files/fd.h"
#include "base/files/read.h"
#include "base/json/json.h"
#include "probes.h"
#include "quarantine.h"
#include "store.h"

namespace ksd::processes::packages {
namespace {

namespace fs = std::filesystem;
using kest::files::Fd;

constexpr uint64_t kMaxManifestBytes = 16 << 20;

kest::unexpected<kest::Error> bare(std::string_view code) { return kest::fail(std::string(code)); }

// Whether `path` is `root` or lies beneath it, whole components compared.
bool begins_with(const fs::path& path, const fs::path& root) {
  // Comparing components keeps "/a/bc" from passing as beneath "/a/b", which a comparison of plain
  // text would allow.
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p)
    if (p == path.end() || *p != *r) return false;
  return true;
}

// Resolving the link's target against its folder without touching the disk never leaves the root.
bool stays_lexically(const fs::path& link, const std::string& target, const fs::path& root) {
  // An absolute target is refused even if it points into the root.
  if (target.empty() || target.front() == '/') return false;
  if (!link.has_parent_path()) return false;
  fs::path at = link.parent_path();
  if (!begins_with(at, root)) return false;
  size_t start = 0;
  // The bound includes the end so that a target ending in "/" yields one last empty part, which is
  // skipped; after that start is past the end.
  while (start <= target.size()) {
    size_t slash = target.find('/', start);
    if (slash == std::string::npos) slash = target.size();
    std::string part = target.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!at.has_relative_path()) return false;
      at = at.parent_path();
      // Tested after each step up, so a target that leaves the root and comes back is refused too.
      // For a link in /e/bin, "../lib/x" passes through /e and stays, while "../../e/lib" reaches
      // / and fails.
      if (!begins_with(at, root)) return false;
      continue;
    }
    at /= part;
  }
  return begins_with(at, root);
}

// The link, followed with every link after it, resolves beneath the root's descriptor: a
// chain of links that each look harmless cannot lead out.
kest::Result<bool> stays_on_disk(const fs::path& link, const fs::path& root) {
  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return kest::fail_errno("open " + root.string());
  // The lookup must start at the root's descriptor; with RESOLVE_BENEATH an absolute path would be
  // refused outright.
  std::string relative = link.lexically_relative(root).string();
  open_how how{};
  // O_PATH only resolves the name: the target is not opened for reading, so its own permissions
  // and type do not matter.
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH;
  long fd = ::syscall(SYS_openat2, dir.get(), relative.c_str(), &how, sizeof how);
  if (fd >= 0) {
    ::close(static_cast<int>(fd));
    return true;
  }
  // This is the kernel's reply when a step of the resolution would leave the root.
  if (errno == EXDEV) return false;
  // A target that is missing or loops cannot lead anywhere.
  if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return true;
  // A kernel without openat2 gets a comparison of resolved paths. Both sides are resolved, since
  // the root itself may be reached through a link.
  if (errno == ENOSYS) {
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(link, ec);
    if (ec) return kest::fail_errno("resolve " + link.string(), ec.value());
    return begins_with(resolved, fs::weakly_canonical(root));
  }
  return kest::fail_errno("resolve " + link.string());
}

kest::Result<void> refuse_quarantined(const fs::path& path) {
  if (TRY(quarantined(path))) return bare(kQuarantined);
  return {};
}

}  // namespace

kest::Result<void> walk(const fs::path& path, const fs::path& root) {
  // The entry itself is examined, so a link to a folder is checked as a link and never descended
  // into.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return kest::fail_errno("look at " + path.string());
  if (S_ISDIR(st.st_mode)) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), &::closedir);
    if (!dir) return kest::fail_errno("list " + path.string());
    // The names are collected and the folder closed before going deeper, so a deep tree does not
    // keep one descriptor open per level.
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error; only errno tells them apart, so it
    // must start at 0.
    errno = 0;
    while (dirent* e = ::readdir(dir.get())) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(std::move(name));
    }
    if (errno != 0) return kest::fail_errno("list " + path.string());
    dir.reset();
    for (const std::string& name : names) TRY(walk(path / name, root));
    return refuse_quarantined(path);
  }
  // The text of the target is judged first, then the real resolution, which also follows further
  // links. A link is left without a mode change, as chmod would act on its target.
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    fs::path target = fs::read_symlink(path, ec);
    if (ec) return kest::fail_errno("read the link " + path.string(), ec.value());
    if (!stays_lexically(path, target.string(), root)) return bare(kLinkEscapes);
    if (!TRY(stays_on_disk(path, root))) return bare(kLinkEscapes);
    return {};
  }
  // Sockets, pipes and devices end the walk.
  if (!S_ISREG(st.st_mode)) return bare(kUnexpectedFileType);
  TRY(refuse_quarantined(path));
  // One execute bit is enough for all three: 0755 and 0700 become 0555, 0644 becomes 0444. Folders
  // keep their mode.
  mode_t mode = (st.st_mode & 0111) ? 0555 : 0444;
  if (::chmod(path.c_str(), mode) != 0) return kest::fail_errno("make " + path.string() + " read-only");
  return {};
}

kest::Result<void> write_atomically(const fs::path& path, std::string_view bytes) {
  // A bare file name has no parent, and a path ending in "/" has no file name; both are refused.
  if (!path.has_parent_path() || path.filename().empty()) return bare(kInvalidPackagePath);
  fs::path parent = path.parent_path();
  std::vector<fs::path> missing;
  // Climbs to the nearest existing folder and notes the missing ones deepest first, which is why
  // they are created in reverse. A folder that appears in the meantime is accepted.
  for (fs::path p = parent; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it)
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return kest::fail_errno("create " + it->string());
  // Made in the target's own folder, because a rename cannot cross file systems.
  auto temp = TRY(kest::files::TemporaryFile::create(parent, 0600));
  TRY(temp.write(bytes));
  return temp.commit(path);
}

kest::Result<bool> ready(const fs::path& state, std::string_view lock) {
  fs::path manifest_path = TRY(manifest(state, lock));
  auto bytes = kest::files::read_bounded(manifest_path, kMaxManifestBytes);
  // A manifest that cannot be read, for instance because there is none, means not ready; one that
  // is read but does not parse is an error.
  if (!bytes) return false;
  auto parsed = TRY_CONTEXT("read the manifest " + manifest_path.string(), kest::json::parse(*bytes));
  Manifest m = TRY_CONTEXT("read the manifest " + manifest_path.string(), Manifest::from_json(parsed));
  fs::path env = TRY(environment(state, lock));
  bool complete = m.lock == lock;
  struct stat st {};
  if (complete) complete = ::lstat(env.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  // Only the recorded programs are compared, by type, size and modification time; the rest of the
  // tree is not walked again.
  for (const Executable& e : m.executables) {
    if (!complete) break;
    fs::path program = env / e.path;
    complete = e.path.is_relative() && ::lstat(program.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
               static_cast<uint64_t>(st.st_size) == e.bytes && st.st_mtim.tv_sec == e.modified;
  }
  if (complete) return true;
  // A manifest that is already gone is fine, as its absence is what is wanted.
  if (::unlink(manifest_path.c_str()) != 0 && errno != ENOENT)
    return kest::fail_errno("remove the stale manifest " + manifest_path.string());
  return false;
}

kest::Result<SealOutcome> seal(const fs::path& state, const profiles::PackagesGrant& grant, logs::Log& log,
                               const StopCheck& stop) {
  (void)log.write("Verifying the packages\n");
  fs::path env = TRY(environment(state, grant.lock));
  TRY(walk(env, env));
  Manifest m{grant.lock, {}};
  for (std::string_view relative : kProbedPrograms) {
    fs::path program = env / relative;
    struct stat st {};
    // A program that this environment does not have is passed over, so the manifest may list none.
    if (::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // The output is not used; what counts is that the program starts in the jail and exits with 0.
    auto probed = TRY(jailed(grant, program, {"-hide_banner", "-version"}, stop));
    if (std::holds_alternative<Stopped>(probed)) return SealOutcome(Stopped{});
    // Looked at again after the probe, so the manifest records the file as it stands once the
    // program has run.
    if (::stat(program.c_str(), &st) != 0) return kest::fail_errno("look at " + program.string());
    m.executables.push_back({fs::path(relative), static_cast<uint64_t>(st.st_size), st.st_mtim.tv_sec});
  }
  std::string bytes = TRY(kest::json::dump(m.to_json()));
  TRY(write_atomically(TRY(manifest(state, grant.lock)), bytes));
  return SealOutcome(Sealed{});
}

}  // namespace ksd::processes::packages
