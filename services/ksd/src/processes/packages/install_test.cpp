/*
 * Runs whole installs against a small channel built in a temporary folder, and checks what the
 * user reads and what stays on disk. A test publishes packages with `add`, writes a lock with
 * `store_lock`, and passes its name to `run`, which calls `install` with a grant for it. Packages
 * can also be published under the address of a local server, whose mode makes downloads fail,
 * stall or wait and whose counter shows how many were served. Some tests call `seal`,
 * `install_pinned` or the installer directly to act as a second party that shares the store and
 * its ".lock".
 */
#include "install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sys/time.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/files/atomic.h"
#include "base/files/file_lock.h"
#include "base/files/read.h"
#include "base/files/temporary_directory.h"
#include "channel.h"
#include "client.h"
#include "installer.h"
#include "lock.h"
#include "pinned.h"
#include "processes/journal.h"
#include "processes/profiles/prepare.h"
#include "seal.h"
#include "server.h"
#include "store.h"

namespace ksd::processes::packages {
namespace {

namespace fs = std::filesystem;
using conda_channel::File;
using conda_channel::Package;
using conda_channel::Server;
using kest::json::Json;
using namespace std::chrono_literals;

// Each test gets its own store, channel, server and journal. The journal has just the two tables
// collection reads, and both are empty, so no environment counts as used by a command unless a
// test adds one.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv(kStoreVariable);
    ::mkdir(state().c_str(), 0700);
    ::mkdir(store(state()).c_str(), 0700);
    auto channel = conda_channel::Channel::create(dir_.path() / "forge", "linux-64");
    ASSERT_TRUE(channel);
    channel_ = std::make_unique<conda_channel::Channel>(std::move(*channel));
    // The server hands out the channel's own folder, so a package added later is reachable both by
    // the channel's URL and through the server.
    server_ = std::move(*Server::start(channel_->root()));
    journal_ = std::make_unique<kest::sqlite::Connection>(*kest::sqlite::Connection::open(dir_.path() / "journal.db"));
    // The journal tables collection reads.
    ASSERT_TRUE(journal_->exec("CREATE TABLE operations(id TEXT PRIMARY KEY, snapshot TEXT);"
                               "CREATE TABLE operation_profiles(operation_id TEXT PRIMARY KEY, profile TEXT);"));
  }

  fs::path state() const { return dir_.path() / "state"; }

  // Publishes the package and builds its record from the channel's own entry, so size and SHA-256
  // match the real file. With `http` the record points at the server, which is needed wherever a
  // test counts downloads or disturbs them; otherwise the server's mode has no effect on it.
  kest_conda::Record add(const Package& p, bool http = false) {
    auto fn = channel_->add(p);
    EXPECT_TRUE(fn) << fn.error().chain();
    auto r = kest_conda::Record::from_repodata(channel_->entry(p.subdir + "/" + *fn), *fn,
                                               http ? server_->url() : channel_->url(), p.subdir);
    EXPECT_TRUE(r) << r.error().chain();
    return *r;
  }

  // Stores the lock as an approval would; returns its name.
  std::string store_lock(const Lock& lock) {
    // The name is derived from the bytes, so equal locks share one name and one environment, and
    // the file has to hold exactly the bytes that were named.
    std::string bytes = *lock_bytes(lock);
    std::string name = lock_name(bytes);
    fs::create_directories(store(state()) / "locks");
    EXPECT_TRUE(kest::files::atomic_write(*lock_file(state(), name), bytes, 0600));
    return name;
  }

  // Each call opens its log by name. Tests that run more than once pass different names to keep
  // the texts apart. The lock is polled every 100 ms and a running install watched every 200 ms.
  kest::Result<InstallOutcome> run(const std::string& lock, const std::string& log_name = "out.log",
                                   StopCheck stop = [] { return false; }) {
    auto log = TRY(logs::Log::open(dir_.path() / log_name, 4096));
    profiles::PackagesGrant grant = profiles::prepare(state(), lock);
    return install(state(), *journal_, grant, log, stop, {100ms, 200ms, {1s, 5s}});
  }
  // A log that does not exist yet reads as empty. The loops that wait for another thread's first
  // line depend on this.
  std::string output(const std::string& name = "out.log") {
    return kest::files::read_bounded(dir_.path() / name, 1 << 20).value_or("");
  }
  // Folds the outcomes into one word for comparison: a Halt gives its reason, and an error gives
  // its whole chain, so a failed expectation prints the cause.
  std::string reason(const kest::Result<InstallOutcome>& outcome) {
    if (!outcome) return "error: " + outcome.error().chain();
    if (auto* h = std::get_if<Halt>(&*outcome)) return h->reason;
    return std::holds_alternative<Stopped>(*outcome) ? "stopped" : "launch";
  }

