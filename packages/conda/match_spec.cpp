/*
 * Turns a written match spec into a MatchSpec and tests records against it. Parsing peels the text
 * from the outside in: a trailing "#" comment, then the URL or file-name form, which returns
 * early, then brackets, the channel prefix, the name, and last the version and build. Version and
 * build stay plain text until the bracketed keys have been applied, because those may replace
 * them, and are compiled only at the end. Matching is a conjunction in which a part the spec
 * leaves out accepts the record.
 */
#include "match_spec.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

namespace kest_conda {
namespace {

// The result is a view into the caller's text and lives no longer than it. The casts matter
// because std::isspace is undefined for a negative char, which a byte above 127 can be.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Subdirs a channel prefix may end with ("conda-forge/linux-64::zlib").
constexpr std::string_view kSubdirs[] = {"noarch",
                                         "linux-64",
                                         "linux-aarch64",
                                         "linux-ppc64le",
                                         "linux-s390x",
                                         "linux-32",
                                         "linux-armv7l",
                                         "osx-64",
                                         "osx-arm64",
                                         "win-64",
                                         "win-32",
                                         "win-arm64",
                                         "emscripten-wasm32",
                                         "wasi-wasm32",
                                         "zos-z"};

bool is_subdir(std::string_view s) {
  return std::find(std::begin(kSubdirs), std::end(kSubdirs), s) != std::end(kSubdirs);
}

// Puts the whole spec into the message and returns the bare error, which converts to whichever
// Result the calling function returns.
kest::unexpected<kest::Error> bad(std::string_view spec, std::string what) {
  return kest::fail("invalid match spec \"" + std::string(spec) + "\": " + what);
}

// "a=1,b='x,y'" into pairs; values may be quoted with ' or ".
kest::Result<std::vector<std::pair<std::string, std::string>>> bracket_pairs(std::string_view body,
                                                                             std::string_view spec) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = 0;
  while (i < body.size()) {
    while (i < body.size() && (body[i] == ' ' || body[i] == ',')) ++i;
    // Reached after trailing separators, so "a=1, " ends cleanly instead of asking for another
    // "=".
    if (i >= body.size()) break;
    size_t eq = body.find('=', i);
    if (eq == body.npos) return bad(spec, "bracket entry without '='");
    std::string key(trim(body.substr(i, eq - i)));
    i = eq + 1;
    while (i < body.size() && body[i] == ' ') ++i;
    std::string value;
    // A quoted value runs to the next quote of the same kind, so it may hold commas:
    // version='>=1,<2' stays one value. There is no escape for the quote itself.
    if (i < body.size() && (body[i] == '\'' || body[i] == '"')) {
      char q = body[i++];
      size_t close = body.find(q, i);
      if (close == body.npos) return bad(spec, "unclosed quote");
      value = std::string(body.substr(i, close - i));
      i = close + 1;
    } else {
      size_t comma = body.find(',', i);
      if (comma == body.npos) comma = body.size();
      value = std::string(trim(body.substr(i, comma - i)));
      // Stops on the comma, which the skip at the top of the loop then passes over.
      i = comma;
    }
    if (key.empty()) return bad(spec, "bracket entry without a key");
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

}  // namespace

kest::Result<StringMatcher> StringMatcher::parse(std::string_view text) {
  StringMatcher m;
  m.text_ = std::string(text);
  if (text.empty()) return kest::fail("empty pattern");
  if (text.size() > 1024) return kest::fail("pattern too long");
  // Tested before the star, since "^py.*$" holds a star too and would otherwise become a glob. A
  // pattern with only one of the two anchors is not an expression.
  if (text.starts_with("^") && text.ends_with("$")) {
    auto re = std::make_shared<re2::RE2>(std::string(text), re2::RE2::Quiet);
    if (!re->ok()) return kest::fail("invalid expression \"" + std::string(text) + "\": " + re->error());
    m.kind_ = Kind::Regex;
    // Held as a pointer to const void, so the header needs no RE2. The shared_ptr still destroys
    // it as an RE2, and copies of the matcher share one compiled expression.
    m.regex_ = re;
  } else if (text.find('*') != text.npos) {
    m.kind_ = Kind::Glob;
  }
  return m;
}

bool StringMatcher::matches(std::string_view text) const {
  switch (kind_) {
    case Kind::Exact:
      return text == text_;
    case Kind::Glob:
      return glob_match(text_, text);
    // The cast back is valid because parse sets this kind only together with an RE2 in regex_.
    case Kind::Regex:
      return re2::RE2::FullMatch(re2::StringPiece(text.data(), text.size()),
                                 *static_cast<const re2::RE2*>(regex_.get()));
  }
  return false;
}

kest::Result<BuildNumberSpec> BuildNumberSpec::parse(std::string_view text) {
  struct OpText {
    std::string_view text;
    Op op;
  };
  // Tried in order, so the two-character operators must come first: with "<" ahead of "<=", the
  // text "<=5" would leave "=5", which is no number.
  static constexpr OpText ops[] = {{"==", Op::Eq}, {"!=", Op::Ne}, {"<=", Op::Le}, {">=", Op::Ge},
                                   {"<", Op::Lt},  {">", Op::Gt},  {"=", Op::Eq}};
  std::string_view t = trim(text);
  BuildNumberSpec spec;
  for (const OpText& o : ops) {
    if (t.starts_with(o.text)) {
      spec.op = o.op;
      t.remove_prefix(o.text.size());
      break;
    }
  }
  // The number must fill the rest of the text. "3x" stops early, a value beyond 64 bits reports an
  // error, and ">= 3" fails because from_chars does not skip the space.
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), spec.value);
  if (t.empty() || ec != std::errc() || ptr != t.data() + t.size())
    return kest::fail("invalid build number \"" + std::string(text) + "\"");
  return spec;
}

