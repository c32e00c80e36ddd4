// Bound: an opened remote version of a file as OpenRead described it (its chunks, the
// links that serve their bytes and when those links are due for renewal), and Version,
// a version of a file as shown. Plain values; a Bound's lists are shared between copies.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/async/clock.h"
#include "ksfs_proto/v1.h"
#include "read/fetch.h"
#include "read/leases.h"

namespace ksfs_mount::read {

namespace v1 = ksfs_proto::v1;

// The largest file: 2^36 - 1 bytes.
inline constexpr uint64_t kLargestFile = (uint64_t{1} << 36) - 1;
// The largest chunk an OpenRead reply may name.
inline constexpr uint64_t kLargestChunk = uint64_t{64} << 20;

struct Version {
  std::optional<int64_t> mtime;  // nanoseconds
  std::optional<std::string> revision;
  std::optional<std::string> admission;
  uint64_t size = 0;
  bool operator==(const Version&) const = default;
};

struct Chunk {
  std::string digest;  // 64 lower-case hexadecimal digits
  uint64_t length = 0;
};

struct Bound {
  using Instant = kest::async::Clock::steady_time;

  std::string node_id;
  RepositoryKey repository;
  std::optional<std::string> lease_id;
  std::string admission_id;
  std::string revision_id;
  std::string download_url;
  std::string validator;
  std::shared_ptr<const std::vector<Chunk>> chunks;
  std::shared_ptr<const std::vector<uint64_t>> ends;  // cumulative chunk ends
  std::shared_ptr<const std::vector<std::string>> chunk_urls;
  bool has_chunk_urls = false;
  uint64_t ino = 0;
  Instant opened{};
  // Until when the answer said its links serve, on the steady clock; none when it did not say.
  std::optional<Instant> expires;
  uint64_t ticket = 0;
  // Sequential-read state: the furthest end and last chunk of the current run, where
  // and how often runs began, the read-ahead depth in chunks, the chunk up to which
  // fetch-ahead was started, and the reader's read-ahead epoch as last seen.
  std::optional<uint64_t> last_end;
  std::optional<size_t> last_chunk;
  uint64_t jump_start = 0;
  uint64_t jumps = 0;
  uint64_t ahead = 0;
  uint64_t ahead_to = 0;
  uint64_t ahead_epoch = 0;
  uint64_t link_epoch = 0;

  // The bound of a checked OpenRead reply; none when the reply is unsound: a digest
  // that is not 64 lower-case hexadecimal digits, a chunk over 64 MiB, chunk lengths
  // that do not add up to `length` (at most 2^36 - 1), or chunk URLs neither absent
  // nor one per chunk.
  static std::optional<Bound> opened_from(uint64_t ino, RepositoryKey repository, std::string node_id,
                                          std::optional<std::string> lease, const v1::OpenReadResponse& reply,
                                          Instant now);

  size_t count() const { return chunks->size(); }
  uint64_t length() const { return ends->empty() ? 0 : ends->back(); }
  // The byte span [start, end) of chunk i.
  std::pair<uint64_t, uint64_t> span(size_t i) const;
  // What a byte read of chunk i fetches: its chunk URL, or its span of the download URL.
  ByteSource source(size_t i) const;
  // Whether the links need renewing: 240 s after the open with chunk URLs, 840 s without,
  // or 30 s before the answer said they expire.
  bool due(Instant now) const;
  // Takes the renewed links of a copy whose renewal moved the ticket on from this one's
  // `ticket`, when it is the same version.
  void adopt(const Bound& renewed, uint64_t ticket);
  // Takes the links of a renewal's reply; moves the ticket on.
  void renew(std::optional<std::string> lease, const v1::OpenReadResponse& reply, Instant now);
  // Drops the chunk URLs after they were refused; moves the ticket on.
  void drop_chunk_urls();
};

}  // namespace ksfs_mount::read
