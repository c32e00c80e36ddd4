/*
 * Packs the fake uv program into a conda package, publishes it on a test channel and returns the
 * package's record for an install. Afterwards it reads back the run logs, one JSON object per
 * line, from the folders of an installed version.
 */
#include "fake_uv.h"

#include "base/files/read.h"
#include "base/json/json.h"
#include "record.h"

namespace fake_uv {
namespace {

namespace fs = std::filesystem;
using kest::json::Json;

kest::Result<std::string> program_bytes() {
  return TRY_CONTEXT("read the fake uv program", kest::files::read_bounded(program(), 256 << 20));
}

}  // namespace

fs::path program() { return FAKE_UV_PROGRAM; }

std::string ready_control() {
  return "module numpy version 2.4.6\n"
         "module PIL version 13.0.0\n"
         "module pillow_heif version 1.8.1\n"
         "module scipy version 1.17.1\n"
         "module skimage version 0.26.0\n"
         "module cv2 version 4.10.0.84\n"
         "module pyvips version 3.2.0\n";
}

kest::Result<std::string> add_uv(conda_channel::Channel& channel, std::string_view control,
                                 std::optional<std::string> url) {
  conda_channel::Package p;
  p.name = "uv";
  p.version = std::string(kVersion);
  p.build = "fake_0";
  p.subdir = channel.platform();
  std::string program = TRY(program_bytes());
  // One binary serves several names. Link targets are relative to the entry's own folder: from
  // share/fake-uv, ../../bin/uv leads to bin/uv.
  p.files = {
      {"bin/uv", std::move(program), true},
      {"bin/uvx", "uv", false, true},
      {"share/fake-uv/python3", "../../bin/uv", false, true},
      {"share/fake-uv/control", std::string(control)},
  };
  p.extra = {{"license", "MIT"}};
  std::string fn = TRY(channel.add(p));
  TRY(channel.publish());
  // The record names the given url when there is one, else the channel's own.
  auto record = TRY(kest_conda::Record::from_repodata(channel.entry(p.subdir + "/" + fn), fn,
                                                      url.value_or(channel.url()), p.subdir));
  // Wrapped by hand into a JSON array of one record.
  return "[" + TRY(record.dump()) + "]";
}

kest::Result<std::vector<Run>> read_runs(const fs::path& file) {
  std::error_code ec;
  // No log means that nothing ran, which is an empty list and not an error.
  if (!fs::exists(file, ec)) return std::vector<Run>{};
  std::string text = TRY(kest::files::read_bounded(file, 16 << 20));
  std::vector<Run> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline is still read; start then passes the end and the loop stops.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    // One malformed line fails the whole read.
    Json j = TRY_CONTEXT("read " + file.string(), kest::json::parse(line));
    Run run;
    run.program = j.value("program", "");
    for (const auto& a : j.value("args", Json::array())) run.args.push_back(a.get<std::string>());
    for (auto it = j["proxy"].begin(); it != j["proxy"].end(); ++it) run.proxy[it.key()] = it.value().get<std::string>();
    run.pid = j.value("pid", 0);
    run.child = j.value("child", 0);
    out.push_back(std::move(run));
  }
  return out;
}

kest::Result<std::vector<Run>> runs(const fs::path& version_folder) {
  auto out = TRY(read_runs(version_folder / "uv" / "fake-uv-runs.jsonl"));
  auto pip = TRY(read_runs(version_folder / "env" / "fake-uv-runs.jsonl"));
  // Grouped by folder, not by time: the runs logged under uv come first, then those under env.
  out.insert(out.end(), pip.begin(), pip.end());
  return out;
}

}  // namespace fake_uv
