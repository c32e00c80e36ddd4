// The open and read path through the real stateful fake file service and a real store:
// handles bound on their first read, reads sliced across chunks, OpenRead waiting for
// acceptance and for bytes that are not ready, shown versions, head, refresh and
// read-ahead.
#include <algorithm>
#include <functional>
#include <future>

#include "read/read_fixture.h"

namespace ksfs_mount::read {
namespace {

using namespace std::chrono_literals;
using store::testing::sql;
using testing::kMiB;
using testing::ReadPath;

// The handle starts with no version, so the first read has to open the file and bind it; the reads
// after that go by the bound version. Three GETs for three chunks and a single OpenRead show that
// neither step is repeated per read.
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
  // The second case starts 7 bytes before the end of chunk 0 and ends at 16 MiB + 7, so it takes 7
  // bytes of chunk 0, all of chunk 1 and 7 bytes of chunk 2. The case at big.size() - 9 asks for
  // 50 bytes and must come back with 9.
  for (const Case c : {Case{5, 100}, Case{8 * kMiB - 7, 8 * kMiB + 14}, Case{3, big.size()}, Case{big.size() - 9, 50},
                       Case{big.size(), 10}, Case{big.size() + 5, 10}, Case{100, 0}}) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.size));
    auto bytes = read(handle, c.offset, c.size);
    ASSERT_TRUE(bytes);
    // substr cuts a count that runs past the end but throws when the offset itself is past it, as
    // big.size() + 5 would be, hence the separate empty answer.
    const std::string want = c.offset >= big.size() ? "" : big.substr(c.offset, c.size);
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), want);
  }
  EXPECT_EQ(gets(), 3u);
  EXPECT_EQ(calls<v1::OpenReadRequest>("OpenRead").size(), 1u);
  // A read can finish before its chunks are written to the cache, so the rows are counted only
  // once no fetch is in flight.
  EXPECT_TRUE(kest::async::testing::eventually([&] { return reader->fetching().size() == 0; }));
  EXPECT_EQ(sql(folders.cache_db(), "SELECT count(*) FROM chunks;"), "3\n");
}

