// Hydration through the real stateful fake file service and a real store: the working
// copy of a published file made from its remote version, read back with sha256sum and
// sqlite3; an empty copy for a truncate; one copy for two writers; no copy on failure.
#include "read/read_fixture.h"

namespace ksfs_mount::read {
namespace {

using fake_file_service::Fault;
using store::testing::sha256_file;
using store::testing::sql;
using testing::ReadPath;

class Hydration : public ReadPath {
 protected:
  Answer<void> hydrate(uint64_t ino, std::optional<Version> version = std::nullopt, bool empty = false) {
    return on_runtime(reader->hydrate(ino, std::move(version), empty));
  }
  std::filesystem::path work(uint64_t ino) const { return folders.state / "work" / std::to_string(ino); }
  // The query output ends in a newline, which is why the tests compare with "\n" appended; an
  // empty admission reads as "\n" alone.
  std::string admission_of(uint64_t ino) {
    return sql(folders.state_db(), "SELECT admission_id FROM items WHERE ino = " + std::to_string(ino) + ";");
  }
};

TEST_F(Hydration, APublishedFileGetsItsRemoteBytesAsItsWorkingCopy) {
  const uint64_t ino = ino_of("big.bin");
  auto opened = open("big.bin");
  ASSERT_TRUE(opened && *opened);
  // Opened beforehand to learn which admission the working copy must record. This open accounts
  // for one of the two OpenRead calls counted at the end.
  const std::string admission = (*opened)->admission_id;
  ASSERT_TRUE(hydrate(ino));
  EXPECT_EQ(sha256_file(work(ino)), sha256(big));
  EXPECT_FALSE(std::filesystem::exists(folders.state / "work" / (std::to_string(ino) + ".base")));
  EXPECT_EQ(admission_of(ino), admission + "\n");
  // Polled, since fetch cells may leave the table slightly after the hydration has returned.
  EXPECT_TRUE(kest::async::testing::eventually([&] { return reader->fetching().size() == 0; }));
  EXPECT_EQ(gets(), 3u);
  auto length = store->local_length(ino);
  ASSERT_TRUE(length && *length);
  EXPECT_EQ(**length, big.size());

  // A file with local bytes is left alone.
  ASSERT_TRUE(hydrate(ino));
  EXPECT_EQ(gets(), 3u);
  // One call from the test's own open and one from the first hydration. The second hydration stops
  // at the local length and adds none.
  EXPECT_EQ(calls<v1::OpenReadRequest>("OpenRead").size(), 2u);
}

// The empty flag takes the path that installs the store's selected admission, so neither an open
// nor a download may be counted.
TEST_F(Hydration, TruncatingAPublishedFileMakesAnEmptyCopyWithoutTheService) {
  const uint64_t ino = ino_of("big.bin");
  ASSERT_TRUE(hydrate(ino, std::nullopt, true));
  EXPECT_EQ(std::filesystem::file_size(work(ino)), 0u);
  auto selected = store->read([&](store::Reading& reads) { return store::view::selected(reads, ino); });
  ASSERT_TRUE(selected && *selected && !(*selected)->empty());
  EXPECT_EQ(admission_of(ino), **selected + "\n");
  EXPECT_EQ(gets(), 0u);
  EXPECT_EQ(calls<v1::OpenReadRequest>("OpenRead").size(), 0u);
}

TEST_F(Hydration, AVersionWithoutContentGivesAnEmptyCopy) {
  fault("OpenRead", grpc::StatusCode::NOT_FOUND, "not found: content");
  const uint64_t ino = ino_of("small.txt");
  ASSERT_TRUE(hydrate(ino));
  EXPECT_EQ(std::filesystem::file_size(work(ino)), 0u);
  // The empty admission shows that the copy came from the branch for an open without a bound
  // version.
  EXPECT_EQ(admission_of(ino), "\n");
}

TEST_F(Hydration, AShownLengthThatDiffersIsStaleAndMakesNoCopy) {
  const uint64_t ino = ino_of("small.txt");
  // A size without a revision makes the version unpinned, so the length has to agree before
  // anything is installed.
  auto hydrated = hydrate(ino, Version{.size = 100});
  ASSERT_FALSE(hydrated);
  EXPECT_EQ(hydrated.error(), Errno::Stale);
  EXPECT_FALSE(std::filesystem::exists(work(ino)));
}

TEST_F(Hydration, TwoWritersMakeOneCopy) {
  const uint64_t ino = ino_of("big.bin");
  std::atomic<bool> done = false;
  std::thread ticker([&] {
    while (!done) {
      // Moves the fixture's clock 50 ms at a time whenever something sleeps on it, so waits on
      // that clock end while both threads are blocked in block_on.
      if (runtime.clock->sleepers() > 0) runtime.clock->advance(std::chrono::milliseconds(50));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::optional<Answer<void>> first, second;
  std::thread other([&] { first = *runtime.rt().block_on(reader->hydrate(ino, std::nullopt, false)); });
  second = *runtime.rt().block_on(reader->hydrate(ino, std::nullopt, false));
  other.join();
  // Set only after both hydrations have returned, since either may still need the clock to
  // advance; the ticker would loop forever without it.
  done = true;
  ticker.join();
  ASSERT_TRUE(first && *first);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(sha256_file(work(ino)), sha256(big));
  // Whichever writer comes second waits on the inode's mutex, then finds the local length and
  // returns without opening.
  EXPECT_EQ(calls<v1::OpenReadRequest>("OpenRead").size(), 1u);
  EXPECT_TRUE(kest::async::testing::eventually([&] { return reader->fetching().size() == 0; }));
  EXPECT_EQ(gets(), 3u);
}

TEST_F(Hydration, AFailedFetchLeavesNoWorkingCopyAndALaterHydrationStartsOver) {
  const uint64_t ino = ino_of("big.bin");
  auto opened = open("big.bin");
  ASSERT_TRUE(opened && *opened);
  // Every link of the file: its chunk URLs and its download URL.
  std::vector<std::string> paths;
  for (std::string url : *(*opened)->chunk_urls) paths.push_back(url);
  // The download URL is blocked along with the chunk URLs, so no link of the file can supply the
  // bytes.
  paths.push_back((*opened)->download_url);
  for (auto& path : paths) {
    path = path.substr(0, path.find('?'));
    if (auto scheme = path.find("://"); scheme != std::string::npos) path = path.substr(path.find('/', scheme + 3));
    fake->storage()->fault(path, Fault::Forbidden, 1000);
  }
  auto failed = hydrate(ino);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), Errno::Io);
  EXPECT_FALSE(std::filesystem::exists(work(ino)));
  auto length = store->local_length(ino);
  // The lookup itself must succeed; the next check then requires that it found no local length.
  // Such a length would make the later hydration return early without fetching.
  ASSERT_TRUE(length);
  EXPECT_FALSE(*length);

  // Clearing the faults lets the same inode hydrate again, which shows that the abandoned base
  // does not stand in the way of a complete copy.
  for (const auto& path : paths) fake->storage()->fault(path, Fault::None, 0);
  ASSERT_TRUE(hydrate(ino));
  EXPECT_EQ(sha256_file(work(ino)), sha256(big));
}

}  // namespace
}  // namespace ksfs_mount::read
