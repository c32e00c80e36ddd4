// Verified chunk files: the identity recorded with a chunk when it is cached or checked
// again holds only while nothing wrote, replaced or removed its file since, and only for
// the length asked for.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "store/store.h"
#include "store/test_support.h"

namespace ksfs_mount::store {
namespace {

using testing::Folders;
using testing::sql;

// The digest has to be the real hash of the bytes, since the tests cache the pair as a verified
// chunk.
struct Chunk {
  std::vector<uint8_t> bytes;
  Digest digest;
};

// Fills the chunk with one repeated byte, so that equal arguments give equal bytes and an equal
// digest. The digest takes the SHA-256 through its hex text, the form parse_digest reads.
Chunk make_chunk(uint64_t length, uint8_t fill) {
  std::vector<uint8_t> bytes(length, fill);
  auto hash = kest::crypto::sha256(bytes);
  return {bytes, *parse_digest(kest::encoding::hex(hash))};
}

// Overwrites one byte of the file in place, its size kept.
void flip_byte(const Path& path) {
  // Opened without O_TRUNC or O_CREAT, so the inode and the size stay and only the modification
  // time can tell of the write. The file needs at least 11 bytes, as offset 10 is read first.
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  char byte = 0;
  ASSERT_EQ(::pread(fd, &byte, 1, 10), 1);
  // XOR undoes itself: a fill byte of 0x07 becomes 0x5d, and a second call makes it 0x07 again.
  byte = static_cast<char>(byte ^ 0x5a);
  ASSERT_EQ(::pwrite(fd, &byte, 1, 10), 1);
  ::close(fd);
}

TEST(StoreChunkChecks, AVouchedChunkStaysVouchedOnlyWhileItsFileIsUntouched) {
  constexpr uint64_t kLength = 4096;
  const struct {
    std::string name;
    // Runs between caching the chunk and asking about it; the length below is the one asked for,
    // not the one cached.
    std::function<void(Store&, const Chunk&, const Path&)> after;
    uint64_t length;
    bool vouched;
  } cases[] = {
      {"untouched", [](Store&, const Chunk&, const Path&) {}, kLength, true},
      {"asked for another length", [](Store&, const Chunk&, const Path&) {}, kLength + 1, false},
      {"written in place at once", [](Store&, const Chunk&, const Path& path) { flip_byte(path); }, kLength, false},
      {"replaced by another file",
       [](Store&, const Chunk& chunk, const Path& path) {
         // The new file has the same bytes and size. It is refused for its inode and for the time
         // of its write, which lies outside the first second of the epoch.
         const Path other = path.string() + ".new";
         {
           std::ofstream out(other, std::ios::binary);
           out.write(reinterpret_cast<const char*>(chunk.bytes.data()), static_cast<std::streamsize>(kLength));
         }
         ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
       },
       kLength, false},
      {"forgotten and cached again",
       [](Store& store, const Chunk& chunk, const Path&) {
         // Forgetting drops the record with the chunk, so the answer afterwards rests on the
         // record that the second caching makes.
         ASSERT_TRUE(store.forget_chunk(chunk.digest));
         auto again = store.cache_chunk(chunk.digest, chunk.bytes);
         ASSERT_TRUE(again && again->has_value());
       },
       kLength, true},
      {"written in place, then checked again",
       [](Store& store, const Chunk& chunk, const Path& path) {
         // After both flips the content matches the digest again, yet the kernel has set the time
         // of the write. The chunk is therefore not vouched for until vouch_chunk stamps the file
         // and records the new time.
         flip_byte(path);
         flip_byte(path);  // the same bytes again, in a file written since its check
         ASSERT_FALSE(store.chunk_vouched(chunk.digest, kLength).value());
         ASSERT_TRUE(store.vouch_chunk(chunk.digest));
       },
       kLength, true},
      {"removed", [](Store&, const Chunk&, const Path& path) { ASSERT_EQ(::unlink(path.c_str()), 0); }, kLength,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folders and store, so that no record or file of an earlier case can
    // answer for it.
    Folders f;
    auto opened = f.open();
    ASSERT_TRUE(opened) << opened.error().display();
    auto store = std::move(*opened);
    ASSERT_TRUE(store->set_cache_budget(1 << 20, 1000));
    const auto chunk = make_chunk(kLength, 7);
    EXPECT_FALSE(store->chunk_vouched(chunk.digest, kLength).value());  // not cached
    // Cached bytes are verified ones: the file written is recorded with them.
    auto cached = store->cache_chunk(chunk.digest, chunk.bytes);
    ASSERT_TRUE(cached && cached->has_value());
    const Path path = Store::chunk(f.cache, chunk.digest);
    c.after(*store, chunk, path);
    auto vouched = store->chunk_vouched(chunk.digest, c.length);
    // A failed lookup must not pass for a plain "not vouched", so the error is ruled out before
    // the value is compared.
    ASSERT_TRUE(vouched) << vouched.error().display();
    EXPECT_EQ(*vouched, c.vouched);
  }
}

TEST(StoreChunkChecks, TheRecordOutlivesTheStoreAndGoesWithItsChunk) {
  Folders f;
  const auto chunk = make_chunk(1000, 3);
  {
    auto store = f.open().value();
    ASSERT_TRUE(store->set_cache_budget(1 << 20, 1000));
    auto cached = store->cache_chunk(chunk.digest, chunk.bytes);
    ASSERT_TRUE(cached && cached->has_value());
    // The first store is closed before the same folders are opened again, so the answer below can
    // only come from the database and the file.
    ASSERT_TRUE(Store::close(std::move(store)));
  }
  auto store = f.open().value();
  EXPECT_TRUE(store->chunk_vouched(chunk.digest, 1000).value());
  EXPECT_EQ(sql(f.cache_db(), "SELECT count(*) FROM chunk_checks;"), "1\n");
  ASSERT_TRUE(store->forget_chunk(chunk.digest));
  EXPECT_EQ(sql(f.cache_db(), "SELECT count(*) FROM chunk_checks;"), "0\n");
  // A chunk that is not cached is never recorded, nor is a file of it that the index lacks.
  ASSERT_TRUE(store->vouch_chunk(chunk.digest));
  // With the file gone, stamp_chunk answers none and vouch_chunk succeeds without touching the
  // index.
  EXPECT_EQ(sql(f.cache_db(), "SELECT count(*) FROM chunk_checks;"), "0\n");
  const Path path = Store::chunk(f.cache, chunk.digest);
  std::filesystem::create_directories(path.parent_path());
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(chunk.bytes.data()),
              static_cast<std::streamsize>(chunk.bytes.size()));
  }
  // Now the file can be stamped, but record_check finds no row in chunks and returns before its
  // insert.
  ASSERT_TRUE(store->vouch_chunk(chunk.digest));
  EXPECT_EQ(sql(f.cache_db(), "SELECT count(*) FROM chunk_checks;"), "0\n");
  // The file passes the stat, so it is the missing index row that makes this false.
  EXPECT_FALSE(store->chunk_vouched(chunk.digest, 1000).value());
}

}  // namespace
}  // namespace ksfs_mount::store
