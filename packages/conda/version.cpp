/*
 * Parses versions and version specs, orders versions and decides whether a version meets a spec. A
 * version is lowered and cut into epoch, components and local part; comparison walks the
 * components from left to right and counts missing ones as zero. A spec is stripped of spaces and
 * parsed by recursive descent into a tree of constant nodes, which `eval` walks for each version
 * tested. Copies of a spec share that tree. Malformed text comes back as a failed result, not an
 * exception.
 */
#include "version.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

namespace kest_conda {
namespace {

using Part = Version::Part;
using Component = Version::Component;

// "post" ranks above numbers, every other word below them.
int kind(const Part& p) {
  if (std::holds_alternative<uint64_t>(p)) return 1;
  return std::get<std::string>(p) == "post" ? 2 : 0;
}

// The kinds are compared first, so a number and a word are never compared by value, and the
// `std::get` calls below can't throw: from there on both sides hold the same type.
int compare_part(const Part& a, const Part& b) {
  int ka = kind(a), kb = kind(b);
  if (ka != kb) return ka < kb ? -1 : 1;
  if (ka == 1) {
    uint64_t x = std::get<uint64_t>(a), y = std::get<uint64_t>(b);
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  int c = std::get<std::string>(a).compare(std::get<std::string>(b));
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Fills in for a missing part. As a number it ranks above ordinary words, which puts "0.5" after
// "0.5b3": the 5s tie, then this 0 meets "b" and wins.
const Part kZero = uint64_t{0};

int compare_component(const Component& a, const Component& b) {
  // The usual component, one number on each side.
  if (a.size() == 1 && b.size() == 1) {
    const auto* x = std::get_if<uint64_t>(&a[0]);
    const auto* y = std::get_if<uint64_t>(&b[0]);
    if (x && y) return *x < *y ? -1 : (*x > *y ? 1 : 0);
  }
  // The shorter side is padded, not treated as smaller. Against "1post1", plain "1" therefore
  // compares 0 with "post" and sorts first.
  size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    int c = compare_part(i < a.size() ? a[i] : kZero, i < b.size() ? b[i] : kZero);
    if (c) return c;
  }
  return 0;
}

int compare_components(const std::vector<Component>& a, const std::vector<Component>& b) {
  // A missing component is a single 0, so "1.1" and "1.1.0" are equal, while "1.1.dev1" is lower:
  // its third component is 0, "DEV", 1, and the padding 0 outranks "DEV".
  static const Component zero{kZero};
  size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    int c = compare_component(i < a.size() ? a[i] : zero, i < b.size() ? b[i] : zero);
    if (c) return c;
  }
  return 0;
}

// `text` must already be lowered with "-" turned into "_"; `whole` is used only in messages. A
// component is cut wherever digits and letters meet, so "0rc1" gives 0, "rc", 1.
kest::Result<std::vector<Component>> split_components(std::string_view text, std::string_view whole) {
  std::vector<Component> out;
  if (text.empty()) return kest::fail("invalid version \"" + std::string(whole) + "\": empty part");
  // A final underscore is taken off before the split, which would otherwise see an empty component
  // after it and refuse the version. Only one is removed, so "1__" still fails.
  bool trailing_underscore = text.back() == '_';
  if (trailing_underscore) text.remove_suffix(1);
  size_t start = 0;
  while (true) {
    size_t end = text.find_first_of("._", start);
    std::string_view piece = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
    if (piece.empty()) return kest::fail("invalid version \"" + std::string(whole) + "\": empty component");
    Component comp;
    size_t i = 0;
    while (i < piece.size()) {
      size_t j = i;
      if (std::isdigit(static_cast<unsigned char>(piece[i]))) {
        while (j < piece.size() && std::isdigit(static_cast<unsigned char>(piece[j]))) ++j;
        uint64_t value = 0;
        auto [ptr, ec] = std::from_chars(piece.data() + i, piece.data() + j, value);
        // Digits beyond the range of 64 bits are refused rather than wrapped, as a wrapped number
        // would sort in the wrong place.
        if (ec != std::errc())
          return kest::fail("invalid version \"" + std::string(whole) + "\": number too large");
        comp.emplace_back(value);
      } else {
        while (j < piece.size() && !std::isdigit(static_cast<unsigned char>(piece[j]))) ++j;
        std::string word(piece.substr(i, j - i));
        // "dev" sorts before every other word: upper case comes first in ASCII.
        if (word == "dev") word = "DEV";
        // A component that begins with a word gets a leading 0, so numbers line up with numbers:
        // "1.1.a1" and "1.1.0a1" have the same parts and are equal.
        if (comp.empty()) comp.emplace_back(uint64_t{0});
        comp.emplace_back(std::move(word));
      }
      i = j;
    }
    out.push_back(std::move(comp));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // "1.1_" sorts after "1.1dev" and before "1.1a".
  if (trailing_underscore) out.back().emplace_back(std::string("_"));
  return out;
}

}  // namespace

kest::Result<Version> Version::parse(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  Version v;
  // Kept before lowering, so messages and globs see the spelling that was given, with only the
  // outer spaces gone.
  v.text_ = std::string(text);
  if (text.empty()) return kest::fail("invalid version \"\": empty");
  std::string lower;
  for (char c : text) {
    char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!(std::isdigit(static_cast<unsigned char>(l)) || (l >= 'a' && l <= 'z') || l == '.' || l == '_' ||
          l == '+' || l == '!' || l == '-'))
      return kest::fail("invalid version \"" + v.text_ + "\": character '" + std::string(1, c) + "'");
    // Makes "2.0-1" and "2.0_1" the same version; from here on only "_" has to be handled.
    lower.push_back(l == '-' ? '_' : l);
  }
  std::string_view rest = lower;
  // The epoch is cut off before "+" is looked for, so a "!" inside a local part, as in "1+2!3",
  // makes the epoch "1+2" and is refused as not a number.
  if (size_t bang = rest.find('!'); bang != rest.npos) {
    std::string_view epoch = rest.substr(0, bang);
    if (epoch.empty() || !std::all_of(epoch.begin(), epoch.end(),
                                      [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
      return kest::fail("invalid version \"" + v.text_ + "\": epoch must be a number");
    auto [ptr, ec] = std::from_chars(epoch.data(), epoch.data() + epoch.size(), v.epoch_);
    if (ec != std::errc()) return kest::fail("invalid version \"" + v.text_ + "\": epoch too large");
    rest = rest.substr(bang + 1);
    if (rest.find('!') != rest.npos)
      return kest::fail("invalid version \"" + v.text_ + "\": more than one '!'");
  }
  std::string_view local;
  if (size_t plus = rest.find('+'); plus != rest.npos) {
    local = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
    if (local.find('+') != local.npos)
      return kest::fail("invalid version \"" + v.text_ + "\": more than one '+'");
    // "1+" reaches this with an empty local part, which `split_components` refuses. Without a "+",
    // `local_` stays empty.
    v.local_ = TRY(split_components(local, v.text_));
  }
  v.version_ = TRY(split_components(rest, v.text_));
  return v;
}

// The epoch decides before any component, so "1!0.5" is above "2.0". The local parts count only
// when everything before them ties.
int Version::compare(const Version& o) const {
  if (epoch_ != o.epoch_) return epoch_ < o.epoch_ ? -1 : 1;
  if (int c = compare_components(version_, o.version_)) return c;
  return compare_components(local_, o.local_);
}

// Local parts are ignored on both sides, so "1.2+x" begins with "1.2". Epochs must be equal.
bool Version::starts_with(const Version& prefix) const {
  if (epoch_ != prefix.epoch_) return false;
  static const Component zero{kZero};
  const auto& p = prefix.version_;
  for (size_t i = 0; i < p.size(); ++i) {
    // Padding lets a short version begin with a longer prefix that ends in zeros: "1" begins with
    // "1.0".
    const Component& mine = i < version_.size() ? version_[i] : zero;
    if (i + 1 < p.size()) {
      if (compare_component(mine, p[i]) != 0) return false;
      continue;
    }
    // The last component of the prefix: its parts begin this component.
    if (p[i].size() > mine.size()) return compare_component(mine, p[i]) == 0;
    // Only the parts the prefix has are compared, so "1.2a" begins with "1.2": its component 2,
    // "a" starts with 2. "1.20" doesn't, because 20 is one part and differs from 2.
    for (size_t k = 0; k < p[i].size(); ++k)
      if (compare_part(mine[k], p[i][k]) != 0) return false;
  }
  return true;
}

// The epoch is kept, so the result is a prefix only for versions of the same epoch. The local part
// goes, as it belonged to the full version.
Version Version::without_last() const {
  Version v = *this;
  if (!v.version_.empty()) v.version_.pop_back();
  v.local_.clear();
  size_t cut = v.text_.find_last_of("._");
  v.text_ = cut == std::string::npos ? v.text_ : v.text_.substr(0, cut);
  return v;
}

// ---- version specs ----

struct VersionSpec::Node {
  // The kind tells which fields count: `children` for All and Or, `glob` for Glob, `op` and
  // `version` for Cmp, and `version` alone for Prefix, NotPrefix and Compatible. A default node is
  // Any and matches everything.
  enum class Kind { Any, All, Or, Cmp, Prefix, NotPrefix, Glob, Compatible };
  enum class Op { Eq, Ne, Lt, Le, Gt, Ge };
  Kind kind = Kind::Any;
  Op op = Op::Eq;
  Version version;
  std::string glob;
  std::vector<std::shared_ptr<const Node>> children;
};

namespace {

using Node = VersionSpec::Node;


// One object parses one text. Each method starts at `pos_` and leaves it just after what it read;
// after a failure the position and depth are not restored.
class SpecParser {
 public:
  SpecParser(std::string_view text, std::string whole) : text_(text), whole_(std::move(whole)) {}

  kest::Result<std::shared_ptr<const Node>> parse() {
    auto node = TRY(parse_or());
    // The inner methods stop at the first character they can't use, so leftovers have to be caught
    // here: ">=1)" parses ">=1" and then fails on ")".
    if (pos_ != text_.size()) return error("unexpected '" + std::string(1, text_[pos_]) + "'");
    return node;
  }

 private:
  kest::unexpected<kest::Error> error(std::string what) const {
    return kest::fail("invalid version spec \"" + whole_ + "\": " + what);
  }

  // "|" binds more loosely than ",": ">=1,<2|>=3,<4" becomes an Or of two All nodes. A single
  // alternative is returned without a wrapper, so the root of "*" stays Any for `is_any`.
  kest::Result<std::shared_ptr<const Node>> parse_or() {
    auto first = TRY(parse_and());
    if (pos_ >= text_.size() || text_[pos_] != '|') return first;
    auto node = std::make_shared<Node>();
    node->kind = Node::Kind::Or;
    node->children.push_back(first);
    while (pos_ < text_.size() && text_[pos_] == '|') {
      ++pos_;
      node->children.push_back(TRY(parse_and()));
    }
    return std::shared_ptr<const Node>(node);
  }

  kest::Result<std::shared_ptr<const Node>> parse_and() {
    auto first = TRY(parse_atom());
    if (pos_ >= text_.size() || text_[pos_] != ',') return first;
    auto node = std::make_shared<Node>();
    node->kind = Node::Kind::All;
    node->children.push_back(first);
    while (pos_ < text_.size() && text_[pos_] == ',') {
      ++pos_;
      node->children.push_back(TRY(parse_atom()));
    }
    return std::shared_ptr<const Node>(node);
  }

  kest::Result<std::shared_ptr<const Node>> parse_atom() {
    if (pos_ < text_.size() && text_[pos_] == '(') {
      ++pos_;
      // Bounds the recursion, here and later in `eval`, so a long run of "(" can't exhaust the
      // stack. The count drops after each closed group, so it limits nesting and not the number of
      // groups.
      if (++depth_ > 32) return error("too deeply nested");
      auto inner = TRY(parse_or());
      --depth_;
      if (pos_ >= text_.size() || text_[pos_] != ')') return error("missing ')'");
      ++pos_;
      return inner;
    }
    size_t end = text_.find_first_of(",|()", pos_);
    if (end == std::string_view::npos) end = text_.size();
    std::string_view term = text_.substr(pos_, end - pos_);
    pos_ = end;
    // Catches a missing operand on either side of a separator, as in "1.2,", "|1" and ">=1,,<2".
    if (term.empty()) return error("empty condition");
    return condition(term);
  }

  kest::Result<std::shared_ptr<const Node>> condition(std::string_view term) {
    struct OpText {
      std::string_view text;
      Node::Op op;
    };
    // The two-character operators come first; otherwise "<=2" would be read as "<" followed by
    // "=2", which is no version.
    static constexpr OpText ops[] = {{"==", Node::Op::Eq}, {"!=", Node::Op::Ne}, {"<=", Node::Op::Le},
                                     {">=", Node::Op::Ge}, {"<", Node::Op::Lt},  {">", Node::Op::Gt}};
    auto node = std::make_shared<Node>();
    std::optional<Node::Op> op;
    bool fuzzy = false, compatible = false;
    if (term.starts_with("~=")) {
      compatible = true;
      term.remove_prefix(2);
    } else {
      for (const OpText& o : ops) {
        if (term.starts_with(o.text)) {
          op = o.op;
          term.remove_prefix(o.text.size());
          break;
        }
      }
      // "==" was already taken by the table, so this is a lone "=", which asks for a prefix:
      // "=1.2" accepts "1.2.5" but not "1.3".
      if (!op && term.starts_with("=")) {
        fuzzy = true;
        term.remove_prefix(1);
      }
    }
    if (term.empty()) return error("missing version");
    if (term == "*" && !op && !compatible) {
      node->kind = Node::Kind::Any;
      return std::shared_ptr<const Node>(node);
    }
    // True only when the sole star is the last character. "1.*.3" and "1.*.*" go to the glob
    // branch instead.
    bool star_end = term.ends_with("*") && term.find('*') == term.size() - 1;
    if (term.find('*') != std::string_view::npos && !star_end) {
      // A star inside the version: matched against the version text.
      if (op && *op != Node::Op::Eq) return error("'*' inside a version only with '=='");
      if (compatible) return error("'~=' takes no '*'");
      node->kind = Node::Kind::Glob;
      node->glob = std::string(term);
      return std::shared_ptr<const Node>(node);
    }
    if (star_end) {
      term.remove_suffix(1);
      // Without this, "1.2." would remain and its empty last component would be refused. It also
      // makes "1.2*" and "1.2.*" the same condition.
      if (term.ends_with(".")) term.remove_suffix(1);
      if (term.empty()) return error("missing version");
      if (compatible) return error("'~=' takes no '*'");
      node->version = TRY(parse_version(term));
      if (!op || *op == Node::Op::Eq) {
        node->kind = Node::Kind::Prefix;
      } else if (*op == Node::Op::Ne) {
        node->kind = Node::Kind::NotPrefix;
      } else {
        // ">=1.2.*" reads as ">=1.2".
        node->kind = Node::Kind::Cmp;
        node->op = *op;
      }
      return std::shared_ptr<const Node>(node);
    }
    node->version = TRY(parse_version(term));
    if (compatible) {
      // With one component, `without_last` would leave an empty prefix, which every version of the
      // same epoch begins with, so "~=1" would have no upper bound.
      if (node->version.size() < 2) return error("'~=' needs at least two components");
      node->kind = Node::Kind::Compatible;
    } else if (fuzzy) {
      node->kind = Node::Kind::Prefix;
    } else {
      node->kind = Node::Kind::Cmp;
      node->op = op.value_or(Node::Op::Eq);
    }
    return std::shared_ptr<const Node>(node);
  }

  kest::Result<Version> parse_version(std::string_view term) {
    auto v = Version::parse(term);
    // Wraps the version's message in the spec's own, so the caller sees the whole spec as well as
    // the part that failed.
    if (!v) return error(v.error().message());
    return v;
  }

  // A view into the caller's string, which must outlive the parser; `whole_` is an owned copy of
  // the text before spaces were removed.
  std::string_view text_;
  std::string whole_;
  size_t pos_ = 0;
  int depth_ = 0;
};

bool eval(const Node& n, const Version& v) {
  switch (n.kind) {
    case Node::Kind::Any:
      return true;
    case Node::Kind::All:
      return std::all_of(n.children.begin(), n.children.end(), [&](const auto& c) { return eval(*c, v); });
    case Node::Kind::Or:
      return std::any_of(n.children.begin(), n.children.end(), [&](const auto& c) { return eval(*c, v); });
    case Node::Kind::Prefix:
      return v.starts_with(n.version);
    case Node::Kind::NotPrefix:
      return !v.starts_with(n.version);
    case Node::Kind::Glob:
      return glob_match(n.glob, v.text());
    case Node::Kind::Compatible:
      // For "~=1.4.2", "1.4.9" passes both tests; "1.5" is high enough but doesn't begin with
      // "1.4", and "1.4.1" is too low.
      return v.compare(n.version) >= 0 && v.starts_with(n.version.without_last());
    case Node::Kind::Cmp: {
      int c = v.compare(n.version);
      switch (n.op) {
        case Node::Op::Eq:
          return c == 0;
        case Node::Op::Ne:
          return c != 0;
        case Node::Op::Lt:
          return c < 0;
        case Node::Op::Le:
          return c <= 0;
        case Node::Op::Gt:
          return c > 0;
        case Node::Op::Ge:
          return c >= 0;
      }
    }
  }
  // Not reached for the enumerators above, which all return.
  return false;
}

}  // namespace

kest::Result<VersionSpec> VersionSpec::parse(std::string_view text) {
  VersionSpec spec;
  spec.text_ = std::string(text);
  std::string compact;
  for (char c : text)
    if (!std::isspace(static_cast<unsigned char>(c))) compact.push_back(c);
  if (compact.empty() || compact == "*") {
    // Handled before the parser, which would refuse an empty condition.
    spec.root_ = std::make_shared<Node>();
    return spec;
  }
  if (compact.size() > 4096) return kest::fail("invalid version spec: too long");
  spec.root_ = TRY(SpecParser(compact, spec.text_).parse());
  return spec;
}

VersionSpec VersionSpec::any() {
  VersionSpec spec;
  spec.text_ = "*";
  spec.root_ = std::make_shared<Node>();
  return spec;
}

// `root_` is dereferenced unchecked, so the spec must come from `parse` or `any`, which both set
// it.
bool VersionSpec::matches(const Version& version) const { return eval(*root_, version); }

// Looks at the root alone: "*|1" matches everything, yet its root is an Or and this returns false.
bool VersionSpec::is_any() const { return root_->kind == Node::Kind::Any; }

// Greedy matching that returns to the latest star only. For "1.*.3" on "1.2.3", the star first
// takes nothing, "." fails against "2", the star grows by one character, and ".3" then matches to
// the end.
bool glob_match(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // The star takes one more character and the pattern resumes after it. Earlier stars need no
      // retry, since the latest one can absorb whatever they would have.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Anything left in the pattern would need more text, so an empty pattern matches only empty
  // text.
  return p == pattern.size();
}

}  // namespace kest_conda