// A read given the caller's buffer: a remote version's bytes land there, from fetched
// chunks and from chunk files alike, and the answer is empty; a working copy's bytes come
// in the answer and the buffer is left alone.
TEST_F(ReadPath, AReadIntoTheCallersBufferPutsARemoteVersionsBytesThere) {
  auto made = store->create(root, "local.txt", store::Kind::file(), 0644);
  ASSERT_TRUE(made);
  const std::string text = "written here";
  ASSERT_TRUE(store->write(*made, 0, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
  auto remote_file = std::make_shared<Handle>(ino_of("big.bin"), std::nullopt);
  auto working = std::make_shared<Handle>(*made, std::nullopt);
  struct Case {
    const char* name;
    std::shared_ptr<Handle> handle;
    // A reference, so big and text must outlive the table; it avoids a copy of the large file per
    // case.
    const std::string& bytes;
    uint64_t offset, size;
    bool into;  // whether the bytes go into the buffer
  };
  // The order matters. The first case touches chunks 0 and 1 and the second chunk 2, so by the
  // third all three can be in the cache. The loop recognises the cases that need chunk files by
  // the prefix "chunk file" of their names, so a renamed case would lose its wait.
  const Case cases[] = {
      {"fetched, across two chunks", remote_file, big, 8 * kMiB - 7, 2 * kMiB, true},
      {"fetched, inside one chunk", remote_file, big, 17 * kMiB, kMiB, true},
      {"chunk files, all three chunks", remote_file, big, 3, big.size(), true},
      {"chunk file, short at the end", remote_file, big, big.size() - 9, kMiB, true},
      {"past the end", remote_file, big, big.size() + 5, 10, false},
      {"working copy", working, text, 2, 50, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Chunk files are read once the fetched chunks' writes are done.
    if (std::string(c.name).starts_with("chunk file")) ASSERT_TRUE(kest::async::testing::eventually([&] {
      return sql(folders.cache_db(), "SELECT count(*) FROM chunks;") == "3\n" && reader->fetching().size() == 0;
    }));
    // The filler 0xee shows whether the buffer was touched: in the cases that must leave it alone,
    // every byte still has to be 0xee afterwards.
    std::vector<uint8_t> buffer(c.size, 0xee);
    // The read gets a pointer to this and a span over the buffer, so both have to stay alive until
    // it has finished. wrote starts empty, and its being set is how the reader says that the bytes
    // are in the buffer and not in the answer.
    Reader::Into into{std::span<uint8_t>(buffer), std::nullopt};
    auto got = on_runtime(reader->read(c.handle, c.offset, c.size, &into));
    ASSERT_TRUE(got) << got.error().name();
    const std::string want = c.offset >= c.bytes.size() ? "" : c.bytes.substr(c.offset, c.size);
    if (c.into) {
      ASSERT_TRUE(into.wrote);
      EXPECT_EQ(*into.wrote, want.size());
      EXPECT_TRUE(got->empty());
      // Compared inside EXPECT_TRUE, so a mismatch does not print megabytes of binary data. Only
      // the first want.size() bytes are checked, because a read cut short by the end of the file
      // fills less than the buffer.
      EXPECT_TRUE(std::string(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(want.size())) == want);
    } else {
      // A read past the end also leaves wrote unset, so a caller has to tell "nothing written"
      // from "zero bytes written" by the optional and then take the answer, here an empty one.
      EXPECT_FALSE(into.wrote);
      EXPECT_EQ(std::string(got->begin(), got->end()), want);
      EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0xee), static_cast<ptrdiff_t>(buffer.size()));
    }
  }
  EXPECT_EQ(gets(), 3u) << "each chunk fetched once";
}

// One handle stays open while its source changes beneath it: the first read comes from the working
// copy, the second from the capture that took its place. The file exists only locally, so no
// OpenRead may be sent at all.
TEST_F(ReadPath, AWorkingCopyThatIsCapturedIsReadOnFromTheCapture) {
  auto made = store->create(root, "local.txt", store::Kind::file(), 0644);
  ASSERT_TRUE(made);
  const uint64_t ino = *made;
  const std::string text = "written here";
  ASSERT_TRUE(store->write(ino, 0, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
  auto handle = std::make_shared<Handle>(ino, std::nullopt);
  auto first = read(handle, 0, 7);
  ASSERT_TRUE(first) << first.error().name();
  EXPECT_EQ(std::string(first->begin(), first->end()), "written");

  auto captured = store->capture_pending(ino, true, false);
  // The second check rules out a call that succeeds without having captured anything.
  ASSERT_TRUE(captured && *captured);
  // With the working file gone, the next read cannot get its bytes from there, so a right answer
  // proves the switch to the capture.
  ASSERT_FALSE(std::filesystem::exists(store->work(ino)));
  auto rest = read(handle, 7, 100);
  ASSERT_TRUE(rest) << rest.error().name();
  EXPECT_EQ(std::string(rest->begin(), rest->end()), " here");
  EXPECT_EQ(calls<v1::OpenReadRequest>("OpenRead").size(), 0u);
}

// A handle that was reading local bytes must not slide over to whatever the service holds now,
// which may be other content. It may go on from the remote version only if its local source was
// published as exactly that admission; otherwise the read gives Stale.
TEST_F(ReadPath, ALostLocalSourceBindsOnlyToTheVersionItWasPublishedAs) {
  const uint64_t ino = ino_of("small.txt");
  // This open is only there to learn the admission id of the remote version, which the last case
  // uses as its published_as.
  auto opened = open("small.txt");
  ASSERT_TRUE(opened && *opened);
  struct Case {
    const char* what;
    std::optional<uint64_t> capture;  // none: the working copy
    std::optional<std::string> published_as;
    std::optional<std::string> text;  // none: Stale
  };
  const Case cases[] = {
      {"a working copy gone without a capture", std::nullopt, std::nullopt, std::nullopt},
      {"a reclaimed capture never published", 41, std::nullopt, std::nullopt},
      {"a reclaimed capture published as another admission", 41, "0f0f", std::nullopt},
      {"a reclaimed capture published as the remote version", 41, (*opened)->admission_id,
       "ten bytes\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Neither source exists: the test makes no working copy of small.txt and no capture 41. Each
    // handle therefore finds its source lost on its first read, and published_as alone decides the
    // outcome.
    auto handle = c.capture ? Handle::reading(ino, Handle::Capture{*c.capture}) : Handle::reading(ino, Handle::Work{});
    handle->set_published_as(c.published_as);
    auto bytes = read(handle, 0, 100);
    if (!c.text) {
      ASSERT_FALSE(bytes);
      EXPECT_EQ(bytes.error(), Errno::Stale);
    } else {
      ASSERT_TRUE(bytes) << bytes.error().name();
      EXPECT_EQ(std::string(bytes->begin(), bytes->end()), *c.text);
    }
  }
}

// NOT_FOUND for the content is taken as an empty file, not as an error. The handle is still bound,
// to a version of size 0 that has no admission.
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

// Three refusals and then a success make four OpenRead calls. The waits between them run on the
// runtime's clock, so the elapsed time is measured there too, and together they come to at least
// 300 ms.
TEST_F(ReadPath, OpenWaitsWhileTheServiceHasNotAcceptedTheSequence) {
  fault("OpenRead", grpc::StatusCode::UNAVAILABLE, "repo_seq 9 not yet accepted", 3);
  const auto started = runtime.clock->now();
  auto opened = open("small.txt");
  // The message picks its text by the outer result, because error() may be asked for only when the
  // open failed.
  ASSERT_TRUE(opened && *opened) << (opened ? "empty" : opened.error().name());
  EXPECT_EQ((*opened)->length(), 10u);
  EXPECT_EQ(calls<v1::OpenReadRequest>("OpenRead").size(), 4u);
  EXPECT_GE(runtime.clock->now() - started, 300ms);
}

TEST_F(ReadPath, OpenEndsWithTheStatusWhenAcceptanceNeverComes) {
  // The count is far more than the retries an open can make before it gives up, so the refusal
  // outlasts it.
  fault("OpenRead", grpc::StatusCode::UNAVAILABLE, "repo_seq 9 not yet accepted", 100000);
  auto opened = open("small.txt");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), Errno::Io);
}

// An admission whose bytes do not come within the deadline, at least 5 s on the runtime's clock,
// is remembered as stalled. Later opens of it still ask the service once, but do not wait through
// the deadline again.
TEST_F(ReadPath, BytesThatStayNotReadyFailAtTheDeadlineAndStallTheAdmission) {
  write_unheld("later.bin", "not stored yet");
  // The new file has to appear in a listing before it can be opened by name.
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
  // Exactly one more request: the stalled mark cuts the retries short but does not answer in place
  // of the service, which is what lets a later open succeed and clear the mark.
  EXPECT_EQ(calls<v1::OpenReadRequest>("OpenRead").size(), before + 1);
}

TEST_F(ReadPath, ReadySelectionRetriesAtOnceWithTheObservedSequence) {
  fault("OpenRead", grpc::StatusCode::FAILED_PRECONDITION, "NOT_READY: the content is not stored yet");
  // The reader has not seen this write, so its first request carries an older sequence than the
  // model's. Without the write both requests would carry the same one, and the strict comparison
  // below would fail.
  ASSERT_TRUE(fake->model()->write_path("other.txt", "moves the sequence").ok());
  auto opened = open("small.txt");
  ASSERT_TRUE(opened && *opened) << (opened ? "empty" : opened.error().name());
  auto sent = calls<v1::OpenReadRequest>("OpenRead");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_LT(sent[0].selector().min_repo_seq(), fake->model()->repo_seq());
  // The retry asks for the sequence the model has reached, so the reader must have learned it
  // between the two calls instead of repeating its first selector.
  EXPECT_EQ(sent[1].selector().min_repo_seq(), fake->model()->repo_seq());
}

TEST_F(ReadPath, ASuccessfulOpenClearsAStalledAdmission) {
  auto opened = open("small.txt");
  ASSERT_TRUE(opened && *opened);
  // The mark is set by hand, with no failed open before it. The open that follows still reaches
  // the service, and its success removes the mark.
  reader->stall((*opened)->admission_id);
  ASSERT_TRUE(reader->stalled((*opened)->admission_id));
  auto again = open("small.txt");
  ASSERT_TRUE(again && *again);
  EXPECT_FALSE(reader->stalled((*opened)->admission_id));
}

TEST_F(ReadPath, TheStalledSetDropsItsSmallestIdBeyond1024) {
  // The ids run from id-1000 to id-2023. All have four digits, so their order as strings is their
  // order as numbers and id-1000 is the smallest. The set is exactly full here, and nothing has
  // been dropped yet.
  for (int i = 0; i < 1024; ++i) reader->stall("id-" + std::to_string(1000 + i));
  EXPECT_EQ(reader->stalled_count(), 1024u);
  reader->stall("id-9999");
  EXPECT_EQ(reader->stalled_count(), 1024u);
  EXPECT_FALSE(reader->stalled("id-1000"));
  EXPECT_TRUE(reader->stalled("id-1001"));
  EXPECT_TRUE(reader->stalled("id-9999"));
}

// The shown size is 12 while the file has 10 bytes, so binding the handle fails with Stale instead
// of serving a length the caller was not told of. What becomes of the shown entry depends on the
// option: it is dropped when sizes come from the store and kept when they go through the reader.
TEST_F(ReadPath, AShownLengthThatDiffersGivesStaleAndForgetsTheShownEntry) {
  for (bool through_reader : {false, true}) {
    SCOPED_TRACE(through_reader ? "sizes through the reader" : "sizes from the store");
    fs::Options options;
    options.sizes_through_reader = through_reader;
    // Starts again with the new options, so the inode is looked up and the entry shown only after
    // this.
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
  // The new head has to come before the expiry: the old revision is then no longer the head, and
  // the fallback to the branch lands on a different revision, which the check below relies on.
  ASSERT_TRUE(fake->model()->write_path("other.txt", "a new head").ok());
  fake->model()->expire_revisions();
  const uint64_t ino = ino_of("small.txt");
  // The size matches the real 10 bytes, so the length check passes on the fallback and only the
  // missing revision is put to the test.
  auto handle = std::make_shared<Handle>(ino, Version{.mtime = 3, .revision = old_revision, .size = 10});
  auto bytes = read(handle, 0, 100);
  ASSERT_TRUE(bytes) << bytes.error().name();
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "ten bytes\n");
  ASSERT_TRUE(handle->version());
  // The handle keeps the mtime it was shown although its bytes now come from another revision, so
  // the caller sees no change of time in an open file.
  EXPECT_EQ(handle->version()->mtime, 3);
  EXPECT_NE(handle->version()->revision, old_revision);
  auto sent = calls<v1::OpenReadRequest>("OpenRead");
  // The three calls are the plain open at the top, the try at the old revision, and the second try
  // on the branch after that revision turned out to be gone.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].selector().revision_id(), old_revision);
  EXPECT_EQ(sent[2].selector().branch_id(), "main");
}

// Only the binding is dropped, not the handle: the read after it opens the file a second time and
// goes on at the offset it is given, here 4, just past "ten ".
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
  // The query has no WHERE, so this also checks that exactly one cursor row was stored.
  EXPECT_EQ(sql(folders.cache_db(), "SELECT head_revision_id FROM watch_cursors;"), head->second + "\n");

  auto found = on_runtime(reader->refresh(ino_of("small.txt")));
  ASSERT_TRUE(found) << found.error().name();
  EXPECT_TRUE(*found);
  // An entry missing at the head is a successful refresh that answers false; callers must not
  // expect an error for it.
  fault("Stat", grpc::StatusCode::NOT_FOUND, "not found: node");
  auto missing = on_runtime(reader->refresh(ino_of("small.txt")));
  ASSERT_TRUE(missing) << missing.error().name();
  EXPECT_FALSE(*missing);
}

TEST_F(ReadPath, RefreshOfAViewThatKeepsExpiringStopsAtItsDeadline) {
  fault("Stat", grpc::StatusCode::FAILED_PRECONDITION, "EXPIRED: the view is gone", 100000);
  const uint64_t ino = ino_of("small.txt");
  std::atomic<bool> done = false;
  // The clock of the runtime is a fake and moves only when told to. While the main thread blocks
  // on the refresh, this thread moves it by 1 s about every 2 ms of real time; without it the
  // deadline would never be reached.
  std::thread mover([&] {
    while (!done) {
      runtime.clock->advance(1s);
      std::this_thread::sleep_for(2ms);
    }
  });
  auto refreshed = runtime.rt().block_on(reader->refresh(ino));
  // The thread is stopped and joined before the first ASSERT, since a failing ASSERT returns from
  // the test and destroying a joinable std::thread ends the process.
  done = true;
  mover.join();
  ASSERT_TRUE(refreshed);
  // block_on adds a layer of its own: the outer result is the run, the inner one the answer of the
  // refresh.
  ASSERT_FALSE(*refreshed);
  EXPECT_EQ(refreshed->error(), Errno::Io);
}

TEST_F(ReadPath, HeadWithoutAPinFailsAndAMissingRepositoryIsNoEntry) {
  store::Binding elsewhere = root_binding;
  elsewhere.repo_id = "nowhere";
  auto missing = on_runtime(reader->head(elsewhere));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), Errno::NoEntry);
  // With an empty pin there is no head to go by, and the resync has to fail instead of carrying on
  // without one.
  reader->set_pin({});
  auto unpinned = on_runtime(reader->resync(root_binding));
  ASSERT_FALSE(unpinned);
  EXPECT_EQ(unpinned.error(), Errno::Io);
}

