// TemporaryDirectory: a fresh private (0700) directory, removed with its content when the
// object goes. For probes, scratch work and tests.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error/error.h"

namespace kest::files {

class TemporaryDirectory {
 public:
  // A new directory named `prefix` plus six random characters in `parent` (by default
  // $TMPDIR or /tmp).
  static Result<TemporaryDirectory> create(std::string_view prefix = "kest-",
                                           const std::filesystem::path& parent = {});
  ~TemporaryDirectory();
  TemporaryDirectory(TemporaryDirectory&& other) noexcept;
  TemporaryDirectory& operator=(TemporaryDirectory&& other) noexcept;

  const std::filesystem::path& path() const { return path_; }
  // Keeps the directory on disk.
  void release() { path_.clear(); }

 private:
  explicit TemporaryDirectory(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace kest::files
