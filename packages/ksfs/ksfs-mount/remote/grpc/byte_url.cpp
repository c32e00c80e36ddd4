/*
 * Turns text into a Target with libcurl's URL parser, then applies its own rules to the parsed
 * pieces and not to the raw text. resolve_byte_url chooses between joining a path to the origin
 * and taking the text as it stands, and both ways end in parse_target. Each piece is copied out of
 * libcurl's memory, so a Target owns its strings. A refusal is an empty optional, which
 * resolve_byte_url turns into one fixed INVALID_ARGUMENT status.
 */
#include "remote/grpc/byte_url.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cctype>
#include <memory>

namespace ksfs_mount::remote::grpc {

namespace {

struct UrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct TextFree {
  void operator()(char* text) const { curl_free(text); }
};

// None when the URL lacks the piece, so a caller can also use the result as a presence test.
std::optional<std::string> part(CURLU* url, CURLUPart which) {
  char* raw = nullptr;
  if (curl_url_get(url, which, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
  std::unique_ptr<char, TextFree> owned(raw);
  return std::string(raw);
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool ipv6_loopback(std::string_view host) {
  if (host.size() < 2 || host.front() != '[' || host.back() != ']') return false;
  std::string inner(host.substr(1, host.size() - 2));
  in6_addr address{};
  return inet_pton(AF_INET6, inner.c_str(), &address) == 1 && IN6_IS_ADDR_LOOPBACK(&address);
}

}  // namespace

bool ipv4_loopback(std::string_view host) {
  int parts = 0;
  std::size_t at = 0;
  int first = -1;
  while (true) {
    std::size_t digits = 0;
    int value = 0;
    while (at < host.size() && host[at] >= '0' && host[at] <= '9') {
      if (++digits > 3) return false;
      value = value * 10 + (host[at] - '0');
      ++at;
    }
    if (digits == 0 || value > 255 || (digits > 1 && host[at - digits] == '0')) return false;
    if (parts == 0) first = value;
    ++parts;
    if (at == host.size()) break;
    if (host[at] != '.' || parts == 4) return false;
    ++at;
  }
  return parts == 4 && first == 127;
}

bool parses_as_url(std::string_view text) {
  std::unique_ptr<CURLU, UrlFree> url(curl_url());
  std::string owned(text);
  // c_str() would end at an embedded NUL and only the front of the text would be parsed, so such
  // text is refused first.
  return url && owned.find('\0') == std::string::npos &&
         curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
}

std::string Target::origin_slash() const { return scheme + "://" + host + ":" + std::to_string(port) + "/"; }

std::string Target::connect_to() const { return (pinned ? *pinned : host) + ":" + std::to_string(port); }

std::optional<Target> parse_target(std::string_view text, Loopback loopback, bool byte_url) {
  std::unique_ptr<CURLU, UrlFree> url(curl_url());
  if (!url) return std::nullopt;
  std::string owned(text);
  if (owned.find('\0') != std::string::npos) return std::nullopt;
  if (curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  Target target;
  auto scheme = part(url.get(), CURLUPART_SCHEME);
  auto host = part(url.get(), CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  target.scheme = lower(*scheme);
  target.host = *host;
  if (byte_url && (part(url.get(), CURLUPART_USER) || part(url.get(), CURLUPART_PASSWORD) ||
                   part(url.get(), CURLUPART_FRAGMENT)))
    return std::nullopt;
  if (target.scheme == "https") {
    target.tls = true;
  } else if (target.scheme == "http") {
    const std::string name = lower(*host);
    // ".localhost" has 10 characters, so a size above 10 demands at least one character before the
    // dot.
    if (name == "localhost" || (loopback == Loopback::with_subnames && name.size() > 10 && name.ends_with(".localhost")))
      target.pinned = "127.0.0.1";
    else if (!ipv4_loopback(name) && !ipv6_loopback(name))
      return std::nullopt;
  } else {
    return std::nullopt;
  }
  char* port_text = nullptr;
  if (curl_url_get(url.get(), CURLUPART_PORT, &port_text, CURLU_DEFAULT_PORT) != CURLUE_OK || !port_text)
    return std::nullopt;
  target.port = std::strtol(port_text, nullptr, 10);
  curl_free(port_text);
  auto path = part(url.get(), CURLUPART_PATH);
  target.path = path.value_or("/");
  target.has_path = target.path != "/" && !target.path.empty();
  auto full = part(url.get(), CURLUPART_URL);
  if (!full) return std::nullopt;
  target.text = *full;
  return target;
}

Outcome<Target> resolve_byte_url(std::string_view origin, std::string_view text) {
  auto refused = [] { return failed(make_status(::grpc::StatusCode::INVALID_ARGUMENT, std::string(bad_byte_url))); };
  std::optional<Target> target;
  // Text starting with "//" is not joined to the origin; it goes to the parser alone, which
  // refuses it for want of a scheme.
  if (!text.empty() && text.front() == '/' && (text.size() == 1 || text[1] != '/'))
    target = parse_target(std::string(origin) + std::string(text), Loopback::with_subnames, true);
  else
    target = parse_target(text, Loopback::with_subnames, true);
  if (!target) return refused();
  return *target;
}

}  // namespace ksfs_mount::remote::grpc