// A bound of `count` chunks of 8 MiB, made up.
Bound chunks_of(size_t count) {
  Bound bound;
  std::vector<Chunk> chunks;
  std::vector<uint64_t> ends;
  for (size_t i = 0; i < count; ++i) {
    // The made-up digest is one digit repeated 64 times, so digests differ only up to 10 chunks;
    // with more, chunk 10 would share the digest of chunk 0.
    chunks.push_back({std::string(64, "0123456789"[i % 10]), 8 * kMiB});
    // Ends are cumulative and exclusive: chunk 0 ends at 8 MiB, chunk 1 at 16 MiB.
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
  // window_end is the index just past the last chunk to fetch: the last chunk read, plus one, plus
  // the depth, cut to the chunk count. Reading 9-17 MiB ends in chunk 2 at depth 4, giving 2 + 1 +
  // 4 = 7; 17-25 ends in chunk 3 at depth 8, giving 12, cut to 10.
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
  // One bound serves all cases, because window keeps the run's depth and jumps in it. Each row
  // therefore depends on the rows before it and cannot be moved or run alone.
  Bound bound = chunks_of(10);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start_mib) + "-" + std::to_string(c.end_mib) + " MiB");
    const uint64_t end = c.end_mib * kMiB;
    // The end is exclusive, so the last byte read is end - 1: a read ending at 8 MiB still ends in
    // chunk 0. An end of 0 would wrap around.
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
  // The depth still grows to 1 as for any sequential read; the limit of 0 is applied only to the
  // window that is returned, which stays at 1 instead of 2.
  EXPECT_EQ(bound.ahead, 1u);
}

