// Tool runs against real programs: input given, empty or absent; a tool that answers
// before it reads its input; the deadline on the runtime's clock covering the write; the
// words of failed runs; the mount tool's words sorted into states, from the mount
// channel's stand-in; real mounts unmounted, busy and forced off; the host tool's
// failures (the scripted fake) with the sign-in token redacted, and the real KestHost.
#include "drive/tool.h"
#include "drive/drive_testing.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/async/runtime.h"
#include "base/encoding/uuid.h"
#include "base/files/temporary_directory.h"
#include "platform/mount/channel.h"

namespace ksd::drive {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Writing to a pipe whose reader has gone raises SIGPIPE, and its default action would end the
// whole test program. Ignored, the signal leaves the write to fail with EPIPE, which the tests of
// tools that never read their input depend on.
struct Fixture : ::testing::Test {
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }
  std::unique_ptr<kest::async::Runtime> runtime = *kest::async::Runtime::create({.workers = 2});
  kest::files::TemporaryDirectory dir = *kest::files::TemporaryDirectory::create("drive-tool-");

  // Blocks the calling thread until the tool is done. This runtime is created without a fake
  // clock, so the 60 s limit only keeps a stuck tool from holding up the tests.
  kest::Result<drive::Run> run(ToolCommand tool, std::optional<std::string> input, std::chrono::nanoseconds limit = 60s) {
    return runtime->block_on(command_for(std::move(tool), std::move(input), limit));
  }
};

// The script travels as a single argument after -c, so it needs no quoting of its own.
ToolCommand sh(std::string script) { return {"/bin/sh", {"-c", std::move(script)}}; }

// A file that does not exist reads as an empty string, which lets the deadline test poll for its
// pid file before the tool has written it.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

using ToolRuns = Fixture;

// cat returns only at end of file, so reaching "done" also proves that the pipe was closed after
// the input was written.
TEST_F(ToolRuns, InputIsAPipeWhenGivenEvenEmptyAndTheNullDeviceOtherwise) {
  struct Row {
    std::optional<std::string> input;
    std::string out;
  };
  // The probe reports the kind of its standard input, copies the input to standard output and
  // writes to standard error, so one script checks both streams and the exit status.
  const std::string probe = "if [ -p /dev/stdin ]; then echo pipe; else echo other; fi; cat; echo done >&2; exit 3";
  // An empty string is still a value in the optional, so its row expects a pipe with nothing in
  // it; only nullopt gives the null device.
  for (const Row& row : std::vector<Row>{{"hello", "pipe\nhello"}, {"", "pipe\n"}, {std::nullopt, "other\n"}}) {
    auto done = run(sh(probe), row.input);
    ASSERT_TRUE(done) << done.error().chain();
    EXPECT_EQ(done->out, row.out);
    EXPECT_EQ(done->err, "done\n");
    EXPECT_EQ(done->status.code, 3);  // an exit status is no failure of the run
  }
}

TEST_F(ToolRuns, AToolThatAnswersBeforeItReadsGetsAllItsInput) {
  // Both sides far larger than a pipe holds: writing all input before reading any output
  // would stall both for ever.
  const std::string input(4 << 20, 'i');
  // The tool writes 4194304 bytes to standard output and 2000000 to standard error before wc reads
  // anything. wc then prints how many input bytes arrived, so a short write would show up as a
  // different number.
  auto done = run(sh("head -c 4194304 /dev/zero; head -c 2000000 /dev/zero >&2; wc -c"), input);
  ASSERT_TRUE(done) << done.error().chain();
  EXPECT_TRUE(done->status.success());
  // The 4194304 zero bytes plus the 8 characters of wc's line make 4194312 bytes.
  EXPECT_EQ(done->out.size(), (4u << 20) + std::string("4194304\n").size());
  EXPECT_TRUE(done->out.ends_with("4194304\n"));
  EXPECT_EQ(done->err.size(), 2000000u);
}

// The tool exits while most of its input is unwritten, so the write meets a closed pipe. That must
// not hide the tool's own words and exit status, which say why it stopped.
TEST_F(ToolRuns, AToolThatEndsWithoutReadingItsInputIsHeardOut) {
  const std::string input(1 << 20, 'i');  // more than a pipe holds
  // Whether the tool's exit or the broken write is noticed first depends on timing, so the case is
  // repeated to meet both orders.
  for (int i = 0; i < 20; ++i) {
    auto done = run(sh("echo 'the drive is gone' >&2; exit 3"), input);
    ASSERT_TRUE(done) << done.error().chain();
    EXPECT_EQ(done->status.code, 3);
    EXPECT_EQ(detail(*done), "the drive is gone");
  }
}