bool BuildNumberSpec::matches(uint64_t n) const {
  switch (op) {
    case Op::Eq:
      return n == value;
    case Op::Ne:
      return n != value;
    case Op::Lt:
      return n < value;
    case Op::Le:
      return n <= value;
    case Op::Gt:
      return n > value;
    case Op::Ge:
      return n >= value;
  }
  return false;
}

kest::Result<MatchSpec> MatchSpec::parse(std::string_view written) {
  MatchSpec spec;
  spec.text = std::string(written);
  std::string_view s = trim(written);
  if (s.empty()) return bad(written, "empty");
  if (s.size() > 4096) return bad(written, "too long");
  if (size_t hash = s.find('#'); hash != s.npos) s = trim(s.substr(0, hash));
  // Catches a text that is nothing but a comment, such as "# note".
  if (s.empty()) return bad(written, "empty");

  // A URL or a package file: the name comes from the file name.
  if (s.find("://") != s.npos || s.ends_with(".conda") || s.ends_with(".tar.bz2")) {
    std::string_view file = s.substr(s.find_last_of('/') == s.npos ? 0 : s.find_last_of('/') + 1);
    if (s.find("://") != s.npos) spec.url = std::string(s);
    spec.file_name = std::string(file);
    std::string_view stem = file;
    if (stem.ends_with(".conda"))
      stem.remove_suffix(6);
    else if (stem.ends_with(".tar.bz2"))
      stem.remove_suffix(8);
    size_t b = stem.rfind('-');
    // The last two hyphens split the stem, so a name may hold hyphens itself. In "zlib-1.3-h0" b
    // is 8 and v is 4, giving "zlib", "1.3" and "h0". The test for b == 0 keeps b - 1 from
    // wrapping round.
    size_t v = b == stem.npos || b == 0 ? stem.npos : stem.rfind('-', b - 1);
    if (v == stem.npos || v == 0) return bad(written, "a package file name is name-version-build");
    spec.name = TRY(StringMatcher::parse(stem.substr(0, v)));
    // The "==" asks for exactly the version in the file name.
    spec.version = TRY(VersionSpec::parse("==" + std::string(stem.substr(v + 1, b - v - 1))));
    spec.build = TRY(StringMatcher::parse(stem.substr(b + 1)));
    return spec;
  }

  // Bracketed keys at the end.
  std::vector<std::pair<std::string, std::string>> pairs;
  if (s.ends_with("]")) {
    // Brackets come off before the channel and name are looked for, as their values may hold "::",
    // spaces or operators. The text ends with "]", so open is at most size - 2 and the length
    // below cannot wrap.
    size_t open = s.find('[');
    if (open == s.npos) return bad(written, "']' without '['");
    pairs = TRY(bracket_pairs(s.substr(open + 1, s.size() - open - 2), written));
    s = trim(s.substr(0, open));
  } else if (s.find('[') != s.npos || s.find(']') != s.npos) {
    return bad(written, "unbalanced brackets");
  }

  // Channel and subdir before "::".
  if (size_t colons = s.rfind("::"); colons != s.npos) {
    std::string_view channel = s.substr(0, colons);
    s = s.substr(colons + 2);
    // Only a listed subdir is split off. In "a/b::x" the whole "a/b" stays the channel, since "b"
    // is not in the list.
    if (size_t slash = channel.rfind('/'); slash != channel.npos && is_subdir(channel.substr(slash + 1))) {
      spec.subdir = std::string(channel.substr(slash + 1));
      channel = channel.substr(0, slash);
    }
    // Refuses "::numpy", and also "/linux-64::zlib", where taking the subdir off leaves nothing.
    if (channel.empty()) return bad(written, "empty channel");
    spec.channel = std::string(channel);
  }

  // The name runs up to a space or an operator.
  size_t name_end = s.find_first_of(" =<>!~");
  std::string_view name = s.substr(0, name_end);
  // substr throws when its start is past the end, so a name with nothing after it needs the
  // separate empty case.
  std::string_view rest = name_end == s.npos ? std::string_view() : trim(s.substr(name_end));
  if (name.empty()) return bad(written, "missing package name");
  // Records accept lower-case names only, so "NumPy" has to become "numpy" to match one.
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // Beyond the characters of plain names, this admits those that globs and "^...$" expressions are
  // written with.
  for (char c : lower) {
    bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == '*' ||
              c == '^' || c == '$' || c == '(' || c == ')' || c == '|' || c == '+' || c == '?' || c == '\\';
    if (!ok) return bad(written, "invalid character '" + std::string(1, c) + "' in the package name");
  }
  spec.name = TRY(StringMatcher::parse(lower));

  // Unset means the part was not given, which is different from given but empty; the latter is
  // refused below.
  std::optional<std::string> version_text, build_text;
  if (!rest.empty()) {
    if (rest.starts_with("=") && !rest.starts_with("==")) {
      // "name=1.2" (fuzzy) or "name=1.2=build" (exact version with a build).
      std::string_view body = rest.substr(1);
      if (size_t eq = body.find('='); eq != body.npos) {
        // "=6.1=lgpl_*" becomes the version "6.1", without its "=", and the build "lgpl_*".
        version_text = std::string(trim(body.substr(0, eq)));
        build_text = std::string(trim(body.substr(eq + 1)));
      } else {
        // "name=1.2 build": a build after a space.
        std::string_view v = trim(body);
        size_t space = v.find(' ');
        // The "=" goes back on to keep the version fuzzy: "=6.1 lgpl_*" gives "=6.1" and "lgpl_*".
        // Without a space, substr takes the whole text.
        version_text = "=" + std::string(v.substr(0, space));
        if (space != std::string_view::npos) build_text = std::string(trim(v.substr(space)));
        if (build_text && build_text->find(' ') != std::string::npos)
          return bad(written, "more than a name, a version and a build");
      }
    } else if (rest.starts_with("==") && rest.find('=', 2) != rest.npos &&
               rest.find_first_of("<>!,|", 2) == rest.npos) {
      // The search starts at 2 to step over the "==" itself. In "==6.1.1=lgpl_h1" it finds 7, so
      // the version is the five characters from 2 and the build is what follows.
      size_t eq = rest.find('=', 2);
      version_text = "==" + std::string(trim(rest.substr(2, eq - 2)));
      build_text = std::string(trim(rest.substr(eq + 1)));
    } else if (rest.find(' ') == std::string_view::npos) {
      // A version alone, the usual dependency.
      version_text = std::string(rest);
    } else {
      // "version[ build]": spaces after an operator, a comma or a bar join the version.
      std::string joined;
      // Drops the spaces that belong to the version and keeps those that part it from the build:
      // ">=1 , <2 h0" becomes ">=1,<2 h0".
      for (size_t i = 0; i < rest.size(); ++i) {
        char c = rest[i];
        if (c == ' ' && !joined.empty() &&
            std::string_view("=<>!~,|(").find(joined.back()) != std::string_view::npos)
          continue;
        if (c == ' ') {
          size_t j = i;
          while (j < rest.size() && rest[j] == ' ') ++j;
          if (j < rest.size() && std::string_view(",|)").find(rest[j]) != std::string_view::npos) {
            // Jumps over the whole run of spaces; the loop's own increment then lands on the
            // comma, bar or parenthesis.
            i = j - 1;
            continue;
          }
        }
        joined.push_back(c);
      }
      std::vector<std::string> words;
      std::string word;
      // The added space flushes the last word. Runs of spaces yield no empty words.
      for (char c : joined + " ") {
        if (c == ' ') {
          if (!word.empty()) words.push_back(word);
          word.clear();
        } else {
          word.push_back(c);
        }
      }
      if (words.size() > 2) return bad(written, "more than a name, a version and a build");
      if (!words.empty()) version_text = words[0];
      if (words.size() == 2) build_text = words[1];
    }
    if (version_text && version_text->empty()) return bad(written, "empty version");
    if (build_text && build_text->empty()) return bad(written, "empty build");
  }

  // Runs after the positional parts, so a bracketed key replaces them: "numpy 1[version=2]" asks
  // for version 2. When a key is repeated, its last value stands.
  for (auto& [key, value] : pairs) {
    if (key == "version")
      version_text = value;
    else if (key == "build")
      build_text = value;
    else if (key == "build_number")
      spec.build_number = TRY(BuildNumberSpec::parse(value));
    else if (key == "channel")
      spec.channel = value;
    else if (key == "subdir")
      spec.subdir = value;
    else if (key == "url")
      spec.url = value;
    else if (key == "fn")
      spec.file_name = value;
    else if (key == "md5")
      spec.md5 = value;
    else if (key == "sha256")
      spec.sha256 = value;
    else if (key == "license")
      spec.license = value;
    else if (key == "track_features")
      spec.track_features = value;
    else
      return bad(written, "unknown key \"" + key + "\"");
  }

  if (version_text) {
    auto v = VersionSpec::parse(*version_text);
    // Rewrapped so that the message names the whole spec and not just its version part.
    if (!v) return bad(written, v.error().message());
    spec.version = std::move(*v);
  }
  if (build_text) {
    auto b = StringMatcher::parse(*build_text);
    if (!b) return bad(written, "build: " + b.error().message());
    spec.build = std::move(*b);
  }
  return spec;
}

bool MatchSpec::matches(const Record& r) const {
  if (!name.matches(r.name())) return false;
  if (version && !version->matches(r.version())) return false;
  if (build && !build->matches(r.build())) return false;
  if (build_number && !build_number->matches(r.build_number())) return false;
  if (subdir && r.subdir() != *subdir) return false;
  if (file_name && r.fn() != *file_name) return false;
  if (url && r.url() != *url) return false;
  // field() gives nothing when the record lacks the key, and nothing is unequal to any string, so
  // a record without the hash fails a spec that names one.
  if (md5 && r.field("md5") != *md5) return false;
  if (sha256 && r.field("sha256") != *sha256) return false;
  if (license && r.field("license") != *license) return false;
  return true;
}

}  // namespace kest_conda
