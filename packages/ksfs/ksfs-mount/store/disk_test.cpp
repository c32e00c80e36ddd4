/*
 * Runs the store's disk layer against real temporary directories, so that most expectations rest
 * on what the host file system does. The fixture tests cover file contents, copies, links, times
 * and listings; the plain tests cover text repair, space shares, the clock, injected failures and
 * offloaded work. Results that depend on the volume, such as cloning or a second device, are
 * either accepted in both forms or skipped.
 */
#include "store/disk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "base/files/fd.h"
#include "base/async/test_support.h"
#include "base/files/temporary_directory.h"

namespace ksfs_mount::store {
namespace {

std::vector<uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// GoogleTest builds a new fixture for each test, so every test starts with a directory of its own
// and a disk without fault rules.
class StoreDiskTest : public ::testing::Test {
 protected:
  kest::files::TemporaryDirectory dir = kest::files::TemporaryDirectory::create("ksfs-disk-").value();
  RealDisk disk;
  Path at(std::string_view name) const { return dir.path() / name; }
};

TEST_F(StoreDiskTest, ReadsExactlyOrFailsWithUnexpectedEnd) {
  ASSERT_TRUE(disk.write_at(at("f"), 0, bytes("abcd")));
  // Three bytes at offset 2 overwrite "cd" and extend the file by one, giving the five bytes
  // "abXYZ".
  ASSERT_TRUE(disk.write_at(at("f"), 2, bytes("XYZ")));  // never truncates, writes at the offset
  EXPECT_EQ(disk.read_at(at("f"), 0, 5).value(), bytes("abXYZ"));
  // Ten bytes are asked of a five-byte file: the read must fail as a whole, not hand back the five
  // it could get.
  auto short_read = disk.read_at(at("f"), 0, 10);
  ASSERT_FALSE(short_read);
  EXPECT_EQ(short_read.error().kind(), IoError::Kind::UnexpectedEnd);
  EXPECT_EQ(short_read.error().text(), "failed to fill whole buffer");
  EXPECT_EQ(disk.read_at(at("f"), 0, 0).value().size(), 0u);
  ASSERT_TRUE(disk.set_len(at("f"), 2));
  EXPECT_EQ(disk.len(at("f")).value(), 2u);
  // Unlike `write_at`, `set_len` does not create a missing file.
  EXPECT_FALSE(disk.set_len(at("missing"), 2));
}

TEST_F(StoreDiskTest, LengthOfMissingIsNone) {
  EXPECT_EQ(disk.len(at("missing")).value(), std::nullopt);
  EXPECT_TRUE(disk.len(dir.path()).value().has_value());
  // The explicit length 3 keeps the embedded NUL in the path. A C call would stop at it and look
  // up "a", so the answer has to be an error, not the "none" of a missing file.
  auto nul = disk.len(Path(std::string("a\0b", 3)));
  ASSERT_FALSE(nul);
}

TEST_F(StoreDiskTest, CopyClonesOrCopiesAndNeverReplaces) {
  ASSERT_TRUE(disk.write_at(at("from"), 0, bytes("content")));
  ASSERT_TRUE(disk.copy(at("from"), at("to")));
  EXPECT_EQ(disk.read_at(at("to"), 0, 7).value(), bytes("content"));
  ASSERT_TRUE(disk.write_at(at("other"), 0, bytes("keep")));
  // The target already exists, so the copy must fail with EEXIST and, as the next read shows,
  // leave the old bytes alone.
  auto onto = disk.copy(at("from"), at("other"));
  ASSERT_FALSE(onto);
  EXPECT_EQ(onto.error().os_error(), EEXIST);
  EXPECT_EQ(disk.read_at(at("other"), 0, 4).value(), bytes("keep"));
}

TEST_F(StoreDiskTest, AReflinkIsPrivateOrLeavesNothing) {
  ASSERT_TRUE(disk.write_at(at("from"), 0, bytes("clone me")));
  ::chmod(at("from").c_str(), 0644);
  // The source was just made 0644, so the 0600 expected below cannot have been inherited from it.
  kest::files::Fd source(::open(at("from").c_str(), O_RDONLY | O_CLOEXEC));
  auto cloned = disk.reflink(source.get(), at("to"));
  // Whether cloning works depends on the volume that holds the temporary directory, so either
  // outcome passes as long as its own conditions hold.
  if (cloned) {
    struct stat st {};
    ASSERT_EQ(::stat(at("to").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(disk.read_at(at("to"), 0, 8).value(), bytes("clone me"));
  } else {
    // A volume that cannot clone: the caller may fall back, nothing is left behind.
    EXPECT_EQ(cloned.error().kind(), IoError::Kind::Unsupported);
    EXPECT_FALSE(std::filesystem::exists(at("to")));
  }
}

TEST_F(StoreDiskTest, CopyAcrossVolumesIsAPlainCopy) {
  struct stat here {
  }, shm{};
  // Differing device numbers prove that the two directories are on separate file systems; without
  // that the test would say nothing about crossing volumes.
  if (::stat(dir.path().c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev)
    GTEST_SKIP() << "no second volume";
  auto other = kest::files::TemporaryDirectory::create("ksfs-disk-", "/dev/shm").value();
  ASSERT_TRUE(disk.write_at(at("from"), 0, bytes("across")));
  ASSERT_TRUE(disk.copy(at("from"), other.path() / "to"));
  EXPECT_EQ(disk.read_at(other.path() / "to", 0, 6).value(), bytes("across"));
  // Hard links cannot span file systems. The error gets the kind Unsupported, yet still carries
  // the EXDEV of the host.
  auto linked = disk.link(at("from"), other.path() / "link");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind(), IoError::Kind::Unsupported);
  EXPECT_EQ(linked.error().os_error(), EXDEV);
}

TEST_F(StoreDiskTest, LinksInodesAndTimes) {
  ASSERT_TRUE(disk.write_at(at("a"), 0, bytes("x")));
  ASSERT_TRUE(disk.link(at("a"), at("b")));
  EXPECT_EQ(disk.links(at("a")).value(), 2u);
  EXPECT_EQ(disk.inode(at("a")).value(), disk.inode(at("b")).value());
  // One nanosecond before the epoch: negative times have to survive the split into seconds and
  // nanoseconds and come back as -1.
  ASSERT_TRUE(disk.set_mtime(at("a"), -1));
  EXPECT_EQ(disk.mtime(at("a")).value(), -1);
  ASSERT_TRUE(disk.set_mtime(at("a"), 1'500'000'000'123'456'789));
  // Set through "a" and read through "b": both names lead to one inode, which holds the time.
  EXPECT_EQ(disk.mtime(at("b")).value(), 1'500'000'000'123'456'789);
  // Renaming keeps the link count at 2; removing the renamed name then brings it down to 1.
  ASSERT_TRUE(disk.rename(at("b"), at("c")));
  ASSERT_TRUE(disk.remove(at("c")));
  EXPECT_EQ(disk.links(at("a")).value(), 1u);
  // `remove` takes away files, not directories.
  EXPECT_FALSE(disk.remove(dir.path()));
}

TEST_F(StoreDiskTest, ListReplacesInvalidUtf8) {
  std::ofstream(at("plain"));
  // The length 4 takes in the byte 0xFF, which can never occur in valid UTF-8.
  std::ofstream(dir.path() / std::string("bad\xff", 4));
  ASSERT_TRUE(disk.create_dir_all(at("sub/deeper")));
  auto names = disk.list(dir.path()).value();
  // The host lists entries in no fixed order, so the names are sorted before comparing. Only "sub"
  // is expected, as listing does not descend to "deeper".
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"bad\xEF\xBF\xBD", "plain", "sub"}));
  struct stat st {};
  ASSERT_EQ(::stat(at("sub/deeper").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(disk.create_dir_all(at("sub/deeper")));
}

TEST(StoreLossyUtf8, ReplacesEachBadSequence) {
  // A sequence cut short, such as E2 82, becomes one U+FFFD as a whole. ED A0 80 would encode a
  // surrogate: A0 may not follow ED, so none of the three bytes belongs to a valid sequence and
  // each is replaced on its own.
  const std::pair<std::string, std::string> cases[] = {
      {"abc", "abc"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xff", "\xEF\xBF\xBD"},
      {"a\xC3", "a\xEF\xBF\xBD"},
      {"\xE2\x82", "\xEF\xBF\xBD"},
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(lossy_utf8(in), out);
}

TEST(StoreUsage, ShareOfTheFreeSpace) {
  Usage usage;
  usage.available_blocks = 1000;
  usage.fragment_size = 4096;
  // 1000 blocks of 4096 bytes are 4,096,000 free bytes, and 500 thousandths of them are 2,048,000.
  EXPECT_EQ(usage.share(0, 500), 2'048'000u);
  // The extra is added before the share is taken: (4,096,000 + 1,000,000) / 2 = 2,548,000.
  EXPECT_EQ(usage.share(1'000'000, 500), 2'548'000u);
  EXPECT_EQ(usage.share(~uint64_t{0}, 1000), ~uint64_t{0});
  Usage huge;
  huge.available_blocks = ~uint64_t{0};
  huge.fragment_size = 2;
  // Here the product of blocks and fragment size already exceeds 64 bits, before any share is
  // taken.
  EXPECT_EQ(huge.share(0, 1000), ~uint64_t{0});
  EXPECT_EQ(huge.share(0, 0), 0u);
}

TEST(StoreClock, NowIsAfterTheEpoch) { EXPECT_GT(now_ns(), 1'600'000'000'000'000'000); }


// Failures on demand: aimed by operation and path suffix, skipping and counting calls,
// while every other call reaches the real file system.
TEST(StoreDiskFaults, FailChosenCallsOnly) {
  auto root = kest::files::TemporaryDirectory::create("ksfs-faults-").value();
  auto faults = std::make_shared<DiskFaults>();
  kest::async::FakeClock clock;
  RealDisk disk(clock, faults);
  const Path a = root.path() / "a", b = root.path() / "b";
  const uint8_t byte[] = {1};
  ASSERT_TRUE(disk.write_at(a, 0, byte));

  // Skips one matching call, then fails two. The calls below on "a" therefore pass, fail, fail and
  // pass.
  faults->fail(DiskOp::sync_file, "/a", 28 /* ENOSPC */, 2, 1);
  // "b" was never created, so ENOENT comes from the host and shows that the call got past the
  // rule.
  EXPECT_TRUE(disk.sync_file(b.parent_path() / "b").error().os_error() == ENOENT);  // no match: real
  EXPECT_TRUE(disk.sync_file(a));                                                   // skipped
  EXPECT_TRUE(disk.sync_file(a).error().storage_full());
  EXPECT_TRUE(disk.sync_file(a).error().storage_full());
  EXPECT_TRUE(disk.sync_file(a));  // used up
  // Only the two injected failures count, not the skipped call or the host's own ENOENT.
  EXPECT_EQ(faults->failed(DiskOp::sync_file), 2u);

  // Two-path calls match either path; kAlways lasts until cleared.
  faults->fail(DiskOp::rename, "/b", 5, DiskFaults::kAlways);
  // The rule's suffix matches the target path, not the source.
  EXPECT_FALSE(disk.rename(a, b));
  EXPECT_FALSE(disk.rename(a, b));
  faults->clear();
  // Succeeds only if "a" is still in place, so this also shows that the failed renames never moved
  // it.
  EXPECT_TRUE(disk.rename(a, b));

  // The disk's clocks read the injected clock.
  const int64_t start = disk.monotonic_ns();
  clock.advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(disk.monotonic_ns() - start, 1'500'000'000);
  EXPECT_EQ(disk.now_ns(), std::chrono::duration_cast<std::chrono::nanoseconds>(
                               clock.system_now().time_since_epoch()).count());
}

// Offloaded work runs on the blocking pool, away from the awaiting worker, and its
// answer (a value or a store error) comes back unchanged.
TEST(StoreDiskOffload, WorkRunsOnTheBlockingPool) {
  kest::async::testing::FakeRuntime fake;
  std::thread::id worker, pool;
  auto run = [&](bool succeed) -> kest::async::Task<Result<int>> {
    worker = std::this_thread::get_id();
    auto work = [&pool, succeed]() -> Result<int> {
      pool = std::this_thread::get_id();
      if (!succeed) return fail(Error::locked());
      return 7;
    };
    // Called inside the coroutine, where a runtime is current; on a thread without one, `offload`
    // would run the work on the spot and the thread ids would match.
    auto offloaded = RealDisk::offload(std::move(work));
    co_return co_await std::move(offloaded);
  };
  // Two results are nested: the outer one tells whether `block_on` finished, the inner one is the
  // answer of the work itself.
  auto answer = fake.rt().block_on(run(true));
  ASSERT_TRUE(answer);
  ASSERT_TRUE(*answer);
  EXPECT_EQ(**answer, 7);
  EXPECT_NE(worker, pool);
  EXPECT_NE(pool, std::this_thread::get_id());

  auto refused = fake.rt().block_on(run(false));
  ASSERT_TRUE(refused);
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error().kind(), Error::Kind::Locked);
}

}  // namespace
}  // namespace ksfs_mount::store
