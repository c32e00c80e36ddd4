// DriveFileSystem: what the drive file system does with a drive resource URL. A probe
// says whether the URL names a drive (and how the drive is called); a load either mounts a
// network drive (its configuration from the mailbox, its engine opened, its volume made)
// or runs a journal job on the drive's engine folder, leaves the job's result in the
// mailbox record "removal" and fails with ECANCELED; an unload marks the container not
// ready. Errors are POSIX error numbers. One per process; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/task.h"
#include "base/encoding/uuid.h"
#include "drive_keychain.h"
#include "drive_records.h"
#include "drive_resource.h"
#include "engine_mount/engine_mount.h"
#include "platform/fskit/volume.h"

namespace kest_drive {

struct ProbeResult {
  bool recognised = false;
  // The drive's configured name, "Kest" when it has none.
  std::string name;
  // The drive's UUID; for "inspect" the last byte is complemented, so that an inspection
  // is never taken for the drive's mount.
  std::array<uint8_t, 16> container{};
};

// What a volume is made of.
struct VolumeArguments {
  std::shared_ptr<EngineMount> backend;
  bool read_only = false;
  kest::encoding::Uuid configuration_id;
  std::string name;
  double share = 1.0;
  bool guarded = false;
};

// A loaded drive's volume in one of the two operation forms.
struct LoadedVolume {
  std::shared_ptr<kest::platform::fskit::ContextVolume> context;
  std::shared_ptr<kest::platform::fskit::PlainVolume> plain;
};

// Makes the volume: the context form when `modern`, the plain form otherwise.
using VolumeMaker = std::function<EngineResult<LoadedVolume>(bool modern, VolumeArguments arguments)>;

struct FileSystemOptions {
  DriveKeychain keychain;
  // The folder under which "KsFSNetwork/<UUID>" holds each drive's engine; empty takes
  // the user's data folder (${XDG_DATA_HOME:-~/.local/share}).
  std::filesystem::path data_home;
  // The platform answer "macOS 27.0 or later": the context form, and plain read-only
  // roots off.
  bool modern = true;
  VolumeMaker make_volume;
};

// The name a drive without one is shown by.
inline constexpr std::string_view kDefaultDriveName = "Kest";

class DriveFileSystem {
 public:
  explicit DriveFileSystem(FileSystemOptions options);

  ProbeResult probe(std::string_view url) const;
  // `options` are the load's task options: "--rdonly" asks for a read-only mount, "-f"
  // is refused with ENOTSUP. Journal jobs answer ECANCELED once their result is saved.
  kest::async::Task<EngineResult<LoadedVolume>> load(std::string url, std::vector<std::string> options);
  // 0, or EINVAL for a URL that names no drive.
  int unload(std::string_view url);

  // Nothing before the first mount; 0 once a network drive is loaded; ENXIO after an
  // unload.
  std::optional<int> container_status() const;

  // The user's data folder, or the error finding it.
  static EngineResult<std::filesystem::path> default_data_home();
  // "<data_home>/KsFSNetwork/<UUID upper case>".
  static std::filesystem::path journal_path(const std::filesystem::path& data_home, const kest::encoding::Uuid& drive);

 private:
  EngineResult<std::filesystem::path> data_home(bool create) const;
  kest::async::Task<EngineResult<LoadedVolume>> network(DriveResource resource, bool rdonly);
  kest::async::Task<EngineResult<LoadedVolume>> answer(DriveResource resource);
  kest::async::Task<EngineResult<LoadedVolume>> remove_journal(DriveResource resource, DriveRemovalForce force,
                                                               std::optional<std::array<uint8_t, 32>> kept);
  void set_container_status(int status);

  FileSystemOptions options_;
  mutable std::mutex mutex_;
  std::optional<int> container_status_;
};

// The platform answer for this run: true unless KEST_FSKIT_LEGACY=1.
bool platform_modern();

// The words a failed load prints after "Loading resource: ": "Program version wrong"
// for EPROTO, else the error's text.
std::string load_failure_words(int error);

}  // namespace kest_drive
