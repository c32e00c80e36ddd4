// The KestFileSystem program, run for real through the mount channel: its exit and words
// for loads that fail, journal jobs answered through the mailbox, its log file, and a
// SIGTERM before any volume is active.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/encoding/uuid.h"
#include "base/files/temporary_directory.h"
#include "base/process/child.h"
#include "drive_keychain.h"
#include "drive_records.h"
#include "drive_resource.h"
#include "fake_file_service.h"
#include "model.h"
#include "platform/mount/channel.h"
#include "platform/mount/mountinfo.h"
#include "file_system/program.h"
#include "platform/notify/notifications.h"

namespace kest_drive {
namespace {

namespace fs = std::filesystem;
using kest::encoding::Uuid;
using namespace std::chrono_literals;

// Gives one run of the program its own data, state and runtime folders and passes them on as XDG
// variables, so that the real program works on files the test can prepare and inspect. Tests save
// a configuration through `keychain`, start the program with `env`, then read the mailbox, the log
// or the mount. `mount` goes through the mount channel and returns its error, while Served and
// Hanging start the program directly to keep hold of its processes. The folders are removed with
// `dir`, so a Homes must outlive the program it was used for.
struct Homes {
  kest::files::TemporaryDirectory dir = *kest::files::TemporaryDirectory::create("kestfs-program-");
  fs::path data = dir.path() / "data";
  fs::path state = dir.path() / "state";
  fs::path runtime = dir.path() / "run";
  // The other platform answer: the volume without a context.
  bool legacy = false;
  // The runtime folder alone is made up front; the program creates the state folder itself when it
  // opens its log.
  Homes() { fs::create_directories(runtime); }
  std::vector<std::pair<std::string, std::string>> env() const {
    std::vector<std::pair<std::string, std::string>> out = {{"XDG_DATA_HOME", data.string()},
                                                            {"XDG_STATE_HOME", state.string()},
                                                            {"XDG_RUNTIME_DIR", runtime.string()}};
    // Read at each call, so `legacy` has to be set before the program is started.
    if (legacy) out.emplace_back("KEST_FSKIT_LEGACY", "1");
    return out;
  }
  // This path has to be the one the program derives from XDG_DATA_HOME, or neither side would see
  // the other's records.
  DriveKeychain keychain() const {
    return DriveKeychain(std::string(kKeychainGroup), data / "kest" / "keychain");
  }
};

kest::Result<void> mount(const Homes& homes, const std::string& url, const fs::path& point) {
  kest::platform::mount::MountRequest r;
  r.program = KEST_FILE_SYSTEM;
  r.url = url;
  r.point = point;
  r.env = homes.env();
  // Bounds the wait, so that a program that hangs fails the test instead of blocking it.
  r.timeout = 20s;
  return kest::platform::mount::request(r);
}

TEST(KestFileSystemProgram, AFailedLoadPrintsTheLoadingWordsAndExitsNonZero) {
  Homes homes;
  const Uuid id = Uuid::random();
  // No configuration for the drive: EACCES.
  auto refused = mount(homes, DriveResource::network(id), homes.dir.path());
  ASSERT_FALSE(refused);
  // The channel reports ECANCELED whatever the load failed with; the drive's own errno survives
  // only in the words. Here the child writes "1" and "Loading resource: " with the text for
  // EACCES, and the parent drops the "1", prints the rest and exits 1.
  EXPECT_EQ(refused.error().sys_errno(), ECANCELED);
  EXPECT_EQ(refused.error().message(), std::string("Loading resource: ") + std::strerror(EACCES));
  // No drive URL at all: EINVAL.
  auto bad = mount(homes, "kest-drive://network/" + upper(id) + "?x=1", homes.dir.path());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), std::string("Loading resource: ") + std::strerror(EINVAL));
  // The log is the drive's own file under the state folder.
  const fs::path log = homes.state / "kest" / "logs" / ("KestFileSystem-" + upper(id) + ".log");
  ASSERT_TRUE(fs::exists(log));
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  // Hanging waits for this same text in the log, so a change of wording affects both places.
  EXPECT_NE(text.str().find("load resource"), std::string::npos);
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(KestFileSystemProgram, AJournalRequestIsAnsweredInTheMailbox) {
  Homes homes;
  const Uuid id = Uuid::random();
  // Only the data folder exists and nothing was stored for this id, so the inspection has to give
  // a full answer for a drive that has no folder.
  fs::create_directories(homes.data);
  kest::platform::mount::JournalRequest r;
  r.program = KEST_FILE_SYSTEM;
  r.url = "kest-drive://inspect/" + upper(id);
  r.env = homes.env();
  r.temp = homes.dir.path();
  auto asked = kest::platform::mount::ask(r);
  ASSERT_FALSE(asked);
  // For a journal job this is the good outcome: the caller learns from ECANCELED that it should
  // look in the mailbox.
  EXPECT_EQ(asked.error().sys_errno(), ECANCELED);
  EXPECT_EQ(asked.error().message(), std::string("Loading resource: ") + std::strerror(ECANCELED));
  auto answer = homes.keychain().read<DriveRemoval>(DriveKeychain::Record::removal, id);
  ASSERT_TRUE(answer) << answer.error().chain();
  ASSERT_TRUE(*answer);
  // An inspection always answers every field, whatever its status.
  EXPECT_TRUE((*answer)->kept_identity && (*answer)->kept_by && (*answer)->mounted && (*answer)->size);
}

TEST(KestFileSystemProgram, UsageErrorsExit64) {
  kest::process::Command command;
  command.program = KEST_FILE_SYSTEM;
  // One plain argument where two are needed fails in the parser, so main returns 64 before it
  // forks. The program is spawned directly here to see that exit code itself.
  command.args = {"only-one"};
  command.fds = {{0, 0}, {1, 1}, {2, 2}};
  auto child = kest::process::spawn(command);
  ASSERT_TRUE(child);
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 64);
}

