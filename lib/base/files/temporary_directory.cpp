/*
 * Creates a uniquely named directory and ties its lifetime to one object. An empty path_ means
 * that nothing is owned: moves leave the source so, and the destructor then deletes nothing.
 */
#include "base/files/temporary_directory.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

namespace kest::files {

Result<TemporaryDirectory> TemporaryDirectory::create(std::string_view prefix, const std::filesystem::path& parent) {
  std::filesystem::path base = parent;
  if (base.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    base = (tmp && *tmp) ? tmp : "/tmp";
  }
  // mkdtemp needs the six X at the end and overwrites them in place, so `pattern` holds the real
  // name afterwards.
  std::string pattern = (base / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp creates the directory with mode 0700.
  if (!::mkdtemp(pattern.data())) return fail_errno("create a temporary directory in " + base.string());
  return TemporaryDirectory(pattern);
}

TemporaryDirectory::~TemporaryDirectory() {
  if (!path_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
}

TemporaryDirectory::TemporaryDirectory(TemporaryDirectory&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TemporaryDirectory& TemporaryDirectory::operator=(TemporaryDirectory&& other) noexcept {
  if (this != &other) {
    // The directory held so far is removed first, else it would stay on disk with no owner.
    if (!path_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(path_, ec);
    }
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

}  // namespace kest::files
