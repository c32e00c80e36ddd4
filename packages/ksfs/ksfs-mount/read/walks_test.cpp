// Folder walks through the real stateful fake file service and a real store: files of
// one extension read in name order get the next files' first chunks prefetched, read
// back from cache.db; reads out of order and walks that are off prefetch nothing.
#include "read/read_fixture.h"

namespace ksfs_mount::read {
namespace {

using kest::async::testing::eventually;
using store::testing::sql;
using testing::ReadPath;

TEST(WalkExtension, IsTheLowerCasedTextAfterTheLastDot) {
  struct Case {
    const char* name;
    const char* extension;
  };
  for (const Case c : {Case{"a.JPG", "jpg"}, Case{"noext", ""}, Case{"x.tar.GZ", "gz"}, Case{".bashrc", "bashrc"},
                       Case{"trailing.", ""}, Case{"\xC3\x84.\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"}}) {
    EXPECT_EQ(extension(c.name), c.extension) << c.name;
  }
}

TEST(WalkNumberOrder, ComparesRunsOfDigitsByTheirValue) {
  struct Case {
    const char* a;
    const char* b;
    bool before;
  };
  for (const Case c : {Case{"f-2.bin", "f-10.bin", true}, Case{"f-10.bin", "f-2.bin", false},
                       Case{"f-1.bin", "f-1.bin", false}, Case{"f-01.bin", "f-1.bin", true},
                       Case{"f-1.bin", "f-01.bin", false}, Case{"f-9", "f-9a", true}, Case{"a10b2", "a10b10", true},
                       Case{"a", "b", true}, Case{"img2", "img", false}, Case{"x99", "y1", true},
                       Case{"007", "8", true}}) {
    EXPECT_EQ(number_order(c.a, c.b), c.before) << c.a << " " << c.b;
  }
}

// Prefetched first chunks make room oldest first, the least digest first among those of
// one age, and a chunk put again counts once, at its new length and age.
TEST(WalkFirstChunks, MakeRoomOldestFirstAndCountEachChunkOnce) {
  using Instant = FirstChunks::Instant;
  const auto at = [](int seconds) { return Instant{} + std::chrono::seconds(seconds); };
  FirstChunks first;
  first.put("c", 10, at(1));
  first.put("b", 20, at(2));
  first.put("a", 30, at(2));
  first.put("d", 5, at(3));
  first.put("c", 40, at(4));  // again: now the newest, at its new length
  EXPECT_EQ(first.size(), 4u);
  EXPECT_EQ(first.bytes(), 95u);

  struct Case {
    uint64_t need;
    uint64_t limit;
    std::vector<std::string> dropped;
    uint64_t left;
  };
  for (const Case c : {Case{0, 95, {}, 95}, Case{1, 95, {"a"}, 65}, Case{10, 60, {"b"}, 45},
                       Case{10, 50, {"d"}, 40}, Case{10, 0, {"c"}, 0}, Case{1, 0, {}, 0}}) {
    EXPECT_EQ(first.drop_for(c.need, c.limit), c.dropped) << c.need << " within " << c.limit;
    EXPECT_EQ(first.bytes(), c.left) << c.need << " within " << c.limit;
  }
  EXPECT_EQ(first.size(), 0u);

  // A chunk read (erased) no longer counts, and erasing one not there changes nothing.
  first.put("e", 7, at(5));
  first.put("f", 8, at(6));
  first.erase("e");
  first.erase("missing");
  EXPECT_FALSE(first.contains("e"));
  EXPECT_EQ(first.bytes(), 8u);
  EXPECT_EQ(first.drop_for(1, 8), std::vector<std::string>{"f"});
}

// The bytes of a small prefetched chunk are kept for its read to take, a few MiB in all,
// the oldest let go first; they go with the chunk however it goes.
TEST(WalkFirstChunks, KeepTheBytesOfSmallChunksWithinTheirBound) {
  using Instant = FirstChunks::Instant;
  const auto bytes = [](uint64_t n) { return std::make_shared<const std::vector<uint8_t>>(n, uint8_t{7}); };
  const auto name = [](uint64_t i) { return "c" + std::to_string(i); };
  constexpr uint64_t kSmall = FirstChunks::kKeptChunk;
  constexpr uint64_t kFit = FirstChunks::kMostKept / kSmall;
  FirstChunks first;
  first.keep("gone", bytes(1));  // a chunk no longer there keeps nothing
  EXPECT_EQ(first.kept_bytes(), 0u);
  first.put("large", kSmall + 1, Instant{});
  first.keep("large", bytes(kSmall + 1));
  EXPECT_EQ(first.take("large"), nullptr);

  // One more than fit: the oldest one's bytes go, the chunk stays.
  for (uint64_t i = 0; i <= kFit; ++i) {
    first.put(name(i), kSmall, Instant{} + std::chrono::seconds(i));
    first.keep(name(i), bytes(kSmall));
  }
  EXPECT_EQ(first.kept_bytes(), kFit * kSmall);
  EXPECT_EQ(first.size(), kFit + 1);
  EXPECT_EQ(first.take(name(0)), nullptr);
  auto taken = first.take(name(kFit));
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(taken->size(), kSmall);
  EXPECT_EQ(first.kept_bytes(), (kFit - 1) * kSmall);
  EXPECT_EQ(first.take(name(kFit)), nullptr);

  // Dropped to make room, or put again, a chunk's kept bytes go too; an older chunk's
  // bytes never push out a newer one's.
  EXPECT_EQ(first.drop_for(0, (kFit - 2) * kSmall), std::vector<std::string>{name(1)});
  EXPECT_EQ(first.kept_bytes(), (kFit - 2) * kSmall);
  first.put(name(2), kSmall, Instant{} + std::chrono::hours(1));
  EXPECT_EQ(first.kept_bytes(), (kFit - 3) * kSmall);
  first.keep(name(2), bytes(kSmall));
  const auto at = [](int hours) { return Instant{} + std::chrono::hours(hours); };
  for (const auto& [late, hours] : {std::pair{"late", 2}, std::pair{"later", 3}, std::pair{"latest", 4}}) {
    first.put(late, kSmall, at(hours));
    first.keep(late, bytes(kSmall));
  }
  first.put("early", kSmall, Instant{});
  first.keep("early", bytes(kSmall));
  EXPECT_EQ(first.kept_bytes(), kFit * kSmall);
  EXPECT_EQ(first.take("early"), nullptr);
  EXPECT_EQ(first.take(name(3)), nullptr);
  EXPECT_NE(first.take("latest"), nullptr);
  EXPECT_NE(first.take(name(2)), nullptr);
}

class Walks : public ReadPath {
 protected:
  // The host read the folder: every child has its inode.
  void SetUp() override {
    ReadPath::SetUp();
    ASSERT_TRUE(store->children(root));
  }

