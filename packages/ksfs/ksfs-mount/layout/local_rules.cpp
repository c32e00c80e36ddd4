/*
 * Decides which paths of a binding are local-only, from an ordered rule list and a map of kept
 * paths. Names become comparison keys before rules or kept paths are looked up, so new lookups
 * must go through keys_of or key_of as well. set_rules replaces the rule list as a whole, which
 * lets copies share it. keep, forget and kept_from change kept_ and kept_names_ together, and the
 * two must stay in step.
 */
#include "layout/local_rules.h"

#include "ksfs-format/name/name.h"

namespace ksfs_mount::layout {

namespace {
std::string key_of(std::string_view name) { return ksfs_format::name::comparison_key(name); }
}  // namespace

const Rule& LocalRules::kept_rule() {
  static const Rule rule{"", {}, true, false, Origin::Kept};
  return rule;
}

std::vector<std::string> LocalRules::keys_of(const Path& path) {
  std::vector<std::string> keys;
  keys.reserve(path.size());
  for (const auto& name : path) keys.push_back(key_of(name));
  return keys;
}

// Only a path of one component qualifies: the same name in a subfolder is matched against the
// rules like any other. ruled, matching and after_removal test this first, so no rule, however
// broad, makes the root rule file local-only.
bool LocalRules::is_root_rule_file(const std::vector<std::string>& keys) {
  static const std::string rule_file = key_of(kRuleFileName);
  return keys.size() == 1 && keys[0] == rule_file;
}

void LocalRules::set_rules(std::vector<Rule> rules) {
  any_anchored_ = false;
  for (const auto& r : rules) any_anchored_ = any_anchored_ || r.anchored;
  rules_ = std::make_shared<const std::vector<Rule>>(std::move(rules));
}

kest::expected<LocalRules, Error> LocalRules::make(std::span<const std::string> binding,
                                                   std::span<const Rule> machine) {
  std::vector<Rule> rules;
  for (const auto& text : binding) {
    auto rule = Rule::parse(text, Origin::Binding);
    if (!rule) return kest::unexpected(rule.error());
    rules.push_back(std::move(*rule));
  }
  rules.insert(rules.end(), machine.begin(), machine.end());
  for (std::string_view text : builtin_rules()) rules.push_back(*Rule::parse(text, Origin::BuiltIn));
  LocalRules set;
  set.set_rules(std::move(rules));
  return set;
}

LocalRules LocalRules::with_space(std::span<const Rule> file, std::span<const Path> kept) const {
  std::vector<Rule> rules;
  for (const auto& r : *rules_)
    if (r.origin == Origin::Binding) rules.push_back(r);
  rules.insert(rules.end(), file.begin(), file.end());
  // Relies on the order of Origin's values: machine and built-in rules must compare at or above
  // Machine, and Binding below it, or rules would be lost or doubled here.
  for (const auto& r : *rules_)
    if (r.origin >= Origin::Machine) rules.push_back(r);
  LocalRules set;
  set.set_rules(std::move(rules));
  for (const auto& path : kept) set.keep(path);
  return set;
}

void LocalRules::keep(const Path& path) {
  if (path.empty()) return;
  auto keys = keys_of(path);
  const std::string last = keys.back();
  if (kept_.insert_or_assign(std::move(keys), path)) {
    // kept_names_ counts the kept paths per last name: keeping a/x and b/x gives x the count 2,
    // and forgetting one leaves 1, so may_keep still says yes for x. The count must rise once per
    // distinct path, because forget lowers it once per erased path.
    const uint64_t* count = kept_names_.find(last);
    kept_names_.insert_or_assign(last, (count ? *count : 0) + 1);
  }
}

bool LocalRules::forget(const Path& path) {
  if (path.empty()) return false;
  const auto keys = keys_of(path);
  if (!kept_.erase(keys)) return false;
  const uint64_t* count = kept_names_.find(keys.back());
  if (count && *count > 1)
    kept_names_.insert_or_assign(keys.back(), *count - 1);
  else
    kept_names_.erase(keys.back());
  return true;
}

std::vector<Path> LocalRules::kept() const {
  std::vector<Path> out;
  out.reserve(kept_.size());
  for (auto it = kept_.begin(); it != kept_.end(); ++it) out.push_back(it.value());
  return out;
}

void LocalRules::kept_from(const LocalRules& other) {
  kept_ = other.kept_;
  kept_names_ = other.kept_names_;
}

bool LocalRules::keeps(const Path& path) const { return !path.empty() && kept_.contains(keys_of(path)); }

bool LocalRules::may_keep(std::string_view name) const { return kept_names_.contains(key_of(name)); }

bool LocalRules::needs_path(std::string_view name) const {
  return any_anchored_ || may_keep(name) || is_kestignore(name);
}

bool LocalRules::ruled(const Path& path, bool is_dir) const {
  const auto keys = keys_of(path);
  if (is_root_rule_file(keys)) return false;
  for (const auto& r : *rules_)
    if (r.matches(keys, is_dir)) return true;
  return false;
}

std::optional<Rule> LocalRules::matching(const Path& path, bool is_dir) const {
  const auto keys = keys_of(path);
  if (is_root_rule_file(keys)) return std::nullopt;
  for (const auto& r : *rules_)
    if (r.matches(keys, is_dir)) return r;
  // Rules come before kept paths, so a kept path that a rule also matches reports that rule.
  if (!keys.empty() && kept_.contains(keys)) return kept_rule();
  return std::nullopt;
}

int LocalRules::after_removal(std::span<const Rule> removed, const Path& path, bool is_dir) const {
  const auto keys = keys_of(path);
  if (is_root_rule_file(keys)) return 2;
  for (const auto& r : *rules_)
    if (r.matches(keys, is_dir)) return 0;
  if (!keys.empty() && kept_.contains(keys)) return 0;
  // Reached only when neither the remaining rules nor the kept paths hold the path, so 1 means
  // that the removal itself released it.
  for (const auto& r : removed)
    if (r.matches(keys, is_dir)) return 1;
  return 2;
}

}  // namespace ksfs_mount::layout
