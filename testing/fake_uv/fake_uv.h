// The fake installer for the toolbox tests, as a package of the local test channel: the
// conda package "uv" 0.13.1 holding the fake program as bin/uv (bin/uvx links to it), the
// same program as the interpreter that `uv python install` places
// (share/fake-uv/python3) and the control file that tells it what to do
// (share/fake-uv/control, format in README.md). Also reads back the runs it recorded.
// One thread at a time (like the channel).
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "channel.h"

namespace fake_uv {

inline constexpr std::string_view kVersion = "0.13.1";

// The built fake program.
std::filesystem::path program();

// A control under which every module of the toolbox imports, at its pinned version.
std::string ready_control();

// Builds the "uv" package with `control` into the channel's platform subdir, publishes
// the channel and returns the uv lock: the JSON text of an array holding the package's
// record, addressed through `url` (by default the channel's file:// address; a loopback
// server's address over the same folder serves too).
kest::Result<std::string> add_uv(conda_channel::Channel& channel, std::string_view control,
                                 std::optional<std::string> url = std::nullopt);

// One recorded run.
struct Run {
  std::string program;  // "uv" or "uvx"
  std::vector<std::string> args;
  std::map<std::string, std::string> proxy;  // the proxy variables it was given
  int pid = 0;
  int child = 0;  // a hanging run's sleeping child in its process group, else 0
};

// The runs recorded in one file, in order; a missing file gives none.
kest::Result<std::vector<Run>> read_runs(const std::filesystem::path& file);
// The runs of an installation: those outside the sandbox (kept in the uv prefix,
// VERSION/uv/fake-uv-runs.jsonl), then the pip runs (VERSION/env/fake-uv-runs.jsonl).
kest::Result<std::vector<Run>> runs(const std::filesystem::path& version_folder);

}  // namespace fake_uv