  // Declared before the members that keep files open inside it, so it is destroyed after them.
  kest::files::TemporaryDirectory dir_ = *kest::files::TemporaryDirectory::create("install-", fs::current_path());
  std::unique_ptr<conda_channel::Channel> channel_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<kest::sqlite::Connection> journal_;
};

TEST_F(InstallTest, InstallsSealsAndThenLaunchesAtOnce) {
  auto tool = add(Package{.name = "tool", .version = "1.0", .subdir = "linux-64",
                          .files = {{"bin/tool", "#!/bin/sh\necho tool\n", true}}});
  auto data = add(Package{.name = "data", .version = "2", .files = {{"share/data.txt", "d\n"}},
                          .format = conda_channel::Format::TarBz2});
  // The log names packages in the order of the lock, so "data" comes before "tool" below.
  std::string lock = store_lock(CondaLock{{data, tool}});
  auto outcome = run(lock);
  ASSERT_EQ(reason(outcome), "launch");
  // The log states the sum of the listed download sizes, in millions of bytes with one decimal.
  uint64_t bytes = data.json()["size"].get<uint64_t>() + tool.json()["size"].get<uint64_t>();
  char size[32];
  std::snprintf(size, sizeof size, "%.1f MB", static_cast<double>(bytes) / 1e6);
  EXPECT_EQ(output(), std::string("Installing 2 packages from conda-forge (") + size +
                          ") for this command: data 2, tool 1.0\nVerifying the packages\nInstalled\n");
  fs::path env = *environment(state(), lock);
  struct stat st {};
  ASSERT_EQ(::stat((env / "bin/tool").c_str(), &st), 0);
  // The package brought an executable file; after sealing nobody has write permission on it, the
  // owner included.
  EXPECT_EQ(st.st_mode & 07777, 0555u);
  // The list is empty because the environment has neither an ffmpeg nor an ffprobe to probe.
  EXPECT_EQ(kest::files::read_bounded(*manifest(state(), lock), 4096).value_or(""),
            "{\"lock\":\"" + lock + "\",\"executables\":[]}");

  // Ready: no line, and the install lock is never opened.
  fs::remove(store(state()) / ".lock");
  // Opening the install lock would create the file again. Its absence afterwards proves that the
  // ready environment was answered before that step.
  auto again = run(lock, "again.log");
  EXPECT_EQ(reason(again), "launch");
  EXPECT_EQ(output("again.log"), "");
  EXPECT_FALSE(fs::exists(store(state()) / ".lock"));
}

// After an install the store is collected: the folder a crashed install left goes. A
// collection that fails is only a line in the process's log; the command still launches.
TEST_F(InstallTest, CollectionFollowsAnInstallAndItsFailureIsNotTheCommands) {
  auto tool = add(Package{.name = "tool", .version = "1", .files = {{"bin/tool", "x", true}}});
  auto other = add(Package{.name = "other", .version = "1", .files = {{"bin/other", "x", true}}});
  // A bare folder with no manifest and no lock naming it, as an interrupted install would leave.
  fs::path crashed = store(state()) / "envs" / "0123456789abcdef";
  fs::create_directories(crashed / "bin");
  ASSERT_EQ(reason(run(store_lock(CondaLock{{tool}}))), "launch");
  EXPECT_FALSE(fs::exists(crashed));

  // Without this table, collection's query fails while the install itself has nothing to do with
  // it.
  ASSERT_TRUE(journal_->exec("DROP TABLE operation_profiles;"));
  testing::internal::CaptureStderr();
  auto outcome = run(store_lock(CondaLock{{other}}), "other.log");
  std::string stderr_text = testing::internal::GetCapturedStderr();
  EXPECT_EQ(reason(outcome), "launch");
  // The command's log ends as for any successful install; the cleanup failure goes to stderr
  // alone.
  EXPECT_TRUE(output("other.log").ends_with("Verifying the packages\nInstalled\n")) << output("other.log");
  EXPECT_NE(stderr_text.find("Package cleanup failed: "), std::string::npos) << stderr_text;
  EXPECT_NE(stderr_text.find("no such table: operation_profiles"), std::string::npos) << stderr_text;
}

