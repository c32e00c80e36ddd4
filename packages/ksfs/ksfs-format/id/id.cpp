/*
 * Makes random and time-ordered id bytes and converts ids to and from hexadecimal text. Ordered
 * ids share one process-wide counter, which keeps their time part rising across threads.
 */
#include "ksfs-format/id/id.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <sys/random.h>

#include "base/encoding/hex.h"

namespace ksfs_format::id {

namespace {

// The highest time part handed out so far; it never goes down.
std::atomic<uint64_t> last_ordered{0};

}  // namespace

IdBytes random_bytes() {
  IdBytes out;
  // getentropy takes at most 256 bytes at once and never returns short.
  if (getentropy(out.data(), out.size()) != 0) {
    std::fputs("operating system randomness\n", stderr);
    std::abort();
  }
  return out;
}

IdBytes ordered_bytes_at(std::chrono::system_clock::time_point now) {
  // All 16 bytes start random; the loop at the end overwrites the first 8.
  IdBytes out = random_bytes();
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const uint64_t now_ns = since < 0 ? 0 : static_cast<uint64_t>(since);
  uint64_t last = last_ordered.load(std::memory_order_relaxed);
  uint64_t next;
  do {
    // After a stamp of 100, a clock at 90 gives 101 and a clock at 250 gives 250. A failed
    // exchange reloads last, so next is computed again.
    next = std::max(now_ns, last + 1);
  } while (!last_ordered.compare_exchange_weak(last, next, std::memory_order_relaxed));
  // Big-endian, so comparing ids byte by byte compares their times.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(next >> (8 * (7 - i)));
  return out;
}

IdBytes ordered_bytes() { return ordered_bytes_at(std::chrono::system_clock::now()); }

std::string id_text(const IdBytes& bytes) { return kest::encoding::hex(bytes); }

// out is written only on success.
bool parse_id_bytes(std::string_view text, IdBytes& out) {
  if (text.size() != 32) return false;
  auto bytes = kest::encoding::unhex(text);
  if (!bytes) return false;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return true;
}

}  // namespace ksfs_format::id
