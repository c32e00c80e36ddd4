/*
 * Places one unpacked package into an environment. link() reads the package's metadata, walks the
 * rows of paths.json making a folder, a symbolic link or a copied file for each, and then writes
 * launcher scripts for a noarch python package's entry points. Row paths pass package_path()
 * before use, and files are reached relative to two folder descriptors, one for the cache entry
 * and one for the environment. The environment's path as text serves only for what is written into
 * files: replaced placeholders and first lines of scripts. The first failure ends the work.
 */
#include "link.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "base/files/atomic.h"
#include "base/files/read.h"
#include "base/json/json.h"
#include "beneath_write.h"

namespace kest_conda {
namespace {

using kest::json::Json;
using kest::files::Fd;

constexpr uint64_t kMaxInfoBytes = 256ull << 20;
// Applies only to files that are rewritten, since those are held in memory whole; plain copies are
// streamed without this limit.
constexpr uint64_t kMaxReplacedBytes = 2ull << 30;

// A missing optional file gives a null Json, which link() recognises with is_object(). Other open
// errors and broken JSON fail even for an optional file.
kest::Result<Json> read_info(int cached, std::string_view label, const std::string& name, bool required) {
  auto fd = open_file_beneath(cached, "info/" + name);
  if (!fd) {
    if (!required && fd.error().sys_errno() == ENOENT) return Json();
    return kest::fail(fd.error().context(std::string(label) + ": read info/" + name));
  }
  auto bytes = TRY_CONTEXT(std::string(label) + ": read info/" + name, kest::files::read_bounded(fd->get(), kMaxInfoBytes));
  return TRY_CONTEXT(std::string(label) + ": parse info/" + name, kest::json::parse(bytes));
}

// A missing key and a value that is not a string both read as "", so callers have one odd case to
// handle.
std::string text_field(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An empty string does not pass. The cast is needed because isalnum is undefined for negative char
// values.
bool plain_word(std::string_view s, std::string_view extra) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [&](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || extra.find(c) != std::string_view::npos;
  });
}

std::string trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Where a noarch python package's path goes in the environment.
std::string noarch_destination(const std::string& path, const std::string& python) {
  // With python "3.11", "site-packages/pure/__init__.py" goes to
  // "lib/python3.11/site-packages/pure/__init__.py", and "python-scripts/pure-tool" goes to
  // "bin/pure-tool".
  if (path.starts_with("site-packages/")) return "lib/python" + python + "/" + path;
  if (path.starts_with("python-scripts/")) return "bin/" + path.substr(std::string("python-scripts/").size());
  return path;
}

// A python script's first line pointed at the environment's python.
std::string with_python_shebang(std::string data, const std::string& prefix) {
  if (!data.starts_with("#!")) return data;
  size_t end = data.find('\n');
  std::string first = data.substr(0, end);
  // A script for another interpreter, such as a shell script, keeps its first line.
  if (first.find("python") == std::string::npos) return data;
  return "#!" + prefix + "/bin/python" + (end == std::string::npos ? "" : data.substr(end));
}

kest::Result<void> copy_file(int cached, const std::string& from, int env, const std::string& to,
                             const Json& row, const LinkTarget& target, bool script) {
  auto in = TRY(open_file_beneath(cached, from));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return kest::fail_errno("look at " + from);
  // The type is checked on the open descriptor, so it is that of the very file read below.
  if (!S_ISREG(st.st_mode)) return kest::fail(from + " is not a regular file");
  mode_t mode = (st.st_mode & 0111) ? 0755 : 0644;
  std::string placeholder = text_field(row, "prefix_placeholder");
  auto out = TRY(create_file_beneath(env, to, mode));
  // Nothing to change, so the bytes are streamed in 64 KiB pieces. The other branch needs the
  // whole file, because a placeholder could straddle two pieces.
  if (placeholder.empty() && !script) {
    char buffer[64 * 1024];
    while (true) {
      ssize_t n = ::read(in.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return kest::fail_errno("read " + from);
      if (n == 0) break;
      TRY(kest::files::write_all(out.get(), {reinterpret_cast<const uint8_t*>(buffer), static_cast<size_t>(n)}));
    }
    return {};
  }
  std::string data = TRY(kest::files::read_bounded(in.get(), kMaxReplacedBytes));
  if (!placeholder.empty()) {
    // Any other file_mode, a missing one included, counts as text, where the length may change.
    if (text_field(row, "file_mode") == "binary")
      data = TRY_CONTEXT("replace the prefix in " + from, replace_binary(data, placeholder, target.prefix));
    else
      data = replace_text(data, placeholder, target.prefix);
  }
  if (script) data = with_python_shebang(std::move(data), target.prefix);
  return kest::files::write_all(out.get(), {reinterpret_cast<const uint8_t*>(data.data()), data.size()});
}

// bin/<name> running module:function with the environment's python.
kest::Result<void> entry_point(int env, std::string_view label, const std::string& spec,
                               const LinkTarget& target) {
  // "pure = pure:main" has its '=' at 5 and its ':' at 11, which gives the name pure, the module
  // pure and the function main.
  size_t eq = spec.find('='), colon = spec.find(':');
  if (eq == std::string::npos || colon == std::string::npos || colon < eq)
    return kest::fail(std::string(label) + ": malformed entry point \"" + spec + "\"");
  std::string name = trimmed(spec.substr(0, eq));
  std::string module = trimmed(spec.substr(eq + 1, colon - eq - 1));
  std::string function = trimmed(spec.substr(colon + 1));
  // These parts are pasted into Python source and the name becomes a file in bin, so quotes,
  // spaces, slashes and line breaks must not get through.
  if (!plain_word(name, "._-") || name.starts_with(".") || !plain_word(module, "._") || !plain_word(function, "._"))
    return kest::fail(std::string(label) + ": malformed entry point \"" + spec + "\"");
  // from-import takes no dotted name: for the function "Cli.run" the script imports Cli and calls
  // Cli.run().
  std::string top = function.substr(0, function.find('.'));
  std::string script = "#!" + target.prefix + "/bin/python\n" + "# -*- coding: utf-8 -*-\nimport re\nimport sys\n\nfrom " +
                       module + " import " + top + "\n\nif __name__ == '__main__':\n" +
                       "    sys.argv[0] = re.sub(r'(-script\\.pyw?|\\.exe)?$', '', sys.argv[0])\n" +
                       "    sys.exit(" + function + "())\n";
  auto out = TRY(create_file_beneath(env, "bin/" + name, 0755));
  return kest::files::write_all(out.get(), {reinterpret_cast<const uint8_t*>(script.data()), script.size()});
}

}  // namespace

std::string replace_text(std::string_view data, std::string_view placeholder, std::string_view prefix) {
  // An empty placeholder would match at the same spot forever, and the loop below would not end.
  if (placeholder.empty()) return std::string(data);
  std::string out;
  out.reserve(data.size());
  size_t at = 0;
  while (true) {
    size_t hit = data.find(placeholder, at);
    if (hit == std::string_view::npos) break;
    out.append(data.substr(at, hit - at)).append(prefix);
    // The search goes on in the input and not in the output, so a prefix that itself contains the
    // placeholder is not replaced again.
    at = hit + placeholder.size();
  }
  out.append(data.substr(at));
  return out;
}

// Changes whole NUL-terminated strings in place: the text after a hit moves up, NULs fill the gap,
// and all bytes beyond the string keep their offsets.
kest::Result<std::string> replace_binary(std::string_view data, std::string_view placeholder,
                                         std::string_view prefix) {
  if (placeholder.empty()) return std::string(data);
  // With a prefix no longer than the placeholder a string can only shrink, so the resize below
  // pads and never cuts.
  if (prefix.size() > placeholder.size())
    return kest::fail("the environment's path is longer than the package's placeholder");
  std::string out(data);
  size_t at = 0;
  while (true) {
    size_t hit = out.find(placeholder, at);
    if (hit == std::string::npos) break;
    size_t end = out.find('\0', hit);
    if (end == std::string::npos) end = out.size();
    // Everything up to the NUL is handled at once, so several hits share the padding: with "/ph"
    // and "/e", the 7 bytes of "/ph:/ph" become "/e:/e" and two NULs.
    std::string replaced = replace_text(std::string_view(out).substr(hit, end - hit), placeholder, prefix);
    replaced.resize(end - hit, '\0');
    out.replace(hit, end - hit, replaced);
    at = end;
  }
  return out;
}

kest::Result<void> link(int cached, std::string_view label, const LinkTarget& target) {
  Json index = TRY(read_info(cached, label, "index.json", true));
  Json paths = TRY(read_info(cached, label, "paths.json", true));
  Json links = TRY(read_info(cached, label, "link.json", false));
  bool noarch_python = text_field(index, "noarch") == "python";
  // Checked before anything is written; the rows below dereference target.python without asking
  // again.
  if (noarch_python && !target.python)
    return kest::fail(std::string(label) + " is a noarch python package, but the environment has no python");
  auto rows = paths.find("paths");
  if (!paths.is_object() || rows == paths.end() || !rows->is_array())
    return kest::fail(std::string(label) + ": info/paths.json lists no paths");
  for (const Json& row : *rows) {
    if (!row.is_object()) return kest::fail(std::string(label) + ": malformed info/paths.json");
    std::string from = TRY_CONTEXT(std::string(label), package_path(text_field(row, "_path")));
    std::string to = from;
    // The destination is a new string, so it is checked in its own right.
    if (noarch_python) to = TRY_CONTEXT(std::string(label), package_path(noarch_destination(from, *target.python)));
    std::string type = text_field(row, "path_type");
    // A lambda, so that a failure in any branch gets the same label and path context in one place.
    auto linked = [&]() -> kest::Result<void> {
      if (type == "directory") return make_directory_beneath(target.fd, to);
      if (type == "softlink") {
        auto [dir, name] = TRY(parent_beneath(cached, from));
        char buffer[4096];
        // readlinkat adds no closing NUL, so the string is built from the returned length.
        ssize_t n = ::readlinkat(dir.get(), name.c_str(), buffer, sizeof buffer);
        if (n < 0) return kest::fail_errno("read the link " + from);
        return symlink_beneath(target.fd, to, std::string(buffer, static_cast<size_t>(n)));
      }
      // A "hardlink" row is copied too, so editing the file in an environment leaves the cache
      // entry as it was. A row without a type is treated the same way.
      if (type == "hardlink" || type.empty())
        return copy_file(cached, from, target.fd, to, row, target,
                         noarch_python && from.starts_with("python-scripts/"));
      return kest::fail("unknown path type \"" + type + "\"");
    };
    TRY_CONTEXT(std::string(label) + ": link " + from, linked());
  }
  // links is null when the package has no link.json, and the step is skipped.
  if (noarch_python && links.is_object()) {
    auto noarch = links.find("noarch");
    if (noarch != links.end() && noarch->is_object()) {
      auto points = noarch->find("entry_points");
      if (points != noarch->end() && points->is_array())
        for (const Json& p : *points)
          if (p.is_string()) TRY(entry_point(target.fd, label, p.get<std::string>(), target));
    }
  }
  return {};
}

}  // namespace kest_conda