// After an install, collection runs against the process manager's journal: a folder
// that a crashed install left goes, an environment a running command uses stays. A
// collection that fails (here a journal without tables) still lets the command launch.
TEST_F(InstallTest, CollectionFollowsEveryInstallAndNeverFailsIt) {
  // Opened through the process manager's own function, so collection runs against the real tables
  // instead of the two made in SetUp.
  auto journal = processes::open_journal(processes::Layout{dir_.path() / "processes"}, true);
  ASSERT_TRUE(journal) << journal.error().chain();
  fs::create_directories(store(state()) / "envs/0123456789abcdef/bin");
  auto old = add(Package{.name = "old", .version = "1", .files = {{"share/old.txt", "o\n"}}});
  std::string busy = store_lock(CondaLock{{old}});
  ASSERT_EQ(reason(run(busy)), "launch");
  // This ties the environment to a command: an operation in the phase "running", and a profile
  // stored under the same id whose grant names the lock.
  profiles::Profile profile;
  profile.packages = profiles::prepare(state(), busy);
  ASSERT_TRUE(journal->exec(
      "INSERT INTO operations(id, command, snapshot, lease_id, read_only, prepared_unix_ms) "
      "VALUES('op', '{}', '{\"phase\":\"running\"}', 'lease', 0, 0)"));
  auto insert = journal->prepare("INSERT INTO operation_profiles(operation_id, profile) VALUES('op', ?1)");
  ASSERT_TRUE(insert->bind(1, *profiles::serialize(profile)));
  ASSERT_TRUE(insert->run());

  auto tool = add(Package{.name = "tool", .version = "1", .files = {{"share/tool.txt", "t\n"}}});
  std::string lock = store_lock(CondaLock{{tool}});
  auto log = logs::Log::open(dir_.path() / "collected.log", 4096);
  ASSERT_TRUE(log);
  InstallSettings settings{100ms, 200ms, {1s, 5s}};
  settings.collect.budget = 0;  // nothing fits: only what is spared stays
  StopCheck never = [] { return false; };
  // Called directly because `run` would use the fixture's journal and the default collection
  // limits.
  auto outcome = install(state(), *journal, profiles::prepare(state(), lock), *log, never, settings);
  ASSERT_TRUE(outcome) << outcome.error().chain();
  EXPECT_TRUE(std::holds_alternative<Launch>(*outcome));
  EXPECT_TRUE(output("collected.log").ends_with("Installed\n"));
  EXPECT_FALSE(fs::exists(store(state()) / "envs/0123456789abcdef"));
  // With a budget of zero, two different reasons spare these two: `busy` belongs to a running
  // operation, and `lock` is the one this install was made for.
  EXPECT_TRUE(fs::exists(*environment(state(), busy)));
  EXPECT_TRUE(fs::exists(*environment(state(), lock)));
  // The unpacked packages of both kept environments stay in the cache.
  EXPECT_TRUE(fs::exists(store(state()) / "cache" / old.label()));
  EXPECT_TRUE(fs::exists(store(state()) / "cache" / tool.label()));
}

