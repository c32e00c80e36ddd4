#include "native_agent/codex/installation.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <fstream>

#include "base/encoding/utf8.h"
#include "base/json/json.h"
#include "native_agent/discovery.h"

namespace ksd::native_agent::codex {

namespace fs = std::filesystem;
using kest::Result;

namespace {

bool begins_with(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

std::string json_string(const fs::path& path) {
  return kest::json::Json(kest::encoding::lossy_utf8(path.native())).dump();
}

Result<void> write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return kest::fail_errno("write " + path.native());
  out << text;
  out.close();
  if (!out) return kest::fail_errno("write " + path.native());
  return {};
}

Result<void> link(const fs::path& folder, const fs::path& user_codex, const char* name) {
  std::error_code ec;
  fs::remove(folder / name, ec);
  fs::create_symlink(user_codex / name, folder / name, ec);
  if (ec) return kest::fail("link " + (folder / name).native() + ": " + ec.message());
  return {};
}

}  // namespace

bool qualified(std::string_view version) {
  const char* space = " \t\n\r\f\v";
  size_t start = version.find_first_not_of(space);
  if (start == std::string_view::npos) return false;
  version = version.substr(start, version.find_last_not_of(space) - start + 1);
  constexpr std::string_view prefix = "codex-cli ";
  if (version.size() < prefix.size() || !version.starts_with(prefix)) return false;
  std::string_view rest = version.substr(prefix.size());
  std::array<uint64_t, 3> parts{};
  size_t count = 0;
  size_t at = 0;
  while (count < 3) {
    size_t end = rest.find_first_of(".-+", at);
    std::string_view piece = rest.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (piece.empty() || ec != std::errc() || ptr != piece.data() + piece.size()) return false;
    parts[count++] = value;
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  if (count != 3) return false;
  return parts >= kMinimumVersion;
}

std::optional<fs::path> release(const fs::path& program, const fs::path& home) {
  if (!program.has_parent_path() || program.parent_path() == program) return std::nullopt;
  fs::path root = program.parent_path();
  if (root.has_parent_path() && root.parent_path() != root) {
    if (root.filename().empty()) return std::nullopt;
    if (root.filename() == "bin") {
      fs::path above = root.parent_path();
      if (!above.has_parent_path() || above.parent_path() == above || above.filename().empty()) return std::nullopt;
      fs::path version = above;
      fs::path over = version.parent_path();
      if (over.filename() == "releases") root = version;
      // The folder above "bin" needs a named parent of its own.
      if (over.filename().empty()) return std::nullopt;
    }
  }
  fs::path user_codex = home / ".codex";
  std::error_code ec;
  // Neither a root that holds the user's Codex folder nor one inside it.
  fs::path real_root = fs::canonical(root, ec);
  if (ec) real_root = root;
  auto touches = [&](const fs::path& codex) {
    return begins_with(codex, root) || begins_with(root, codex) || begins_with(codex, real_root) ||
           begins_with(real_root, codex);
  };
  if (touches(user_codex)) return std::nullopt;
  fs::path resolved = fs::canonical(user_codex, ec);
  if (!ec && touches(resolved)) return std::nullopt;
  if (fs::exists(root / "auth.json", ec)) return std::nullopt;
  return root;
}

namespace {

Acceptance acceptance(const fs::path& home_folder) {
  return [home_folder](const fs::path& program, const std::string& version) {
    return qualified(version) && native(program) && release(program, home_folder).has_value();
  };
}

}  // namespace

std::optional<fs::path> installed() {
  if (!offerable("codex")) return std::nullopt;
  auto who = account();
  if (!who) return std::nullopt;
  Search search(*who, CHOSEN.get().path);
  auto found = search.find("codex", acceptance(who->home));
  if (!found) return std::nullopt;
  return found->program;
}

std::optional<fs::path> installed(const fs::path& program) {
  if (!offerable("codex")) return std::nullopt;
  auto who = account();
  if (!who) return std::nullopt;
  Search search(*who, std::vector<fs::path>{});
  auto found = search.probe(program, acceptance(who->home));
  if (!found) return std::nullopt;
  return found->program;
}

std::string settings_text(std::string_view web_search_mode) {
  std::string text = "web_search = \"" + std::string(web_search_mode == "enabled" ? "live" : "disabled") + "\"\n";
  text += kSettingsMiddle;
  text += "\n[features]\n";
  for (std::string_view feature : kDisabledFeatures) text += std::string(feature) + " = false\n";
  return text;
}

std::string environments_text(const fs::path& daemon, const fs::path& broker_socket) {
  return "default = \"kest\"\n"
         "include_local = false\n"
         "\n"
         "[[environments]]\n"
         "id = \"kest\"\n"
         "program = " + json_string(daemon) + "\n"
         "args = [\"agent-exec\", " + json_string(broker_socket) + "]\n";
}

Result<void> home(const fs::path& private_home, const fs::path& user_codex, const fs::path& daemon,
                  const fs::path& broker_socket, std::string_view web_search_mode) {
  fs::path at;
  for (const auto& part : private_home) {
    at /= part;
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return kest::fail_errno("create " + at.native());
  }
  TRY(link(private_home, user_codex, "auth.json"));
  TRY(link(private_home, user_codex, "auth.lock"));
  TRY(write_file(private_home / "config.toml", settings_text(web_search_mode)));
  TRY(write_file(private_home / "environments.toml", environments_text(daemon, broker_socket)));
  return {};
}

}  // namespace ksd::native_agent::codex
