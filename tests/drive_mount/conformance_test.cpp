// The mount's conformance table: one row a behaviour of the file system as programs rely
// on it, each run through the kernel on a fresh mount of the project's passthrough file
// system (which proves the row), of the drive, and of the drive with the adapter without
// context. Rows marked as the drive's own (names compared without case, hard links
// refused, only `user.` attributes, 64 KiB attribute values) run on the drive only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "known_gaps.h"

namespace kest::drive_mount {
namespace {

// The whole file through read(2), or "<errno N>".
std::string get(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "<errno " + std::to_string(errno) + ">";
  std::string out;
  char buffer[65536];
  // read may hand back fewer bytes than asked for, so the loop goes on until a call returns 0 or
  // less. Only a failed open gives the "<errno N>" form.
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// Writes a whole file (created 0644, truncated); false when a call failed.
bool put(const fs::path& path, std::string_view bytes, int flags = O_CREAT | O_TRUNC) {
  // The caller's flags replace the default instead of adding to it. With O_TRUNC alone the file
  // must already exist, and with O_APPEND alone it must exist and keeps its old bytes.
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | flags, 0644);
  if (fd < 0) return false;
  // One write has to take all the bytes, so a short count is a failure. The result is kept until
  // after close, which runs either way and can itself report an error from storing the data.
  bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  return ::close(fd) == 0 && ok;
}

// The errno of a call that returned -1, or 0.
int err(int result) { return result == 0 || result > 0 ? 0 : errno; }

int stat_errno(const fs::path& p) {
  struct stat st {};
  // lstat looks at the name itself and does not follow a link, so a dangling symbolic link gives 0
  // here while get on the same path gives ENOENT.
  return err(::lstat(p.c_str(), &st));
}

// The names in a folder; the drive's volume icon, a hidden item of its root, left out.
std::set<std::string> listing(const fs::path& dir) {
  // A set makes the comparison independent of the order the folder is read in. It also folds a
  // name returned twice into one, so a check for duplicates has to count some other way.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  names.erase(".VolumeIcon.icns");
  return names;
}

// Fills n bytes with a repeatable sequence that starts a, h, o, v, c and repeats after 26, as 7
// and 26 share no factor. A 4096-byte page is not a multiple of 26, so data shifted by one page
// does not compare equal.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

// A row of the table. The body is a plain function pointer, so its lambda can capture nothing and
// gets all it needs from the World. It returns void because the ASSERT_ macros leave with a bare
// return.
struct Case {
  // Becomes part of the test's name through row_name, so it must be unique in the table and hold
  // only letters, digits and underscores, as GoogleTest requires.
  const char* name;
  bool drive_only;
  void (*run)(World& world);
};

// The array has static storage because the Row values built from it keep pointers to its elements
// until the tests have run. Expectations without drive_only must hold on an ordinary Linux file
// system too, as those rows also run on the passthrough mount.
const Case kCases[] = {
    {"ExclusiveCreateRefusesAnExistingName", false,
     [](World& w) {
       const auto f = w.root() / "excl";
       int fd = ::open(f.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
       ASSERT_GE(fd, 0) << std::strerror(errno);
       ::close(fd);
       EXPECT_EQ(err(::open(f.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644)), EEXIST);
       EXPECT_EQ(get(f), "");
     }},
    {"TruncatingOpenEmptiesTheFile", false,
     [](World& w) {
       const auto f = w.root() / "trunc";
       ASSERT_TRUE(put(f, "hello world"));
       // The second text is shorter on purpose: without the truncation the file would read "hillo
       // world" and be 11 bytes long.
       ASSERT_TRUE(put(f, "hi", O_TRUNC));
       EXPECT_EQ(get(f), "hi");
       EXPECT_EQ(fs::file_size(f), 2u);
     }},
    {"AppendingWritesLandAtTheEnd", false,
     [](World& w) {
       const auto f = w.root() / "append";
       ASSERT_TRUE(put(f, "ab"));
       int fd = ::open(f.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
       ASSERT_GE(fd, 0);
       EXPECT_EQ(::write(fd, "cd", 2), 2);
       ::lseek(fd, 0, SEEK_SET);
       // The offset was just moved to 0, yet O_APPEND must send this write to the end. Were the
       // offset obeyed, "ef" would overwrite "ab" and the file would read "efcd".
       EXPECT_EQ(::write(fd, "ef", 2), 2);
       ::close(fd);
       EXPECT_EQ(get(f), "abcdef");
     }},
    {"HolesReadAsZeros", false,
     [](World& w) {
       const auto f = w.root() / "holes";
       int fd = ::open(f.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
       ASSERT_GE(fd, 0);
       // 3 MiB and 5 bytes, 3145733, so the last byte does not fall on a block boundary. It is
       // written before the head, so the file first grows across a gap and is then filled in at
       // its start.
       const off_t far = (3 << 20) + 5;
       EXPECT_EQ(::pwrite(fd, "x", 1, far), 1);
       EXPECT_EQ(::pwrite(fd, "head", 4, 0), 4);
       ::close(fd);
       const std::string all = get(f);
       ASSERT_EQ(all.size(), static_cast<size_t>(far + 1));
       EXPECT_EQ(all.substr(0, 4), "head");
       EXPECT_EQ(all.back(), 'x');
       // Leaves out the 4 bytes of "head" and the final 'x'. The size is far + 1, so far - 4 bytes
       // remain and each must be zero.
       EXPECT_EQ(std::count(all.begin() + 4, all.end() - 1, '\0'), far - 4);
     }},
    {"TruncateDownAndUp", false,
     [](World& w) {
       const auto f = w.root() / "resize";
       const std::string bytes = pattern(100000);
       ASSERT_TRUE(put(f, bytes));
       ASSERT_EQ(::truncate(f.c_str(), 10), 0) << std::strerror(errno);
       EXPECT_EQ(get(f), bytes.substr(0, 10));
       int fd = ::open(f.c_str(), O_RDWR | O_CLOEXEC);
       ASSERT_GE(fd, 0);
       // 70000 lies inside the original 100000 bytes. If shrinking to 10 had only changed the
       // recorded size, the old pattern would show again from byte 10 on; the check below wants
       // 69990 zeros there.
       ASSERT_EQ(::ftruncate(fd, 70000), 0) << std::strerror(errno);
       ::close(fd);
       EXPECT_EQ(get(f), bytes.substr(0, 10) + std::string(69990, '\0'));
       struct stat st {};
       ASSERT_EQ(::stat(f.c_str(), &st), 0);
       EXPECT_EQ(st.st_size, 70000);
     }},
    {"FolderCreationAndRemovalErrors", false,
     [](World& w) {
       const auto d = w.root() / "d";
       ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
       EXPECT_EQ(err(::mkdir(d.c_str(), 0755)), EEXIST);
       ASSERT_TRUE(put(d / "f", "x"));
       EXPECT_EQ(err(::rmdir(d.c_str())), ENOTEMPTY);
       EXPECT_EQ(err(::rmdir((d / "f").c_str())), ENOTDIR);
       EXPECT_EQ(err(::rmdir((d / "missing").c_str())), ENOENT);
       EXPECT_EQ(err(::mkdir((d / "f" / "under").c_str(), 0755)), ENOTDIR);
       // Linux answers EISDIR for unlink on a folder, where POSIX names EPERM, so this expectation
       // is tied to the platform.
       EXPECT_EQ(err(::unlink(d.c_str())), EISDIR);
       EXPECT_EQ(err(::mkdir((w.root() / "no" / "parent").c_str(), 0755)), ENOENT);
       // The folder must be emptied first, since rmdir was refused above with ENOTEMPTY while "f"
       // was in it.
       ASSERT_EQ(::unlink((d / "f").c_str()), 0);
       EXPECT_EQ(::rmdir(d.c_str()), 0);
       EXPECT_EQ(stat_errno(d), ENOENT);
     }},
    {"RenameReplacesFilesAndEmptyFolders", false,
     [](World& w) {
       const auto r = w.root();
       ASSERT_TRUE(put(r / "a", "from a"));
       ASSERT_TRUE(put(r / "b", "old b"));
       ASSERT_EQ(::rename((r / "a").c_str(), (r / "b").c_str()), 0) << std::strerror(errno);
       EXPECT_EQ(get(r / "b"), "from a");
       EXPECT_EQ(stat_errno(r / "a"), ENOENT);
       ASSERT_EQ(::mkdir((r / "d1").c_str(), 0755), 0);
       ASSERT_EQ(::mkdir((r / "d2").c_str(), 0755), 0);
       ASSERT_TRUE(put(r / "d1" / "inside", "in d1"));
       // The two mismatched kinds give different errors: a file onto a folder is EISDIR, a folder
       // onto a file is ENOTDIR. Both refusals must leave source and target in place, as the later
       // steps use b, d1 and d2 again.
       EXPECT_EQ(err(::rename((r / "b").c_str(), (r / "d2").c_str())), EISDIR);
       EXPECT_EQ(err(::rename((r / "d1").c_str(), (r / "b").c_str())), ENOTDIR);
       // d2 is still empty here, which is what allows a folder to replace it. Afterwards it holds
       // "inside", and the same kind of rename onto d3, which holds "x", must fail with ENOTEMPTY.
       ASSERT_EQ(::rename((r / "d1").c_str(), (r / "d2").c_str()), 0) << std::strerror(errno);
       EXPECT_EQ(get(r / "d2" / "inside"), "in d1");
       ASSERT_EQ(::mkdir((r / "d3").c_str(), 0755), 0);
       ASSERT_TRUE(put(r / "d3" / "x", "x"));
       EXPECT_EQ(err(::rename((r / "d2").c_str(), (r / "d3").c_str())), ENOTEMPTY);
       // A plain rename would replace d3/x with b. With RENAME_NOREPLACE the existing target wins,
       // and the checks after it confirm that x keeps its content and b its name.
       EXPECT_EQ(err(::renameat2(AT_FDCWD, (r / "b").c_str(), AT_FDCWD, (r / "d3" / "x").c_str(), RENAME_NOREPLACE)),
                 EEXIST);
       EXPECT_EQ(get(r / "d3" / "x"), "x");
       EXPECT_EQ(listing(r), (std::set<std::string>{"b", "d2", "d3"}));
     }},
    {"AFolderCannotMoveIntoItsOwnSubtree", false,
     [](World& w) {
       const auto d = w.root() / "top";
       fs::create_directories(d / "mid" / "low");
       // If this succeeded, the folder would be its own ancestor and no longer reachable from the
       // root. Both a deep target and a direct child are tried, since a check of the immediate
       // parent alone would miss the deep one.
       EXPECT_EQ(err(::rename(d.c_str(), (d / "mid" / "low" / "top").c_str())), EINVAL);
       EXPECT_EQ(err(::rename(d.c_str(), (d / "moved").c_str())), EINVAL);
       EXPECT_TRUE(fs::is_directory(d / "mid" / "low"));
     }},
    {"ACaseOnlyRenameTakesTheNewSpelling", false,
     [](World& w) {
       const auto r = w.root();
       ASSERT_TRUE(put(r / "report.txt", "kept"));
       // Where names compare without case, the target name already resolves to the source itself.
       // The rename must then neither remove the file as a replaced target nor stop because both
       // names are the same item.
       ASSERT_EQ(::rename((r / "report.txt").c_str(), (r / "Report.TXT").c_str()), 0) << std::strerror(errno);
       EXPECT_EQ(get(r / "Report.TXT"), "kept");
       ASSERT_EQ(::mkdir((r / "folder").c_str(), 0755), 0);
       ASSERT_EQ(::rename((r / "folder").c_str(), (r / "FOLDER").c_str()), 0) << std::strerror(errno);
       // On the drive, opening Report.TXT succeeds whichever spelling is stored, so the listing is
       // the one check in this row that shows the new spelling was kept. Only this check goes
       // through known_gap; the renames and the content are asserted outright.
       known_gap(w.mount().drive(), kCaseOnlyRename,
                 [&] { EXPECT_EQ(listing(r), (std::set<std::string>{"FOLDER", "Report.TXT"})); });
     }},
    {"AnUnlinkedOpenFileStaysReadable", false,
     [](World& w) {
       const auto f = w.root() / "doomed";
       const std::string bytes = pattern(200000);
       ASSERT_TRUE(put(f, bytes));
       // The descriptor must be open before the unlink, as it is then the only way left to reach
       // the data.
       int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
       ASSERT_GE(fd, 0);
       ASSERT_EQ(::unlink(f.c_str()), 0);
       EXPECT_EQ(stat_errno(f), ENOENT);
       std::string back(bytes.size(), '\0');
       EXPECT_EQ(::pread(fd, back.data(), back.size(), 0), static_cast<ssize_t>(bytes.size()));
       EXPECT_EQ(back, bytes);
       struct stat st {};
       EXPECT_EQ(::fstat(fd, &st), 0);
       EXPECT_EQ(st.st_size, static_cast<off_t>(bytes.size()));
       ::close(fd);
       // Checked after the last close: a file system that keeps an open, deleted file under a
       // substitute name must not leave that name in the folder.
       EXPECT_TRUE(listing(w.root()).empty());
     }},
    {"ModeChangesStay", false,
     [](World& w) {
       const auto f = w.root() / "script";
       ASSERT_TRUE(put(f, "#!/bin/sh\necho ran\n"));
       // The order matters at its end: the last mode, 0700, gives the owner the execute bit that
       // running the script below depends on.
       for (mode_t mode : {0755u, 0600u, 0644u, 0700u}) {
         ASSERT_EQ(::chmod(f.c_str(), mode), 0) << std::strerror(errno);
         struct stat st {};
         ASSERT_EQ(::stat(f.c_str(), &st), 0);
         EXPECT_EQ(st.st_mode & 07777, mode) << std::oct << mode;
       }
       EXPECT_EQ(sh(shell_word(f)).output, "ran\n");
     }},
    {"TimesAreSetToTheNanosecond", false,
     [](World& w) {
       const auto f = w.root() / "times";
       ASSERT_TRUE(put(f, "t"));
       // utimensat takes the access time first and the modification time second. Only the second
       // is checked, since reading a file may move the first.
       const timespec times[2] = {{1500000000, 111111111}, {1234567890, 123456789}};
       ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0) << std::strerror(errno);
       struct stat st {};
       ASSERT_EQ(::stat(f.c_str(), &st), 0);
       EXPECT_EQ(st.st_mtim.tv_sec, 1234567890);
       EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
       // A write afterwards moves it on.
       ASSERT_TRUE(put(f, "u", O_APPEND));
       ASSERT_EQ(::stat(f.c_str(), &st), 0);
       EXPECT_GT(st.st_mtim.tv_sec, 1234567890);
     }},
    {"TimesBeforeTheEpochKeepTheirFraction", false,
     [](World& w) {
       // Nanoseconds since 1970, each set through utimensat and read back by stat: on the
       // mount, and again from what it stored after a remount.
       const int64_t kTimes[] = {-1,
                                 -999'999'999,
                                 -1'000'000'000,
                                 -1'000'000'001,
                                 -1'500'000'001,
                                 -306'590'399'750'000'000,  // 1960-05-01 12:00:00.25 UTC
                                 -2'000'000'000'000'000'001,
                                 0,
                                 1,
                                 999'999'999,
                                 1'234'567'890'123'456'789};
       // Turns signed nanoseconds into the form the kernel takes, where tv_nsec must lie between 0
       // and 999999999 even for times before 1970.
       auto spec_of = [](int64_t ns) {
         timespec t{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
         // Division in C++ rounds toward zero, so a negative remainder borrows one second. For
         // -1500000001 the division gives -1 s and -500000001 ns, which becomes -2 s and 499999999
         // ns; for -1 it gives -1 s and 999999999 ns. An exact -1000000000 has no remainder and
         // stays at -1 s.
         if (t.tv_nsec < 0) t.tv_nsec += 1'000'000'000, --t.tv_sec;
         return t;
       };
       auto name_of = [](size_t i) { return "t" + std::to_string(i); };
       for (size_t i = 0; i < std::size(kTimes); ++i) {
         const auto f = w.root() / name_of(i);
         ASSERT_TRUE(put(f, "t"));
         // UTIME_OMIT leaves the access time as it is, so only the modification time is set.
         const timespec times[2] = {{0, UTIME_OMIT}, spec_of(kTimes[i])};
         ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0) << kTimes[i] << ": " << std::strerror(errno);
       }
       // Run before and after the remount with the same expectations, and it asks for the root
       // anew each time. A failed ASSERT in here leaves this lambda only; the row goes on to its
       // next step.
       auto check = [&](const char* when) {
         for (size_t i = 0; i < std::size(kTimes); ++i) {
           struct stat st {};
           ASSERT_EQ(::stat((w.root() / name_of(i)).c_str(), &st), 0);
           const timespec want = spec_of(kTimes[i]);
           EXPECT_EQ(st.st_mtim.tv_sec, want.tv_sec) << when << " " << kTimes[i];
           EXPECT_EQ(st.st_mtim.tv_nsec, want.tv_nsec) << when << " " << kTimes[i];
         }
       };
       check("set");
       // As a person sets and reads it.
       const auto touched = w.root() / "touched";
       ASSERT_TRUE(put(touched, "t"));
       ASSERT_EQ(sh("TZ=UTC touch -d '1960-05-01 12:00:00.25 UTC' " + shell_word(touched)).status, 0);
       // The quarter second must come back as exactly .250000000. TZ=UTC fixes the printed hour
       // and the +0000 offset whatever zone the machine is in.
       EXPECT_EQ(sh("TZ=UTC stat -c %y " + shell_word(touched)).output, "1960-05-01 12:00:00.250000000 +0000\n");
       ASSERT_TRUE(w.remount());
       check("after a remount");
       EXPECT_EQ(sh("TZ=UTC stat -c %y " + shell_word(touched)).output, "1960-05-01 12:00:00.250000000 +0000\n");
     }},
    {"SymbolicLinks", false,
     [](World& w) {
       const auto r = w.root();
       ASSERT_TRUE(put(r / "target.txt", "through the link"));
       ASSERT_EQ(::symlink("target.txt", (r / "link").c_str()), 0) << std::strerror(errno);
       ASSERT_EQ(::symlink("nowhere/x", (r / "dangling").c_str()), 0) << std::strerror(errno);
       if (w.mount().drive()) {
         // The drive keeps links portable: relative, and inside the repository.
         EXPECT_EQ(err(::symlink("/etc/passwd", (r / "absolute").c_str())), EPERM);
         EXPECT_EQ(err(::symlink("../outside", (r / "climbing").c_str())), EPERM);
         // This target does not begin with "..", so a check of the first component would let it
         // pass. Followed step by step, "sub" goes down one level, the first ".." returns to the
         // root, and the second leaves it.
         EXPECT_EQ(err(::symlink("sub/../../outside", (r / "climbing").c_str())), EPERM);
       }
       char buffer[256] = {};
       // readlink returns the length, 10 for "target.txt", and writes no terminating zero. The
       // zero-filled buffer is what makes the string comparison below valid.
       EXPECT_EQ(::readlink((r / "link").c_str(), buffer, sizeof buffer), 10);
       EXPECT_STREQ(buffer, "target.txt");
       struct stat st {};
       ASSERT_EQ(::lstat((r / "link").c_str(), &st), 0);
       EXPECT_TRUE(S_ISLNK(st.st_mode));
       EXPECT_EQ(get(r / "link"), "through the link");
       // A link without a target is still an entry of its own, so lstat finds it. Opening it
       // follows the link and fails with errno 2, ENOENT.
       EXPECT_EQ(stat_errno(r / "dangling"), 0);
       EXPECT_EQ(get(r / "dangling"), "<errno 2>");
       EXPECT_EQ(err(::symlink("elsewhere", (r / "link").c_str())), EEXIST);
       // Removing a link must remove only the link; the file it points to is read again
       // afterwards.
       ASSERT_EQ(::unlink((r / "link").c_str()), 0);
       EXPECT_EQ(get(r / "target.txt"), "through the link");
     }},
    {"HardLinksAndSpecialFilesAreRefused", true,
     [](World& w) {
       const auto r = w.root();
       ASSERT_TRUE(put(r / "one", "1"));
       EXPECT_EQ(err(::link((r / "one").c_str(), (r / "two").c_str())), EOPNOTSUPP);
       EXPECT_EQ(err(::mknod((r / "fifo").c_str(), S_IFIFO | 0644, 0)), EPERM);
       EXPECT_EQ(err(::mknod((r / "dev").c_str(), S_IFCHR | 0644, makedev(1, 3))), EPERM);
       // The refused calls must not leave a half-made entry behind, so only the ordinary file may
       // be listed.
       EXPECT_EQ(listing(r), std::set<std::string>{"one"});
     }},
    {"NamesUpTo255BytesFit", false,
     [](World& w) {
       const std::string longest(255, 'n');
       ASSERT_TRUE(put(w.root() / longest, "long"));
       EXPECT_EQ(get(w.root() / longest), "long");
       EXPECT_EQ(listing(w.root()), std::set<std::string>{longest});
       const std::string over(256, 'n');
       EXPECT_EQ(err(::open((w.root() / over).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644)), ENAMETOOLONG);
       EXPECT_EQ(err(::mkdir((w.root() / over).c_str(), 0755)), ENAMETOOLONG);
       // 255 bytes of two-byte characters is past the limit in bytes, not in characters.
       std::string wide;
       // 128 characters of 2 bytes each make 256 bytes, one too many. A limit counted in
       // characters would see 128 and accept the name.
       for (int i = 0; i < 128; ++i) wide += "\xc3\xa9";
       EXPECT_EQ(err(::open((w.root() / wide).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644)), ENAMETOOLONG);
     }},
    {"NamesCompareWithoutCaseOrComposition", true,
     [](World& w) {
       const auto r = w.root();
       const std::string composed = "Caf\xc3\xa9.txt";     // é as one code point
       const std::string decomposed = "CAFE\xcc\x81.TXT";  // E and a combining acute, upper case
       ASSERT_TRUE(put(r / composed, "coffee"));
       EXPECT_EQ(get(r / "caf\xc3\xa9.txt"), "coffee");
       // This spelling differs from the stored one both in case and in how the accented letter is
       // encoded, so neither folding case nor normalising alone would find the file.
       EXPECT_EQ(get(r / decomposed), "coffee");
       EXPECT_EQ(err(::open((r / decomposed).c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644)), EEXIST);
       // Lookups ignore the spelling, but the folder must list the name as it was first created,
       // and only once.
       EXPECT_EQ(listing(r), std::set<std::string>{composed});
       ASSERT_EQ(::mkdir((r / "Docs").c_str(), 0755), 0);
       EXPECT_EQ(err(::mkdir((r / "DOCS").c_str(), 0755)), EEXIST);
       // The parent folder is matched without case as well: the file is created through "docs",
       // read through "Docs" and removed through "DOCS", all three being one folder.
       ASSERT_TRUE(put(r / "docs" / "inner", "in"));
       EXPECT_EQ(get(r / "Docs" / "INNER"), "in");
       EXPECT_EQ(::unlink((r / "DOCS" / "Inner").c_str()), 0) << std::strerror(errno);
       EXPECT_TRUE(listing(r / "Docs").empty());
     }},
    {"ExtendedAttributeFlags", false,
     [](World& w) {
       const auto f = w.root() / "tagged";
       ASSERT_TRUE(put(f, "x"));
       ASSERT_EQ(::setxattr(f.c_str(), "user.colour", "red", 3, XATTR_CREATE), 0) << std::strerror(errno);
       // XATTR_CREATE demands that the name is absent and XATTR_REPLACE that it is present, so the
       // two misuses give different errors, EEXIST and ENODATA.
       EXPECT_EQ(err(::setxattr(f.c_str(), "user.colour", "blue", 4, XATTR_CREATE)), EEXIST);
       EXPECT_EQ(err(::setxattr(f.c_str(), "user.shape", "round", 5, XATTR_REPLACE)), ENODATA);
       ASSERT_EQ(::setxattr(f.c_str(), "user.colour", "green", 5, XATTR_REPLACE), 0);
       ASSERT_EQ(::setxattr(f.c_str(), "user.empty", "", 0, 0), 0);
       char value[64] = {};
       EXPECT_EQ(::getxattr(f.c_str(), "user.colour", value, sizeof value), 5);
       EXPECT_STREQ(value, "green");
       // A size of 0 asks only for the length of the value, 5 for "green". A buffer that is not
       // empty but too small, 2 bytes below, must give ERANGE and not a shortened value.
       EXPECT_EQ(::getxattr(f.c_str(), "user.colour", nullptr, 0), 5);
       EXPECT_EQ(err(::getxattr(f.c_str(), "user.colour", value, 2)), ERANGE);
       // An empty value is still an attribute: the length is 0, whereas a missing one fails with
       // ENODATA.
       EXPECT_EQ(::getxattr(f.c_str(), "user.empty", value, sizeof value), 0);
       char names[256] = {};
       const ssize_t n = ::listxattr(f.c_str(), names, sizeof names);
       ASSERT_GT(n, 0);
       std::set<std::string> listed;
       // listxattr packs the names one after another, each ended by a zero byte, so the step is
       // the length plus one. The checks ask only whether names are contained, because the system
       // may list attributes of its own beside them.
       for (const char* p = names; p < names + n; p += std::strlen(p) + 1) listed.insert(p);
       EXPECT_TRUE(listed.contains("user.colour"));
       EXPECT_TRUE(listed.contains("user.empty"));
       ASSERT_EQ(::removexattr(f.c_str(), "user.colour"), 0);
       EXPECT_EQ(err(::getxattr(f.c_str(), "user.colour", value, sizeof value)), ENODATA);
       EXPECT_EQ(err(::removexattr(f.c_str(), "user.colour")), ENODATA);
     }},
    {"ExtendedAttributeValuesUpTo64KiBOfUserNamesOnly", true,
     [](World& w) {
       const auto f = w.root() / "big-tags";
       ASSERT_TRUE(put(f, "x"));
       // The two sizes sit on either side of the limit: 65536 bytes must be stored whole, and one
       // byte more must give E2BIG.
       const std::string fits = pattern(65536), over = pattern(65537);
       ASSERT_EQ(::setxattr(f.c_str(), "user.big", fits.data(), fits.size(), 0), 0) << std::strerror(errno);
       std::string back(70000, '\0');
       ASSERT_EQ(::getxattr(f.c_str(), "user.big", back.data(), back.size()), 65536);
       EXPECT_EQ(back.substr(0, 65536), fits);
       EXPECT_EQ(err(::setxattr(f.c_str(), "user.big", over.data(), over.size(), 0)), E2BIG);
       // The refused write must leave the earlier value in place, so the length is still 65536.
       ASSERT_EQ(::getxattr(f.c_str(), "user.big", back.data(), back.size()), 65536);
       EXPECT_EQ(err(::setxattr(f.c_str(), "trusted.secret", "x", 1, 0)), EOPNOTSUPP);
       // For names outside `user.`, reading reports that the attribute is absent, while writing
       // reports that it is not supported.
       EXPECT_EQ(err(::getxattr(f.c_str(), "trusted.secret", back.data(), back.size())), ENODATA);
       EXPECT_EQ(err(::getxattr(f.c_str(), "security.selinux", back.data(), back.size())), ENODATA);
     }},
    {"NoAccessListsTheModeAndUmaskStand", true,
     [](World& w) {
       const auto r = w.root();
       // The umask belongs to the whole process, so it is put back straight after the two
       // creations and before any ASSERT could leave the row early.
       const mode_t old_mask = ::umask(027);
       const int made = ::open((r / "masked").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
       const int dir = ::mkdir((r / "masked-dir").c_str(), 0777);
       ::umask(old_mask);
       ASSERT_GE(made, 0) << std::strerror(errno);
       ::close(made);
       ASSERT_EQ(dir, 0) << std::strerror(errno);
       struct stat st {};
       ASSERT_EQ(::stat((r / "masked").c_str(), &st), 0);
       // 0666 with the bits of 027 cleared is 0640, and the folder's 0777 becomes 0750 in the same
       // way.
       EXPECT_EQ(st.st_mode & 07777, 0640u);
       ASSERT_EQ(::stat((r / "masked-dir").c_str(), &st), 0);
       EXPECT_EQ(st.st_mode & 07777, 0750u);
       // An access list (owner rw, group r, others none) is refused; asked for, there is none,
       // before a change of mode and after it.
       const unsigned char acl[] = {2, 0,    0,    0,    1,    0,    6, 0, 0xff, 0xff, 0xff, 0xff, 4,   0, 4,
                                    0, 0xff, 0xff, 0xff, 0xff, 0x20, 0, 0, 0,    0xff, 0xff, 0xff, 0xff};
       const auto f = r / "masked";
       EXPECT_EQ(err(::setxattr(f.c_str(), "system.posix_acl_access", acl, sizeof acl, 0)), EOPNOTSUPP);
       char back[256];
       EXPECT_EQ(err(::getxattr(f.c_str(), "system.posix_acl_access", back, sizeof back)), ENODATA);
       // 0604 gives others a right the group lacks, so a mode changed or filled in by an access
       // list would show in the next check.
       ASSERT_EQ(::chmod(f.c_str(), 0604), 0) << std::strerror(errno);
       ASSERT_EQ(::stat(f.c_str(), &st), 0);
       EXPECT_EQ(st.st_mode & 07777, 0604u);
       EXPECT_EQ(err(::getxattr(f.c_str(), "system.posix_acl_access", back, sizeof back)), ENODATA);
       EXPECT_EQ(err(::getxattr((r / "masked-dir").c_str(), "system.posix_acl_default", back, sizeof back)),
                 ENODATA);
     }},
    {"SharedMappingsWriteThrough", false,
     [](World& w) {
       const auto f = w.root() / "mapped";
       // Three full pages and 100 bytes, 12388 in all, so the mapping ends in a partly used page.
       const std::string bytes = pattern(3 * 4096 + 100);
       ASSERT_TRUE(put(f, bytes));
       int fd = ::open(f.c_str(), O_RDWR | O_CLOEXEC);
       ASSERT_GE(fd, 0);
       void* map = ::mmap(nullptr, bytes.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
       ASSERT_NE(map, MAP_FAILED) << std::strerror(errno);
       auto* p = static_cast<char*>(map);
       EXPECT_EQ(std::string(p, bytes.size()), bytes);
       // Writes at offset 4106, inside the second page, so the pages around it must come back
       // unchanged.
       std::memcpy(p + 4096 + 10, "MAPPED", 6);
       // msync with MS_SYNC waits until the changed page has been written back, before the mapping
       // goes away.
       EXPECT_EQ(::msync(map, bytes.size(), MS_SYNC), 0);
       ::munmap(map, bytes.size());
       ::close(fd);
       std::string expected = bytes;
       expected.replace(4096 + 10, 6, "MAPPED");
       EXPECT_EQ(get(f), expected);
       // Up to here the reads could be answered from the kernel's page cache. Reading after a
       // remount shows that the bytes reached the store behind the mount.
       ASSERT_TRUE(w.remount());
       EXPECT_EQ(get(w.root() / "mapped"), expected);
     }},
    {"AFolderOfTenThousandEntries", false,
     [](World& w) {
       const auto d = w.root() / "many";
       ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
       for (int i = 0; i < 10000; ++i) {
         int fd = ::open((d / ("entry-" + std::to_string(i))).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
         ASSERT_GE(fd, 0) << i << ": " << std::strerror(errno);
         ::close(fd);
       }
       auto names = listing(d);
       EXPECT_EQ(names.size(), 10000u);
       EXPECT_TRUE(names.contains("entry-0"));
       EXPECT_TRUE(names.contains("entry-9999"));
       // The set above would hide an entry returned twice while a long folder is read in pieces.
       // Counting the lines of ls shows duplicates as well as gaps.
       EXPECT_EQ(sh("ls -1A " + shell_word(d) + " | wc -l").output, "10000\n");
     }},
    {"AReadOnlyMountRefusesChanges", false,
     [](World& w) {
       // The file and the folder have to be made while the mount is still writable, since each
       // refusal below needs an existing target to act on.
       ASSERT_TRUE(put(w.root() / "kept", "as it was"));
       ASSERT_EQ(::mkdir((w.root() / "folder").c_str(), 0755), 0);
       ASSERT_TRUE(w.remount(/*read_only=*/true));
       const auto r = w.root();
       EXPECT_EQ(get(r / "kept"), "as it was");
       EXPECT_EQ(err(::open((r / "kept").c_str(), O_WRONLY | O_CLOEXEC)), EROFS);
       EXPECT_EQ(err(::open((r / "new").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644)), EROFS);
       EXPECT_EQ(err(::unlink((r / "kept").c_str())), EROFS);
       EXPECT_EQ(err(::rename((r / "kept").c_str(), (r / "moved").c_str())), EROFS);
       EXPECT_EQ(err(::rmdir((r / "folder").c_str())), EROFS);
       EXPECT_EQ(err(::chmod((r / "kept").c_str(), 0600)), EROFS);
       EXPECT_EQ(err(::setxattr((r / "kept").c_str(), "user.k", "v", 1, 0)), EROFS);
       EXPECT_EQ(err(::symlink("kept", (r / "link").c_str())), EROFS);
       // Beyond the error codes, this confirms that no refused call took effect: nothing was
       // added, removed or renamed.
       EXPECT_EQ(listing(r), (std::set<std::string>{"folder", "kept"}));
       EXPECT_NE(sh("findmnt -no OPTIONS " + shell_word(r)).output.find("ro"), std::string::npos);
     }},
};

// One test to run: a case together with the mount it runs on.
struct Row {
  Kind kind;
  bool legacy;  // the drive with the adapter without context
  const Case* c;
};

// GoogleTest finds this by its name and uses it to describe the parameter in messages, instead of
// printing the bytes of the struct.
void PrintTo(const Row& row, std::ostream* os) {
  *os << (row.legacy ? "LegacyDrive" : name_of(row.kind)) << " " << row.c->name;
}

// Builds the test's name, such as LegacyDrive_HolesReadAsZeros. The legacy rows need their own
// prefix because they share Kind::drive with the plain ones, and GoogleTest does not accept two
// tests of one name.
std::string row_name(const ::testing::TestParamInfo<Row>& info) {
  std::string kind = info.param.legacy ? "LegacyDrive" : name_of(info.param.kind);
  return kind + "_" + info.param.c->name;
}

std::vector<Row> rows() {
  std::vector<Row> out;
  // Iterates by reference because the address of c is stored. With a copy, each Row would point to
  // a loop variable that is gone by the time the test runs.
  for (const auto& c : kCases) {
    // An ordinary case gives three rows, for the passthrough, the drive and the legacy drive; one
    // marked drive_only gives just the last two.
    if (!c.drive_only) out.push_back({Kind::passthrough, false, &c});
    out.push_back({Kind::drive, false, &c});
    out.push_back({Kind::drive, true, &c});
  }
  return out;
}

class Conformance : public ::testing::TestWithParam<Row> {};

TEST_P(Conformance, Holds) {
  const Row& row = GetParam();
  if (auto why = cannot_mount()) GTEST_SKIP() << *why;
  // Only the drive rows need the drive's program, so the passthrough rows still run where it was
  // not built.
  if (row.kind == Kind::drive && !drive_program()) GTEST_SKIP() << "KestFileSystem is not built";
  DriveOptions options;
  // The adapter is chosen by an environment variable, so it must be in the options before
  // World::make receives them.
  if (row.legacy) options.env.emplace_back("KEST_FSKIT_LEGACY", "1");
  auto world = World::make(row.kind, {}, options);
  // Ends the test with the error's chain when the mount could not be made, so the row's body never
  // runs without a World.
  ASSERT_TRUE(world) << world.error().chain();
  row.c->run(**world);
}

INSTANTIATE_TEST_SUITE_P(Mounts, Conformance, ::testing::ValuesIn(rows()), row_name);

}  // namespace
}  // namespace kest::drive_mount
