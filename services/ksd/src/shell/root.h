// Root: a working tree pinned by an open descriptor, so that a command runs in
// the tree that was checked and not in whatever the path names later.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error/error.h"
#include "base/files/fd.h"

namespace ksd::shell::root {

class Root {
 public:
  // Pins `path` to the directory open at `fd` (taken over). Fails with code
  // "working_directory_changed" when the path no longer names that directory.
  static kest::Result<Root> open(const std::filesystem::path& path, kest::files::Fd fd);

  // The absolute path of `relative` inside the root after checking that it is a
  // folder reached without links; "" is the root itself. Fails with code
  // "working_directory_changed" when it is not there.
  kest::Result<std::filesystem::path> folder(std::string_view relative) const;

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_.get(); }

 private:
  Root(std::filesystem::path path, kest::files::Fd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::filesystem::path path_;
  kest::files::Fd fd_;
};

}  // namespace ksd::shell::root
