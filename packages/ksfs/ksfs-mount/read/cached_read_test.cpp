// The warm road through the real stateful fake file service and a real store: reads on
// the caller's thread from verified chunk files give the task road's bytes and ask the
// service for nothing; whatever is not such a file is left to the task road; a chunk file
// verified by an earlier run is read without hashing unless something wrote it since. The
// mapped road gives the same bytes, refuses what the copying road refuses and maps what
// a chunk's path names now.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "read/read_fixture.h"

namespace ksfs_mount::read {
namespace {

using kest::async::testing::eventually;
using testing::kMiB;
using testing::ReadPath;
using kest::async::Task;
using namespace std::chrono_literals;

class CachedRead : public ReadPath {
 protected:
  // A new handle of big.bin, bound by a one-byte read at `at` through the task road.
  std::shared_ptr<Handle> bound(uint64_t at = 0) {
    auto handle = std::make_shared<Handle>(ino_of("big.bin"), std::nullopt);
    auto first = read(handle, at, 1);
    EXPECT_TRUE(first && first->size() == 1);
    return handle;
  }
  // big.bin read whole through the task road: every chunk cached and verified.
  std::shared_ptr<Handle> warmed() {
    auto handle = bound();
    auto all = whole(handle, 4 * kMiB);
    EXPECT_TRUE(all && *all == big);
    EXPECT_TRUE(eventually([&] { return reader->fetching().size() == 0; }));
    return handle;
  }
  std::optional<std::string> cached(Handle& handle, uint64_t offset, size_t size) {
    std::string out(size, '\0');
    auto got = reader->read_cached(handle, offset, std::span(reinterpret_cast<uint8_t*>(out.data()), size));
    if (!got) return std::nullopt;
    out.resize(*got);
    return out;
  }
  // The same read through the mapped road, its slices joined.
  std::optional<std::string> viewed(Handle& handle, uint64_t offset, size_t size) {
    auto view = reader->view_cached(handle, offset, size);
    if (!view) return std::nullopt;
    std::string out;
    for (const auto& piece : view->pieces) out.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    EXPECT_EQ(out.size(), view->size);
    return out;
  }
  // The same view made on the runtime, whose fake clock the reader reads.
  Task<std::optional<Reader::CachedView>> view_task(Handle& handle, uint64_t offset, size_t size) {
    co_return reader->view_cached(handle, offset, size);
  }
  std::optional<Reader::CachedView> viewed_at_clock(Handle& handle, uint64_t offset, size_t size) {
    auto got = runtime.rt().block_on(view_task(handle, offset, size));
    if (!got) return std::nullopt;
    return std::move(*got);
  }
  // Whether this process maps the file.
  static bool mapped(const std::filesystem::path& file) {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
      if (line.ends_with(" " + file.string())) return true;
    return false;
  }
  std::filesystem::path chunk_file(size_t i) {
    auto opened = open("big.bin");
    EXPECT_TRUE(opened && *opened);
    const std::string digest = (*(*opened)->chunks)[i].digest;
    return folders.cache / "chunks" / digest.substr(0, 2) / digest;
  }
};

TEST_F(CachedRead, GivesTheFilesBytesAndAsksTheServiceForNothing) {
  auto handle = warmed();
  const size_t before = gets();
  const uint64_t size = big.size();
  const struct {
    std::string name;
    uint64_t offset;
    size_t size;
  } cases[] = {
      {"a small slice of a chunk not mapped yet: copied into the view", 10, 100},
      {"the first MiB", 0, kMiB},
      {"across the first chunk's end", 8 * kMiB - 100, 300},
      {"all three chunks", 3, 17 * kMiB},
      {"short at the end", size - 50, kMiB},
      {"at the end", size, kMiB},
      {"past the end", size + 10, 5},
      {"nothing", 100, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = cached(*handle, c.offset, c.size);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.offset < size ? big.substr(c.offset, c.size) : "");
    auto seen = viewed(*handle, c.offset, c.size);
    ASSERT_TRUE(seen);
    EXPECT_EQ(*seen, *got);
  }
  // A view holds its mappings: its bytes stay readable while other reads come and go.
  auto kept = reader->view_cached(*handle, 8 * kMiB - 100, 300);
  ASSERT_TRUE(kept);
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(viewed(*handle, static_cast<uint64_t>(i % 3) * 8 * kMiB, kMiB));
  std::string joined;
  for (const auto& piece : kept->pieces) joined.append(reinterpret_cast<const char*>(piece.data()), piece.size());
  EXPECT_EQ(joined, big.substr(8 * kMiB - 100, 300));
  EXPECT_EQ(gets(), before);
}

TEST_F(CachedRead, LeavesAnUnboundHandleAndChunksNotCachedToTheTaskRoad) {
  auto unbound = std::make_shared<Handle>(ino_of("big.bin"), std::nullopt);
  EXPECT_FALSE(cached(*unbound, 0, kMiB));
  EXPECT_FALSE(viewed(*unbound, 0, kMiB));
  // Only the first chunk cached: its read-ahead would fetch the next, so the task road
  // answers even a read of the first chunk alone.
  auto handle = bound();
  ASSERT_TRUE(eventually([&] { return reader->fetching().size() == 0; }));
  const size_t before = gets();
  EXPECT_FALSE(cached(*handle, 0, kMiB));
  EXPECT_FALSE(cached(*handle, 9 * kMiB, kMiB));
  EXPECT_FALSE(viewed(*handle, 0, kMiB));
  EXPECT_FALSE(viewed(*handle, 9 * kMiB, kMiB));
  EXPECT_EQ(gets(), before);
  auto got = read(handle, 9 * kMiB, kMiB);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->begin(), got->end()), big.substr(9 * kMiB, kMiB));
}

