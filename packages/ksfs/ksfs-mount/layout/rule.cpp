/*
 * Parses the text of a local-only rule into segments and decides whether a path matches it.
 * Parsing folds each part to its comparison key, so the paths given to the matcher must be made of
 * keys as well. Both sides are compared as code points, which lets "?" take one whole character
 * and not one byte. A rule without an inner or leading slash is tested against the last component,
 * while an anchored rule must account for the whole path from the binding's root.
 */
#include "layout/rule.h"

#include <array>

#include "ksfs-format/name/name.h"
#include "ksfs-format/utf8.h"

namespace ksfs_mount::layout {

namespace {

// None of these has a slash before its end, so they match at any depth; those ending in a slash
// match directories only.
constexpr std::array<std::string_view, 11> kBuiltin{
    "node_modules/", "target/", ".venv/", "__pycache__/", ".tmp/", ".cache/",
    ".DS_Store", "._*", ".Spotlight-V100", ".Trashes", ".fseventsd",
};

kest::unexpected<Error> refuse(std::string_view text) { return kest::unexpected(Error(Error::Pattern, std::string(text))); }

}  // namespace

std::u32string code_points(std::string_view text) {
  std::u32string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t at = pos;
    if (auto c = ksfs_format::utf8::next(text, at)) {
      out.push_back(*c);
      pos = at;
    } else {
      // A bad byte 0xff becomes 0x1100ff, which no valid character can equal, so different bad
      // bytes stay different.
      out.push_back(0x110000 + static_cast<unsigned char>(text[pos]));
      ++pos;
    }
  }
  return out;
}

// On a mismatch it goes back to the latest "*" and lets it take one more character. For "*ab" on
// "aab", b fails against the second a, the star then takes the first a, and "ab" matches the rest.
bool glob_matches(std::u32string_view p, std::u32string_view c) {
  size_t pi = 0, ci = 0;
  size_t star = std::u32string_view::npos, resume = 0;
  while (ci < c.size()) {
    if (pi < p.size() && p[pi] == U'*') {
      star = pi++;
      resume = ci;
    } else if (pi < p.size() && (p[pi] == U'?' || p[pi] == c[ci])) {
      ++pi;
      ++ci;
    } else if (star != std::u32string_view::npos) {
      pi = star + 1;
      ci = ++resume;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == U'*') ++pi;
  return pi == p.size();
}

kest::expected<Rule, Error> Rule::parse(std::string_view text, Origin origin) {
  if (text.empty() || text.front() == '!') return refuse(text);
  Rule rule;
  rule.text = std::string(text);
  rule.origin = origin;
  std::string_view rest = text;
  rule.dir_only = rest.ends_with('/');
  if (rule.dir_only) rest.remove_suffix(1);
  // The trailing slash is gone by now, so "target/" is not anchored, but "/build" and "a/b" are.
  rule.anchored = rest.find('/') != std::string_view::npos;
  if (rest.starts_with('/')) rest.remove_prefix(1);
  if (rest.empty()) return refuse(text);
  bool only_any = true;
  size_t at = 0;
  for (;;) {
    const size_t end = rest.find('/', at);
    const std::string_view part = rest.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (part.empty() || part == "." || part == "..") return refuse(text);
    if (part == "**") {
      if (!rule.anchored) return refuse(text);
      rule.segments.push_back(Segment{true, {}});
    } else {
      if (part.find("**") != std::string_view::npos) return refuse(text);
      rule.segments.push_back(Segment{false, code_points(ksfs_format::name::comparison_key(part))});
      only_any = false;
    }
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  if (only_any) return refuse(text);
  return rule;
}

bool Rule::matches(std::span<const std::string> keys, bool is_dir) const {
  if (dir_only && !is_dir) return false;
  const size_t n = keys.size();
  if (!anchored) {
    if (n == 0 || segments.size() != 1 || segments[0].any_depth) return false;
    return glob_matches(segments[0].glob, code_points(keys.back()));
  }
  std::vector<std::u32string> comps;
  comps.reserve(n);
  for (const auto& k : keys) comps.push_back(code_points(k));
  std::vector<bool> reach(n + 1, false);
  reach[0] = true;
  for (size_t s = 0; s < segments.size(); ++s) {
    const Segment& seg = segments[s];
    std::vector<bool> next(n + 1, false);
    if (!seg.any_depth) {
      for (size_t j = 0; j < n; ++j)
        if (reach[j] && glob_matches(seg.glob, comps[j])) next[j + 1] = true;
    } else if (s + 1 < segments.size()) {
      bool seen = false;
      for (size_t k = 0; k <= n; ++k) {
        seen = seen || reach[k];
        next[k] = seen;
      }
    } else {
      bool seen = false;
      for (size_t k = 0; k <= n; ++k) {
        next[k] = seen;
        seen = seen || reach[k];
      }
    }
    reach = std::move(next);
  }
  return reach[n];
}

bool is_kestignore(std::string_view name) {
  static const std::string key = ksfs_format::name::comparison_key(kRuleFileName);
  return ksfs_format::name::comparison_key(name) == key;
}

bool holds_rules(std::string_view name, int64_t kind) { return kind == 1 && is_kestignore(name); }

std::span<const std::string_view> builtin_rules() { return kBuiltin; }

}  // namespace ksfs_mount::layout
