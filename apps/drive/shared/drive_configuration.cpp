/*
 * Turns drive settings from JSON into plain structs and back, and decides which settings a mount
 * may use. input() gathers the bytes, from_text() parses them, from_json() fills the fields by
 * type alone, and validate() then judges the values. Comparisons go through equivalent(), so texts
 * that differ only in how an accent is composed count as the same. No state is kept between calls.
 */
#include "drive_configuration.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <memory>

#include <utf8proc.h>

namespace kest_drive {
namespace {

using kest::json::Json;
using kest::json::Strict;

kest::unexpected<kest::Error> invalid() {
  return kest::fail(kest::Error::from_errno("invalid drive configuration", EINVAL));
}

// An absent value leaves its key out altogether rather than writing null, which a binding would
// refuse when read back.
template <class T>
void put(Json& out, const char* key, const std::optional<T>& value) {
  if (value) out[key] = *value;
}

// Canonical decomposition only, without compatibility folding. The length is passed explicitly, so
// text need not end in a zero byte. Invalid UTF-8 makes the library return a negative count, which
// becomes nullopt.
std::optional<std::string> decomposed(std::string_view text) {
  utf8proc_uint8_t* out = nullptr;
  auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                        static_cast<utf8proc_ssize_t>(text.size()), &out, UTF8PROC_DECOMPOSE);
  if (n < 0) return std::nullopt;
  // The library allocates the buffer with malloc, so it is freed with free once the string below
  // has copied it.
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(out, &std::free);
  return std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
}

// An absent text matches only another absent one; absent and empty are different.
bool same_text(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a || !b) return !a && !b;
  return equivalent(*a, *b);
}

// A line break: U+000A to U+000D, U+0085, U+2028, U+2029.
bool has_line_break(std::string_view text) {
  // Works on UTF-8 bytes: U+0085 is C2 85, and U+2028 and U+2029 are E2 80 A8 and E2 80 A9. The
  // length checks keep a sequence cut off at the end from reading past it.
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x0A && c <= 0x0D) return true;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) return true;
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9))
      return true;
  }
  return false;
}

// The origin rules: https anywhere, http on a loopback name only; no user, password,
// query or fragment; no path beyond "/". A port is allowed.
bool valid_origin(std::string_view api) {
  auto colon = api.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view scheme = api.substr(0, colon);
  for (size_t i = 0; i < scheme.size(); ++i) {
    char c = scheme[i];
    bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
              (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
  }
  std::string_view rest = api.substr(colon + 1);
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  if (rest.find_first_of("?#") != std::string_view::npos) return false;
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (!path.empty() && path != "/") return false;
  if (authority.find('@') != std::string_view::npos) return false;
  if (authority.find_first_of(" \t\\") != std::string_view::npos) return false;
  std::string_view host = authority;
  // An IPv6 address has colons of its own, so the port is looked for only after the bracket.
  // "[::1]:9000" leaves the host "[::1]", brackets included, as the loopback comparison below
  // expects.
  if (host.starts_with("[")) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view after = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!after.empty() && !after.starts_with(":")) return false;
  } else if (auto port = host.find(':'); port != std::string_view::npos) {
    std::string_view digits = host.substr(port + 1);
    for (char c : digits)
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    host = host.substr(0, port);
  }
  if (host.empty()) return false;
  if (scheme == "https") return true;
  if (scheme == "http") return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
  return false;
}

}  // namespace

// Identical bytes match without decoding. Otherwise both texts must decompose, so invalid UTF-8
// equals only an exact copy of itself.
bool equivalent(std::string_view a, std::string_view b) {
  if (a == b) return true;
  auto da = decomposed(a), db = decomposed(b);
  return da && db && *da == *db;
}

bool operator==(const DriveBinding& a, const DriveBinding& b) {
  return same_text(a.path, b.path) && same_text(a.workspace, b.workspace) &&
         same_text(a.repository, b.repository) && same_text(a.branch, b.branch) &&
         same_text(a.access, b.access);
}

Json DriveBinding::to_json() const {
  Json out = Json::object();
  put(out, "path", path);
  put(out, "workspace", workspace);
  put(out, "repository", repository);
  put(out, "branch", branch);
  put(out, "access", access);
  return out;
}

kest::Result<DriveBinding> DriveBinding::from_json(const Json& value, std::string name) {
  auto r = TRY(Strict::object(value, std::move(name)));
  DriveBinding b;
  b.path = TRY(r.optional<std::string>("path"));
  b.workspace = TRY(r.optional<std::string>("workspace"));
  b.repository = TRY(r.optional<std::string>("repository"));
  b.branch = TRY(r.optional<std::string>("branch"));
  b.access = TRY(r.optional<std::string>("access"));
  return b;
}