TEST_F(ReadPath, SequentialReadsFetchTheNextChunkBeforeItIsRead) {
  auto handle = std::make_shared<Handle>(ino_of("big.bin"), std::nullopt);
  ASSERT_TRUE(read(handle, 0, kMiB));
  // This read starts where the first ended, so it counts as sequential and opens the window by one
  // chunk, to chunk 1 but not chunk 2. That is why two GETs are expected before the rest is read.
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
  // All 8 permits are free again once nothing is in flight; a lower number would mean that a
  // finished fetch kept its permit.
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

// A cached chunk is read from its file with no GET. A file that is gone or cut short
// sends the read to the service again, the read still gets the right bytes, and the
// chunk is cached anew; small slices and 1 MiB slices alike.
TEST_F(ReadPath, AWarmReadWhoseChunkFileIsGoneOrShortFetchesTheChunkAgain) {
  auto handle = std::make_shared<Handle>(ino_of("big.bin"), std::nullopt);
  ASSERT_TRUE(whole(handle, kMiB));
  // The test is about to remove and cut the chunk file, so no write of it may still be under way.
  ASSERT_TRUE(kest::async::testing::eventually([&] { return reader->fetching().size() == 0; }));
  auto opened = open("big.bin");
  ASSERT_TRUE(opened && *opened);
  const std::string digest = (*(**opened).chunks)[1].digest;
  const auto file = store::Store::chunk(folders.cache, *store::parse_digest(digest));
  ASSERT_EQ(store::testing::sha256_file(file), digest);

  struct Case {
    const char* what;
    std::function<void()> change;
    uint64_t size;
    size_t gets;
  };
  // Each case starts from the chunk file the one before it left whole again. The cuts fall inside
  // the slice: it begins 5 bytes into the chunk, so 4 KiB needs 4101 bytes of a file cut to 4000,
  // and 1 MiB needs 5 bytes more than a file cut to 1 MiB holds.
  const Case cases[] = {
      {"intact, 4 KiB", [] {}, 4096, 0},
      {"intact, 1 MiB", [] {}, kMiB, 0},
      {"gone, 4 KiB", [&] { std::filesystem::remove(file); }, 4096, 1},
      {"gone, 1 MiB", [&] { std::filesystem::remove(file); }, kMiB, 1},
      {"short, 4 KiB", [&] { std::filesystem::resize_file(file, 4000); }, 4096, 1},
      {"short, 1 MiB", [&] { std::filesystem::resize_file(file, kMiB); }, kMiB, 1},
  };
  const uint64_t offset = 8 * kMiB + 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    const size_t before = gets();
    auto bytes = read(handle, offset, c.size);
    ASSERT_TRUE(bytes) << bytes.error().name();
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), big.substr(offset, c.size));
    EXPECT_EQ(gets() - before, c.gets);
    // A cut file exists all along, so its existence alone would not show that it was replaced; the
    // empty set of fetches and the digest below do.
    ASSERT_TRUE(kest::async::testing::eventually([&] {
      return reader->fetching().size() == 0 && std::filesystem::exists(file);
    }));
    EXPECT_EQ(store::testing::sha256_file(file), digest);
    EXPECT_TRUE(reader->vouched(digest));
  }
  // Fetching a chunk again renews its row and adds none.
  EXPECT_EQ(sql(folders.cache_db(), "SELECT count(*) FROM chunks;"), "3\n");
}

}  // namespace
}  // namespace ksfs_mount::read