// Two kinds of time are in play: the deadline runs on the fake clock and moves only with
// advance(), while the waits for the tool to come up use real time.
TEST_F(ToolRuns, TheDeadlineCoversWritingTheInputAndKillsTheTool) {
  auto clock = std::make_shared<kest::async::FakeClock>();
  auto fake = *kest::async::Runtime::create({.workers = 2, .clock = clock});
  const fs::path pid_file = dir.path() / "pid";
  const std::string input(8 << 20, 'x');  // never read: the write cannot finish
  // block_on holds its thread until the run ends, so it gets a thread of its own and this one
  // stays free to move the clock.
  auto result = std::async(std::launch::async, [&] {
    // exec replaces the shell with sleep under the same process id, so the number written by echo
    // $$ is that of the process the deadline has to kill.
    return fake->block_on(command_for(sh("echo $$ > '" + pid_file.string() + "'; exec sleep 1000"), input, 120s));
  });
  // The clock may move only once the deadline is registered as a sleeper. A deadline set after the
  // advance would count from the later time and never pass.
  ASSERT_TRUE(clock->wait_for_sleepers(1, 30s)) << "no deadline runs while the input is written";
  // The tool is up (and its input stalled) before its time runs out.
  for (int i = 0; i < 3000 && read_file(pid_file).find('\n') == std::string::npos; ++i) std::this_thread::sleep_for(10ms);
  clock->advance(120s);
  auto done = result.get();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), kDeadlineElapsed);
  // stoi stops at the newline that echo wrote; the loop above waited for that newline so that a
  // half-written number is not read.
  const pid_t pid = std::stoi(read_file(pid_file));
  // Signal 0 sends nothing and only asks whether the process exists. A killed process that nobody
  // has waited for still exists as a zombie, so ESRCH proves that it was reaped as well.
  EXPECT_EQ(::kill(pid, 0), -1);  // killed and reaped
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(ToolRuns, AToolThatCannotStartIsAnError) {
  // The program is started directly, not through sh: a shell would start, fail to find it and exit
  // 127, which counts as a finished run and not as an error.
  auto done = run({"/no/such/tool", {}}, std::nullopt);
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().chain().find("/no/such/tool"), std::string::npos);
}

TEST(ToolWords, DetailIsTheTrimmedRedactedErrorOrTheExitStatus) {
  auto exited = [](int code, std::string err) {
    drive::Run r;
    r.status.code = code;
    r.err = std::move(err);
    return r;
  };
  drive::Run killed;
  // A run ended by a signal is worded by that signal and not by an exit code.
  killed.status.signal = 9;
  // Trimming comes before the cut: the first 500 characters after the blank start are all e.
  // Cutting first would spend four characters on the two newlines and two spaces and leave 496.
  const std::string long_text = "\n\n  " + std::string(1990, 'e') + "\u00e9\u00e9\u00e9\u00e9\n\n";
  struct Row {
    drive::Run run;
    std::string secret;
    std::string detail;
  };
  // The cut counts characters and not bytes: 498 a's and three two-byte letters keep two of the
  // letters, 500 characters in 502 bytes. In the last row the token becomes the 10 characters of
  // "[redacted]", making 505, and the cut leaves "[reda". The Bearer row has no secret, so that
  // rule works without one.
  const std::vector<Row> rows = {
      {exited(3, ""), "", "exit status: 3"},
      {exited(3, "  \n\t "), "", "exit status: 3"},
      {killed, "", "signal: 9"},
      {exited(1, "  no drive here \n"), "", "no drive here"},
      {exited(1, "bad \xff byte"), "", "bad \ufffd byte"},
      {exited(1, std::string(600, 'a')), "", std::string(500, 'a')},
      {exited(1, std::string(498, 'a') + "\u00e9\u00e9\u00e9"), "", std::string(498, 'a') + "\u00e9\u00e9"},
      {exited(1, long_text), "", std::string(500, 'e')},
      {exited(1, "refused tok-SECRET-1 twice: tok-SECRET-1"), "tok-SECRET-1", "refused [redacted] twice: [redacted]"},
      {exited(1, "header Authorization: Bearer abc.def rest"), "", "header Authorization: Bearer [redacted] rest"},
      // Redacted before the cut, so that no part of a token at the edge shows.
      {exited(1, std::string(495, 'a') + "tok-SECRET-1"), "tok-SECRET-1", std::string(495, 'a') + "[reda"},
  };
  for (const Row& row : rows) EXPECT_EQ(detail(row.run, row.secret), row.detail) << row.run.err;
}

