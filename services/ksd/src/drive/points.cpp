// The drive's folders: `Drive::points`, `release_points`, `remove_point`, `rename_point` and
// `tilde`. ~/Kest stays 0555 and is opened to 0755 only for a change; the per-Space folders are
// 0755 so that fusermount3 mounts on them; a mounted volume leaves the mark file `mounted/<id>`.
#include "drive/points.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>

#include "base/encoding/utf8.h"
#include "base/files/fd.h"
#include "drive/drive.h"
#include "drive/mount_table.h"
#include "jail/jail.h"
#include "ksfs-format/name/name.h"
#include "log/line.h"

namespace ksd::drive {
namespace fs = std::filesystem;
namespace {

using kest::Result;

// ~/Kest while the drive keeps it; opened to 0755 only while it changes.
constexpr mode_t kClosed = 0555;
constexpr mode_t kOpen = 0755;
// Counts bytes, not characters, and covers the whole folder name with its number suffix.
constexpr size_t kNameBytes = 255;

// The code points of well-formed UTF-8, with the byte offset of each.
struct CodePoint {
  char32_t value;
  size_t offset;
  size_t length;
};
// Decodes by the lead byte alone and does not validate, so callers pass well-formed text. For C3
// A9 the lead gives 2 bytes and the value 0x03 << 6 | 0x29 = 0xE9.
std::vector<CodePoint> code_points(std::string_view text) {
  std::vector<CodePoint> out;
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t v = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < n && i + k < text.size(); ++k) v = (v << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    // The length is clipped to the text, so a sequence broken off at the end never points past it.
    out.push_back({v, i, std::min(n, text.size() - i)});
    i += n;
  }
  return out;
}

// The same set as Unicode's White_Space property; zero-width characters such as U+200B are not in
// it and survive trimming.
bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Walks back from the end, moving the cut to the start of each trailing space. Text of nothing but
// spaces ends at 0 and comes back empty.
std::string trim_end(std::string_view text) {
  auto points = code_points(text);
  size_t end = text.size();
  for (auto it = points.rbegin(); it != points.rend() && white_space(it->value); ++it) end = it->offset;
  return std::string(text.substr(0, end));
}

std::string trim(std::string_view text) {
  auto points = code_points(text);
  size_t start = 0;
  for (const CodePoint& p : points) {
    if (!white_space(p.value)) break;
    // For text that is all spaces, `start` reaches the size, where substr is still valid and gives
    // an empty view.
    start = p.offset + p.length;
  }
  return trim_end(text.substr(start));
}

// The longest prefix of at most `bytes` bytes that ends at a character boundary.
std::string_view cut(std::string_view text, size_t bytes) {
  if (text.size() <= bytes) return text;
  size_t end = 0;
  for (const CodePoint& p : code_points(text)) {
    // Cutting "aé", 3 bytes long, to 2 bytes gives "a": the second character would end at byte 3.
    if (p.offset + p.length > bytes) break;
    end = p.offset + p.length;
  }
  return text.substr(0, end);
}

Result<> set_mode(const fs::path& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return kest::fail_errno("set the mode of " + path.string());
  return {};
}

// The names in a folder, without "." and "..".
Result<std::vector<std::string>> list(const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return kest::fail_errno("list " + folder.string());
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (!entry) break;
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // Kept before closedir, which may overwrite errno.
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return kest::fail_errno("list " + folder.string(), err);
  return names;
}

}  // namespace

// Links in the home path are resolved, but "Kest" is appended as it is: it need not exist yet, and
// `Drive::points` can still see whether it is a link.
Result<fs::path> point() {
  const char* home = std::getenv("HOME");
  if (!home) return kest::fail("the home directory is unknown");
  std::error_code ec;
  fs::path canonical = fs::canonical(home, ec);
  if (ec) return kest::fail(kest::Error::from_errno("resolve the home directory " + std::string(home), ec.value()));
  return canonical / "Kest";
}

