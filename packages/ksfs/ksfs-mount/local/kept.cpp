/*
 * Sums up the files below a folder by a recursive walk over directory descriptors: count, bytes,
 * the first path met and a digest that does not depend on listing order. kept() checks the top
 * folder and hands it to walk_kept, which shares one component stack and one summary across all
 * levels. A failure at any level gives up the whole walk, so no partial summary is returned.
 */
#include "local/kept.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <memory>

#include "base/files/fd.h"
#include "ksfs-format/hash/digest.h"
#include "ksfs-format/name/name.h"
#include "store/disk.h"

namespace ksfs_mount::local {

using kest::Error;
using kest::Result;
using kest::files::Fd;

namespace {

// Little-endian on any host: 258 becomes the bytes 2, 1 and six zeros.
void put_u64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// components holds the path of dir on entry and again on success. With inherited set, the walk is
// inside the top-level trash and the rule is not asked.
Result<void> walk_kept(int dir, std::vector<std::string>& components, bool inherited, const KeptRule& rule,
                       Kept& summary) {
  Fd listing(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing) return kest::fail_errno("open kept folder");
  DIR* d = ::fdopendir(listing.get());
  if (d == nullptr) return kest::fail_errno("list kept folder");
  // The DIR owns the descriptor from here on; releasing it earlier would leak it when fdopendir
  // fails.
  listing.release();
  std::unique_ptr<DIR, int (*)(DIR*)> closer(d, ::closedir);
  static const std::string trashes_key = ksfs_format::name::comparison_key(".Trashes");
  // readdir returns null both at the end and on failure, and errno alone tells them apart, so it
  // is cleared before each call.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view raw(e->d_name);
    if (raw == "." || raw == "..") {
      errno = 0;
      continue;
    }
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
      return kest::fail_errno("status of kept entry");
    bool folder = S_ISDIR(st.st_mode);
    components.push_back(store::lossy_utf8(raw));
    bool flag = inherited;
    bool skip = false;
    if (!flag) {
      if (components.size() == 1 && ksfs_format::name::comparison_key(components[0]) == trashes_key)
        flag = true;
      else if (rule && rule(components, folder))
        skip = true;
    }
    if (!skip) {
      if (folder) {
        Fd sub(::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub) return kest::fail_errno("open kept folder");
        TRY(walk_kept(sub.get(), components, flag, rule, summary));
      } else {
        summary.files += 1;
        summary.bytes += static_cast<uint64_t>(st.st_size);
        if (!summary.first) summary.first = components;
        std::string bytes;
        for (const auto& c : components) {
          // The length in front keeps the paths ab/c and a/bc from hashing alike.
          put_u64(bytes, c.size());
          bytes += c;
        }
        put_u64(bytes, static_cast<uint64_t>(st.st_size));
        put_u64(bytes, static_cast<uint64_t>(static_cast<int64_t>(st.st_mtim.tv_sec)));
        put_u64(bytes, static_cast<uint64_t>(static_cast<int64_t>(st.st_mtim.tv_nsec)));
        put_u64(bytes, static_cast<uint64_t>(st.st_ino));
        auto digest = ksfs_format::hash::Digest::of_bytes(std::string_view(bytes));
        // XOR gives the same result in whatever order readdir lists the entries.
        for (size_t i = 0; i < summary.identity.size(); ++i) summary.identity[i] ^= digest.bytes[i];
      }
    }
    components.pop_back();
    errno = 0;
  }
  if (errno != 0) return kest::fail_errno("list kept folder");
  return {};
}

}  // namespace

Result<Kept> kept(const std::string& directory, const KeptRule& rule) {
  Kept summary;
  struct stat st {};
  if (::fstatat(AT_FDCWD, directory.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return summary;
    return kest::fail_errno("status of " + directory);
  }
  if (!S_ISDIR(st.st_mode)) return kest::fail(Error("not a folder: " + directory).set_errno(ENOTDIR));
  Fd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return kest::fail_errno("open " + directory);
  std::vector<std::string> components;
  TRY(kest::with_context(walk_kept(dir.get(), components, false, rule, summary),
                         [&] { return "kept files of " + directory; }));
  return summary;
}

}  // namespace ksfs_mount::local
