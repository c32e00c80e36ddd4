// The toolbox: the machine's own Python, installed once in the background into a
// folder beside the state directory ("<state>-toolbox") and offered to commands through
// the shims in its "bin". A `Toolbox` names that folder and the version its texts
// define, and writes the status files ("status.json", "message", "failed") that the
// shims and `ksd --toolbox` read, the lock every installer holds, the switch of
// "current" to a sealed version and the import check. One installer at a time across
// processes (the "lock" file); the status writers and readers may be anywhere.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/async/clock.h"
#include "base/async/task.h"
#include "base/error/error.h"
#include "base/files/fd.h"
#include "toolbox/imports.h"
#include "toolbox/texts.h"

namespace ksd::toolbox {

// The list of modules every message names.
inline constexpr std::string_view kModuleList = "Pillow, pillow-heif, NumPy, SciPy, scikit-image, OpenCV and pyvips";
// The error of a path the toolbox cannot pass on because it is not UTF-8.
inline constexpr std::string_view kPathNotRepresentable = "PATH_NOT_REPRESENTABLE";
// The error of an atomic write to a path without a parent.
inline constexpr std::string_view kInvalidPath = "INVALID_TOOLBOX_PATH";

struct Progress {
  uint64_t done = 0;
  uint64_t total = 0;
};

class Toolbox {
 public:
  // The toolbox of a state directory (the daemon's, or a mode's --support-dir); touches
  // no file.
  explicit Toolbox(const std::filesystem::path& state, Texts texts = shipped());

  const std::filesystem::path& folder() const { return folder_; }
  const std::filesystem::path& processes() const { return processes_; }
  const std::string& version() const { return version_; }
  const Texts& texts() const { return texts_; }
  std::filesystem::path version_folder() const { return folder_ / version_; }
  std::filesystem::path work_folder() const { return folder_ / "work"; }

  // The clock of the tool limits; the limits of a uv run and of one import check.
  kest::async::Clock* clock = &kest::async::real_clock();
  std::chrono::seconds uv_limit{30 * 60};
  std::chrono::seconds check_limit{2 * 60};

  // The bytes the four installation steps add, when installed-size.json was measured
  // for this version; else four zeros.
  kest::Result<std::array<uint64_t, 4>> bytes() const;
  // "lock", opened for writing (created 0666) after the folder is made private.
  kest::Result<kest::files::Fd> lock_file() const;
  // "current" names this version and its "sealed" is a regular file.
  bool ready() const;
  // Why this version cannot run here, from "unloadable".
  std::optional<std::string> refused() const;

  // Writes "message", "failed" and "status.json"; a failure is only logged.
  void tell(std::string_view state, std::string_view message, std::string_view detail,
            const std::optional<Imports>& imports = std::nullopt,
            const std::optional<Progress>& progress = std::nullopt) const;
  // The installing status of step n (1 to 4).
  void step(int n, std::string_view what) const;
  void ready_now() const;
  void unloadable(std::string_view reason) const;
  // Makes this version current and removes the versions older than the previous one.
  kest::Result<> switch_current() const;

  // The shims and pip stubs in "bin".
  kest::Result<> wrap() const;

  // The import check of `python` in the sandbox; `Unloadable` when NumPy fails.
  kest::Result<Imports> check(const std::filesystem::path& work, const std::filesystem::path& python,
                              const std::filesystem::path& unloadable_file,
                              const std::vector<std::string>& secrets = {}) const;

  // One installation attempt under the lock (blocking; the lock wait has no limit).
  kest::Result<> install(const std::vector<std::string>& hosts) const;
  // One uv run outside the sandbox.
  kest::Result<> uv(const std::filesystem::path& work, const std::string& proxy_url,
                    const std::vector<std::string>& args) const;
  // The pinned installation of the modules inside the sandbox.
  kest::Result<> packages(const std::filesystem::path& work, const std::string& proxy_url) const;
  // The argument vector of the pinned installation.
  kest::Result<std::vector<std::string>> packages_words(const std::filesystem::path& work) const;
  // Seal, check, record, switch.
  kest::Result<> settle(const std::filesystem::path& work, const std::vector<std::string>& secrets = {}) const;

 private:
  std::filesystem::path folder_;
  std::filesystem::path processes_;
  Texts texts_;
  std::string version_;
};

// Makes every regular file below `path` read-only (0555 when it could run, else 0444);
// links are not followed and folders keep their modes.
kest::Result<> seal(const std::filesystem::path& path);
// Replaces `path` with `bytes` of `mode` through a temporary file beside it.
kest::Result<> write(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

// The installed Python of uv's install folder: "cpython-{version}-*/bin/python3".
kest::Result<std::filesystem::path> interpreter(const std::filesystem::path& folder, std::string_view version);

// The text of a path, or PATH_NOT_REPRESENTABLE.
kest::Result<std::string> utf8_path(const std::filesystem::path& path);

// The background installation: the shims, then a detached task on the current runtime
// that installs once hosts are allowed. A second call keeps the first toolbox.
void start(const std::filesystem::path& state);
// `start` with texts and a clock of the caller's.
void start(Toolbox toolbox);
// The hosts of the latest welcome; a list equal to the last one wakes nothing.
void allow(const std::vector<std::string>& hosts);
// The background task; ends once the toolbox is ready or refused.
kest::async::Task<> run(Toolbox toolbox);
// The version "current" names in the started toolbox, as stored.
std::optional<std::filesystem::path> installed();
// The toolbox folder of this process's started toolbox.
std::optional<std::filesystem::path> started_folder();

// The retry waits after one, two, and three or more failures in a row.
inline constexpr std::chrono::minutes kRetry[] = {std::chrono::minutes(1), std::chrono::minutes(5),
                                                   std::chrono::minutes(30)};

// `ksd --toolbox`: the state, message and progress, size and contents.
kest::Result<kest::json::Json> describe(const std::filesystem::path& directory, const Texts& texts = shipped());
// `ksd --install-toolbox`: one foreground attempt for `hosts`.
kest::Result<> install_once(const std::filesystem::path& directory, const std::vector<std::string>& hosts,
                            const Texts& texts = shipped());

}  // namespace ksd::toolbox
