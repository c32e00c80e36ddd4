/*
 * Works in two passes: the first makes sure each record has a matching cache entry, the second
 * links those entries into a freshly made prefix. The prefix is created only once the whole first
 * pass has succeeded, so a failed download or a wrong digest leaves no environment behind. A new
 * entry is built under a temporary name in the cache folder and renamed into place last, so the
 * entry's own name appears only when its files and its record are complete. Both passes ask the
 * stop callback before each package.
 */
#include "installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/crypto/random.h"
#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/files/atomic.h"
#include "base/files/fd.h"
#include "base/files/read.h"
#include "base/json/json.h"
#include "extract.h"
#include "link.h"

namespace kest_conda {
namespace {

namespace fs = std::filesystem;
using kest::files::Fd;

// Stands in when the caller gives no receiver, so the code below can report events without a null
// check.
class NoEvents : public InstallEvents {};

std::string random_suffix() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string out;
  // 62 is the length of kChars without its closing NUL, so the NUL is never picked. A clash of
  // names is not retried: the exclusive open or the mkdir that uses the name fails instead.
  for (int i = 0; i < 6; ++i) out.push_back(kChars[kest::crypto::random_u64() % 62]);
  return out;
}

// Digests are compared as strings, so only one spelling is accepted and 'A' to 'F' are refused.
bool lower_hex(std::string_view s, size_t n) {
  return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// A record's label as one folder name of the cache.
kest::Result<std::string> cache_name(const Record& r) {
  std::string label = r.label();
  // The label must stay one path component: a '/' would name a deeper folder, a NUL would cut the
  // name short in system calls, and a leading '.' could mean ".." or clash with the ".tmp" names.
  if (label.find('/') != std::string::npos || label.find('\0') != std::string::npos || label.starts_with("."))
    return kest::fail("the package " + label + " cannot be named in the package cache");
  return label;
}

// Removes a path with its contents, never following a link; missing is fine.
void remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// Cleans up on every way out of a scope, the early returns inside TRY included. Clearing path
// turns the destructor into a no-op.
struct Scoped {
  fs::path path;
  ~Scoped() {
    if (!path.empty()) remove_tree(path);
  }
};

// Every failure here, a missing entry or broken JSON alike, only tells install() that the entry
// cannot be reused; it is then populated again.
kest::Result<std::string> recorded_sha256(const fs::path& entry) {
  auto bytes = TRY(kest::files::read_bounded(entry / "info" / "repodata_record.json", 16 << 20));
  auto json = TRY(kest::json::parse(bytes));
  auto it = json.find("sha256");
  if (!json.is_object() || it == json.end() || !it->is_string()) return kest::fail("no sha256 recorded");
  return it->get<std::string>();
}

// Downloads, checks and unpacks one package into the cache.
kest::Result<void> populate(const Record& r, uint64_t number, const fs::path& entry, const std::string& sha256,
                            const InstallOptions& options, InstallEvents& events) {
  std::string fn = r.fn();
  if (fn.find('/') != std::string::npos || !(fn.ends_with(".conda") || fn.ends_with(".tar.bz2")))
    return kest::fail("the package " + r.label() + " has an unknown file name \"" + fn + "\"");
  // The temporary name keeps the package's ending because extract() picks the archive kind from
  // the file name.
  fs::path archive = options.cache / (".tmp" + random_suffix() + (fn.ends_with(".conda") ? ".conda" : ".tar.bz2"));
  Scoped archive_guard{archive};
  {
    Fd out(::open(archive.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return kest::fail_errno("create " + archive.string());
    uint64_t download = events.download_start(number);
    std::optional<uint64_t> total;
    // Without a usable size the sink has no early limit, and the digest alone decides.
    if (auto it = r.json().find("size"); it != r.json().end() && it->is_number_unsigned()) total = it->get<uint64_t>();
    kest::crypto::Sha256 digest;
    uint64_t bytes = 0;
    Sink sink = [&](std::string_view chunk) -> kest::Result<void> {
      digest.update(chunk);
      bytes += chunk.size();
      // More bytes than the channel lists cannot match its digest: stop before the disk fills.
      if (total && bytes > *total)
        return kest::fail("hash mismatch for " + fn + ": the download is larger than the " +
                          std::to_string(*total) + " bytes conda-forge lists");
      TRY(kest::files::write_all(out.get(), {reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size()}));
      events.download_progress(download, bytes, total);
      return {};
    };
    TRY_CONTEXT("download " + fn, options.download(r.url(), sink));
    events.download_complete(download);
    uint64_t validation = events.validation_start(number);
    auto d = digest.finish();
    std::string got = kest::encoding::hex(std::span<const uint8_t>(d.data(), d.size()));
    if (got != sha256)
      return kest::fail("hash mismatch for " + fn + ": conda-forge lists " + sha256 + ", the download has " + got);
    events.validation_complete(validation);
    TRY(kest::files::sync(out.get()));
  }
  // The last question for this package: unpacking and renaming run on without asking again.
  if (options.stopped && options.stopped()) return kest::fail(kest::Error::with_code(std::string(kInstallStopped)));
  uint64_t population = events.cache_population_start(number);
  // Made inside the cache folder because rename cannot move a folder across file systems.
  fs::path temp = options.cache / (".tmp" + random_suffix());
  Scoped temp_guard{temp};
  if (::mkdir(temp.c_str(), 0755) != 0) return kest::fail_errno("create " + temp.string());
  {
    Fd into(::open(temp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!into) return kest::fail_errno("open " + temp.string());
    TRY_CONTEXT("unpack " + fn, extract(archive, into.get()));
    // The record beside the files says which download the entry came from.
    std::string record = TRY(r.dump());
    // Packages usually bring an info folder of their own, so EEXIST is expected.
    if (::mkdirat(into.get(), "info", 0755) != 0 && errno != EEXIST) return kest::fail_errno("create info");
    // Written after unpacking, so a file of this name shipped in the archive does not decide the
    // digest that recorded_sha256() reads next time.
    TRY(kest::files::atomic_write(temp / "info" / "repodata_record.json", record, 0644));
  }
  // rename fails on a folder that has contents, so a stale entry has to go first.
  remove_tree(entry);
  if (::rename(temp.c_str(), entry.c_str()) != 0) return kest::fail_errno("place " + entry.string());
  temp_guard.path.clear();
  events.cache_population_complete(population);
  return {};
}

}  // namespace

kest::Result<void> install(const std::vector<Record>& records, const fs::path& prefix,
                           const InstallOptions& options) {
  NoEvents none;
  InstallEvents& events = options.events ? *options.events : none;
  auto stopped = [&] { return options.stopped && options.stopped(); };
  auto stop = [] { return kest::fail(kest::Error::with_code(std::string(kInstallStopped))); };
  if (::mkdir(options.cache.c_str(), 0755) != 0 && errno != EEXIST)
    return kest::fail_errno("create the package cache " + options.cache.string());

  std::vector<fs::path> entries;
  for (size_t i = 0; i < records.size(); ++i) {
    const Record& r = records[i];
    if (stopped()) return stop();
    std::string sha256 = r.field("sha256").value_or("");
    if (!lower_hex(sha256, 64))
      return kest::fail("conda-forge lists no SHA-256 for " + r.fn() + ", so it cannot be checked");
    fs::path entry = options.cache / TRY(cache_name(r));
    auto cached = recorded_sha256(entry);
    if (!cached || *cached != sha256) TRY(populate(r, i, entry, sha256, options, events));
    // One entry per record, in order: the link pass relies on entries[i] belonging to records[i].
    entries.push_back(entry);
  }

  // Looked up before linking starts, so a noarch python package may stand ahead of python in the
  // list.
  std::optional<std::string> python;
  for (const Record& r : records)
    if (r.name() == "python") {
      // Keeps major and minor: "3.11.4" has dots at 1 and 4, so substr(0, 4) gives "3.11". With
      // fewer than two dots, npos keeps the text whole.
      std::string v = r.version().text();
      size_t first = v.find('.');
      size_t second = first == std::string::npos ? std::string::npos : v.find('.', first + 1);
      python = v.substr(0, second);
    }
  // Unlike the cache folder, a prefix that already exists is an error, so packages are not mixed
  // into an older environment.
  if (::mkdir(prefix.c_str(), 0755) != 0) return kest::fail_errno("create the environment " + prefix.string());
  Fd env(::open(prefix.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!env) return kest::fail_errno("open the environment " + prefix.string());
  LinkTarget target{env.get(), prefix.string(), python};
  for (size_t i = 0; i < records.size(); ++i) {
    if (stopped()) return stop();
    uint64_t number = events.link_start(i);
    Fd cached(::open(entries[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!cached) return kest::fail_errno("open " + entries[i].string());
    TRY(link(cached.get(), records[i].label(), target));
    events.link_complete(number);
  }
  return {};
}

}  // namespace kest_conda
