// What a mount needs to reach one drive: the file service's origin, the bearer token, the
// bound repository branches and a few options, exactly as the daemon hands it over and the
// mailbox stores it; and the file system's names (short name, URL scheme, title), which
// are build settings. Pure values; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"

namespace kest_drive {

// The largest configuration the host tool reads from standard input.
inline constexpr size_t kConfigurationLimit = 65536;

struct DriveBinding {
  std::optional<std::string> path;
  std::optional<std::string> workspace;
  std::optional<std::string> repository;
  std::optional<std::string> branch;
  std::optional<std::string> access;  // "read-write" or "read-only"

  // Field by field; texts compare as canonically equivalent Unicode.
  friend bool operator==(const DriveBinding& a, const DriveBinding& b);

  kest::json::Json to_json() const;
  // A present key must hold a string: null fails the decode.
  static kest::Result<DriveBinding> from_json(const kest::json::Json& value, std::string name = "");
};

struct DriveConfiguration {
  std::string api;
  std::vector<DriveBinding> bindings;
  std::string token;
  bool read_only = false;
  std::optional<std::string> client_key;
  std::optional<std::string> name;
  std::optional<double> share;
  std::optional<bool> delete_guard;

  kest::json::Json to_json() const;
  // Reads the keys; never checks the values (that is validate()).
  static kest::Result<DriveConfiguration> from_json(const kest::json::Json& value);
  // Decodes JSON text.
  static kest::Result<DriveConfiguration> from_text(std::string_view text);

  // Fails with errno EINVAL (and no text naming the field) unless the configuration is
  // one a mount can use.
  kest::Result<void> validate() const;
  // Reads one configuration from a descriptor (standard input) to its end and validates
  // it; over kConfigurationLimit bytes fails with E2BIG before decoding.
  static kest::Result<DriveConfiguration> input(int fd = 0);
  // A refresh keeps the drive's shape: the same origin, bindings and read-only flag.
  bool same_shape(const DriveConfiguration& other) const;
};

// Canonically equivalent Unicode texts (byte equality for ASCII).
bool equivalent(std::string_view a, std::string_view b);

// The file system's names, build settings (drive_type.cpp): KEST_DRIVE_FILE_SYSTEM, the
// short name, which is also the FUSE subtype and the mount table's type, and
// KEST_DRIVE_FILE_SYSTEM_NAME, the title; the URL scheme is the short name and "-drive".
struct DriveType {
  static const std::string_view short_name;
  static const std::string_view scheme;
  static const std::string_view title;
};

}  // namespace kest_drive