  // One read of the whole file through a new handle. The fake clock stands still: the
  // fixture's reads move it on while anything sleeps (each call's time limit does), so
  // that a read slowed by a loaded machine would take the walk past its 5 idle seconds.
  void read_photo(int i) {
    auto handle = std::make_shared<Handle>(ino_of(photo(i)), std::nullopt);
    auto done = runtime.rt().block_on(reader->read(handle, 0, 100));
    ASSERT_TRUE(done) << done.error().chain();
    auto& bytes = *done;
    ASSERT_TRUE(bytes) << bytes.error().name();
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), photo_text(i));
  }
  std::string digest_of(int i) { return ksfs_format::hash::Digest::of_bytes(photo_text(i)).to_hex(); }
  bool cached(int i) {
    return sql(folders.cache_db(), "SELECT count(*) FROM chunks WHERE digest = '" + digest_of(i) +
                                       "';") == "1\n";
  }
  std::string chunk_rows() { return sql(folders.cache_db(), "SELECT count(*) FROM chunks;"); }
  bool listed() {
    auto walk = reader->walk({root, "jpg"});
    return walk && std::holds_alternative<Walk::Listed>(walk->listing);
  }
  bool settled() { return reader->fetching().size() == 0 && reader->free_permits() == 8; }
};

TEST_F(Walks, FilesReadInNameOrderGetTheNextOnesPrefetched) {
  reader->walk_folders([] { return false; });
  read_photo(1);
  read_photo(2);
  ASSERT_TRUE(eventually([&] { return listed() && settled() && chunk_rows() == "3\n"; })) << chunk_rows();
  EXPECT_TRUE(cached(3)) << sql(folders.cache_db(), "SELECT digest FROM chunks;");
  EXPECT_TRUE(reader->first_chunk(digest_of(3)));
  EXPECT_EQ(gets(), 3u);

  // The prefetched file is read from the cache; the depth doubles to two files.
  read_photo(3);
  EXPECT_FALSE(reader->first_chunk(digest_of(3)));
  ASSERT_TRUE(eventually([&] { return settled() && chunk_rows() == "5\n"; })) << chunk_rows();
  EXPECT_TRUE(cached(4));
  EXPECT_TRUE(cached(5));
  EXPECT_EQ(gets(), 5u);
  auto walk = reader->walk({root, "jpg"});
  ASSERT_TRUE(walk);
  EXPECT_EQ(walk->ahead, 2u);
  EXPECT_EQ(walk->scheduled, (std::set<uint64_t>{ino_of(photo(3)), ino_of(photo(4)), ino_of(photo(5))}));
}

