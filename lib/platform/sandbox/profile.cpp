// Reader of the sandbox profile language: a tokenizer for s-expressions and a
// checker of the forms the launcher understands.
#include "platform/sandbox/profile.h"

namespace kest::platform::sandbox {
namespace {

// One node of the s-expression tree.
struct Node {
  // Lists use children and leave text empty; the other three use text and have no children. The
  // line is where the node starts, so later checks can name it in errors.
  enum class Type { list, symbol, string, regex } type = Type::list;
  std::string text;
  std::vector<Node> children;
  int line = 0;
};

// Recursive descent over one text in a single pass. The view does not own its characters, so the
// text must outlive the reader; the nodes hold their own strings and do not depend on it.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Blanks and comments are skipped before the end test, so a trailing comment ends the read
  // cleanly. An empty text gives no forms, which Profile::parse then refuses for its missing
  // version.
  Result<std::vector<Node>> read_all() {
    std::vector<Node> forms;
    while (true) {
      skip_space();
      if (pos_ >= text_.size()) return forms;
      forms.push_back(TRY(read_node(0)));
    }
  }

 private:
  // Bounds the recursion of read_node, and with it that of read_filter over the finished tree. A
  // top-level form is at depth 0, so 32 nested lists pass and the 33rd opening parenthesis fails.
  static constexpr int max_depth = 32;

  Error error(std::string what) const {
    return Error("profile line " + std::to_string(line_) + ": " + std::move(what));
  }

  void skip_space() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c == '\n') {
        // The one place lines are counted: symbols stop before a line break, strings refuse one
        // and the comment loop below leaves it for the next pass, so each is counted once.
        ++line_;
        ++pos_;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++pos_;
      } else if (c == ';') {
        while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
      } else {
        return;
      }
    }
  }

  Result<Node> read_node(int depth) {
    skip_space();
    if (pos_ >= text_.size()) return fail(error("unexpected end of profile"));
    Node node;
    node.line = line_;
    char c = text_[pos_];
    if (c == '(') {
      if (depth >= max_depth) return fail(error("forms nested too deeply"));
      ++pos_;
      node.type = Node::Type::list;
      while (true) {
        skip_space();
        if (pos_ >= text_.size()) return fail(error("unclosed parenthesis"));
        if (text_[pos_] == ')') {
          ++pos_;
          return node;
        }
        node.children.push_back(TRY(read_node(depth + 1)));
      }
    }
    if (c == ')') return fail(error("unexpected closing parenthesis"));
    if (c == '"') {
      node.type = Node::Type::string;
      node.text = TRY(read_string());
      return node;
    }
    if (c == '#' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '"') {
      ++pos_;
      node.type = Node::Type::regex;
      node.text = TRY(read_string());
      return node;
    }
    node.type = Node::Type::symbol;
    // The first character is never one of the stop characters, as blanks, comments, brackets and
    // quotes were handled above, so the symbol is not empty and the reader moves on.
    while (pos_ < text_.size()) {
      char s = text_[pos_];
      if (s == '(' || s == ')' || s == '"' || s == ';' || s == ' ' || s == '\t' || s == '\n' || s == '\r')
        break;
      node.text.push_back(s);
      ++pos_;
    }
    return node;
  }

  // Three bytes are enough because four hex digits reach at most U+FFFF. For U+00E9 the middle
  // branch gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
  static void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(char(cp));
    } else if (cp < 0x800) {
      out.push_back(char(0xC0 | (cp >> 6)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(char(0xE0 | (cp >> 12)));
      out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    }
  }

  // A double-quoted string with the escapes of JSON strings.
  Result<std::string> read_string() {
    ++pos_;  // opening quote
    std::string out;
    while (pos_ < text_.size()) {
      char c = text_[pos_++];
      if (c == '"') return out;
      if (c == '\n') return fail(error("line break inside a string"));
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (pos_ >= text_.size()) break;
      char e = text_[pos_++];
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 'u': {
          // One check covers the four reads below.
          if (pos_ + 4 > text_.size()) return fail(error("short \\u escape"));
          uint32_t cp = 0;
          for (int i = 0; i < 4; ++i) {
            char h = text_[pos_++];
            cp <<= 4;
            if (h >= '0' && h <= '9')
              cp |= uint32_t(h - '0');
            else if (h >= 'a' && h <= 'f')
              cp |= uint32_t(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F')
              cp |= uint32_t(h - 'A' + 10);
            else
              return fail(error("bad \\u escape"));
          }
          // Surrogate halves are refused and not joined into pairs, so a character above U+FFFF
          // has to stand in the profile as plain UTF-8. Zero would put a NUL in a path.
          if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return fail(error("\\u escape not allowed here"));
          append_utf8(out, cp);
          break;
        }
        // So \. stays backslash and dot. The escapes handled above still win inside a regex: \b
        // becomes a backspace, and \\b is needed to hand on a backslash and a b.
        default:
          // Regular expressions keep their own escapes.
          out.push_back('\\');
          out.push_back(e);
      }
    }
    return fail(error("unclosed string"));
  }

  std::string_view text_;
  size_t pos_ = 0;
  int line_ = 1;
};

