/*
 * Asks for the size of one extended attribute and turns the reply into yes, no or an error.
 */
#include "quarantine.h"

#include <sys/xattr.h>

#include <cerrno>
#include <string>

namespace ksd::processes::packages {

kest::Result<bool> quarantined(const std::filesystem::path& path) {
  const std::string& text = path.native();
  // The system call would stop at the zero byte and look at another file.
  if (text.find('\0') != std::string::npos) return kest::fail("the path " + text + " holds a zero byte");
  const std::string attribute(kQuarantineAttribute);
  // A size of 0 requests only the length, so an empty value counts too.
  if (::lgetxattr(text.c_str(), attribute.c_str(), nullptr, 0) >= 0) return true;
  if (errno == ENODATA || errno == ENOTSUP) return false;
  return kest::fail_errno("read the quarantine attribute of " + text);
}

}  // namespace ksd::processes::packages
