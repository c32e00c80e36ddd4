// The open and read path through the real stateful fake file service and a real store:
// handles bound on their first read, reads sliced across chunks, OpenRead waiting for
// acceptance and for bytes that are not ready, shown versions, head and refresh.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <thread>

#include "base/async/test_support.h"
#include "fake_file_service.h"
#include "ksfs-format/hash/digest.h"
#include "read/reader.h"
#include "read/test_support.h"
#include "store/test_support.h"

namespace ksfs_mount::read {
namespace {

using namespace std::chrono_literals;
using kest::async::Task;
using store::testing::sha256_file;
using store::testing::sql;

constexpr uint64_t kMiB = 1 << 20;

class ReadPath : public ::testing::Test {
 protected:
  void SetUp() override {
    auto seed = folders.root.path() / "seed";
    std::filesystem::create_directories(seed);
    big.resize(20 * kMiB + 123);  // chunks of 8, 8 and 4 MiB + 123 bytes
    std::mt19937_64 random(19);
    for (auto& b : big) b = static_cast<char>(random());
    std::ofstream(seed / "big.bin", std::ios::binary).write(big.data(), static_cast<std::streamsize>(big.size()));
    std::ofstream(seed / "small.txt") << "ten bytes\n";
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
    start({});
  }

  void TearDown() override {
    if (reader) EXPECT_TRUE(kest::async::testing::eventually([&] { return reader->fetching().size() == 0; }));
  }

  // A store and reader with these options, the root bound and listed.
  void start(fs::Options options) {
    reader.reset();
    store.reset();
    auto opened = folders.open();
    ASSERT_TRUE(opened);
    store = *opened;
    reader = Reader::create(store, remote, options);
    reader->set_pin(testing::stand_in_pin());
    root_binding = store::Binding{"ws", "repo", "main", fake->model()->root_node_id(), "", 2};
    auto root_ino = store->bind_root(root_binding);
    ASSERT_TRUE(root_ino);
    root = *root_ino;
    list_root();
  }

  void list_root() {
    auto head = on_runtime(reader->head(root_binding));
    ASSERT_TRUE(head) << head.error().name();
    v1::ListDirectoryRequest request;
    *request.mutable_repository() = fake->model()->repository();
    request.mutable_selector()->set_revision_id(head->second);
    request.set_directory_node_id(root_binding.node_id);
    request.set_page_size(1000);
    auto page = runtime.rt().block_on(remote->list_directory(request));
    ASSERT_TRUE(page && *page);
    std::vector<v1::Entry> entries((*page)->entries().begin(), (*page)->entries().end());
    auto filled = store->fill(root, head->second, head->first, entries, true);
    ASSERT_TRUE(filled);
  }

  // The root listed again at the service's new head.
  void list_root_again() {
    auto resynced = on_runtime(reader->resync(root_binding));
    ASSERT_TRUE(resynced) << resynced.error().name();
    list_root();
  }

  uint64_t ino_of(const std::string& name) {
    auto found = store->find(root, name);
    EXPECT_TRUE(found && found->shown()) << name;
    return found && found->shown() ? found->shown()->ino : 0;
  }

  // A task run to its end while the fake clock moves on whenever the task sleeps.
  template <class T>
  T on_runtime(Task<T> task) {
    std::atomic<bool> done = false;
    std::thread ticker([&] {
      while (!done) {
        if (runtime.clock->sleepers() > 0) runtime.clock->advance(50ms);
        std::this_thread::sleep_for(1ms);
      }
    });
    auto got = runtime.rt().block_on(std::move(task));
    done = true;
    ticker.join();
    EXPECT_TRUE(got);
    if constexpr (!std::is_void_v<T>) return std::move(*got);
  }

  Answer<std::vector<uint8_t>> read(const std::shared_ptr<Handle>& handle, uint64_t offset, uint64_t size) {
    return on_runtime(reader->read(handle, offset, size));
  }

  // The whole file in reads of `step` bytes.
  Answer<std::string> whole(const std::shared_ptr<Handle>& handle, uint64_t step) {
    std::string out;
    for (;;) {
      auto bytes = read(handle, out.size(), step);
      if (!bytes) return kest::unexpected<Errno>(bytes.error());
      if (bytes->empty()) return out;
      out.append(bytes->begin(), bytes->end());
    }
  }

