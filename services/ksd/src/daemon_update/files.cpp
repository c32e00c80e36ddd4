/*
 * Checks paths and file kinds around the shared file helpers and turns their failures into the
 * update subsystem's own codes. The wrappers translate only the failures that callers tell apart;
 * other errors pass through with their errno intact. Nothing is kept between calls, so each result
 * describes the file system at that moment.
 */
#include "daemon_update/files.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/files/atomic.h"
#include "base/files/private.h"
#include "base/files/read.h"

namespace ksd::daemon_update {
namespace {

kest::unexpected<kest::Error> coded(std::string_view code) {
  return kest::fail(kest::Error::with_code(std::string(code)));
}

}  // namespace

kest::Result<> private_directory(const std::filesystem::path& directory) {
  // EEXIST says only that something has the name, perhaps a file or a link, so it falls through to
  // the check below, which decides for new and old directories alike.
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST)
    return kest::fail(
        kest::Error::from_errno("mkdir " + directory.string()).context("create update directory"));
  auto checked = kest::files::check_private_directory(directory);
  if (checked) return {};
  const auto& code = checked.error().code();
  if (code == kest::files::kNotDirectory || code == kest::files::kNotPrivate)
    return coded(kDirectoryNotPrivate);
  return checked;
}

kest::Result<std::string> read_bounded(const std::filesystem::path& path, uint64_t limit_bytes) {
  auto bytes = kest::files::read_bounded(path, limit_bytes);
  if (bytes) return bytes;
  const auto& code = bytes.error().code();
  if (code == kest::files::kNotRegularFile || code == kest::files::kTooLarge) return coded(kFileLimit);
  return bytes;
}

kest::Result<> atomic_json(const std::filesystem::path& target, const kest::json::Json& record) {
  // Both "/" and "dir/" have no filename, so there would be nothing to rename over.
  if (target.empty() || !target.has_filename()) return coded(kPathWithoutDirectory);
  auto text = TRY(kest::json::dump(record));
  return kest::files::atomic_write(target, std::string_view(text), 0600);
}

kest::crypto::Sha256Digest sha256(std::span<const uint8_t> bytes) { return kest::crypto::sha256(bytes); }
kest::crypto::Sha256Digest sha256(std::string_view bytes) { return kest::crypto::sha256(bytes); }

kest::Result<std::filesystem::path> source_file(const std::filesystem::path& source,
                                                const std::filesystem::path& relative) {
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) return kest::fail_errno("lstat " + source.string());
  if (!S_ISDIR(st.st_mode)) return coded(kSourceNotDirectory);

  const std::string& text = relative.native();
  if (!text.empty() && text.front() == '/') return coded(kPathEscape);
  std::filesystem::path joined = source;
  bool first = true;
  size_t start = 0;
  // Using <= lets empty text run one round and end, which returns the source itself. For
  // "bin//ksd" the names are "bin", "" and "ksd"; the empty one is skipped.
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    std::string_view name(text.data() + start, end - start);
    start = end + 1;
    if (name.empty()) continue;
    if (name == "..") return coded(kPathEscape);
    // "./bin" is refused but "bin/./ksd" is accepted: a dot counts as harmless only after a real
    // name.
    if (name == ".") {
      if (first) return coded(kPathEscape);
      continue;
    }
    first = false;
    joined /= std::string(name);
    // Each prefix is examined before the next name is added, so a link is found before anything is
    // looked up through it. The last name is checked too and must exist.
    if (::lstat(joined.c_str(), &st) != 0) return kest::fail_errno("lstat " + joined.string());
    if (S_ISLNK(st.st_mode)) return coded(kSymlink);
  }
  return joined;
}

}  // namespace ksd::daemon_update
