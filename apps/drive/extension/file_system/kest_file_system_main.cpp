// KestFileSystem: the drive file system, one process per mounted drive.
//   KestFileSystem URL MOUNTPOINT [-o ro]
//   KestFileSystem --fixture DIR MOUNTPOINT [-o ro]   (the engine's test fixture)
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "file_system/program.h"
#include "stopping.h"

namespace {

// The drive volume in the operation form the platform answers for.
kest_drive::EngineResult<kest_drive::LoadedVolume> make_volume(bool, kest_drive::VolumeArguments) {
  return kest::unexpected(ENOTSUP);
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
