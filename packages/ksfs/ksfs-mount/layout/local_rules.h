// The local-only rule set of one binding: its ordered rules (binding, rule file, machine,
// built-in) and the paths kept local-only because a rule kept them when they were made.
// Copies are cheap and independent (shared rule list, persistent kept maps); a value
// belongs to one thread at a time, copies may go to others.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error/expected.h"
#include "layout/error.h"
#include "layout/rule.h"
#include "store/pmap/map.h"

namespace ksfs_mount::layout {

using Path = std::vector<std::string>;  // component names below a binding's root

class LocalRules {
 public:
  // The binding's own rule texts, then `machine`, then the built-in rules; nothing kept.
  static kest::expected<LocalRules, Error> make(std::span<const std::string> binding,
                                                std::span<const Rule> machine);

  // A new set with `file` as its rule-file rules and exactly `kept` as its kept paths.
  LocalRules with_space(std::span<const Rule> file, std::span<const Path> kept) const;

  void keep(const Path& path);
  // True when the path was kept.
  bool forget(const Path& path);
  // The kept paths (displayed names) in key order.
  std::vector<Path> kept() const;
  // Takes over the kept paths of `other`.
  void kept_from(const LocalRules& other);
  bool keeps(const Path& path) const;
  // Whether some kept path ends in `name`.
  bool may_keep(std::string_view name) const;
  // Whether classifying an item named `name` needs its whole path.
  bool needs_path(std::string_view name) const;

  // Whether some rule matches (kept paths not counted).
  bool ruled(const Path& path, bool is_dir) const;
  // The first matching rule, else the kept pseudo-rule for a kept path, else none.
  std::optional<Rule> matching(const Path& path, bool is_dir) const;
  // 0 still local-only, 1 only a removed rule matched, 2 no rule concerns the path.
  int after_removal(std::span<const Rule> removed, const Path& path, bool is_dir) const;

  const std::vector<Rule>& rules() const { return *rules_; }
  bool any_anchored() const { return any_anchored_; }
  // The kept pseudo-rule.
  static const Rule& kept_rule();

 private:
  using KeptMap = store::pmap::Map<std::vector<std::string>, Path>;
  using NameMap = store::pmap::Map<std::string, uint64_t>;

  static std::vector<std::string> keys_of(const Path& path);
  // Whether the path is the rule file directly at the binding's root.
  static bool is_root_rule_file(const std::vector<std::string>& keys);
  void set_rules(std::vector<Rule> rules);

  KeptMap kept_;
  NameMap kept_names_;
  std::shared_ptr<const std::vector<Rule>> rules_ = std::make_shared<const std::vector<Rule>>();
  bool any_anchored_ = false;
};

}  // namespace ksfs_mount::layout
