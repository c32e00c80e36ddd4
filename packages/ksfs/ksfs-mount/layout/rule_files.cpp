/*
 * Reads local-only rules from their text sources and keeps the record of the applied ones. A
 * space's rule file is read leniently: bad lines turn into notes and the remaining rules still
 * count. The machine's file is read strictly, and one error refuses it as a whole. The applied
 * record is JSON, written by save_applied through applied_text and read back by applied_rules;
 * Applied::onto then lays a record's rules and kept paths over a rule set. A missing machine or
 * applied file counts as empty.
 */
#include "layout/rule_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "base/encoding/utf8.h"
#include "base/files/fd.h"
#include "base/files/read.h"
#include "base/json/json.h"
#include "ksfs-format/utf8.h"

namespace ksfs_mount::layout {

namespace {

constexpr uint64_t kAppliedMaxBytes = uint64_t{256} << 20;
constexpr std::string_view kMachineShape = "expected `local_only = [\"rule\", …]`";
constexpr std::string_view kNotOurForm = "not the form this machine writes";

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// Letters and numbers of any script count, as does the underscore. Combining marks don't, so an
// accent written as a separate character ends the word.
bool is_word_char(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

// The line without its trailing white space (the text is valid UTF-8).
std::string_view trim_end(std::string_view line) {
  size_t end = line.size();
  while (end > 0) {
    // Steps back over continuation bytes to the start of the last character, so that white space
    // of several bytes, such as U+3000, is removed whole. The carriage return of a CRLF line goes
    // the same way.
    size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(line[start]) & 0xc0) == 0x80) --start;
    size_t at = start;
    auto c = ksfs_format::utf8::next(line, at);
    if (!c || !is_white_space(*c)) break;
    end = start;
  }
  return line.substr(0, end);
}

// Python's json.dumps form of a string with ensure_ascii off.
void put_string(std::string& out, std::string_view s) {
  out += '"';
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

bool all_utf8(const Path& path) {
  for (const auto& name : path)
    if (!kest::encoding::is_utf8(name)) return false;
  return true;
}

// One element that isn't a string spoils the whole list; an empty array is a valid, empty list.
std::optional<std::vector<std::string>> strings(const kest::json::Json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& v : value) {
    if (!v.is_string()) return std::nullopt;
    out.push_back(v.get<std::string>());
  }
  return out;
}

kest::unexpected<Error> applied_error(std::string text) { return kest::unexpected(Error(Error::Applied, std::move(text))); }
kest::unexpected<Error> machine_error(std::string text) {
  return kest::unexpected(Error(Error::MachineRules, std::move(text)));
}

struct Token {
  enum Kind { Word, String, Punct } kind;
  std::string text;
};

// The tokens of a machine rules text, or none when a string is not closed.
std::optional<std::vector<Token>> tokenize(std::string_view text) {
  std::vector<Token> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t at = pos;
    auto c = ksfs_format::utf8::next(text, at);
    if (!c) return std::nullopt;  // not text: no shape to find
    if (is_white_space(*c)) {
      pos = at;
    } else if (*c == '#') {
      const size_t end = text.find('\n', at);
      pos = end == std::string_view::npos ? text.size() : end + 1;
    } else if (*c == '[' || *c == ']' || *c == ',' || *c == '=') {
      out.push_back({Token::Punct, std::string(1, static_cast<char>(*c))});
      pos = at;
    } else if (*c == '"' || *c == '\'') {
      // The next quote of the same kind ends the string and a backslash has no special meaning, so
      // the other kind of quote can stand inside: "a'b" gives a'b.
      const size_t end = text.find(static_cast<char>(*c), at);
      if (end == std::string_view::npos) return std::nullopt;
      out.push_back({Token::String, std::string(text.substr(at, end - at))});
      pos = end + 1;
    } else {
      // The first character is taken whatever it is, so the loop moves on even at a stray "{".
      // That becomes a word of its own, which machine_rules_of refuses by its shape.
      size_t end = at;
      for (;;) {
        size_t next = end;
        auto d = ksfs_format::utf8::next(text, next);
        if (!d || !is_word_char(*d)) break;
        end = next;
      }
      out.push_back({Token::Word, std::string(text.substr(pos, end - pos))});
      pos = end;
    }
  }
  return out;
}

