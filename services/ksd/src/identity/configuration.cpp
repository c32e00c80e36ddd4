// Loading and checking the daemon configuration.
#include "identity/configuration.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <optional>
#include <set>

#include "base/json/json.h"
#include "endpoint.h"
#include "identity/state.h"

namespace ksd::identity {
namespace {

using kest::json::Json;
using kest::json::Strict;

// Changes ASCII letters only, whatever the locale; other bytes pass through as they are.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The value of one hexadecimal digit in either case, so 'b' and 'B' give 11, or -1 for any other
// character.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The configuration's own fields, read strictly; any complaint becomes one text.
struct Raw {
  std::string node_id, gateway_url, bootstrap_token;
  std::vector<RuntimeInstallation> runtimes;
  std::vector<std::string> declined_agents;
  // Still plain texts here; load turns them into paths once each has been found absolute.
  std::vector<std::string> agent_path;
};

// The complaint made here reaches only read_raw's caller, which puts its own fixed text in its
// place.
kest::Result<RuntimeKind> kind_of(const std::string& word) {
  if (auto kind = processes::profiles::kind_from_word(word)) return *kind;
  return kest::fail("unknown runtime kind");
}

kest::Result<Raw> read_raw(std::string_view bytes) {
  auto json = TRY(kest::json::parse(bytes));
  auto top = TRY(Strict::object(json));
  Raw raw;
  raw.node_id = TRY(top.required<std::string>("node_id"));
  raw.gateway_url = TRY(top.required<std::string>("gateway_url"));
  raw.bootstrap_token = TRY(top.required<std::string>("bootstrap_token"));
  // An absent list leaves raw.runtimes empty, while an explicit null is refused.
  auto runtimes = TRY(top.optional<std::vector<Strict>>("runtimes"));
  if (runtimes) {
    for (auto& entry : *runtimes) {
      RuntimeInstallation runtime;
      runtime.id = TRY(entry.required<std::string>("id"));
      runtime.kind = TRY(kind_of(TRY(entry.required<std::string>("kind"))));
      runtime.root = TRY(entry.required<std::string>("root"));
      // Refuses fields that were not asked for, so it has to follow the last read of the entry;
      // top.finish() below does the same for the whole object.
      TRY(entry.finish());
      raw.runtimes.push_back(std::move(runtime));
    }
  }
  raw.declined_agents = TRY(top.optional<std::vector<std::string>>("declined_agents")).value_or(std::vector<std::string>{});
  raw.agent_path = TRY(top.optional<std::vector<std::string>>("agent_path")).value_or(std::vector<std::string>{});
  TRY(top.finish());
  return raw;
}

// The characters allowed in a host without brackets. ':' is not among them, so a host that still
// holds one after the port is cut off is refused. A '%' is accepted but never decoded.
bool valid_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '%' || c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' ||
         c == ')' || c == '*' || c == '+' || c == ',' || c == ';' || c == '=';
}

}  // namespace

// Reduces each accepted spelling to 32 digits and then packs them into 16 bytes. The prefix or
// braces are removed first, and both of those forms must hold the hyphenated 36 characters; 32
// plain digits are accepted only on their own.
kest::Result<std::array<uint8_t, 16>> parse_uuid(std::string_view text) {
  std::string_view body = text;
  if (body.size() >= 9 && lower(body.substr(0, 9)) == "urn:uuid:") {
    body.remove_prefix(9);
    if (body.size() != 36) return kest::fail("invalid length: a UUID URN needs 36 characters after the prefix");
  } else if (!body.empty() && body.front() == '{') {
    // 38 is the 36 characters plus the two braces.
    if (body.size() != 38 || body.back() != '}') return kest::fail("invalid group: a braced UUID needs 36 characters");
    body = body.substr(1, 36);
  }
  std::string digits;
  if (body.size() == 36) {
    for (size_t i = 0; i < 36; ++i) {
      const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
      // Catches both mistakes in one comparison: another character where a hyphen belongs, and a
      // hyphen anywhere else. The loop counts from 0 but the message counts from 1, so index 8 is
      // reported as place 9.
      if (dash_place != (body[i] == '-'))
        return kest::fail("invalid group: expected a hyphen only at places 9, 14, 19 and 24, found `" +
                          std::string(1, body[i]) + "` at " + std::to_string(i + 1));
      if (!dash_place) digits.push_back(body[i]);
    }
  } else if (body.size() == 32) {
    digits = std::string(body);
  } else {
    return kest::fail("invalid length: expected 32 digits or 36 characters, found " + std::to_string(body.size()));
  }
  std::array<uint8_t, 16> bytes{};
  for (size_t i = 0; i < 32; ++i) {
    const int v = hex_value(digits[i]);
    if (v < 0) return kest::fail("invalid character: expected a hexadecimal digit");
    // Two digits make one byte, the high half first: for "6f" the byte becomes 0x06 and then (0x06
    // << 4) | 15 = 0x6f.
    bytes[i / 2] = static_cast<uint8_t>((bytes[i / 2] << 4) | v);
  }
  return bytes;
}

