/*
 * Fetches a release manifest and the package it names over HTTPS, unpacks the package and hands
 * the tree to the update store. stage() runs the whole sequence in a download directory that is
 * removed when it returns. Within fetch(), libcurl's callbacks share one Transfer: on_data passes
 * body bytes on to be counted, hashed and written, and on_progress watches for stalls. A callback
 * can only tell libcurl to stop, so it leaves its error in the Transfer for fetch() to return. The
 * order matters: the manifest is validated before its size and digest are used, and the digest is
 * checked before anything is unpacked.
 */
#include "daemon_update/download/download.h"

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/crypto/random.h"
#include "base/crypto/sha256.h"
#include "base/files/fd.h"
#include "daemon_update/control.h"
#include "daemon_update/files.h"
#include "daemon_update/requests.h"
#include "main/release.h"

namespace ksd::daemon_update::download {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

kest::unexpected<kest::Error> coded(std::string_view code) {
  return kest::fail(kest::Error::with_code(std::string(code)));
}

// The state of one fetch, living on its stack while libcurl runs. The pointers are borrowed, and
// progress may be null. last_now starts at -1, which no byte count equals, so the first progress
// call starts the stall clock.
struct Transfer {
  const Client* client;
  const Url* url;
  fs::path target;
  uint64_t declared;
  Progress* progress;
  CURL* curl;
  kest::files::Fd file;
  bool opened = false;
  uint64_t total = 0;
  kest::crypto::Sha256 hash;
  std::optional<kest::Error> failure;
  SteadyClock::time_point last_activity = SteadyClock::now();
  curl_off_t last_now = -1;
};

// The checks once the headers are in, then the file.
kest::Result<> open_target(Transfer& t) {
  long status = 0;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
  // Error texts use the URL without its query, which keeps query values out of logs.
  if (status >= 400) return kest::fail("HTTP status " + std::to_string(status) + " from " + t.url->without_query);
  // Redirects are not followed, so a 302 ends here, as does any other status below 400 that is not
  // 200.
  if (status != 200) return coded(kResponseRejected);
  curl_off_t length = -1;
  curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  // A length of -1 means that the server announced none; the running count in piece() then
  // enforces the limit alone.
  if (length >= 0 && static_cast<uint64_t>(length) > t.declared) return coded(kDownloadLimit);
  // O_EXCL makes the call fail if anything, even a link, already has this name, so a download
  // never writes into an existing file.
  t.file.reset(::open(t.target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!t.file) return kest::fail_errno("create " + t.target.string());
  t.opened = true;
  return {};
}

kest::Result<> write_progress(Transfer& t) {
  const auto now = SteadyClock::now();
  // The time moves on only after a successful write, so status.json is replaced at most once per
  // interval. A failed write is returned through piece() and ends the download.
  if (now - t.progress->last < t.client->progress_interval) return {};
  kest::json::Json record = kest::json::Json::object();
  record["pid"] = static_cast<uint32_t>(::getpid());
  record["version"] = std::string(kStatusVersion);
  record["state"] = "downloading";
  record["generation"] = 0;
  record["detail"] = "Downloaded " + std::to_string(t.total / 1024) + " of " + std::to_string(t.declared / 1024) + " KiB";
  TRY(atomic_json(t.progress->update_dir / "status.json", record));
  t.progress->last = now;
  return {};
}

kest::Result<> piece(Transfer& t, const char* data, size_t size) {
  // The first body bytes arrive after the headers, so the status and length can be checked now,
  // before a file exists.
  if (!t.opened) TRY(open_target(t));
  // Subtracting avoids overflow in total + size, and the first test keeps the subtraction from
  // wrapping. With 100 declared and 90 received, a piece of 10 passes (90 > 90 is false) and one
  // of 11 fails (90 > 89).
  if (size > t.declared || t.total > t.declared - size) return coded(kDownloadLimit);
  t.total += size;
  t.hash.update(std::string_view(data, size));
  size_t done = 0;
  // write() may take only part of the data or be interrupted by a signal, so the loop goes on from
  // what was written.
  while (done < size) {
    const ssize_t n = ::write(t.file.get(), data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return kest::fail_errno("write " + t.target.string());
    done += static_cast<size_t>(n);
  }
  if (t.progress) TRY(write_progress(t));
  return {};
}

// libcurl always passes 1 as the second argument, so the third is the byte count. Returning the
// error value makes curl_easy_perform stop.
size_t on_data(char* data, size_t, size_t size, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  auto result = piece(t, data, size);
  if (!result) {
    t.failure = std::move(result).error();
    return CURL_WRITEFUNC_ERROR;
  }
  return size;
}

// Bounds the wait for the response and for each read of its body.
int on_progress(void* user, curl_off_t, curl_off_t now, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  const auto clock = SteadyClock::now();
  // Any change in the byte count restarts the clock, so a slow download that keeps moving has no
  // overall time limit. libcurl also calls this while nothing arrives, which is how a stall is
  // noticed.
  if (now != t.last_now) {
    t.last_now = now;
    t.last_activity = clock;
    return 0;
  }
  if (clock - t.last_activity > t.client->request_limit) {
    t.failure = kest::Error("no data from " + t.url->without_query + " within the time limit");
    return 1;
  }
  return 0;
}

// Six characters from 62 give about 57 billion names. If one is already taken, mkdir in stage()
// fails instead of sharing the directory.
std::string random_suffix() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string out;
  for (auto b : kest::crypto::random_bytes(6)) out.push_back(kAlphabet[b % 62]);
  return out;
}

struct RemoveOnExit {
  fs::path path;
  ~RemoveOnExit() {
    // With an error code, a failed removal is ignored instead of thrown from a destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Only plain names below the package root.
bool plain_entry(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.size() > 4096) return false;
  size_t start = 0;
  // The loop runs once per name between slashes, including the one after the last slash. "a/../b"
  // is refused at its second name, while "a..b" passes because only a whole name of ".." counts.
  // Empty names and "." pass too, and unpack() normalises them away.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const auto name = path.substr(start, end - start);
    if (name == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

kest::Result<> fetch(const Client& client, const Url& url, const fs::path& target, uint64_t declared,
                     std::optional<std::span<const uint8_t>> digest, Progress* progress) {
  CURL* curl = curl_easy_init();
  if (!curl) return kest::fail("cannot create the HTTP client");
  struct Cleanup {
    CURL* curl;
    ~Cleanup() { curl_easy_cleanup(curl); }
  } cleanup{curl};
  Transfer t{.client = &client, .url = &url, .target = target, .declared = declared, .progress = progress, .curl = curl};
  curl_easy_setopt(curl, CURLOPT_URL, url.text.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  // Following a redirect could leave the origin that artifact_url() checked.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its timeouts, which would be unsafe in a process with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(client.connect_limit.count()));
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!client.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, client.ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 65536L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "ksd/0.1.0");
  const CURLcode rc = curl_easy_perform(curl);
  // This comes before rc, because after a callback stops the transfer rc says only that it was
  // aborted, while the real reason is here.
  if (t.failure) return kest::fail(std::move(*t.failure));
  if (rc != CURLE_OK) return kest::fail(std::string("download from ") + url.without_query + ": " + curl_easy_strerror(rc));
  // With no body, on_data never ran, so neither the status check nor the file creation has
  // happened; without this an empty 404 would pass as a success.
  if (!t.opened) TRY(open_target(t));  // an empty body
  if (digest) {
    const auto got = t.hash.finish();
    // The length test must stand before std::equal, which reads as many bytes from digest as the
    // hash has.
    if (t.total != declared || digest->size() != 32 || !std::equal(got.begin(), got.end(), digest->begin()))
      return coded(kDigestMismatch);
  }
  if (::fsync(t.file.get()) != 0) return kest::fail_errno("fsync " + target.string());
  return {};
}

kest::Result<> unpack(const fs::path& package, const fs::path& into) {
  // mkdir fails if the directory exists, so the tree holds nothing but this package's entries.
  // After an error the partial tree stays for the caller to remove.
  if (::mkdir(into.c_str(), 0700) != 0) return kest::fail_errno("mkdir " + into.string());
  archive* in = archive_read_new();
  struct Close {
    archive* a;
    ~Close() { archive_read_free(a); }
  } close{in};
  // Only zstd and tar are enabled, so libarchive does not recognise a package in another format.
  archive_read_support_filter_zstd(in);
  archive_read_support_format_tar(in);
  // Faults in the package itself carry kMountFailed; failures of the local file system are
  // returned as plain errors.
  auto refused = [&](const std::string& why) {
    return kest::fail(kest::Error(why).context(std::string(kMountFailed)).set_code(std::string(kMountFailed)));
  };
  if (archive_read_open_filename(in, package.c_str(), 65536) != ARCHIVE_OK)
    return refused(std::string("open package: ") + archive_error_string(in));
  size_t entries = 0;
  uint64_t total = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(in, &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) return refused(std::string("read package: ") + archive_error_string(in));
    if (++entries > kPackageEntryLimit) return refused("package has too many entries");
    const char* name = archive_entry_pathname(entry);
    const std::string path = name ? name : "";
    if (!plain_entry(path)) return refused("package entry escapes: " + path);
    // A tar hard link is marked by its link name and not reliably by its file type, so the type
    // test below could miss it.
    if (archive_entry_hardlink(entry) || archive_entry_symlink(entry)) return refused("package entry is a link: " + path);
    const auto type = archive_entry_filetype(entry);
    // plain_entry() has already refused "..", so normalising only drops "." and doubled slashes
    // and the target stays below into.
    const fs::path target = into / fs::path(path).lexically_normal();
    if (type == AE_IFDIR) {
      std::error_code ec;
      fs::create_directories(target, ec);
      if (ec) return kest::fail("create " + target.string() + ": " + ec.message());
      continue;
    }
    if (type != AE_IFREG) return refused("package entry is not a file or folder: " + path);
    const int64_t size = archive_entry_size(entry);
    // Compares the entry with what is left of the limit, so the sum cannot overflow. The sizes
    // come from the headers; the check on written below holds the real data to them.
    if (size < 0 || static_cast<uint64_t>(size) > kReleaseSizeLimit - std::min(total, kReleaseSizeLimit))
      return refused("package too large");
    total += static_cast<uint64_t>(size);
    std::error_code ec;
    // An archive may list a file without an entry for its folder.
    fs::create_directories(target.parent_path(), ec);
    if (ec) return kest::fail("create " + target.parent_path().string() + ": " + ec.message());
    // Only the execute permission is kept, and for the owner alone: 0755 becomes 0700 and 0644
    // becomes 0600. O_EXCL below also makes a second entry for the same file an error.
    const mode_t mode = (archive_entry_perm(entry) & 0111) ? 0700 : 0600;
    kest::files::Fd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!fd) return kest::fail_errno("create " + target.string());
    char buffer[65536];
    uint64_t written = 0;
    for (;;) {
      const la_ssize_t n = archive_read_data(in, buffer, sizeof buffer);
      if (n < 0) return refused(std::string("read package: ") + archive_error_string(in));
      if (n == 0) break;
      written += static_cast<uint64_t>(n);
      if (written > static_cast<uint64_t>(size)) return refused("package entry longer than its header");
      if (::write(fd.get(), buffer, static_cast<size_t>(n)) != n) return kest::fail_errno("write " + target.string());
    }
  }
  return {};
}

kest::Result<Staged> stage_package(UpdateStore& store, const Trust& trust, const SignedRelease& signed_release,
                                   const Release& release, const fs::path& package, const fs::path& download_dir) {
  // The format is checked before the package is opened; a release without a download gets the same
  // code.
  if (!release.download || release.download->format != kPackageFormat) return coded(kFormatUnsupported);
  const auto unpacked = download_dir / "unpacked";
  TRY(unpack(package, unpacked));
  return store.stage(signed_release, unpacked, trust);
}

kest::Result<Staged> stage(UpdateStore& store, const Trust& trust, const Client& client) {
  if (!trust.release_url) return coded(kFeedUnconfigured);
  const auto feed = TRY(release_url(*trust.release_url));
  const auto directory = store.root() / ("download-" + random_suffix());
  if (::mkdir(directory.c_str(), 0777) != 0) return kest::fail_errno("mkdir " + directory.string());
  // Declared only after mkdir succeeded, so it never deletes a directory that this call did not
  // create.
  RemoveOnExit cleanup{directory};

  // No digest is known yet, so the limit is only a cap here, and the manifest's contents are not
  // acted on until validate_release has accepted them.
  TRY(fetch(client, feed, directory / "manifest.json", kManifestLimit, std::nullopt, nullptr));
  auto signed_release = TRY(parse_signed_release(TRY(read_bounded(directory / "manifest.json", kManifestLimit))));
  auto release = TRY(validate_release(signed_release, trust, kOperatingSystem, kArchitecture));
  if (!release.download) return coded(kUnavailable);
  const auto package_url = TRY(artifact_url(feed, release.download->url));
  // The size becomes both the byte cap and the exact length expected by fetch(), so it must lie in
  // range first.
  if (release.download->size < 1 || release.download->size > kPackageLimit || release.download->sha256.size() != 32)
    return coded(kDownloadLimit);
  // Starting one second in the past, longer than the default interval, lets the first piece report
  // progress at once.
  Progress progress{store.root(), SteadyClock::now() - std::chrono::seconds(1)};
  const auto package = directory / "release.tar.zst";
  TRY(fetch(client, package_url, package, release.download->size, std::span<const uint8_t>(release.download->sha256),
            &progress));
  return stage_package(store, trust, signed_release, release, package, directory);
}

}  // namespace ksd::daemon_update::download
