// One local-only rule: its parsed form and how it matches a path below a binding's root.
// Paths are lists of component comparison keys. Pure values; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/expected.h"
#include "layout/error.h"

namespace ksfs_mount::layout {

// The rule file at a binding's root.
inline constexpr std::string_view kRuleFileName = ".kestignore";

// Where a rule came from, in the order a rule set holds them.
enum class Origin : uint8_t { Binding = 0, RuleFile = 1, Machine = 2, BuiltIn = 3, Kept = 4 };

struct Segment {
  bool any_depth = false;  // the part "**"
  std::u32string glob;     // otherwise the part's comparison key; "*" and "?" are wildcards

  friend bool operator==(const Segment&, const Segment&) = default;
};

struct Rule {
  std::string text;  // as written
  std::vector<Segment> segments;
  bool anchored = false;
  bool dir_only = false;
  Origin origin = Origin::Binding;

  // The rule of `text`, or `Pattern` carrying the text.
  static kest::expected<Rule, Error> parse(std::string_view text, Origin origin);
  // Whether the rule matches the item at `keys` (component comparison keys).
  bool matches(std::span<const std::string> keys, bool is_dir) const;

  friend bool operator==(const Rule&, const Rule&) = default;
};

// The code points of a UTF-8 text; a byte that is not UTF-8 stands for itself above U+10FFFF.
std::u32string code_points(std::string_view text);
// Whether one glob part matches one component (both as code points).
bool glob_matches(std::u32string_view pattern, std::u32string_view component);
// Whether `name` is the rule file's name (by comparison key).
bool is_kestignore(std::string_view name);
// Whether an item of this name and kind (1 file, 2 directory, 3 link) is a rule file.
bool holds_rules(std::string_view name, int64_t kind);

// The rules every binding has, in order.
std::span<const std::string_view> builtin_rules();

}  // namespace ksfs_mount::layout
