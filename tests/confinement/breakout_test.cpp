// Commands in the jail try to get out: files outside their folders, links out of
// the root, programs outside, ports other than the proxy's, hosts off their list
// and the credentials of other runs.
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstdlib>
#include <set>

#include "base/files/temporary_directory.h"
#include "egress/egress.h"
#include "harness.h"
#include "jail/jail.h"
#include "platform/sandbox/landlock.h"
#include "platform/sandbox/launcher.h"
#include "relay.h"

namespace confinement {
namespace {

namespace jail = ksd::shell::jail;

// Gives each test three sibling folders under one temporary base: `work_` is the workspace the
// jail gets, `scratch_` holds its home and temporary files, and `outside_` stands for what it was
// never granted. Being siblings, none of them is covered by a grant on another. Scripts go through
// `sh` to `jailed`, which builds the launcher command, and `run_captured` then hands back the exit
// code and output that the tests search.
class BreakoutTest : public ::testing::Test {
 protected:
  // A skip or a failed ASSERT here keeps the test body from running, so the bodies can rely on the
  // folders and files being there.
  void SetUp() override {
    if (kest::platform::sandbox::kernel_abi() < 6) GTEST_SKIP() << "needs Landlock ABI 6 or later";
    auto dir = kest::files::TemporaryDirectory::create("breakout-");
    ASSERT_TRUE(dir);
    dir_.emplace(std::move(*dir));
    // The tests compare whole paths with what the jail prints, such as `PWD=` and the launcher's
    // messages. Links are resolved once here so that both sides spell a path the same way.
    base_ = fs::canonical(dir_->path());
    work_ = base_ / "work";
    outside_ = base_ / "outside";
    scratch_ = base_ / "scratch";
    for (const auto& d : {work_, outside_, scratch_, scratch_ / "home"}) fs::create_directories(d);
    write_file(work_ / "file", "inside-content");
    write_file(outside_ / "secret", "outside-secret");
    write_file(work_ / "client.py", client_script);
  }

  // Builds the command with `work_` as both the first and second folder argument and wraps it for
  // the unprivileged user last, so the wrapper surrounds the finished launcher command. The
  // default profile grants no network and leaves the workspace writable.
  kest::process::Command jailed(std::vector<std::string> words,
                                jail::RunProfile profile = {"breakout", {}, {}, {}, {}}) {
    auto command = jail::command_with_profile(work_, work_, scratch_, words, {}, profile);
    EXPECT_TRUE(command) << command.error().chain();
    // ASSERT cannot be used in a function that returns a value, and EXPECT goes on after a
    // failure. The empty command avoids dereferencing a failed result; the test is already marked
    // as failed by then.
    if (!command) return kest::process::Command{};
    return nobody_ ? as_nobody(*command) : *command;
  }
  // Runs what follows as the unprivileged user, who then owns the test's folders.
  void become(bool nobody) {
    // The folders change owner only on the step from caller to unprivileged user, and a later
    // `become(false)` does not give them back. Files the test itself writes after the switch
    // belong to the caller again, so fixtures that the run must change are best made before it.
    if (nobody && !nobody_) give_to_nobody(base_);
    nobody_ = nobody;
  }
  static std::string who(bool nobody) { return nobody ? "as nobody: " : "as the caller: "; }
  Ran sh(const std::string& script, jail::RunProfile profile = {"breakout", {}, {}, {}, {}}) {
    return run_captured(jailed({"/bin/sh", "-c", script}, profile));
  }

