/*
 * Builds the folder tree that leads to the bindings and answers routing and permission questions
 * from it. Plan::make checks each binding's mount path, adds it to dirs_ and stores it in bounds_;
 * Child and Route values refer to both by index, so neither vector may be reordered afterwards. A
 * walk starts at root() and goes down by child(), one name at a time, and check_change and
 * check_rename judge the resulting routes. bind_roots is a separate step that ties the bindings to
 * root inodes in the store.
 */
#include "layout/plan.h"

#include "ksfs-format/hash/digest.h"
#include "ksfs-format/name/name.h"

namespace ksfs_mount::layout {

namespace v1 = kest::ksfs::v1;

namespace {

constexpr size_t kLocalDirMaxBytes = 255;

// Escapes what would let one id read as another folder name or another field.
std::string escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '%': out += "%25"; break;
      case '@': out += "%40"; break;
      case '/': out += "%2F"; break;
      case '\0': out += "%00"; break;
      default: out += c;
    }
  }
  return out;
}

std::string unescaped(std::string_view text) {
  struct Row {
    std::string_view code;
    char c;
  };
  constexpr Row rows[] = {{"%25", '%'}, {"%40", '@'}, {"%2F", '/'}, {"%00", '\0'}};
  std::string out;
  // One pass from left to right, so a decoded character is not looked at again: %2540 becomes %40,
  // not @, which undoes escaped() exactly.
  for (size_t i = 0; i < text.size();) {
    bool done = false;
    for (const auto& r : rows) {
      if (text.substr(i, 3) == r.code) {
        out += r.c;
        i += 3;
        done = true;
        break;
      }
    }
    if (!done) out += text[i++];
  }
  return out;
}

kest::unexpected<Error> refuse(Error::Kind kind, std::string text) { return kest::unexpected(Error(kind, std::move(text))); }

// Compares whole components: {work} is a prefix of {work, site} but not of {workshop}. An empty
// list is a prefix of every list, so a binding at the mount root overlaps with any other.
bool is_prefix(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return a.size() <= b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

std::optional<store::Binding> Bound::store_binding() const {
  if (!resolved.has_repository() || !resolved.repository().has_ref()) return std::nullopt;
  if (binding().selector_case() != v1::Binding::kBranchId) return std::nullopt;
  const auto& ref = resolved.repository().ref();
  return store::Binding{ref.workspace_id(), ref.repo_id(), binding().branch_id(), resolved.root_node_id(), "", 2};
}

bool Bound::writable() const {
  return resolved.has_repository() && resolved.effective_access() == v1::BINDING_ACCESS_READ_WRITE;
}

std::string local_dir_name(const v1::Binding& binding, std::span<const std::string> keys) {
  // With keys work and site, repository r1 and branch b1 the name is %2Fwork%2Fsite@r1@branch-b1;
  // at the mount root it is %2F@r1@branch-b1. The branch- and revision- prefixes keep equal ids of
  // the two kinds apart.
  std::string name = "%2F";
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i) name += "%2F";
    name += escaped(keys[i]);
  }
  name += '@';
  name += escaped(binding.repo_id());
  name += '@';
  switch (binding.selector_case()) {
    case v1::Binding::kBranchId: name += "branch-" + escaped(binding.branch_id()); break;
    case v1::Binding::kRevisionId: name += "revision-" + escaped(binding.revision_id()); break;
    default: name += "default";
  }
  // The limit counts bytes after escaping. The hashed form does not start with %2F, so
  // local_dir_repository gives none for it.
  if (name.size() > kLocalDirMaxBytes) return "sha256-" + ksfs_format::hash::Digest::of_bytes(name).to_hex();
  return name;
}

std::optional<std::string> local_dir_repository(std::string_view name) {
  if (!name.starts_with("%2F")) return std::nullopt;
  const std::string_view rest = name.substr(3);
  const size_t first = rest.find('@');
  if (first == std::string_view::npos) return std::nullopt;
  const size_t second = rest.find('@', first + 1);
  // escaped() leaves no @ inside a field, so a readable name holds exactly two; with any other
  // number the name did not come from local_dir_name.
  if (second == std::string_view::npos || rest.find('@', second + 1) != std::string_view::npos) return std::nullopt;
  return unescaped(rest.substr(first + 1, second - first - 1));
}

