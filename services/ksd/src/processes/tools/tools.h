// The tools probe: which of the commands the hello reports this node has, and the
// version of its Python, found by one run inside the command jail. The record goes
// into the hello unchanged. Blocking; any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "kest/compute/v1/gateway.pb.h"

namespace ksd::processes::tools {

// The commands looked for, in the order they are reported.
inline constexpr std::string_view kProbed[] = {"python3", "uv", "uvx", "ffmpeg", "ffprobe", "magick"};

struct Tools {
  std::vector<std::string> commands;
  std::map<std::string, std::string> modules;  // Python module to version
  bool modules_unreadable = false;             // the toolbox is there but its list cannot be read
  std::string python_version;
  friend bool operator==(const Tools&, const Tools&) = default;
};

// Reads the probe's output: lines "command NAME" for the probed names and one
// "python VERSION"; anything else, text that is not UTF-8 or a repeated line fails.
kest::Result<Tools> parse(std::string_view output);

// Runs the probe in the jail with the daemon's own PATH folders readable and
// executable, within 10 seconds and 4096 bytes of output.
kest::Result<Tools> run_probe();

// run_probe, or the default record after the line "Not reporting this computer's
// tools: " and the error.
Tools probe();

kest::compute::v1::NodeTools to_message(const Tools& tools);

}  // namespace ksd::processes::tools
