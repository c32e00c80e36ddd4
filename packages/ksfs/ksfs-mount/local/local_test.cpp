/*
 * Drives the kept-file store against a real temporary directory. Tests either act through a Local
 * and check the outcome with plain host calls such as lstat, or change the host tree directly and
 * check what the store then answers. Failures are compared as bare errno values, with 0 for
 * success. An inode number works only once lookup, create, make or link has returned it, and a
 * handle only until its release, so the tests first obtain numbers and then use them. Tests that
 * mount do so in a child process with its own mount namespace, which leaves the test runner's
 * mounts as they were.
 */
#include "local/local.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "base/files/temporary_directory.h"
#include "fs/errno.h"

namespace ksfs_mount::local {
namespace {

namespace fs = std::filesystem;

// Takes the characters without a closing NUL, so bytes("") is an empty value. That is not the same
// as std::nullopt, which makes set_xattr remove the attribute.
std::vector<uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

int err_of(const kest::Error& e) { return e.sys_errno(); }
// Success becomes 0, so one comparison covers both outcomes and tables can hold plain ints. The
// error is read only when the result holds one.
template <class T>
int err_of(const Result<T>& r) {
  return r ? 0 : r.error().sys_errno();
}

// Describes a link itself, not its target. A failed lstat is recorded without ending the test, and
// the caller then goes on with a zeroed struct.
struct stat lstat_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

// Members are built in the order written: the directory, the root path inside it, then the store
// opened on that path. Reordering them would use a member before it exists. They are destroyed in
// reverse, so the fixture lets go of the store before the directory object goes.
class LocalTest : public ::testing::Test {
 protected:
  kest::files::TemporaryDirectory dir = kest::files::TemporaryDirectory::create("ksfs-local-").value();
  // The "state" folder does not exist yet, so opening the store also has to create a missing
  // parent.
  fs::path root = dir.path() / "state" / "local";
  std::shared_ptr<Local> local = Local::open(root.string()).value();