kest::expected<Plan, Error> Plan::make(const v1::ResolvedLayout& layout, std::span<const Rule> machine) {
  Plan plan;
  for (const auto& resolved : layout.bindings()) {
    if (!resolved.has_binding()) return refuse(Error::MountPath, "");
    const std::string& mount_path = resolved.binding().mount_path();
    if (mount_path.empty() || mount_path.front() != '/') return refuse(Error::MountPath, mount_path);
    Bound bound;
    if (mount_path != "/") {
      const std::string_view rest = std::string_view(mount_path).substr(1);
      size_t at = 0;
      for (;;) {
        const size_t end = rest.find('/', at);
        const std::string_view piece = rest.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        // An empty piece covers doubled and trailing slashes: for /a/ the second round starts at
        // the end of the text, finds an empty piece and refuses the path.
        if (piece.empty() || piece == "." || piece == "..") return refuse(Error::MountPath, mount_path);
        bound.names.push_back(ksfs_format::name::normalize(piece));
        bound.keys.push_back(ksfs_format::name::comparison_key(bound.names.back()));
        if (end == std::string_view::npos) break;
        at = end + 1;
      }
    }
    // Works in both directions and on comparison keys: /Work after /Work/Site is refused just like
    // the reverse. The tree building below counts on this, as a folder on the way can then not be
    // a binding.
    for (const auto& earlier : plan.bounds_)
      if (is_prefix(earlier.keys, bound.keys) || is_prefix(bound.keys, earlier.keys))
        return refuse(Error::Overlap, mount_path);
    if (!bound.keys.empty()) {
      size_t folder = 0;
      // With /Work/Site as the first binding, folder 0 gets Work leading to folder 1, and folder 1
      // gets Site leading to bound 0; a later /Work/Docs reuses folder 1.
      for (size_t i = 0; i + 1 < bound.keys.size(); ++i) {
        auto found = plan.dirs_[folder].find(bound.keys[i]);
        if (found != plan.dirs_[folder].end()) {
          folder = found->second.child.index;  // a binding here would have overlapped
          continue;
        }
        // Growing dirs_ can move its elements, so the walk holds an index and looks the folder up
        // again after this.
        plan.dirs_.emplace_back();
        const size_t made = plan.dirs_.size() - 1;
        plan.dirs_[folder].emplace(bound.keys[i], DirEntry{bound.names[i], Child{Child::Kind::Dir, made}});
        folder = made;
      }
      // The index is the place this binding takes at the push_back that ends the round; nothing
      // may be added to bounds_ in between.
      plan.dirs_[folder].emplace(bound.keys.back(),
                                 DirEntry{bound.names.back(), Child{Child::Kind::Bound, plan.bounds_.size()}});
    }
    bound.local_dir = local_dir_name(resolved.binding(), bound.keys);
    const auto& texts = resolved.binding().local_only();
    const std::vector<std::string> own(texts.begin(), texts.end());
    auto rules = LocalRules::make(own, machine);
    if (!rules) return kest::unexpected(rules.error());
    bound.rules = std::move(*rules);
    bound.resolved = resolved;
    plan.bounds_.push_back(std::move(bound));
  }
  plan.layout_version_ = layout.layout_version();
  return plan;
}

Route Plan::root() const {
  for (size_t i = 0; i < bounds_.size(); ++i)
    if (bounds_[i].names.empty()) return Route::synced(i, {});
  return Route::dir(0);
}

std::optional<DirEntry> Plan::entry(size_t folder, std::string_view name) const {
  if (folder >= dirs_.size()) return std::nullopt;
  auto found = dirs_[folder].find(ksfs_format::name::comparison_key(name));
  if (found == dirs_[folder].end()) return std::nullopt;
  return found->second;
}

std::vector<DirEntry> Plan::entries(size_t folder) const {
  std::vector<DirEntry> out;
  if (folder >= dirs_.size()) return out;
  for (const auto& [key, e] : dirs_[folder]) out.push_back(e);
  return out;
}

Route Plan::child(const Route& parent, std::string_view name, bool is_dir, std::optional<int64_t> existing) const {
  switch (parent.kind) {
    case Route::Kind::Dir: {
      auto e = entry(parent.index, name);
      if (!e) return Route::absent();
      if (e->child.kind == Child::Kind::Dir) return Route::dir(e->child.index);
      return Route::synced(e->child.index, {});
    }
    case Route::Kind::Absent:
      return Route::absent();
    case Route::Kind::Synced: {
      Path path = parent.path;
      path.push_back(ksfs_format::name::normalize(name));
      if (!existing && bounds_[parent.index].rules.matching(path, is_dir)) return Route::kept(parent.index, std::move(path));
      return Route::synced(parent.index, std::move(path));
    }
    case Route::Kind::Kept: {
      // Below a kept folder everything is kept: no rule is asked, and existing makes no
      // difference.
      Path path = parent.path;
      path.push_back(ksfs_format::name::normalize(name));
      return Route::kept(parent.index, std::move(path));
    }
  }
  return Route::absent();
}

