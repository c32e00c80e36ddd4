/*
 * Checks the address of a conda channel and turns a channel and subdir into the path of a local
 * repodata.json. An http(s) index is streamed by libcurl into a temporary file beside the cached
 * copy and renamed over it only once it is complete; a small record next to it keeps the
 * validators for the next request. The libcurl callbacks and repodata() share one Transfer: the
 * callbacks set its flags, and repodata() reads them after the transfer to tell a stop, a failed
 * write and a network fault apart.
 */
#include "fetch.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "answer.h"
#include "base/crypto/random.h"
#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/files/atomic.h"
#include "base/files/fd.h"
#include "base/files/private.h"
#include "base/files/read.h"
#include "base/json/json.h"

namespace ksd::processes::packages {
namespace {

using kest::json::Json;

// The limit is 4 GiB; the shift is done in curl_off_t because the value does not fit a 32-bit int.
constexpr curl_off_t kMaxRepodataBytes = curl_off_t{4} << 30;

bool loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  return host.starts_with("127.") && host.find_first_not_of("0123456789.") == std::string_view::npos;
}

// State for one download. It lives on the stack of repodata(), and libcurl holds a bare pointer to
// it, so it must outlast curl_easy_perform. The descriptor and `stopped` are borrowed.
struct Transfer {
  int fd = -1;
  curl_off_t written = 0;
  bool failed_write = false;
  const std::function<bool()>* stopped = nullptr;
  bool was_stopped = false;
  std::string etag;
  std::string last_modified;
};

size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  t->written += static_cast<curl_off_t>(n);
  // Returning fewer bytes than were offered makes libcurl end the transfer with a write error.
  // failed_write stays false here, so going over the limit is reported through transfer_error()
  // and not as a disk fault.
  if (t->written > kMaxRepodataBytes) return 0;
  size_t done = 0;
  // write() may take only part of the block or be interrupted by a signal, so it is repeated until
  // the whole block is out.
  while (done < n) {
    ssize_t w = ::write(t->fd, data + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      t->failed_write = true;
      return 0;
    }
    done += static_cast<size_t>(w);
  }
  return n;
}

// libcurl passes one complete header line at a time, without a terminating zero. Only the line is
// lowered for the comparison, so the names asked for must be in lower case. The line `ETag: "abc"`
// gives `"abc"`, quotes included, which is the form If-None-Match needs.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  auto value = [&](std::string_view name) -> std::optional<std::string> {
    // Makes room for the name and its colon, so the indexing below stays inside the line.
    if (line.size() < name.size() + 1) return std::nullopt;
    for (size_t i = 0; i < name.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return std::nullopt;
    if (line[name.size()] != ':') return std::nullopt;
    std::string_view v = line.substr(name.size() + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
    return std::string(v);
  };
  if (auto v = value("etag")) t->etag = *v;
  if (auto v = value("last-modified")) t->last_modified = *v;
  // The full size is returned for headers of no interest too; anything else would abort the
  // transfer.
  return size * count;
}

// libcurl calls this about once a second even when no data arrives, which is what lets a stalled
// download be stopped. A nonzero return aborts it. An empty function is skipped, because calling
// one throws.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->stopped && *t->stopped && (*t->stopped)()) {
    t->was_stopped = true;
    return 1;
  }
  return 0;
}

}  // namespace

kest::Error transfer_error(int curl_code, const std::string& url) {
  auto code = static_cast<CURLcode>(curl_code);
  std::string what = curl_easy_strerror(code);
  kest::Error e("fetch " + url + ": " + what);
  // Broken connections in mid-transfer count as connection failures as well. What falls to the
  // default, such as a certificate problem, carries no code, only the text.
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return kest::Error("fetch " + url + ": dns error: " + what);
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return std::move(e).set_code(std::string(kHttpConnect));
    case CURLE_OPERATION_TIMEDOUT:
      return std::move(e).set_code(std::string(kHttpTimeout));
    default:
      return e;
  }
}

namespace {

std::string random_suffix() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string out;
  // The modulus is 62 and not the array's size, which also counts the terminating zero.
  for (int i = 0; i < 6; ++i) out.push_back(kChars[kest::crypto::random_u64() % 62]);
  return out;
}

}  // namespace

kest::Result<std::string> channel_url(std::optional<std::string> setting) {
  std::string url = setting && !setting->empty() ? *setting : std::string(kDefaultChannel);
  while (url.size() > 1 && url.back() == '/') url.pop_back();
  auto bad = [&](std::string why) { return kest::fail("the conda channel \"" + url + "\" " + why); };
  // repodata() appends "/<subdir>/repodata.json" to this address; after a "?" or "#" that would
  // become part of the query or fragment instead of the path.
  if (url.find_first_of(" \t\r\n?#") != std::string::npos) return bad("is not a plain address");
  if (url.starts_with("file://")) {
    std::string path = url.substr(7);
    if (!path.starts_with("/")) return bad("must name an absolute folder");
    for (const auto& part : std::filesystem::path(path))
      if (part == "..") return bad("must not climb with \"..\"");
    return url;
  }
  bool https = url.starts_with("https://");
  bool http = url.starts_with("http://");
  if (!https && !http) return bad("must be https, http on loopback, or file://");
  std::string rest = url.substr(https ? 8 : 7);
  std::string authority = rest.substr(0, rest.find('/'));
  if (authority.empty() || authority.find('@') != std::string::npos)
    return bad("must name a host without credentials");
  std::string host = authority;
  if (host.starts_with("["))
    host = host.substr(0, host.find(']') + 1);
  else
    host = host.substr(0, host.find(':'));
  if (http && !loopback_host(host)) return bad("may use plain http only on loopback");
  return url;
}