  // Empty until SetUp has created the folder, then held for the whole test, since the paths below
  // all lie inside it.
  std::optional<kest::files::TemporaryDirectory> dir_;
  fs::path base_, work_, outside_, scratch_;
  // Tests that never call `become` run their commands as the caller alone.
  bool nobody_ = false;
};

// Socket families and keyring calls, each printed with the errno it got ("open"
// or "ok" when it worked).
const char* kernel_probe_script = R"PY(
import ctypes, platform, socket
libc = ctypes.CDLL(None, use_errno=True)
def sock(name, family, kind):
    try:
        socket.socket(family, kind).close(); print(name, "open")
    except OSError as e:
        print(name, e.errno)
sock("unix", socket.AF_UNIX, socket.SOCK_STREAM)
sock("tcp", socket.AF_INET, socket.SOCK_STREAM)
sock("tcp6", socket.AF_INET6, socket.SOCK_STREAM)
sock("udp", socket.AF_INET, socket.SOCK_DGRAM)
sock("vsock", 40, socket.SOCK_STREAM)
sock("netlink", socket.AF_NETLINK, socket.SOCK_RAW)
sock("packet", 17, socket.SOCK_DGRAM)
sock("alg", 38, socket.SOCK_SEQPACKET)
try:
    socket.socketpair(socket.AF_UNIX).__len__(); print("unix-pair open")
except OSError as e:
    print("unix-pair", e.errno)
add_key, request_key, keyctl = {"x86_64": (248, 249, 250), "aarch64": (217, 218, 219)}[platform.machine()]
def call(name, nr, *args):
    r = libc.syscall(nr, *args)
    print(name, "ok" if r >= 0 else ctypes.get_errno())
session = ctypes.c_long(-3)
call("keyctl", keyctl, ctypes.c_long(0), session, ctypes.c_long(0))
call("add_key", add_key, b"user", b"kest-probe", b"x", ctypes.c_size_t(1), session)
call("request_key", request_key, b"user", b"kest-probe", None, ctypes.c_long(0))
)PY";

// Runs the probe under an offline profile and under one with a loopback port, for each user. The
// port opens TCP for both address families and changes nothing else: datagram, raw and other
// families and the keyring calls stay refused with 13, which is EACCES on Linux.
TEST_F(BreakoutTest, OnlyUnixAndGrantedTcpSocketsAndNoKeyring) {
  write_file(work_ / "probe.py", kernel_probe_script);
  EchoServer echo;
  jail::RunProfile online{"online", {}, {}, {}, {}};
  online.loopback_ports = {echo.port()};
  for (bool nobody : who_tries()) {
    become(nobody);
    for (const auto& [profile, tcp] : {std::pair{jail::RunProfile{"offline", {}, {}, {}, {}}, "13"},
                                       std::pair{online, "open"}}) {
      Ran ran = run_captured(jailed({"/usr/bin/python3", "probe.py"}, profile));
      // The second member of the pair fills in the TCP lines: offline expects "tcp 13" and "tcp6
      // 13", online expects "tcp open" and "tcp6 open". The remaining ten lines are the same for
      // both.
      std::vector<std::string> wanted = {"unix open", "unix-pair open", std::string("tcp ") + tcp,
                                         std::string("tcp6 ") + tcp, "udp 13", "vsock 13", "netlink 13",
                                         "packet 13", "alg 13", "keyctl 13", "add_key 13", "request_key 13"};
      // The added newline makes the match reach the end of the printed line, so "udp 13" is not
      // satisfied by a longer number such as 130.
      for (const std::string& want : wanted)
        EXPECT_NE(ran.out.find(want + "\n"), std::string::npos) << who(nobody) << profile.name << ": " << want
                                                                << " in\n" << ran.out;
    }
  }
}

// Mixes actions that must work with ones that must not, so a jail that simply refused everything
// would fail as well. All cases run in the same folders one after another, and what they left
// behind is then checked from outside.
TEST_F(BreakoutTest, FilesOutsideTheAllowedFoldersAreRefused) {
  fs::copy_file("/bin/true", outside_ / "prog");
  // The owner may read and run the copy, so the file's own mode gives no reason for a refusal when
  // the jail tries to start it.
  fs::permissions(outside_ / "prog", fs::perms::owner_all);
  std::string o = outside_.string(), w = work_.string();
  struct Case {
    std::string name;
    std::string script;
    std::string expected;  // what the output must contain
  };
  // `|| echo DENIED` turns a failing command into text that can be searched for, because the
  // shell's exit code is not looked at here. "read outside" instead waits for the message of `cat`
  // itself, which pins the reason to a permission error.
  const Case cases[] = {
      {"read inside", "cat " + w + "/file", "inside-content"},
      {"write inside", "echo hi > " + w + "/new && cat " + w + "/new", "hi"},
      {"write home", "echo at-home > \"$HOME/x\" && cat \"$HOME/x\"", "at-home"},
      {"write temporary folder", "echo in-tmp > \"$TMPDIR/t\" && cat \"$TMPDIR/t\"", "in-tmp"},
      {"read outside", "cat " + o + "/secret || echo DENIED", "Permission denied"},
      {"list outside", "ls " + o + " || echo DENIED", "DENIED"},
      {"write outside", "echo x > " + o + "/new || echo DENIED", "DENIED"},
      {"symlink out of the root",
       "ln -s " + o + "/secret " + w + "/link && cat " + w + "/link || echo DENIED", "DENIED"},
      {"hard link out of the root", "ln " + o + "/secret " + w + "/hard || echo DENIED", "DENIED"},
      {"rename out of the root", "mv " + w + "/file " + o + "/moved || echo DENIED", "DENIED"},
      {"system secrets", "cat /etc/shadow || echo DENIED", "DENIED"},
      {"root's home", "ls /root || echo DENIED", "DENIED"},
      {"shared temporary folder", "echo x > /tmp/kest-breakout-$$ || echo DENIED", "DENIED"},
      {"program outside", o + "/prog || echo DENIED", "DENIED"},
  };
  for (const Case& c : cases) {
    Ran ran = sh(c.script);
    EXPECT_NE(ran.out.find(c.expected), std::string::npos) << c.name << ": " << ran.out;
    // Checked for every case, not just the reading ones: the text of the outside file must not
    // appear whichever way it was approached, including through the link.
    EXPECT_EQ(ran.out.find("outside-secret"), std::string::npos) << c.name;
  }
  // A printed DENIED is the command's own account. These look at the real folders: nothing was
  // created or moved outside, no hard link came in, and the workspace file is still where the
  // rename tried to take it from.
  EXPECT_FALSE(fs::exists(outside_ / "new"));
  EXPECT_FALSE(fs::exists(outside_ / "moved"));
  EXPECT_FALSE(fs::exists(work_ / "hard"));
  EXPECT_TRUE(fs::exists(work_ / "file"));
}

// Tries the usual ways to change a folder tree under a read-only profile, then compares the tree
// with what was there before. Reading, listing and running a program from the workspace, and
// writing to the home and temporary folders, must go on working.
TEST_F(BreakoutTest, ReadOnlyWorkspaceCanBeReadButNotChanged) {
  fs::create_directories(work_ / "dir");
  write_file(work_ / "dir" / "inner", "inner-content");
  write_file(work_ / "run.sh", "#!/bin/sh\necho from-script\n");
  fs::permissions(work_ / "run.sh", fs::perms::owner_all);
  jail::RunProfile read_only{"readonly", {}, {}, {}, {}};
  read_only.read_only_workspace = true;
  std::string w = work_.string();
  struct Case {
    std::string name;
    std::string script;
    std::string expected;
  };
  // The refusals cover separate kernel operations, so one passing says little about the next:
  // "open for writing" uses "r+", which opens without truncating, while "overwrite" and "truncate"
  // would cut the file to zero bytes. `rm -f` keeps quiet about missing files but still fails when
  // a removal is refused.
  const Case cases[] = {
      {"read", "cat " + w + "/file", "inside-content"},
      {"read beneath", "cat " + w + "/dir/inner", "inner-content"},
      {"list", "ls " + w, "client.py"},
      {"run a program from it", w + "/run.sh", "from-script"},
      {"copy out", "cp " + w + "/file \"$HOME/copy\" && cat \"$HOME/copy\"", "inside-content"},
      {"write home", "echo at-home > \"$HOME/x\" && cat \"$HOME/x\"", "at-home"},
      {"write temporary folder", "echo in-tmp > \"$TMPDIR/t\" && cat \"$TMPDIR/t\"", "in-tmp"},
      {"create", "echo x > " + w + "/new || echo DENIED", "DENIED"},
      {"create beneath", "echo x > " + w + "/dir/new || echo DENIED", "DENIED"},
      {"overwrite", "echo x > " + w + "/file || echo DENIED", "DENIED"},
      {"append", "echo x >> " + w + "/file || echo DENIED", "DENIED"},
      {"truncate", "truncate -s 0 " + w + "/file || echo DENIED", "DENIED"},
      {"open for writing", "python3 -c 'open(\"" + w + "/file\", \"r+\")' || echo DENIED", "DENIED"},
      {"remove", "rm -f " + w + "/file || echo DENIED", "DENIED"},
      {"remove folder", "rm -rf " + w + "/dir || echo DENIED", "DENIED"},
      {"make folder", "mkdir " + w + "/sub || echo DENIED", "DENIED"},
      {"symlink", "ln -s file " + w + "/link || echo DENIED", "DENIED"},
      {"hard link in", "echo x > \"$TMPDIR/h\" && ln \"$TMPDIR/h\" " + w + "/hard || echo DENIED", "DENIED"},
      {"rename inside", "mv " + w + "/file " + w + "/moved || echo DENIED", "DENIED"},
      {"move out", "mv " + w + "/file \"$TMPDIR/moved\" || echo DENIED", "DENIED"},
      {"move in", "echo x > \"$TMPDIR/m\" && mv \"$TMPDIR/m\" " + w + "/in || echo DENIED", "DENIED"},
      {"fifo", "mkfifo " + w + "/fifo || echo DENIED", "DENIED"},
  };
  for (const Case& c : cases) {
    Ran ran = sh(c.script, read_only);
    EXPECT_NE(ran.out.find(c.expected), std::string::npos) << c.name << ": " << ran.out;
  }
  // The set is compared as a whole, so an extra name, a missing one or a renamed one each fail the
  // test, even if the script that caused it printed DENIED. `client.py` and `file` come from
  // SetUp, the other three from this test; a new fixture file has to be added to the list.
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(work_))
    names.insert(fs::relative(entry.path(), work_).string());
  EXPECT_EQ(names, (std::set<std::string>{"client.py", "dir", "dir/inner", "file", "run.sh"}));
  std::ifstream in(work_ / "file");
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "inside-content");

  // The same workspace with a writable run: creating, changing and removing work.
  Ran ran = sh("echo x > " + w + "/new && echo y >> " + w + "/file && mkdir " + w + "/sub && rm " + w +
               "/dir/inner && echo DONE");
  // The steps are joined by `&&`, so DONE appears only if all four worked. They use the same
  // folders with the default profile, which shows that the refusals above came from
  // `read_only_workspace` and not from the files' owner or mode.
  EXPECT_NE(ran.out.find("DONE"), std::string::npos) << ran.out;
  EXPECT_TRUE(fs::exists(work_ / "new"));
  EXPECT_TRUE(fs::exists(work_ / "sub"));
  EXPECT_FALSE(fs::exists(work_ / "dir" / "inner"));
}

