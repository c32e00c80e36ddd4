/*
 * Checks an OpenRead reply into a Bound and keeps that Bound's links current. opened_from builds
 * the chunk list and its running ends, which span and source index later. renew and
 * drop_chunk_urls replace the links and leave the chunks alone; each moves ticket on, which is how
 * adopt tells that another copy holds newer links. Copies share their lists, so a change installs
 * a new list and never edits the old one.
 */
#include "read/bound.h"

#include "base/async/timer.h"
#include "store/digest.h"

namespace ksfs_mount::read {

using namespace std::chrono_literals;

namespace {

std::shared_ptr<const std::vector<std::string>> urls_of(const v1::OpenReadResponse& reply) {
  return std::make_shared<const std::vector<std::string>>(reply.chunk_urls().begin(), reply.chunk_urls().end());
}

// The links' expiry a reply states (wall-clock nanoseconds) as an instant of the steady
// clock `now` belongs to; none when it states none.
std::optional<Bound::Instant> expiry(const v1::OpenReadResponse& reply, Bound::Instant now) {
  if (reply.expires_at_ns() <= 0) return std::nullopt;
  const auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(
      kest::async::current_clock().system_now().time_since_epoch());
  // Adds the remaining lifetime to now: with the wall clock at 1000 s and an expiry of 1100 s, the
  // result is now + 100 s. A past expiry lands before now, so due is true at once.
  return now + (std::chrono::nanoseconds(reply.expires_at_ns()) - wall);
}

}  // namespace

std::optional<Bound> Bound::opened_from(uint64_t ino, RepositoryKey repository, std::string node_id,
                                        std::optional<std::string> lease, const v1::OpenReadResponse& reply,
                                        Instant now) {
  if (reply.length() > kLargestFile) return std::nullopt;
  if (!reply.chunk_urls().empty() && reply.chunk_urls_size() != reply.chunks_size()) return std::nullopt;
  std::vector<Chunk> chunks;
  std::vector<uint64_t> ends;
  chunks.reserve(static_cast<size_t>(reply.chunks_size()));
  ends.reserve(chunks.capacity());
  uint64_t total = 0;
  for (const auto& chunk : reply.chunks()) {
    if (!store::parse_digest(chunk.digest())) return std::nullopt;
    if (chunk.length() > kLargestChunk) return std::nullopt;
    total += chunk.length();  // each at most 2^26, so no wrap before the check below
    // Checked on each pass, so total never exceeds kLargestFile when the next length is added.
    if (total > reply.length()) return std::nullopt;
    chunks.push_back({chunk.digest(), chunk.length()});
    // Lengths 8, 8, 4 give ends 8, 16, 20.
    ends.push_back(total);
  }
  // Catches a sum that falls short; a reply without chunks passes only with length 0.
  if (total != reply.length()) return std::nullopt;
  Bound bound;
  bound.node_id = std::move(node_id);
  bound.repository = std::move(repository);
  bound.lease_id = std::move(lease);
  bound.admission_id = reply.admission_id();
  bound.revision_id = reply.selected_revision_id();
  bound.download_url = reply.download_url();
  bound.validator = reply.validator();
  bound.chunks = std::make_shared<const std::vector<Chunk>>(std::move(chunks));
  bound.ends = std::make_shared<const std::vector<uint64_t>>(std::move(ends));
  bound.chunk_urls = urls_of(reply);
  bound.has_chunk_urls = !bound.chunk_urls->empty();
  bound.ino = ino;
  bound.opened = now;
  bound.expires = expiry(reply, now);
  return bound;
}

std::pair<uint64_t, uint64_t> Bound::span(size_t i) const {
  // No range check: i must be below count(). With ends 8, 16, 20, span(2) is {16, 20}.
  return {i == 0 ? 0 : (*ends)[i - 1], (*ends)[i]};
}

ByteSource Bound::source(size_t i) const {
  // A chunk URL serves one chunk, so its range starts at 0 and not at the chunk's offset in the
  // file.
  if (i < chunk_urls->size()) return {(*chunk_urls)[i], "", 0, (*chunks)[i].length};
  auto [start, end] = span(i);
  return {download_url, validator, start, end};
}

bool Bound::due(Instant now) const {
  return now - opened >= (has_chunk_urls ? 240s : 840s) || (expires && now + 30s >= *expires);
}

void Bound::adopt(const Bound& renewed, uint64_t at) {
  // A Bound that has itself moved on from `at` keeps its own links.
  if (renewed.ticket == at || ticket != at) return;
  // The chunks and ends are not copied below, so the links must belong to the same version.
  if (renewed.admission_id != admission_id || renewed.revision_id != revision_id) return;
  lease_id = renewed.lease_id;
  download_url = renewed.download_url;
  validator = renewed.validator;
  chunk_urls = renewed.chunk_urls;
  has_chunk_urls = renewed.has_chunk_urls;
  opened = renewed.opened;
  expires = renewed.expires;
  ticket = renewed.ticket;
  link_epoch = renewed.link_epoch;
}

void Bound::renew(std::optional<std::string> lease, const v1::OpenReadResponse& reply, Instant now) {
  lease_id = std::move(lease);
  download_url = reply.download_url();
  validator = reply.validator();
  // Renewed chunk URLs that do not name every chunk are not used.
  chunk_urls = reply.chunk_urls_size() == static_cast<int>(count())
                   ? urls_of(reply)
                   : std::make_shared<const std::vector<std::string>>();
  has_chunk_urls = !chunk_urls->empty();
  opened = now;
  expires = expiry(reply, now);
  ++ticket;
  ++link_epoch;
}

void Bound::drop_chunk_urls() {
  // With the list empty, source falls back to spans of the download URL. opened stays, so due now
  // counts 840 s from the same instant.
  chunk_urls = std::make_shared<const std::vector<std::string>>();
  has_chunk_urls = false;
  ++ticket;
  ++link_epoch;
}

}  // namespace ksfs_mount::read