TEST(ToolWords, MountWordsSortIntoStatesInOrder) {
  auto failed = [](std::string err) {
    drive::Run r;
    r.status.code = 1;
    r.err = std::move(err);
    return r;
  };
  drive::Run ok;
  ok.status.code = 0;
  // The exit status is looked at first: a tool that exits 0 has mounted the drive, whatever it
  // wrote to standard error.
  ok.err = "is disabled";
  struct Row {
    drive::Run run;
    OutcomeKind kind;
    std::string detail;
  };
  // Rows with two phrases fix which one wins: "is disabled" beats the version message, and
  // "Loading resource" beats "Final mount step". A missing file means a missing extension only
  // when the message names the extension's path; alone it is a plain failure.
  const std::vector<Row> rows = {
      {ok, OutcomeKind::success, ""},
      {failed("kest is disabled"), OutcomeKind::disabled, ""},
      {failed("is disabled; Loading resource: Program version wrong"), OutcomeKind::disabled, ""},
      {failed("Loading resource: Program version wrong"), OutcomeKind::update_required, ""},
      {failed("Loading resource: nope"), OutcomeKind::failed, "Loading resource: nope"},
      {failed("Loading resource: x; Final mount step ended with error"), OutcomeKind::failed,
       "Loading resource: x; Final mount step ended with error"},
      {failed("Final mount step ended with error"), OutcomeKind::unavailable, ""},
      {failed("No extension with fsShortName kest"), OutcomeKind::missing, ""},
      {failed("/Library/Filesystems/kest.fs/Contents: No such file or directory"), OutcomeKind::missing, ""},
      {failed("No such file or directory"), OutcomeKind::failed, "No such file or directory"},
      {failed(""), OutcomeKind::failed, "exit status: 1"},
  };
  for (const Row& row : rows) {
    const Outcome o = mount_outcome(row.run);
    EXPECT_EQ(o.kind, row.kind) << row.run.err;
    // Only `failed` carries words; the other states are expected to leave the detail empty.
    EXPECT_EQ(o.detail, row.detail) << row.run.err;
  }
}

// The random id differs in each run of the program, so a mount left by an earlier run cannot be
// taken for this one.
const std::string kUrl = "kest-drive://network/" + kest::encoding::Uuid::random().to_string();

// Only the mount program is replaced; the other tools stay as Tools::standard sets them, so the
// unmount commands built from this are the usual ones.
Tools standin_tools() {
  Tools tools = Tools::standard("/no/KestHost");
  tools.mount = KEST_FILE_SYSTEM_STANDIN;
  return tools;
}

// The mode is passed in the environment, which works because a tool run inherits the environment
// of this process.
TEST_F(ToolRuns, TheDriveFileSystemsWordsBecomeStates) {
  struct Row {
    const char* mode;
    OutcomeKind kind;
    std::string detail;
  };
  // The last row's tool is killed before it says anything, so its detail falls back to the signal.
  for (const Row& row : std::vector<Row>{{"refuse", OutcomeKind::update_required, ""},
                                         {"disabled", OutcomeKind::disabled, ""},
                                         {"final", OutcomeKind::unavailable, ""},
                                         {"loading", OutcomeKind::failed, "Loading resource: the drive is not configured"},
                                         {"die", OutcomeKind::failed, "signal: 9"}}) {
    ::setenv("KEST_STANDIN", row.mode, 1);
    auto done = runtime->block_on(mount(standin_tools(), kUrl, dir.path(), 60s));
    ASSERT_TRUE(done) << done.error().chain();
    const Outcome o = mount_outcome(*done);
    EXPECT_EQ(o.kind, row.kind) << row.mode;
    EXPECT_EQ(o.detail, row.detail) << row.mode;
  }
  ::unsetenv("KEST_STANDIN");
  Tools missing = standin_tools();
  missing.mount = dir.path() / "KestFileSystem";  // not there
  // A program that cannot start is an error from command_for, but mount() turns it into a finished
  // run with the words for a missing extension. The result therefore holds a value here, and
  // mount_outcome does the sorting.
  auto done = runtime->block_on(mount(missing, kUrl, dir.path(), 60s));
  ASSERT_TRUE(done);
  EXPECT_EQ(mount_outcome(*done).kind, OutcomeKind::missing);
}

