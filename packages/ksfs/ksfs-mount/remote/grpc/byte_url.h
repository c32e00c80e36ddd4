// The one parse that decides where a byte transfer or the API channel may connect: an
// https URL, or plain http only to a literal loopback address (localhost and names
// under .localhost are pinned to 127.0.0.1 and never looked up; IPv4 must be a strict
// dotted quad). The parsed form is what the HTTP client connects to. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "remote/status.h"

namespace ksfs_mount::remote::grpc {

// An accepted URL. `text` may hold a signed query: it never goes into a log or status.
struct Target {
  std::string text;     // the parsed URL's text, as requested
  std::string scheme;   // "https" or "http"
  std::string host;     // as parsed ("[::1]" for IPv6)
  long port = 0;        // the explicit or default port
  bool tls = false;
  // For names pinned to loopback: the address to connect to ("127.0.0.1"); the channel
  // target and the HTTP client's resolve entry use it.
  std::optional<std::string> pinned;
  bool has_path = false;  // the URL names more than its origin
  std::string path;       // the path of the URL ("" or "/" when none)

  // "scheme://host:port/", the keep-alive record's target.
  std::string origin_slash() const;
  // "host:port" to connect to (the pinned address for pinned names).
  std::string connect_to() const;
};

// What an http URL may name.
enum class Loopback {
  literal,        // localhost or a loopback IP literal (the API origin)
  with_subnames,  // also names ending in ".localhost" (byte URLs)
};

// A strict dotted quad in 127.0.0.0/8.
bool ipv4_loopback(std::string_view host);

// Parses `text` as an absolute URL; none when it does not parse or breaks the rules.
// Byte URLs also refuse a user name, a password and a fragment.
std::optional<Target> parse_target(std::string_view text, Loopback loopback, bool byte_url);

// Whether `text` parses as an absolute URL at all.
bool parses_as_url(std::string_view text);

// The message of every refused byte URL.
inline constexpr std::string_view bad_byte_url = "a byte URL is neither a path on the API nor an https URL";

// A byte URL resolved against the API origin (already without trailing slashes): a path
// with one leading slash joins the origin; otherwise an accepted absolute URL.
Outcome<Target> resolve_byte_url(std::string_view origin, std::string_view text);

}  // namespace ksfs_mount::remote::grpc