  Answer<Opened> open(const std::string& name, std::optional<std::string> pin = std::nullopt) {
    const uint64_t ino = ino_of(name);
    auto binding = store->binding(ino);
    EXPECT_TRUE(binding && *binding);
    return on_runtime(reader->open(ino, **binding, std::move(pin)));
  }

  std::string sha256(const std::string& bytes) {
    auto path = folders.root.path() / "out";
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return sha256_file(path);
  }

  size_t gets() const {
    size_t n = 0;
    for (const auto& r : fake->storage()->requests()) n += r.method == "GET";
    return n;
  }

  // The requests of one method ("OpenRead", "Stat") the service got so far.
  template <class Request>
  std::vector<Request> calls(const std::string& method) const {
    std::vector<Request> out;
    for (const auto& r : fake->requests()) {
      if (!r.path.ends_with("/" + method)) continue;
      Request request;
      EXPECT_TRUE(request.ParseFromArray(r.body.data(), static_cast<int>(r.body.size())));
      out.push_back(std::move(request));
    }
    return out;
  }

  // A new file whose content the service does not hold yet: its bytes stay not ready.
  void write_unheld(const std::string& name, const std::string& bytes) {
    v1::ApplyEditsRequest request;
    auto* make = request.add_edits()->mutable_create_file();
    make->mutable_parent()->set_node_id(fake->model()->root_node_id());
    make->set_name(name);
    auto* write = request.add_edits()->mutable_write_file();
    write->mutable_node()->set_created_index(0);
    write->mutable_manifest()->set_total_length(bytes.size());
    auto* chunk = write->mutable_manifest()->add_chunks();
    chunk->set_digest(ksfs_format::hash::Digest::of_bytes(bytes).to_hex());
    chunk->set_length(bytes.size());
    ASSERT_TRUE(fake->model()->apply_as_other(request).ok());
  }

  void fault(const std::string& method, grpc::StatusCode code, std::string message, size_t times = 1) {
    fake->fault(method, {.code = code, .message = std::move(message), .times = times});
  }

  kest::async::testing::FakeRuntime runtime;
  store::testing::Folders folders;
  std::string big;
  std::unique_ptr<fake_file_service::FakeFileService> fake;
  std::shared_ptr<const Backend> remote;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<Reader> reader;
  store::Binding root_binding;
  uint64_t root = 0;
};

TEST_F(ReadPath, AFirstReadBindsTheHandleAndReadsEveryChunkOnce) {
  const uint64_t ino = ino_of("big.bin");
  auto handle = std::make_shared<Handle>(ino, std::nullopt);
  auto got = whole(handle, kMiB);
  ASSERT_TRUE(got) << got.error().name();
  EXPECT_EQ(sha256(*got), sha256(big));
  EXPECT_EQ(gets(), 3u);
  EXPECT_EQ(calls<v1::OpenReadRequest>("OpenRead").size(), 1u);
  ASSERT_TRUE(handle->version());
  EXPECT_EQ(handle->version()->size, big.size());
  EXPECT_TRUE(handle->version()->admission);

  // Slices inside one chunk and across all three, empty reads at and past the end.
  struct Case {
    uint64_t offset, size;
  };
  for (const Case c : {Case{5, 100}, Case{8 * kMiB - 7, 8 * kMiB + 14}, Case{3, big.size()}, Case{big.size() - 9, 50},
                       Case{big.size(), 10}, Case{big.size() + 5, 10}, Case{100, 0}}) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.size));
    auto bytes = read(handle, c.offset, c.size);
    ASSERT_TRUE(bytes);
    const std::string want = c.offset >= big.size() ? "" : big.substr(c.offset, c.size);
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), want);
  }
  EXPECT_EQ(gets(), 3u);
  EXPECT_EQ(calls<v1::OpenReadRequest>("OpenRead").size(), 1u);
  EXPECT_TRUE(kest::async::testing::eventually([&] { return reader->fetching().size() == 0; }));
  EXPECT_EQ(sql(folders.cache_db(), "SELECT count(*) FROM chunks;"), "3\n");
}

