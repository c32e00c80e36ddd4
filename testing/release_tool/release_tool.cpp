/*
 * Builds a release in steps joined by files and strings: a folder is filled from the build's
 * outputs, packed as a tar.zst, described file by file in a JSON payload, and that payload is
 * signed. A payload that describes a package needs the finished package for its size and hash, so
 * packing comes before payload_of. Both walk the folder on their own, so it must stay unchanged
 * between them. Failures come back as Result errors with the path or step in the text.
 */
#include "release_tool.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "base/crypto/sha256.h"
#include "base/encoding/base64.h"
#include "base/files/atomic.h"
#include "base/files/read.h"
#include "base/json/json.h"
#include "daemon_update/release.h"
#include "main/release.h"

namespace kest::release_tool {
namespace fs = std::filesystem;
using json::Json;

Result<crypto::Ed25519KeyPair> keygen(const fs::path& directory, const std::optional<std::string>& release_url) {
  auto key = TRY(crypto::Ed25519KeyPair::generate());
  const auto& seed = key.seed();
  TRY(files::atomic_write(directory / "seed",
                          std::string_view(reinterpret_cast<const char*>(seed.data()), seed.size()), 0600));
  Json trust = Json::object();
  trust["public_key"] = encoding::base64_encode(key.public_key());
  trust["team_id"] = nullptr;
  trust["release_url"] = release_url ? Json(*release_url) : Json(nullptr);
  auto text = TRY(json::dump(trust));
  TRY(files::atomic_write(directory / "trust.json", std::string_view(text), 0600));
  return key;
}

Result<crypto::Ed25519KeyPair> load_key(const fs::path& seed_file) {
  auto bytes = TRY(files::read_bounded(seed_file, 32));
  return crypto::Ed25519KeyPair::from_seed(
      std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

Result<std::string> payload_of(const fs::path& source, const PayloadOptions& options) {
  std::vector<std::string> paths;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(source, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // is_regular_file follows links, so without the second test a link to a file would be listed
    // as a file of its own.
    if (it->is_regular_file() && !it->is_symlink()) paths.push_back(fs::relative(it->path(), source).string());
  }
  // A failed step ends the loop just as the end of the folder does. Without this check a partial
  // list would pass for the whole release.
  if (ec) return fail("walk " + source.string() + ": " + ec.message());
  // Directory order is unspecified; sorting gives the same payload text for the same folder, and
  // so the same bytes to sign.
  std::sort(paths.begin(), paths.end());
  Json files = Json::array();
  for (const auto& path : paths) {
    // The limit is applied to each file by itself here, not to their sum.
    auto bytes = TRY(files::read_bounded(source / path, ksd::daemon_update::kReleaseSizeLimit));
    struct stat st {};
    ::stat((source / path).c_str(), &st);
    Json file = Json::object();
    file["path"] = path;
    file["size"] = bytes.size();
    file["sha256"] = encoding::base64_encode(crypto::sha256(std::string_view(bytes)));
    // Only the owner's execute bit counts: mode 0755 gives true, 0644 gives false.
    file["executable"] = (st.st_mode & S_IXUSR) != 0;
    files.push_back(std::move(file));
  }
  Json payload = Json::object();
  payload["sequence"] = options.sequence;
  payload["version"] = options.version;
  payload["operating_system"] =
      options.operating_system.empty() ? std::string(ksd::kOperatingSystem) : options.operating_system;
  payload["architecture"] = options.architecture.empty() ? std::string(ksd::kArchitecture) : options.architecture;
  payload["protocol_min"] = options.protocol_min;
  payload["protocol_max"] = options.protocol_max;
  payload["journal_min"] = options.journal_min;
  payload["journal_max"] = options.journal_max;
  payload["journal_write"] = options.journal_write;
  payload["files"] = std::move(files);
  if (options.package) {
    // The bound is 4 GiB. The cast comes first because shifting a 32-bit int by 32 is undefined.
    auto bytes = TRY(files::read_bounded(*options.package, uint64_t(1) << 32));
    Json download = Json::object();
    download["url"] = options.package_url;
    download["size"] = bytes.size();
    download["sha256"] = encoding::base64_encode(crypto::sha256(std::string_view(bytes)));
    download["format"] = options.package_format;
    payload["download"] = std::move(download);
  } else {
    // The key stays in the payload as null, so its set of keys is the same with or without a
    // package.
    payload["download"] = nullptr;
  }
  return json::dump(payload);
}

Result<std::string> sign(const crypto::Ed25519KeyPair& key, const std::string& payload) {
  // The tag is part of the signed message but not of the stored payload. A verifier has to put it
  // in front again, and a signature over the bare payload would not match.
  std::string message(ksd::daemon_update::kReleaseDomainTag);
  message += payload;
  auto signature = TRY(key.sign(std::string_view(message)));
  ksd::daemon_update::SignedRelease release;
  release.payload.assign(payload.begin(), payload.end());
  release.signature.assign(signature.begin(), signature.end());
  return ksd::daemon_update::write_signed_release(release);
}

Result<void> pack(const fs::path& source, const fs::path& package) {
  archive* out = archive_write_new();
  archive_write_set_format_pax_restricted(out);
  archive_write_add_filter_zstd(out);
  if (archive_write_open_filename(out, package.c_str()) != ARCHIVE_OK) {
    std::string why = archive_error_string(out) ? archive_error_string(out) : "open failed";
    archive_write_free(out);
    return fail("pack " + package.string() + ": " + why);
  }
  std::vector<fs::path> entries;
  for (auto& entry : fs::recursive_directory_iterator(source)) entries.push_back(entry.path());
  // A folder's path is a prefix of its contents' paths and sorts before them, so "ks-runtime" is
  // written ahead of "ks-runtime/bin" and exists when its contents are unpacked.
  std::sort(entries.begin(), entries.end());
  Result<void> result;
  for (const auto& path : entries) {
    struct stat st {};
    // lstat describes a link itself, where stat would describe its target and the link branch
    // below would never be taken.
    if (::lstat(path.c_str(), &st) != 0) { result = fail_errno("lstat " + path.string()); break; }
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, fs::relative(path, source).c_str());
    // Copies mode, times and size into the header. The size is announced before the data, so the
    // file must not change between here and the read.
    archive_entry_copy_stat(entry, &st);
    std::string bytes;
    if (S_ISLNK(st.st_mode)) {
      archive_entry_set_symlink(entry, fs::read_symlink(path).c_str());
    } else if (S_ISREG(st.st_mode)) {
      std::ifstream in(path, std::ios::binary);
      std::ostringstream all;
      all << in.rdbuf();
      bytes = all.str();
    }
    if (archive_write_header(out, entry) != ARCHIVE_OK ||
        (!bytes.empty() && archive_write_data(out, bytes.data(), bytes.size()) < 0)) {
      result = fail("pack " + path.string() + ": " + archive_error_string(out));
    }
    archive_entry_free(entry);
    if (!result) break;
  }
  // Closing flushes the compressor and writes the archive's end, so it can fail after every entry
  // went well. An earlier error is kept, as it is the cause.
  if (archive_write_close(out) != ARCHIVE_OK && result) result = fail("pack: close failed");
  archive_write_free(out);
  return result;
}

}  // namespace kest::release_tool

namespace kest::release_tool {

namespace {

// The built files of a release folder and their names in it. A sanitizer build's daemon
// and launcher come from their copies without debug data, which fit in a release.
std::vector<std::pair<fs::path, fs::path>> release_copies(const fs::path& binary_dir, const std::string& variant) {
  const auto bin = binary_dir / "bin";
#ifdef KEST_RELEASE_PROGRAMS
  const auto programs = bin / KEST_RELEASE_PROGRAMS;
#else
  const auto& programs = bin;
#endif
  // Only the runtime's source depends on the variant: "exit1" takes "release-fixtures/ks-exit1",
  // yet it still lands as "ks-runtime/bin/ks".
  return {
      {programs / "ksd", "ksd"},
      {programs / "kest-sandbox", "kest-sandbox"},
      {bin / "release-fixtures" / ("ks-" + variant), "ks-runtime/bin/ks"},
      {bin / "release-files" / "ksfs-fuse", "ksfs-fuse"},
  };
}

}  // namespace

std::optional<std::string> release_unfit(const fs::path& binary_dir) {
  uint64_t total = 0;
  for (const auto& [from, to] : release_copies(binary_dir, "ok")) {
    std::error_code ec;
    const auto size = fs::file_size(from, ec);
    // A file that cannot be measured adds nothing, so a missing program is not reported here;
    // release_folder fails on it when it copies.
    if (!ec) total += size;
  }
  if (total <= ksd::daemon_update::kReleaseSizeLimit) return std::nullopt;
  return "the built programs (" + std::to_string(total) + " bytes) are larger than a release may be (" +
         std::to_string(ksd::daemon_update::kReleaseSizeLimit) + " bytes)";
}

Result<void> release_folder(const fs::path& binary_dir, const fs::path& folder, const std::string& variant) {
  for (const auto& [from, to] : release_copies(binary_dir, variant)) {
    std::error_code ec;
    fs::create_directories((folder / to).parent_path(), ec);
    // This call overwrites `ec`, so a failure to create the parent folder shows up as the copy's
    // error. Existing files are replaced, but other files already in the folder stay and would
    // become part of the release.
    fs::copy_file(from, folder / to, fs::copy_options::overwrite_existing, ec);
    if (ec) return fail("copy " + from.string() + ": " + ec.message());
    fs::permissions(folder / to, fs::perms(0755), ec);
    if (ec) return fail("chmod " + (folder / to).string() + ": " + ec.message());
  }
  return {};
}

}  // namespace kest::release_tool