TEST_F(CachedRead, AMissingChunkFileIsFetchedAgainByTheTaskRoad) {
  auto handle = warmed();
  ASSERT_TRUE(viewed(*handle, 9 * kMiB, kMiB));  // the file mapped
  ASSERT_EQ(::unlink(chunk_file(1).c_str()), 0);
  EXPECT_FALSE(cached(*handle, 9 * kMiB, kMiB));
  // Its mapping is not served once the path names no file.
  EXPECT_FALSE(viewed(*handle, 9 * kMiB, kMiB));
  const size_t before = gets();
  auto got = read(handle, 9 * kMiB, kMiB);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->begin(), got->end()), big.substr(9 * kMiB, kMiB));
  EXPECT_EQ(gets() - before, 1u);
  ASSERT_TRUE(eventually([&] { return reader->fetching().size() == 0; }));
  auto again = viewed(*handle, 9 * kMiB, kMiB);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, big.substr(9 * kMiB, kMiB));
}

TEST_F(CachedRead, AMappedChunkFileReplacedUnderItsNameIsMappedAnew) {
  auto handle = warmed();
  ASSERT_TRUE(viewed(*handle, 9 * kMiB, kMiB));
  // Another file put in its place (as a cache write does, by renaming over it), with other
  // bytes: the view reads what the path names now, never the old mapping.
  const auto path = chunk_file(1);
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_FALSE(bytes.empty());
  bytes[kMiB + 5] = static_cast<char>(bytes[kMiB + 5] ^ 0x5a);
  {
    std::ofstream out(path.string() + ".new", std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  ASSERT_EQ(::rename((path.string() + ".new").c_str(), path.c_str()), 0);
  auto seen = viewed(*handle, 9 * kMiB, kMiB);
  auto read = cached(*handle, 9 * kMiB, kMiB);
  ASSERT_TRUE(seen && read);
  EXPECT_EQ(*seen, *read);
}

TEST_F(CachedRead, AChunkFileIsKeptMappedWhileInUseAndLetGoOnceIdle) {
  auto handle = warmed();
  const auto first = chunk_file(0), second = chunk_file(1), third = chunk_file(2);
  ASSERT_TRUE(viewed_at_clock(*handle, 0, kMiB));
  EXPECT_TRUE(mapped(first));
  runtime.clock->advance(Reader::kMappedIdle / 2);
  ASSERT_TRUE(viewed_at_clock(*handle, 9 * kMiB, kMiB));
  EXPECT_TRUE(mapped(first)) << "used within the idle time";
  EXPECT_TRUE(mapped(second));
  runtime.clock->advance(Reader::kMappedIdle / 2 + 1ms);
  ASSERT_TRUE(viewed_at_clock(*handle, 9 * kMiB, kMiB));
  EXPECT_FALSE(mapped(first)) << "unused for the idle time";
  EXPECT_TRUE(mapped(second));
  runtime.clock->advance(Reader::kMappedIdle);
  ASSERT_TRUE(viewed_at_clock(*handle, 16 * kMiB + 1, kMiB));
  EXPECT_FALSE(mapped(second));
  EXPECT_TRUE(mapped(third));
  // A view still held keeps its chunk's bytes readable after the mapping is let go.
  auto kept = viewed_at_clock(*handle, 16 * kMiB + 1, 100);
  ASSERT_TRUE(kept);
  runtime.clock->advance(2 * Reader::kMappedIdle);
  ASSERT_TRUE(viewed_at_clock(*handle, 0, kMiB));
  std::string joined;
  for (const auto& piece : kept->pieces) joined.append(reinterpret_cast<const char*>(piece.data()), piece.size());
  EXPECT_EQ(joined, big.substr(16 * kMiB + 1, 100));
}

TEST_F(CachedRead, AChunkReadThroughToItsEndIsNotKeptMappedOnceItsViewEnds) {
  auto handle = warmed();
  const auto first = chunk_file(0), second = chunk_file(1);
  ASSERT_TRUE(viewed_at_clock(*handle, 9 * kMiB, kMiB));
  EXPECT_TRUE(mapped(second));
  {
    // The second chunk's last MiB: read through, its mapping held by this view alone.
    auto tail = viewed_at_clock(*handle, 15 * kMiB, kMiB);
    ASSERT_TRUE(tail);
    EXPECT_TRUE(mapped(second)) << "held while the view lives";
    std::string joined;
    for (const auto& piece : tail->pieces) joined.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    EXPECT_EQ(joined, big.substr(15 * kMiB, kMiB));
  }
  EXPECT_FALSE(mapped(second)) << "read through";
  // A view of a whole chunk from its start is no pass through it: it stays kept.
  ASSERT_TRUE(viewed_at_clock(*handle, 0, 8 * kMiB));
  EXPECT_TRUE(mapped(first));
  // Read through again, the chunk is mapped anew and its bytes are the same.
  auto again = viewed(*handle, 15 * kMiB, kMiB);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, big.substr(15 * kMiB, kMiB));
}

TEST_F(CachedRead, AnEarlierRunsChunksServeUntilTheirFileIsWritten) {
  (void)warmed();
  const auto damaged = chunk_file(0);
  {
    // One byte changed in place, at once: the size stays, the file is the same.
    int fd = ::open(damaged.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char byte = 0;
    ASSERT_EQ(::pread(fd, &byte, 1, 100), 1);
    byte = static_cast<char>(byte ^ 0x5a);
    ASSERT_EQ(::pwrite(fd, &byte, 1, 100), 1);
    ::close(fd);
  }
  start({});  // the mount started again over the same cache
  const size_t before = gets();
  auto handle = bound(16 * kMiB);
  // The second chunk and the last are the files verified before: no fetch, and their
  // bytes are right.
  auto tail = cached(*handle, 16 * kMiB + 1, kMiB);
  ASSERT_TRUE(tail);
  EXPECT_EQ(*tail, big.substr(16 * kMiB + 1, kMiB));
  auto middle = cached(*handle, 9 * kMiB, kMiB);
  ASSERT_TRUE(middle);
  EXPECT_EQ(*middle, big.substr(9 * kMiB, kMiB));
  EXPECT_FALSE(cached(*handle, 0, kMiB));
  EXPECT_FALSE(viewed(*handle, 0, kMiB));
  EXPECT_EQ(gets(), before);
  // The task road hashes the damaged file, drops it and fetches the chunk again.
  auto got = read(handle, 0, kMiB);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->begin(), got->end()), big.substr(0, kMiB));
  EXPECT_EQ(gets() - before, 1u);
  ASSERT_TRUE(eventually([&] { return reader->fetching().size() == 0; }));
  auto again = cached(*handle, 0, 10 * kMiB);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, big.substr(0, 10 * kMiB));
  auto seen = viewed(*handle, 0, 10 * kMiB);
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, big.substr(0, 10 * kMiB));
}

}  // namespace
}  // namespace ksfs_mount::read
