/*
 * Turns the image "source" in a folder into a WebP thumbnail and a result message on standard
 * output. make_thumbnail() opens the folder once and reads and places files relative to that
 * descriptor, so both steps use the same directory even if its path changes meanwhile.
 * image_thumbnail() then sorts errors by errno: with one the run fails and prints nothing, without
 * one the refusal is itself printed as a result.
 */
#include "media/thumbnail.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/crypto/random.h"
#include "base/files/atomic.h"
#include "base/files/fd.h"
#include "media.h"

namespace ksd::media {

namespace {

namespace v1 = kest::compute::v1;
using kest::files::Fd;

constexpr const char* kThumbnail = "thumbnail.webp";

kest::unexpected<kest::Error> limit() { return kest::fail(kest::Error::with_code("MEDIA_LIMIT_EXCEEDED")); }

// Only a view: the string must stay alive and unchanged while the span is in use.
std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

kest::Result<std::string> read_source(int folder) {
  Fd file(::openat(folder, "source", O_RDONLY | O_CLOEXEC));
  if (!file) return kest::fail_errno("open source");
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return kest::fail_errno("stat source");
  // Refuses an oversized file before any memory is reserved for it.
  if (static_cast<uint64_t>(st.st_size) > kMaxSourceBytes) return limit();
  std::string bytes;
  bytes.reserve(static_cast<size_t>(st.st_size));
  char buffer[65536];
  // The size from fstat may be out of date if the file grows, so the loop has its own bound and
  // ends at most one buffer past the limit; the check after it then refuses.
  while (bytes.size() <= kMaxSourceBytes) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the call before anything was read, so it is simply repeated.
      if (errno == EINTR) continue;
      return kest::fail_errno("read source");
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  if (bytes.size() > kMaxSourceBytes) return limit();
  return bytes;
}

// A temporary name in the folder, synced, then linked to "thumbnail.webp" without
// replacing anything: a failed run leaves no partial thumbnail behind, and an existing
// one still makes the run fail.
kest::Result<void> place(int folder, const std::string& webp) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string temporary;
  Fd file;
  for (int attempt = 0; attempt < 16 && !file; ++attempt) {
    temporary = ".thumbnail.webp.";
    for (uint8_t b : kest::crypto::random_bytes(6)) temporary += kLetters[b % 36];
    temporary += ".partial";
    // O_EXCL makes a name that is already taken fail with EEXIST, which draws a new name, up to 16
    // times; any other errno ends the run.
    file.reset(::openat(folder, temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file && errno != EEXIST) return kest::fail_errno("create " + temporary);
  }
  if (!file) return kest::fail_errno("create a temporary thumbnail", EEXIST);
  // The steps sit in one lambda so that a failure in any of them reaches the single cleanup below.
  // The data is synced before the rename, so the final name does not appear ahead of its contents.
  auto written = [&]() -> kest::Result<void> {
    TRY(kest::files::write_all(file.get(), bytes_of(webp)));
    TRY(kest::files::sync(file.get()));
    // release() gives up ownership first, so the Fd does not close the same number again; a close
    // error counts as a failed write.
    if (::close(file.release()) != 0) return kest::fail_errno("close " + temporary);
    // An existing thumbnail makes this fail with EEXIST, and that errno makes the whole run fail.
    if (::renameat2(folder, temporary.c_str(), folder, kThumbnail, RENAME_NOREPLACE) != 0)
      return kest::fail_errno(std::string("create ") + kThumbnail);
    // Syncs the directory itself, since the new name is stored there.
    return kest::files::sync(folder);
  }();
  if (!written) ::unlinkat(folder, temporary.c_str(), 0);
  return written;
}

}  // namespace

kest::Result<v1::ImageThumbnailResult> make_thumbnail(const std::filesystem::path& directory) {
  Fd folder(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return kest::fail_errno("open " + directory.string());
  const std::string source = TRY(read_source(folder.get()));
  const kest_media::Preview preview = TRY(kest_media::preview(bytes_of(source), kThumbnailSide));
  const std::vector<uint8_t> hash = kest_media::thumbhash(preview);
  const std::string webp = TRY(kest_media::encode_webp_lossless(preview.picture));
  // Checked before place(), so an oversized thumbnail never touches the folder.
  if (webp.size() > kMaxThumbnailBytes) return limit();
  TRY(place(folder.get(), webp));
  v1::ImageThumbnailResult result;
  result.set_generator(kest_media::recipe());
  result.set_width(static_cast<int32_t>(preview.picture.width));
  result.set_height(static_cast<int32_t>(preview.picture.height));
  result.set_thumbhash(std::string(hash.begin(), hash.end()));
  result.set_source_width(static_cast<int32_t>(preview.source_width));
  result.set_source_height(static_cast<int32_t>(preview.source_height));
  result.set_orientation(static_cast<int32_t>(preview.orientation));
  result.set_color_space("srgb");
  return result;
}

kest::Result<void> image_thumbnail(const std::filesystem::path& directory) {
  auto made = make_thumbnail(directory);
  v1::ImageThumbnailResult result;
  if (made) {
    result = std::move(*made);
  } else {
    // An errno means the files failed, not the image, so the error goes up before anything is
    // printed.
    if (made.error().sys_errno() != 0) return kest::fail(std::move(made).error());
    result.set_generator(kest_media::recipe());
    result.set_error_code(kest_media::is_limit(made.error()) ? "MEDIA_LIMIT_EXCEEDED" : "UNSUPPORTED_MEDIA_PROFILE");
  }
  std::string bytes;
  result.SerializeToString(&bytes);
  return kest::context(kest::files::write_all(STDOUT_FILENO, bytes_of(bytes)), "write the thumbnail result");
}

}  // namespace ksd::media
