/*
 * Derives a tree's folder from its mount point and turns small outside inputs into checked values,
 * with failures returned as errors or an empty optional. The folder from tree_paths is of the kind
 * that control_socket and bound_repository build their file names on. Both JSON texts, from
 * bindings.json and from a descriptor, are held to a byte limit before parsing and have their
 * values checked after it. No mutable state is shared between calls, but read_service consumes the
 * descriptor it is given.
 */
#include "tree_folder.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <charconv>

#include "base/files/read.h"
#include "base/json/json.h"

namespace ksfs_tree {

namespace {
// Shared by bindings.json and the service description: a text of exactly 65536 bytes still fits.
constexpr uint64_t kTextLimit = 65536;
}

// Works on the path's text, so symbolic links are not resolved. For example, "/s/trees/a/" gives
// the mount "/s/trees/a" and the folder "/s/folders/a".
kest::Result<TreePaths> tree_paths(const fs::path& mount_point) {
  std::error_code ec;
  fs::path mount = fs::absolute(mount_point, ec);
  if (ec) return kest::fail("mount point " + mount_point.string() + ": " + ec.message());
  mount = mount.lexically_normal();
  // A trailing slash leaves an empty last component, which would make the id empty. Taking the
  // parent drops only that slash.
  if (mount.has_filename() == false) mount = mount.parent_path();
  const fs::path trees = mount.parent_path();
  const std::string id = mount.filename().string();
  // The id becomes a component of the tree folder's path, so an empty or dot name must not get
  // through. The root "/" ends here with an empty id.
  if (id.empty() || id == "." || id == ".." || trees.filename() != "trees" || !trees.has_parent_path())
    return kest::fail("mount point " + mount_point.string() + " is not <tree state folder>/trees/<tree id>");
  return TreePaths{mount, trees.parent_path() / "folders" / id};
}

fs::path control_socket(const fs::path& tree_folder) { return tree_folder / "control.sock"; }

// Compares explicit ranges, so the locale has no say. Slashes, dots, spaces and bytes outside
// ASCII all fail.
bool repository_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

kest::Result<std::string> bound_repository(const fs::path& tree_folder) {
  const fs::path file = tree_folder / "bindings.json";
  auto text = kest::files::read_bounded(file, kTextLimit);
  if (!text) return kest::fail(text.error().context("bindings.json unreadable: " + file.string()));
  auto value = kest::json::parse(*text);
  if (!value) return kest::fail(value.error().context("bindings.json is not JSON: " + file.string()));
  if (!value->is_object()) return kest::fail("bindings.json is not a JSON object: " + file.string());
  auto member = value->find("repository");
  // The order matters: the iterator may be dereferenced only once it is known not to be the end.
  if (member == value->end() || !member->is_string())
    return kest::fail("bindings.json names no repository (no text member \"repository\"): " + file.string());
  const std::string name = member->get<std::string>();
  if (!repository_name(name))
    return kest::fail("bindings.json: the repository name must be ASCII letters, digits and \"-\": " + file.string());
  return name;
}

// The whole stream of a descriptor (a pipe, a file), at most `limit` bytes.
kest::Result<std::string> read_stream(int fd, size_t limit) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal may interrupt the read before any byte arrives, which is no failure of the stream.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return kest::fail_errno("read");
    // Zero means end of file. On a pipe it comes only once every write end is closed, so a writer
    // that keeps its end open keeps this call waiting.
    if (n == 0) return out;
    // Tested before appending, so the text never grows past the limit. With 65536, sixteen full
    // buffers pass and one byte more fails.
    if (out.size() + static_cast<size_t>(n) > limit) return kest::fail("longer than " + std::to_string(limit) + " bytes");
    out.append(buffer, static_cast<size_t>(n));
  }
}

