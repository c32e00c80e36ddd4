// Folder walks: the files of one folder with one extension read one after the other in
// name order, with numbers in names compared as text ("f-10" before "f-2") or by value
// ("f-2" before "f-10", as file managers and numbered loops go). Per (folder inode,
// lower-cased extension) a Walk keeps its listing in both orders (made once in the
// background), the orders its reads still follow, the last file read, how many files
// ahead to prefetch and which were. Plain values, kept under the reader's walks lock.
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

// Whether `a` comes before `b` with runs of ASCII digits compared by their value (leading
// zeros aside), everything else byte by byte; names of equal value keep their byte order.
bool number_order(std::string_view a, std::string_view b);

using WalkKey = std::pair<uint64_t, std::string>;

struct Walk {
  using Instant = kest::async::Clock::steady_time;

  struct Unlisted {};
  // Being listed; the inodes read meanwhile (at most 16, none once more came).
  struct Running {
    std::optional<std::vector<uint64_t>> pending;
  };
  struct Failed {};
  // One order of the listed files: the inodes, and each inode's place in them.
  struct Order {
    std::vector<uint64_t> order;
    std::map<uint64_t, size_t> positions;
    void add(uint64_t ino) {
      positions.emplace(ino, order.size());
      order.push_back(ino);
    }
  };
  // By name, and with numbers compared by value (empty when that is the same order).
  struct Listed {
    Order by_name;
    Order by_number;
    const Order& numbered() const { return by_number.order.empty() ? by_name : by_number; }
  };

  std::variant<Unlisted, Running, Failed, Listed> listing;
  Instant touched{};
  std::shared_ptr<std::atomic<uint64_t>> epoch = std::make_shared<std::atomic<uint64_t>>(0);
  uint64_t last = 0;
  uint64_t ahead = 0;  // files: 0, 1, 2 or 4
  // The orders the reads since the last restart went in.
  bool follows_names = true;
  bool follows_numbers = true;
  std::set<uint64_t> scheduled;

  static Walk fresh(uint64_t ino, Instant now);
  // Moves the epoch on (the walk's tasks drop their results) and starts the depth and the
  // orders followed over.
  void restart();
};

// The first chunks prefetched and not read yet, by digest: each one's length and when it
// was fetched, with their total and their order by age kept as they come and go, so that
// making room needs no walk of them all. The verified bytes of a small one are kept too, a
// few MiB in all (the oldest let go first), for its file's read to take instead of reading
// the chunk file back. A plain value, kept under the reader's first-chunk lock.
class FirstChunks {
 public:
  using Instant = Walk::Instant;
  using Kept = std::shared_ptr<const std::vector<uint8_t>>;
  static constexpr uint64_t kKeptChunk = uint64_t{64} << 10;
  static constexpr uint64_t kMostKept = uint64_t{4} << 20;

  bool contains(const std::string& digest) const { return by_digest_.contains(digest); }
  size_t size() const { return by_digest_.size(); }
  uint64_t bytes() const { return bytes_; }
  uint64_t kept_bytes() const { return kept_bytes_; }
  // Adds the chunk, or gives one there already this length and age (and no kept bytes).
  void put(const std::string& digest, uint64_t length, Instant at);
  // Keeps the verified bytes of a chunk still here, of at most kKeptChunk bytes; older
  // chunks' kept bytes go for them to stay within kMostKept.
  void keep(const std::string& digest, Kept bytes);
  void erase(const std::string& digest) { (void)take(digest); }
  // Erases the chunk (its read came): its kept bytes, or none.
  Kept take(const std::string& digest);
  // Drops the oldest (the least digest first among equals) until `need` more bytes fit
  // within `limit` or none are left; the digests dropped, oldest first.
  std::vector<std::string> drop_for(uint64_t need, uint64_t limit);

 private:
  struct Entry {
    uint64_t length = 0;
    Instant at{};
    Kept kept;
  };
  std::map<std::string, Entry> by_digest_;
  std::set<std::pair<Instant, std::string>> by_age_;
  std::set<std::pair<Instant, std::string>> kept_by_age_;
  uint64_t bytes_ = 0;
  uint64_t kept_bytes_ = 0;
};

}  // namespace ksfs_mount::read
