// KestFileSystem: the drive file system, one process per mounted drive.
//   KestFileSystem URL MOUNTPOINT [-o ro]
//   KestFileSystem --fixture DIR MOUNTPOINT [-o ro]   (the engine's test fixture)
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "drive_volume.h"
#include "file_system/program.h"
#include "handler_volume.h"
#include "operations_volume.h"
#include "stopping.h"

namespace {

using kest_drive::EngineResult;
using kest_drive::LoadedVolume;

// The drive volume in the operation form the platform answers for: with a context when
// modern, without one otherwise.
EngineResult<LoadedVolume> make_volume(bool modern, kest_drive::VolumeArguments arguments) {
  auto icon = kest_drive::DriveVolume::icon_bytes();
  if (!icon) return kest::unexpected(icon.error().sys_errno() != 0 ? icon.error().sys_errno() : EIO);
  kest_drive::DriveVolume::Setup setup;
  setup.backend = std::move(arguments.backend);
  setup.read_only = arguments.read_only;
  setup.configuration_id = arguments.configuration_id;
  setup.name = std::move(arguments.name);
  setup.share = arguments.share;
  setup.guarded = arguments.guarded;
  setup.icon = std::move(*icon);
  LoadedVolume loaded;
  if (modern) loaded.context = std::make_shared<kest_drive::HandlerVolume>(std::move(setup));
  else loaded.plain = std::make_shared<kest_drive::OperationsVolume>(std::move(setup));
  return loaded;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = kest_drive::parse_arguments(args);
  if (!parsed) {
    std::fputs(parsed.error().message().c_str(), stderr);
    return 64;
  }
  return kest_drive::run_program(*parsed, make_volume, [] { return kest_drive::Stopping::stop(); });
}