TEST_F(ReadPath, AFileWithoutContentReadsAsNoBytes) {
  fault("OpenRead", grpc::StatusCode::NOT_FOUND, "not found: content");
  auto handle = std::make_shared<Handle>(ino_of("small.txt"), std::nullopt);
  auto bytes = read(handle, 0, 100);
  ASSERT_TRUE(bytes) << bytes.error().name();
  EXPECT_TRUE(bytes->empty());
  ASSERT_TRUE(handle->version());
  EXPECT_EQ(handle->version()->size, 0u);
  EXPECT_FALSE(handle->version()->admission);
}

TEST_F(ReadPath, OpenWaitsWhileTheServiceHasNotAcceptedTheSequence) {
  fault("OpenRead", grpc::StatusCode::UNAVAILABLE, "repo_seq 9 not yet accepted", 3);
  const auto started = runtime.clock->now();
  auto opened = open("small.txt");
  ASSERT_TRUE(opened && *opened) << (opened ? "empty" : opened.error().name());
  EXPECT_EQ((*opened)->length(), 10u);
  EXPECT_EQ(calls<v1::OpenReadRequest>("OpenRead").size(), 4u);
  EXPECT_GE(runtime.clock->now() - started, 300ms);
}

TEST_F(ReadPath, OpenEndsWithTheStatusWhenAcceptanceNeverComes) {
  fault("OpenRead", grpc::StatusCode::UNAVAILABLE, "repo_seq 9 not yet accepted", 100000);
  auto opened = open("small.txt");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), Errno::Io);
}

TEST_F(ReadPath, BytesThatStayNotReadyFailAtTheDeadlineAndStallTheAdmission) {
  write_unheld("later.bin", "not stored yet");
  list_root_again();
  const auto started = runtime.clock->now();
  auto opened = open("later.bin");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), Errno::Io);
  EXPECT_GE(runtime.clock->now() - started, 5s);
  EXPECT_EQ(reader->stalled_count(), 1u);

  // A second open of that admission fails at once.
  const size_t before = calls<v1::OpenReadRequest>("OpenRead").size();
  const auto again_at = runtime.clock->now();
  auto again = open("later.bin");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), Errno::Io);
  EXPECT_LT(runtime.clock->now() - again_at, 1s);
  EXPECT_EQ(calls<v1::OpenReadRequest>("OpenRead").size(), before + 1);
}

TEST_F(ReadPath, ReadySelectionRetriesAtOnceWithTheObservedSequence) {
  fault("OpenRead", grpc::StatusCode::FAILED_PRECONDITION, "NOT_READY: the content is not stored yet");
  ASSERT_TRUE(fake->model()->write_path("other.txt", "moves the sequence").ok());
  auto opened = open("small.txt");
  ASSERT_TRUE(opened && *opened) << (opened ? "empty" : opened.error().name());
  auto sent = calls<v1::OpenReadRequest>("OpenRead");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_LT(sent[0].selector().min_repo_seq(), fake->model()->repo_seq());
  EXPECT_EQ(sent[1].selector().min_repo_seq(), fake->model()->repo_seq());
}

TEST_F(ReadPath, ASuccessfulOpenClearsAStalledAdmission) {
  auto opened = open("small.txt");
  ASSERT_TRUE(opened && *opened);
  reader->stall((*opened)->admission_id);
  ASSERT_TRUE(reader->stalled((*opened)->admission_id));
  auto again = open("small.txt");
  ASSERT_TRUE(again && *again);
  EXPECT_FALSE(reader->stalled((*opened)->admission_id));
}

TEST_F(ReadPath, TheStalledSetDropsItsSmallestIdBeyond1024) {
  for (int i = 0; i < 1024; ++i) reader->stall("id-" + std::to_string(1000 + i));
  EXPECT_EQ(reader->stalled_count(), 1024u);
  reader->stall("id-9999");
  EXPECT_EQ(reader->stalled_count(), 1024u);
  EXPECT_FALSE(reader->stalled("id-1000"));
  EXPECT_TRUE(reader->stalled("id-1001"));
  EXPECT_TRUE(reader->stalled("id-9999"));
}

TEST_F(ReadPath, AShownLengthThatDiffersGivesStaleAndForgetsTheShownEntry) {
  for (bool through_reader : {false, true}) {
    SCOPED_TRACE(through_reader ? "sizes through the reader" : "sizes from the store");
    fs::Options options;
    options.sizes_through_reader = through_reader;
    start(options);
    const uint64_t ino = ino_of("small.txt");
    const Version shown{.mtime = 7, .size = 12};
    reader->show(ino, shown, false);
    auto handle = std::make_shared<Handle>(ino, shown);
    auto bytes = read(handle, 0, 100);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error(), Errno::Stale);
    EXPECT_EQ(reader->shown(ino).has_value(), through_reader);
  }
}

