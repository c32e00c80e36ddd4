// The real `ksd --managed` against the stateful fake gateway: a signed local release goes
// through verification, the drain, the switch and the candidate's confirmation; a restart
// request ends the supervisor for the service manager once the executable is replaced;
// under `ksd --desktop` a restart ejects the drive first.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/files/fd.h"
#include "base/files/temporary_directory.h"
#include "base/json/json.h"
#include "base/process/child.h"
#include "daemon_update/release.h"
#include "daemon_update/store.h"
#include "drive/drive.h"
#include "fake_gateway.h"
#include "release_server.h"
#include "release_tool.h"
#include "stateful.h"
#include "harness.h"

namespace {

using kest::testing::slurp;

using namespace std::chrono_literals;
using fake_gateway::FakeGateway;
using fake_gateway::StatefulGateway;
using fake_gateway::Step;
namespace fs = std::filesystem;
namespace tool = kest::release_tool;
using Clock = std::chrono::steady_clock;

// Both values are spliced unescaped into the config.json that the tests write, so they must stay
// free of quotes and backslashes.
constexpr const char* kNode = "6f1c2b9e-4d3a-4c5b-9e8f-0a1b2c3d4e5f";
constexpr const char* kToken = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

// Members are destroyed in reverse order, so the fake server goes first and the state that
// supplies its responder outlives it.
struct Gateway {
  Gateway() {
    auto started = FakeGateway::start();
    EXPECT_TRUE(started) << started.error().chain();
    fake = std::move(*started);
    // The script waits for one message and then stays silent, so the Connect stream remains open
    // while the responder answers from the state.
    fake->script("Connect", {{Step::await_messages(1), Step::silence()}});
    fake->respond("Connect", state.responder());
  }
  StatefulGateway state;
  std::unique_ptr<FakeGateway> fake;
};

// A state directory, a copy of ksd to run (so that the test may replace it) and a signing key.
class Managed {
 public:
  // Everything the supervisor reads is laid out here before it starts: the state directory, the
  // config, the program copy and the trust record. The order matters for the last of these,
  // because keygen has to produce trust.json under keys before it can be copied into the updates
  // directory.
  explicit Managed(const std::string& url) {
    state_ = dir_.path() / "state";
    fs::create_directories(state_);
    ::chmod(state_.c_str(), 0700);
    config_ = dir_.path() / "config.json";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its mode is narrowed and before a supervisor can read it.
    std::ofstream(config_) << R"({"node_id":")" << kNode << R"(","gateway_url":")" << url
                           << R"(","bootstrap_token":")" << kToken << "\"}";
    ::chmod(config_.c_str(), 0600);
    program_ = dir_.path() / "bin" / "ksd";
    fs::create_directories(program_.parent_path());
    fs::copy_file(KSD_BINARY, program_);
    fs::create_directories(dir_.path() / "keys");
    key_.emplace(*tool::keygen(dir_.path() / "keys"));
    fs::create_directories(updates());
    ::chmod(updates().c_str(), 0700);
    fs::copy_file(dir_.path() / "keys" / "trust.json", updates() / "trust.json");
  }
  // Stops the supervisor while its directory still exists: this body runs before the members are
  // destroyed, and dir_, being declared first, goes last. Both results are dropped because a test
  // may already have seen the supervisor end.
  ~Managed() {
    if (child_) {
      (void)child_->signal(SIGTERM);
      (void)child_->wait_for(10s);
    }
  }
  fs::path updates() const { return state_ / "updates"; }
  const fs::path& dir() const { return dir_.path(); }

