// Crash-safe file replacement: an exclusive temporary beside the target, write, fsync,
// rename onto the target, fsync of the directory. A reader sees the old or the new whole
// content, never a mix. Any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "base/error/error.h"
#include "base/files/fd.h"

namespace kest::files {

// A fresh file ".tmp" plus six random letters and digits, created exclusively (mode 0600
// then set to `mode` explicitly) in a directory. Removed when dropped unless committed.
class TemporaryFile {
 public:
  static Result<TemporaryFile> create(const std::filesystem::path& directory, mode_t mode = 0600);
  ~TemporaryFile();
  TemporaryFile(TemporaryFile&&) noexcept;
  TemporaryFile& operator=(TemporaryFile&&) noexcept;

  int fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }
  Result<void> write(std::span<const uint8_t> bytes);
  Result<void> write(std::string_view bytes);
  // fsync, rename onto `target` (which must be in the same directory), fsync of the
  // directory. A failure before the rename removes the temporary file; a failure of the
  // directory sync is returned although the target already holds the new content.
  Result<void> commit(const std::filesystem::path& target);

 private:
  TemporaryFile(Fd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  Fd fd_;
  std::filesystem::path path_;
};

// Replaces `path` with `bytes` as described above; the new file has `mode`. A path
// without a directory part is taken relative to the current directory.
Result<void> atomic_write(const std::filesystem::path& path, std::span<const uint8_t> bytes, mode_t mode = 0600);
Result<void> atomic_write(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600);

// fsync, repeated when interrupted.
Result<void> sync(int fd);
// Opens a directory read-only and fsyncs it.
Result<void> sync_directory(const std::filesystem::path& directory);
// Writes all of `bytes`, repeating short writes and interrupted calls.
Result<void> write_all(int fd, std::span<const uint8_t> bytes);

}  // namespace kest::files