TEST_F(ReadPath, AGoneShownRevisionOpensTheBranchAgain) {
  auto first = open("small.txt");
  ASSERT_TRUE(first && *first);
  const std::string old_revision = (*first)->revision_id;
  ASSERT_TRUE(fake->model()->write_path("other.txt", "a new head").ok());
  fake->model()->expire_revisions();
  const uint64_t ino = ino_of("small.txt");
  auto handle = std::make_shared<Handle>(ino, Version{.mtime = 3, .revision = old_revision, .size = 10});
  auto bytes = read(handle, 0, 100);
  ASSERT_TRUE(bytes) << bytes.error().name();
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "ten bytes\n");
  ASSERT_TRUE(handle->version());
  EXPECT_EQ(handle->version()->mtime, 3);
  EXPECT_NE(handle->version()->revision, old_revision);
  auto sent = calls<v1::OpenReadRequest>("OpenRead");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].selector().revision_id(), old_revision);
  EXPECT_EQ(sent[2].selector().branch_id(), "main");
}

TEST_F(ReadPath, UnbindMakesTheNextReadOpenAgain) {
  auto handle = std::make_shared<Handle>(ino_of("small.txt"), std::nullopt);
  ASSERT_TRUE(read(handle, 0, 4));
  on_runtime(handle->unbind());
  EXPECT_FALSE(handle->version());
  auto bytes = read(handle, 4, 100);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "bytes\n");
  EXPECT_EQ(calls<v1::OpenReadRequest>("OpenRead").size(), 2u);
}

TEST_F(ReadPath, HeadPinsOnceAndRefreshReadsTheEntryAtTheHead) {
  auto head = on_runtime(reader->head(root_binding));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->second, fake->model()->head_revision());
  EXPECT_EQ(sql(folders.cache_db(), "SELECT head_revision_id FROM watch_cursors;"), head->second + "\n");

  auto found = on_runtime(reader->refresh(ino_of("small.txt")));
  ASSERT_TRUE(found) << found.error().name();
  EXPECT_TRUE(*found);
  fault("Stat", grpc::StatusCode::NOT_FOUND, "not found: node");
  auto missing = on_runtime(reader->refresh(ino_of("small.txt")));
  ASSERT_TRUE(missing) << missing.error().name();
  EXPECT_FALSE(*missing);
}

TEST_F(ReadPath, RefreshOfAViewThatKeepsExpiringStopsAtItsDeadline) {
  fault("Stat", grpc::StatusCode::FAILED_PRECONDITION, "EXPIRED: the view is gone", 100000);
  const uint64_t ino = ino_of("small.txt");
  std::atomic<bool> done = false;
  std::thread mover([&] {
    while (!done) {
      runtime.clock->advance(1s);
      std::this_thread::sleep_for(2ms);
    }
  });
  auto refreshed = runtime.rt().block_on(reader->refresh(ino));
  done = true;
  mover.join();
  ASSERT_TRUE(refreshed);
  ASSERT_FALSE(*refreshed);
  EXPECT_EQ(refreshed->error(), Errno::Io);
}

TEST_F(ReadPath, HeadWithoutAPinFailsAndAMissingRepositoryIsNoEntry) {
  store::Binding elsewhere = root_binding;
  elsewhere.repo_id = "nowhere";
  auto missing = on_runtime(reader->head(elsewhere));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), Errno::NoEntry);
  reader->set_pin({});
  auto unpinned = on_runtime(reader->resync(root_binding));
  ASSERT_FALSE(unpinned);
  EXPECT_EQ(unpinned.error(), Errno::Io);
}

}  // namespace
}  // namespace ksfs_mount::read

