// Portable names: the rules one path component must meet on every system that shares
// a drive, its stored form (NFC), its case-insensitive comparison key, path splitting
// and the names of restored copies. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/expected.h"

namespace ksfs_format::name {

enum class NameError {
  Empty,
  DotName,
  NotNfc,
  Separator,
  ControlCharacter,
  WindowsReserved,
  DeviceName,
  TrailingDotOrSpace,
  TooLong,
  TooDeep,
  PathTooLong,
};

struct NameErrorRow {
  NameError error;
  std::string_view text;
};

inline constexpr NameErrorRow kNameErrors[] = {
    {NameError::Empty, "empty name"},
    {NameError::DotName, "'.' and '..' are not names"},
    {NameError::NotNfc, "name is not NFC"},
    {NameError::Separator, "name contains a separator"},
    {NameError::ControlCharacter, "name contains a control character"},
    {NameError::WindowsReserved, "name contains a character reserved on Windows"},
    {NameError::DeviceName, "name is a Windows device name"},
    {NameError::TrailingDotOrSpace, "name ends with a dot or space"},
    {NameError::TooLong, "name exceeds 255 UTF-8 bytes or UTF-16 units"},
    {NameError::TooDeep, "path is deeper than 256 components"},
    {NameError::PathTooLong, "path exceeds 16 KiB"},
};

inline constexpr size_t MAX_NAME_BYTES = 255;
inline constexpr size_t MAX_PATH_BYTES = 16384;
inline constexpr size_t MAX_PATH_COMPONENTS = 256;

// The error's display text.
std::string_view text(NameError error);
std::ostream& operator<<(std::ostream& out, NameError error);

template <class T = void>
using NameResult = kest::expected<T, NameError>;

// The name in NFC. Never fails; bytes that are not UTF-8 come back unchanged.
std::string normalize(std::string_view name);
// Success, or the first rule the name breaks. Bytes that are not UTF-8 are NotNfc.
NameResult<> validate(std::string_view name);
// Whether the stem (before the first dot, trailing spaces removed) is a Windows device name.
bool is_device(std::string_view name);
// NFC of the default full case folding of the NFD of the name. Never fails.
std::string comparison_key(std::string_view name);
// The checked components of a path, borrowed from it; leading slashes are skipped and
// an empty result is the root.
NameResult<std::vector<std::string_view>> split_path(std::string_view path);
// The name of the n-th restored copy, shortened until it is a valid name.
NameResult<std::string> restored(std::string_view name, uint64_t n);

}  // namespace ksfs_format::name
