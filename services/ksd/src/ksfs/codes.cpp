#include "ksfs/codes.h"

#include <algorithm>

#include "jail/jail.h"
#include "ksfs/path.h"

namespace ksd::ksfs {

std::string error_code(const kest::Error& error) {
  const std::string& text = error.message();
  if (std::binary_search(kErrorCodes.begin(), kErrorCodes.end(), std::string_view(text))) return text;
  return "FILESYSTEM_ERROR";
}

kest::Result<void> command_path(std::string_view folder) {
  TRY(path::relative(folder));
  size_t start = 0;
  for (;;) {
    const size_t slash = folder.find('/', start);
    const std::string_view part =
        folder.substr(start, slash == std::string_view::npos ? folder.npos : slash - start);
    if (shell::jail::is_protected(part)) return kest::fail(kest::Error::with_code("INVALID_COMMAND_CWD"));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {};
}

}  // namespace ksd::ksfs