std::pair<int, std::optional<Rule>> Plan::classify(size_t bound, const Path& path, bool is_dir,
                                                   std::optional<int64_t> existing) const {
  if (existing) is_dir = *existing == 2;
  auto rule = bounds_[bound].rules.matching(path, is_dir);
  if (!rule) return {0, std::nullopt};
  return {existing ? 1 : 2, std::move(rule)};
}

Verdict Plan::check_change(const Route& route) const {
  switch (route.kind) {
    case Route::Kind::Dir: return Verdict::Fixed;
    case Route::Kind::Absent: return Verdict::ReadOnly;
    default:
      // A binding's own root cannot be changed, whatever its access; a kept route goes by the
      // access of its binding like a synced one.
      if (route.kind == Route::Kind::Synced && route.path.empty()) return Verdict::Fixed;
      return bounds_[route.index].writable() ? Verdict::Writable : Verdict::ReadOnly;
  }
}

Verdict Plan::check_rename(const Route& from, const Route& to) const {
  if (from.kind == Route::Kind::Dir || (from.kind == Route::Kind::Synced && from.path.empty())) return Verdict::Fixed;
  if (from.kind == Route::Kind::Absent) return Verdict::ReadOnly;
  const bool from_kept = from.kind == Route::Kind::Kept;
  // Crossing is judged before access, so moving a synced item to a kept path in a read-only
  // binding gives Crosses, not ReadOnly. Targets that are not inside a binding are left to the
  // checks further down.
  if (to.inside()) {
    const bool to_kept = to.kind == Route::Kind::Kept;
    if (from_kept != to_kept) return Verdict::Crosses;
    if (from.index != to.index) return Verdict::Crosses;
  }
  if (!bounds_[from.index].writable()) return Verdict::ReadOnly;
  if (to.kind == Route::Kind::Dir || (to.kind == Route::Kind::Synced && to.path.empty())) return Verdict::Fixed;
  if (to.kind == Route::Kind::Absent) return Verdict::ReadOnly;
  return bounds_[to.index].writable() ? Verdict::Writable : Verdict::ReadOnly;
}

store::Result<std::vector<std::optional<uint64_t>>> Plan::bind_roots(store::Store& store) const {
  std::vector<std::optional<uint64_t>> roots;
  for (const auto& bound : bounds_) {
    auto binding = bound.store_binding();
    if (!binding) {
      // The empty entry keeps roots parallel to bounds_, so position i belongs to binding i in
      // both.
      roots.push_back(std::nullopt);
      continue;
    }
    if (!bound.names.empty()) {
      roots.push_back(STORE_TRY(store.bind_root(*binding)));
      continue;
    }
    auto existing = STORE_TRY(store.binding(1));
    // An inode 1 already bound to the same repository and branch is left as it stands; another
    // workspace or root node id does not count as a difference.
    if (!existing) {
      STORE_TRY(store.bind(1, *binding));
    } else if (existing->repo_id != binding->repo_id || existing->branch_id != binding->branch_id) {
      return store::fail(store::Error::other_root(existing->repo_id, existing->branch_id));
    }
    roots.push_back(1);
  }
  return roots;
}

v1::ResolvedLayout single(std::string_view workspace_id, std::string_view repo_id, std::string_view branch_id,
                          std::string_view root_node_id) {
  v1::ResolvedLayout layout;
  layout.set_layout_version(1);
  auto* resolved = layout.add_bindings();
  auto* binding = resolved->mutable_binding();
  binding->set_branch_id(std::string(branch_id));
  binding->set_mount_path("/");
  binding->set_repo_id(std::string(repo_id));
  binding->set_access(v1::BINDING_ACCESS_READ_WRITE);
  // store_binding() needs this reference and the branch selector, and writable() the effective
  // access; without them the binding would get no root inode or be read-only.
  auto* ref = resolved->mutable_repository()->mutable_ref();
  ref->set_workspace_id(std::string(workspace_id));
  ref->set_repo_id(std::string(repo_id));
  resolved->set_root_node_id(std::string(root_node_id));
  resolved->set_effective_access(v1::BINDING_ACCESS_READ_WRITE);
  return layout;
}

}  // namespace ksfs_mount::layout
