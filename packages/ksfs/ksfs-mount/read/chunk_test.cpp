// Chunk fetches through the real stateful fake file service and a real store: each
// chunk checked against its digest, fetched once, cached under chunks/ and read back
// with sqlite3 and sha256sum; the byte faults end as errors with nothing cached.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <thread>

#include "base/async/test_support.h"
#include "fake_file_service.h"
#include "read/reader.h"
#include "remote/buffers.h"
#include "store/test_support.h"

namespace ksfs_mount::read {
namespace {

using namespace std::chrono_literals;
using kest::async::Task;
using kest::async::testing::eventually;
using store::testing::run;
using store::testing::sha256_file;
using store::testing::sql;

constexpr uint64_t kMiB = 1 << 20;

class ChunkFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    auto seed = folders.root.path() / "seed";
    std::filesystem::create_directories(seed);
    std::vector<char> bytes(20 * kMiB + 123);  // chunks of 8, 8 and 4 MiB + 123 bytes
    std::mt19937_64 random(18);
    for (auto& b : bytes) b = static_cast<char>(random());
    file = seed / "big.bin";
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    auto model = std::make_shared<fake_file_service::Model>();
    ASSERT_TRUE(model->seed(seed));
    auto started = fake_file_service::FakeFileService::start({.model = model});
    ASSERT_TRUE(started);
    fake = std::move(*started);
    auto backend = runtime.rt().block_on([](std::string origin) -> Task<remote::Outcome<Backend>> {
      auto client = remote::grpc::GrpcRemote::create(origin, "", {}, {.connect = 5s, .call = 10s});
      if (!client) co_return remote::failed(client.error());
      co_return Backend(std::move(*client));
    }(fake->origin()));
    ASSERT_TRUE(backend && *backend);
    remote = std::make_shared<const Backend>(std::move(**backend));
    restart();
  }

  // No cached chunk for the next case: the last case's detached cache writes end before
  // their folder goes.
  void empty_cache() {
    if (reader) ASSERT_TRUE(eventually([&] { return reader->fetching().size() == 0; }));
    std::filesystem::remove_all(folders.cache);
  }

  // A fresh store and reader over the same folders: the mount started again.
  void restart() {
    // Detached cache writes end first: they hold the store while they write.
    if (reader) ASSERT_TRUE(eventually([&] { return reader->fetching().size() == 0; }));
    reader.reset();
    store.reset();
    auto opened = folders.open();
    ASSERT_TRUE(opened);
    store = *opened;
    reader = Reader::create(store, remote, fs::Options{});
  }

  Bound open(bool direct) {
    v1::OpenReadRequest request;
    *request.mutable_repository() = fake->model()->repository();
    request.mutable_selector()->set_branch_id(fake->model()->options().branch_id);
    request.set_node_id(*fake->model()->node_at("big.bin"));
    request.set_direct(direct);
    auto reply = runtime.rt().block_on(remote->open_read(request));
    EXPECT_TRUE(reply && *reply);
    auto bound = Bound::opened_from(5, {"ws", "repo"}, request.node_id(), std::nullopt, **reply,
                                    runtime.clock->now());
    EXPECT_TRUE(bound);
    return *bound;
  }

  // Chunk i through the reader; the fake clock moves on while the read sleeps between
  // byte read attempts.
  Answer<Bytes> chunk(Bound& bound, size_t i) {
    std::atomic<bool> done = false;
    std::thread ticker([&] {
      while (!done) {
        if (runtime.clock->sleepers() > 0) runtime.clock->advance(50ms);
        std::this_thread::sleep_for(1ms);
      }
    });
    auto got = runtime.rt().block_on(reader->chunk(bound, i));
    done = true;
    ticker.join();
    return *got;
  }

  // The whole file through the reader, or the first error.
  Answer<std::string> whole(Bound& bound) {
    std::string out;
    for (size_t i = 0; i < bound.count(); ++i) {
      auto bytes = chunk(bound, i);
      if (!bytes) return kest::unexpected<Errno>(bytes.error());
      out.append((*bytes)->begin(), (*bytes)->end());
    }
    return out;
  }

  size_t gets() const {
    size_t n = 0;
    for (const auto& r : fake->storage()->requests()) n += r.method == "GET";
    return n;
  }

  std::string sha256(const std::string& bytes) {
    auto path = folders.root.path() / "out";
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return sha256_file(path);
  }

  std::filesystem::path chunk_file(const std::string& digest) {
    return folders.cache / "chunks" / digest.substr(0, 2) / digest;
  }