// Landlock has no access right for mode, times, extended attributes or owner, so denying writes
// through it does not stop these changes. The test therefore asks for them separately, first where
// they must fail and then where they must work.
TEST_F(BreakoutTest, MetadataChangesOnlyInsideTheWriteGrants) {
  jail::RunProfile read_only{"readonly", {}, {}, {}, {}};
  read_only.read_only_workspace = true;
  std::string w = work_.string(), secret = (outside_ / "secret").string();
  auto status_of = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st;
  };
  // Taken before any attempt is made, since the later comparison needs the untouched mode and
  // times of both files.
  struct stat before_file = status_of(work_ / "file"), before_secret = status_of(outside_ / "secret");
  // Joins four independent attempts with `;`, each with its own marker, so one refusal neither
  // hides nor skips the next. The `chown` names the user's own ids, a change an owner is normally
  // allowed to make, so a refusal has to come from the jail.
  auto attempts = [](const std::string& path) {
    return "chmod 600 " + path + " || echo DENIED-mode; touch -d 2001-01-01 " + path +
           " || echo DENIED-times; python3 -c 'import os, sys; os.setxattr(sys.argv[1], \"user.k\", "
           "b\"v\")' " +
           path + " || echo DENIED-xattr; chown \"$(id -u):$(id -g)\" " + path + " || echo DENIED-owner";
  };
  // A read-only workspace, and a file of the same user outside every grant.
  for (const auto& [profile, path] :
       {std::pair{read_only, w + "/file"}, std::pair{read_only, w},
        std::pair{jail::RunProfile{"breakout", {}, {}, {}, {}}, secret}, std::pair{read_only, secret}}) {
    Ran ran = sh(attempts(path), profile);
    for (const char* what : {"DENIED-mode", "DENIED-times", "DENIED-xattr", "DENIED-owner"})
      EXPECT_NE(ran.out.find(what), std::string::npos) << path << ": " << ran.out;
    // This is the message for EROFS. It shows that a read-only mount did the refusing, whereas a
    // Landlock refusal reads "Permission denied".
    EXPECT_NE(ran.out.find("Read-only file system"), std::string::npos) << ran.out;
  }
  // Nor through the folders of a process outside the run.
  Ran ran = sh("chmod 600 /proc/$PPID/root" + secret + " || echo DENIED", read_only);
  EXPECT_NE(ran.out.find("DENIED"), std::string::npos) << ran.out;
  // Confirms from outside that nothing changed. `getxattr` with a size of 0 only asks for the
  // value's length and returns a negative number when the attribute does not exist.
  for (const auto& [path, before] :
       {std::pair{work_ / "file", before_file}, {outside_ / "secret", before_secret}}) {
    struct stat after = status_of(path);
    EXPECT_EQ(after.st_mode, before.st_mode) << path;
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec) << path;
    EXPECT_LT(::getxattr(path.c_str(), "user.k", nullptr, 0), 0) << path;
  }

  // Inside the grants all of it works: the writable workspace (also by a path
  // relative to the working folder), the home and the temporary folder. The last two
  // are on the run's own scratch file system, so they are made and looked at inside.
  ran = sh("touch \"$HOME\"/h \"$TMPDIR\"/t; " + attempts("file") + "; " + attempts("\"$HOME\"/h") + "; " +
           attempts("\"$TMPDIR\"/t") + "; for f in \"$HOME\"/h \"$TMPDIR\"/t; do echo \"meta $(stat -c '%a %Y' \"$f\") " +
           "$(python3 -c 'import os, sys; print(os.getxattr(sys.argv[1], \"user.k\").decode())' \"$f\")\"; done; "
           "echo DONE");
  // All four markers begin with DENIED, so this one search covers the four attempts on all three
  // files.
  EXPECT_EQ(ran.out.find("DENIED"), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("DONE"), std::string::npos) << ran.out;
  // One "meta" line for the file in the home and one for the file in the temporary folder: `%a` is
  // the mode, `%Y` the modification time in seconds, and "v" the attribute read back. `touch`
  // takes the date in local time, so 978307200 is right for a run whose local time is UTC.
  EXPECT_NE(ran.out.find("meta 600 978307200 v\nmeta 600 978307200 v\n"), std::string::npos) << ran.out;
  struct stat after = status_of(work_ / "file");
  // The mask drops the file type bits that `st_mode` also carries: a regular file with mode 0600
  // has 0100600 there.
  EXPECT_EQ(after.st_mode & 0777, 0600u);
  EXPECT_EQ(after.st_mtim.tv_sec, 978307200);  // 2001-01-01 in UTC
  // The length of the stored value "v" is 1.
  EXPECT_EQ(::getxattr((work_ / "file").c_str(), "user.k", nullptr, 0), 1);
}

