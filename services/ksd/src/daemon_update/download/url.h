// The URL rules of release downloads: the feed and its packages are https, without user,
// password or fragment, and a package stays on the feed's origin.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace ksd::daemon_update::download {

inline constexpr std::string_view kHttpsRequired = "UPDATE_HTTPS_REQUIRED";
inline constexpr std::string_view kOriginChanged = "UPDATE_ORIGIN_CHANGED";

struct Url {
  std::string text;  // as normalised by the parser
  std::string scheme, host;
  uint16_t port = 443;  // the scheme's default when none is written
  // The URL without its query, for logs and status texts.
  std::string without_query;
};

kest::Result<Url> release_url(std::string_view text);
// The package URL, on the same origin as the feed.
kest::Result<Url> artifact_url(const Url& feed, std::string_view text);

}  // namespace ksd::daemon_update::download
