/*
 * Turns a lock into the answer a user approves, and turns errors into the reason and message that
 * user reads. `answer` serialises the lock, names it from those bytes, lists its packages and adds
 * up what must still be downloaded. The length check comes before anything is written to the
 * store, so a refused answer stores no lock. The lock file is written before the answer line is
 * logged. `failure` shares no state with that path and sorts an error by code, errno and text in a
 * fixed order.
 */
#include "answer.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <limits>

#include "base/files/atomic.h"
#include "base/files/private.h"
#include "base/files/read.h"
#include "base/json/json.h"
#include "seal.h"
#include "store.h"

namespace ksd::processes::packages {
namespace {

using kest::json::Json;

// Subtracting b from the maximum cannot wrap, so the test itself is exact: for a = max and b = 5,
// max > max - 5 holds and the result stays at max.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// A size that is missing or not held as an unsigned number counts as 0, so the package is still
// listed but adds nothing to the total.
uint64_t record_size(const kest_conda::Record& r) {
  auto it = r.json().find("size");
  if (it == r.json().end() || !it->is_number_unsigned()) return 0;
  return it->get<uint64_t>();
}

}  // namespace

kest::Result<std::variant<std::string, Halt>> answer(const std::filesystem::path& state, logs::Log& log,
                                                     const Lock& lock) {
  std::string bytes = TRY(lock_bytes(lock));
  std::string name = lock_name(bytes);
  Json summaries = Json::array();
  uint64_t download = 0;
  if (const auto* host = std::get_if<HostLock>(&lock)) {
    for (const HostTool& t : host->tools) {
      Json s = {{"name", t.package}, {"version", t.version.value_or("")}, {"bytes", 0}};
      if (t.package == "ffmpeg") s["existing"] = (t.bin / "ffmpeg").string();
      summaries.push_back(std::move(s));
    }
  } else {
    const auto& records = std::get<CondaLock>(lock).records;
    // Asked once for the whole lock: when it is installed, each record is still listed with its
    // size, but none adds to the download.
    bool installed = TRY(ready(state, name));
    std::filesystem::path cache = store(state) / "cache";
    for (const auto& r : records) {
      uint64_t size = record_size(r);
      summaries.push_back(Json{{"name", r.name()}, {"version", r.version().text()}, {"bytes", size}});
      if (installed) continue;
      struct stat st {};
      // Only a folder named by the record's label counts as cached. Any failure of stat counts as
      // not cached, which errs towards the larger figure.
      bool cached = ::stat((cache / r.label()).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      if (!cached) download = saturating_add(download, size);
    }
  }
  // Taken before the next statement moves `summaries` away.
  size_t count = summaries.size();
  Json answer_json = {{"lock", name}, {"packages", std::move(summaries)}, {"download_bytes", download}};
  std::string text = TRY(kest::json::dump(answer_json));
  // The newline of the log line is not counted, and a text of exactly the limit passes.
  if (text.size() > kMaxAnswerBytes) {
    (void)log.write("These specs need " + std::to_string(count) +
                    " packages, too many to show for approval; check fewer at a time\n");
    return std::variant<std::string, Halt>(Halt{"package_too_many"});
  }
  // The store itself is made here when the daemon could not place it beside its folder.
  TRY(kest::files::ensure_private_directory(store(state)));
  TRY(kest::files::ensure_private_directory(store(state) / "locks"));
  TRY(kest::files::atomic_write(TRY(lock_file(state, name)), std::string_view(bytes), 0600));
  (void)log.write(text + "\n");
  return std::variant<std::string, Halt>(std::move(text));
}

// The order of the tests decides when several fit: a connection errno wins over the message, so
// ETIMEDOUT under the context "PACKAGE_QUARANTINED" is reported as offline.
Failure failure(const kest::Error& error) {
  static constexpr int kOffline[] = {ECONNREFUSED, ECONNRESET, EHOSTUNREACH, ENETUNREACH,
                                     ECONNABORTED, ENOTCONN,   ENETDOWN,     ETIMEDOUT};
  // The code and errno travel with the error through its contexts.
  bool offline = error.code() == kHttpConnect || error.code() == kHttpTimeout ||
                 std::find(std::begin(kOffline), std::end(kOffline), error.sys_errno()) != std::end(kOffline);
  if (!offline) offline = error.message().find("dns error") != std::string::npos;
  for (const std::string& cause : error.causes())
    if (!offline) offline = cause.find("dns error") != std::string::npos;
  if (offline) return {"package_offline", "conda-forge could not be reached"};
  std::string m = error.chain();
  std::string lower = m;
  // Bytes from 128 up pass unchanged, so UTF-8 text stays whole. The lowered copy serves the
  // search only; `m` keeps its case for the final message.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
    return c < 128 ? static_cast<char>(std::tolower(c)) : static_cast<char>(c);
  });
  if (lower.find("hash mismatch") != std::string::npos)
    return {"package_digest_mismatch", "a download did not match the SHA-256 conda-forge lists for it"};
  if (error.message() == "PACKAGE_QUARANTINED")
    return {"package_quarantined",
            "a file it installed is quarantined, so something other than ksd changed it"};
  if (error.message() == "PACKAGE_PROBE_FAILED")
    return {"package_probe_failed", "a package did not start in the command jail"};
  return {"package_install_failed", m};
}

}  // namespace ksd::processes::packages