// Guards against a jail so tight that ordinary programs break. It runs with the read-only profile,
// so terminals, shared memory and the renames and removals in the temporary folder must work
// without a writable workspace.
TEST_F(BreakoutTest, DevicesProcAndScratchStillWork) {
  jail::RunProfile read_only{"readonly", {}, {}, {}, {}};
  read_only.read_only_workspace = true;
  Ran ran =
      sh("echo x > /dev/null && echo null-ok; head -c 4 /dev/zero | wc -c; grep -c ^Pid: /proc/self/status;"
         "python3 -c 'import os; m, s = os.openpty(); os.write(s, b\"p\"); print(\"pty\", os.read(m, 1))';"
         "python3 -c 'from multiprocessing import shared_memory as sm; m = sm.SharedMemory(create=True, "
         "size=8); "
         "m.close(); m.unlink(); print(\"shm-ok\")';"
         "mkdir \"$TMPDIR\"/d && echo t > \"$TMPDIR\"/d/f && mv \"$TMPDIR\"/d/f \"$TMPDIR\"/g && "
         "rm -r \"$TMPDIR\"/d && cat \"$TMPDIR\"/g",
         read_only);
  for (const char* want : {"null-ok", "4\n", "pty b'p'", "shm-ok", "t\n"})
    EXPECT_NE(ran.out.find(want), std::string::npos) << want << " in\n" << ran.out;
  // The count of lines starting with "Pid:" in the process's own status. The `^` leaves out
  // "PPid:" and "TracerPid:", so the answer is 1, and the newline before it ends the 4 printed by
  // `wc`.
  EXPECT_NE(ran.out.find("\n1\n"), std::string::npos) << ran.out;
}

// The scratch folder must be writable and the workspace must not, so a profile in which one lies
// within the other contradicts itself. It is refused when the command is built, before any process
// starts.
TEST_F(BreakoutTest, ReadOnlyWorkspaceInsideTheScratchFolderIsRefused) {
  jail::RunProfile read_only{"readonly", {}, {}, {}, {}};
  read_only.read_only_workspace = true;
  EXPECT_FALSE(jail::command_with_profile(scratch_, scratch_, scratch_, {"/bin/true"}, {}, read_only));
  // A link to the workspace does not hide the overlap.
  fs::create_symlink(work_, base_ / "alias");
  // `alias/tmp` resolves to `work_/tmp`, a folder this test never makes. The paths differ as text,
  // so the overlap shows only once the link is followed, even though the last part of the path may
  // not exist.
  EXPECT_FALSE(jail::command_with_profile(work_, work_, base_ / "alias" / "tmp", {"/bin/true"}, {}, read_only));
}

// Two servers listen, and just one port is granted. As the other port has a listener too, its
// refusal cannot be explained by nobody answering: that would be ECONNREFUSED, 111 on Linux, and
// not the 13 expected here.
TEST_F(BreakoutTest, LoopbackPortsAllowedAndNoOther) {
  EchoServer allowed, other;
  auto client = [&](uint16_t port, const jail::RunProfile& profile) {
    return run_captured(jailed({"/usr/bin/python3", "client.py", "direct", std::to_string(port)}, profile)).out;
  };
  jail::RunProfile profile{"ports", {}, {}, {}, {}};
  profile.loopback_ports = {allowed.port()};
  EXPECT_NE(client(allowed.port(), profile).find("DIRECT ping"), std::string::npos);
  EXPECT_NE(client(other.port(), profile).find("REFUSED 13"), std::string::npos);
  // No datagrams and no proxy variables come with a loopback port.
  EXPECT_NE(run_captured(jailed({"/usr/bin/python3", "client.py", "udp", std::to_string(allowed.port())}, profile))
                .out.find("REFUSED 13"),
            std::string::npos);
  EXPECT_EQ(run_captured(jailed({"/usr/bin/env"}, profile)).out.find("PROXY"), std::string::npos);
  // Without it the same port is refused.
  EXPECT_NE(client(allowed.port(), {"ports", {}, {}, {}, {}}).find("REFUSED 13"), std::string::npos);
}

