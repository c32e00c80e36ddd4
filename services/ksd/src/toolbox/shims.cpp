// The shims in the toolbox's "bin": they wait for the current installation and run its
// programs, and the pip stubs refuse with a hint.
#include <string>

#include "base/encoding/shell.h"
#include "daemon_update/files.h"
#include "toolbox/toolbox.h"

namespace ksd::toolbox {
namespace fs = std::filesystem;

namespace {

struct Shim {
  std::string_view name;
  std::string_view program;  // relative to the current version folder; empty for a stub
};
constexpr Shim kShims[] = {
    {"python3", "env/bin/python3"}, {"python", "env/bin/python3"}, {"python3.11", "env/bin/python3"},
    {"uv", "uv/bin/uv"},            {"uvx", "uv/bin/uvx"},         {"pip", ""},
    {"pip3", ""},                   {"pip3.11", ""},
};

constexpr int kWaitLimit = 900;

std::string shim_text(const std::string& folder, std::string_view program) {
  const std::string p(program);
  std::string s;
  s += "#!/bin/sh\n";
  s += "toolbox=" + folder + "\n";
  s += "waited=0\n";
  s += "while :; do\n";
  s += "  if current=$(/usr/bin/readlink \"$toolbox/current\") && [ -x \"$toolbox/$current/" + p + "\" ]; then\n";
  s += "    export UV_PYTHON=\"$toolbox/$current/env/bin/python3\" UV_PYTHON_DOWNLOADS=never "
       "UV_CACHE_DIR=\"$HOME/.cache/uv\"\n";
  s += "    exec \"$toolbox/$current/" + p + "\" \"$@\"\n";
  s += "  fi\n";
  s += "  if [ -e \"$toolbox/failed\" ] || [ \"$waited\" -ge " + std::to_string(kWaitLimit) + " ]; then\n";
  s += "    /bin/cat \"$toolbox/message\" >&2\n";
  s += "    exit 1\n";
  s += "  fi\n";
  s += "  [ \"$waited\" = 0 ] && /bin/cat \"$toolbox/message\" >&2\n";
  s += "  waited=$((waited + 1))\n";
  s += "  /bin/sleep 1\n";
  s += "done\n";
  return s;
}

std::string stub_text() {
  return "#!/bin/sh\n"
         "echo \"pip isn't part of Kest's Python on this Mac, which has " +
         std::string(kModuleList) +
         ". For another package, run uv run --with <package> python3 …, or uvx <tool> for a command-line tool; "
         "neither changes Kest's Python.\" >&2\n"
         "exit 1\n";
}

}  // namespace

kest::Result<> Toolbox::wrap() const {
  TRY(daemon_update::private_directory(folder_));
  const fs::path bin = folder_ / "bin";
  std::error_code ec;
  fs::create_directories(bin, ec);
  if (ec) return kest::fail_errno("create " + bin.string(), ec.value());
  const std::string folder = kest::encoding::shell_quote(TRY(utf8_path(folder_)));
  for (const auto& shim : kShims)
    TRY(write(bin / shim.name, shim.program.empty() ? stub_text() : shim_text(folder, shim.program), 0555));
  return {};
}

std::optional<fs::path> installed() {
  auto folder = started_folder();
  if (!folder) return std::nullopt;
  std::error_code ec;
  fs::path target = fs::read_symlink(*folder / "current", ec);
  if (ec) return std::nullopt;
  return target;
}

}  // namespace ksd::toolbox