  // Waits for the detached cache writes of every chunk of `bound`.
  bool cached_all(const Bound& bound) {
    return eventually([&] {
      return sql(folders.cache_db(), "SELECT count(*) FROM chunks;") == std::to_string(bound.count()) + "\n" &&
             reader->fetching().size() == 0;
    });
  }

  kest::async::testing::FakeRuntime runtime;
  store::testing::Folders folders;
  std::filesystem::path file;
  std::unique_ptr<fake_file_service::FakeFileService> fake;
  std::shared_ptr<const Backend> remote;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<Reader> reader;
};

TEST_F(ChunkFetch, ColdReadFetchesEachChunkOnceAndCachesItVerified) {
  for (bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "chunk URLs" : "download URL");
    empty_cache();
    restart();
    auto bound = open(direct);
    ASSERT_EQ(bound.count(), 3u);
    EXPECT_EQ(bound.has_chunk_urls, direct);
    const size_t before = gets();
    auto bytes = whole(bound);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(sha256(*bytes), sha256_file(file));
    EXPECT_EQ(gets() - before, 3u);
    ASSERT_TRUE(cached_all(bound));
    for (const auto& c : *bound.chunks) {
      EXPECT_EQ(sha256_file(chunk_file(c.digest)), c.digest);
      EXPECT_EQ(sql(folders.cache_db(), "SELECT length FROM chunks WHERE digest = '" + c.digest + "';"),
                std::to_string(c.length) + "\n");
    }
    // Read again: every chunk from the cache, no request.
    auto again = whole(bound);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *bytes);
    EXPECT_EQ(gets() - before, 3u);
  }
}

// A fetched chunk's buffer goes back for the next transfer once every holder let go: the
// next chunk fills it with its own bytes, and what was served before is not touched.
TEST_F(ChunkFetch, AChunkFetchedIntoARecycledBufferHasItsOwnBytes) {
  auto bound = open(false);
  std::ifstream in(file, std::ios::binary);
  const std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto bytes_of = [&](size_t i) {
    const auto [start, end] = bound.span(i);
    return expected.substr(start, end - start);
  };
  {
    auto first = chunk(bound, 0);
    ASSERT_TRUE(first);
    EXPECT_EQ(std::string((*first)->begin(), (*first)->end()), bytes_of(0));
  }
  ASSERT_TRUE(eventually([&] { return reader->fetching().size() == 0; }));
  // The cache write's last holder may let go on its own thread just after it settled.
  ASSERT_TRUE(eventually([&] { return remote::Buffers::kept() >= (*bound.chunks)[0].length; }))
      << "the first chunk's buffer was given back";
  const size_t kept = remote::Buffers::kept();

  auto second = chunk(bound, 1);
  ASSERT_TRUE(second);
  EXPECT_LT(remote::Buffers::kept(), kept) << "the second chunk was fetched into a kept buffer";
  auto third = chunk(bound, 2);
  ASSERT_TRUE(third);
  EXPECT_EQ(std::string((*second)->begin(), (*second)->end()), bytes_of(1));
  EXPECT_EQ(std::string((*third)->begin(), (*third)->end()), bytes_of(2));
  ASSERT_TRUE(cached_all(bound));
  for (const auto& c : *bound.chunks) EXPECT_EQ(sha256_file(chunk_file(c.digest)), c.digest);
  // The first chunk again, from its file: still its own bytes.
  auto again = chunk(bound, 0);
  ASSERT_TRUE(again);
  EXPECT_EQ(std::string((*again)->begin(), (*again)->end()), bytes_of(0));
}

