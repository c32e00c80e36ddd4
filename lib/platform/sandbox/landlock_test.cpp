/*
 * Exercises the sandbox on the running kernel. A profile text is compiled in the parent, and
 * enforce then confines a forked child, which tries file, metadata or network operations and
 * compares their errno with what the policy should give. The child's exit status carries the
 * verdict back: 0 when the checks held, otherwise the number of the step that failed. The tests
 * share a scratch folder with a granted side and an ungranted side, and those that need a newer
 * kernel or root skip themselves when these are lacking.
 */
#include "platform/sandbox/landlock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "base/files/fd.h"

namespace kest::platform::sandbox {
namespace {

namespace fs = std::filesystem;

// Runs `body` in a forked child (Landlock cannot be undone) and returns its exit status.
int in_child(const std::function<int()>& body) {
  // The child works on a copy of memory, so lambdas may capture by reference, but nothing they
  // change comes back except the status. _exit keeps the child from running TearDown or the test
  // runner's exit handlers, which would act on the parent's scratch folder and report.
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal gets a number above the step codes of the tests, which end at 10:
  // SIGKILL (9) gives 109.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// Called in the parent, so that a profile error is reported with its chain; an expectation that
// failed inside in_child would be lost with the child's memory.
Policy compiled(const std::string& text) {
  auto profile = Profile::parse(text);
  EXPECT_TRUE(profile) << profile.error().chain();
  auto policy = Policy::compile(*profile);
  EXPECT_TRUE(policy) << policy.error().chain();
  return *policy;
}

// errno of opening `path` (0 on success).
int open_errno(const fs::path& path, int flags) {
  // The mode 0600 counts only when O_CREAT makes the file, which then stays for later steps. errno
  // is read before fd is destroyed, so closing cannot change it.
  files::Fd fd(::open(path.c_str(), flags | O_CLOEXEC, 0600));
  return fd ? 0 : errno;
}

class LandlockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/landlock-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    fs::create_directories(dir_ / "inside");
    fs::create_directories(dir_ / "outside");
    // The temporary stream closes at the end of the statement, so the text is on disk before a
    // test forks.
    std::ofstream(dir_ / "outside" / "secret") << "secret";
    std::ofstream(dir_ / "inside" / "mine") << "mine";
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(LandlockTest, NoLandlockFailsTheRunInsteadOfRunningUnconfined) {
  Policy policy = compiled("(version 1)\n(deny default)\n");
  int status = in_child([&] {
    // A probe that answers 0 acts as a kernel without Landlock, so this test runs on any kernel.
    // Status 2 means enforce failed for another reason, or that the wording of the error changed.
    auto result = enforce(policy, [] { return 0; });
    if (result) return 1;
    if (result.error().chain().find("Landlock is not available") == std::string::npos) return 2;
    // Nothing was confined: the caller is expected to exit, not to carry on.
    return open_errno(dir_ / "outside" / "secret", O_RDONLY) == 0 ? 0 : 3;
  });
  EXPECT_EQ(status, 0);
}

TEST_F(LandlockTest, OldAbiCannotConfineNetworkSoTheRunFails) {
  Policy policy = compiled("(version 1)\n(allow default)\n(deny network-outbound)\n");
  // Landlock has rules for TCP only from ABI 4 on. With ABI 3 the denied connect class cannot be
  // confined, even though everything else in this profile is allowed.
  int status = in_child([&] { return enforce(policy, [] { return 3; }) ? 1 : 0; });
  EXPECT_EQ(status, 0);
}

TEST_F(LandlockTest, FilesOutsideTheGrantsAreRefused) {
  if (kernel_abi() < 1) GTEST_SKIP() << "no Landlock";
  // The unfiltered deny clears the grant of "/" that the default rule gave, and the later allow
  // leaves inside as the only read and write grant. No folder is hidden this way, since a mask
  // arises only when a subpath is denied within a wider grant.
  Policy policy = compiled(
      "(version 1)\n(allow default)\n(deny file-read* file-write*)\n"
      "(allow file-read* file-write* (subpath \"" +
      (dir_ / "inside").string() + "\"))\n");
  int status = in_child([&] {
    if (!enforce(policy)) return 1;
    if (open_errno(dir_ / "inside" / "mine", O_RDONLY) != 0) return 2;
    if (open_errno(dir_ / "inside" / "new", O_WRONLY | O_CREAT) != 0) return 3;
    // EACCES and not ENOENT: the name is still visible, and Landlock refuses the open.
    if (open_errno(dir_ / "outside" / "secret", O_RDONLY) != EACCES) return 4;
    // Refused by the read-only mount or by Landlock, whichever the kernel asks first.
    int created = open_errno(dir_ / "outside" / "new", O_WRONLY | O_CREAT);
    if (created != EACCES && created != EROFS) return 5;
    // A link inside the grant that points out of it is refused at the target.
    if (::symlink((dir_ / "outside" / "secret").c_str(), (dir_ / "inside" / "link").c_str()) != 0) return 6;
    if (open_errno(dir_ / "inside" / "link", O_RDONLY) != EACCES) return 7;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

TEST_F(LandlockTest, ConnectIsLimitedToTheAllowedPort) {
  if (kernel_abi() < 6) GTEST_SKIP() << "Landlock ABI too old";
  // Port 0 in the zeroed address lets the kernel pick a free port, which getsockname then writes
  // back into addr. The caller's fd keeps the listener open for the length of the test.
  auto listen_on = [](files::Fd& fd) {
    fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd.get(), 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
  };
  files::Fd allowed_fd, other_fd;
  uint16_t allowed = listen_on(allowed_fd);
  uint16_t other = listen_on(other_fd);
  // If the kernel picked 40000, the rule reads "localhost:40000" and compile leaves connect
  // confined with ports = {40000}. The port has to be known before the profile is compiled, so the
  // listeners come first.
  Policy policy = compiled(
      "(version 1)\n(allow default)\n(deny network-outbound)\n"
      "(allow network-outbound (remote ip \"localhost:" +
      std::to_string(allowed) + "\"))\n");
  // Nobody accepts: the kernel completes the handshake into the listen backlog, so connect
  // succeeds without a server loop. enforce makes no network namespace, so the child reaches the
  // parent's listeners.
  auto connect_errno = [](uint16_t port) {
    files::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
  };
  int status = in_child([&] {
    if (!enforce(policy)) return 1;
    if (connect_errno(allowed) != 0) return 2;
    // A listener waits on this port too, so the refusal can only come from the sandbox; a closed
    // port would give ECONNREFUSED.
    if (connect_errno(other) != EACCES) return 3;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

TEST_F(LandlockTest, HiddenFolderShowsOnlyWhatIsKept) {
  if (kernel_abi() < 1 || ::geteuid() != 0) GTEST_SKIP() << "needs Landlock and mount rights";
  std::string base = dir_.string();
  // Denying base inside the grant of "/" makes it a mask, and allowing inside afterwards does not
  // lift that mask, because base does not lie within inside. The result is one mask on base that
  // keeps inside.
  Policy policy = compiled(
      "(version 1)\n(allow default)\n"
      "(deny file-read* (subpath \"" +
      base +
      "\"))\n"
      "(allow file-read* (subpath \"" +
      base + "/inside\"))\n");
  ASSERT_EQ(policy.masks.size(), 1u);
  int status = in_child([&] {
    if (auto r = enforce(policy); !r) {
      std::fprintf(stderr, "%s\n", r.error().chain().c_str());
      return 1;
    }
    if (open_errno(dir_ / "inside" / "mine", O_RDONLY) != 0) return 2;
    // ENOENT and not EACCES: the folder is covered by a mount in which outside does not exist, so
    // even the name is gone.
    if (open_errno(dir_ / "outside" / "secret", O_RDONLY) != ENOENT) return 3;
    return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(fs::exists(dir_ / "outside" / "secret"));  // the mount stayed in the child
}

// A running program kept twice inside a hidden folder (to read and to run), and a file
// inside a kept folder, come back once, and the run starts.
TEST_F(LandlockTest, WhatIsKeptTwiceOrInsideAKeptFolderComesBackOnce) {
  if (kernel_abi() < 1 || ::geteuid() != 0) GTEST_SKIP() << "needs Landlock and mount rights";
  const fs::path program = dir_ / "outside" / "sleeper";
  fs::copy_file("/bin/sleep", program);
  pid_t running = ::fork();
  if (running == 0) {
    ::execl(program.c_str(), "sleeper", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Until the copy runs, opening it for writing would not be refused.
  const fs::path exe = "/proc/" + std::to_string(running) + "/exe";
  // Waits up to 500 times 10 ms, about 5 seconds. Between fork and exec the link still names the
  // test program, so it is compared with the copy's path; a failed read only sets ec and the loop
  // tries again.
  for (int i = 0; i < 500; ++i) {
    std::error_code ec;
    if (fs::read_symlink(exe, ec) == program) break;
    ::usleep(10000);
  }
  std::string base = dir_.string();
  // The program is granted as a subpath for reading and as a literal for running, and mine lies
  // within the kept inside, so the mask's keep list overlaps itself. Compile accepts the literal
  // because the read class, which hid the folder, allows that same path.
  Policy policy = compiled("(version 1)\n(allow default)\n(deny file-read* (subpath \"" + base +
                           "\"))\n(allow file-read* (subpath \"" + program.string() + "\") (subpath \"" + base +
                           "/inside\") (subpath \"" + base + "/inside/mine\"))\n(deny process-exec)\n(allow process-exec (literal \"" +
                           program.string() + "\"))\n");
  int status = in_child([&] {
    if (auto r = enforce(policy); !r) {
      std::fprintf(stderr, "%s\n", r.error().chain().c_str());
      return 1;
    }
    if (open_errno(program, O_RDONLY) != 0) return 2;
    if (open_errno(dir_ / "inside" / "mine", O_RDONLY) != 0) return 3;
    if (open_errno(dir_ / "outside" / "secret", O_RDONLY) != ENOENT) return 4;
    return 0;
  });
  ::kill(running, SIGKILL);
  ::waitpid(running, nullptr, 0);
  EXPECT_EQ(status, 0);
}

// errno of each metadata change of `path` (0 on success): mode, times, owner, extended attribute.
struct MetadataErrors {
  int mode, times, owner, xattr;
};
// chown sets the owner and group the file already has, which an unprivileged owner may do, yet a
// read-only mount still refuses it. The xattr flags of 0 create or replace, so the call can be
// repeated on one path.
MetadataErrors change_metadata(const fs::path& path) {
  auto result = [](int r) { return r == 0 ? 0 : errno; };
  struct stat st {};
  ::stat(path.c_str(), &st);
  // A fixed time long past lets the parent tell afterwards, from the modification time, whether
  // the change reached the file.
  timespec times[2] = {{1000000, 0}, {1000000, 0}};
  // Braced initializers are evaluated from left to right, so each result reads the errno of its
  // own call. The order must match the fields of MetadataErrors.
  return {result(::chmod(path.c_str(), 0700)), result(::utimensat(AT_FDCWD, path.c_str(), times, 0)),
          result(::chown(path.c_str(), st.st_uid, st.st_gid)),
          result(::setxattr(path.c_str(), "user.kest-test", "v", 1, 0))};
}
bool all_are(const MetadataErrors& e, int want) {
  return e.mode == want && e.times == want && e.owner == want && e.xattr == want;
}

// Stops inside the quoted path: the caller appends the folder and then the closing quote and
// brackets, with further rules after them if needed.
const char* write_inside_profile =
    "(version 1)\n(allow default)\n(deny file-write*)\n(allow file-write* (subpath \"";

TEST_F(LandlockTest, MetadataChangesOnlyInsideTheWriteGrants) {
  if (kernel_abi() < 1) GTEST_SKIP() << "no Landlock";
  Policy policy = compiled(write_inside_profile + (dir_ / "inside").string() +
                           "\"))\n(allow file-write* (literal \"/dev/null\"))\n");
  int status = in_child([&] {
    // Entered before enforce, so that the working folder predates the new mounts; the relative
    // paths below show whether it was carried over to them.
    if (::chdir((dir_ / "inside").c_str()) != 0) return 1;
    if (auto r = enforce(policy); !r) {
      std::fprintf(stderr, "%s\n", r.error().chain().c_str());
      return 2;
    }
    // Landlock does not govern these changes, so EROFS from all four shows that the read-only
    // mount refused them.
    if (!all_are(change_metadata(dir_ / "outside" / "secret"), EROFS)) return 3;
    if (!all_are(change_metadata(dir_ / "outside"), EROFS)) return 4;
    if (!all_are(change_metadata(dir_ / "inside" / "mine"), 0)) return 5;
    if (!all_are(change_metadata(dir_ / "inside"), 0)) return 6;
    // The working folder is seen through the new mounts.
    if (::chmod("mine", 0600) != 0) return 7;
    if (open_errno("new", O_WRONLY | O_CREAT) != 0) return 8;
    if (open_errno("/dev/null", O_WRONLY) != 0) return 9;
    if (open_errno(dir_ / "outside" / "secret", O_WRONLY) == 0) return 10;
    return 0;
  });
  EXPECT_EQ(status, 0);
  // The parent looks at the real files from outside the child's mounts. The secret must keep the
  // mode 0644 it was created with, which assumes a umask of 022.
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "outside" / "secret").c_str(), &st), 0);
  EXPECT_NE(st.st_mtim.tv_sec, 1000000);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat((dir_ / "inside" / "mine").c_str(), &st), 0);
  // The child set 0700 through the full path and then 0600 through the relative one. The later
  // chmod leaves the modification time alone, so that is still 1000000.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000);
}

TEST_F(LandlockTest, ReadOnlyMountInsideAWriteGrantStaysReadOnly) {
  if (kernel_abi() < 1 || ::geteuid() != 0) GTEST_SKIP() << "needs Landlock and mount rights";
  fs::create_directories(dir_ / "inside" / "ro");
  std::ofstream(dir_ / "inside" / "ro" / "file") << "ro";
  Policy policy = compiled(write_inside_profile + (dir_ / "inside").string() + "\"))\n");
  int status = in_child([&] {
    std::string ro = (dir_ / "inside" / "ro").string();
    // Private propagation keeps the bind from reaching the parent's namespace. Binding ro onto
    // itself makes it a mount of its own, and read-only takes a second call, because a plain bind
    // ignores that flag.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(ro.c_str(), ro.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, ro.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
      return 1;
    if (!enforce(policy)) return 2;
    // The write grant on inside covers this file, so the refusal must come from the older mount:
    // enforce may not make it writable while opening up the grant around it.
    if (!all_are(change_metadata(dir_ / "inside" / "ro" / "file"), EROFS)) return 3;
    if (open_errno(dir_ / "inside" / "ro" / "new", O_WRONLY | O_CREAT) != EROFS) return 4;
    if (!all_are(change_metadata(dir_ / "inside" / "mine"), 0)) return 5;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

TEST_F(LandlockTest, HiddenFoldersAndReadOnlyMountsTogether) {
  if (kernel_abi() < 1 || ::geteuid() != 0) GTEST_SKIP() << "needs Landlock and mount rights";
  std::string base = dir_.string();
  Policy policy =
      compiled("(version 1)\n(allow default)\n(deny file-read* (subpath \"" + base +
               "\"))\n(allow file-read* (subpath \"" + base +
               "/inside\"))\n(deny file-write*)\n(allow file-write* (subpath \"" + base + "/inside\"))\n");
  ASSERT_EQ(policy.masks.size(), 1u);
  int status = in_child([&] {
    if (!enforce(policy)) return 1;
    if (open_errno(dir_ / "outside" / "secret", O_RDONLY) != ENOENT) return 2;
    if (!all_are(change_metadata(dir_ / "inside" / "mine"), 0)) return 3;
    if (open_errno(dir_ / "inside" / "new", O_WRONLY | O_CREAT) != 0) return 4;
    // Made directly in the hidden folder, beside the kept inside and outside the write grant. Any
    // errno will do.
    if (::mkdir((dir_ / "made").c_str(), 0755) == 0) return 5;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

TEST_F(LandlockTest, WithoutMountRightsAUserNamespaceCarriesTheMounts) {
  if (kernel_abi() < 1 || ::geteuid() != 0) GTEST_SKIP() << "needs Landlock and a user to become";
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "the thread sanitizer starts a thread of its own in a forked child, and a process of more "
                  "than one thread is given no user namespace";
#endif
  // The user must be able to reach the scratch folder and this build (the policy grants
  // paths in both): neither may lie under a private folder.
  for (const fs::path& start : {dir_.parent_path(), fs::read_symlink("/proc/self/exe").parent_path()}) {
    for (fs::path folder = start;; folder = folder.parent_path()) {
      struct stat st {};
      if (::stat(folder.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH))
        GTEST_SKIP() << "the unprivileged user cannot reach " << start;
      if (folder == folder.root_path()) break;
    }
  }
  constexpr uid_t nobody = 65534;
  // Only an owner may change mode, times and attributes, so the files are given away while still
  // root. Refusals on the secret then come from the mount and not from ownership.
  for (const auto& entry : fs::recursive_directory_iterator(dir_))
    ASSERT_EQ(::lchown(entry.path().c_str(), nobody, nobody), 0);
  ASSERT_EQ(::chown(dir_.c_str(), nobody, nobody), 0);
  Policy policy = compiled(write_inside_profile + (dir_ / "inside").string() + "\"))\n");
  int status = in_child([&] {
    // Groups go first and the user last, since without root the process could no longer change its
    // groups. Changing ids also clears the dumpable flag, which leaves /proc/self to root and the
    // namespace's id maps unwritable, so prctl sets it again.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
        ::setresuid(nobody, nobody, nobody) != 0)
      return 1;
    ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);  // as after an exec
    if (auto r = enforce(policy); !r) {
      std::fprintf(stderr, "%s\n", r.error().chain().c_str());
      return 2;
    }
    if (::getuid() != nobody) return 3;
    if (!all_are(change_metadata(dir_ / "outside" / "secret"), EROFS)) return 4;
    if (!all_are(change_metadata(dir_ / "inside" / "mine"), 0)) return 5;
    if (open_errno(dir_ / "outside" / "new", O_WRONLY | O_CREAT) == 0) return 6;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace kest::platform::sandbox
