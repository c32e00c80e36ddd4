/*
 * Builds the download function that the installer calls once per package. Each call checks the
 * address, sets up its own curl handle and `Transfer`, and runs it to the end on the calling
 * thread. Data flows from curl through `on_data` into the caller's sink, while `on_progress` asks
 * whether to stop. Both callbacks leave their outcome in the `Transfer`, which is read once curl
 * returns.
 */
#include "client.h"

#include <curl/curl.h>

#include <memory>

namespace ksd::processes::packages {
namespace {

// Carries results across curl's C callbacks. The two pointers are borrowed, and what they point to
// outlives the blocking transfer.
struct Transfer {
  const kest_conda::Sink* sink = nullptr;
  std::optional<kest::Error> sink_error;
  const std::function<bool()>* stopped = nullptr;
  bool was_stopped = false;
};

size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  auto taken = (*t->sink)(std::string_view(data, n));
  if (!taken) {
    t->sink_error = std::move(taken).error();
    // Returning fewer bytes than were handed over makes curl abort the transfer.
    return 0;
  }
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // An empty function means the transfer is never stopped. A non-zero return makes curl abort, and
  // curl calls this even while no data arrives, so a stalled transfer can be stopped too.
  if (*t->stopped && (*t->stopped)()) {
    t->was_stopped = true;
    return 1;
  }
  return 0;
}

// The folder part of a package's address, checked as a channel would be.
kest::Result<void> check_address(const std::string& url) {
  size_t slash = url.rfind('/');
  if (slash == std::string::npos || slash + 1 == url.size()) return kest::fail("the package address \"" + url + "\" names no file");
  TRY_CONTEXT("the package address is not allowed", channel_url(url.substr(0, slash)));
  return {};
}

}  // namespace

kest_conda::Download client(std::function<bool()> stopped, FetchLimits limits) {
  return [stopped = std::move(stopped), limits](const std::string& url,
                                                const kest_conda::Sink& sink) -> kest::Result<void> {
    TRY(check_address(url));
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) return kest::fail("the HTTP client could not be built");
    Transfer t;
    t.sink = &sink;
    t.stopped = &stopped;
    bool file = url.starts_with("file://");
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, file ? "file" : "http,https");
    curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count() * 1000));
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
    // Together with the limit of 1 byte per second, this ends a transfer that stays below that
    // speed for `limits.read` seconds. It is no cap on the total time, so a slow but steady
    // download goes on.
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.read.count()));
    // Keeps curl from using signals for time-outs, which would affect the whole process.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &on_data);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, &t);
    // Curl calls the progress function only when this is 0.
    curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
    CURLcode code = curl_easy_perform(curl.get());
    // A stop or a sink error also makes curl return a failure code, so both are tested first to
    // report the real cause.
    if (t.was_stopped) return kest::fail(kest::Error::with_code(std::string(kest_conda::kInstallStopped)));
    if (t.sink_error) return kest::fail(std::move(*t.sink_error));
    if (code != CURLE_OK) return kest::fail(transfer_error(code, url));
    // A file transfer has no HTTP status to test. For HTTP, the body has already reached the sink
    // by now, so its bytes count only if this function succeeds.
    if (!file) {
      long status = 0;
      curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
      if (status != 200) return kest::fail("fetch " + url + ": HTTP status " + std::to_string(status));
    }
    return {};
  };
}

}  // namespace ksd::processes::packages