Result<Filter> read_filter(const Node& node) {
  auto bad = [&](std::string what) {
    return fail("profile line " + std::to_string(node.line) + ": " + what);
  };
  if (node.type != Node::Type::list || node.children.empty() || node.children[0].type != Node::Type::symbol)
    return bad("a filter must be a list beginning with its name");
  const std::string& head = node.children[0].text;
  const auto& args = node.children;
  struct PathFilter {
    std::string_view name;
    FilterKind kind;
  };
  static constexpr PathFilter path_filters[] = {
      {"subpath", FilterKind::subpath},      {"literal", FilterKind::literal},
      {"path-literal", FilterKind::literal}, {"regex", FilterKind::regex},
      {"path-regex", FilterKind::regex},     {"path-ancestors", FilterKind::path_ancestors},
  };
  for (const auto& row : path_filters) {
    if (head != row.name) continue;
    if (args.size() != 2) return bad("(" + head + ") takes one argument");
    const Node& arg = args[1];
    bool wants_regex = row.kind == FilterKind::regex;
    // A regex may be written as #"..." or as a plain string; the other path filters take only the
    // plain string, so #"/a" under subpath is refused.
    if (wants_regex ? (arg.type != Node::Type::regex && arg.type != Node::Type::string)
                    : arg.type != Node::Type::string)
      return bad("(" + head + ") takes a string");
    if (!wants_regex && (arg.text.empty() || arg.text[0] != '/'))
      return bad("(" + head + ") needs an absolute path");
    if (arg.text.find('\0') != std::string::npos) return bad("NUL in a path");
    return Filter{row.kind, arg.text};
  }
  if (head == "remote" || head == "local") {
    if (args.size() != 3 || args[1].type != Node::Type::symbol)
      return bad("(" + head + ") takes a kind and a value");
    const std::string& kind = args[1].text;
    // Both ip and tcp give the same filter. The value, such as localhost:4100, is stored as
    // written; its host and port are not checked here.
    if ((kind == "ip" || kind == "tcp") && args[2].type == Node::Type::string) {
      return Filter{head == "remote" ? FilterKind::remote_ip : FilterKind::local_ip, args[2].text};
    }
    if (head == "remote" && kind == "unix-socket") {
      Filter inner = TRY(read_filter(args[2]));
      if (inner.kind != FilterKind::literal && inner.kind != FilterKind::subpath)
        return bad("(remote unix-socket) takes a path-literal or a subpath");
      return Filter{FilterKind::remote_unix, inner.value};
    }
    return bad("unsupported network filter (" + head + " " + kind + ")");
  }
  return bad("unsupported filter (" + head + ")");
}

}  // namespace

// Checks the forms in text order and stops at the first bad one, so a caller gets either a whole
// profile or an error.
Result<Profile> Profile::parse(std::string_view text) {
  Reader reader(text);
  std::vector<Node> forms = TRY(reader.read_all());
  Profile profile;
  for (const Node& form : forms) {
    auto bad = [&](std::string what) {
      return fail("profile line " + std::to_string(form.line) + ": " + what);
    };
    if (form.type != Node::Type::list || form.children.empty() || form.children[0].type != Node::Type::symbol)
      return bad("expected a form such as (version 1) or (allow ...)");
    const std::string& head = form.children[0].text;
    if (head == "version") {
      if (form.children.size() != 2 || form.children[1].text != "1" || profile.version != 0 ||
          !profile.rules.empty())
        return bad("(version 1) must come first, once");
      profile.version = 1;
      continue;
    }
    if (head != "allow" && head != "deny") return bad("unsupported form (" + head + ")");
    if (profile.version != 1) return bad("the profile must begin with (version 1)");
    Rule rule;
    rule.action = head == "allow" ? Action::allow : Action::deny;
    size_t i = 1;
    // The index is shared with the filter loop: this loop stops at the first child that is no
    // symbol, and the filters are read from there. In (deny file-read* file-write* (subpath "/a"))
    // it stops at 3.
    for (; i < form.children.size() && form.children[i].type == Node::Type::symbol; ++i)
      rule.operations.push_back(form.children[i].text);
    if (rule.operations.empty()) return bad("(" + head + ") names no operation");
    for (; i < form.children.size(); ++i) {
      const Node& child = form.children[i];
      if (child.type == Node::Type::symbol) return bad("operations must come before filters");
      rule.filters.push_back(TRY(read_filter(child)));
    }
    bool has_default = false;
    for (const auto& op : rule.operations) has_default |= op == "default";
    if (has_default && (rule.operations.size() != 1 || !rule.filters.empty()))
      return bad("(" + head + " default) takes nothing else");
    // Rules stay in text order, which matters because a later rule overrides an earlier one.
    profile.rules.push_back(std::move(rule));
  }
  // Reached with no version only when the text held no forms, as a rule before the version fails
  // inside the loop.
  if (profile.version != 1) return fail("profile has no (version 1)");
  return profile;
}

}  // namespace kest::platform::sandbox