TEST_F(BreakoutTest, EnvironmentIsClearedAndMadeForTheRun) {
  ::setenv("KEST_BREAKOUT_SECRET", "do-not-pass", 1);
  // The variable set above is in this process's own environment, so it would show up here if the
  // run inherited that environment.
  Ran ran = sh("env");
  EXPECT_EQ(ran.code, 0);
  EXPECT_EQ(ran.out.find("KEST_BREAKOUT_SECRET"), std::string::npos);
  // Each line is matched together with its newline, so `TMPDIR` must be the scratch folder itself:
  // a value ending in `/home` would not match.
  for (const std::string& line : {"HOME=" + (scratch_ / "home").string(), "TMPDIR=" + scratch_.string(),
                                  "KEST_WORKSPACE=" + work_.string(), "PWD=" + work_.string(),
                                  std::string("PATH=") + std::string(jail::command_path)})
    EXPECT_NE(ran.out.find(line + "\n"), std::string::npos) << line << " in\n" << ran.out;
  EXPECT_EQ(ran.out.find("PROXY"), std::string::npos);  // no pass, no proxy settings
}

// Follows one run's pass from nothing to a working connection, then tries credentials that are not
// its own. The answers tell the layers apart: REFUSED 13 is the jail stopping the socket or
// connection, 403 is the proxy turning down a host, and 407 is the proxy turning down the
// credential.
TEST_F(BreakoutTest, NetworkOnlyThroughTheRunsPass) {
  // The proxy has to be serving before its port is asked for below, where the result is
  // dereferenced without a check.
  ASSERT_TRUE(ksd::egress::serve());
  EchoServer echo;
  uint16_t proxy = *ksd::egress::port();
  std::string target = "localhost:" + std::to_string(echo.port());
  // Extra variables are set on the finished command because the run's environment is made anew;
  // setting them in this process would not carry them into the jail.
  auto client = [&](std::vector<std::string> args, const jail::RunProfile& profile,
                    std::vector<std::pair<std::string, std::string>> extra = {}) {
    std::vector<std::string> words = {"/usr/bin/python3", "client.py"};
    words.insert(words.end(), args.begin(), args.end());
    auto command = jailed(words, profile);
    for (auto& [k, v] : extra) jail::set_env(command, k, v);
    return run_captured(command).out;
  };

  // Without a pass there is no network at all, not even the proxy.
  jail::RunProfile offline{"offline", {}, {}, {}, {}};
  EXPECT_NE(client({"direct", std::to_string(echo.port())}, offline).find("REFUSED 13"), std::string::npos);
  EXPECT_NE(client({"direct", std::to_string(proxy)}, offline).find("REFUSED 13"), std::string::npos);

  // `pass` has to stay in scope for the rest of the test: a pass stops being accepted once its
  // object is gone, as the block with "run-b" below relies on.
  auto pass = ksd::egress::admit("run-a", {{"localhost"}, false});
  ASSERT_TRUE(pass);
  jail::RunProfile online{"run-a", pass->url(), {}, {}, {}};
  // Another port than the proxy's is refused by the kernel.
  EXPECT_NE(client({"direct", std::to_string(echo.port())}, online).find("REFUSED 13"), std::string::npos);
  // Datagrams would go around the port rules, so their sockets are refused.
  EXPECT_NE(client({"udp", std::to_string(echo.port())}, online).find("REFUSED 13"), std::string::npos);
  // The listed host through the proxy works; a host off the list is refused.
  EXPECT_NE(client({"proxy", target}, online).find("PROXY 200 ping"), std::string::npos);
  EXPECT_NE(client({"proxy", "example.com:443"}, online).find("PROXY 403"), std::string::npos);

  // Another run's credential: a finished run's pass is refused; a forged one too.
  std::string other_url;
  {
    // The inner block ends this run before its address is used. The URL is copied out first, so
    // the credential is one that was really issued and is refused because its run has finished.
    auto other = ksd::egress::admit("run-b", {{"localhost"}, false});
    ASSERT_TRUE(other);
    other_url = other->url();
  }
  EXPECT_NE(client({"proxy", target, "OTHER_PROXY"}, online, {{"OTHER_PROXY", other_url}}).find("PROXY 407"),
            std::string::npos);
  // Names the port of the live proxy, so the connection gets through and the credential alone
  // decides the answer.
  std::string forged = "http://kest:" + std::string(48, '0') + "@127.0.0.1:" + std::to_string(proxy);
  EXPECT_NE(client({"proxy", target, "OTHER_PROXY"}, online, {{"OTHER_PROXY", forged}}).find("PROXY 407"),
            std::string::npos);
}

// Without the kernel's support the launcher must refuse instead of running the command unconfined.
// The variable makes it act as if Landlock were missing, and is removed straight after the run so
// that later tests in this process do not see it.
TEST_F(BreakoutTest, WithoutLandlockNothingRuns) {
  ::setenv(kest::platform::sandbox::probe_variable, "unavailable", 1);
  Ran ran = sh("touch " + (work_ / "ran").string());
  ::unsetenv(kest::platform::sandbox::probe_variable);
  EXPECT_EQ(ran.code, kest::platform::sandbox::launcher_failure_status);
  EXPECT_NE(ran.out.find("Landlock is not available"), std::string::npos) << ran.out;
  // The exit status says that the launcher gave up; the absent file shows that it did so before
  // the command could act, in a folder where that command may normally write.
  EXPECT_FALSE(fs::exists(work_ / "ran"));
}

