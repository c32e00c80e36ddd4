// The engine's folder rules: the saved rules laid onto a served plan, applying and
// saving rules, kept-set changes, items made while rules are unknown, and the kept items
// a removed rule leaves behind.
#include <sys/stat.h>

#include "fs/fs.h"
#include "ksfs-format/name/name.h"

namespace ksfs_mount::fs {

namespace {
constexpr uint64_t kKeptBit = uint64_t{1} << 62;
}  // namespace

Spaces Fs::spaces() const {
  std::lock_guard lock(spaces_mutex_);
  return spaces_;
}

void Fs::adopt_rules(Plan& plan) {
  {
    std::lock_guard lock(spaces_mutex_);
    if (!spaces_.loaded) {
      // A damaged record starts empty and is written again when rules are next applied.
      auto saved = layout::applied_rules(store_->state_dir());
      if (saved) spaces_.applied = std::move(*saved);
      spaces_.loaded = true;
    }
    for (size_t i = 0; i < plan.bounds().size(); ++i) {
      const std::string& space = plan.bounds()[i].local_dir;
      spaces_.stale.insert(space);
      if (auto applied = spaces_.applied.find(space); applied != spaces_.applied.end())
        plan.set_rules(i, applied->second.onto(plan.bounds()[i].rules));
      else
        spaces_.pending.try_emplace(space, std::nullopt);
    }
  }
  rules_changed_.notify_one();
}

std::optional<std::string> Fs::waiting_at(uint64_t ino) {
  auto mounted = this->mounted();
  if (!mounted) return std::nullopt;
  std::lock_guard lock(spaces_mutex_);
  if (spaces_.waiting.empty()) return std::nullopt;
  for (size_t i = 0; i < mounted->roots.size(); ++i) {
    const std::string& space = mounted->plan.bounds()[i].local_dir;
    if (mounted->roots[i] == ino && spaces_.waiting.contains(space)) return space;
  }
  return std::nullopt;
}

void Fs::change_rules(const std::string& space, const std::function<void(layout::LocalRules&)>& change) {
  std::unique_lock lock(mounted_lock_);
  if (!mounted_) return;
  auto copy = std::make_shared<Mounted>(*mounted_);
  for (size_t i = 0; i < copy->plan.bounds().size(); ++i) {
    if (copy->plan.bounds()[i].local_dir != space) continue;
    layout::LocalRules rules = copy->plan.bounds()[i].rules;
    change(rules);
    copy->plan.set_rules(i, std::move(rules));
  }
  mounted_ = std::move(copy);
}

Answer<> Fs::apply_rules(const std::string& space, layout::Applied applied) {
  {
    std::lock_guard lock(spaces_mutex_);
    spaces_.pending.erase(space);
    spaces_.applied[space] = applied;
    change_rules(space, [&](layout::LocalRules& rules) { rules = applied.onto(rules); });
  }
  return save_rules();
}

Answer<> Fs::save_rules() {
  layout::AppliedMap copy;
  {
    std::lock_guard lock(spaces_mutex_);
    copy = spaces_.applied;
  }
  if (auto mounted = this->mounted()) {
    for (const auto& bound : mounted->plan.bounds())
      if (auto entry = copy.find(bound.local_dir); entry != copy.end()) entry->second.kept = bound.rules.kept();
  }
  auto saved = layout::save_applied(store_->state_dir(), copy);
  std::lock_guard lock(spaces_mutex_);
  if (!saved) {
    spaces_.unsaved_since = store_->clock().now();
    return refuse(host(saved.error().sys_errno()));
  }
  spaces_.applied = std::move(copy);
  spaces_.unsaved_since.reset();
  return {};
}

void Fs::change_kept(const std::string& space, const layout::Path& forget, std::optional<layout::Path> keep) {
  change_rules(space, [&](layout::LocalRules& rules) {
    rules.forget(forget);
    if (keep) rules.keep(*keep);
  });
  {
    std::lock_guard lock(spaces_mutex_);
    if (!spaces_.unsaved_since) spaces_.unsaved_since = store_->clock().now();
  }
  rules_changed_.notify_one();
}

Answer<std::optional<std::pair<size_t, layout::Path>>> Fs::item_path(const Mounted& mounted, uint64_t parent,
                                                                     std::string_view name) {
  using Out = std::optional<std::pair<size_t, layout::Path>>;
  if (parent & kKeptBit) return Out();
  auto binding = binding_of(mounted, parent);
  if (!binding) return refuse(binding.error());
  if (!*binding) return Out();
  auto path = rel_of(mounted, **binding, parent);
  if (!path) return refuse(path.error());
  path->push_back(ksfs_format::name::normalize(name));
  return Out(std::pair{**binding, std::move(*path)});
}

Answer<std::optional<std::pair<std::string, layout::Path>>> Fs::kept_at(uint64_t parent, std::string_view name) {
  using Out = std::optional<std::pair<std::string, layout::Path>>;
  if (parent & kKeptBit) return Out();
  auto mounted = this->mounted();
  if (!mounted) return Out();
  auto binding = binding_of(*mounted, parent);
  if (!binding) return refuse(binding.error());
  if (!*binding) return Out();
  const auto& bound = mounted->plan.bounds()[**binding];
  if (!bound.rules.may_keep(name)) return Out();
  auto path = rel_of(*mounted, **binding, parent);
  if (!path) return refuse(path.error());
  path->push_back(ksfs_format::name::normalize(name));
  if (!bound.rules.keeps(*path)) return Out();
  return Out(std::pair{bound.local_dir, std::move(*path)});
}

Answer<> Fs::forget_kept(uint64_t parent, std::string_view name) {
  auto kept = kept_at(parent, name);
  if (!kept) return refuse(kept.error());
  if (!*kept) return {};
  std::lock_guard lock(rules_lock_);
  change_kept((*kept)->first, (*kept)->second, std::nullopt);
  return {};
}

void Fs::made_meanwhile(uint64_t parent, std::string_view name) {
  {
    std::lock_guard lock(spaces_mutex_);
    if (spaces_.unknown.empty()) return;
  }
  auto mounted = this->mounted();
  if (!mounted) return;
  auto item = item_path(*mounted, parent, name);
  if (!item || !*item) return;
  const std::string& space = mounted->plan.bounds()[(*item)->first].local_dir;
  std::lock_guard lock(spaces_mutex_);
  if (spaces_.unknown.contains(space)) spaces_.record_made(space, std::move((*item)->second));
}

void Fs::forget_made(uint64_t parent, std::string_view name) {
  {
    std::lock_guard lock(spaces_mutex_);
    if (spaces_.made.empty()) return;
  }
  auto mounted = this->mounted();
  if (!mounted) return;
  auto item = item_path(*mounted, parent, name);
  if (!item || !*item) return;
  std::lock_guard lock(spaces_mutex_);
  spaces_.drop_made(mounted->plan.bounds()[(*item)->first].local_dir, (*item)->second);
}

Answer<std::vector<layout::Path>> Fs::left_by(const Mounted& mounted, size_t binding, const layout::LocalRules& rules,
                                              std::span<const layout::Rule> removed, local::Local& kept) {
  const std::string& space = mounted.plan.bounds()[binding].local_dir;
  std::vector<layout::Path> collected;
  std::vector<std::pair<layout::Path, std::optional<uint64_t>>> stack{{{}, mounted.roots[binding]}};
  while (!stack.empty()) {
    auto [path, folder] = std::move(stack.back());
    stack.pop_back();
    auto host_path = kept.at(space, path);
    if (!host_path) return refuse(host(host_path.error().sys_errno()));
    // The kept-file store lists beneath its root without following links.
    auto listing = kept.readdir(*host_path);
    if (!listing) return refuse(host(listing.error().sys_errno()));
    for (const auto& [name, attr] : *listing) {
      if (!ksfs_format::name::validate(name)) continue;
      const bool is_folder = S_ISDIR(attr.mode);
      layout::Path child = path;
      child.push_back(name);
      std::optional<store::Shown> namesake;
      if (folder) {
        auto found = store_->find(*folder, name);
        if (!found) return refuse(Errno::from(found.error()));
        if (const auto* shown = found->shown()) namesake = *shown;
      }
      const int decision = rules.after_removal(removed, child, is_folder);
      if (namesake) {
        if (is_folder && namesake->kind.is_directory()) stack.emplace_back(std::move(child), namesake->ino);
        continue;
      }
      if (decision == 1)
        collected.push_back(std::move(child));
      else if (decision == 2 && is_folder)
        stack.emplace_back(std::move(child), std::nullopt);
    }
  }
  return collected;
}

}  // namespace ksfs_mount::fs
