/*
 * Checks, normalizes and derives names for single path components, using utf8proc for Unicode work
 * and a short cut for plain ASCII. The internal map function runs one library pass; normalize,
 * comparison_key and validate are built on it. split_path and restored both rely on validate, the
 * first to refuse bad components and the second to decide when a shortened candidate will do. No
 * state is kept between calls.
 */
#include "ksfs-format/name/name.h"

#include <cstdlib>
#include <memory>
#include <optional>
#include <utf8proc.h>

#include "ksfs-format/utf8.h"

namespace ksfs_format::name {

namespace {

struct FreeDeleter {
  void operator()(utf8proc_uint8_t* p) const { std::free(p); }
};

constexpr int kNfc = UTF8PROC_STABLE | UTF8PROC_COMPOSE;
constexpr int kNfd = UTF8PROC_STABLE | UTF8PROC_DECOMPOSE;

// UTF-8 uses bytes from 0x80 up only inside multi-byte characters. The cast matters because char
// may be signed, which would make those bytes negative.
bool ascii(std::string_view s) {
  for (const char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// One utf8proc pass over the bytes; none when they are not valid UTF-8. ASCII is its own
// normal form and folds by A-Z alone, so most names need no pass of the library.
std::optional<std::string> map(std::string_view s, int options) {
  // The short cut holds for just these three option sets; another set must go to the library even
  // for ASCII.
  if ((options == kNfc || options == kNfd || options == UTF8PROC_CASEFOLD) && ascii(s)) {
    std::string out(s);
    if (options == UTF8PROC_CASEFOLD)
      for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  utf8proc_uint8_t* out = nullptr;
  const utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                          static_cast<utf8proc_ssize_t>(s.size()), &out,
                                          static_cast<utf8proc_option_t>(options));
  // utf8proc_map allocates the result with malloc and leaves it to the caller to free. Ownership
  // is taken before the error check so that both return paths release it.
  std::unique_ptr<utf8proc_uint8_t, FreeDeleter> owned(out);
  if (n < 0 || out == nullptr) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
}

kest::unexpected<NameError> refuse(NameError e) { return kest::unexpected<NameError>(e); }

// Slash and backslash are not listed because validate reports them as Separator.
bool windows_reserved(char32_t c) {
  switch (c) {
    case '"': case '*': case ':': case '<': case '>': case '?': case '|':
      return true;
    default:
      return false;
  }
}

// Drops the last whole character of `s`.
void drop_last_character(std::string& s) {
  // Needs a non-empty string, or size() - 1 wraps. Continuation bytes have the form 10xxxxxx, so
  // for "a\xc3\xa9" end steps from 2 to 1 and the resize leaves "a".
  size_t end = s.size() - 1;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xc0) == 0x80) --end;
  s.resize(end);
}

}  // namespace

std::string_view text(NameError error) {
  for (const auto& row : kNameErrors)
    if (row.error == error) return row.text;
  return {};
}

std::ostream& operator<<(std::ostream& out, NameError error) { return out << text(error); }

std::string normalize(std::string_view name) {
  auto out = map(name, kNfc);
  return out ? std::move(*out) : std::string(name);
}

std::string comparison_key(std::string_view name) {
  // Decomposing first lets folding see the same letters and marks whichever form the name came in:
  // "É" becomes E plus acute, then e plus acute, then "é". If a pass fails, the original bytes are
  // the key.
  auto decomposed = map(name, kNfd);
  if (!decomposed) return std::string(name);
  auto folded = map(*decomposed, UTF8PROC_CASEFOLD);
  if (!folded) return std::string(name);
  auto composed = map(*folded, kNfc);
  return composed ? std::move(*composed) : std::string(name);
}

bool is_device(std::string_view name) {
  // Without a dot, find gives npos and the whole name is the stem. "NUL .log" gives "NUL ", then
  // "NUL" once the spaces are gone.
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  if (stem.size() < 3) return false;
  std::string head(stem.substr(0, 3));
  for (char& c : head)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  const std::string_view rest = stem.substr(3);
  if (rest.empty()) return head == "CON" || head == "PRN" || head == "AUX" || head == "NUL";
  if (head != "COM" && head != "LPT") return false;
  if (rest.size() == 1) return rest[0] >= '0' && rest[0] <= '9';
  // Superscript one, two and three count as port digits too. They take two bytes each in UTF-8, so
  // the one-byte test above does not see them.
  return rest == "\u00b9" || rest == "\u00b2" || rest == "\u00b3";
}

NameResult<> validate(std::string_view name) {
  if (name.empty()) return refuse(NameError::Empty);
  if (name == "." || name == "..") return refuse(NameError::DotName);
  if (name.size() > MAX_NAME_BYTES) return refuse(NameError::TooLong);
  for (size_t pos = 0; pos < name.size();) {
    // next moves pos on; the loop has no step of its own.
    const auto c = utf8::next(name, pos);
    // Bytes that are not UTF-8 have no normal form.
    if (!c) return refuse(NameError::NotNfc);
    if (windows_reserved(*c)) return refuse(NameError::WindowsReserved);
    if (*c == '/' || *c == '\\') return refuse(NameError::Separator);
    // The test is on code points, not bytes: the continuation bytes of ordinary letters also lie
    // in 0x80 to 0x9f.
    if (*c < 0x20 || (*c >= 0x7f && *c <= 0x9f)) return refuse(NameError::ControlCharacter);
  }
  if (name.back() == ' ' || name.back() == '.') return refuse(NameError::TrailingDotOrSpace);
  if (is_device(name)) return refuse(NameError::DeviceName);
  const auto normal = map(name, kNfc);
  if (!normal || *normal != name) return refuse(NameError::NotNfc);
  return {};
}

NameResult<std::vector<std::string_view>> split_path(std::string_view path) {
  if (path.size() > MAX_PATH_BYTES) return refuse(NameError::PathTooLong);
  const size_t start = path.find_first_not_of('/');
  std::vector<std::string_view> components;
  if (start == std::string_view::npos) return components;
  std::string_view rest = path.substr(start);
  for (;;) {
    const size_t slash = rest.find('/');
    // With no slash left, substr takes the whole rest. A trailing slash leaves an empty last
    // component, so "a/" is later refused as Empty.
    components.push_back(rest.substr(0, slash));
    // Depth is checked while splitting, so it is reported ahead of a bad component and stops the
    // list from growing past 257 entries.
    if (components.size() > MAX_PATH_COMPONENTS) return refuse(NameError::TooDeep);
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  for (auto component : components)
    if (auto ok = validate(component); !ok) return refuse(ok.error());
  return components;
}

NameResult<std::string> restored(std::string_view name, uint64_t n) {
  const size_t dot = name.rfind('.');
  // A dot at position 0 starts no extension, so ".profile" is all stem. Otherwise the last dot
  // splits and stays with the extension: "a.tar.gz" gives "a.tar" and ".gz".
  const bool split = dot != std::string_view::npos && dot != 0;
  std::string stem(split ? name.substr(0, dot) : name);
  std::string extension(split ? name.substr(dot) : std::string_view{});
  const std::string marker = n == 1 ? " (restored)" : " (restored " + std::to_string(n) + ")";
  for (;;) {
    std::string candidate = stem + marker + extension;
    auto ok = validate(candidate);
    if (ok) return candidate;
    // Any refusal shortens the name, not just TooLong: "a:b.txt" loses "b" and then ":" and
    // becomes "a (restored).txt". The loop ends because each round removes a character, first from
    // the stem and then from the extension, until only the marker is left.
    if (!stem.empty()) {
      drop_last_character(stem);
    } else if (!extension.empty()) {
      drop_last_character(extension);
    } else {
      return refuse(ok.error());
    }
  }
}

}  // namespace ksfs_format::name