TEST_F(InstallTest, EachRefusalHasItsLineAndLeavesNoEnvironment) {
  // Seen from "lib", the first ".." reaches the environment itself, so three of them lead two
  // levels above it.
  auto escaping = add(Package{.name = "sly", .version = "1", .files = {{"lib/out", "../../../elsewhere", false, true}}});
  auto tool = add(Package{.name = "tool", .version = "1", .files = {{"bin/tool", "x", true}}});
  // Only the digest differs from the published record. The download itself works, and the
  // comparison afterwards refuses it.
  Json changed = tool.json();
  changed["sha256"] = std::string(64, '0');
  auto tampered = *kest_conda::Record::from_json(changed);
  // 2^62 times 4 is 2^64, one more than 64 bits hold. The product stays at the maximum,
  // 18446744073709551615 bytes, which prints as 18446744073709.6 MB. Had it wrapped to 0, only the
  // spare 1 GiB would be required and the install would go ahead.
  Json huge = tool.json();
  huge["size"] = uint64_t{1} << 62;  // four times this passes 64 bits
  auto enormous = *kest_conda::Record::from_json(huge);
  struct Case {
    std::string lock;
    const char* reason;
    std::string line;
  };
  // The first name was never stored, which makes it a missing lock. The others are stored while
  // this table is built.
  const Case cases[] = {
      {std::string(64, 'c'), "package_lock_missing",
       "This computer no longer has the package lock this command names; check the packages again.\n"},
      {store_lock(CondaLock{{tampered}}), "package_digest_mismatch",
       "Could not install packages: a download did not match the SHA-256 conda-forge lists for it\n"},
      {store_lock(CondaLock{{escaping}}), "package_install_failed",
       "Could not install packages: PACKAGE_LINK_ESCAPES\n"},
      {store_lock(CondaLock{{enormous}}), "package_disk_full",
       "Could not install packages: they need 18446744073709.6 MB free on this computer's disk\n"},
  };
  // The cases above point at the channel's own URL, so a refusing server affects just the record
  // added next.
  server_->set_mode(Server::Mode::refuse);
  auto unreachable = add(Package{.name = "far", .version = "1", .files = {{"bin/far", "x", true}}}, true);
  const Case offline{store_lock(CondaLock{{unreachable}}), "package_offline",
                     "Could not install packages: conda-forge could not be reached\n"};
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.push_back(offline);
  for (const Case& c : all) {
    SCOPED_TRACE(c.reason);
    std::string log = std::string(c.reason) + ".log";
    auto outcome = run(c.lock, log);
    EXPECT_EQ(reason(outcome), c.reason);
    std::string text = output(log);
    // Compares the end only, since the refusals that come during the install follow an
    // "Installing" line, while a missing lock and a full disk are reported before it.
    EXPECT_TRUE(text.ends_with(c.line)) << text;
    // The environment must be gone even where the installer had already begun to write it; a later
    // attempt then starts from nothing.
    EXPECT_FALSE(fs::exists(*environment(state(), c.lock)));
    EXPECT_FALSE(fs::exists(*manifest(state(), c.lock)));
  }
}

