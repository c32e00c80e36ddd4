/*
 * Reads chunk bytes from the remote, checks them against a digest, and keeps the table through
 * which tasks find a fetch that is already running. Whatever transfer reads leaves it wrapped by
 * share, so callers pass around one buffer. The table hands out cells by digest, and removal
 * compares the cell pointer too, so a late caller cannot remove a newer cell stored under the same
 * digest. The table's lock is taken before a cell's, never the other way round.
 */
#include "read/fetch.h"

#include <chrono>

#include "base/async/runtime.h"
#include "base/async/timer.h"
#include "remote/buffers.h"
#include "store/digest.h"

namespace ksfs_mount::read {

using namespace std::chrono_literals;
using kest::async::Task;

Bytes share(std::vector<uint8_t> bytes) {
  // The last holder gives a large buffer back for the next transfer to fill.
  auto* held = new std::vector<uint8_t>(std::move(bytes));
  // The deleter frees only the emptied vector object, since its storage has been moved to
  // remote::Buffers first. The const_cast is sound because the vector was created non-const.
  return Bytes(held, [](const std::vector<uint8_t>* done) {
    auto* buffer = const_cast<std::vector<uint8_t>*>(done);
    remote::Buffers::give(std::move(*buffer));
    delete buffer;
  });
}

bool matches(std::span<const uint8_t> bytes, std::string_view digest) {
  return store::Digest::of_bytes(bytes).to_hex() == digest;
}

Task<kest::Result<bool>> verified(Bytes bytes, std::string digest) {
  // Exactly 1 MiB already goes to the pool; one byte less is hashed here. Without a current
  // runtime there is no pool, so any size is hashed on the calling thread.
  if (bytes->size() < kBlockingBytes) co_return matches(*bytes, digest);
  auto* runtime = kest::async::Runtime::current();
  if (runtime == nullptr) co_return matches(*bytes, digest);
  // The job is a named value: a lambda temporary in a co_await is destroyed twice by g++ 12.
  auto check = [bytes, digest] { return matches(*bytes, digest); };
  auto checked = co_await runtime->blocking(std::move(check));
  // Reached when the job itself did not run. A digest that differs is not an error but a plain
  // false.
  if (!checked) co_return kest::unexpected<kest::Error>(checked.error().context("digest check"));
  co_return *checked;
}

namespace {

bool retried(::grpc::StatusCode code) {
  return code == ::grpc::StatusCode::DEADLINE_EXCEEDED || code == ::grpc::StatusCode::INTERNAL ||
         code == ::grpc::StatusCode::UNAVAILABLE;
}

}  // namespace

Task<Outcome<Bytes>> transfer(const Backend& remote, ByteSource source) {
  static constexpr std::chrono::milliseconds kDelays[] = {50ms, 200ms};
  auto& clock = kest::async::current_clock();
  for (size_t attempt = 0;; ++attempt) {
    const auto started = clock.now();
    auto got = co_await remote.read(source.url, source.validator, source.start, source.end);
    if (got) co_return share(std::move(*got));
    const bool quick = clock.now() - started < 1s;
    // At most three reads: attempts 0 and 1 may sleep 50 ms and 200 ms, while attempt 2 equals the
    // size of kDelays and returns its error.
    if (attempt >= std::size(kDelays) || !quick || !retried(got.error().code)) {
      co_return remote::failed(std::move(got.error()));
    }
    // When the sleep does not complete, the caller gets the error of the last read.
    if (!co_await kest::async::sleep_for(kDelays[attempt])) co_return remote::failed(std::move(got.error()));
  }
}

std::optional<Bytes> FetchCell::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

void FetchCell::set(Bytes bytes) {
  std::lock_guard lock(mutex_);
  if (!bytes_) bytes_ = std::move(bytes);
}

std::shared_ptr<FetchCell> Fetching::join(const std::string& digest, bool* made) {
  std::lock_guard lock(mutex_);
  // operator[] inserts a null pointer for a new digest. It is filled before the lock is released,
  // so no other task can see an empty entry.
  auto& cell = cells_[digest];
  if (made) *made = !cell;
  if (!cell) cell = std::make_shared<FetchCell>();
  return cell;
}

std::shared_ptr<FetchCell> Fetching::find(const std::string& digest) const {
  std::lock_guard lock(mutex_);
  auto found = cells_.find(digest);
  return found == cells_.end() ? nullptr : found->second;
}

std::shared_ptr<FetchCell> Fetching::begin(const std::string& digest) {
  std::lock_guard lock(mutex_);
  auto& cell = cells_[digest];
  if (cell) return nullptr;
  cell = std::make_shared<FetchCell>();
  return cell;
}

bool Fetching::contains(const std::string& digest) const {
  std::lock_guard lock(mutex_);
  return cells_.contains(digest);
}

void Fetching::settle(const std::string& digest, const std::shared_ptr<FetchCell>& cell) {
  std::lock_guard lock(mutex_);
  auto found = cells_.find(digest);
  if (found == cells_.end() || found->second != cell) return;
  // The count of 2 is the table's pointer plus the caller's. With one waiter it is 3, so a cell
  // without bytes stays and the waiter's gate remains the one newcomers join. The count cannot
  // grow through the table here, because handing out a cell needs the same lock.
  if (cell->bytes() || cell.use_count() <= 2) cells_.erase(found);
}

void Fetching::drop(const std::string& digest, const std::shared_ptr<FetchCell>& cell) {
  std::lock_guard lock(mutex_);
  auto found = cells_.find(digest);
  if (found != cells_.end() && found->second == cell) cells_.erase(found);
}

size_t Fetching::size() const {
  std::lock_guard lock(mutex_);
  return cells_.size();
}

}  // namespace ksfs_mount::read
