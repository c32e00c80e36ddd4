// Inference endpoint check with libcurl's URL parser.
#include "endpoint.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

namespace kest_gateway {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct TextDeleter {
  void operator()(char* text) const { curl_free(text); }
};

// The part, or nullopt when absent.
std::optional<std::string> part(CURLU* url, CURLUPart which) {
  char* raw = nullptr;
  if (curl_url_get(url, which, &raw, 0) != CURLUE_OK || !raw) return std::nullopt;
  std::unique_ptr<char, TextDeleter> owned(raw);
  return std::string(raw);
}

bool loopback(std::string host) {
  if (host == "localhost") return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

}  // namespace

kest::Result<void> validate_endpoint(std::string_view text) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return kest::fail("invalid inference endpoint: out of memory");
  std::string owned(text);
  CURLUcode parsed = curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (parsed != CURLUE_OK || owned.find_first_of(" \t\r\n") != std::string::npos)
    return kest::fail(kest::Error(parsed != CURLUE_OK ? curl_url_strerror(parsed) : "white space in URL")
                          .context("invalid inference endpoint"));
  auto scheme = part(url.get(), CURLUPART_SCHEME);
  auto host = part(url.get(), CURLUPART_HOST);
  auto path = part(url.get(), CURLUPART_PATH);
  bool origin = host && !host->empty() && !part(url.get(), CURLUPART_USER) &&
                !part(url.get(), CURLUPART_PASSWORD) && path && *path == "/" &&
                !part(url.get(), CURLUPART_QUERY) && !part(url.get(), CURLUPART_FRAGMENT) &&
                owned.find('@') == std::string::npos;
  // A bare origin without its slash is given the slash by the parser; a written
  // path other than "/" is not an origin.
  auto after_scheme = owned.find("://");
  if (origin && after_scheme != std::string::npos) {
    auto slash = owned.find('/', after_scheme + 3);
    if (slash != std::string::npos && slash + 1 != owned.size()) origin = false;
  }
  if (!origin) return kest::fail("inference endpoint must be an origin without credentials");
  if (scheme == "https") return {};
  if (scheme == "http") {
    if (loopback(*host)) return {};
    const char* docker = std::getenv("KEST_DOCKER_DEV");
    if (docker && std::string_view(docker) == "1" && text == docker_development_address) return {};
  }
  return kest::fail("inference requires HTTPS except on loopback or the Docker development API");
}

}  // namespace kest_gateway
