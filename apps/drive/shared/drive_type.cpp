// The file system's names, set when the program is built. Alone in its file, so that a
// program may be linked with another short name compiled from this same file.
#include "drive_configuration.h"

#ifndef KEST_DRIVE_FILE_SYSTEM
#define KEST_DRIVE_FILE_SYSTEM "kest"
#endif
#ifndef KEST_DRIVE_FILE_SYSTEM_NAME
#define KEST_DRIVE_FILE_SYSTEM_NAME "Kest filesystem"
#endif

namespace kest_drive {

const std::string_view DriveType::short_name = KEST_DRIVE_FILE_SYSTEM;
const std::string_view DriveType::scheme = KEST_DRIVE_FILE_SYSTEM "-drive";
const std::string_view DriveType::title = KEST_DRIVE_FILE_SYSTEM_NAME;

}  // namespace kest_drive