  // Joins the text as given, without checks or clean-up, so tests can pass paths such as b//f or
  // b/.. unchanged to the store.
  std::string p(std::string_view rel) const { return root.string() + "/" + std::string(rel); }
  // Writes through the host and not through the store, so the store has no entry for the file
  // until something looks it up. An existing file is replaced.
  void write_file(std::string_view rel, std::string_view text) {
    fs::create_directories(fs::path(p(rel)).parent_path());
    std::ofstream(p(rel)) << text;
  }
  // The lookup here counts as one, so a single forget(ino, 1) is enough to drop the entry again.
  uint64_t made_file(std::string_view rel, std::string_view text = "") {
    write_file(rel, text);
    return local->lookup(p(rel)).value().ino;
  }
};

TEST_F(LocalTest, OpenMakesTheRootAndKeptNumbersCarryBit62) {
  EXPECT_TRUE(S_ISDIR(lstat_of(root).st_mode));
  // Folder b does not exist at this point; create makes it on the way.
  auto created = local->create(p("b/f"), 0640, O_WRONLY).value();
  struct stat st = lstat_of(p("b/f"));
  EXPECT_EQ(created.attr.ino, static_cast<uint64_t>(st.st_ino) | kKeptBit);
  EXPECT_EQ(created.attr.mode, st.st_mode);
  // The umask can be read only by setting it, so it is set to 0 and put straight back. It belongs
  // to the whole process, so no other thread may create files in between.
  mode_t mask = ::umask(0);
  ::umask(mask);
  // The host applies the umask to the requested mode: with a mask of 027, 0640 stays 0640, and
  // with 077 it becomes 0600.
  EXPECT_EQ(st.st_mode & 07777, 0640u & ~mask);
  EXPECT_EQ(created.handle, 1u);
  EXPECT_EQ(local->create(p("b/g"), 0600, O_RDWR).value().handle, 2u);
  local->release(1);
  // Releasing a number twice does nothing the second time, and freed numbers are not handed out
  // again: after 1 and 2 the next handle is 3, although 1 is free.
  local->release(1);
  local->release(77);  // not held: nothing
  EXPECT_EQ(local->create(p("b/h"), 0600, O_WRONLY).value().handle, 3u);
  // A second open reuses nothing and sees the same numbers.
  auto again = Local::open(root.string()).value();
  // The second store shares no table with the first. The numbers agree because they are derived
  // from the host inode alone.
  EXPECT_EQ(again->lookup(p("b/f")).value().ino, created.attr.ino);
}

TEST_F(LocalTest, RememberTwiceCountsTwoLookups) {
  uint64_t ino = made_file("b/f");
  // made_file already looked the item up once, so this makes two. The first forget leaves a count
  // of one and the path still resolves; the second brings it to zero and the entry goes.
  ASSERT_TRUE(local->lookup(p("b/f")));
  local->forget(ino, 1);
  EXPECT_EQ(local->path(ino).value(), p("b/f"));
  local->forget(ino, 1);
  EXPECT_EQ(err_of(local->path(ino)), ESTALE);
  local->forget(ino, 5);  // no entry: nothing
}

TEST_F(LocalTest, HardLinksGiveTwoPathsNewestFirst) {
  uint64_t ino = made_file("b/f", "x");
  // The folder b/sub is missing and is made by link. The new name goes to the front of the paths
  // kept for this inode, which is why path() answers b/sub/g below.
  auto linked = local->link(ino, p("b/sub/g")).value();
  EXPECT_EQ(linked.ino, ino);
  EXPECT_EQ(linked.links, 2u);
  EXPECT_EQ(lstat_of(p("b/sub/g")).st_ino, lstat_of(p("b/f")).st_ino);
  EXPECT_EQ(local->path(ino).value(), p("b/sub/g"));
  // Removing one name drops only that path, so the older one answers again. The number turns stale
  // once the last name is gone.
  ASSERT_TRUE(local->unlink(p("b/sub/g")));
  EXPECT_EQ(local->path(ino).value(), p("b/f"));
  ASSERT_TRUE(local->unlink(p("b/f")));
  EXPECT_EQ(err_of(local->getattr(ino)), ESTALE);
}

TEST_F(LocalTest, RenameRewritesPathsBelowAndDropsTheReplaced) {
  uint64_t inner = made_file("b/d/e/f", "1");
  uint64_t replaced = made_file("b/t", "2");
  // The folder gets an entry of its own here; looking up b/d/e/f remembered only the file. The
  // rename therefore has to rewrite two entries: the exact path b/d and the path below it.
  uint64_t dir_ino = local->lookup(p("b/d")).value().ino;
  // The new parent b/n does not exist and is made by the rename. The file's path changes in its
  // leading part only, from b/d/e/f to b/n/m/e/f.
  ASSERT_TRUE(local->rename(p("b/d"), p("b/n/m")));
  EXPECT_EQ(local->path(inner).value(), p("b/n/m/e/f"));
  EXPECT_EQ(local->path(dir_ino).value(), p("b/n/m"));
  EXPECT_FALSE(fs::exists(p("b/d")));

  uint64_t mover = made_file("b/s", "3");
  // The target exists, so the host replaces it. The replaced file had b/t as its only path and
  // must lose it, or two inodes would claim the same place.
  ASSERT_TRUE(local->rename(p("b/s"), p("b/t")));
  EXPECT_EQ(err_of(local->path(replaced)), ESTALE);
  EXPECT_EQ(local->path(mover).value(), p("b/t"));

  // Source and target are the same item here. Treating it as a replaced target would drop the
  // entry of a file that is still there.
  ASSERT_TRUE(local->rename(p("b/t"), p("b/t")));
  EXPECT_EQ(local->path(mover).value(), p("b/t"));
  // A failed rename changes nothing.
  EXPECT_EQ(err_of(local->rename(p("b/missing"), p("b/x"))), ENOENT);
  EXPECT_EQ(local->path(mover).value(), p("b/t"));
}

TEST_F(LocalTest, ReplacedHostFileIsStaleUnderTheOldNumber) {
  uint64_t ino = made_file("b/f", "old");
  // The new file is written while the old one still exists, so the two must have different inode
  // numbers. Deleting first and creating afterwards could let the host reuse the number, and the
  // checks below would prove nothing.
  fs::path fresh = p("b/g");
  std::ofstream(fresh) << "new";
  fs::rename(fresh, p("b/f"));
  // The path still exists but holds another inode, so the store must compare the inode it finds
  // with the number asked for.
  EXPECT_EQ(err_of(local->getattr(ino)), ESTALE);
  EXPECT_NE(local->lookup(p("b/f")).value().ino, ino);
}

TEST_F(LocalTest, ReaddirListsHostEntriesWithoutFollowingOrRemembering) {
  // Neither b/missing nor the folder below it exists, and the answer is an empty list rather than
  // ENOENT.
  EXPECT_TRUE(local->readdir(p("b/missing/deeper")).value().empty());
  write_file("b/d/f", "abc");
  fs::create_directory(p("b/d/sub"));
  fs::create_symlink("/etc", p("b/d/l"));
  // The bytes ff and fe cannot occur in UTF-8. The host folder thus holds four entries, and the
  // listing is expected to return three.
  std::string bad = p("b/d/") + "bad\xff\xfe";
  std::ofstream(bad) << "";
  auto entries = local->readdir(p("b/d")).value();
  std::map<std::string, Attr> by_name(entries.begin(), entries.end());
  ASSERT_EQ(by_name.size(), 3u);
  EXPECT_EQ(by_name["f"].size, 3u);
  EXPECT_TRUE(S_ISDIR(by_name["sub"].mode));
  EXPECT_TRUE(S_ISLNK(by_name["l"].mode));
  EXPECT_EQ(by_name["l"].ino, static_cast<uint64_t>(lstat_of(p("b/d/l")).st_ino) | kKeptBit);
  // readdir returns attributes with kept numbers but adds no entries, so such a number works only
  // after a lookup of its path.
  EXPECT_EQ(err_of(local->getattr(by_name["f"].ino)), ESTALE);  // not remembered
  // A link as the folder is never listed through.
  EXPECT_EQ(err_of(local->readdir(p("b/d/l"))), ENOTDIR);
}

TEST_F(LocalTest, ReadNeverAllocatesPastTheEnd) {
  auto created = local->create(p("b/f"), 0600, O_RDWR).value();
  EXPECT_EQ(local->write(created.handle, 0, bytes("0123456789")).value(), 10u);
  EXPECT_EQ(local->read(created.handle, 6, 10).value(), bytes("6789"));
  EXPECT_TRUE(local->read(created.handle, 10, 5).value().empty());
  // Reading at or past the end is an empty success, not an error: the file has 10 bytes, so
  // offsets 10 and 50 both give nothing, while offset 6 gives the last four.
  EXPECT_TRUE(local->read(created.handle, 50, 5).value().empty());
  EXPECT_TRUE(local->read(created.handle, 0, 0).value().empty());
  // A length far beyond memory is answered from what the file holds.
  EXPECT_EQ(local->read(created.handle, 0, uint64_t{1} << 60).value(), bytes("0123456789"));
  ASSERT_TRUE(local->fsync(created.handle));
  EXPECT_EQ(local->fgetattr(created.handle).value().size, 10u);
}

// Runs on one thread and checks that release takes out just the number it is given: the second
// handle on the same file stays listed, and the released one answers EBADF.
TEST_F(LocalTest, ReleasedHandleKeepsTheFileForRunningCallers) {
  auto created = local->create(p("b/f"), 0600, O_RDWR).value();
  uint64_t other = local->open_file(created.attr.ino, O_RDONLY).value();
  auto on = local->handles_on(created.attr.ino);
  // The order of handles_on is not part of its contract, so the list is sorted. Numbers only rise,
  // which puts the handle from create first.
  std::sort(on.begin(), on.end());
  EXPECT_EQ(on, (std::vector<uint64_t>{created.handle, other}));
  local->release(created.handle);
  EXPECT_EQ(local->handles_on(created.attr.ino), std::vector<uint64_t>{other});
  EXPECT_EQ(err_of(local->write(created.handle, 0, bytes("x"))), EBADF);
}

TEST_F(LocalTest, SetMtimeBeforeTheEpochAndLeavesAccessTime) {
  uint64_t ino = made_file("b/f");
  // The access time is noted beforehand because the host sets both times in one call, and
  // set_mtime has to leave this one alone.
  struct stat before = lstat_of(p("b/f"));
  ASSERT_TRUE(local->set_mtime(ino, -1));
  struct stat st = lstat_of(p("b/f"));
  // The nanosecond part must lie between 0 and 999999999, so a negative time rounds down to the
  // earlier second: -1 ns becomes second -1 plus 999999999 ns. Plain division would give second 0
  // and -1 ns, which the host rejects.
  EXPECT_EQ(st.st_mtim.tv_sec, -1);
  EXPECT_EQ(st.st_mtim.tv_nsec, 999'999'999);
  EXPECT_EQ(st.st_atim.tv_sec, before.st_atim.tv_sec);
  EXPECT_EQ(st.st_atim.tv_nsec, before.st_atim.tv_nsec);
  EXPECT_EQ(local->getattr(ino).value().mtime_ns, -1);
}

TEST_F(LocalTest, HoldMakesMissingFoldersAndStopsAtALink) {
  mode_t mask = ::umask(0);
  ::umask(mask);
  ASSERT_TRUE(local->make(p("b/x/y/z"), Directory{0700}));
  // Missing parents get 0777 and only the last folder gets the requested 0700, each reduced by the
  // umask.
  EXPECT_EQ(lstat_of(p("b/x")).st_mode & 07777, 0777 & ~mask);
  EXPECT_EQ(lstat_of(p("b/x/y")).st_mode & 07777, 0777 & ~mask);
  EXPECT_EQ(lstat_of(p("b/x/y/z")).st_mode & 07777, 0700 & ~mask);

  fs::path outside = dir.path() / "outside";
  fs::create_directory(outside);
  // The link leads to a real folder that could be written to, so following it would succeed.
  // ENOTDIR and the still empty folder afterwards show that no call went through it.
  fs::create_symlink(outside, p("b/link"));
  EXPECT_EQ(err_of(local->create(p("b/link/a/f"), 0600, O_WRONLY)), ENOTDIR);
  EXPECT_EQ(err_of(local->make(p("b/link/d"), Directory{0700})), ENOTDIR);
  EXPECT_EQ(err_of(local->lookup(p("b/link/f"))), ENOTDIR);
  EXPECT_EQ(err_of(local->rename(p("b/x"), p("b/link/x"))), ENOTDIR);
  EXPECT_TRUE(fs::is_empty(outside));
  write_file("b/file", "");
  EXPECT_EQ(err_of(local->lookup(p("b/file/f"))), ENOTDIR);
}

TEST_F(LocalTest, NamesThatCannotBeJoinedAreInvalidBeforeAnyHostCall) {
  // The length is given because building the string from a C string would stop at the NUL and
  // leave the valid name "a".
  std::string nul("a\0b", 3);
  // One byte over the limit of 255; the name of exactly 255 bytes further down must pass.
  std::string long_name(256, 'n');
  for (const std::string& bad :
       {std::string(), std::string("."), std::string(".."), std::string("a/b"), nul, long_name}) {
    SCOPED_TRACE(bad);
    std::vector<std::string> components{bad};
    EXPECT_EQ(err_of(local->at("b", components)), EINVAL);
    EXPECT_EQ(err_of(local->at(bad, {})), EINVAL);
    // Inside a full path the slash is a separator, so "a/b" is two valid names there. It is wrong
    // only as a single component passed to at().
    if (bad.find('/') != std::string::npos) continue;
    std::string path = p("b/") + bad;
    EXPECT_EQ(err_of(local->lookup(path)), EINVAL);
    EXPECT_EQ(err_of(local->create(path, 0600, O_WRONLY)), EINVAL);
    // Here the bad name is a parent and not the last component, so names have to be checked before
    // any missing folder is made.
    EXPECT_EQ(err_of(local->make(p("b/") + bad + "/d", Directory{0700})), EINVAL);
  }
  EXPECT_EQ(local->at("b", std::vector<std::string>(1, std::string(255, 'n'))).value(),
            p("b/") + std::string(255, 'n'));
  // Outside the root, the root itself, a doubled slash.
  EXPECT_EQ(err_of(local->lookup((dir.path() / "x").string())), EINVAL);
  // This path starts with the same characters as the root but names a sibling, so comparing the
  // text without the following slash would wrongly accept it.
  EXPECT_EQ(err_of(local->lookup(root.string() + "x/f")), EINVAL);
  EXPECT_EQ(err_of(local->lookup(root.string())), EINVAL);
  EXPECT_EQ(err_of(local->lookup(p("b//f"))), EINVAL);
  EXPECT_EQ(err_of(local->make(p("b/l"), Symlink{std::string("a\0b", 3)})), EINVAL);
  // Nothing was made along the way.
  EXPECT_TRUE(fs::is_empty(root));
}

TEST_F(LocalTest, LinksAreNeverFollowed) {
  fs::path outside = dir.path() / "target";
  std::ofstream(outside) << "secret";
  ::chmod(outside.c_str(), 0600);
  auto link = local->make(p("b/l"), Symlink{outside.string()}).value();
  EXPECT_TRUE(S_ISLNK(link.mode));
  EXPECT_EQ(local->readlink(link.ino).value(), outside.string());
  // A link is refused with ELOOP even though its target is an ordinary, readable file.
  EXPECT_EQ(err_of(local->open_file(link.ino, O_RDONLY)), ELOOP);
  EXPECT_EQ(err_of(local->truncate(link.ino, 0)), ELOOP);
  EXPECT_EQ(err_of(local->set_mode(link.ino, 0777)), EOPNOTSUPP);
  // Unlike mode and length, a link's own modification time can be set. 1000000000 ns is one
  // second, and the target's time must not become that.
  ASSERT_TRUE(local->set_mtime(link.ino, 1'000'000'000));
  EXPECT_EQ(lstat_of(p("b/l")).st_mtim.tv_sec, 1);
  EXPECT_EQ(lstat_of(outside).st_mode & 07777, 0600u);
  EXPECT_EQ(fs::file_size(outside), 6u);
  EXPECT_NE(lstat_of(outside).st_mtim.tv_sec, 1);
}

TEST_F(LocalTest, ModeTruncateAndFifo) {
  uint64_t ino = made_file("b/f", "0123456789");
  // The mode carries the regular-file type bits (0100000) as well. Only the permission part, 0604,
  // may reach the file.
  ASSERT_TRUE(local->set_mode(ino, 0100604));
  EXPECT_EQ(lstat_of(p("b/f")).st_mode & 07777, 0604u);
  ASSERT_TRUE(local->truncate(ino, 3));
  EXPECT_EQ(fs::file_size(p("b/f")), 3u);
  auto fifo = local->make(p("b/pipe"), Fifo{0600}).value();
  EXPECT_TRUE(S_ISFIFO(lstat_of(p("b/pipe")).st_mode));
  EXPECT_TRUE(S_ISFIFO(fifo.mode));
}

TEST_F(LocalTest, UserAttributesWithoutPrefixAndFlags) {
  if (::geteuid() != 0) GTEST_SKIP() << "a trusted attribute needs root";
  uint64_t ino = made_file("b/f");
  const std::string host = p("b/f");
  // An attribute outside the user namespace, set directly on the host. It must not appear in the
  // names or values the store lists, and must survive the changes made below.
  ASSERT_EQ(::setxattr(host.c_str(), "trusted.kest", "t", 1, 0), 0) << "needs root";
  EXPECT_EQ(err_of(local->xattr(ino, "color")), ENODATA);
  ASSERT_TRUE(local->set_xattr(ino, "color", bytes("red"), 1));
  EXPECT_EQ(err_of(local->set_xattr(ino, "color", bytes("blue"), 1)), EEXIST);
  EXPECT_EQ(err_of(local->set_xattr(ino, "shape", bytes("round"), 2)), ENODATA);
  ASSERT_TRUE(local->set_xattr(ino, "color", bytes("blue"), 2));
  // An empty value is stored as an attribute of length 0; only an absent value removes one. The
  // name list below therefore holds "shape" too.
  ASSERT_TRUE(local->set_xattr(ino, "shape", bytes(""), 0));
  // Attribute values have no closing NUL. The zeroed buffer supplies one after the four bytes of
  // "blue", so it can be read as a C string.
  char value[16] = {};
  EXPECT_EQ(::getxattr(host.c_str(), "user.color", value, sizeof value), 4);
  EXPECT_EQ(std::string(value), "blue");
  EXPECT_EQ(local->xattr(ino, "color").value(), bytes("blue"));
  auto names = local->xattr_names(ino).value();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"color", "shape"}));
  auto all = local->xattrs(host).value();
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], (std::pair<std::string, std::vector<uint8_t>>{"color", bytes("blue")}));
  ASSERT_TRUE(local->set_xattr(ino, "color", std::nullopt, 0));
  EXPECT_EQ(err_of(local->set_xattr(ino, "color", std::nullopt, 0)), ENODATA);
  EXPECT_EQ(err_of(local->xattr(ino, std::string("a\0b", 3))), EINVAL);
  // The trusted attribute was never seen nor touched.
  EXPECT_EQ(::getxattr(host.c_str(), "trusted.kest", value, sizeof value), 1);
}

