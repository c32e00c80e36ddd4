/*
 * Parses download URLs with libcurl's own URL parser and applies the rules for them. release_url()
 * accepts a single URL and splits it into the parts that later code compares, requests or logs;
 * artifact_url() puts the package URL through the same checks and then holds it to the feed's
 * origin.
 */
#include "daemon_update/download/url.h"

#include <curl/curl.h>

#include <memory>

namespace ksd::daemon_update::download {
namespace {

kest::unexpected<kest::Error> coded(std::string_view code) {
  return kest::fail(kest::Error::with_code(std::string(code)));
}

struct UrlHandle {
  CURLU* handle = curl_url();
  ~UrlHandle() { curl_url_cleanup(handle); }
  // The part, or empty when the URL has none.
  std::string part(CURLUPart which, unsigned flags = 0) const {
    // libcurl allocates the string, so it is copied and then released with curl_free.
    char* value = nullptr;
    if (curl_url_get(handle, which, &value, flags) != CURLUE_OK || !value) return {};
    std::string out(value);
    curl_free(value);
    return out;
  }
  bool has(CURLUPart which) const {
    char* value = nullptr;
    const bool present = curl_url_get(handle, which, &value, 0) == CURLUE_OK && value;
    curl_free(value);
    return present;
  }
};

}  // namespace

kest::Result<Url> release_url(std::string_view text) {
  UrlHandle url;
  if (!url.handle) return kest::fail("out of memory");
  // libcurl needs a terminated string, which a string_view does not promise.
  const std::string owned(text);
  // The flag lets unknown schemes through the parser, so they get kHttpsRequired below instead of
  // a parse error.
  if (auto rc = curl_url_set(url.handle, CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
    return kest::fail(std::string("invalid URL: ") + curl_url_strerror(rc));
  Url out;
  out.scheme = url.part(CURLUPART_SCHEME);
  out.host = url.part(CURLUPART_HOST);
  if (out.scheme != "https" || out.host.empty() || url.has(CURLUPART_USER) || url.has(CURLUPART_PASSWORD) ||
      url.has(CURLUPART_FRAGMENT))
    return coded(kHttpsRequired);
  // With the default-port flag a URL without a port gives 443, so stoul always has digits and an
  // explicit 443 compares equal to none.
  out.port = static_cast<uint16_t>(std::stoul(url.part(CURLUPART_PORT, CURLU_DEFAULT_PORT)));
  out.text = url.part(CURLUPART_URL);
  // text was taken above with the query still in place, as the request needs it; only the copy for
  // logs loses it.
  curl_url_set(url.handle, CURLUPART_QUERY, nullptr, 0);
  out.without_query = url.part(CURLUPART_URL);
  return out;
}

kest::Result<Url> artifact_url(const Url& feed, std::string_view text) {
  auto url = TRY(release_url(text));
  if (url.scheme != feed.scheme || url.host != feed.host || url.port != feed.port) return coded(kOriginChanged);
  return url;
}

}  // namespace ksd::daemon_update::download