// A prefetched small file is read from the bytes its prefetch kept: right, and without its
// chunk file read back (here removed) or fetched again.
TEST_F(Walks, APrefetchedSmallFileIsReadFromTheBytesItsPrefetchKept) {
  reader->walk_folders([] { return false; });
  read_photo(1);
  read_photo(2);
  ASSERT_TRUE(eventually([&] { return listed() && settled() && chunk_rows() == "3\n"; })) << chunk_rows();
  auto digest = store::parse_digest(digest_of(3));
  ASSERT_TRUE(digest);
  ASSERT_TRUE(std::filesystem::remove(store::Store::chunk(store->cache_dir(), *digest)));
  read_photo(3);
  EXPECT_EQ(gets(), 3u);
}

// A prefetch's OpenRead answer is the file's plan while the watch is live: the file's own
// open reads it from the cache without asking the service again. Without a live watch the
// open asks.
class WalkPlans : public Walks, public ::testing::WithParamInterface<bool> {};

TEST_P(WalkPlans, APrefetchedFileOpensWithoutAnOpenReadOfItsOwnWhileTheWatchIsLive) {
  const bool live = GetParam();
  const store::Repository repository{"ws", "repo", "main"};
  std::optional<store::Feeding> feeding;
  if (live) {
    feeding.emplace(store->feed(repository));
    feeding->received();
    feeding->applied();
    ASSERT_TRUE(store->heard(repository));
  }
  reader->walk_folders([] { return false; });
  read_photo(1);
  read_photo(2);
  ASSERT_TRUE(eventually([&] { return listed() && settled() && cached(3); }));
  const uint64_t ino = ino_of(photo(3));
  auto binding = store->binding(ino);
  ASSERT_TRUE(binding && *binding);
  auto opens_of_3 = [&] {
    size_t n = 0;
    for (const auto& request : calls<v1::OpenReadRequest>("OpenRead")) n += request.node_id() == (*binding)->node_id;
    return n;
  };
  EXPECT_EQ(opens_of_3(), 1u);  // the prefetch's
  EXPECT_EQ(reader->plan_count(), live ? 3u : 0u);

  // Opened as the host is shown it: the version the store lists.
  auto attributes = store->attributes(ino);
  ASSERT_TRUE(attributes);
  auto handle = std::make_shared<Handle>(
      ino, Version{attributes->mtime_ns, attributes->revision, attributes->admission, attributes->length.value_or(0)});
  auto bytes = read(handle, 0, 100);
  ASSERT_TRUE(bytes) << bytes.error().name();
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), photo_text(3));
  EXPECT_EQ(opens_of_3(), live ? 1u : 2u);
  EXPECT_EQ(handle->version()->revision, attributes->revision);
  ASSERT_TRUE(eventually([&] { return settled(); }));
}

INSTANTIATE_TEST_SUITE_P(Watch, WalkPlans, ::testing::Bool());