TEST_F(LocalTest, StoredNameAndItsFailures) {
  made_file("b/Name", "");
  EXPECT_EQ(local->stored_name(p("b/Name")).value(), "Name");
  EXPECT_EQ(err_of(local->stored_name(p("b/missing"))), ENOENT);
  write_file(std::string("b/bad\xff"), "");
  // The file exists and its name can be found, so the failure comes from the encoding and not from
  // a missing item.
  EXPECT_EQ(err_of(local->stored_name(p("b/bad\xff"))), EILSEQ);
  // A hard link in the same folder answers its own name.
  fs::create_hard_link(p("b/Name"), p("b/Other"));
  // Both names carry the same inode, so a scan by inode alone could return "Name". The name that
  // was asked for has to win.
  EXPECT_EQ(local->stored_name(p("b/Other")).value(), "Other");
}

// The errno each operation gives for a number or handle the store does not know.
TEST_F(LocalTest, UnknownNumbersAndHandles) {
  // The kept bit is set but nothing was looked up under this number, so the store has no path to
  // try.
  const uint64_t ino = kKeptBit | 12345;
  struct Case {
    const char* what;
    int got;
    int want;
  };
  std::vector<uint8_t> none;
  // The calls run in the order listed while the array is being filled, all on the same store. The
  // loop afterwards only compares, so one mismatch does not hide the others.
  Case cases[] = {
      {"path", err_of(local->path(ino)), ESTALE},
      {"getattr", err_of(local->getattr(ino)), ESTALE},
      {"readlink", err_of(local->readlink(ino)), ESTALE},
      {"set_mode", err_of(local->set_mode(ino, 0600)), ESTALE},
      {"set_mtime", err_of(local->set_mtime(ino, 0)), ESTALE},
      {"truncate", err_of(local->truncate(ino, 0)), ESTALE},
      {"xattr", err_of(local->xattr(ino, "a")), ESTALE},
      {"xattr_names", err_of(local->xattr_names(ino)), ESTALE},
      {"set_xattr", err_of(local->set_xattr(ino, "a", none, 0)), ESTALE},
      {"open_file", err_of(local->open_file(ino, O_RDONLY)), ESTALE},
      {"link", err_of(local->link(ino, p("b/x"))), ESTALE},
      {"read", err_of(local->read(9, 0, 1)), EBADF},
      {"write", err_of(local->write(9, 0, bytes("x"))), EBADF},
      {"fsync", err_of(local->fsync(9)), EBADF},
      {"fgetattr", err_of(local->fgetattr(9)), EBADF},
      {"create read-only", err_of(local->create(p("b/r"), 0600, O_RDONLY)), EINVAL},
      {"lookup missing", err_of(local->lookup(p("b/missing"))), ENOENT},
      {"unlink missing", err_of(local->unlink(p("b/missing"))), ENOENT},
      {"xattrs missing", err_of(local->xattrs(p("b/missing"))), ENOENT},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  EXPECT_TRUE(local->handles_on(ino).empty());
  // The read-only create has to be refused before the host is asked, or an empty file would be
  // left behind.
  EXPECT_FALSE(fs::exists(p("b/r")));

  made_file("b/f", "");
  EXPECT_EQ(err_of(local->create(p("b/f"), 0600, O_WRONLY)), EEXIST);
  write_file("b/d/f", "");
  EXPECT_EQ(err_of(local->rmdir(p("b/d"))), ENOTEMPTY);
}

TEST_F(LocalTest, OpenFlagsKeepOnlyTheirPart) {
  uint64_t ino = made_file("b/f", "0123456789");
  // Read-only never truncates; create and exclusive are dropped.
  uint64_t h = local->open_file(ino, O_RDONLY | O_TRUNC | O_CREAT | O_EXCL).value();
  EXPECT_EQ(local->read(h, 0, 100).value().size(), 10u);
  // With write access O_TRUNC does take effect and the file drops to 0 bytes. Handle h stays open
  // on the same inode and later reads the new content.
  uint64_t w = local->open_file(ino, O_RDWR | O_TRUNC).value();
  EXPECT_EQ(fs::file_size(p("b/f")), 0u);
  uint64_t a = local->open_file(ino, O_WRONLY | O_APPEND).value();
  ASSERT_TRUE(local->write(w, 0, bytes("ab")));
  // Both writes give offset 0. On Linux a descriptor opened with O_APPEND writes at the end
  // whatever the offset, so "cd" lands after "ab" instead of over it.
  ASSERT_TRUE(local->write(a, 0, bytes("cd")));
  EXPECT_EQ(local->read(h, 0, 100).value(), bytes("abcd"));
}

TEST_F(LocalTest, PinnedFlags) {
  if (::geteuid() != 0) GTEST_SKIP() << "chattr needs root";
  made_file("b/f");
  EXPECT_FALSE(local->pinned(p("b/f")).value());
  // Only root may set this flag, and the file system must support it; otherwise the test stops
  // here.
  ASSERT_EQ(std::system(("chattr +a '" + p("b/f") + "' 2>/dev/null").c_str()), 0) << "chattr needs root";
  EXPECT_TRUE(local->pinned(p("b/f")).value());
  // The flag has to come off again, as the host refuses to delete an append-only file and the
  // temporary directory could not be cleared.
  ASSERT_EQ(std::system(("chattr -a '" + p("b/f") + "'").c_str()), 0);
  EXPECT_FALSE(local->pinned(p("b/f")).value());
  // A link carries no such flags to read; the answer must be false, and must not be taken from the
  // target.
  fs::create_symlink("/etc/passwd", p("b/l"));
  EXPECT_FALSE(local->pinned(p("b/l")).value());
}

// An item on another device (a mount inside the kept tree) never gets a kept number.
TEST_F(LocalTest, OtherDevicesAreCrossDevice) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  write_file("b/d/f", "x");
  fs::create_directory(p("b/d/mnt"));
  // The block runs in a child process. Making all mounts private there keeps the tmpfs from
  // spreading back to the parent. Exit code 2 means the setup failed; otherwise each failed check
  // adds its own bit, so 20 is 4 + 16: the lookup of the mount point and the listing. The listing
  // must fail as a whole, while stored_name must still succeed on the mount point.
  EXPECT_EXIT(
      {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("none", p("b/d/mnt").c_str(), "tmpfs", 0, nullptr) != 0)
          ::_exit(2);
        std::ofstream(p("b/d/mnt/inner")) << "y";
        // Descriptors opened before the new namespace still see the old mounts.
        auto local = Local::open(root.string()).value();
        int code = 0;
        if (err_of(local->lookup(p("b/d/mnt"))) != EXDEV) code |= 4;
        if (err_of(local->lookup(p("b/d/mnt/inner"))) != EXDEV) code |= 8;
        if (err_of(local->readdir(p("b/d"))) != EXDEV) code |= 16;
        if (err_of(local->stored_name(p("b/d/mnt"))) != 0) code |= 32;
        ::_exit(code);
      },
      ::testing::ExitedWithCode(0), "");
}