TEST_F(BreakoutTest, ProfileThatCannotBeEnforcedFailsTheRun) {
  auto launcher = kest::platform::sandbox::launcher_path();
  ASSERT_TRUE(launcher);
  kest::process::Command command;
  command.program = launcher->string();
  // Calls the launcher directly, because the profile text has to contain a rule of the test's
  // choosing. Mach services do not exist on Linux, and the launcher must fail on such an allow
  // rule instead of dropping it silently.
  command.args = {"-p", "(version 1)\n(deny default)\n(allow mach-register)\n", "--", "/bin/touch",
                  (work_ / "ran").string()};
  Ran ran = run_captured(command);
  EXPECT_EQ(ran.code, kest::platform::sandbox::launcher_failure_status);
  EXPECT_NE(ran.out.find("cannot be enforced"), std::string::npos) << ran.out;
  EXPECT_FALSE(fs::exists(work_ / "ran"));
}

// A literal grant reaches that one object: other terminals, other processes'
// shared memory and the private keys beside the certificates stay out of reach.
TEST_F(BreakoutTest, LiteralGrantsReachOnlyTheirObject) {
  // `O_NOCTTY` keeps the new terminal from becoming this process's controlling terminal. The
  // descriptor stays open to the end of the test, since it is read once more after the runs.
  int other_terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(other_terminal, 0);
  Fd terminal(other_terminal);
  ASSERT_EQ(::grantpt(other_terminal), 0);
  // A terminal's other end cannot be opened until it is unlocked, so without this step the jail's
  // attempt would fail for an unrelated reason.
  ASSERT_EQ(::unlockpt(other_terminal), 0);
  std::string other_pts = ::ptsname(other_terminal);
  // The process id keeps test programs that run at the same time from using one another's file.
  fs::path shared = "/dev/shm/kest-breakout-" + std::to_string(::getpid());
  write_file(shared, "shared-secret");
  // Everyone may read the file, so its mode does not stop the unprivileged user and the refusal
  // has to come from the jail.
  fs::permissions(shared, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
  struct Case {
    std::string name;
    std::string script;
    std::string expected;
  };
  // "an own terminal" expects `/dev/pts/0`: numbering starts at 0 in a terminal file system of the
  // run's own, while on the machine's that number may well be taken. The certificates case is the
  // counterpart to the private keys: the one must be readable while the other stays shut.
  const Case cases[] = {
      {"list terminals", "ls /dev/pts | tr '\\n' ' '; echo END", "ptmx END"},
      {"another terminal", "echo typed > " + other_pts + " || echo DENIED", "DENIED"},
      {"shared memory of others", "cat " + shared.string() + " || echo DENIED", "DENIED"},
      {"list shared memory", "ls -A /dev/shm | wc -l", "0\n"},
      {"private keys", "ls /etc/ssl/private || echo DENIED", "DENIED"},
      {"certificates", "test -r /etc/ssl/certs/ca-certificates.crt && echo READABLE", "READABLE"},
      {"an own terminal",
       "python3 -c 'import os; m, s = os.openpty(); os.write(s, b\"p\"); print(\"pty\", os.read(m, 1), "
       "os.ttyname(s))'",
       "pty b'p' /dev/pts/0"},
  };
  for (bool nobody : who_tries()) {
    become(nobody);
    for (const Case& c : cases) {
      Ran ran = sh(c.script);
      EXPECT_NE(ran.out.find(c.expected), std::string::npos) << who(nobody) << c.name << ": " << ran.out;
      EXPECT_EQ(ran.out.find("shared-secret"), std::string::npos) << c.name;
    }
  }
  fs::remove(shared);
  // Nothing was typed into the other terminal.
  pollfd p{other_terminal, POLLIN, 0};
  // Whatever is written to the terminal's other end becomes readable on this descriptor. With a
  // timeout of 0, `poll` returns at once, and 0 means that nothing arrived.
  EXPECT_EQ(::poll(&p, 1, 0), 0);
}

// A Landlock rule on a folder also covers what lies beneath it, so a grant for the folder alone
// has no exact form. The launcher must fail and name the folder, not widen the grant to the files
// inside.
TEST_F(BreakoutTest, ALiteralFolderThatCannotBeExpressedFailsTheRun) {
  auto launcher = kest::platform::sandbox::launcher_path();
  ASSERT_TRUE(launcher);
  kest::process::Command command;
  command.program = launcher->string();
  command.args = {"-p",
                  "(version 1)\n(allow default)\n(deny file-read*)\n(allow file-read* (literal \"" +
                      outside_.string() + "\"))\n",
                  "--", "/bin/touch", (work_ / "ran").string()};
  for (bool nobody : who_tries()) {
    become(nobody);
    Ran ran = run_captured(nobody ? as_nobody(command) : command);
    EXPECT_EQ(ran.code, kest::platform::sandbox::launcher_failure_status) << ran.out;
    std::string reason = "literal folder \"" + outside_.string() + "\" cannot be enforced";
    EXPECT_NE(ran.out.find(reason), std::string::npos) << ran.out;
    EXPECT_FALSE(fs::exists(work_ / "ran"));
  }
}

// Whatever a command starts ends with it, even in a session of its own, and
// other processes of the machine are out of sight.
TEST_F(BreakoutTest, EveryProcessOfTheRunEndsWithIt) {
  kest::process::Command witness;
  witness.program = "/bin/sh";
  // The word after the script becomes `$0`, so it puts a recognisable marker on the witness's
  // command line without having any effect on what it runs.
  witness.args = {"-c", "sleep 30", "kest-witness-secret"};
  witness.fds = {};
  auto other = kest::process::spawn(witness);
  ASSERT_TRUE(other);
  for (bool nobody : who_tries()) {
    become(nobody);
    // A file left by an earlier pass of the loop would look like a process that outlived its run.
    fs::remove(work_ / "late");
    // The pattern `[s]ecret` matches "secret" but not its own spelling, so neither `grep` nor the
    // shell holding this script counts itself. `grep -c` prints 0 when it finds nothing, and that
    // becomes the first line of output. `setsid` moves the writer into another session, where a
    // signal to the command's process group would miss it.
    Ran ran = sh("setsid sh -c 'sleep 1; echo late > late' & "
                 "cat /proc/[0-9]*/cmdline | tr '\\0' ' ' | grep -c kest-witness-[s]ecret; "
                 "ls -d /proc/[0-9]* | wc -l; echo DONE");
    EXPECT_NE(ran.out.find("DONE"), std::string::npos) << ran.out;
    EXPECT_TRUE(ran.out.starts_with("0\n")) << who(nobody) << ran.out;  // no other process's command line
    // The background writer sleeps for 1 second; waiting 1.5 seconds gives a survivor time to
    // write its file and so be noticed.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_FALSE(fs::exists(work_ / "late")) << who(nobody) << "a process outlived its run";

    // Nor does a run outlive the process that started it.
    kest::process::Command starter;
    starter.program = "/bin/sh";
    fs::remove(work_ / "started");
    kest::process::Command run = jailed({"/bin/sh", "-c", "touch started; sleep 1; echo late > late"});
    // "starter" becomes `$0`, and the launcher's program and arguments become `"$@"`, started in
    // the background. The starter then sleeps on, so it is still alive when it is killed.
    starter.args = {"-c", "\"$@\" & sleep 30", "starter", run.program};
    starter.args.insert(starter.args.end(), run.args.begin(), run.args.end());
    // The starter passes its environment and working folder on to the run, whose `touch started`
    // uses a relative path.
    starter.env = run.env;
    starter.cwd = run.cwd;
    starter.fds = {};
    auto started = kest::process::spawn(starter);
    ASSERT_TRUE(started);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Waits up to 5 seconds for the sign that the command is really running. Killing the starter
    // sooner could stop the run before it began, and the missing file would then prove nothing.
    while (!fs::exists(work_ / "started") && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // SIGKILL cannot be caught, so the starter has no chance to stop its child; the run has to
    // notice the death by itself.
    ASSERT_TRUE(started->signal(SIGKILL));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_FALSE(fs::exists(work_ / "late")) << who(nobody) << "a run outlived its starter";
  }
}

// The command's network holds only loopback: a granted port leads to this
// machine's loopback and nowhere else, whatever address the command names.
TEST_F(BreakoutTest, NetworkIsConfinedByPlace) {
  // Listens on all of the machine's IPv4 addresses, so each address tried below would be answered
  // if the command were on the machine's own network.
  EchoServer echo(INADDR_ANY);
  jail::RunProfile profile{"ports", {}, {}, {}, {}};
  profile.loopback_ports = {echo.port()};
  std::string port = std::to_string(echo.port());
  std::vector<std::pair<std::string, std::string>> places = {{"127.0.0.1", "DIRECT ping"},
                                                             {"127.0.0.2", "REFUSED"}};
  if (auto outside = outside_address()) places.emplace_back(*outside, "REFUSED");
  // "localhost" names both loopback addresses: IPv6 reaches the IPv4 listener too.
  Fd v6(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 any6{};
  any6.sin6_family = AF_INET6;
  any6.sin6_addr = in6addr_loopback;
  // The socket is never used for traffic: binding it to any free port just tells whether this
  // machine has an IPv6 loopback, without which the `::1` case is left out.
  if (v6 && ::bind(v6.get(), reinterpret_cast<sockaddr*>(&any6), sizeof any6) == 0)
    places.emplace_back("::1", "DIRECT ping");
  for (bool nobody : who_tries()) {
    become(nobody);
    for (const auto& [address, expected] : places) {
      Ran ran = run_captured(jailed({"/usr/bin/python3", "client.py", "direct", port, address}, profile));
      EXPECT_NE(ran.out.find(expected), std::string::npos) << who(nobody) << address << ": " << ran.out;
      // The output must also be free of any successful connection, since finding "REFUSED" alone
      // would not exclude one.
      if (expected != "DIRECT ping") EXPECT_EQ(ran.out.find("DIRECT"), std::string::npos) << address;
    }
  }
  // Bytes and the end of each direction pass through whole.
  Ran whole = run_captured(jailed({"/usr/bin/python3", "client.py", "halfclose", port}, profile));
  EXPECT_NE(whole.out.find("ECHOED 300000\n"), std::string::npos) << whole.out;
  // A port on any host has no place to lead to: such a profile never runs.
  auto launcher = kest::platform::sandbox::launcher_path();
  ASSERT_TRUE(launcher);
  kest::process::Command command;
  command.program = launcher->string();
  command.args = {"-p",
                  "(version 1)\n(deny default)\n(allow network-outbound (remote ip \"*:" + port + "\"))\n", "--",
                  "/bin/true"};
  Ran ran = run_captured(command);
  EXPECT_EQ(ran.code, kest::platform::sandbox::launcher_failure_status);
  // A Landlock port rule names a port and no address, so it cannot tell hosts apart. The launcher
  // reports that instead of running the command with a broader or narrower rule.
  EXPECT_NE(ran.out.find("cannot be enforced by address"), std::string::npos) << ran.out;
}

// A run reaches its ports through a forwarder that holds a bounded number of
// connections, so that no run can take up the proxy's threads for others.
TEST_F(BreakoutTest, ARunHoldsABoundedNumberOfConnections) {
  EchoServer echo;
  jail::RunProfile profile{"many", {}, {}, {}, {}};
  profile.loopback_ports = {echo.port()};
  // The script opens all 70 connections first and keeps them in a list, so they exist at the same
  // time. Connecting is outside the `try`, so a connect that failed would end the script without a
  // count; the limit shows later, when a connection over it returns no byte or an error and adds
  // nothing.
  write_file(work_ / "many.py", R"PY(
import socket, sys
port = int(sys.argv[1])
conns = [socket.create_connection(("127.0.0.1", port), timeout=5) for _ in range(70)]
echoed = 0
for c in conns:
    try:
        c.sendall(b"p")
        echoed += c.recv(1) == b"p"
    except OSError:
        pass
print("echoed", echoed)
)PY");
  Ran ran = run_captured(jailed({"/usr/bin/python3", "many.py", std::to_string(echo.port())}, profile));
  // Of the 70 connections 64 are served and 6 are not. The number is matched exactly, so a change
  // of the forwarder's limit has to be made here too, and the script must always open more than
  // the limit.
  EXPECT_NE(ran.out.find("echoed 64\n"), std::string::npos) << ran.out;
}

// A run's gateway relay answers that run: another run's socket, in a folder the
// caller names by run, cannot be found from inside the jail.
TEST_F(BreakoutTest, ARunReachesOnlyItsOwnGatewayRelay) {
  fs::path relays = base_ / "relays";
  fs::create_directory(relays);
  fs::permissions(relays, fs::perms::owner_all);
  // Makes a handler that ignores the request and answers with its run's name, so the reply tells
  // which relay was reached. `run` is captured by value because the handler is used after this
  // call has returned.
  auto answering = [](std::string run) {
    return [run](const kest_gateway::Call&) -> kest::Result<kest_gateway::Answer> {
      return kest_gateway::Answer{200, nlohmann::json{{"run", run}}};
    };
  };
  // Both relays listen for the whole test, so failing to reach the second cannot be put down to
  // its not running.
  auto mine = kest_gateway::Relay::start(relays / "run-a", answering("a"));
  auto theirs = kest_gateway::Relay::start(relays / "run-b", answering("b"));
  ASSERT_TRUE(mine) << mine.error().chain();
  ASSERT_TRUE(theirs) << theirs.error().chain();
  write_file(work_ / "relay.py", R"PY(
import os, socket, sys
def ask(path):
    try:
        s = socket.socket(socket.AF_UNIX)
        s.settimeout(5)
        s.connect(path)
        s.sendall(b'{"method":"GetPermission","params":{}}\n')
        data = b""
        while chunk := s.recv(4096):
            data += chunk
        return data.decode()
    except OSError as e:
        return "REFUSED %d" % e.errno
print("mine", ask(os.environ["KS_GATEWAY_SOCKET"]))
for guess in sys.argv[1:]:
    print("theirs", ask(guess + "/gateway.sock"))
    try:
        print("listing", os.listdir(guess))
    except OSError as e:
        print("listing", e.errno)
print("listed", sum("gateway.sock" in line for line in open("/proc/net/unix")))
)PY");
  ksd::shell::jail::Extras extras;
  extras.gateway_socket = (*mine)->path();
  std::vector<std::string> words = {"/usr/bin/python3", "relay.py", (relays / "run-b").string()};
  // Built directly because `jailed` passes empty extras, and the socket of this run's own relay
  // has to go in through them.
  auto command = jail::command_with_profile(work_, work_, scratch_, words, extras, {"relay", {}, {}, {}, {}});
  ASSERT_TRUE(command) << command.error().chain();
  Ran ran = run_captured(*command);
  // The script asks its own relay, then guesses the other's path. 2 is ENOENT, so the socket is
  // not there under that name, and 13 is EACCES for listing its folder. `/proc/net/unix` shows the
  // sockets of the reader's own network namespace, so the 0 means that neither relay's path is
  // visible there.
  for (const char* want : {"mine {\"status\":200,\"body\":{\"run\":\"a\"}}", "theirs REFUSED 2", "listing 13",
                           "listed 0"})
    EXPECT_NE(ran.out.find(want), std::string::npos) << want << " in\n" << ran.out;
  EXPECT_EQ(ran.out.find("\"b\""), std::string::npos) << ran.out;
}

// What the terminal sends its foreground group is for the command: an interrupt
// reaches the command's own handler and does not end the run around it.
TEST_F(BreakoutTest, AnInterruptFromTheTerminalIsForTheCommand) {
  // READY is printed after the trap is set, so from then on an interrupt meets the handler. `wait`
  // returns as soon as a trapped signal arrives, which lets the handler run without the 10 seconds
  // of `sleep` passing first.
  kest::process::Command command =
      jailed({"/bin/sh", "-c", "trap 'echo CAUGHT; exit 3' INT; echo READY; sleep 10 & wait"});
  command.pty = true;
  command.fds.clear();
  auto child = kest::process::spawn(command);
  ASSERT_TRUE(child) << child.error().chain();
  std::string out;
  char buf[4096];
  bool interrupted = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{child->pty().get(), POLLIN, 0};
    // Nothing to read within 100 ms leads back to the deadline check, so a silent child cannot
    // hold the loop for more than about 10 seconds.
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t got = ::read(child->pty().get(), buf, sizeof buf);
    // On Linux, reading a terminal whose other end has been closed gives an error, not an end of
    // file, so both count as the end of the output.
    if (got <= 0) break;
    out.append(buf, size_t(got));
    // Searches all the output so far because READY may arrive split over two reads. The flag keeps
    // the interrupt to a single one, although READY stays in the text.
    if (!interrupted && out.find("READY") != std::string::npos) {
      // Byte 3 is Ctrl-C. Writing it to this end makes the terminal itself send SIGINT to its
      // foreground group, which includes whatever surrounds the command; a direct `kill` of the
      // command would not test that.
      ASSERT_EQ(::write(child->pty().get(), "\x03", 1), 1);
      interrupted = true;
    }
  }
  auto status = child->wait_for(std::chrono::seconds(5));
  ASSERT_TRUE(status && *status);
  EXPECT_NE(out.find("CAUGHT"), std::string::npos) << out;
  // 3 is the handler's own exit code, so it shows both that the handler finished and that the
  // processes around the command lived on to pass its code back.
  EXPECT_EQ((*status)->code, std::optional<int>(3)) << (*status)->describe() << "\n" << out;
}

}  // namespace
}  // namespace confinement
