#include "processes/tools/tools.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "base/encoding/utf8.h"
#include "log/line.h"
#include "processes/tools/jailed.h"
#include "toolbox/toolbox.h"

namespace ksd::processes::tools {
namespace fs = std::filesystem;
namespace {

// Prints "command NAME" for each probed name found on the PATH, then "python VERSION"
// when python3 runs; a python3 that cannot run inside the jail leaves the version out.
constexpr std::string_view kScript =
    "for t in python3 uv uvx ffmpeg ffprobe magick; do\n"
    "  if command -v \"$t\" >/dev/null 2>&1; then echo \"command $t\"; fi\n"
    "done\n"
    "if command -v python3 >/dev/null 2>&1; then\n"
    "  v=$(python3 -c 'import platform; print(platform.python_version())' 2>/dev/null) && echo \"python $v\"\n"
    "fi\n"
    "exit 0\n";

bool probed(std::string_view name) {
  return std::find(std::begin(kProbed), std::end(kProbed), name) != std::end(kProbed);
}

bool version_text(std::string_view v) {
  if (v.empty() || v.size() > 64) return false;
  return std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '+' ||
           c == '-';
  });
}

// The daemon's PATH: its absolute folders that exist, the root folder left out.
std::vector<fs::path> path_folders() {
  std::vector<fs::path> out;
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    std::string_view item = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (item.empty() || item.front() != '/' || item == "/") continue;
    std::error_code ec;
    if (!fs::is_directory(item, ec)) continue;
    if (std::find(out.begin(), out.end(), fs::path(item)) == out.end()) out.emplace_back(item);
  }
  return out;
}

}  // namespace

kest::Result<Tools> parse(std::string_view output) {
  if (!kest::encoding::is_utf8(output)) return kest::fail("the probe output is not UTF-8");
  Tools tools;
  bool python = false;
  while (!output.empty()) {
    const auto newline = output.find('\n');
    if (newline == std::string_view::npos) return kest::fail("the probe output ends inside a line");
    std::string_view line = output.substr(0, newline);
    output.remove_prefix(newline + 1);
    if (line.starts_with("command ")) {
      std::string name(line.substr(8));
      if (!probed(name)) return kest::fail("the probe reports an unknown command");
      if (std::find(tools.commands.begin(), tools.commands.end(), name) != tools.commands.end())
        return kest::fail("the probe reports a command twice");
      tools.commands.push_back(std::move(name));
    } else if (line.starts_with("python ")) {
      std::string_view version = line.substr(7);
      if (python || !version_text(version)) return kest::fail("the probe reports an unreadable Python version");
      python = true;
      tools.python_version = std::string(version);
    } else {
      return kest::fail("the probe wrote an unknown line");
    }
  }
  return tools;
}

kest::Result<Tools> run_probe() {
  JailedRun run;
  run.name = "tools-probe";
  run.words = {"/bin/sh", "-c", std::string(kScript)};
  const auto folders = path_folders();
  std::string path;
  for (const auto& folder : folders) {
    if (!path.empty()) path += ':';
    path += folder.string();
  }
  run.readable = folders;
  run.executable = folders;
  if (!path.empty()) run.env.emplace_back("PATH", path);
  run.limit = std::chrono::seconds(10);
  run.max_output = 4096;
  const std::string output = TRY(run_jailed(run));
  return parse(output);
}

Tools probe() {
  auto probed = run_probe();
  Tools tools;
  if (probed)
    tools = std::move(*probed);
  else
    log::line("Not reporting this computer's tools: ", probed.error().chain());
  // The toolbox's modules, as its import check recorded them.
  if (auto imports = toolbox::imports())
    tools.modules = imports->modules;
  else
    tools.modules_unreadable = toolbox::installed().has_value();
  return tools;
}

kest::compute::v1::NodeTools to_message(const Tools& tools) {
  kest::compute::v1::NodeTools out;
  for (const auto& name : tools.commands) out.add_commands(name);
  for (const auto& [name, version] : tools.modules) (*out.mutable_python_modules())[name] = version;
  out.set_toolbox_unreadable(tools.modules_unreadable);
  out.set_python_version(tools.python_version);
  return out;
}

}  // namespace ksd::processes::tools