bool is_punct(const Token& t, char c) { return t.kind == Token::Punct && t.text[0] == c; }

}  // namespace

// Has no error result: what is wrong with the file goes into notes for the caller. Size and
// encoding are checked first, because trim_end relies on valid UTF-8.
SpaceRules space_rules(std::string_view bytes) {
  SpaceRules out;
  if (bytes.size() > kRuleFileMaxBytes) {
    out.notes.push_back("is over " + std::to_string(kRuleFileMaxBytes / 1024) + " KiB, so none of its rules apply");
    return out;
  }
  if (!kest::encoding::is_utf8(bytes)) {
    out.notes.push_back("isn't text, so none of its rules apply");
    return out;
  }
  size_t at = 0;
  // The bound includes the end of the text, where one last empty line is read and skipped. Blank
  // lines and comments are counted too, so the number in a note fits the file.
  for (uint64_t number = 1; at <= bytes.size(); ++number) {
    size_t end = bytes.find('\n', at);
    if (end == std::string_view::npos) end = bytes.size();
    const std::string_view line = trim_end(bytes.substr(at, end - at));
    at = end + 1;
    // Leading white space is not trimmed, so "#" starts a comment only in the first column.
    if (line.empty() || line.front() == '#') continue;
    auto rule = Rule::parse(line, Origin::RuleFile);
    if (!rule) {
      out.notes.push_back("line " + std::to_string(number) + " isn't a rule: " + std::string(line));
      continue;
    }
    out.rules.push_back(std::move(*rule));
  }
  // The limit counts parsed rules, not lines. Going over it drops them all, and the single note
  // replaces those about bad lines.
  if (out.rules.size() > kRuleFileMaxRules) {
    out.rules.clear();
    out.notes = {"has over " + std::to_string(kRuleFileMaxRules) + " rules, so none of them apply"};
  }
  return out;
}

// Texts that don't parse are passed over without an error, so the result may hold fewer rules than
// the record.
LocalRules Applied::onto(const LocalRules& set) const {
  std::vector<Rule> parsed;
  for (const auto& text : rules)
    if (auto rule = Rule::parse(text, Origin::RuleFile)) parsed.push_back(std::move(*rule));
  return set.with_space(parsed, kept);
}

// Writes compact JSON in the map's own order. A key k with the kept path a/b and the rule x/ gives
// {"k":{"kept":[["a","b"]],"rules":["x/"]}}.
std::string applied_text(const AppliedMap& applied) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, a] : applied) {
    if (!first) out += ',';
    first = false;
    put_string(out, key);
    out += ":{\"kept\":[";
    bool first_path = true;
    for (const auto& path : a.kept) {
      // JSON text can't carry a name that isn't UTF-8, so such a path is left out and will be
      // absent after reading back. The comma depends on first_path and not on an index, or a
      // skipped first path would leave a stray comma.
      if (!all_utf8(path)) continue;
      if (!first_path) out += ',';
      first_path = false;
      out += '[';
      for (size_t i = 0; i < path.size(); ++i) {
        if (i) out += ',';
        put_string(out, path[i]);
      }
      out += ']';
    }
    out += "],\"rules\":[";
    for (size_t i = 0; i < a.rules.size(); ++i) {
      if (i) out += ',';
      put_string(out, a.rules[i]);
    }
    out += "]}";
  }
  out += '}';
  return out;
}

kest::expected<AppliedMap, Error> applied_rules(const std::filesystem::path& state_dir) {
  auto text = kest::files::read_bounded(state_dir / kAppliedFile, kAppliedMaxBytes);
  if (!text) {
    // Only a missing file means that nothing was applied; other read failures are reported, so
    // that they aren't mistaken for an empty record.
    if (text.error().sys_errno() == ENOENT) return AppliedMap{};
    return applied_error(text.error().chain());
  }
  auto doc = kest::json::parse(*text);
  if (!doc) return applied_error(doc.error().chain());
  if (!doc->is_object()) return applied_error(std::string(kNotOurForm));
  AppliedMap out;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    const auto& v = it.value();
    if (!v.is_object()) return applied_error(std::string(kNotOurForm));
    auto rules = v.find("rules");
    auto kept = v.find("kept");
    // Both fields must be there, and one malformed entry refuses the whole file instead of giving
    // a partial map.
    if (rules == v.end() || kept == v.end() || !kept->is_array()) return applied_error(std::string(kNotOurForm));
    auto texts = strings(*rules);
    if (!texts) return applied_error(std::string(kNotOurForm));
    Applied a{std::move(*texts), {}};
    for (const auto& path : *kept) {
      auto names = strings(path);
      if (!names) return applied_error(std::string(kNotOurForm));
      a.kept.push_back(std::move(*names));
    }
    out.emplace(it.key(), std::move(a));
  }
  return out;
}