// The processes whose parent is this one.
std::vector<pid_t> my_children() {
  std::vector<pid_t> out;
  // The deleter is not called on a null pointer, so a failed opendir skips the loop and gives an
  // empty list.
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), &::closedir);
  while (proc) {
    dirent* e = ::readdir(proc.get());
    if (e == nullptr) break;
    const pid_t pid = std::atoi(e->d_name);
    // Entries that are not numbers, such as "self", turn into 0 and are skipped.
    if (pid <= 0) continue;
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    std::getline(stat, line);
    // The command name stands in parentheses and may itself hold spaces or a ")", so the last ")"
    // is the one that ends it. For "42 (a) b) S 7" the rest starts at "S 7", which gives state S
    // and parent 7.
    const size_t close = line.rfind(')');
    // A process that ended after it was listed leaves the line empty and is passed over here.
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == ::getpid()) out.push_back(pid);
  }
  return out;
}

// Waits at most `limit` for a child of this process to end; its exit code, or nothing.
std::optional<int> reap(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    // A death by signal becomes 128 plus its number, 137 for SIGKILL, so it cannot be taken for a
    // clean exit with 0.
    if (got == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Empty covers two cases: the time ran out, or the pid is not a child of this process, for
    // instance because it was already waited for.
    if (got < 0 || std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

// One run of the program: the parent's exit and words, and the process it leaves serving
// the mount, reparented here. Teardown unmounts lazily and ends the server.
struct Served {
  // Stays -1 when the program could not be started or was ended by a signal.
  int exit = -1;
  std::string words;
  // 0 means that there is no process to wait for, and teardown then leaves it alone.
  pid_t server = 0;
  fs::path point;

  // Returns once the program's parent process has exited, so by then the mount either stands or
  // has failed. Becoming the subreaper and listing the present children must both come before the
  // spawn: the first so that the server is reparented here, the second so that it can be told from
  // older children.
  Served(const Homes& homes, std::vector<std::string> args, fs::path mount_point) : point(std::move(mount_point)) {
    // Orphans of this test come here, so that the server can be waited for.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    // Children an earlier test left (still ending, or ended and not yet waited for) are
    // not this run's server.
    const auto before = my_children();
    int pipe_fds[2];
    EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    kest::process::Command command;
    command.program = KEST_FILE_SYSTEM;
    command.args = std::move(args);
    command.env = homes.env();
    command.env.emplace_back("PATH", "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
    // Output and errors share one pipe, so `words` holds whatever the program said on either.
    command.fds = {{0, 0}, {1, pipe_fds[1]}, {2, pipe_fds[1]}};
    auto child = kest::process::spawn(command);
    ::close(pipe_fds[1]);
    EXPECT_TRUE(child);
    if (child) {
      // Waiting before reading works because the program prints far less than a pipe can hold;
      // with more output it would block in its write and never exit.
      auto status = child->wait();
      exit = status && status->code ? *status->code : -1;
    }
    // The loop below ends once no write end of the pipe is open. This process has closed its own
    // copy, and the server gave up its copies when it pointed its output at the log file; a server
    // that kept them would hang the test here.
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) words.append(buffer, static_cast<size_t>(n));
    ::close(pipe_fds[0]);
    for (pid_t left : my_children())
      if (std::find(before.begin(), before.end(), left) == before.end()) server = left;
  }
  ~Served() {
    if (mounted()) ::umount2(point.c_str(), MNT_DETACH);
    // A server ends by itself once its mount is gone, so it gets five seconds before it is killed.
    // The second reap collects the killed process, which would otherwise stay as a child of this
    // one.
    if (server > 0 && !reap(server, 5s)) {
      ::kill(server, SIGKILL);
      reap(server, 5s);
    }
  }
  bool mounted() const {
    auto all = kest::platform::mount::mounts();
    // An unreadable mount table counts as not mounted, and teardown then skips the unmount.
    if (!all) return false;
    for (const auto& m : *all)
      if (m.point == point) return true;
    return false;
  }
  std::optional<int> ended(std::chrono::milliseconds limit = 10s) {
    auto code = reap(server, limit);
    // Once waited for, the pid may be given to another process, so it is forgotten and the
    // destructor can neither wait for it nor kill it.
    if (code) server = 0;
    return code;
  }
};

// A file that cannot be opened gives empty text and no failure. Hanging relies on this while it
// looks for a log that may not exist yet.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The parameter goes into `Homes::legacy`: false runs the volume with a context, true the one
// without.
class KestFileSystemForms : public ::testing::TestWithParam<bool> {};

TEST_P(KestFileSystemForms, TheFixtureMountsServesItsPayloadAndEndsAfterTheUnmount) {
  Homes homes;
  homes.legacy = GetParam();
  const fs::path engine = homes.dir.path() / "engine", point = homes.dir.path() / "mnt";
  fs::create_directories(point);
  Served served(homes, {"--fixture", engine.string(), point.string()}, point);
  ASSERT_EQ(served.exit, 0) << served.words;
  // After a good mount the parent is silent; words are printed only for a failure.
  EXPECT_EQ(served.words, "");
  ASSERT_GT(served.server, 0);
  // The fixture's folder is the source of the mount, so the mount can be found by it, just as a
  // network drive is found by its URL.
  auto found = kest::platform::mount::find(engine.string());
  ASSERT_TRUE(found && *found) << "no fuse.kest mount of " << engine;
  EXPECT_EQ(**found, point);

  const std::string payload = file_text(point / "payload.bin");
  ASSERT_EQ(payload.size(), 262144u);
  // The payload's byte at i is i % 256. The step of 4099 is 3 more than a multiple of 256, so the
  // samples see changing values (0, 3, 6 and so on) at changing places within a page, 64 checks in
  // all.
  for (size_t i = 0; i < payload.size(); i += 4099) ASSERT_EQ(static_cast<uint8_t>(payload[i]), i % 256) << i;
  // The unnamed stream closes the file at the end of the statement, so the next line reads back a
  // finished write.
  std::ofstream(point / "notes.txt") << "written through the mount\n";
  EXPECT_EQ(file_text(point / "notes.txt"), "written through the mount\n");

  ASSERT_TRUE(kest::platform::mount::eject(engine.string(), point));
  // The unmount ends the host's wait in the server, which then exits with 0 without being
  // signalled.
  EXPECT_EQ(served.ended(), 0);
  // The log says which form served the drive.
  const std::string log = file_text(homes.state / "kest" / "logs" / "KestFileSystem-fixture.log");
  EXPECT_NE(log.find("Drive activate"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(ContextAndPlain, KestFileSystemForms, ::testing::Bool());

TEST(KestFileSystemProgram, AMountThatCannotStandGivesTheFinalStepWords) {
  Homes homes;
  // The folder above the mount point is deliberately never created. The fixture itself loads, so
  // the failure falls in the mount step and gives the other set of words.
  const fs::path engine = homes.dir.path() / "engine", point = homes.dir.path() / "missing" / "mnt";
  Served served(homes, {"--fixture", engine.string(), point.string()}, point);
  EXPECT_EQ(served.exit, 1);
  EXPECT_EQ(served.words, std::string(kFinalStepWords) + "\n");
  // What was left of the server ends on its own.
  if (served.server > 0) EXPECT_EQ(served.ended(), 1);
  EXPECT_FALSE(served.mounted());
}

TEST(KestFileSystemProgram, ASigtermWhileMountedPostsTheStopAndTheProgramEndsAfterTheUnmount) {
  Homes homes;
  const fs::path engine = homes.dir.path() / "engine", point = homes.dir.path() / "mnt";
  fs::create_directories(point);
  // Opened before the program starts, so that the notification cannot be posted before anyone is
  // watching.
  auto watcher = kest::platform::notify::Watcher::open(homes.runtime / "kest" / "notifications");
  ASSERT_TRUE(watcher);
  Served served(homes, {"--fixture", engine.string(), point.string(), "-o", "ro"}, point);
  ASSERT_EQ(served.exit, 0) << served.words;
  ASSERT_GT(served.server, 0);
  // Read-only: the kernel refuses the write.
  EXPECT_FALSE(std::ofstream(point / "refused.txt").good());

  // The signal goes to the server, since the process that was started has already exited. With a
  // volume active it must announce the stop and go on serving.
  ASSERT_EQ(::kill(served.server, SIGTERM), 0);
  auto names = watcher->wait(10s);
  ASSERT_TRUE(names);
  ASSERT_EQ(names->size(), 1u);
  EXPECT_TRUE((*names)[0].starts_with(homes.keychain().prefix() + ".stopping.")) << (*names)[0];
  // Still serving until the unmount.
  EXPECT_FALSE(served.ended(300ms));
  // Reads through the mount after the signal, which shows that files are still served and not
  // merely that the process is alive.
  EXPECT_EQ(file_text(point / "payload.bin").size(), 262144u);
  ASSERT_TRUE(kest::platform::mount::eject(engine.string(), point));
  EXPECT_EQ(served.ended(), 0);
}

// Runs the fake file service in the test's own process, with one seeded file and a configuration
// that matches it. The program reaches it over its network address, so it must live as long as the
// mounted drive.
struct Service {
  kest::files::TemporaryDirectory seed = *kest::files::TemporaryDirectory::create("kestfs-seed-");
  std::shared_ptr<fake_file_service::Model> model = std::make_shared<fake_file_service::Model>();
  std::unique_ptr<fake_file_service::FakeFileService> fake;
  Service() {
    std::ofstream(seed.path() / "hello.txt") << "hello, drive\n";
    EXPECT_TRUE(model->seed(seed.path()));
    fake_file_service::Options options;
    options.model = model;
    options.token = "secret";
    fake = std::move(*fake_file_service::FakeFileService::start(options));
  }
  DriveConfiguration configuration() const {
    DriveConfiguration c;
    c.api = fake->origin();
    DriveBinding b;
    b.path = "/";
    b.workspace = "ws";
    b.repository = "repo";
    b.access = "read-write";
    c.bindings = {b};
    c.token = "secret";
    return c;
  }
};

TEST(KestFileSystemProgram, ANetworkDriveOfTheFakeMountsUnderItsUrl) {
  Homes homes;
  Service service;
  const Uuid id = Uuid::random();
  const std::string url = DriveResource::network(id);
  // Saved before the program starts, because the load reads the drive's configuration from this
  // keychain; without it the load ends in EACCES.
  ASSERT_TRUE(homes.keychain().save(service.configuration(), DriveKeychain::Record::network, id));
  const fs::path point = homes.dir.path() / "mnt";
  fs::create_directories(point);
  Served served(homes, {url, point.string()}, point);
  ASSERT_EQ(served.exit, 0) << served.words;
  auto found = kest::platform::mount::find(url);
  ASSERT_TRUE(found && *found) << "no fuse.kest mount of " << url;
  EXPECT_EQ(**found, point);
  // This content exists only in the fake's seed, so reading it through the mount covers the whole
  // way from the kernel to the service.
  EXPECT_EQ(file_text(point / "hello.txt"), "hello, drive\n");
  EXPECT_TRUE(fs::is_directory(homes.data / "KsFSNetwork" / upper(id)));
  ASSERT_TRUE(kest::platform::mount::eject(url, point));
  EXPECT_EQ(served.ended(), 0);
}

// The processes whose parent is `parent`.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  // The same walk as in `my_children`, but for a given parent: until that parent ends, the server
  // is its child and not yet one of ours.
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), &::closedir);
  while (proc) {
    dirent* e = ::readdir(proc.get());
    if (e == nullptr) break;
    const pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) out.push_back(pid);
  }
  return out;
}

// A network load that never ends: a file service that takes the connection and never
// answers. The program runs with this process as the subreaper of what it leaves.
struct Hanging {
  Homes homes;
  // Used for its otherwise valid configuration; the address in it is replaced by that of the
  // silent listener.
  Service service;
  int listener = -1;
  int words = -1;
  std::optional<kest::process::Child> parent;
  pid_t server = 0;

  Hanging() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Nothing ever accepts. The kernel completes connections from the backlog by itself, so the
    // client gets connected and then waits for an answer that does not come.
    EXPECT_EQ(::listen(listener, 16), 0);
    socklen_t length = sizeof address;
    // The port was left at 0, so bind picked a free one, and this call reads back which.
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    auto configuration = service.configuration();
    configuration.api = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    const Uuid id = Uuid::random();
    EXPECT_TRUE(homes.keychain().save(configuration, DriveKeychain::Record::network, id));
    const fs::path point = homes.dir.path() / "mnt";
    fs::create_directories(point);

    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    kest::process::Command command;
    command.program = KEST_FILE_SYSTEM;
    command.args = {DriveResource::network(id), point.string()};
    command.env = homes.env();
    int pipe_fds[2];
    EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    command.fds = {{0, 0}, {1, pipe_fds[1]}, {2, pipe_fds[1]}};
    auto spawned = kest::process::spawn(command);
    ::close(pipe_fds[1]);
    words = pipe_fds[0];
    EXPECT_TRUE(spawned);
    // Leaves `parent` empty and `server` at 0, which is why each test asserts both before it sends
    // a signal.
    if (!spawned) return;
    parent.emplace(std::move(*spawned));
    // The server is the parent's child while it loads; it logs the load before it waits.
    const fs::path log = homes.state / "kest" / "logs" / ("KestFileSystem-" + upper(id) + ".log");
    // Waits up to 500 times 10 ms, about 5 seconds, until the server is known and has logged its
    // load. A signal sent earlier could arrive before the load has begun, and the test would then
    // not cover what it is for.
    for (int i = 0; i < 500 && (server == 0 || file_text(log).find("load resource") == std::string::npos); ++i) {
      auto children = children_of(parent->pid());
      if (!children.empty()) server = children.front();
      std::this_thread::sleep_for(10ms);
    }
  }
  ~Hanging() {
    // A test that has already reaped the server sets `server` to 0, so this part is for tests that
    // stopped early.
    if (server > 0 && !reap(server, 5s)) {
      ::kill(server, SIGKILL);
      reap(server, 5s);
    }
    ::close(listener);
    ::close(words);
  }
  // Reads to the end of the pipe, so it must be called only after the started program has ended;
  // before that it would block.
  std::string said() {
    std::string out;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(words, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
    return out;
  }
};

TEST(KestFileSystemProgram, ASigtermBeforeAnyVolumeIsActiveEndsTheProgramAtOnce) {
  Hanging h;
  ASSERT_TRUE(h.parent);
  ASSERT_GT(h.server, 0);
  ASSERT_EQ(::kill(h.server, SIGTERM), 0);
  auto status = h.parent->wait_for(10s);
  // The outer value says whether the wait worked, the inner one whether the program ended within
  // the time.
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->code, 1);
  // The server ends without writing a word, so the parent reads end of file with an empty word.
  // Having no failure text to pass on, it prints the final step words and exits 1.
  EXPECT_EQ(h.said(), std::string(kFinalStepWords) + "\n");
  // Reparented here once the parent ended: it ended with status 0, not by the signal.
  EXPECT_EQ(reap(h.server, 10s), 0);
  h.server = 0;
}

TEST(KestFileSystemProgram, ACallerThatGivesUpOnTheMountEndsTheLoadToo) {
  // The mount channel's time-out sends SIGTERM to the program it started: the load it
  // left running must not go on to mount unseen.
  Hanging h;
  ASSERT_TRUE(h.parent);
  ASSERT_GT(h.server, 0);
  // This time the signal goes to the waiting parent, which passes SIGTERM on to the server,
  // restores the default action and raises the signal on itself.
  ASSERT_EQ(::kill(h.parent->pid(), SIGTERM), 0);
  auto status = h.parent->wait_for(10s);
  ASSERT_TRUE(status && *status);
  // The caller sees a death by signal and not an exit code, as it would from a program that does
  // not handle SIGTERM.
  EXPECT_EQ((*status)->signal, SIGTERM);
  // Status 0 shows that the server took the passed-on signal and ended by itself; a reap that
  // timed out would be empty and fail here.
  EXPECT_EQ(reap(h.server, 10s), 0);
  h.server = 0;
}

}  // namespace
}  // namespace kest_drive