// Numbered files read by their numbers (shot-8, shot-9, shot-10: by name shot-10 and
// shot-11 come first) get the next ones prefetched; once a read leaves the name order the
// walk follows the numbers alone.
TEST_F(Walks, FilesReadByTheirNumbersGetTheNextOnesPrefetched) {
  auto shot = [](int i) { return "shot-" + std::to_string(i) + ".png"; };
  auto text = [](int i) { return "shot number " + std::to_string(i) + "\n"; };
  for (int i = 8; i <= 11; ++i) ASSERT_TRUE(fake->model()->write_path(shot(i), text(i)).ok());
  list_root_again();
  ASSERT_TRUE(store->children(root));
  const WalkKey key{root, "png"};
  auto cached_shot = [&](int i) {
    const auto digest = ksfs_format::hash::Digest::of_bytes(text(i)).to_hex();
    return sql(folders.cache_db(), "SELECT count(*) FROM chunks WHERE digest = '" + digest + "';") == "1\n";
  };
  auto read_shot = [&](int i) {
    auto handle = std::make_shared<Handle>(ino_of(shot(i)), std::nullopt);
    auto done = runtime.rt().block_on(reader->read(handle, 0, 100));
    ASSERT_TRUE(done) << done.error().chain();
    ASSERT_TRUE(*done) << done->error().name();
    EXPECT_EQ(std::string((*done)->begin(), (*done)->end()), text(i));
  };
  reader->walk_folders([] { return false; });
  read_shot(8);
  read_shot(9);
  ASSERT_TRUE(eventually([&] {
    auto walk = reader->walk(key);
    return walk && std::holds_alternative<Walk::Listed>(walk->listing) && settled() && cached_shot(10);
  }));
  EXPECT_FALSE(cached_shot(11));
  EXPECT_EQ(gets(), 3u);

  read_shot(10);
  ASSERT_TRUE(eventually([&] { return settled() && cached_shot(11); }));
  auto walk = reader->walk(key);
  ASSERT_TRUE(walk);
  EXPECT_FALSE(walk->follows_names);
  EXPECT_TRUE(walk->follows_numbers);
  EXPECT_EQ(walk->ahead, 2u);
  EXPECT_EQ(gets(), 4u) << "shot-10 came from the cache";
}

TEST_F(Walks, ReadsOutOfOrderPrefetchNothing) {
  reader->walk_folders([] { return false; });
  read_photo(1);
  read_photo(3);
  ASSERT_TRUE(eventually([&] { return listed() && settled(); }));
  EXPECT_EQ(chunk_rows(), "2\n");
  EXPECT_EQ(gets(), 2u);
  EXPECT_EQ(reader->walk({root, "jpg"})->ahead, 0u);
}

TEST_F(Walks, AreOffUntilTheEngineTurnsThemOn) {
  read_photo(1);
  read_photo(2);
  EXPECT_FALSE(reader->walk({root, "jpg"}));
  ASSERT_TRUE(eventually([&] { return settled(); }));
  EXPECT_EQ(chunk_rows(), "2\n");
}

TEST_F(Walks, AWalkUntouchedForMoreThanFiveSecondsIsDropped) {
  reader->walk_folders([] { return false; });
  read_photo(1);
  ASSERT_TRUE(reader->walk({root, "jpg"}));
  runtime.clock->advance(std::chrono::seconds(6));
  read_photo(4);  // another walk's report drops the idle one
  auto walk = reader->walk({root, "jpg"});
  ASSERT_TRUE(walk);
  EXPECT_EQ(walk->last, ino_of(photo(4)));
  EXPECT_TRUE(std::holds_alternative<Walk::Unlisted>(walk->listing));
}

// Idle walks of other folders and extensions go too, in the sweep a later report makes.
TEST_F(Walks, AnIdleWalkIsDroppedByTheReportOfAnotherWalk) {
  reader->walk_folders([] { return false; });
  read_photo(1);
  ASSERT_TRUE(reader->walk({root, "jpg"}));
  runtime.clock->advance(std::chrono::seconds(6));
  // Reported on the runtime, whose clock the walks read.
  runtime.rt().block_on([&]() -> kest::async::Task<void> {
    reader->walked(ino_of(photo(2)), root, "notes.txt");
    co_return;
  }());
  EXPECT_FALSE(reader->walk({root, "jpg"}));
  ASSERT_TRUE(reader->walk({root, "txt"}));
  EXPECT_EQ(reader->walk({root, "txt"})->last, ino_of(photo(2)));
  ASSERT_TRUE(eventually([&] { return settled(); }));
}

}  // namespace
}  // namespace ksfs_mount::read
