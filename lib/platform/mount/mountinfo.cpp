/*
 * Turns the text of /proc/self/mountinfo into Mount records and answers which file-system type
 * holds a path. The table is read afresh on each call and handed to parse, which skips lines that
 * lack the needed fields; filesystem then matches the path's device and resolved location against
 * the records. Nothing is cached, so two calls may see different tables.
 */
#include "platform/mount/mountinfo.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "base/files/read.h"

namespace kest::platform::mount {

namespace {

// Mount points and sources escape space, tab, line feed and backslash as \ooo.
std::string unescape(std::string_view field) {
  // In My\040Space the digits 0, 4 and 0 give 0*64 + 4*8 + 0 = 32, a space. A backslash without
  // three octal digits after it is kept as it stands.
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view digits = field.substr(i + 1, 3);
      if (digits.size() == 3 && digits.find_first_not_of("01234567") == std::string_view::npos) {
        out.push_back(static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

std::string type_name(std::string type) {
  // Cuts the five characters of "fuse."; other FUSE types such as fuse.sshfs keep their prefix.
  if (type.starts_with("fuse.kest")) return type.substr(5);
  return type;
}

// Compares whole path components, so /mnt/ab does not lie within /mnt/a.
bool within(const std::filesystem::path& path, const std::filesystem::path& point) {
  auto p = path.begin();
  for (auto q = point.begin(); q != point.end(); ++q, ++p) {
    if (q->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *q) return false;
  }
  return true;
}

}  // namespace

std::vector<Mount> parse(std::string_view text) {
  std::vector<Mount> out;
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    // id parent major:minor root point options [optional...] - type source super
    std::istringstream fields(line);
    std::vector<std::string> f;
    std::string word;
    while (fields >> word) f.push_back(word);
    if (f.size() < 7) continue;
    // The optional fields, from none to several, end at a lone dash, at index 6 at the earliest.
    // With master:3 and shared:9 present it is at 8, the type at 9 and the source at 10.
    size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (dash + 1 >= f.size()) continue;
    unsigned major = 0, minor = 0;
    if (std::sscanf(f[2].c_str(), "%u:%u", &major, &minor) != 2) continue;
    Mount mount;
    mount.id = std::atoi(f[0].c_str());
    mount.device = makedev(major, minor);
    mount.point = unescape(f[4]);
    mount.type = type_name(f[dash + 1]);
    if (dash + 2 < f.size()) mount.source = unescape(f[dash + 2]);
    out.push_back(std::move(mount));
  }
  return out;
}

Result<std::vector<Mount>> mounts() {
  auto text = TRY(files::read_bounded("/proc/self/mountinfo", 16 * 1024 * 1024));
  return parse(text);
}

Result<std::string> filesystem(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail_errno("stat " + path.string());
  std::error_code ec;
  // Mount points are matched by name, so symbolic links in the path must be resolved first.
  const std::filesystem::path canonical = std::filesystem::canonical(path, ec);
  if (ec) return fail(Error::from_errno("resolve " + path.string(), ec.value()));
  auto all = TRY(mounts());
  // Searched from the end, because a newer mount can cover an older one at the same point.
  for (auto it = all.rbegin(); it != all.rend(); ++it)
    if (it->device == st.st_dev && within(canonical, it->point)) return it->type;
  // A device whose mount point lies elsewhere (a bind of a subfolder): the latest mount
  // of the device.
  for (auto it = all.rbegin(); it != all.rend(); ++it)
    if (it->device == st.st_dev) return it->type;
  return fail("no mount holds " + path.string());
}

}  // namespace kest::platform::mount