  // With a CA file, the supervisor runs in a private mount namespace where that file
  // stands in for the system's trust roots.
  kest::Result<kest::process::Child> spawn(const std::string& err_name, const fs::path& ca = {}) {
    // The command holds only raw descriptor numbers, so these two owners have to stay in scope
    // until the spawn call has returned.
    kest::files::Fd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    // O_TRUNC empties an earlier log of the same name. That is why a second supervisor gets its
    // own err_name instead of wiping the log of the one still running.
    kest::files::Fd err(::open((dir_.path() / err_name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    kest::process::Command command;
    command.program = program_.string();
    command.args = {"--managed", "--config", config_.string(), "--state-dir", state_.string()};
    // In the shell call, "sh" becomes $0 and the CA file $1. After the bind mount, shift drops the
    // CA file, so "$@" is the program with its arguments. The final exec replaces the shell, so
    // signals and the exit code belong to the supervisor itself. Mounting needs root, which the
    // calling test checks first.
    if (!ca.empty()) {
      command.program = "/usr/bin/unshare";
      command.args = {"--mount", "--propagation", "private", "/bin/sh", "-c",
                      "mount --bind \"$1\" /etc/ssl/certs/ca-certificates.crt && shift && exec \"$@\"", "sh",
                      ca.string(), program_.string(), "--managed", "--config", config_.string(), "--state-dir",
                      state_.string()};
    }
    command.env = kest::testing::environment();
    command.fds = {{0, null.get()}, {1, err.get()}, {2, err.get()}};
    return kest::process::spawn(command);
  }
  // A failed ASSERT returns from this function only, and child_ then stays empty while the calling
  // test carries on.
  void start(const fs::path& ca = {}) {
    auto child = spawn("err", ca);
    ASSERT_TRUE(child) << child.error().chain();
    child_.emplace(std::move(*child));
  }
  std::string err() const { return slurp(dir_.path() / "err"); }
  // Valid only after start() has succeeded, since it dereferences the optional without a check.
  kest::process::Child& child() { return *child_; }

  // Gives an empty string when status.json does not parse or has no state yet; states_until treats
  // that as nothing to record rather than as a state.
  std::string state() const {
    auto json = kest::json::parse(slurp(updates() / "status.json"));
    return json && json->contains("state") ? (*json)["state"].get<std::string>() : "";
  }
  // Every state status.json shows until `last` (at most `limit`).
  std::vector<std::string> states_until(const std::string& last, std::chrono::milliseconds limit) const {
    // The list begins with whatever the file shows at the first poll, so a later call usually
    // opens with the final state of the call before. On timeout the states seen so far are
    // returned, which is why callers check back() instead of relying on the return alone.
    std::vector<std::string> seen;
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      const auto now = state();
      // Only changes are recorded: polls of "", "starting", "starting", "running" give {starting,
      // running}. A state that comes back after another one is recorded again. One that lasts less
      // than the 5 ms between polls can be missed.
      if (!now.empty() && (seen.empty() || seen.back() != now)) seen.push_back(now);
      if (now == last) break;
      std::this_thread::sleep_for(5ms);
    }
    return seen;
  }

  // Names the feed in the trust record.
  void set_feed(const std::string& url) {
    // copy_file without options fails when the target exists, so the record written by the
    // constructor has to go first.
    fs::remove(updates() / "trust.json");
    // This replaces the signing key together with the trust record, so a release meant for this
    // record must be signed after the call, not before it.
    key_.emplace(*tool::keygen(dir_.path() / "keys", url));
    fs::copy_file(dir_.path() / "keys" / "trust.json", updates() / "trust.json");
  }
  kest::crypto::Ed25519KeyPair& key() { return *key_; }
  // A signed release of the built programs; returns the manifest path.
  fs::path release(const std::string& name, uint64_t sequence) {
    // The folder and the manifest share the name: "one" gives the folder one and, beside it,
    // one.json. Callers pass the folder on as the artifact.
    const auto folder = dir_.path() / name;
    EXPECT_TRUE(tool::release_folder(std::getenv("KEST_BINARY_DIR"), folder));
    tool::PayloadOptions options;
    options.sequence = sequence;
    auto payload = tool::payload_of(folder, options);
    const auto manifest = dir_.path() / (name + ".json");
    std::ofstream(manifest) << *tool::sign(*key_, *payload);
    return manifest;
  }
  // `mode` with the state directory, then `rest`.
  int request(const std::string& mode, const std::string& rest = "") {
    // Runs the built binary rather than the test's copy, so requests do not depend on
    // replace_program. The paths go to the shell unquoted and must contain no spaces. Output is
    // appended, so the requests file gathers the messages of successive calls for use in failure
    // text.
    const std::string command = std::string(KSD_BINARY) + " " + mode + " --state-dir " + state_.string() + " " + rest +
                                " >>" + (dir_.path() / "requests").string() + " 2>&1";
    // std::system returns a wait status, not an exit code; an exit code of 1 arrives as 256, which
    // WEXITSTATUS turns back into 1.
    return WEXITSTATUS(std::system(command.c_str()));
  }
  // Replaces the running executable as a package manager does: a new file renamed over it.
  void replace_program() {
    // The new file is made in the same directory so that the rename stays on one file system and
    // swaps the path in one step. The running process keeps its old inode, while the path now
    // leads to a different one.
    const auto next = program_.string() + ".new";
    fs::copy_file(KSD_BINARY, next);
    fs::rename(next, program_);
  }
  const fs::path& program() const { return program_; }
  const fs::path& state_dir() const { return state_; }

 private:
  // Declared first because the paths below are built from it, and so that the directory is removed
  // only after the child handle is gone.
  kest::files::TemporaryDirectory dir_ = std::move(*kest::files::TemporaryDirectory::create("ksd-managed-"));
  fs::path state_, config_, program_;
  std::optional<kest::crypto::Ed25519KeyPair> key_;
  std::optional<kest::process::Child> child_;
};

// The processes (pid and command line) that run a program from under `folder`.
std::string running_from(const fs::path& folder) {
  std::string found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    // /proc also lists entries that are not processes, and processes may end or be unreadable
    // during the walk. The error code makes those entries a skip instead of an exception.
    std::error_code ec;
    const auto exe = fs::read_symlink(entry.path() / "exe", ec);
    // rfind with position 0 is a prefix test. It still matches an executable that has been
    // deleted, because Linux appends its " (deleted)" mark at the end of the link. The comparison
    // is textual, so a sibling folder whose name merely begins the same would match too.
    if (ec || exe.string().rfind(folder.string(), 0) != 0) continue;
    std::string command = slurp(entry.path() / "cmdline");
    // The kernel separates the arguments with NUL bytes, which would make the failure message hard
    // to read.
    std::replace(command.begin(), command.end(), '\0', ' ');
    found += entry.path().filename().string() + ": " + command + "\n";
  }
  return found;
}

// True while some process runs a program from under `folder`.
bool runs_from(const fs::path& folder) { return !running_from(folder).empty(); }

// Whether every process running a program from under `folder` ends within `limit`.
bool none_runs_from_within(const fs::path& folder, std::chrono::milliseconds limit) {
  // The processes are looked at before the clock, so even a zero limit gets one real check, and a
  // folder that is already quiet returns at once.
  const auto deadline = Clock::now() + limit;
  while (runs_from(folder)) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// One supervisor goes through all the stages, and each stage builds on the one before: the
// repeated request needs the installed release, and the restart check looks for processes in that
// release's payload folder.
TEST(ManagedSupervisor, UpdatesToASignedLocalReleaseThenRestarts) {
  if (auto unfit = tool::release_unfit(std::getenv("KEST_BINARY_DIR"))) GTEST_SKIP() << *unfit;
  Gateway g;
  Managed m(g.fake->url());
  m.start();
  auto seen = m.states_until("running", 20s);
  ASSERT_FALSE(seen.empty()) << m.err();
  EXPECT_EQ(seen.front(), "starting");
  ASSERT_EQ(seen.back(), "running") << m.err();

  // A second supervisor on the same state directory is refused.
  auto second = m.spawn("second-err");
  ASSERT_TRUE(second);
  auto ended = second->wait_for(10s);
  // Two things are checked: that waiting did not fail, and that the process really ended within
  // the limit.
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ((*ended)->code, 1);
  EXPECT_EQ(slurp(m.dir() / "second-err").rfind("Error: UPDATE_ALREADY_RUNNING", 0), 0u)
      << slurp(m.dir() / "second-err");

  const auto manifest = m.release("one", 3);
  ASSERT_EQ(m.request("--request-update", "--manifest " + manifest.string() + " --artifact " + (m.dir() / "one").string()), 0)
      << slurp(m.dir() / "requests");
  seen = m.states_until("updated", 60s);
  ASSERT_FALSE(seen.empty());
  ASSERT_EQ(seen.back(), "updated") << ::testing::PrintToString(seen) << "\n" << m.err();
  // These states must appear in this order, but others may lie between them. The search resumes
  // from the last match, so {running, verifying, deferred, verifying_connection, updated} passes,
  // while a list with deferred before verifying fails. Once one is missing, the iterator stays at
  // the end and the names after it are reported as well.
  std::vector<std::string> wanted = {"verifying", "deferred", "verifying_connection", "updated"};
  auto at = seen.begin();
  for (const auto& state : wanted) {
    at = std::find(at, seen.end(), state);
    EXPECT_NE(at, seen.end()) << state << " missing from " << ::testing::PrintToString(seen);
  }

  const auto signed_release = *ksd::daemon_update::parse_signed_release(slurp(manifest));
  // The id is computed from the signed payload, and it is both the value stored in the selection
  // and the folder name under releases.
  const auto id = ksd::daemon_update::release_id(signed_release.payload);
  auto selection = ksd::daemon_update::parse_selection(slurp(m.updates() / "selection.json"));
  ASSERT_TRUE(selection) << selection.error().chain();
  EXPECT_EQ(selection->current, id);
  // Before the first update the supervisor ran its own build, which the selection records as
  // "bundled" and keeps as the previous choice.
  EXPECT_EQ(selection->previous, std::optional<std::string>("bundled"));
  EXPECT_EQ(selection->highest_sequence, 3u);
  EXPECT_FALSE(selection->pending);
  // The request file is gone once the update has been carried out.
  EXPECT_FALSE(fs::exists(m.updates() / "update.json"));
  EXPECT_TRUE(runs_from(m.updates() / "releases" / id / "payload")) << "the worker runs the staged release";

  // The same release again is already installed.
  ASSERT_EQ(m.request("--request-update", "--manifest " + manifest.string() + " --artifact " + (m.dir() / "one").string()), 0);
  seen = m.states_until("up_to_date", 30s);
  ASSERT_EQ(seen.back(), "up_to_date") << ::testing::PrintToString(seen);

  // A restart: drained, stopped, the drive held, and the end once the program is replaced.
  ASSERT_EQ(m.request("--request-restart"), 0);
  seen = m.states_until("restart_ready", 30s);
  ASSERT_EQ(seen.back(), "restart_ready") << ::testing::PrintToString(seen) << "\n" << m.err();
  // No work runs before the restart: the stopped worker has ended, and its supervisor
  // launcher and that launcher's spare end once the worker's end of their sockets has gone.
  const auto payload = m.updates() / "releases" / id / "payload";
  EXPECT_TRUE(none_runs_from_within(payload, 10s)) << running_from(payload);
  m.replace_program();
  auto exit = m.child().wait_for(10s);
  ASSERT_TRUE(exit && *exit) << m.err();
  EXPECT_EQ((*exit)->code, 1);
  // The message names the copied program's path, the one that replace_program has just renamed a
  // new file over.
  EXPECT_NE(m.err().find("Error: KSD_RESTART: exiting so " + m.program().string() + " starts again"), std::string::npos)
      << m.err();
  // The restart request does not outlive the supervisor that carried it out.
  EXPECT_FALSE(fs::exists(m.updates() / "restart.json"));
}

// Order matters in the setup. The server starts first because its origin goes into both the trust
// record and the manifest; set_feed then changes the key, so signing follows it; the supervisor
// starts last, with all of this in place.
TEST(ManagedSupervisor, DownloadsTheConfiguredFeedsRelease) {
  // Root is needed for the private mount namespace, and the certificate file must exist because a
  // bind mount needs an existing target.
  if (::geteuid() != 0 || !fs::exists("/etc/ssl/certs/ca-certificates.crt")) GTEST_SKIP() << "needs root";
  if (auto unfit = tool::release_unfit(std::getenv("KEST_BINARY_DIR"))) GTEST_SKIP() << *unfit;
  Gateway g;
  Managed m(g.fake->url());
  const auto served = m.dir() / "served";
  fs::create_directories(served);
  auto server = kest::release_server::ReleaseServer::start(m.dir(), served);
  ASSERT_TRUE(server) << server.error().chain();
  m.set_feed(server->origin() + "/manifest.json?channel=stable");
  ASSERT_TRUE(tool::release_folder(std::getenv("KEST_BINARY_DIR"), m.dir() / "release"));
  ASSERT_TRUE(tool::pack(m.dir() / "release", served / "release.tar.zst"));
  tool::PayloadOptions options;
  options.sequence = 4;
  options.package = served / "release.tar.zst";
  // The query carries a recognisable marker, which the last assertion of this test looks for in
  // the supervisor's combined output.
  options.package_url = server->origin() + "/release.tar.zst?token=package-secret";
  std::ofstream(served / "manifest.json") << *tool::sign(m.key(), *tool::payload_of(m.dir() / "release", options));

  m.start(server->ca_file());
  auto seen = m.states_until("running", 20s);
  ASSERT_EQ(seen.back(), "running") << m.err();
  ASSERT_EQ(m.request("--request-update"), 0) << slurp(m.dir() / "requests");
  // Without a manifest argument, the request stores only that the configured source is wanted; the
  // address itself comes from the trust record.
  EXPECT_EQ(slurp(m.updates() / "update.json"), "{\"source\":\"configured\"}");
  seen = m.states_until("updated", 60s);
  ASSERT_EQ(seen.back(), "updated") << ::testing::PrintToString(seen) << "\n" << m.err();
  auto selection = *ksd::daemon_update::parse_selection(slurp(m.updates() / "selection.json"));
  EXPECT_EQ(selection.highest_sequence, 4u);
  EXPECT_FALSE(selection.pending);
  EXPECT_EQ(m.err().find("package-secret"), std::string::npos) << "the package URL's query is never logged";
}

// A ksd run from a stored release's payload confines commands only through the launcher
// its release carries; elsewhere it may fall back to this build's.
TEST(ReleasePayload, UsesOnlyTheSandboxLauncherBesideIt) {
  auto dir = std::move(*kest::files::TemporaryDirectory::create("ksd-payload-"));
  struct Case {
    const char* folder;
    bool launcher_beside;
    bool jail;
  };
  // The first case has no launcher in a payload folder and must report no jail. The second has one
  // beside ksd. The third also lacks one, but lies outside a payload folder, so the fallback
  // applies and the jail is reported.
  const Case cases[] = {{"payload", false, false}, {"payload-with", true, true}, {"elsewhere", false, true}};
  for (const auto& c : cases) {
    // The second case needs its own parent directory, yet ksd must still sit in a folder named
    // exactly "payload", so it becomes payload-with/payload. The other cases append an empty
    // component, which leaves the folder unchanged.
    const auto folder = dir.path() / c.folder / (std::string(c.folder) == "payload-with" ? "payload" : "");
    fs::create_directories(folder);
    fs::copy_file(KSD_BINARY, folder / "ksd");
    if (c.launcher_beside)
      fs::copy_file(fs::path(std::getenv("KEST_BINARY_DIR")) / "bin" / "kest-sandbox", folder / "kest-sandbox");
    const auto out = dir.path() / "out";
    ASSERT_EQ(std::system(((folder / "ksd").string() + " --check > " + out.string()).c_str()), 0) << c.folder;
    const auto answer = slurp(out);
    EXPECT_NE(answer.find(c.jail ? "\"jail\":true" : "\"jail\":false"), std::string::npos) << c.folder << ": " << answer;
  }
}

// `ksd --desktop` on a support folder whose drive has a record: the restart's eject is the
// drive manager's, which records every volume as ejected for the restart in the drive's
// status file. The volume has no sign-in, so the worker's drive task mounts nothing.
TEST(DesktopSupervisor, ARestartEjectsTheDriveFirst) {
  if (auto unfit = tool::release_unfit(std::getenv("KEST_BINARY_DIR"))) GTEST_SKIP() << *unfit;
  Gateway g;
  kest::files::TemporaryDirectory dir = std::move(*kest::files::TemporaryDirectory::create("ksd-desktop-"));
  const fs::path support = dir.path() / "support", home = dir.path() / "home";
  fs::create_directories(home);
  fs::create_directories(support);
  ::chmod(support.c_str(), 0700);
  std::ofstream(support / "config.json") << R"({"node_id":")" << kNode << R"(","gateway_url":")" << g.fake->url()
                                         << R"(","bootstrap_token":")" << kToken << "\"}";
  ::chmod((support / "config.json").c_str(), 0600);
  const std::string id = "0C3B6A52-7D1E-4F7A-9B2C-5E8D1A4F6B3C";
  {
    // The inner scope closes the drive before the supervisor is spawned, so the test no longer
    // holds it when the supervisor opens the same support folder.
    auto drive = ksd::drive::Drive::open(support, "", home / "Kest");
    ASSERT_TRUE(drive) << drive.error().chain();
    ksd::drive::Record record;
    record.workspace = "ws";
    record.api = "http://127.0.0.1:1";
    record.per_space = true;
    // The pair "R1" and "Design" comes back in the final check as the volume's repository and
    // name.
    record.volumes = {ksd::drive::VolumeRecord{.id = id, .folders = {{"R1", "Design"}}}};
    ASSERT_TRUE(drive->save(record));
  }

  auto env = kest::testing::environment();
  // The inherited values are removed before new ones are added, so no name occurs twice and the
  // daemon does not reach the real user's home or XDG directories.
  std::erase_if(env, [](const auto& e) { return e.first == "HOME" || e.first.starts_with("XDG_"); });
  env.emplace_back("HOME", home.string());
  env.emplace_back("XDG_STATE_HOME", (dir.path() / "state").string());
  kest::files::Fd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  kest::files::Fd err(::open((dir.path() / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  auto child = kest::process::spawn({.program = KSD_BINARY,
                                     .args = {"--desktop", "--support-dir", support.string()},
                                     .env = env,
                                     .fds = {{0, null.get()}, {1, err.get()}, {2, err.get()}}});
  ASSERT_TRUE(child) << child.error().chain();
  // Joins the captured output with the log file under XDG_STATE_HOME, so a failure message shows
  // both places where the daemon may have written.
  const auto log = [&] { return slurp(dir.path() / "err") + slurp(dir.path() / "state" / "kest" / "logs" / "ksd.log"); };
  const auto state = [&] {
    auto json = kest::json::parse(slurp(support / "updates" / "status.json"));
    return json && json->contains("state") ? (*json)["state"].get<std::string>() : "";
  };
  const auto until = [&](const std::string& wanted, std::chrono::seconds limit) {
    std::vector<std::string> seen;
    // The pause is the loop's step expression, so finding the wanted state breaks out without
    // another sleep.
    for (const auto deadline = Clock::now() + limit; Clock::now() < deadline; std::this_thread::sleep_for(5ms)) {
      const auto now = state();
      if (!now.empty() && (seen.empty() || seen.back() != now)) seen.push_back(now);
      if (now == wanted) break;
    }
    return seen;
  };
  auto seen = until("running", 20s);
  ASSERT_FALSE(seen.empty()) << log();
  ASSERT_EQ(seen.back(), "running") << log();

  const std::string request = std::string(KSD_BINARY) + " --request-restart --state-dir " + support.string() + " >>" +
                              (dir.path() / "requests").string() + " 2>&1";
  ASSERT_EQ(WEXITSTATUS(std::system(request.c_str())), 0) << slurp(dir.path() / "requests");
  seen = until("restart_ready", 30s);
  ASSERT_FALSE(seen.empty()) << log();
  EXPECT_EQ(seen.back(), "restart_ready") << ::testing::PrintToString(seen) << "\n" << log();
  // Not held by a service manager, the supervisor ends once the drive is ejected.
  auto exit = child->wait_for(20s);
  ASSERT_TRUE(exit && *exit) << log();
  // The exit is a plain success here, whereas the --managed supervisor ends with code 1 and a
  // KSD_RESTART error.
  EXPECT_EQ((*exit)->code, 0) << log();

  // The script is wrapped in single quotes for the shell and so uses only double quotes inside.
  // The expected text ends in a newline because print adds one.
  const std::string status = kest::testing::shell(
      "python3 -c 'import json,sys; v=json.load(open(sys.argv[1]))[\"volumes\"][0]; "
      "print(v[\"repository\"], v[\"name\"], v[\"state\"], v[\"message\"], sep=\"|\")' '" +
      (support / "drive" / "status.json").string() + "'");
  EXPECT_EQ(status, "R1|Design|ejected|Kest ejected the drive to restart, and mounts it again once it has.\n") << log();
}

}  // namespace
