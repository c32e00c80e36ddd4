// Kept items in lookups: where a kept item of a name lies or would lie, whether it is on
// disk, and its attributes.
#include <sys/stat.h>

#include "fs/engine_support.h"
#include "ksfs-format/name/name.h"

namespace ksfs_mount::fs {

namespace {

// The status of a host path without following a final link; none when it fails.
std::optional<struct stat> status(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// Invalid UTF-8 replaced, for a link target shown as text.
std::string as_text(const std::string& bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size();) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = n > 0 && i + n <= bytes.size();
    for (size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(bytes[i + k]) >> 6) == 2;
    if (ok) {
      out.append(bytes, i, n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i += 1;
    }
  }
  return out;
}

}  // namespace

Answer<std::shared_ptr<const Mounted>> Fs::local() const {
  auto mounted = this->mounted();
  if (!mounted) return refuse(Errno::Stale);
  return mounted;
}

Answer<std::optional<size_t>> Fs::binding_of_kept(const Mounted& mounted, const std::string& path) {
  const auto& bindings = mounted.plan.bounds();
  for (size_t i = 0; i < bindings.size(); ++i) {
    auto dir = FS_TRY(on_host(mounted.local->at(bindings[i].local_dir, {})));
    if (path == dir || path.starts_with(dir + "/")) return std::optional<size_t>(i);
  }
  return std::optional<size_t>();
}

Answer<std::optional<KeptAt>> Fs::local_path(uint64_t parent, std::string_view name, bool is_folder) {
  auto mounted = this->mounted();
  if (!mounted) return std::optional<KeptAt>();
  if (is_kept(parent)) {
    auto folder = FS_TRY(on_host(mounted->local->path(parent)));
    // Checked before the record is built: a refusal that leaves from inside a half-built
    // aggregate would skip the destruction of the members already made.
    auto child = FS_TRY(kept_child(folder, name));
    return std::optional(KeptAt{mounted, std::move(child)});
  }
  auto binding = FS_TRY(binding_of(*mounted, parent));
  if (!binding) return std::optional<KeptAt>();
  const std::string normal = ksfs_format::name::normalize(name);
  auto components = FS_TRY(rel_of(*mounted, *binding, parent));
  components.push_back(normal);
  if (mounted->plan.classify(*binding, components, is_folder, std::nullopt).first != 2) return std::optional<KeptAt>();
  auto path = FS_TRY(on_host(mounted->local->at(mounted->plan.bounds()[*binding].local_dir, components)));
  return std::optional(KeptAt{mounted, std::move(path)});
}

Answer<std::optional<KeptAt>> Fs::existing_local(uint64_t parent, std::string_view name) {
  for (bool folder : {true, false}) {
    auto at = FS_TRY(local_path(parent, name, folder));
    if (!at) continue;
    auto st = status(at->path);
    if (st && S_ISDIR(st->st_mode) == folder) return at;
  }
  return std::optional<KeptAt>();
}

Answer<std::optional<KeptAt>> Fs::local_entry(uint64_t parent, std::string_view name, bool fetch) {
  auto mounted = this->mounted();
  if (!mounted || mounted->dir(parent)) return std::optional<KeptAt>();
  if (is_kept(parent)) return local_path(parent, name, false);
  FS_TRY(listed(parent, !fetch));
  auto found = FS_TRY(mapped(store_->find(parent, name)));
  if (found.shown()) return std::optional<KeptAt>();
  return existing_local(parent, name);
}

Answer<std::pair<std::string, Attr>> Fs::local_entry_attr(const Mounted& mounted, const std::string& path) {
  auto name = FS_TRY(on_host(mounted.local->stored_name(path)));
  auto host_attr = FS_TRY(on_host(mounted.local->lookup(path)));
  auto attr = FS_TRY(local_attr(mounted, host_attr));
  return std::pair{std::move(name), std::move(attr)};
}

Answer<Attr> Fs::local_attr(const Mounted& mounted, const local::Attr& host_attr) {
  // The host may have given the number of a handed-over file, whose spool link is gone
  // since, to this new file: the number then means this kept item again.
  store_->unalias_reused(host_attr.ino);
  store::Kind kind = store::Kind::file();
  switch (host_attr.mode & 0xF000) {
    case 0xA000: {
      auto target = FS_TRY(on_host(mounted.local->readlink(host_attr.ino)));
      kind = store::Kind::symlink(as_text(target));
      break;
    }
    case 0x4000:
      kind = store::Kind::directory();
      break;
    default:
      break;
  }
  return Attr{std::move(kind), host_attr.ino, host_attr.size, host_attr.mtime_ns, host_attr.mode & 07777, false};
}

}  // namespace ksfs_mount::fs
