// Failures on demand for the store's disk: tests (and the crash suite) arm a rule that
// makes chosen calls of one operation on matching paths fail with an OS error, so that
// every failure path runs against the real file system otherwise. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ksfs_mount::store {

enum class DiskOp : uint8_t {
  create_dir_all,
  write_at,
  set_len,
  read_at,
  len,
  copy,
  sync_file,
  sync_dir,
  list,
  rename,
  remove,
  link,
  links,
  inode,
  mtime,
  set_mtime,
  usage,
};

class DiskFaults {
 public:
  static constexpr uint64_t kAlways = 0;

  // Makes calls of `op` whose path (either path, for two-path calls) ends with `suffix`
  // fail with `err`: the next `times` such calls, or every one with kAlways. Calls that
  // match are counted from the first `skip` on, so a later call can be aimed at.
  void fail(DiskOp op, std::string suffix, int err = 5 /* EIO */, uint64_t times = 1, uint64_t skip = 0);
  // A kill point: the matching call (after `skip` matching ones) ends the process at once
  // with SIGKILL before it touches the disk, as a crash there would end it.
  void kill_at(DiskOp op, std::string suffix, uint64_t skip = 0);
  void clear();
  // How many calls a rule has failed so far, over all rules of `op`.
  uint64_t failed(DiskOp op);

  // The error a call must fail with, consuming one use of the first matching rule.
  std::optional<int> take(DiskOp op, const std::filesystem::path& path);
  std::optional<int> take(DiskOp op, const std::filesystem::path& a, const std::filesystem::path& b);

 private:
  struct Rule {
    DiskOp op;
    std::string suffix;
    int err;
    uint64_t times;  // kAlways: without end
    uint64_t skip;
  };
  std::mutex mutex_;
  std::vector<Rule> rules_;
  std::vector<std::pair<DiskOp, uint64_t>> failed_;
};

}  // namespace ksfs_mount::store
