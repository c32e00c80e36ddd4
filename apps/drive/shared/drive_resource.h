// The drive resource URL, the one thing the drive file system mounts:
// "kest-drive://<job>/<UUID>" with the job "network" for a mount and "trim", "inspect",
// "remove", "remove-kept" (one more component: the kept identity) or "remove-force" for
// the journal jobs. Pure values; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/encoding/uuid.h"
#include "base/error/error.h"

namespace kest_drive {

struct DriveResource {
  std::string job;
  kest::encoding::Uuid drive;
  std::string kept;  // the third component of "remove-kept", as written; else empty

  // The URL's parts, or nothing when it is not a drive URL (a user, password, port, query
  // or fragment, another scheme or job, the wrong number of components, a bad UUID). The
  // kept identity is not checked here.
  static std::optional<DriveResource> identify(std::string_view url);
  // identify() for a load: EINVAL for anything that is no drive URL, and for a
  // "remove-kept" whose kept identity is not 64 hexadecimal digits.
  static kest::Result<DriveResource> load(std::string_view url);
  // The 32 bytes of the kept identity, when it is one.
  std::optional<std::array<uint8_t, 32>> kept_bytes() const;
  // "kest-drive://network/<UUID upper case>".
  static std::string network(const kest::encoding::Uuid& drive);
  // "kest-drive://<job>/<UUID>[/<kept>]".
  std::string url() const;
};

// The UUID's standard text in upper case, as drive records and folders name it.
std::string upper(const kest::encoding::Uuid& drive);

}  // namespace kest_drive
