// The building blocks of chunk fetches: shared chunk buffers, the SHA-256 check of a
// chunk against its digest text, the byte read with its short retries, and the fetch
// cell and in-flight table that let every task wanting one chunk share one fetch.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/semaphore.h"
#include "base/async/task.h"
#include "base/error/error.h"
#include "remote/backend.h"

namespace ksfs_mount::read {

using ksfs_fskit::remote::Backend;
using remote::Outcome;
using remote::Status;

// Chunk bytes, shared and never changed: a copy shares the bytes.
using Bytes = std::shared_ptr<const std::vector<uint8_t>>;
// A large buffer goes back to the recycled buffers once its last copy is gone.
Bytes share(std::vector<uint8_t> bytes);

// Work on this many bytes or more leaves the runtime worker for the blocking pool.
inline constexpr uint64_t kBlockingBytes = 1 << 20;

// What one byte read fetches: the bytes [start, end) of `url`, whose replies must carry
// "etag" `validator` when it is not empty.
struct ByteSource {
  std::string url;
  std::string validator;
  uint64_t start = 0;
  uint64_t end = 0;
};

// Whether the SHA-256 of `bytes`, as 64 lower-case hexadecimal digits, is `digest`
// byte for byte. Hashes 1 MiB or more on the blocking pool; an error when that job
// could not run.
kest::async::Task<kest::Result<bool>> verified(Bytes bytes, std::string digest);
bool matches(std::span<const uint8_t> bytes, std::string_view digest);

// One byte read of `source` through the remote, retried after 50 ms and then 200 ms
// when an attempt failed within a second with DEADLINE_EXCEEDED, INTERNAL or UNAVAILABLE.
kest::async::Task<Outcome<Bytes>> transfer(const Backend& remote, ByteSource source);

// A once-set slot for one chunk's bytes. Its gate lets one task at a time fetch; the
// others wait in arrival order and then take the stored bytes, or fetch themselves
// when the holder failed.
class FetchCell {
 public:
  std::optional<Bytes> bytes() const;
  // Stores the bytes; the first set wins and the cell never changes afterwards.
  void set(Bytes bytes);
  kest::async::Semaphore& gate() { return gate_; }

 private:
  mutable std::mutex mutex_;
  std::optional<Bytes> bytes_;
  kest::async::Semaphore gate_{1};
};

// Digest text to the cell of its running fetch, under one plain lock.
class Fetching {
 public:
  // The digest's cell, made when there is none (then `made`, when given, is set).
  std::shared_ptr<FetchCell> join(const std::string& digest, bool* made = nullptr);
  // The digest's cell, or none.
  std::shared_ptr<FetchCell> find(const std::string& digest) const;
  // A new cell for the digest; none when one is there already.
  std::shared_ptr<FetchCell> begin(const std::string& digest);
  bool contains(const std::string& digest) const;
  // Removes the digest's entry when it is `cell` and the cell holds bytes or nobody
  // but the table and the caller holds it.
  void settle(const std::string& digest, const std::shared_ptr<FetchCell>& cell);
  // Removes the digest's entry when it is `cell`, whatever the cell holds.
  void drop(const std::string& digest, const std::shared_ptr<FetchCell>& cell);
  size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<FetchCell>> cells_;
};

}  // namespace ksfs_mount::read