// While a fetched chunk's verified bytes are still in flight (its cache write not yet
// recorded as a use), a read takes them from the fetch and not from the file, whatever the
// file holds; once the fetch is settled, a damaged file is found and the chunk refetched.
TEST_F(ChunkFetch, BytesInFlightAreServedBeforeTheFileAndADamagedFileIsStillRefetched) {
  auto bound = open(false);
  auto first = whole(bound);
  ASSERT_TRUE(first && cached_all(bound));
  const Chunk c = (*bound.chunks)[1];
  const auto [start, end] = bound.span(1);
  const std::string expected = first->substr(start, end - start);
  auto verified = chunk(bound, 1);
  ASSERT_TRUE(verified);
  {
    std::fstream damaged(chunk_file(c.digest), std::ios::in | std::ios::out | std::ios::binary);
    damaged.seekp(7);
    damaged.put('\x5a' ^ static_cast<char>(damaged.peek()));
  }
  restart();  // no use recorded this run: the file would be hashed on its first read
  auto cell = reader->fetching().join(c.digest);
  cell->set(*verified);
  const size_t before = gets();
  auto served = chunk(bound, 1);
  ASSERT_TRUE(served);
  EXPECT_EQ(std::string((*served)->begin(), (*served)->end()), expected);
  EXPECT_EQ(gets(), before) << "nothing fetched";
  // The file was neither read nor checked: its row and its damage are still there.
  EXPECT_EQ(sql(folders.cache_db(), "SELECT count(*) FROM chunks WHERE digest = '" + c.digest + "';"), "1\n");
  EXPECT_TRUE(std::filesystem::exists(chunk_file(c.digest)));
  EXPECT_NE(sha256_file(chunk_file(c.digest)), c.digest);

  reader->fetching().drop(c.digest, cell);
  cell.reset();
  auto again = chunk(bound, 1);
  ASSERT_TRUE(again);
  EXPECT_EQ(std::string((*again)->begin(), (*again)->end()), expected);
  EXPECT_EQ(gets() - before, 1u) << "the damaged file's chunk is fetched again";
  ASSERT_TRUE(eventually([&] { return sha256_file(chunk_file(c.digest)) == c.digest; }));
}

TEST_F(ChunkFetch, TwoReadersOfOneChunkMakeOneGet) {
  auto bound = open(false);
  const size_t before = gets();
  std::vector<Answer<Bytes>> got(4, kest::unexpected<Errno>(Errno::Io));
  std::vector<std::thread> threads;
  for (size_t k = 0; k < got.size(); ++k) {
    threads.emplace_back([&, k] {
      Bound copy = bound;
      got[k] = chunk(copy, 0);
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& g : got) {
    ASSERT_TRUE(g);
    EXPECT_EQ(**g, **got[0]);
  }
  EXPECT_EQ(gets() - before, 1u);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(chunk_file((*bound.chunks)[0].digest)); }));
}

TEST_F(ChunkFetch, DamagedCachedChunkIsRefetchedAfterARestart) {
  auto bound = open(false);
  auto first = whole(bound);
  ASSERT_TRUE(first && cached_all(bound));
  const std::string digest = (*bound.chunks)[2].digest;
  {
    std::fstream damaged(chunk_file(digest), std::ios::in | std::ios::out | std::ios::binary);
    damaged.seekp(100);
    damaged.put('\x5a' ^ static_cast<char>(damaged.peek()));
  }
  ASSERT_NE(sha256_file(chunk_file(digest)), digest);
  restart();
  const size_t before = gets();
  auto again = whole(bound);
  ASSERT_TRUE(again);
  EXPECT_EQ(sha256(*again), sha256_file(file));
  EXPECT_EQ(gets() - before, 1u);  // only the damaged chunk
  ASSERT_TRUE(eventually([&] { return sha256_file(chunk_file(digest)) == digest; }));
  // Vouched for now: the next reads hash nothing and ask for nothing.
  EXPECT_TRUE(reader->vouched(digest));
}

// A chunk whose file was written but whose row was not committed when the mount
// stopped is not served from that file after a restart: the chunk is fetched, verified
// and cached anew. The file here holds other bytes, marked as verified as a placement
// marks it.
TEST_F(ChunkFetch, AChunkPlacedButNeverIndexedIsFetchedAfterARestart) {
  auto bound = open(false);
  const std::string digest = (*bound.chunks)[2].digest;
  const std::vector<uint8_t> wrong((*bound.chunks)[2].length, 0x5a);
  const std::vector<store::Store::ChunkWrite> writes{{*store::parse_digest(digest), wrong}};
  auto placed = store->place_chunks(writes);
  ASSERT_TRUE(placed && placed->placed.size() == 1u);
  restart();
  EXPECT_FALSE(reader->vouched(digest));
  const size_t before = gets();
  auto got = chunk(bound, 2);
  ASSERT_TRUE(got);
  EXPECT_EQ(store::Digest::of_bytes(**got).to_hex(), digest);
  EXPECT_EQ(gets() - before, 1u);
  ASSERT_TRUE(eventually([&] { return reader->fetching().size() == 0; }));
  EXPECT_EQ(sha256_file(chunk_file(digest)), digest);
  EXPECT_TRUE(store->chunk_vouched(*store::parse_digest(digest), (*bound.chunks)[2].length).value());
}

