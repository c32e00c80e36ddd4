// Create, and the checks that every change shares: the trash name of a binding root,
// bindings that are not read-write, plan folders, and the rules refresh that a changed
// ignore file of a binding root asks for.
#include "fs/engine_support.h"
#include "ksfs-format/name/name.h"

namespace ksfs_mount::fs {

namespace {

// Compared by comparison key in is_trash(), so other spellings with the same key count as this
// name too.
constexpr std::string_view kTrash = ".Trashes";

bool is_trash(std::string_view name) {
  return ksfs_format::name::comparison_key(name) == ksfs_format::name::comparison_key(kTrash);
}

// The first component of `path` below `dir`, when `dir` is a proper ancestor of it.
std::optional<std::string> first_below(const std::string& dir, const std::string& path) {
  // The slash is added before the comparison, so "/k/bc" is not taken for something below "/k/b",
  // and `dir` itself gives nullopt. With dir "/k/b" and path "/k/b/x/y" the rest is "x/y" and the
  // answer "x".
  if (!path.starts_with(dir + "/")) return std::nullopt;
  auto rest = std::string_view(path).substr(dir.size() + 1);
  return std::string(rest.substr(0, rest.find('/')));
}

}  // namespace

Answer<Attr> Fs::create(uint64_t parent, std::string_view name, uint32_t mode) {
  return make(parent, name, store::Kind::file(), mode);
}

Answer<Attr> Fs::make(uint64_t parent, std::string_view name, const store::Kind& kind, uint32_t mode) {
  // Both refusals come before the wait for the rules, so a create that is refused anyway does not
  // wait for them.
  FS_TRY(no_trash(parent, name));
  FS_TRY(writable(parent));
  // Kept or synced is decided on the binding's rules, once they are read.
  FS_TRY(await_rules(parent));
  auto mounted = this->mounted();
  // A layout folder skips the question of kept or synced and goes on to changeable(), which
  // refuses there whatever the name is.
  if (!(mounted && mounted->dir(parent))) {
    auto kept = FS_TRY(local_path(parent, name, kind.is_directory()));
    if (kept) return make_local(*kept->mounted, kept->path, kind, mode);
  }
  FS_TRY(changeable(parent, name));
  // With nowait false this waits for a missing listing of the parent instead of answering
  // InProgress.
  FS_TRY(listed(parent, false));
  const uint64_t ino = FS_TRY(mapped(store_->create(parent, name, kind, mode)));
  // Runs before acknowledge(), so a new ignore file asks for a rules refresh even when the
  // acknowledgement fails.
  touched(parent, name);
  made_meanwhile(parent, name);
  FS_TRY(acknowledge(kind.type == store::Kind::File));
  return getattr(ino);
}

Answer<Attr> Fs::make_local(const Mounted& mounted, const std::string& path, const store::Kind& kind,
                            uint32_t mode) {
  // The kept-file store makes missing parent folders (mode 0777) itself.
  local::Attr made;
  switch (kind.type) {
    case store::Kind::File: {
      auto created = FS_TRY(on_host(mounted.local->create(path, mode, 1)));
      // The caller gets attributes and no handle, so the handle that create() opened is given back
      // here.
      mounted.local->release(created.handle);
      made = created.attr;
      break;
    }
    case store::Kind::Directory:
      made = FS_TRY(on_host(mounted.local->make(path, local::Directory{mode})));
      break;
    case store::Kind::Symlink:
      made = FS_TRY(on_host(mounted.local->make(path, local::Symlink{kind.target})));
      break;
  }
  return local_attr(mounted, made);
}

// At a binding root the new name itself decides. Deeper down the name plays no part: the first
// component of the parent's path below the root does, so a change at any depth inside the trash
// folder is refused.
Answer<> Fs::no_trash(uint64_t parent, std::string_view name) {
  auto mounted = this->mounted();
  if (!mounted) return {};
  for (const auto& root : mounted->roots)
    if (root == parent) {
      if (is_trash(name)) return refuse(Errno::Access);
      break;
    }
  if (is_kept(parent)) {
    auto folder = FS_TRY(on_host(mounted->local->path(parent)));
    // A kept parent is placed by its host path: the first binding folder that is a proper ancestor
    // of it decides. A parent that is such a folder itself has no component below it and passes.
    for (const auto& binding : mounted->plan.bounds()) {
      auto dir = FS_TRY(on_host(mounted->local->at(binding.local_dir, {})));
      if (auto first = first_below(dir, folder)) return is_trash(*first) ? refuse(Errno::Access) : Answer<>();
    }
    return {};
  }
  auto binding = FS_TRY(binding_of(*mounted, parent));
  if (!binding) return {};
  const auto& root = mounted->roots[*binding];
  if (!root) return {};
  // This one lookup spares the climb in rel_of() for a root that has no trash folder.
  auto trash = store_->lookup(*root, kTrash);
  if (!trash || !*trash) return {};
  auto components = FS_TRY(rel_of(*mounted, *binding, parent));
  if (!components.empty() && is_trash(components.front())) return refuse(Errno::Access);
  return {};
}

Answer<> Fs::writable(uint64_t ino) {
  auto mounted = this->mounted();
  if (!mounted) return {};
  const auto& bindings = mounted->plan.bounds();
  // With all bindings writable the answer does not depend on the position, so no path or store
  // read is spent on finding it.
  if (std::all_of(bindings.begin(), bindings.end(), [](const layout::Bound& b) { return b.writable(); })) return {};
  std::optional<size_t> binding;
  if (is_kept(ino)) {
    auto path = FS_TRY(on_host(mounted->local->path(ino)));
    binding = FS_TRY(binding_of_kept(*mounted, path));
  } else {
    binding = FS_TRY(binding_of(*mounted, ino));
  }
  // An item under no binding passes.
  if (binding && !bindings[*binding].writable()) return refuse(Errno::Access);
  return {};
}

Answer<> Fs::changeable(uint64_t parent, std::string_view name) {
  auto mounted = this->mounted();
  if (mounted && mounted->dir(parent)) {
    // Nothing can be changed in a layout folder; the lookup only picks the error. A name that
    // exists gives Busy, a missing one Access, and another failure is passed on as it is.
    auto shown = lookup(parent, name);
    if (shown) return refuse(Errno::Busy);
    return refuse(shown.error() == Errno::NoEntry ? Errno::Access : shown.error());
  }
  return writable(parent);
}

void Fs::touched(uint64_t parent, std::string_view name) {
  if (!layout::is_kestignore(name)) return;
  auto mounted = this->mounted();
  if (!mounted) return;
  std::optional<size_t> binding;
  // Only an ignore file directly in a binding root counts; with any other parent `binding` stays
  // empty and nothing is refreshed.
  for (size_t i = 0; i < mounted->roots.size(); ++i)
    if (mounted->roots[i] == parent) binding = i;
  if (!binding) return;
  auto found = store_->find(parent, name);
  const auto& local_dir = mounted->plan.bounds()[*binding].local_dir;
  {
    // The rules task reads the binding's rules again on its next turn.
    std::lock_guard lock(spaces_mutex_);
    // The inode is noted only while the name shows, but the binding is marked stale either way, so
    // a file that no longer shows still leads to a new read.
    if (found && found->shown()) spaces_.files[found->shown()->ino] = local_dir;
    spaces_.stale.insert(local_dir);
  }
  // Notified after the lock is released, so that a woken waiter does not run straight into it.
  rules_changed_.notify_one();
}

}  // namespace ksfs_mount::fs