TEST_F(ToolRuns, AMountThatHangsIsKilledAtTheDeadline) {
  auto clock = std::make_shared<kest::async::FakeClock>();
  auto fake = *kest::async::Runtime::create({.workers = 2, .clock = clock});
  ::setenv("KEST_STANDIN", "hang", 1);
  // The deadline is the caller's own 10 s, and the run sits on a second thread so that this one
  // can advance the clock.
  auto result = std::async(std::launch::async, [&] { return fake->block_on(mount(standin_tools(), kUrl, dir.path(), 10s)); });
  ASSERT_TRUE(clock->wait_for_sleepers(1, 30s));
  clock->advance(10s);
  auto done = result.get();
  ::unsetenv("KEST_STANDIN");
  // Only a failed start is turned into a run; a passed deadline stays an error, so callers can
  // tell a hang from a missing extension.
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), kDeadlineElapsed);
}

using testing::findmnt;

// Each test gets a folder and a URL of its own, since the fixture is built anew for every test.
struct RealMounts : Fixture {
  void SetUp() override {
    Fixture::SetUp();
    // A skip in SetUp keeps the test body from running, so machines without root or FUSE report
    // these tests as skipped and not as failed.
    if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "needs root and /dev/fuse";
    fs::create_directory(point);
  }
  void TearDown() override {
    // Runs even after a failed assertion. A drive still mounted has to go before the temporary
    // directory is removed, and the forced form works on a busy mount too.
    if (!findmnt(point).empty()) (void)std::system(("fusermount3 -u -z '" + point.string() + "' 2>/dev/null").c_str());
  }
  // Uses `dir` of the base class, which is constructed before the members of this one.
  fs::path point = dir.path() / "Design";
  std::string url = "kest-drive://network/" + kest::encoding::Uuid::random().to_string();
};

TEST_F(RealMounts, MountedThenUnmountedWithFusermount) {
  ::unsetenv("KEST_STANDIN");
  auto mounted = runtime->block_on(mount(standin_tools(), url, point, 60s));
  ASSERT_TRUE(mounted) << mounted.error().chain();
  ASSERT_EQ(mount_outcome(*mounted).kind, OutcomeKind::success) << detail(*mounted);
  // The type and the source are both compared, so another file system at the same folder would not
  // pass.
  EXPECT_EQ(findmnt(point), "fuse.kest " + url + "\n");
  auto unmounted = run(unmount_command(standin_tools(), point), std::nullopt);
  ASSERT_TRUE(unmounted);
  EXPECT_TRUE(unmounted->status.success()) << detail(*unmounted);
  EXPECT_EQ(findmnt(point), "");
}