// Reads to the end without closing the descriptor, so closing it stays with the caller.
kest::Result<Service> read_service(int fd) {
  auto text = read_stream(fd, kTextLimit);
  if (!text) return kest::fail(text.error().context("the service description could not be read"));
  auto value = kest::json::parse(*text);
  // The parser's own error is left out here, unlike in bound_repository, so nothing it might quote
  // of the input reaches the message.
  if (!value) return kest::fail("the service description is not JSON");
  auto object = kest::json::Strict::object(*value);
  if (!object) return kest::fail("the service description is not a JSON object");
  Service out;
  auto origin = object->required<std::string>("origin");
  auto token = object->required<std::string>("token");
  auto workspace = object->required<std::string>("workspace");
  auto branch = object->optional<std::string>("branch");
  auto client_key = object->optional<std::string>("client_key");
  // The errors name keys only, never a value: the token stays out of every message.
  for (const kest::Error* e : {origin ? nullptr : &origin.error(), token ? nullptr : &token.error(),
                               workspace ? nullptr : &workspace.error(), branch ? nullptr : &branch.error(),
                               client_key ? nullptr : &client_key.error()})
    if (e) return kest::fail("the service description: " + e->message());
  if (auto finished = object->finish(); !finished)
    return kest::fail("the service description: " + finished.error().message());
  // The dereferences rely on the loop above having returned if a member held an error.
  out.origin = std::move(*origin);
  out.token = std::move(*token);
  out.workspace = std::move(*workspace);
  out.branch = std::move(*branch);
  out.client_key = std::move(*client_key);
  // An empty token passes this test, while an empty origin or workspace does not.
  if (out.origin.empty() || out.workspace.empty() || out.token.find('\n') != std::string::npos)
    return kest::fail("the service description needs an origin, a workspace and a one-line token");
  return out;
}

// The digit check comes first, so a sign or a space is refused, while leading zeros are accepted:
// "007" gives 7.
std::optional<uint64_t> decimal(std::string_view word) {
  if (word.empty()) return std::nullopt;
  for (char c : word)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  // Digits alone can still overflow: 18446744073709551616, one over the largest value, is reported
  // as out of range and gives no number.
  if (error != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return value;
}

kest::Result<Budget> parse_budget(std::string_view line) {
  constexpr std::string_view kWord = "budget ";
  if (!line.starts_with(kWord) || !line.ends_with('\n'))
    return kest::fail("not a budget line (\"budget <cache bytes> <backlog bytes> <disk per mille>\")");
  // Cannot wrap: the prefix ends in a space and the line in a line feed, so the line has at least
  // 8 characters. "budget 10 20 500\n" has 17 and leaves the 9 of "10 20 500".
  std::string_view rest = line.substr(kWord.size(), line.size() - kWord.size() - 1);
  uint64_t numbers[3];
  for (int i = 0; i < 3; ++i) {
    const size_t space = rest.find(' ');
    // The last word is the whole remainder, so a fourth number brings a space into it and decimal
    // refuses it. A doubled space yields an empty word, refused as well.
    const std::string_view word = i < 2 ? rest.substr(0, space) : rest;
    if (i < 2 && space == std::string_view::npos) return kest::fail("a budget line holds three numbers");
    auto number = decimal(word);
    if (!number) return kest::fail("not an unsigned 64-bit decimal number in the budget line");
    numbers[i] = *number;
    if (i < 2) rest.remove_prefix(space + 1);
  }
  if (numbers[2] > 1000) return kest::fail("the disk share is over 1000 per mille");
  return Budget{numbers[0], numbers[1], numbers[2]};
}

// The path needs a folder part, as the mount from tree_paths has, because the parent is examined
// too.
kest::Result<void> empty_folder(const fs::path& mount_point) {
  struct stat st {};
  // lstat does not follow a link, so a symbolic link to a folder is refused as not being one.
  if (::lstat(mount_point.c_str(), &st) != 0) return kest::fail_errno("mount point " + mount_point.string());
  if (!S_ISDIR(st.st_mode)) return kest::fail("mount point " + mount_point.string() + " is not a folder");
  struct stat above {};
  if (::stat(mount_point.parent_path().c_str(), &above) != 0)
    return kest::fail_errno("mount point's folder " + mount_point.parent_path().string());
  // A folder normally shares its parent's device number; a different one shows another file system
  // mounted there.
  if (above.st_dev != st.st_dev) return kest::fail("mount point " + mount_point.string() + " is already mounted");
  DIR* dir = ::opendir(mount_point.c_str());
  if (dir == nullptr) return kest::fail_errno("mount point " + mount_point.string());
  bool empty = true;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      empty = false;
      break;
    }
  }
  ::closedir(dir);
  if (!empty) return kest::fail("mount point " + mount_point.string() + " is not an empty folder");
  return {};
}

}  // namespace ksfs_tree