namespace ksfs_mount::read {
namespace {

// Wraps the plain call in a task so that it runs on the runtime. The arguments are taken by value,
// so the coroutine's frame keeps them alive.
kest::async::Task<uint64_t> ahead_of(std::shared_ptr<Reader> reader, Bound bound, uint64_t from, uint64_t to) {
  co_return reader->fetch_ahead(bound, from, to);
}

TEST_F(ReadPath, ADemandFetchCallsOffItsFilesFetchAheadNobodyNeedsButTheFirst) {
  auto opened = open("big.bin");
  ASSERT_TRUE(opened && *opened);
  const Bound bound = **opened;
  ASSERT_TRUE(bound.has_chunk_urls);
  std::vector<std::string> paths;
  for (size_t i = 1; i < 3; ++i) {
    // These two lines cut a URL down to its path: first the query goes, then the scheme and host,
    // up to the first slash after them. The storage fault is set by path.
    std::string path = (*bound.chunk_urls)[i].substr(0, (*bound.chunk_urls)[i].find('?'));
    path = path.substr(path.find('/', path.find("://") + 3));
    // One stalled request per chunk keeps both transfers in flight long enough to be called off.
    fake->storage()->fault(path, fake_file_service::Fault::Stall, 1);
  }
  EXPECT_EQ(on_runtime(ahead_of(reader, bound, 1, 3)), 3u);
  EXPECT_EQ(reader->free_permits(), 6u);
  // Both requests must have reached the storage first, or the call-off could hit a fetch that has
  // no transfer to stop yet.
  ASSERT_TRUE(fake->storage()->wait_for_requests(2, std::chrono::seconds(10)));

  const std::string& second = (*bound.chunks)[1].digest;
  const std::string& third = (*bound.chunks)[2].digest;
  // A demand fetch of another file calls none of this file's read-ahead off.
  reader->yield_ahead({(*bound.chunks)[0].digest}, bound.ino + 1);
  EXPECT_EQ(reader->ahead_epoch(), 0u);
  EXPECT_TRUE(reader->fetching().contains(second));
  EXPECT_TRUE(reader->fetching().contains(third));
  // Same file now. Chunk 1 is the first fetch ahead and is spared; chunk 2 goes, and the epoch
  // moves up by one to record it.
  reader->yield_ahead({(*bound.chunks)[0].digest}, bound.ino);
  EXPECT_EQ(reader->ahead_epoch(), 1u);
  EXPECT_TRUE(reader->fetching().contains(second));
  EXPECT_FALSE(reader->fetching().contains(third));
  // A chunk a demand read wants is never called off.
  reader->yield_ahead({second}, bound.ino);
  EXPECT_TRUE(reader->fetching().contains(second));
  EXPECT_EQ(reader->ahead_epoch(), 1u);
  // The called-off fetch stops its transfer at once: its permit comes back while the
  // stall that holds its connection lasts, and the other one's stays taken.
  EXPECT_TRUE(kest::async::testing::eventually([&] { return reader->free_permits() == 7; }))
      << reader->free_permits() << " permits free";
  EXPECT_TRUE(reader->fetching().contains(second));

  // The stalled transfers end (a stall that began after a release waits for the next);
  // their retries sleep on the fake clock.
  EXPECT_TRUE(kest::async::testing::eventually([&] {
    fake->storage()->release_stalls();
    runtime.clock->advance(std::chrono::milliseconds(100));
    return reader->fetching().size() == 0 && reader->free_permits() == 8;
  })) << reader->fetching().size() << " in flight, " << reader->free_permits() << " permits free";
  // A full read afterwards shows that the called-off fetch left nothing behind that keeps its
  // chunk from being fetched later.
  auto handle = std::make_shared<Handle>(ino_of("big.bin"), std::nullopt);
  auto all = read(handle, 0, big.size());
  ASSERT_TRUE(all);
  EXPECT_EQ(sha256(std::string(all->begin(), all->end())), sha256(big));
}

// A fetch ahead gives its permit back once its chunk is verified, while the chunk's
// write waits for the store: the next chunks are fetched meanwhile, and the chunk is
// served from its cell until it is written.
TEST_F(ReadPath, AFetchAheadGivesItsPermitBackWhileItsChunkWaitsToBeWritten) {
  auto opened = open("big.bin");
  ASSERT_TRUE(opened && *opened);
  const Bound bound = **opened;
  const std::string& second = (*bound.chunks)[1].digest;
  const auto digest = store::parse_digest(second);
  ASSERT_TRUE(digest);
  // Holding the store's lock keeps the chunk's write waiting, which stretches the short time
  // between verified and written for as long as the test needs.
  auto locked = store->lock();
  EXPECT_EQ(on_runtime(ahead_of(reader, bound, 1, 2)), 2u);
  EXPECT_TRUE(kest::async::testing::eventually([&] { return reader->free_permits() == 8; }))
      << reader->free_permits() << " permits free";
  auto cell = reader->fetching().find(second);
  ASSERT_TRUE(cell);
  EXPECT_TRUE(cell->bytes().has_value());
  // Asked while this same thread holds the lock, so has_chunk must not wait for it.
  EXPECT_FALSE(store->has_chunk(*digest).value());
  // The write can go on only from here; waiting for the fetch to finish before this would never
  // succeed.
  locked.unlock();
  EXPECT_TRUE(kest::async::testing::eventually([&] { return reader->fetching().size() == 0; }));
  EXPECT_TRUE(store->has_chunk(*digest).value());
  EXPECT_TRUE(store->chunk_vouched(*digest, (*bound.chunks)[1].length).value());
}

// A read whose chunk is already on its way (a sequential reader meeting its own
// read-ahead) starts no fetch of its own and calls none of the fetches behind it off: a
// called-off fetch would be made again when the reader gets there.
TEST_F(ReadPath, AReadOfAChunkOnItsWayCallsNoFetchAheadOff) {
  auto opened = open("big.bin");
  ASSERT_TRUE(opened && *opened);
  const Bound bound = **opened;
  ASSERT_TRUE(bound.has_chunk_urls);
  for (size_t i = 0; i < 3; ++i) {
    std::string path = (*bound.chunk_urls)[i].substr(0, (*bound.chunk_urls)[i].find('?'));
    path = path.substr(path.find('/', path.find("://") + 3));
    fake->storage()->fault(path, fake_file_service::Fault::Stall, 1);
  }
  EXPECT_EQ(on_runtime(ahead_of(reader, bound, 0, 3)), 3u);
  ASSERT_TRUE(fake->storage()->wait_for_requests(3, std::chrono::seconds(10)));

  // The read of the last chunk waits for the fetch ahead of it.
  auto handle = std::make_shared<Handle>(ino_of("big.bin"), std::nullopt);
  std::promise<Answer<std::vector<uint8_t>>> promised;
  auto answer = promised.get_future();
  // The read cannot finish while its chunk is stalled, so it runs on its own thread and leaves
  // this one free to look at the reader and then end the stalls.
  std::thread reading([&] { promised.set_value(*runtime.rt().block_on(reader->read(handle, 16 * kMiB, kMiB))); });
  // A bound version shows that the read is past its open; the short sleep then covers the way from
  // there to the chunk.
  ASSERT_TRUE(kest::async::testing::eventually([&] { return handle->version().has_value(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // for the read to reach its chunk
  EXPECT_EQ(reader->ahead_epoch(), 0u);
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(reader->fetching().contains((*bound.chunks)[i].digest)) << i;

  EXPECT_TRUE(kest::async::testing::eventually([&] {
    fake->storage()->release_stalls();
    runtime.clock->advance(std::chrono::milliseconds(100));
    return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }));
  reading.join();
  auto got = answer.get();
  ASSERT_TRUE(got) << got.error().name();
  EXPECT_EQ(std::string(got->begin(), got->end()), big.substr(16 * kMiB, kMiB));
  // Checked again at the end, since the read could have called something off after the stalls were
  // released.
  EXPECT_EQ(reader->ahead_epoch(), 0u);
}

}  // namespace
}  // namespace ksfs_mount::read
