#include "ksfs-format/manifest/chunk_reader.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "base/crypto/sha256.h"

namespace ksfs_format::manifest {

namespace {

// Small enough that a read is still cached when it is hashed.
constexpr size_t kFdReadBytes = 256 * 1024;
// Content shorter than this is hashed on the caller's thread alone.
constexpr uint64_t kHelperFrom = 1024 * 1024;

// The one chunk buffer, used as a ring: the caller's thread reads into it ahead while
// a helper thread hashes behind, so copying the input and hashing it overlap. Bytes
// are identified by their offset in the content; offset o lives at o % CHUNK_LENGTH,
// and a byte is overwritten only after it was hashed.
class Pipeline {
 public:
  // Left unfilled: only the bytes read are ever hashed, and a small input touches only
  // the pages it fills.
  Pipeline() : buffer_(std::make_unique_for_overwrite<uint8_t[]>(CHUNK_LENGTH)) {}

  ~Pipeline() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    if (helper_.joinable()) helper_.join();
  }

  // Where the next read may go: after the last byte read, up to the end of the
  // buffer and never over bytes not yet hashed.
  std::span<uint8_t> free_space() {
    if (!helper_.joinable() && written_ - hashed_ == CHUNK_LENGTH) catch_up();
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return written_ - hashed_ < CHUNK_LENGTH; });
    const uint64_t offset = written_ % CHUNK_LENGTH;
    const uint64_t room = std::min(CHUNK_LENGTH - offset, hashed_ + CHUNK_LENGTH - written_);
    return {buffer_.get() + offset, static_cast<size_t>(room)};
  }

  void wrote(size_t n) {
    {
      std::lock_guard lock(mutex_);
      written_ += n;
    }
    changed_.notify_all();
    if (!helper_.joinable() && !no_helper_ && written_ >= kHelperFrom) {
      try {
        helper_ = std::thread([this] { hash_until_done(); });
      } catch (const std::system_error&) {
        // No thread to be had: the caller's thread hashes everything itself.
        no_helper_ = true;
      }
    }
  }

  // Waits for the last byte to be hashed and returns the chunk list.
  std::vector<ChunkId> finish() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    if (helper_.joinable()) {
      helper_.join();
    } else {
      catch_up();
      if (hashed_ % CHUNK_LENGTH != 0) chunks_.push_back(ChunkId{Digest{sha_.finish()}, hashed_ % CHUNK_LENGTH});
    }
    return std::move(chunks_);
  }

 private:
  // Without a helper: hashes on the caller's thread everything read so far.
  void catch_up() {
    while (hashed_ < written_) {
      const uint64_t offset = hashed_ % CHUNK_LENGTH;
      const uint64_t take = std::min(written_ - hashed_, CHUNK_LENGTH - offset);
      sha_.update(std::span<const uint8_t>(buffer_.get() + offset, static_cast<size_t>(take)));
      hashed_ += take;
      if (hashed_ % CHUNK_LENGTH == 0) chunks_.push_back(ChunkId{Digest{sha_.finish()}, CHUNK_LENGTH});
    }
  }

  void hash_until_done() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return written_ > hashed_ || done_ || stop_; });
      if (stop_) return;
      if (written_ == hashed_) {
        // done_, and everything is hashed.
        if (hashed_ % CHUNK_LENGTH != 0) chunks_.push_back(ChunkId{Digest{sha_.finish()}, hashed_ % CHUNK_LENGTH});
        return;
      }
      const uint64_t offset = hashed_ % CHUNK_LENGTH;
      const uint64_t take = std::min(written_ - hashed_, CHUNK_LENGTH - offset);
      lock.unlock();
      sha_.update(std::span<const uint8_t>(buffer_.get() + offset, static_cast<size_t>(take)));
      lock.lock();
      hashed_ += take;
      if (hashed_ % CHUNK_LENGTH == 0) chunks_.push_back(ChunkId{Digest{sha_.finish()}, CHUNK_LENGTH});
      lock.unlock();
      changed_.notify_all();
      lock.lock();
    }
  }

  std::unique_ptr<uint8_t[]> buffer_;
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t written_ = 0;
  uint64_t hashed_ = 0;
  bool done_ = false;
  bool stop_ = false;
  bool no_helper_ = false;
  // Owned by whichever thread hashes; read by the caller only after it stopped.
  kest::crypto::Sha256 sha_;
  std::vector<ChunkId> chunks_;
  std::thread helper_;
};

}  // namespace

kest::Result<Manifest> chunk_reader(const ByteReader& reader) {
  Pipeline pipeline;
  for (;;) {
    const std::span<uint8_t> space = pipeline.free_space();
    const size_t n = TRY(reader(space));
    if (n > space.size()) return kest::fail(kest::Error("reader returned more bytes than asked").set_errno(EIO));
    if (n == 0) break;
    pipeline.wrote(n);
  }
  auto manifest = Manifest::create(pipeline.finish());
  if (!manifest) return kest::fail(manifest.error().to_io_error());
  return std::move(*manifest);
}

ByteReader fd_reader(const kest::files::Fd& fd) {
  const int raw = fd.get();
  return [raw](std::span<uint8_t> out) -> kest::Result<size_t> {
    for (;;) {
      const ssize_t n = ::read(raw, out.data(), std::min(out.size(), kFdReadBytes));
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return kest::fail_errno("reading content to hash");
    }
  };
}

}  // namespace ksfs_format::manifest