kest::Result<std::string> configured_channel() {
  const char* v = std::getenv(kChannelVariable);
  return channel_url(v ? std::optional<std::string>(v) : std::nullopt);
}

kest::Result<std::filesystem::path> repodata(const std::string& channel, const std::string& subdir,
                                             const std::filesystem::path& cache,
                                             const std::function<bool()>& stopped,
                                             const FetchLimits& limits) {
  std::string url = channel + "/" + subdir + "/repodata.json";
  if (channel.starts_with("file://")) {
    std::filesystem::path path = channel.substr(7) + "/" + subdir + "/repodata.json";
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return kest::fail_errno("read " + url);
    return path;
  }
  TRY(kest::files::ensure_private_directory(cache.parent_path()));
  TRY(kest::files::ensure_private_directory(cache));
  auto digest = kest::crypto::sha256(url);
  // Eight bytes give a name of 16 hex digits, whatever characters the URL contains. Should two
  // URLs share it, the URL stored in the record differs and its validators are not used.
  std::string key = kest::encoding::hex(std::span<const uint8_t>(digest.data(), 8));
  std::filesystem::path file = cache / (key + ".json");
  std::filesystem::path meta = cache / (key + ".info.json");

  std::string etag, modified;
  // A missing or damaged record is no error; it just leaves no validators, and the index is
  // downloaded in full.
  if (auto bytes = kest::files::read_bounded(meta, 64 << 10)) {
    if (auto j = kest::json::parse(*bytes); j && j->is_object() && j->value("url", "") == url) {
      etag = j->value("etag", "");
      modified = j->value("last_modified", "");
    }
  }
  struct stat st {};
  // Validators are sent only when the cached copy exists. Otherwise the server could answer 304
  // with nothing here to return.
  bool have = ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);

  // The temporary file is in the cache folder itself so that the rename stays within one file
  // system and replaces the old index in one step.
  std::filesystem::path temp = cache / (".tmp" + random_suffix());
  kest::files::Fd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out) return kest::fail_errno("create " + temp.string());
  // Removes the temporary file on every way out. After a successful rename the name is gone and
  // the unlink does nothing.
  struct Cleanup {
    std::filesystem::path path;
    ~Cleanup() { ::unlink(path.c_str()); }
  } cleanup{temp};

  Transfer t;
  t.fd = out.get();
  t.stopped = &stopped;
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return kest::fail("the HTTP client could not be built");
  curl_slist* headers = nullptr;
  if (have && !etag.empty()) headers = curl_slist_append(headers, ("If-None-Match: " + etag).c_str());
  if (have && !modified.empty())
    headers = curl_slist_append(headers, ("If-Modified-Since: " + modified).c_str());
  // libcurl does not copy the list, so it must live until the transfer has ended.
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> header_list(headers, &curl_slist_free_all);
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
  // Redirects may lead only to https, even when the channel itself is plain http on loopback.
  curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count() * 1000));
  // Less than one byte per second for limits.read seconds ends the transfer as a time-out. No
  // limit is set on the total time, so a large index may take as long as it keeps moving.
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.read.count()));
  curl_easy_setopt(curl.get(), CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &on_data);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, &t);
  // Without this libcurl never calls on_progress, and `stopped` would go unasked.
  curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
  CURLcode code = curl_easy_perform(curl.get());
  // The flags are read before the code, because an abort from a callback reaches us only as a
  // general libcurl error. By now errno may belong to another call, so a failed write is reported
  // as EIO.
  if (t.was_stopped) return kest::fail(kest::Error("the download was stopped"));
  if (t.failed_write) return kest::fail_errno("write " + temp.string(), EIO);
  if (code != CURLE_OK) return kest::fail(transfer_error(code, url));
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status == 304 && have) return file;
  if (status != 200) return kest::fail("fetch " + url + ": HTTP status " + std::to_string(status));
  // The data is flushed before the rename, so that a crash cannot leave the final name on an
  // incomplete file.
  TRY(kest::files::sync(out.get()));
  out.reset();
  if (::rename(temp.c_str(), file.c_str()) != 0) return kest::fail_errno("rename into " + file.string());
  // The record is written after the index. If the process dies in between, the old validators
  // merely cause another full download; in the reverse order new validators would vouch for the
  // old index, and a 304 would keep it in use.
  Json info = {{"url", url}, {"etag", t.etag}, {"last_modified", t.last_modified}};
  TRY(kest::files::atomic_write(meta, TRY(kest::json::dump(info)), 0600));
  return file;
}

}  // namespace ksd::processes::packages