// An environment's ffmpeg and ffprobe are started in the jail once; the manifest lists
// them, and one that does not start fails the install.
TEST_F(InstallTest, SealingProbesFfmpegAndFfprobeInTheJail) {
  auto good = add(Package{.name = "ffmpeg", .version = "7.1", .build = "lgpl_0",
                          .files = {{"bin/ffmpeg", "#!/bin/sh\necho ffmpeg version 7.1\n", true},
                                    {"bin/ffprobe", "#!/bin/sh\necho ffprobe version 7.1\n", true}}});
  std::string lock = store_lock(CondaLock{{good}});
  auto outcome = run(lock);
  ASSERT_EQ(reason(outcome), "launch") << output();
  fs::path env = *environment(state(), lock);
  // Builds the manifest entry expected for one program: its path within the environment, its size
  // in bytes and its modification time in seconds.
  auto listed = [&](const char* p) {
    struct stat st {};
    ::stat((env / p).c_str(), &st);
    return "[\"" + std::string(p) + "\"," + std::to_string(st.st_size) + "," + std::to_string(st.st_mtim.tv_sec) + "]";
  };
  EXPECT_EQ(kest::files::read_bounded(*manifest(state(), lock), 4096).value_or(""),
            "{\"lock\":\"" + lock + "\",\"executables\":[" + listed("bin/ffmpeg") + "," + listed("bin/ffprobe") + "]}");

  // A ready environment records each use in its manifest's time, unless its ffprobe got
  // the quarantine mark since.
  fs::path m = *manifest(state(), lock);
  // A time far in the past makes a recorded use visible, as the manifest's time then jumps to the
  // present.
  timeval old[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  ::utimes(m.c_str(), old);
  EXPECT_EQ(reason(run(lock, "used.log")), "launch");
  struct stat st {};
  ::stat(m.c_str(), &st);
  EXPECT_GT(st.st_mtim.tv_sec, 1'000'000'000);
  ::utimes(m.c_str(), old);
  std::string py = "python3 -c \"import os; os.setxattr('" + (env / "bin/ffprobe").string() +
                   "', 'user.xdg.origin.url', b'https://example.org/')\"";
  ASSERT_EQ(std::system(py.c_str()), 0);
  // The environment is still complete and sealed, so the refusal comes from the check made at each
  // use, not from an install.
  EXPECT_EQ(reason(run(lock, "quarantined.log")), "package_quarantined");
  EXPECT_EQ(output("quarantined.log"),
            "Could not use the packages: bin/ffprobe is quarantined, so something other than ksd changed it\n");
  ::stat(m.c_str(), &st);
  // A refused use is not recorded: the manifest keeps the old time.
  EXPECT_EQ(st.st_mtim.tv_sec, 1'000'000'000);

  // Its files install without trouble, but the program exits with 1. The failure therefore comes
  // in sealing, after the "Verifying the packages" line, and the finished environment has to be
  // removed again.
  auto bad = add(Package{.name = "ffmpeg", .version = "7.2", .build = "lgpl_0",
                         .files = {{"bin/ffmpeg", "#!/bin/sh\nexit 1\n", true}}});
  std::string refused = store_lock(CondaLock{{bad}});
  auto failed = run(refused, "bad.log");
  EXPECT_EQ(reason(failed), "package_probe_failed");
  EXPECT_TRUE(output("bad.log").ends_with("Verifying the packages\nCould not install packages: a package did not start in the command jail\n"))
      << output("bad.log");
  EXPECT_FALSE(fs::exists(*environment(state(), refused)));
}

TEST_F(InstallTest, HostLocksAreOnlyCheckedAgainstTheirRecordedPrograms) {
  // The check resolves the tool's folder and compares the resulting path with the recorded one. A
  // path with a link in it would be reported as changed although nothing had moved.
  fs::path bin = fs::canonical(dir_.path()) / "host-bin";
  fs::create_directories(bin);
  for (const char* p : {"ffmpeg", "ffprobe"}) {
    std::ofstream(bin / p) << "#!/bin/sh\n";
    ::chmod((bin / p).c_str(), 0755);
  }
  // Records the program exactly as it is on disk now, in the fields the check compares: path, size
  // and modification time.
  auto recorded = [&](const char* name) {
    struct stat st {};
    ::stat((bin / name).c_str(), &st);
    return Executable{bin / name, static_cast<uint64_t>(st.st_size), st.st_mtim.tv_sec};
  };
  HostTool ffmpeg{"ffmpeg", "7.0", bin, {recorded("ffmpeg"), recorded("ffprobe")}, {bin}};
  // A tool without recorded programs has nothing to compare and is passed over.
  HostTool empty{"ffmpeg", std::nullopt, bin, {}, {bin}};
  // Programs are expected for the package "ffmpeg" alone. One recorded against none expected is a
  // mismatch, and the log names the first recorded program.
  HostTool other{"imagemagick", "7", bin, {recorded("ffmpeg")}, {bin}};
  HostTool grown = ffmpeg;
  // The record now claims one byte more than the file has. In the last case the first tool passes,
  // then `grown` passes for ffmpeg and fails at ffprobe, which is the path the log names.
  grown.executables[1].bytes += 1;
  struct Case {
    std::vector<HostTool> tools;
    const char* reason;
    std::string line;
  };
  const Case cases[] = {
      {{ffmpeg}, "launch", ""},
      {{empty}, "launch", ""},
      {{other}, "package_host_changed", (bin / "ffmpeg").string() + " changed since ksd checked it; check the packages again\n"},
      {{ffmpeg, grown}, "package_host_changed", (bin / "ffprobe").string() + " changed since ksd checked it; check the packages again\n"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(i);
    std::string log = "host" + std::to_string(i++) + ".log";
    auto outcome = run(store_lock(HostLock{c.tools}), log);
    EXPECT_EQ(reason(outcome), c.reason);
    EXPECT_EQ(output(log), c.line);
  }
  // A Host lock is answered before the store's folders are made, so not even "envs" appears.
  EXPECT_FALSE(fs::exists(store(state()) / "envs"));
}

// Two commands on one new lock: while the first holds the install lock and installs,
// the second waits, then finds the environment ready; one download.
TEST_F(InstallTest, ASecondCommandWaitsAndInstallsNothing) {
  auto tool = add(Package{.name = "tool", .version = "1", .files = {{"bin/tool", "x", true}}}, true);
  std::string lock = store_lock(CondaLock{{tool}});
  // The test itself plays the first command. `install` opens the lock file on its own, so the lock
  // held here keeps it out although both are in one process.
  auto held = *kest::files::FileLock::try_acquire(store(state()) / ".lock");
  ASSERT_TRUE(held);
  // Starts as an error so that a thread that never assigned it cannot pass for a success; it is
  // read only after the join.
  kest::Result<InstallOutcome> second = kest::fail("not run");
  std::thread b([&] { second = run(lock, "second.log"); });
  // Waits up to 4 seconds for the second command's first line. By then it has found no ready
  // environment and is waiting for the lock, which is the situation to be tested.
  for (int i = 0; i < 200 && output("second.log").empty(); ++i) std::this_thread::sleep_for(20ms);
  // The first command's install, under the lock.
  kest_conda::InstallOptions options;
  options.cache = store(state()) / "cache";
  options.download = client([] { return false; });
  ASSERT_TRUE(kest_conda::install({tool}, *environment(state(), lock), options));
  auto log = *logs::Log::open(dir_.path() / "first.log", 4096);
  // Sealing completes the environment and must come before the lock is released. Otherwise the
  // second command would find it not ready, delete it as a leftover and install it again.
  ASSERT_TRUE(seal(state(), {lock, {}, {}, false}, log, [] { return false; }));
  held.reset();
  b.join();
  EXPECT_EQ(reason(second), "launch");
  // No "Installing" line: once it had the lock, the second command looked again and found the
  // environment ready.
  EXPECT_EQ(output("second.log"), "Waiting for another command to finish installing packages\n");
  EXPECT_EQ(server_->full_answers(), 1);
}

TEST_F(InstallTest, ACancelDuringAStalledDownloadRemovesTheEnvironment) {
  auto tool = add(Package{.name = "tool", .version = "1", .files = {{"bin/tool", "x", true}}}, true);
  std::string lock = store_lock(CondaLock{{tool}});
  server_->set_mode(Server::Mode::stall);
  auto since = std::chrono::steady_clock::now();
  // The stop comes after 1.3 seconds, late enough for one progress line, which appears about once
  // a second.
  auto outcome = run(lock, "out.log", [&] { return std::chrono::steady_clock::now() - since > 1300ms; });
  EXPECT_EQ(reason(outcome), "stopped");
  // About once a second while it runs, the progress.
  EXPECT_NE(output().find("tool 1\nDownloaded 0.0 MB; installed 0 of 1 packages\n"), std::string::npos) << output();
  EXPECT_FALSE(fs::exists(*environment(state(), lock)));
  // The interrupted download leaves nothing behind in the cache either.
  EXPECT_TRUE(fs::is_empty(store(state()) / "cache"));
  // A cancel while waiting for the install lock ends the wait.
  auto held = *kest::files::FileLock::try_acquire(store(state()) / ".lock");
  ASSERT_TRUE(held);
  // The stop check is true from the start, but the waiting line is written before it is first
  // asked, so the log still holds that line.
  auto waited = run(lock, "wait.log", [] { return true; });
  EXPECT_EQ(reason(waited), "stopped");
  EXPECT_EQ(output("wait.log"), "Waiting for another command to finish installing packages\n");
}

// The pinned installation (the toolbox's uv): the records as they are, into a new prefix,
// sharing the package cache with command installs.
TEST_F(InstallTest, PinnedRecordsShareTheCacheWithCommandInstalls) {
  auto tool = add(Package{.name = "tool", .version = "1", .subdir = "linux-64",
                          .files = {{"bin/tool", "#!/bin/sh\necho tool\n", true}, {"bin/alias", "tool", false, true}}},
                  true);
  // Fills the shared cache first, with one download that the counts below build on.
  ASSERT_EQ(reason(run(store_lock(CondaLock{{tool}}))), "launch");
  EXPECT_EQ(server_->full_answers(), 1);
  fs::path prefix = dir_.path() / "uv";
  ASSERT_TRUE(install_pinned(state(), prefix, {tool}, {}));
  EXPECT_EQ(server_->full_answers(), 1);  // the command's download serves it
  EXPECT_EQ(kest::files::read_bounded(prefix / "bin/tool", 4096).value_or(""), "#!/bin/sh\necho tool\n");
  // The link is kept as the package has it, relative to its own folder.
  EXPECT_EQ(fs::read_symlink(prefix / "bin/alias"), "tool");
  // The prefix is made here: an existing one is an error.
  EXPECT_FALSE(install_pinned(state(), prefix, {tool}, {}));
  // A second new prefix is also filled from the cache, so the count stays at one.
  ASSERT_TRUE(install_pinned(state(), dir_.path() / "uv2", {tool}, {}));
  EXPECT_EQ(server_->full_answers(), 1);
}

// Nothing is downloaded unchecked: one record without its SHA-256 refuses the whole set
// before any request; a wrong SHA-256 refuses the download and installs nothing.
TEST_F(InstallTest, PinnedRecordsAreCheckedBeforeAndAfterTheDownload) {
  auto tool = add(Package{.name = "tool", .version = "1", .files = {{"bin/tool", "x", true}}}, true);
  auto data = add(Package{.name = "data", .version = "2", .files = {{"share/d", "d"}}}, true);
  Json unpinned = data.json();
  unpinned.erase("sha256");
  // A record without a digest can still be read; refusing it is left to `install_pinned`.
  auto bare = kest_conda::Record::from_json(unpinned);
  ASSERT_TRUE(bare) << bare.error().chain();
  fs::path prefix = dir_.path() / "uv";
  // The good record comes first on purpose: if records were checked one at a time while
  // installing, `tool` would already have been requested before the other was refused.
  auto refused = install_pinned(state(), prefix, {tool, *bare}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), kNotPinned);
  EXPECT_EQ(refused.error().chain(), "the package data-2-0 names no SHA-256, so it cannot be checked");
  EXPECT_EQ(server_->full_answers(), 0);
  EXPECT_FALSE(fs::exists(prefix));
  // The refusal comes so early that the cache folder has not been created.
  EXPECT_FALSE(fs::exists(store(state()) / "cache"));

  Json wrong = tool.json();
  wrong["sha256"] = std::string(64, 'a');
  auto mismatched = install_pinned(state(), prefix, {*kest_conda::Record::from_json(wrong)}, {});
  ASSERT_FALSE(mismatched);
  EXPECT_NE(mismatched.error().chain().find("hash mismatch for tool-1-0.conda"), std::string::npos)
      << mismatched.error().chain();
  // One complete answer: the file was fetched in full, since the digest can only be compared once
  // all bytes are there.
  EXPECT_EQ(server_->full_answers(), 1);
  EXPECT_FALSE(fs::exists(prefix));
  // The mismatched file is not kept, so no later install can pick it up from the cache.
  EXPECT_TRUE(fs::is_empty(store(state()) / "cache"));
}

// Collection removes cache entries under the store's ".lock": a command install (which
// collects after installing) waits while a pinned installation is under way.
TEST_F(InstallTest, PinnedInstallationHoldsTheStoreLockThroughout) {
  auto tool = add(Package{.name = "tool", .version = "1", .files = {{"bin/tool", "x", true}}}, true);
  auto other = add(Package{.name = "other", .version = "1", .files = {{"bin/other", "x", true}}}, true);
  std::string lock = store_lock(CondaLock{{other}});
  // Keeps the pinned installation in the middle of its download, and so inside the lock, until the
  // mode is changed below.
  server_->set_mode(Server::Mode::hold);
  kest::Result<> pinned = kest::fail("not run");
  std::thread a([&] { pinned = install_pinned(state(), dir_.path() / "uv", {tool}, {}); });
  // Once the pinned installation holds the lock, a command install starts.
  auto held = [&] {
    // A result without a lock in it means that somebody else has it. If the attempt does succeed,
    // the lock is released again when `probe` goes out of scope.
    auto probe = kest::files::FileLock::try_acquire(store(state()) / ".lock");
    return probe && !*probe;
  };
  // Waits up to 5 seconds. Starting the command earlier could let it take the lock first and
  // reverse the roles.
  for (int i = 0; i < 500 && !held(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(held());
  kest::Result<InstallOutcome> command = kest::fail("not run");
  std::thread b([&] { command = run(lock, "command.log"); });
  for (int i = 0; i < 500 && output("command.log").empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(output("command.log"), "Waiting for another command to finish installing packages\n");
  // The command may not begin its environment while it waits.
  EXPECT_FALSE(fs::exists(*environment(state(), lock)));
  // Must come before the joins: the first thread waits for this answer, and the second waits for
  // the first one's lock.
  server_->set_mode(Server::Mode::serve);
  a.join();
  b.join();
  EXPECT_TRUE(pinned) << pinned.error().chain();
  // The waiting command gets the lock once the pinned installation ends, and then installs as
  // usual.
  EXPECT_EQ(reason(command), "launch");
  EXPECT_TRUE(fs::exists(dir_.path() / "uv/bin/tool"));
}

}  // namespace
}  // namespace ksd::processes::packages