TEST_F(RealMounts, ABusyMountRefusesTheUnmountAndTheForcedFormDetachesIt) {
  ::unsetenv("KEST_STANDIN");
  auto mounted = runtime->block_on(mount(standin_tools(), url, point, 60s));
  ASSERT_TRUE(mounted && mount_outcome(*mounted).kind == OutcomeKind::success);
  {
    // An open descriptor on the mounted folder keeps the mount busy. It stays open to the end of
    // the block, so the forced unmount meets the same busy mount that the plain one was refused.
    kest::files::Fd held(::open(point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(held);
    auto refused = run(unmount_command(standin_tools(), point), std::nullopt);
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->status.success());
    EXPECT_NE(detail(*refused).find("busy"), std::string::npos) << detail(*refused);
    // A refused unmount must leave the drive mounted as it was.
    EXPECT_EQ(findmnt(point), "fuse.kest " + url + "\n");
    auto forced = run(force_unmount_command(standin_tools(), point), std::nullopt);
    ASSERT_TRUE(forced);
    EXPECT_TRUE(forced->status.success()) << detail(*forced);
    // The mount leaves the table at once, although the descriptor is still open.
    EXPECT_EQ(findmnt(point), "");
  }
}

// The fake host tool finds its folder through KEST_FAKE_HOST. A script there is named after the
// host command without its dashes, and the calls it gets are listed in the file "calls".
struct HostRuns : Fixture {
  void SetUp() override {
    Fixture::SetUp();
    ::setenv("KEST_FAKE_HOST", dir.path().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("KEST_FAKE_HOST"); }
  // The temporary stream closes at the end of the statement, so the script is complete on disk
  // before a tool can read it.
  void script(const std::string& name, const std::string& body) { std::ofstream(dir.path() / name) << body; }
  Tools tools() const { return Tools::standard(KEST_FAKE_HOST_PROGRAM); }
};

TEST_F(HostRuns, FailuresNameTheCommandAndNeverShowTheToken) {
  const std::string token = "tok-9f8e7d";
  script("configure", "echo \"stored for $1\"; echo 'refused:' >&2; cat >&2; exit 3\n");
  script("trim", "echo 'trimmed but said nothing'; exit 4\n");
  script("inspect", "echo '{\"changes\":0}'; echo 'ignored' >&2; exit 0\n");
  const std::string id = "0B7E3C54-2F1A-4C9D-8E6F-123456789ABC";
  // The token appears once alone and once after "Bearer " with an x added. Replacing the secret
  // alone would leave "[redacted]x"; the expected text has no x, because the Bearer rule takes the
  // whole word up to the quote.
  const std::string input = "{\"token\":\"" + token + "\",\"header\":\"Bearer " + token + "x\"}";

  auto configured = runtime->block_on(host(tools(), {"--configure", id}, input, token));
  ASSERT_FALSE(configured);
  EXPECT_EQ(configured.error().chain(),
            "--configure failed: refused:\n{\"token\":\"[redacted]\",\"header\":\"Bearer [redacted]\"}");
  // This script speaks only on standard output, which a failure does not quote, so the message
  // falls back to the exit status.
  auto trimmed = runtime->block_on(host(tools(), {"--trim", id}, "", token));
  ASSERT_FALSE(trimmed);
  EXPECT_EQ(trimmed.error().chain(), "--trim failed: exit status: 4");
  // On success the words on standard error are dropped and standard output comes back unchanged,
  // its newline included.
  auto inspected = runtime->block_on(host(tools(), {"--inspect", id}, "", token));
  ASSERT_TRUE(inspected);
  EXPECT_EQ(*inspected, "{\"changes\":0}\n");
  auto unknown = runtime->block_on(host(tools(), {"--remove", id}, "", token));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().chain(), "--remove failed: fake-host: no script for --remove");
  // "--filesystem" comes before the caller's arguments in each call, and the command without a
  // script is listed as well, so it did reach the tool.
  EXPECT_EQ(read_file(dir.path() / "calls"), "--filesystem --configure " + id + "\n--filesystem --trim " + id +
                                                 "\n--filesystem --inspect " + id + "\n--filesystem --remove " + id +
                                                 "\n");
}

TEST_F(HostRuns, TheDriveRunsItsHostToolWithItsOwnTokenRedacted) {
  auto drive = Drive::open(dir.path() / "support", KEST_FAKE_HOST_PROGRAM, dir.path() / "Kest");
  ASSERT_TRUE(fs::create_directory(dir.path() / "support") || true);
  drive = Drive::open(dir.path() / "support", KEST_FAKE_HOST_PROGRAM, dir.path() / "Kest");
  ASSERT_TRUE(drive) << drive.error().chain();
  // No secret is passed to Drive::host below, so the redaction has to come from the drive's own
  // token.
  drive->token = "sign-in-7";
  // Copies its input to standard error, which puts the token into the failure's words.
  script("refresh", "cat >&2; exit 1\n");
  auto refreshed = runtime->block_on(drive->host({"--refresh", "V"}, "token sign-in-7 here"));
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().chain(), "--refresh failed: token [redacted] here");
}

// The real host tool stores a configuration given on its standard input.
TEST_F(ToolRuns, TheRealHostToolConfiguresAVolume) {
  const fs::path data = dir.path() / "data";
  fs::create_directory(data);
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  Tools tools = Tools::standard(KEST_HOST_PROGRAM);
  const std::string id = "0B7E3C54-2F1A-4C9D-8E6F-123456789ABC";
  const std::string configuration =
      "{\"api\":\"http://127.0.0.1:1\",\"bindings\":[{\"path\":\"/\",\"workspace\":\"ws\",\"repository\":\"r\","
      "\"access\":\"read-write\"}],\"token\":\"tok-real-1\",\"readOnly\":false,\"clientKey\":null,"
      "\"deleteGuard\":false}";
  auto stored = runtime->block_on(host(tools, {"--configure", id}, configuration, "tok-real-1"));
  EXPECT_TRUE(stored) << stored.error().chain();
  // The token is given as the api value, so a complaint that quotes the bad value would show it
  // unless it is redacted.
  auto refused = runtime->block_on(host(tools, {"--configure", id}, "{\"api\":\"tok-real-1\"}", "tok-real-1"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().chain().starts_with("--configure failed: ")) << refused.error().chain();
  EXPECT_EQ(refused.error().chain().find("tok-real-1"), std::string::npos);
  // The configuration is the one stored above, so only the id can be the reason for the refusal.
  auto bad_id = runtime->block_on(host(tools, {"--configure", "not-an-id"}, configuration, "tok-real-1"));
  ASSERT_FALSE(bad_id);
  EXPECT_TRUE(bad_id.error().chain().starts_with("--configure failed: ")) << bad_id.error().chain();
}

}  // namespace
}  // namespace ksd::drive