// Turns a name into a single path component that clashes with none in `taken`: first the
// characters are made fit, then a number is added if needed.
std::string folder_name(std::string_view name, const std::vector<std::string>& taken) {
  // Invalid bytes are replaced first, because `code_points` relies on well-formed text.
  const std::string composed = ksfs_format::name::normalize(kest::encoding::lossy_utf8(name));
  std::string safe;
  for (const CodePoint& p : code_points(composed)) {
    const char32_t c = p.value;
    if (c < 0x20 || c == '/' || c == ':' || c == 0x85 || c == 0x2028 || c == 0x2029)
      safe += '-';
    else
      safe.append(composed, p.offset, p.length);
  }
  std::string base = trim(safe);
  // Leading dots would make a hidden folder, or "." and "..". A name of dots only, such as "...",
  // becomes empty here and falls back to "Space".
  base.erase(0, base.find_first_not_of('.') == std::string::npos ? base.size() : base.find_first_not_of('.'));
  if (base.empty()) base = "Space";

  std::set<std::string> keys;
  // Names are compared by key, so two spellings with one key count as the same folder.
  for (const std::string& t : taken) keys.insert(shell::jail::name_key(t));
  for (size_t k = 1;; ++k) {
    std::string suffix;
    if (k > 1) suffix.append(" ").append(std::to_string(k));
    // Room for the suffix is taken off first: a 255-byte base with " 2" is cut to at most 253
    // bytes. The cut can leave a space at the end, hence the second trim.
    std::string candidate = trim_end(cut(base, kNameBytes - suffix.size())) + suffix;
    if (!keys.contains(shell::jail::name_key(candidate))) return candidate;
  }
}

// True means the folders match the record; false means something there is not the drive's to
// touch. The whole folder is examined before any entry is created or removed, so a false answer
// leaves the entries as they were.
Result<bool> Drive::points(const Record& record) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link at ~/Kest is turned down below like a plain
  // file.
  if (::lstat(point.c_str(), &st) != 0) {
    if (errno != ENOENT) return kest::fail_errno("look at " + point.string());
    if (::mkdir(point.c_str(), 0777) != 0) return kest::fail_errno("create " + point.string());
  } else if (!S_ISDIR(st.st_mode)) {
    return false;
  }

  std::vector<fs::path> wanted;
  for (const VolumeRecord& v : record.volumes) {
    // A parked volume wants no folder, so one left from earlier counts as stale below.
    if (v.parked) continue;
    fs::path p = record.point(point, v);
    if (p != point) wanted.push_back(std::move(p));  // a volume on ~/Kest itself needs no folder
  }
  std::vector<bool> present(wanted.size(), false);
  std::vector<fs::path> stale;
  for (const std::string& name : TRY(list(point))) {
    const fs::path entry = point / name;
    auto at = std::find(wanted.begin(), wanted.end(), entry);
    if (at != wanted.end()) {
      present[at - wanted.begin()] = true;
      continue;
    }
    // Finder writes this file by itself; it neither blocks the drive nor gets removed.
    if (name == ".DS_Store") continue;
    auto on = TRY(tools.mounted_on(entry));
    // The mount check comes first, so `own_point` is not asked about a folder with something
    // mounted on it. An unwanted entry that is mounted, or not the drive's own, ends in false.
    if (!on && own_point(entry)) {
      stale.push_back(entry);
      continue;
    }
    return false;
  }
  std::vector<fs::path> missing;
  for (size_t i = 0; i < wanted.size(); ++i)
    if (!present[i]) missing.push_back(wanted[i]);

  if (!missing.empty() || !stale.empty()) {
    TRY(set_mode(point, kOpen));
    // Errors are collected in `changed` rather than returned at once, so that ~/Kest is closed
    // again before they are reported.
    Result<> changed = [&]() -> Result<> {
      for (const fs::path& p : stale)
        if (::rmdir(p.c_str()) != 0) return kest::fail_errno("remove " + p.string());
      // Creation follows removal: on a file system that ignores case, "design" could not be made
      // while a stale "Design" is still there.
      for (const fs::path& p : missing) {
        if (::mkdir(p.c_str(), 0777) != 0) return kest::fail_errno("create " + p.string());
        // The umask trims the mode given to mkdir, so the exact one is set afterwards.
        TRY(set_mode(p, kPointMode));
      }
      return {};
    }();
    TRY(set_mode(point, kClosed));
    TRY(std::move(changed));
  }
  if (::stat(point.c_str(), &st) != 0) return kest::fail_errno("look at " + point.string());
  // Catches a ~/Kest made just now, or one left open earlier, when no folder inside had to change.
  if ((st.st_mode & 07777) != kClosed) TRY(set_mode(point, kClosed));
  return true;
}

