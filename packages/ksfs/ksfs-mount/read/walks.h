// Folder walks: the files of one folder with one extension read one after the other in
// name order. Per (folder inode, lower-cased extension) a Walk keeps its listing (made
// once in the background), the last file read, how many files ahead to prefetch and
// which were. Plain values, kept under the reader's walks lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/async/clock.h"

namespace ksfs_mount::read {

// The text after the last "." of a name, lower-cased; empty without a ".".
std::string extension(std::string_view name);

using WalkKey = std::pair<uint64_t, std::string>;

struct Walk {
  using Instant = kest::async::Clock::steady_time;

  struct Unlisted {};
  // Being listed; the inodes read meanwhile (at most 16, none once more came).
  struct Running {
    std::optional<std::vector<uint64_t>> pending;
  };
  struct Failed {};
  struct Listed {
    std::vector<uint64_t> order;
    std::map<uint64_t, size_t> positions;
  };

  std::variant<Unlisted, Running, Failed, Listed> listing;
  Instant touched{};
  std::shared_ptr<std::atomic<uint64_t>> epoch = std::make_shared<std::atomic<uint64_t>>(0);
  uint64_t last = 0;
  uint64_t ahead = 0;  // files: 0, 1, 2 or 4
  std::set<uint64_t> scheduled;

  static Walk fresh(uint64_t ino, Instant now);
  // Moves the epoch on (the walk's tasks drop their results) and starts the depth over.
  void restart();
};

}  // namespace ksfs_mount::read
