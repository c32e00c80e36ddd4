/*
 * Exercises the file helpers against a real filesystem, with a fresh temporary directory for each
 * fixture test. Most tests set up files, links, FIFOs or modes and then compare the returned code
 * or errno, so they pin down which error a caller sees and not just that one occurs. Two tests
 * fork a writer and kill it to show that the target survives, and the beneath test runs the same
 * cases through both ways of opening.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/files/atomic.h"
#include "base/files/beneath.h"
#include "base/files/file_lock.h"
#include "base/files/private.h"
#include "base/files/read.h"
#include "base/files/temporary_directory.h"

namespace kest::files {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  fs::path at(const std::string& name) const { return dir_.path() / name; }
  // The explicit chmod gives the exact mode whatever the umask is, which matters for loose modes
  // such as 0640. ASSERT here leaves only this helper, not the calling test.
  void make_file(const fs::path& path, std::string_view content, mode_t mode) {
    std::ofstream(path, std::ios::binary) << content;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  // lstat reports on the name itself, so a link in the place of a file would show up here.
  static mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  static std::string content_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Counts leftovers by the prefix that TemporaryFile gives its names.
  size_t temporaries() const {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir_.path())) n += e.path().filename().string().starts_with(".tmp");
    return n;
  }

  TemporaryDirectory dir_ = TemporaryDirectory::create("kest-files-test-").value();
};

TEST_F(FilesTest, PrivateDirectoryModes) {
  struct Case {
    mode_t mode;
    bool ok;
  };
  // Only the group and other bits decide: 0300 passes although the owner cannot list it, while
  // 0710 fails because 0710 & 0077 is 0010.
  const Case cases[] = {{0700, true}, {0500, true}, {0300, true}, {0710, false}, {0701, false}, {0750, false}, {0777, false}};
  for (const auto& c : cases) {
    // The name is the mode in decimal, so 0700 becomes "448"; it only has to be unique.
    auto path = dir_.path() / std::to_string(c.mode);
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    auto r = check_private_directory(path);
    EXPECT_EQ(bool(r), c.ok) << std::oct << c.mode;
    if (!c.ok) {
      EXPECT_EQ(r.error().code(), kNotPrivate);
    }
    ::chmod(path.c_str(), 0700);
  }
}

TEST_F(FilesTest, PrivateDirectoryIsCheckedOnThePathItself) {
  ASSERT_EQ(::mkdir(at("real").c_str(), 0700), 0);
  fs::create_directory_symlink(at("real"), at("link"));
  make_file(at("file"), "x", 0600);
  EXPECT_EQ(check_private_directory(at("link")).error().code(), kNotDirectory);
  // With its slashes left on, lstat would resolve the link and report the real directory, which
  // would pass.
  EXPECT_EQ(check_private_directory(at("link").string() + "//").error().code(), kNotDirectory);
  EXPECT_TRUE(check_private_directory(at("real").string() + "/"));
  EXPECT_EQ(check_private_directory(at("file")).error().code(), kNotDirectory);
  EXPECT_EQ(check_private_directory(at("missing")).error().sys_errno(), ENOENT);
  EXPECT_EQ(ensure_private_directory(at("link")).error().code(), kNotDirectory);
}

TEST_F(FilesTest, EnsurePrivateDirectoryCreatesAndNeverChangesModes) {
  ASSERT_TRUE(ensure_private_directory(at("new")));
  EXPECT_EQ(mode_of(at("new")), 0700u);
  ASSERT_TRUE(ensure_private_directory(at("new")));
  // Without Parents::create only the last component is made, so the missing "a" is an ENOENT.
  EXPECT_EQ(ensure_private_directory(at("a/b")).error().sys_errno(), ENOENT);
  ASSERT_TRUE(ensure_private_directory(at("a/b/c"), Parents::create));
  EXPECT_EQ(mode_of(at("a")), 0700u);
  EXPECT_EQ(mode_of(at("a/b")), 0700u);
  EXPECT_EQ(mode_of(at("a/b/c")), 0700u);
  ASSERT_EQ(::mkdir(at("open").c_str(), 0700), 0);
  // A loose directory that already exists must be reported, not tightened: the mode is still 0755
  // after the call.
  ASSERT_EQ(::chmod(at("open").c_str(), 0755), 0);
  EXPECT_EQ(ensure_private_directory(at("open")).error().code(), kNotPrivate);
  EXPECT_EQ(mode_of(at("open")), 0755u);
}

TEST_F(FilesTest, PrivateFileChecks) {
  make_file(at("ok"), "x", 0600);
  make_file(at("ro"), "x", 0400);
  make_file(at("group"), "x", 0640);
  make_file(at("other"), "x", 0604);
  fs::create_symlink(at("ok"), at("link"));
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(at("dir").c_str(), 0700), 0);

  auto opened = open_private_file(at("ok"), O_RDONLY);
  ASSERT_TRUE(opened);
  // The open uses O_NONBLOCK internally; a caller that did not ask for it must get a blocking
  // descriptor back.
  EXPECT_EQ(::fcntl(opened->get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_TRUE(open_private_file(at("ro"), O_RDONLY));
  EXPECT_EQ(open_private_file(at("group"), O_RDONLY).error().code(), kNotPrivate);
  // O_TRUNC must not take effect before the mode is refused, hence the look at the content that
  // follows.
  EXPECT_EQ(open_private_file(at("group"), O_WRONLY | O_TRUNC).error().code(), kNotPrivate);
  EXPECT_EQ(content_of(at("group")), "x");
  EXPECT_EQ(open_private_file(at("other"), O_RDONLY).error().code(), kNotPrivate);
  // The same link gives two different errors: opening it for reading stops with ELOOP, while
  // check_private_file opens the link itself with O_PATH and finds that it is not a regular file.
  EXPECT_EQ(open_private_file(at("link"), O_RDONLY).error().sys_errno(), ELOOP);
  // A blocking read-only open of a FIFO without a writer would hang the test here.
  EXPECT_EQ(open_private_file(at("fifo"), O_RDONLY).error().code(), kNotRegularFile);
  EXPECT_FALSE(open_private_file(at("fifo"), O_WRONLY));  // no reader: ENXIO at once, no wait
  EXPECT_EQ(open_private_file(at("dir"), O_RDONLY).error().code(), kNotRegularFile);

  EXPECT_TRUE(check_private_file(at("ok")));
  EXPECT_EQ(check_private_file(at("group")).error().code(), kNotPrivate);
  EXPECT_EQ(check_private_file(at("link")).error().code(), kNotRegularFile);
  EXPECT_EQ(check_private_file(at("missing")).error().sys_errno(), ENOENT);

  auto created = open_private_file(at("created"), O_RDWR | O_CREAT | O_EXCL);
  ASSERT_TRUE(created) << created.error().chain();
  EXPECT_EQ(mode_of(at("created")), 0600u);
}

TEST_F(FilesTest, AtomicWriteReplacesWholeAndLeavesNoTemporary) {
  // Starts at 0644 to show that the mode comes from the call and is not inherited from the
  // replaced file.
  make_file(at("target"), "old content", 0644);
  ASSERT_TRUE(atomic_write(at("target"), std::string_view("new")));
  EXPECT_EQ(content_of(at("target")), "new");
  EXPECT_EQ(mode_of(at("target")), 0600u);
  ASSERT_TRUE(atomic_write(at("other"), std::string_view(""), 0640));
  EXPECT_EQ(content_of(at("other")), "");
  EXPECT_EQ(mode_of(at("other")), 0640u);
  EXPECT_EQ(temporaries(), 0u);
  // The temporary goes into the target's directory, so a missing directory already fails at
  // creation.
  EXPECT_EQ(atomic_write(at("missing/target"), std::string_view("x")).error().sys_errno(), ENOENT);
}

TEST_F(FilesTest, TemporaryFileIsExclusivePrivateAndRemovedUnlessCommitted) {
  fs::path path;
  {
    auto t = TemporaryFile::create(dir_.path()).value();
    path = t.path();
    EXPECT_TRUE(path.filename().string().starts_with(".tmp"));
    // Four characters of ".tmp" plus six random ones.
    EXPECT_EQ(path.filename().string().size(), 10u);
    EXPECT_EQ(mode_of(path), 0600u);
    ASSERT_TRUE(t.write(std::string_view("abc")));
  }
  // Leaving the block without a commit ran the destructor, which unlinks the file.
  EXPECT_FALSE(fs::exists(path));
  // A rename that fails (the target is a non-empty directory) removes the temporary.
  ASSERT_EQ(::mkdir(at("busy").c_str(), 0700), 0);
  make_file(at("busy/x"), "x", 0600);
  EXPECT_FALSE(atomic_write(at("busy"), std::string_view("y")));
  EXPECT_EQ(temporaries(), 0u);
}

// A process killed before the rename leaves the old file whole.
TEST_F(FilesTest, CrashBeforeRenameLeavesOldFileWhole) {
  // The two points differ in whether the new data has been synced; in both the rename has not
  // happened, so the target must be unchanged.
  enum class Stop { after_write, after_sync };
  for (Stop stop : {Stop::after_write, Stop::after_sync}) {
    make_file(at("target"), "the old record", 0600);
    // The child sends one byte when it has reached its stopping point, so the kill cannot come too
    // early.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto t = TemporaryFile::create(dir_.path());
      // _exit ends the child at once, without running destructors or the parent's test code a
      // second time.
      if (!t || !t->write(std::string(1 << 20, 'n'))) ::_exit(1);
      if (stop == Stop::after_sync && !sync(t->fd())) ::_exit(1);
      (void)::write(ready[1], "r", 1);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char c;
    // The parent has closed its own write end, so a child that fails early gives end of file and a
    // read of 0 instead of a hang.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Confirms that the child died from the signal while paused and did not exit by itself.
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(content_of(at("target")), "the old record");
    // SIGKILL runs no destructors, so the temporary stays behind and is removed here before the
    // next round.
    for (const auto& e : fs::directory_iterator(dir_.path()))
      if (e.path().filename().string().starts_with(".tmp")) fs::remove(e.path());
  }
}

// A writer killed at an arbitrary moment of a run of atomic writes leaves one whole version.
TEST_F(FilesTest, KilledWriterLeavesOneWholeVersion) {
  // 2 MiB makes each write long enough for the kill to have a fair chance of landing inside one.
  constexpr size_t kSize = 2 << 20;
  make_file(at("target"), std::string(kSize, 'a'), 0600);
  for (int round = 0; round < 3; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0;; ++i) {
        // Starts with 'b' because the file begins as 'a', and then alternates, so that a mix of
        // two versions would be visible.
        if (!atomic_write(at("target"), std::string(kSize, i % 2 ? 'a' : 'b'))) ::_exit(1);
      }
    }
    // Waits 20, 35 and 50 ms, so that the kills fall at different moments.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + 15 * round));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The writer loops until a write fails, so an ordinary exit means an error and not a kill.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own";
    auto content = content_of(at("target"));
    ASSERT_EQ(content.size(), kSize);
    // Comparing inside EXPECT_TRUE keeps a failure from printing strings of 2 MiB.
    EXPECT_TRUE(content == std::string(kSize, 'a') || content == std::string(kSize, 'b'));
  }
}

TEST_F(FilesTest, ReadBoundedCases) {
  make_file(at("ten"), "0123456789", 0600);
  make_file(at("empty"), "", 0600);
  fs::create_symlink(at("ten"), at("link"));
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(at("dir").c_str(), 0700), 0);

  // A limit equal to the size is allowed; the limit of 9 further down is the first that fails for
  // ten bytes.
  EXPECT_EQ(read_bounded(at("ten"), 10).value(), "0123456789");
  // Would catch a limit + 1 that wraps round to 0.
  EXPECT_EQ(read_bounded(at("ten"), UINT64_MAX).value(), "0123456789");
  EXPECT_EQ(read_bounded(at("empty"), 0).value(), "");
  auto big = read_bounded(at("ten"), 9);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().code(), kTooLarge);
  EXPECT_NE(big.error().chain().find("too large"), std::string::npos);
  EXPECT_EQ(read_bounded(at("link"), 100).error().sys_errno(), ELOOP);
  EXPECT_EQ(read_bounded(at("missing"), 100).error().sys_errno(), ENOENT);
  EXPECT_EQ(read_bounded(at("fifo"), 100).error().code(), kNotRegularFile);
  EXPECT_EQ(read_bounded(at("dir"), 100).error().code(), kNotRegularFile);
  // A file whose size says 0 but that yields more: the limit holds while reading.
  EXPECT_EQ(read_bounded("/proc/self/status", 16).error().code(), kTooLarge);
}

// Both ways of opening beneath a root: openat2 and the walk used where the kernel lacks it.
TEST_F(FilesTest, OpenBeneathNeverFollowsLinksNorLeavesTheRoot) {
  ASSERT_EQ(::mkdir(at("a").c_str(), 0700), 0);
  make_file(at("a/file"), "inside", 0600);
  make_file(at("outside"), "outside", 0600);
  ASSERT_EQ(::mkdir(at("a/sub").c_str(), 0700), 0);
  make_file(at("a/sub/deep"), "deep", 0600);
  // The links cover a final link to a file, a link to the root itself, a link to a directory
  // inside and one that leads out. The first three stay within the root and must be refused all
  // the same.
  fs::create_symlink("file", at("a/link"));
  fs::create_directory_symlink(".", at("a/self"));
  fs::create_directory_symlink("sub", at("a/sublink"));
  fs::create_symlink("../outside", at("a/up"));
  auto root = open_directory(at("a").c_str()).value();

  using Open = Result<Fd> (*)(int, std::string_view, int, mode_t);
  // Both functions have the same signature, so one loop can hold them to the same behaviour.
  const std::pair<const char*, Open> ways[] = {{"openat2", &open_beneath}, {"walk", &detail::open_beneath_by_walk}};
  for (const auto& [way, open] : ways) {
    SCOPED_TRACE(way);
    for (auto [path, content] : {std::pair{"file", "inside"}, std::pair{"sub/deep", "deep"}}) {
      auto ok = open(root.get(), path, O_RDONLY, 0);
      ASSERT_TRUE(ok) << ok.error().chain();
      EXPECT_EQ(read_bounded(ok->get(), 100).value(), content);
    }
    EXPECT_TRUE(open(root.get(), "sub", O_RDONLY | O_DIRECTORY, 0));

    // The name includes the way, because O_EXCL would fail in the second pass if both used one
    // name.
    std::string name = std::string("sub/new-") + way;
    auto made = open(root.get(), name, O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(made) << made.error().chain();
    EXPECT_EQ(mode_of(at("a/" + name)), 0600u);

    for (const char* linked : {"link", "self/file", "sublink/deep", "up"}) {
      auto r = open(root.get(), linked, O_RDONLY, 0);
      ASSERT_FALSE(r) << linked;
      // The errno depends on the way and the position: openat2 gives ELOOP, while the walk gives
      // ENOTDIR for a link in the middle, where it asks for a directory, and ELOOP for a final
      // one.
      EXPECT_TRUE(r.error().sys_errno() == ELOOP || r.error().sys_errno() == ENOTDIR) << linked;
    }
    // Creating through a final link is refused too, and the link's target stays untouched.
    EXPECT_FALSE(open(root.get(), "up", O_WRONLY | O_CREAT | O_TRUNC, 0600));
    EXPECT_EQ(content_of(at("outside")), "outside");

    // "sub/../file" and "./file" would resolve inside the root, but the check goes by the text and
    // refuses dot components anywhere. "sub/" fails through the empty piece after its slash.
    for (const char* bad : {"", "/etc/passwd", "../outside", "sub/../file", "./file", "sub//deep", "sub/", "sub/."}) {
      auto r = open(root.get(), bad, O_RDONLY, 0);
      ASSERT_FALSE(r) << bad;
      EXPECT_EQ(r.error().code(), kPathEscape) << bad;
    }
    // The explicit length of 5 keeps the NUL in the view; built from the bare literal it would end
    // after "fi".
    EXPECT_EQ(open(root.get(), std::string_view("fi\0le", 5), O_RDONLY, 0).error().code(), kPathEscape);
  }
  int link_errno = open_directory(at("a/self").c_str()).error().sys_errno();
  EXPECT_TRUE(link_errno == ELOOP || link_errno == ENOTDIR) << link_errno;
}

TEST_F(FilesTest, FileLockExcludesAndWaitsBounded) {
  auto path = at("lock");
  auto first = FileLock::try_acquire(path).value();
  ASSERT_TRUE(first);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_FALSE(FileLock::try_acquire(path).value());
  auto timed = FileLock::acquire(path, std::chrono::milliseconds(30));
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error().sys_errno(), EWOULDBLOCK);
  // Resetting the optional destroys the FileLock, which closes its descriptor and so frees the
  // lock.
  first.reset();
  // The lock lives in a temporary that ends with this statement, so the shared locks below find
  // the file free.
  EXPECT_TRUE(FileLock::acquire(path, std::chrono::milliseconds(30)));

  auto s1 = FileLock::try_acquire(path, LockKind::shared);
  auto s2 = FileLock::try_acquire(path, LockKind::shared);
  ASSERT_TRUE(s1 && s2);
  EXPECT_TRUE(s1->has_value() && s2->has_value());
  // s1 and s2 are still alive, and any shared holder keeps an exclusive one out.
  EXPECT_FALSE(FileLock::try_acquire(path, LockKind::exclusive).value());

  fs::create_symlink(path, at("lock-link"));
  EXPECT_EQ(FileLock::try_acquire(at("lock-link")).error().sys_errno(), ELOOP);
}

// Puts both a file and a subdirectory inside, so that removing only an empty directory would not
// pass.
TEST(TemporaryDirectory, IsPrivateAndRemovedWithItsContent) {
  fs::path path;
  {
    auto d = TemporaryDirectory::create("kest-td-").value();
    path = d.path();
    EXPECT_TRUE(check_private_directory(path));
    std::ofstream(path / "f") << "x";
    ASSERT_EQ(::mkdir((path / "sub").c_str(), 0700), 0);
  }
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace kest::files