// A chunk whose file went while its index row stayed is not taken as cached: after a
// restart it alone is fetched, verified and cached again; the others come from their files.
TEST_F(ChunkFetch, AChunkWhoseFileWentIsFetchedAndCachedAgain) {
  auto bound = open(false);
  auto first = whole(bound);
  ASSERT_TRUE(first && cached_all(bound));
  const std::string digest = (*bound.chunks)[1].digest;
  ASSERT_TRUE(std::filesystem::remove(chunk_file(digest)));
  restart();
  const size_t before = gets();
  auto again = whole(bound);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(gets() - before, 1u);
  ASSERT_TRUE(cached_all(bound));
  ASSERT_TRUE(eventually([&] {
    return std::filesystem::exists(chunk_file(digest)) && sha256_file(chunk_file(digest)) == digest;
  }));
  EXPECT_TRUE(reader->vouched(digest));
  // Read once more: nothing is asked for.
  auto third = whole(bound);
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, *first);
  EXPECT_EQ(gets() - before, 1u);
}

TEST_F(ChunkFetch, BytesThatFailTheirDigestTwiceAreNeitherServedNorCached) {
  auto bound = open(false);
  auto chunks = *bound.chunks;
  chunks[1].digest = chunks[0].digest;  // chunk 1's bytes never match
  bound.chunks = std::make_shared<const std::vector<Chunk>>(chunks);
  const size_t before = gets();
  auto got = chunk(bound, 1);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), Errno::Io);
  EXPECT_EQ(gets() - before, 2u);
  EXPECT_EQ(sql(folders.cache_db(), "SELECT count(*) FROM chunks;"), "0\n");
  EXPECT_EQ(reader->fetching().size(), 0u);
  EXPECT_FALSE(reader->vouched(chunks[1].digest));
}

TEST_F(ChunkFetch, ChunkLargerThanTheCacheIsServedButNotCached) {
  restart();
  fs::Options small;
  small.cache_bytes = kMiB;
  reader = Reader::create(store, remote, small);
  auto bound = open(false);
  auto got = chunk(bound, 2);
  ASSERT_TRUE(got);
  EXPECT_EQ(store::Digest::of_bytes(**got).to_hex(), (*bound.chunks)[2].digest);
  ASSERT_TRUE(eventually([&] { return reader->fetching().size() == 0; }));
  EXPECT_EQ(sql(folders.cache_db(), "SELECT count(*) FROM chunks;"), "0\n");
  EXPECT_FALSE(std::filesystem::exists(chunk_file((*bound.chunks)[2].digest)));
}

TEST_F(ChunkFetch, EmptyChunkNeedsNoRequest) {
  auto bound = open(false);
  bound.chunks = std::make_shared<const std::vector<Chunk>>(
      std::vector<Chunk>{{store::Digest::of_bytes(std::string_view()).to_hex(), 0}});
  bound.ends = std::make_shared<const std::vector<uint64_t>>(std::vector<uint64_t>{0});
  const size_t before = gets();
  auto got = chunk(bound, 0);
  ASSERT_TRUE(got);
  EXPECT_TRUE((*got)->empty());
  EXPECT_EQ(gets(), before);
}

// Faults of the download URL: each ends as the chunk fetch's error, or succeeds on a
// quick retry, and no unverified byte is cached.
TEST_F(ChunkFetch, ByteFaultsOfTheDownloadUrl) {
  using fake_file_service::Fault;
  struct Row {
    const char* what;
    Fault fault;
    size_t times;
    std::optional<Errno> error;  // none: the chunk is read
  };
  const Row rows[] = {
      {"200 for 206", Fault::WholeBody, 1, Errno::Io},
      {"wrong ETag", Fault::WrongEtag, 1, Errno::Io},
      {"short body once, then retried", Fault::ShortBody, 1, std::nullopt},
      {"short body on every try", Fault::ShortBody, 3, Errno::Io},
      // A bare 403 (no storage XML, no JSON code) is UNKNOWN to the byte read: final.
      {"bare 403", Fault::Forbidden, 1, Errno::Io},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    empty_cache();
    restart();
    auto bound = open(false);
    const std::string path = bound.download_url.substr(0, bound.download_url.find('?'));
    fake->storage()->fault(path, row.fault, row.times);
    auto got = chunk(bound, 2);
    if (row.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *row.error);
      EXPECT_EQ(sql(folders.cache_db(), "SELECT count(*) FROM chunks;"), "0\n");
      EXPECT_EQ(reader->fetching().size(), 0u);
      fake->storage()->fault(path, Fault::None, 0);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(store::Digest::of_bytes(**got).to_hex(), (*bound.chunks)[2].digest);
    }
  }
}

size_t opens(const fake_file_service::FakeFileService& fake) {
  size_t n = 0;
  for (const auto& r : fake.requests()) n += r.path.ends_with("/OpenRead");
  return n;
}