// A path proven stale is dropped: the item coming back there is not found again.
TEST_F(LocalTest, KnownPrunesStalePaths) {
  uint64_t ino = made_file("b/f", "x");
  // The move happens on the host, so the store still believes in b/f. The next getattr finds
  // nothing there and drops the path.
  fs::rename(p("b/f"), p("b/g"));
  EXPECT_EQ(err_of(local->getattr(ino)), ESTALE);
  fs::rename(p("b/g"), p("b/f"));
  // The same inode is back at the same path, yet the number stays stale because the entry's only
  // path is gone. A new lookup is what restores it.
  EXPECT_EQ(err_of(local->getattr(ino)), ESTALE);
  EXPECT_EQ(local->lookup(p("b/f")).value().ino, ino);
  EXPECT_EQ(local->getattr(ino).value().size, 1u);
}

// The largest value the host keeps is read whole (tmpfs holds values that size).
TEST_F(LocalTest, LargestAttributeValue) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  // The store is opened again after the mount because the fixture's descriptor still refers to the
  // folder underneath. Exit 2 is a failed setup, 3 a failed write of the value, 4 a value that
  // came back different. 65536 bytes is the most Linux allows for one value.
  EXPECT_EXIT(
      {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("none", root.c_str(), "tmpfs", 0, nullptr) != 0)
          ::_exit(2);
        auto local = Local::open(root.string()).value();
        uint64_t ino = local->create(p("b/f"), 0600, O_WRONLY).value().attr.ino;
        std::vector<uint8_t> big(65536, 'v');
        auto set = local->set_xattr(ino, "big", big, 0);
        if (!set) ::_exit(set.error().sys_errno() == EOPNOTSUPP ? 0 : 3);  // an older tmpfs
        auto got = local->xattr(ino, "big");
        ::_exit(got && *got == big ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

// Callers racing to make the same missing folders all succeed, and every number is distinct.
TEST_F(LocalTest, ConcurrentCreatesShareTheMissingParents) {
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, and the vector has its full size before any thread
  // starts, so no lock is needed. The results are read only after all threads are joined.
  std::vector<Result<Created>> results(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back(
        [&, i] { results[i] = local->create(p("b/x/y/f") + std::to_string(i), 0600, O_WRONLY); });
  for (auto& t : threads) t.join();
  std::set<uint64_t> inos, handles;
  for (auto& r : results) {
    ASSERT_TRUE(r) << r.error().chain();
    inos.insert(r->attr.ino);
    handles.insert(r->handle);
  }
  EXPECT_EQ(inos.size(), 8u);
  // Which thread gets which number depends on timing, so the handles are compared as a set. On a
  // new store eight successful creates use exactly 1 to 8.
  EXPECT_EQ(handles, (std::set<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

// What the engine answers for each host failure of a hostile kept tree.
TEST_F(LocalTest, HostileTreeErrnoTable) {
  write_file("b/f", "x");
  write_file("b/d/inner", "y");
  std::filesystem::create_symlink(dir.path(), p("b/up"));
  // This link stays inside the kept tree and is still refused: links are not followed wherever
  // they lead.
  std::filesystem::create_symlink(p("b"), p("linked"));
  write_file(std::string("b/bad\xff"), "");
  uint64_t file = local->lookup(p("b/f")).value().ino;
  uint64_t link = local->lookup(p("b/up")).value().ino;
  using ksfs_mount::fs::Errno;
  struct Case {
    const char* what;
    int err;
    Errno want;
  };
  // Different errnos may share one answer: EILSEQ from stored_name, EOPNOTSUPP from set_mode and
  // EBADF from read all become Io, and ELOOP from opening a link becomes Invalid.
  Case cases[] = {
      {"lookup through a link", err_of(local->lookup(p("b/up/x"))), Errno::NotDirectory},
      {"lookup through a linked binding", err_of(local->lookup(p("linked/f"))), Errno::NotDirectory},
      {"create through a file", err_of(local->create(p("b/f/x"), 0600, O_WRONLY)), Errno::NotDirectory},
      {"lookup of ..", err_of(local->lookup(p("b/.."))), Errno::Invalid},
      {"open a link", err_of(local->open_file(link, O_RDWR)), Errno::Invalid},
      {"mode of a link", err_of(local->set_mode(link, 0600)), Errno::Io},
      {"attribute on a link", err_of(local->set_xattr(link, "a", bytes("v"), 0)), Errno::NotPermitted},
      {"stored name not UTF-8", err_of(local->stored_name(p("b/bad\xff"))), Errno::Io},
      {"read of no handle", err_of(local->read(99, 0, 1)), Errno::Io},
      {"unknown number", err_of(local->getattr(kKeptBit | 1)), Errno::Stale},
      {"missing attribute", err_of(local->xattr(file, "none")), Errno::NoAttribute},
      {"create existing", err_of(local->create(p("b/f"), 0600, O_WRONLY)), Errno::Exists},
      {"remove full folder", err_of(local->rmdir(p("b/d"))), Errno::NotEmpty},
      {"unlink a folder", err_of(local->unlink(p("b/d"))), Errno::IsDirectory},
      {"folder into itself", err_of(local->rename(p("b/d"), p("b/d/x"))), Errno::Invalid},
      {"lookup missing", err_of(local->lookup(p("b/none"))), Errno::NoEntry},
  };
  // Passes the errno through the engine's own host table and compares names, so a change in either
  // the store's errno or the table shows up here.
  for (const auto& c : cases) EXPECT_EQ(ksfs_mount::fs::host(c.err).name(), c.want.name()) << c.what;
  // Nothing was made through a link.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "x"));
}

}  // namespace
}  // namespace ksfs_mount::local