namespace ksfs_mount::read {
namespace {

// A bound of `count` chunks of 8 MiB, made up.
Bound chunks_of(size_t count) {
  Bound bound;
  std::vector<Chunk> chunks;
  std::vector<uint64_t> ends;
  for (size_t i = 0; i < count; ++i) {
    chunks.push_back({std::string(64, "0123456789"[i % 10]), 8 * kMiB});
    ends.push_back((i + 1) * 8 * kMiB);
  }
  bound.chunks = std::make_shared<const std::vector<Chunk>>(std::move(chunks));
  bound.ends = std::make_shared<const std::vector<uint64_t>>(std::move(ends));
  bound.chunk_urls = std::make_shared<const std::vector<std::string>>();
  bound.opened = kest::async::Clock::steady_time::max();  // never due: nothing is fetched
  return bound;
}

TEST_F(ReadPath, TheReadAheadWindowGrowsOnSequentialReadsAndRestartsOnJumps) {
  struct Case {
    uint64_t start_mib, end_mib;
    uint64_t ahead, window_end, jumps;
  };
  const Case cases[] = {
      {0, 1, 0, 1, 1},     // the first read: no read-ahead yet
      {1, 2, 1, 2, 1},     // sequential: one chunk ahead
      {2, 3, 1, 2, 1},     // ending in the same chunk again: the depth stays
      {3, 9, 2, 4, 1},     // into the next chunk: doubled
      {9, 17, 4, 7, 1},    //
      {17, 25, 8, 10, 1},  // at most the chunk count
      {25, 33, 8, 10, 1},  // at most 8
      {0, 1, 1, 2, 2},     // back to the start: one chunk
      {50, 51, 0, 7, 3},   // any other jump: none
      {49, 50, 0, 7, 3},   // just before the last read still belongs to the run
  };
  Bound bound = chunks_of(10);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start_mib) + "-" + std::to_string(c.end_mib) + " MiB");
    const uint64_t end = c.end_mib * kMiB;
    const size_t last = static_cast<size_t>((end - 1) / (8 * kMiB));
    EXPECT_EQ(reader->window(bound, c.start_mib * kMiB, end, last), c.window_end);
    EXPECT_EQ(bound.ahead, c.ahead);
    EXPECT_EQ(bound.jumps, c.jumps);
  }
}

TEST_F(ReadPath, ASmallCacheBudgetTurnsReadAheadOff) {
  ASSERT_TRUE(reader->set_cache_budget(16 * kMiB, 1000));
  EXPECT_EQ(reader->most_ahead(), 0u);
  Bound bound = chunks_of(10);
  EXPECT_EQ(reader->window(bound, 0, kMiB, 0), 1u);
  EXPECT_EQ(reader->window(bound, kMiB, 2 * kMiB, 0), 1u);
  EXPECT_EQ(bound.ahead, 1u);
}

TEST_F(ReadPath, SequentialReadsFetchTheNextChunkBeforeItIsRead) {
  auto handle = std::make_shared<Handle>(ino_of("big.bin"), std::nullopt);
  ASSERT_TRUE(read(handle, 0, kMiB));
  ASSERT_TRUE(read(handle, kMiB, kMiB));
  // Chunk 1 arrives in the cache while nobody reads it.
  EXPECT_TRUE(kest::async::testing::eventually([&] {
    return sql(folders.cache_db(), "SELECT count(*) FROM chunks;") == "2\n" && reader->fetching().size() == 0;
  }));
  EXPECT_EQ(gets(), 2u);
  auto rest = whole(handle, kMiB);
  ASSERT_TRUE(rest);
  EXPECT_EQ(sha256(*rest), sha256(big));
  EXPECT_TRUE(kest::async::testing::eventually([&] { return reader->fetching().size() == 0; }));
  EXPECT_EQ(gets(), 3u);
  EXPECT_EQ(reader->free_permits(), 8u);
}

TEST_F(ReadPath, AReadOverThreeChunksFetchesTheLaterOnesBesideTheFirst) {
  auto handle = std::make_shared<Handle>(ino_of("big.bin"), std::nullopt);
  auto all = read(handle, 0, big.size());
  ASSERT_TRUE(all);
  EXPECT_EQ(sha256(std::string(all->begin(), all->end())), sha256(big));
  EXPECT_TRUE(kest::async::testing::eventually([&] { return reader->fetching().size() == 0; }));
  EXPECT_EQ(gets(), 3u);
  EXPECT_EQ(sql(folders.cache_db(), "SELECT count(*) FROM chunks;"), "3\n");
  EXPECT_EQ(reader->free_permits(), 8u);
}

}  // namespace
}  // namespace ksfs_mount::read