// Cuts the text from the left: scheme, then authority, then what remains into path, query and
// fragment. Nothing is percent-decoded, and the port is checked but not returned.
kest::Result<UrlParts> parse_url(std::string_view text) {
  UrlParts url;
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return kest::fail("no scheme");
  const auto first = text[0];
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) return kest::fail("bad scheme");
  for (char c : text.substr(0, colon))
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
          c == '.'))
      return kest::fail("bad scheme");
  // The loop variable is unsigned because a signed char would make bytes from 0x80 up negative and
  // so refuse them here as control characters.
  for (unsigned char c : text)
    if (c <= 0x20 || c == 0x7F) return kest::fail("bad character");
  url.scheme = lower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  const bool special = url.scheme == "http" || url.scheme == "https" || url.scheme == "ws" || url.scheme == "wss" ||
                       url.scheme == "ftp";
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    // The authority ends at the first of these characters, so an '@' or ':' in the path, query or
    // fragment is not taken for user information or a port.
    const size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // The last '@' separates the host, so "a@b@host" has the user name "a@b" and the host "host".
    const size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      authority.remove_prefix(at + 1);
      const size_t split = userinfo.find(':');
      url.username = std::string(userinfo.substr(0, split));
      if (split != std::string_view::npos) {
        url.has_password = true;
        url.password = std::string(userinfo.substr(split + 1));
      }
    }
    std::string_view host = authority, port;
    if (!host.empty() && host.front() == '[') {
      const size_t close = host.find(']');
      if (close == std::string_view::npos) return kest::fail("bad IPv6 host");
      port = host.substr(close + 1);
      // The brackets stay in the host and are left out only for the address check;
      // is_loopback_host strips them again.
      host = host.substr(0, close + 1);
      in6_addr address;
      if (inet_pton(AF_INET6, std::string(host.substr(1, host.size() - 2)).c_str(), &address) != 1)
        return kest::fail("bad IPv6 host");
    } else {
      const size_t port_colon = host.rfind(':');
      if (port_colon != std::string_view::npos) {
        // The port keeps its leading colon at this point, as it does after a bracketed host, so
        // one check below serves both.
        port = host.substr(port_colon);
        host = host.substr(0, port_colon);
      }
      for (char c : host)
        if (!valid_host_char(c)) return kest::fail("bad host");
    }
    if (!port.empty()) {
      if (port.front() != ':') return kest::fail("bad port");
      port.remove_prefix(1);
      // Five digits at most keep std::stoul from overflowing; "99999" gets past this line and
      // fails the range check. A lone colon counts as no port.
      if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos)
        return kest::fail("bad port");
      if (!port.empty() && std::stoul(std::string(port)) > 65535) return kest::fail("bad port");
    }
    // A scheme outside the special list may lack a host; load refuses such a URL later through
    // has_host.
    if (host.empty() && special) return kest::fail("empty host");
    url.has_host = !host.empty();
    url.host = lower(host);
  } else if (special) {
    return kest::fail("no authority");
  }
  // The fragment goes first because a '?' behind '#' belongs to it: "/a#b?c" has a fragment and no
  // query. A bare "#" or "?" sets its flag too.
  const size_t fragment = rest.find('#');
  if (fragment != std::string_view::npos) {
    url.has_fragment = true;
    rest = rest.substr(0, fragment);
  }
  const size_t query = rest.find('?');
  if (query != std::string_view::npos) {
    url.has_query = true;
    rest = rest.substr(0, query);
  }
  url.path = std::string(rest);
  if (special && url.path.empty()) url.path = "/";
  return url;
}