Json DriveConfiguration::to_json() const {
  Json out = Json::object();
  out["api"] = api;
  Json list = Json::array();
  for (const auto& b : bindings) list.push_back(b.to_json());
  out["bindings"] = std::move(list);
  out["token"] = token;
  out["readOnly"] = read_only;
  put(out, "clientKey", client_key);
  put(out, "name", name);
  put(out, "share", share);
  put(out, "deleteGuard", delete_guard);
  return out;
}

kest::Result<DriveConfiguration> DriveConfiguration::from_json(const Json& value) {
  auto r = TRY(Strict::object(value, "DriveConfiguration"));
  DriveConfiguration c;
  c.api = TRY(r.required<std::string>("api"));
  auto list = TRY(r.required<Json>("bindings"));
  const std::string list_name = r.name_of("bindings");
  // Checked before the loop because the elements are read by index. Each binding is decoded under
  // an indexed name, the first ending in "[0]", so that an error can point to it.
  if (!list.is_array()) return kest::fail("key \"" + list_name + "\" must be an array");
  for (size_t i = 0; i < list.size(); ++i)
    c.bindings.push_back(TRY(DriveBinding::from_json(list[i], list_name + "[" + std::to_string(i) + "]")));
  c.token = TRY(r.required<std::string>("token"));
  c.read_only = TRY(r.required<bool>("readOnly"));
  // From here on null reads the same as a missing key, unlike in a binding, where null fails.
  c.client_key = TRY(r.nullable<std::string>("clientKey"));
  c.name = TRY(r.nullable<std::string>("name"));
  c.share = TRY(r.nullable<double>("share"));
  c.delete_guard = TRY(r.nullable<bool>("deleteGuard"));
  return c;
}

kest::Result<DriveConfiguration> DriveConfiguration::from_text(std::string_view text) {
  auto value = TRY(kest::json::parse(text));
  return from_json(value);
}

kest::Result<void> DriveConfiguration::validate() const {
  if (!valid_origin(api)) return invalid();
  if (bindings.empty()) return invalid();
  // Path, workspace and repository are optional in the struct so that decoding can succeed without
  // them; here they become mandatory. Branch and access may stay absent.
  for (const auto& b : bindings) {
    if (!b.path || !b.path->starts_with("/")) return invalid();
    if (!b.workspace || b.workspace->empty()) return invalid();
    if (!b.repository || b.repository->empty()) return invalid();
    if (b.access && *b.access != "read-write" && *b.access != "read-only") return invalid();
  }
  // Sizes are in bytes, so a token of 16384 bytes passes and one of 16385 fails.
  if (token.empty() || token.size() > 16384 || has_line_break(token)) return invalid();
  if (name) {
    if (name->empty() || name->size() > 255 || has_line_break(*name)) return invalid();
    if (name->find_first_of("/:") != std::string::npos) return invalid();
  }
  // Written as a negated range so that NaN, for which both comparisons are false, is refused too.
  if (share && !(*share > 0 && *share <= 1)) return invalid();
  return {};
}

kest::Result<DriveConfiguration> DriveConfiguration::input(int fd) {
  std::string data;
  char piece[4096];
  for (;;) {
    ssize_t n = ::read(fd, piece, sizeof piece);
    if (n < 0) {
      // A signal arriving before any data is not a failure, so the read is repeated.
      if (errno == EINTR) continue;
      return kest::fail_errno("read the drive configuration");
    }
    if (n == 0) break;
    data.append(piece, static_cast<size_t>(n));
    // Checked after each piece, so an endless input stops early: at most 65536 + 4096 = 69632
    // bytes are ever gathered. Exactly 65536 bytes still pass.
    if (data.size() > kConfigurationLimit)
      return kest::fail(kest::Error::from_errno("read the drive configuration", E2BIG));
  }
  auto configuration = TRY(from_text(data));
  TRY(configuration.validate());
  return configuration;
}

// Token, client key, name, share and delete guard may differ. Bindings must match in number and
// order. The origin is compared as text, so a trailing slash alone makes a difference.
bool DriveConfiguration::same_shape(const DriveConfiguration& other) const {
  return equivalent(std::string_view(api), std::string_view(other.api)) && bindings == other.bindings && read_only == other.read_only;
}

}  // namespace kest_drive
