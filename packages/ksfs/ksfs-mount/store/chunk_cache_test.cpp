/*
 * Exercises a store's on-disk chunk cache: the files named by SHA-256 digest, the rows that index
 * them and the check records that vouch for them. Tests act through the store, then look behind it
 * with direct SQL, stat calls and file removal, so that files, rows and byte totals are compared
 * with each other and not only with return values. Storing results have two layers: an outer one
 * for failure and an inner one that is empty when the chunk has no room and otherwise lists the
 * evicted digests. The caching tests set a budget before they store anything. The last tests add
 * published generations, which compete with chunks for the same room.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/files/fd.h"
#include "base/async/clock.h"
#include "store/disk_faults.h"
#include "store/store.h"
#include "store/test_support.h"

namespace ksfs_mount::store {
namespace {

using testing::Folders;
using testing::sql;

constexpr uint64_t MiB = 1 << 20;
// One hour in nanoseconds, 3600 times 10^9, the unit of now_ns() and of the times written to the
// tables here.
constexpr int64_t kHourNs = 3'600'000'000'000;

struct Chunk {
  std::vector<uint8_t> bytes;
  Digest digest;
};

// Builds a chunk whose digest really matches its bytes, going from hash to hex text to
// parse_digest. Changing either the length or the fill gives other bytes and so another digest,
// which is how tests obtain distinct chunks. The parse result is dereferenced unchecked because a
// SHA-256 hash in hex has the form that parse_digest accepts.
Chunk make_chunk(uint64_t length, uint8_t fill) {
  std::vector<uint8_t> bytes(length, fill);
  auto hash = kest::crypto::sha256(bytes);
  return {bytes, *parse_digest(kest::encoding::hex(hash))};
}

// Gives each test its own folders and a store opened on them. A fatal failure in SetUp keeps the
// test body from running, so the tests use the store without checking the pointer.
class StoreChunkCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = f.open();
    ASSERT_TRUE(opened) << opened.error().display();
    store = std::move(*opened);
  }
  // Reads the index past the store, least recently used first. Each row comes out as digest, a
  // bar, the length and a newline, and an empty table gives an empty string.
  std::string rows() { return sql(f.cache_db(), "SELECT digest, length FROM chunks ORDER BY last_used;"); }
  // Declared before the store because members are destroyed in reverse order: the store pointer is
  // released while its folders object still exists.
  Folders f;
  std::shared_ptr<Store> store;
};

// A chunk's file is chunks/<first two hex digits>/<hex digest> under the cache folder,
// however that folder is written.
TEST(StoreChunkPath, IsUnderItsTwoDigitFolderOfTheCache) {
  const Chunk chunk = make_chunk(10, 7);
  const std::string hex = digest_text(chunk.digest);
  const std::string tail = "chunks/" + hex.substr(0, 2) + "/" + hex;
  // A cache folder written with a trailing slash, or the root itself, must not yield a doubled
  // slash.
  const struct {
    const char* cache;
    std::string path;
  } cases[] = {
      {"/var/cache/kest", "/var/cache/kest/" + tail},
      {"/var/cache/kest/", "/var/cache/kest/" + tail},
      {"relative/cache", "relative/cache/" + tail},
      {"/", "/" + tail},
  };
  // Compares the native strings, since comparing path objects goes element by element and would
  // let a doubled slash pass as equal.
  for (const auto& c : cases) EXPECT_EQ(Store::chunk(c.cache, chunk.digest).native(), c.path) << c.cache;
}

// A chunk's folder is made when it is missing, also after it was removed behind the
// store's back, and never asked for again while it stands.
TEST(StoreChunkFolders, AreMadeWhenMissingAndOnlyThen) {
  kest::async::FakeClock clock;
  Folders f;
  // Shared between the test and the disk, so faults can be switched on and off while the store is
  // in use.
  auto faults = std::make_shared<DiskFaults>();
  auto opened = Store::open(std::make_shared<RealDisk>(clock, faults), f.state, f.cache);
  ASSERT_TRUE(opened) << opened.error().display();
  auto store = *opened;
  ASSERT_TRUE(store->set_cache_budget(100 * MiB, 1000));
  // Chunks of one fill share their folder only by chance: pick three that do.
  std::vector<Chunk> same;
  // Folders are named by the first two hex digits, so about one chunk in 256 lands beside the
  // first, and 4096 tries are ample for two more. The fill byte wraps at 256 but the length keeps
  // growing, so chunks stay distinct: fills 0 and 256 both write zero bytes, but 1000 and 1256 of
  // them.
  for (int fill = 0; same.size() < 3 && fill < 4096; ++fill) {
    auto chunk = make_chunk(1000 + static_cast<uint64_t>(fill), static_cast<uint8_t>(fill));
    if (same.empty() || digest_text(chunk.digest).substr(0, 2) == digest_text(same[0].digest).substr(0, 2))
      same.push_back(std::move(chunk));
  }
  ASSERT_EQ(same.size(), 3u);
  const auto folder = Store::chunk(f.cache, same[0].digest).parent_path();

  // A missing folder is made.
  ASSERT_FALSE(std::filesystem::exists(folder));
  auto first = store->cache_chunk(same[0].digest, same[0].bytes);
  ASSERT_TRUE(first && first->has_value()) << (first ? "no room" : first.error().display());
  // A standing folder is not made again: a failing create_dir_all is never reached.
  faults->fail(DiskOp::create_dir_all, folder.filename().string(), 5, DiskFaults::kAlways);
  auto second = store->cache_chunk(same[1].digest, same[1].bytes);
  ASSERT_TRUE(second && second->has_value()) << (second ? "no room" : second.error().display());
  // Checked besides the successful store, because a store that tried to make the folder and
  // ignored the error would succeed too.
  EXPECT_EQ(faults->failed(DiskOp::create_dir_all), 0u);
  // The fault has to go before the next step, which needs the folder to be made again.
  faults->clear();
  // A folder removed behind the store's back is made again.
  std::filesystem::remove_all(folder);
  auto third = store->cache_chunk(same[2].digest, same[2].bytes);
  ASSERT_TRUE(third && third->has_value()) << (third ? "no room" : third.error().display());
  EXPECT_EQ(store->cached_chunk(same[2].digest).value(), same[2].bytes);
  EXPECT_EQ(store->cached_chunk(same[1].digest).value(), std::nullopt);  // its file went with the folder
  // And so is the whole tree of chunk folders.
  std::filesystem::remove_all(f.cache / "chunks");
  // At 999 bytes this is shorter than every chunk tried above, so it cannot share a digest with
  // one of them.
  auto other = make_chunk(999, 7);
  auto fourth = store->cache_chunk(other.digest, other.bytes);
  ASSERT_TRUE(fourth && fourth->has_value()) << (fourth ? "no room" : fourth.error().display());
  EXPECT_EQ(store->cached_chunk(other.digest).value(), other.bytes);
}

TEST_F(StoreChunkCacheTest, TheBudgetEvictsTheLeastRecentlyUsed) {
  ASSERT_TRUE(store->set_cache_budget(10 * MiB, 1000));
  // Either chunk fits the 10 MiB alone, but both need 16 MiB, so storing the second has to push
  // out the first.
  auto first = make_chunk(8 * MiB, 1), second = make_chunk(8 * MiB, 2);
  auto stored = store->cache_chunk(first.digest, first.bytes);
  ASSERT_TRUE(stored) << stored.error().display();
  ASSERT_TRUE(stored->has_value());
  // Kept, with nothing evicted: the inner value is present and its list is empty, unlike the
  // missing inner value that means no room.
  EXPECT_TRUE(stored->value().empty());
  auto evicted = store->cache_chunk(second.digest, second.bytes);
  ASSERT_TRUE(evicted && evicted->has_value());
  EXPECT_EQ(evicted->value(), std::vector<Digest>{first.digest});
  EXPECT_EQ(rows(), digest_text(second.digest) + "|8388608\n");
  EXPECT_FALSE(std::filesystem::exists(Store::chunk(f.cache, first.digest)));
  EXPECT_EQ(store->cached_chunk(second.digest).value(), second.bytes);
  EXPECT_EQ(store->cached_bytes(), 8 * MiB);
  // Hashes the file with the system tool, so the check relies on neither the store's reading nor
  // its hashing. The first 64 characters of the output are the digest; the rest names the input.
  EXPECT_EQ(testing::run("sha256sum < '" + Store::chunk(f.cache, second.digest).string() + "'").substr(0, 64),
            digest_text(second.digest));
}

TEST_F(StoreChunkCacheTest, AUseKeepsAChunk) {
  ASSERT_TRUE(store->set_cache_budget(3 * MiB, 1000));
  auto a = make_chunk(MiB, 1), b = make_chunk(MiB, 2), c = make_chunk(MiB, 3), d = make_chunk(MiB, 4);
  // Stored in the order a, b, c, these fill the 3 MiB exactly, and a full cache evicts nothing
  // yet.
  for (auto* chunk : {&a, &b, &c}) ASSERT_TRUE(store->cache_chunk(chunk->digest, chunk->bytes));
  // Makes a the most recently used, leaving the order b, c, a. Without this the next store would
  // evict a instead of b.
  ASSERT_TRUE(store->touch_chunk(a.digest).value());
  auto evicted = store->cache_chunk(d.digest, d.bytes);
  ASSERT_TRUE(evicted && evicted->has_value());
  EXPECT_EQ(evicted->value(), std::vector<Digest>{b.digest});
  EXPECT_TRUE(store->has_chunk(a.digest).value());
  EXPECT_FALSE(store->has_chunk(b.digest).value());
}

TEST_F(StoreChunkCacheTest, AChunkThatCannotFitIsNotCached) {
  ASSERT_TRUE(store->set_cache_budget(4 * MiB, 1000));
  auto big = make_chunk(8 * MiB, 1);
  auto stored = store->cache_chunk(big.digest, big.bytes);
  // Having no room is not a failure: the outer result holds, and only the inner one is empty.
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->has_value());
  EXPECT_EQ(store->cached_bytes(), 0u);
  EXPECT_EQ(rows(), "");
}

// A chunk stored again keeps the file it has while that file is the one verified; a
// missing file, one of another length, one rewritten in place or one whose check record
// is gone is written anew.
TEST_F(StoreChunkCacheTest, StoringAgainKeepsAWholeFileAndMendsAnotherOne) {
  ASSERT_TRUE(store->set_cache_budget(100 * MiB, 1000));
  struct Case {
    // Names the case in the trace of a failed check.
    const char* name;
    bool checked;                                         // its check record kept after the first store
    std::function<void(const std::string& path)> change;  // between the two stores
    std::optional<bool> same_file;  // none: a removed file's inode number may come back
  };
  // Overwrites one byte at offset 100 without truncating, so the length and inode number stay as
  // they were and neither can reveal the damage. The letter x is byte 120, while the fills used
  // here run from 20 to 24, so the content does change.
  auto damage = [](const std::string& path) {
    kest::files::Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::pwrite(fd.get(), "x", 1, 100), 1);
  };
  const Case cases[] = {
      {"left alone", true, [](const std::string&) {}, true},
      {"removed", true, [](const std::string& path) { ASSERT_EQ(::unlink(path.c_str()), 0); }, std::nullopt},
      {"cut short", true, [](const std::string& path) { ASSERT_EQ(::truncate(path.c_str(), 10), 0); }, false},
      {"damaged in place, same length", true, damage, false},
      {"its check record gone", false, [](const std::string&) {}, false},
  };
  // A new fill for each case gives a new digest, so no case meets the file or rows of an earlier
  // one.
  uint8_t seed = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto chunk = make_chunk(3000, seed++);
    const std::string path = Store::chunk(f.cache, chunk.digest).string();
    ASSERT_TRUE(store->cache_chunk(chunk.digest, chunk.bytes));
    // The file itself stays intact here. Only the record that it was verified is gone, which is
    // enough for the store to write it anew.
    if (!c.checked) {
      ASSERT_EQ(sql(f.cache_db(), "DELETE FROM chunk_checks WHERE digest = '" + digest_text(chunk.digest) + "';"), "");
    }
    // Taken before the change, so the inode number is that of the first store's file. A different
    // number afterwards shows that the file was replaced, not repaired in place.
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    c.change(path);
    auto again = store->cache_chunk(chunk.digest, chunk.bytes);
    ASSERT_TRUE(again && again->has_value());
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    if (c.same_file) EXPECT_EQ(after.st_ino == before.st_ino, *c.same_file);
    // Whatever happened to the file between the stores, the second one must leave the full
    // original bytes readable.
    auto bytes = store->cached_chunk(chunk.digest);
    ASSERT_TRUE(bytes && *bytes);
    EXPECT_EQ(**bytes, chunk.bytes);
  }
  // Five cases of 3000 bytes each: storing a chunk a second time, mended or not, adds nothing to
  // the total.
  EXPECT_EQ(store->cached_bytes(), 15000u);
}

TEST_F(StoreChunkCacheTest, StoringTwiceCountsOnce) {
  ASSERT_TRUE(store->set_cache_budget(100 * MiB, 1000));
  auto chunk = make_chunk(1000, 7);
  ASSERT_TRUE(store->cache_chunk(chunk.digest, chunk.bytes));
  ASSERT_TRUE(store->cache_chunk(chunk.digest, chunk.bytes));
  EXPECT_EQ(rows(), digest_text(chunk.digest) + "|1000\n");
  EXPECT_EQ(store->cached_bytes(), 1000u);
  // No temporary file is left beside the chunk.
  EXPECT_EQ(
      std::distance(std::filesystem::directory_iterator(Store::chunk(f.cache, chunk.digest).parent_path()),
                    std::filesystem::directory_iterator()),
      1);
}

// Chunks written together are each kept as one written alone: a file with the verified
// bytes, its row and its check, so that a later run reads it without hashing; one that
// does not fit in the room left is not kept, and a chunk whose verified file stands keeps it.
TEST_F(StoreChunkCacheTest, ChunksWrittenTogetherAreEachKeptAndVouched) {
  ASSERT_TRUE(store->set_cache_budget(10 * MiB, 1000));
  // The large chunk equals the whole budget, so it cannot fit beside the 100 bytes already
  // standing. It comes before the last one in the batch to show that a refused chunk does not stop
  // those after it.
  auto standing = make_chunk(100, 1), small = make_chunk(200, 2), large = make_chunk(10 * MiB, 3),
       last = make_chunk(300, 4);
  ASSERT_TRUE(store->cache_chunk(standing.digest, standing.bytes));
  struct stat before {};
  ASSERT_EQ(::stat(Store::chunk(f.cache, standing.digest).c_str(), &before), 0);
  const std::vector<Store::ChunkWrite> writes{{standing.digest, standing.bytes},
                                              {small.digest, small.bytes},
                                              {large.digest, large.bytes},
                                              {last.digest, last.bytes}};
  auto cached = store->cache_chunks(writes);
  ASSERT_TRUE(cached) << cached.error().display();
  // The flags follow the order of the writes. The chunk that already stood counts as kept although
  // its file is not written again.
  EXPECT_EQ(cached->kept, (std::vector<bool>{true, true, false, true}));
  EXPECT_FALSE(cached->failed);
  // The large chunk is turned away instead of making room for itself by evicting the others.
  EXPECT_TRUE(cached->evicted.empty());
  for (const auto* chunk : {&standing, &small, &last}) {
    EXPECT_EQ(store->cached_chunk(chunk->digest).value(), chunk->bytes);
    EXPECT_TRUE(store->chunk_vouched(chunk->digest, chunk->bytes.size()).value());
  }
  EXPECT_FALSE(store->has_chunk(large.digest).value());
  EXPECT_FALSE(std::filesystem::exists(Store::chunk(f.cache, large.digest)));
  struct stat after {};
  ASSERT_EQ(::stat(Store::chunk(f.cache, standing.digest).c_str(), &after), 0);
  // The same inode number shows that the batch left the verified file in place.
  EXPECT_EQ(after.st_ino, before.st_ino);
  // 100 + 200 + 300 bytes: the standing chunk is counted once and the refused one not at all.
  EXPECT_EQ(store->cached_bytes(), 600u);
  EXPECT_EQ(sql(f.cache_db(), "SELECT count(*) FROM chunk_checks;"), "3\n");
}

// Placements whose rows wait are not cached yet; their rows are indexed in one commit
// later. A placement never indexed (the mount stopped first) is neither cached nor
// verified for a later run, which caches the chunk again as any other.
TEST_F(StoreChunkCacheTest, PlacedChunksAreCachedOnlyOnceIndexed) {
  ASSERT_TRUE(store->set_cache_budget(10 * MiB, 1000));
  auto first = make_chunk(100, 1), second = make_chunk(200, 2), lost = make_chunk(300, 3);
  std::vector<Store::PlacedChunk> rows;
  for (const auto* chunk : {&first, &second, &lost}) {
    const std::vector<Store::ChunkWrite> writes{{chunk->digest, chunk->bytes}};
    // Placing puts the file on disk but leaves index and check record alone, so the file exists
    // while has_chunk and chunk_vouched still say no. The returned placement is what index_chunks
    // needs later.
    auto placed = store->place_chunks(writes);
    ASSERT_TRUE(placed) << placed.error().display();
    EXPECT_EQ(placed->kept, std::vector<bool>{true});
    ASSERT_EQ(placed->placed.size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(Store::chunk(f.cache, chunk->digest)));
    EXPECT_FALSE(store->has_chunk(chunk->digest).value());
    EXPECT_FALSE(store->chunk_vouched(chunk->digest, chunk->bytes.size()).value());
    // The third placement is dropped here, standing for a run that ended before its rows were
    // indexed.
    if (chunk != &lost) rows.push_back(placed->placed[0]);
  }
  auto evicted = store->index_chunks(rows);
  ASSERT_TRUE(evicted) << evicted.error().display();
  EXPECT_TRUE(evicted->empty());
  for (const auto* chunk : {&first, &second}) {
    EXPECT_EQ(store->cached_chunk(chunk->digest).value(), chunk->bytes);
    EXPECT_TRUE(store->chunk_vouched(chunk->digest, chunk->bytes.size()).value());
  }
  // 100 + 200 bytes: the placed but unindexed file does not count towards the total.
  EXPECT_EQ(store->cached_bytes(), 300u);

  // Releases the old store before the same folders are opened again, so the new one has only what
  // is on disk to go by.
  store.reset();
  auto reopened = f.open();
  ASSERT_TRUE(reopened) << reopened.error().display();
  store = std::move(*reopened);
  ASSERT_TRUE(store->set_cache_budget(10 * MiB, 1000));
  EXPECT_FALSE(store->has_chunk(lost.digest).value());
  EXPECT_FALSE(store->chunk_vouched(lost.digest, lost.bytes.size()).value());
  // The file was placed earlier, but without a row the store treats it as a miss and does not
  // serve its bytes.
  EXPECT_EQ(store->cached_chunk(lost.digest).value(), std::nullopt);
  EXPECT_EQ(store->cached_bytes(), 300u);
  ASSERT_TRUE(store->cache_chunk(lost.digest, lost.bytes));
  EXPECT_EQ(store->cached_chunk(lost.digest).value(), lost.bytes);
  EXPECT_TRUE(store->chunk_vouched(lost.digest, lost.bytes.size()).value());
  EXPECT_EQ(store->cached_bytes(), 600u);
  EXPECT_EQ(sql(f.cache_db(), "SELECT count(*) FROM chunk_checks;"), "3\n");
}

TEST_F(StoreChunkCacheTest, MissesForgetOnlyMissingFiles) {
  ASSERT_TRUE(store->set_cache_budget(100 * MiB, 1000));
  auto small = make_chunk(10, 1), gone = make_chunk(20, 2);
  ASSERT_TRUE(store->cache_chunk(small.digest, small.bytes));
  ASSERT_TRUE(store->cache_chunk(gone.digest, gone.bytes));
  // Five bytes from offset 2, well within the ten stored.
  EXPECT_EQ(store->cached_range(small.digest, 2, 5).value(), std::vector<uint8_t>(5, 1));
  // Asking for 100 bytes of a ten-byte chunk is a miss, not a short read. The file is still there,
  // so the chunk must stay indexed.
  EXPECT_EQ(store->cached_range(small.digest, 0, 100).value(), std::nullopt);
  EXPECT_TRUE(store->has_chunk(small.digest).value());
  std::filesystem::remove(Store::chunk(f.cache, gone.digest));
  // The read finds the file gone and drops its row as well, so the total falls from 30 to 10
  // bytes.
  EXPECT_EQ(store->cached_chunk(gone.digest).value(), std::nullopt);
  EXPECT_FALSE(store->has_chunk(gone.digest).value());
  EXPECT_EQ(store->cached_bytes(), 10u);
  // A digest that was never stored is a plain miss, not an error.
  EXPECT_EQ(store->cached_chunk(make_chunk(5, 9).digest).value(), std::nullopt);
}

TEST_F(StoreChunkCacheTest, TouchNeverWaits) {
  auto chunk = make_chunk(10, 1);
  ASSERT_TRUE(store->set_cache_budget(MiB, 1000));
  ASSERT_TRUE(store->cache_chunk(chunk.digest, chunk.bytes));
  // Held until the end of the test, so the other thread's touch meets a taken lock. If touch
  // waited for it, the join below would never return.
  auto locked = store->lock();
  // Starts as true so that the false checked at the end can only come from the call.
  bool touched = true;
  std::thread other([&] { touched = store->touch_chunk(chunk.digest).value(); });
  other.join();
  EXPECT_FALSE(touched);
}

TEST_F(StoreChunkCacheTest, AZeroBudgetEmptiesTheCache) {
  ASSERT_TRUE(store->set_cache_budget(100 * MiB, 1000));
  std::vector<Digest> all;
  for (uint8_t i = 0; i < 70; ++i) {  // more than one page of victims
    auto chunk = make_chunk(100, i);
    ASSERT_TRUE(store->cache_chunk(chunk.digest, chunk.bytes));
    all.push_back(chunk.digest);
  }
  auto evicted = store->set_cache_budget(0, 0);
  ASSERT_TRUE(evicted);
  // The count is compared as well as the sets, since a set would hide a digest reported twice.
  EXPECT_EQ(evicted->size(), all.size());
  EXPECT_EQ(std::set<Digest>(evicted->begin(), evicted->end()), std::set<Digest>(all.begin(), all.end()));
  EXPECT_EQ(rows(), "");
  EXPECT_EQ(store->cached_bytes(), 0u);
}

TEST(StoreChunkDigest, OnlyLowerCaseHexNamesAChunk) {
  const std::string good(64, 'a');
  EXPECT_TRUE(parse_digest(good));
  // The two values with slashes are 64 characters long like a good digest, so only their
  // characters can rule them out. This matters because the digest text becomes part of a file
  // path.
  for (std::string bad : {std::string(64, 'A'), std::string(63, 'a'), std::string(65, 'a'),
                          "../../" + std::string(58, 'a'), std::string(62, 'a') + "/x", std::string()}) {
    EXPECT_FALSE(parse_digest(bad)) << bad;
  }
  EXPECT_EQ(Store::chunk("/c", *parse_digest(good)), std::filesystem::path("/c/chunks/aa") / good);
}

// A row whose digest does not parse never becomes a path: eviction passes it over.
TEST_F(StoreChunkCacheTest, RowsThatAreNoDigestAreNeverPaths) {
  ASSERT_TRUE(store->set_cache_budget(100 * MiB, 1000));
  auto chunk = make_chunk(100, 1);
  ASSERT_TRUE(store->cache_chunk(chunk.digest, chunk.bytes));
  std::ofstream(f.root.path() / "victim") << "keep me";
  {
    // The row is written through the store's own connection, which is reached only with its lock
    // held. The inner scope releases that lock before set_cache_budget is called.
    auto locked = store->lock();
    ASSERT_TRUE(locked->cache_db.exec("INSERT INTO chunks VALUES ('../../victim', 5, 0);"));
  }
  auto evicted = store->set_cache_budget(0, 0);
  ASSERT_TRUE(evicted);
  // The budget of zero evicts the real chunk, while the unparsable row is neither reported nor
  // allowed to stop the eviction.
  EXPECT_EQ(*evicted, std::vector<Digest>{chunk.digest});
  EXPECT_TRUE(std::filesystem::exists(f.root.path() / "victim"));
}

// A published generation competes with chunks: younger than a day it goes only while
// the disk share is exceeded.
class StoreTrimTest : public StoreChunkCacheTest {
 protected:
  // Writes the rows of a published file: an item, its generation 1 in phase ready, and a listing
  // entry whose listed_seq equals the generation's repo_seq, both 5. The extra SQL runs on the
  // state database after the item and generation exist, so a caller can spoil a single condition
  // and leave the others met.
  void publish(uint64_t ino, uint64_t length, int64_t ready_ns, const std::string& extra = "") {
    auto locked = store->lock();
    std::string n = std::to_string(ino);
    ASSERT_TRUE(locked->state.exec(
        "INSERT INTO items (ino, workspace_id, repo_id, branch_id, node_id, admission_id) VALUES (" + n +
        ", 'w', 'r', 'b', 'node" + n +
        "', 'a');"
        "INSERT INTO generations (ino, generation, length, phase, repo_seq, ready_ns) VALUES (" +
        n + ", 1, " + std::to_string(length) + ", 'ready', 5, " + std::to_string(ready_ns) + ");" + extra));
    ASSERT_TRUE(locked->cache_db.exec("INSERT INTO entries (repo_id, node_id, listed_seq) VALUES ('r', 'node" +
                                   n + "', 5);"));
  }
  // Sets the time of last use by hand, so a chunk's place among the generations does not depend on
  // when the test ran.
  void age_chunk(const Digest& digest, int64_t last_used) {
    auto locked = store->lock();
    ASSERT_TRUE(locked->cache_db.exec("UPDATE chunks SET last_used = " + std::to_string(last_used) +
                                   " WHERE digest = '" + digest_text(digest) + "';"));
  }
  std::string phases() {
    return sql(f.state_db(), "SELECT ino, phase FROM generations ORDER BY ino, generation;");
  }
};

TEST_F(StoreTrimTest, YoungGenerationsStayWhileTheShareHolds) {
  // The chunk was last used three hours ago and the generation became ready two hours ago, so the
  // chunk is the older of the two and the generation is well under a day old.
  const int64_t now = now_ns();
  ASSERT_TRUE(store->set_cache_budget(100 * MiB, 1000));
  auto chunk = make_chunk(MiB, 1);
  ASSERT_TRUE(store->cache_chunk(chunk.digest, chunk.bytes));
  age_chunk(chunk.digest, now - 3 * kHourNs);
  publish(10, MiB, now - 2 * kHourNs);
  // Only asks which victims would be chosen for a given room. The lock is taken here and passed
  // on, and it is released when the lambda returns.
  auto pick = [&](Room room) {
    auto locked = store->lock();
    return store->over_budget(locked, room, 64, true).value();
  };
  // Only the byte budget is exceeded: the older chunk goes, the young generation stays.
  auto budget_only = pick(Room{MiB + MiB / 2, 100 * MiB, MiB});
  EXPECT_EQ(budget_only.chunks, std::vector<Digest>{chunk.digest});
  EXPECT_TRUE(budget_only.generations.empty());
  // With the disk share exceeded as well, the generation goes too, after the older chunk.
  auto share_too = pick(Room{MiB + MiB / 2, MiB / 2, MiB});
  EXPECT_EQ(share_too.chunks, std::vector<Digest>{chunk.digest});
  EXPECT_EQ(share_too.generations, (std::vector<GenerationVictim>{{10, 1, MiB}}));
  // Nothing was changed by picking.
  EXPECT_TRUE(store->has_chunk(chunk.digest).value());
  EXPECT_EQ(phases(), "10|ready\n");
}

TEST_F(StoreTrimTest, GenerationsInUseAreNotEvicted) {
  // Two days old, so age protects none of these generations. With a budget of zero as well,
  // whatever survives does so because of its own state.
  const int64_t old = now_ns() - 48 * kHourNs;
  ASSERT_TRUE(store->set_cache_budget(0, 1000));
  // Has a row in dirty, which keeps it although everything else would let it go.
  publish(20, 100, old, "INSERT INTO dirty (ino) VALUES (20);");
  // A second generation of the same file is still in phase hashed, so the ready one below it stays
  // too.
  publish(21, 100, old + 1,
          "INSERT INTO generations (ino, generation, length, phase) VALUES (21, 2, 1, 'hashed');");
  // Without a node id the item no longer matches any listing entry.
  publish(22, 100, old + 2, "UPDATE items SET node_id = NULL WHERE ino = 22;");
  // The generation's repo_seq of 9 is ahead of the listed 5, so the listing does not yet cover it.
  publish(23, 100, old + 3, "UPDATE generations SET repo_seq = 9 WHERE ino = 23;");
  // The only one here with nothing to hold it back. Its spool row and the file written next let
  // the test see both reclaimed.
  publish(24, 100, old + 4, "INSERT INTO spool (name, ino, generation) VALUES ('24.1', 24, 1);");
  std::ofstream(f.state / "spool" / "24.1") << std::string(100, 'x');
  publish(25, 100, old + 5);  // a handle holds it open
  store->opened(25);
  // The evicted generation is reclaimed: its spool file and rows go.
  EXPECT_TRUE(store->trim_cache().value());
  EXPECT_EQ(phases(), "20|ready\n21|ready\n21|hashed\n22|ready\n23|ready\n25|ready\n");
  EXPECT_EQ(sql(f.state_db(), "SELECT count(*) FROM spool;"), "0\n");
  EXPECT_FALSE(std::filesystem::exists(f.state / "spool" / "24.1"));
  // Once the handle is closed nothing protects file 25, and the next trim removes the same
  // generation that the first one had to leave.
  ASSERT_TRUE(store->closed(25));
  EXPECT_TRUE(store->trim_cache().value());
  EXPECT_EQ(sql(f.state_db(), "SELECT count(*) FROM generations WHERE ino = 25;"), "0\n");
}

}  // namespace
}  // namespace ksfs_mount::store