// Writes a new file beside the target and renames it over, so a reader sees either the old record
// or the complete new one. The order of write, flush, rename and directory flush must stay as it
// is.
kest::Result<void> save_applied(const std::filesystem::path& state_dir, const AppliedMap& applied) {
  const std::string text = applied_text(applied);
  const auto target = state_dir / kAppliedFile;
  const auto fresh = state_dir / (std::string(kAppliedFile) + ".new");
  // A leftover from an interrupted save is emptied and used again; a symbolic link at this name
  // makes the open fail.
  kest::files::Fd fd(::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return kest::fail_errno("creating " + fresh.string());
  // The mode given to open counts only when the file is created, so a reused leftover needs it set
  // here.
  if (::fchmod(fd.get(), 0600) != 0) return kest::fail_errno("setting the mode of " + fresh.string());
  // One write may take fewer bytes than asked, so the loop goes on from what is done and retries
  // after a signal.
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return kest::fail_errno("writing " + fresh.string());
    }
    done += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the target's name on an
  // incomplete file.
  if (::fsync(fd.get()) != 0) return kest::fail_errno("flushing " + fresh.string());
  fd.reset();
  if (::rename(fresh.c_str(), target.c_str()) != 0) return kest::fail_errno("replacing " + target.string());
  kest::files::Fd dir(::open(state_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return kest::fail_errno("opening " + state_dir.string());
  // Makes the rename itself last through a crash. A failure here is reported although the target
  // has already been replaced.
  if (::fsync(dir.get()) != 0) return kest::fail_errno("flushing " + state_dir.string());
  return {};
}

kest::expected<std::vector<Rule>, Error> machine_rules_of(std::string_view text) {
  auto tokens = tokenize(text);
  if (!tokens) return machine_error(std::string(kMachineShape));
  // A file with nothing but white space and comments has no tokens and means no rules.
  if (tokens->empty()) return std::vector<Rule>{};
  const auto& t = *tokens;
  const auto shape = [] { return machine_error(std::string(kMachineShape)); };
  // The shortest valid text, local_only = [], has exactly four tokens.
  if (t.size() < 4 || t[0].kind != Token::Word || t[0].text != "local_only" || !is_punct(t[1], '=') ||
      !is_punct(t[2], '['))
    return shape();
  std::vector<std::string> texts;
  size_t i = 3;
  for (;;) {
    if (i >= t.size()) return shape();
    if (is_punct(t[i], ']')) break;
    if (t[i].kind != Token::String) return shape();
    texts.push_back(t[i].text);
    ++i;
    // A comma may follow the last string, since the loop then meets the closing bracket. A comma
    // with no string before it is refused.
    if (i < t.size() && is_punct(t[i], ',')) ++i;
    else if (!(i < t.size() && is_punct(t[i], ']'))) return shape();
  }
  // The closing bracket must be the last token, so a second setting after the list is refused.
  if (i + 1 != t.size()) return shape();
  std::vector<Rule> rules;
  for (const auto& s : texts) {
    auto rule = Rule::parse(s, Origin::Machine);
    // Passes on the parser's own error, which carries the bad rule's text, where space_rules would
    // note the line and go on.
    if (!rule) return kest::unexpected(rule.error());
    rules.push_back(std::move(*rule));
  }
  return rules;
}

kest::expected<std::vector<Rule>, Error> machine_rules(const std::filesystem::path& state_dir) {
  auto text = kest::files::read_bounded(state_dir / kMachineFile, kRuleFileMaxBytes * 16);
  if (!text) {
    if (text.error().sys_errno() == ENOENT) return std::vector<Rule>{};
    return machine_error(text.error().chain());
  }
  return machine_rules_of(*text);
}

}  // namespace ksfs_mount::layout