// Removes the drive's own unmounted folders and, unlike the other changes here, leaves ~/Kest at
// 0755. It stops at the first failure; folders removed before that stay removed.
Result<> Drive::release_points() {
  struct stat st {};
  if (::lstat(point.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  TRY(set_mode(point, kOpen));
  for (const std::string& name : TRY(list(point))) {
    const fs::path entry = point / name;
    auto on = TRY(tools.mounted_on(entry));
    if (on || !own_point(entry)) continue;
    if (::rmdir(entry.c_str()) != 0) return kest::fail_errno("remove " + entry.string());
  }
  return {};
}

Result<> Drive::remove_point(const fs::path& folder) {
  TRY(set_mode(point, kOpen));
  // errno is kept because the chmod that follows may overwrite it, and ~/Kest is to be closed
  // whether or not the removal worked.
  const int removed = ::rmdir(folder.c_str()) == 0 ? 0 : errno;
  TRY(set_mode(point, kClosed));
  // A folder that is already gone counts as removed.
  if (removed != 0 && removed != ENOENT) return kest::fail_errno("remove " + folder.string(), removed);
  return {};
}

// Unlike in `remove_point`, a missing `from` is an error. rename replaces an empty folder at `to`
// but fails on one that has entries.
Result<> Drive::rename_point(const fs::path& from, const fs::path& to) {
  TRY(set_mode(point, kOpen));
  const int renamed = ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  TRY(set_mode(point, kClosed));
  if (renamed != 0) return kest::fail_errno("rename " + from.string() + " to " + to.string(), renamed);
  return {};
}

// Compares whole components, not characters, so ~/Kestrel is not taken for something inside
// ~/Kest; a path outside comes back in full.
std::string Drive::tilde(const fs::path& path) const {
  auto p = path.begin();
  for (auto q = point.begin(); q != point.end(); ++q, ++p)
    if (p == path.end() || *p != *q) return kest::encoding::lossy_utf8(path.native());
  fs::path rest;
  for (; p != path.end(); ++p) rest /= *p;
  if (rest.empty()) return "~/Kest";
  return "~/Kest/" + kest::encoding::lossy_utf8(rest.native());
}

// The id becomes a file name, so one that is not a plain component is refused. A mark that already
// exists is left untouched.
Result<> Drive::mark(std::string_view id) {
  if (!safe_folder_name(id)) return kest::fail("the volume id " + kest::encoding::lossy_utf8(id) + " cannot name a mark");
  const fs::path marks = folder / "mounted";
  const fs::path mark = marks / std::string(id);
  struct stat st {};
  if (::lstat(mark.c_str(), &st) == 0) return {};
  std::error_code ec;
  fs::create_directories(marks, ec);
  if (ec) return kest::fail(kest::Error::from_errno("create " + marks.string(), ec.value()));
  kest::files::Fd file(::open(mark.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!file) return kest::fail_errno("create " + mark.string());
  if (::fsync(file.get()) != 0) return kest::fail_errno("flush " + mark.string());
  kest::files::Fd dir(::open(marks.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return kest::fail_errno("open " + marks.string());
  // Syncing the file does not secure its name; the folder is synced too, so that the mark survives
  // a crash.
  if (::fsync(dir.get()) != 0) return kest::fail_errno("flush " + marks.string());
  return {};
}

// Failure is only logged, since the caller gets no result; a mark that is not there is no failure.
void Drive::unmark(std::string_view id) {
  if (!safe_folder_name(id)) return;
  const fs::path mark = folder / "mounted" / std::string(id);
  if (::unlink(mark.c_str()) != 0 && errno != ENOENT)
    log::line("Kest drive could not clear the mark of ", id, ": ", kest::Error::from_errno("remove " + mark.string()).chain());
}

bool Drive::marked(std::string_view id) const {
  if (!safe_folder_name(id)) return false;
  struct stat st {};
  if (::lstat((folder / "mounted" / std::string(id)).c_str(), &st) == 0) return true;
  // Only a definite "not there" means unmarked. Any other error, such as a denied lookup, counts
  // as marked.
  return errno != ENOENT;
}

}  // namespace ksd::drive