// Links run out 240 s after the open with chunk URLs and 840 s without; the next chunk
// read then opens the same revision again first and reads through the new links.
TEST_F(ChunkFetch, DueLinksAreRenewedBeforeTheRead) {
  struct Row {
    bool direct;
    std::chrono::seconds quiet;  // still fresh
    std::chrono::seconds due;
  };
  for (const Row& row : {Row{true, 239s, 240s}, Row{false, 839s, 840s}}) {
    SCOPED_TRACE(row.direct ? "chunk URLs" : "download URL");
    empty_cache();
    restart();
    auto bound = open(row.direct);
    auto ino = store->bind_root(store::Binding{"ws", "repo", "main", bound.node_id, bound.admission_id, 1});
    ASSERT_TRUE(ino);
    bound.ino = *ino;
    runtime.clock->advance(row.quiet);
    const size_t before = opens(*fake);
    ASSERT_TRUE(chunk(bound, 0));
    EXPECT_EQ(opens(*fake), before);
    EXPECT_EQ(bound.ticket, 0u);
    runtime.clock->advance(row.due - row.quiet);
    auto got = chunk(bound, 1);
    ASSERT_TRUE(got);
    EXPECT_EQ(store::Digest::of_bytes(**got).to_hex(), (*bound.chunks)[1].digest);
    EXPECT_EQ(opens(*fake), before + 1);
    EXPECT_EQ(bound.ticket, 1u);
    EXPECT_TRUE(bound.has_chunk_urls);  // no refusal yet: the renewal asks for direct links
    EXPECT_FALSE(bound.due(runtime.clock->now()));
  }
}

TEST_F(ChunkFetch, RenewalOfAFileWithoutBindingIsNoEntry) {
  auto bound = open(true);
  runtime.clock->advance(240s);
  auto got = chunk(bound, 0);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), Errno::NoEntry);
  EXPECT_EQ(reader->fetching().size(), 0u);
}

TEST_F(ChunkFetch, ShownVersionsAndDirectRefusals) {
  const Version v1{.mtime = 1, .revision = "r1", .admission = "a1", .size = 10};
  const Version v2{.mtime = 2, .revision = "r2", .admission = "a2", .size = 20};
  reader->show(3, v1, true);
  reader->show(3, v2, true);
  EXPECT_EQ(reader->shown(3), v1);
  reader->show(3, v2, false);
  EXPECT_EQ(reader->shown(3), v2);
  // A handle opened on the shown version keeps it as it was, whichever of the two is touched.
  Handle held(3, reader->shared_shown(3));
  reader->touch(3, 99);
  EXPECT_EQ(reader->shown(3)->mtime, 99);
  EXPECT_EQ(held.version(), v2);
  held.touch(55);
  EXPECT_EQ(held.version()->mtime, 55);
  EXPECT_EQ(reader->shown(3)->mtime, 99);
  reader->touch(4, 99);
  EXPECT_FALSE(reader->shown(4));
  EXPECT_FALSE(reader->shared_shown(4));
  reader->unshow(3);
  EXPECT_FALSE(reader->shown(3));
  EXPECT_EQ(held.version()->revision, "r2");

  auto direct = [&] {
    return *runtime.rt().block_on([](Reader& r) -> Task<bool> { co_return r.direct(); }(*reader));
  };
  EXPECT_TRUE(direct());
  runtime.rt().block_on([](Reader& r) -> Task<void> {
    r.refused();
    co_return;
  }(*reader));
  EXPECT_FALSE(direct());
  runtime.clock->advance(299s);
  EXPECT_FALSE(direct());
  runtime.clock->advance(1s);
  EXPECT_TRUE(direct());
}

TEST_F(ChunkFetch, FirstLeaseIsAcquiredInTheBackground) {
  const RepositoryKey key{"ws", "repo"};
  auto ask = [&] {
    return *runtime.rt().block_on([](Reader& r, RepositoryKey k) -> Task<std::optional<std::string>> {
      co_return r.lease(k);
    }(*reader, key));
  };
  EXPECT_FALSE(ask());
  ASSERT_TRUE(eventually([&] {
    auto entry = reader->leases().entry(key);
    return entry && entry->acquired.has_value();
  }));
  auto id = ask();
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, reader->leases().entry(key)->id);
  size_t acquisitions = 0;
  for (const auto& r : fake->requests()) acquisitions += r.path.ends_with("/AcquireReadLease");
  EXPECT_EQ(acquisitions, 1u);
}

}  // namespace
}  // namespace ksfs_mount::read