bool is_loopback_host(std::string_view host) {
  // Compares exactly, so the caller passes a lower-case host, as parse_url returns it.
  if (host == "localhost") return true;
  std::string bare(host);
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  in_addr v4;
  if (inet_pton(AF_INET, bare.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6;
  if (inet_pton(AF_INET6, bare.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

kest::Result<Configuration> Configuration::load(const std::filesystem::path& path) {
  const std::string bytes = TRY(read_private(path));
  auto raw = read_raw(bytes);
  // The parser's own complaint is dropped in favour of the fixed text.
  if (!raw) return kest::fail(std::string(texts::kInvalidConfiguration));
  Configuration c;
  c.node_id = std::move(raw->node_id);
  c.gateway_url = std::move(raw->gateway_url);
  c.bootstrap_token = std::move(raw->bootstrap_token);
  c.runtimes = std::move(raw->runtimes);
  c.declined_agents = std::move(raw->declined_agents);

  // Only the form is checked; node_id keeps the spelling of the file.
  if (auto id = parse_uuid(c.node_id); !id) return kest::fail(std::move(id).error().context(std::string(texts::kInvalidNodeId)));
  const char* docker = std::getenv("KEST_DOCKER_DEV");
  const bool docker_set = docker != nullptr && std::string_view(docker) == "1";
  auto url = parse_url(c.gateway_url);
  if (!url) return kest::fail(std::string(texts::kInvalidGatewayUrl));
  if (!url->has_host || !url->username.empty() || (url->has_password && !url->password.empty()) ||
      url->path != "/" || url->has_query || url->has_fragment)
    return kest::fail(std::string(texts::kNotOrigin));
  const bool loopback = is_loopback_host(url->host);
  // Compares the text as written in the file, not the parsed parts, so even a trailing slash makes
  // it a different address.
  c.docker_development = docker_set && c.gateway_url == kest_gateway::docker_development_address;
  // Plain http passes only for a loopback host or the development service. Other schemes with a
  // host, such as ftp, get through the origin check and are stopped here.
  if (!(url->scheme == "https" || (url->scheme == "http" && (loopback || c.docker_development))))
    return kest::fail(std::string(texts::kNeedsTls));
  if (!valid_token(c.bootstrap_token)) return kest::fail(std::string(texts::kInvalidBootstrapToken));
  for (const auto& agent : c.declined_agents)
    if (agent != "codex" && agent != "claude-code") return kest::fail(std::string(texts::kUnknownAgent));
  if (raw->agent_path.size() > kMaxAgentPath) return kest::fail(std::string(texts::kInvalidAgentPath));
  for (const auto& dir : raw->agent_path) {
    if (dir.empty() || dir.front() != '/') return kest::fail(std::string(texts::kInvalidAgentPath));
    c.agent_path.emplace_back(dir);
  }
  if (c.runtimes.size() > kMaxRuntimes) return kest::fail(std::string(texts::kTooManyRuntimes));
  std::set<std::string> seen;
  for (const auto& runtime : c.runtimes) {
    // Ids alone must be unique, whatever the kinds, and a repeated id is reported before its own
    // grant is tried.
    if (!seen.insert(runtime.id).second) return kest::fail(std::string(texts::kDuplicateRuntime));
    // The grant is made only to see whether it succeeds; its error stays as the cause beneath the
    // text that names the runtime.
    if (auto grant = runtime.grant(); !grant)
      return kest::fail(std::move(grant).error().context(std::string(texts::kInvalidRuntime) + runtime.id));
  }
  return c;
}

}  // namespace ksd::identity
