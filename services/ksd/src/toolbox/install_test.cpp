// Whole installation attempts with texts of the test's own, the fake installer from the
// local test channel, the real egress proxy and the real command sandbox: success,
// an unloadable NumPy, a module that cannot load, a hung uv on the fake clock, the retry
// schedule of the background task and an attempt that waits for another installer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>

#include <future>
#include <thread>

#include "base/async/runtime.h"
#include "base/files/fd.h"
#include "base/process/child.h"
#include "channel.h"
#include "egress/egress.h"
#include "fake_uv.h"
#include "toolbox/state.h"
#include "toolbox/test_support.h"
#include "toolbox/toolbox.h"

namespace ksd::toolbox {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing;
using kest::json::Json;

// A SHA-256 digest is 64 hex digits, so this has the shape of a real pin without belonging to any
// download.
const std::string kHash = "--hash=sha256:" + std::string(64, 'a');

// Texts naming the fake uv of a fresh channel that follows `control`.
Texts fake_texts(const fs::path& channel_root, const std::string& control) {
  auto channel = conda_channel::Channel::create(channel_root, "linux-64");
  EXPECT_TRUE(channel) << channel.error().chain();
  auto lock = fake_uv::add_uv(*channel, control);
  EXPECT_TRUE(lock) << lock.error().chain();
  Texts t;
  t.format = "1";
  // ASSERT macros can't be used in a function that returns a value, so a failed add_uv is recorded
  // by the EXPECT above and "[]" stands in for the lock text.
  t.uv_lock = lock ? *lock : "[]";
  t.python = "3.11.17\n";
  // The backslash carries each requirement on to the next line, where its hash stands, as in a pip
  // requirements file.
  t.requirements = "# test pins\nnumpy==2.4.6 \\\n    " + kHash + "\npillow==13.0.0 \\\n    " + kHash + "\n";
  t.build_constraints = "# test constraints\nsetuptools==84.0.0 \\\n    " + kHash + "\n";
  // No platform has an entry here. An attempt gets by without sizes, whereas describe() fails on
  // the same text.
  t.installed_size = "{}";
  return t;
}

// Waits (in real time, bounded) until `done` holds.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
  // The deadline is in real time even in tests with a fake clock, because the fake uv is a real
  // process that needs real time to start or die.
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last look, so that a condition that came true during the final sleep still counts.
  return done();
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own `dir`.
// Toolboxes made inside a test body are gone before `dir` is.
class InstallTest : public ::testing::Test {
 protected:
  // Served once, before the first test of the suite, because uv's runs are given the proxy's URL.
  static void SetUpTestSuite() { ASSERT_TRUE(egress::serve()); }

  // Builds a toolbox over the fixture's state directory, with a channel whose fake uv obeys
  // `control`, and wraps it before any attempt, in the order install_once uses.
  Toolbox make(const std::string& control) {
    Toolbox toolbox(dir.state(), fake_texts(dir.root() / "channel", control));
    EXPECT_TRUE(toolbox.wrap());
    return toolbox;
  }
  // Reads the file again at each call, which lets eventually() poll it while a task is writing.
  Json status(const Toolbox& toolbox) const { return json_of(toolbox.folder() / "status.json"); }

  StateDir dir;
};

// Follows one success from end to end: leftovers are planted, the attempt runs, and then the
// sealed folder, uv's recorded runs, the ready status and the shim are checked in turn.
TEST_F(InstallTest, AnAttemptInstallsChecksSealsAndSwitches) {
  Toolbox toolbox = make(fake_uv::ready_control());
  // What a crashed attempt of the same version left goes first.
  put(toolbox.version_folder() / "env/half-built", "x");
  put(toolbox.work_folder() / "uv.log", "old");
  auto installed = toolbox.install({"pypi.org", "files.pythonhosted.org"});
  ASSERT_TRUE(installed) << installed.error().chain();
  EXPECT_TRUE(toolbox.ready());
  // The link's target is the bare version name, relative to the toolbox folder, and not a full
  // path.
  EXPECT_EQ(fs::read_symlink(toolbox.folder() / "current"), fs::path(toolbox.version()));
  EXPECT_FALSE(fs::exists(toolbox.work_folder()));
  const fs::path v = toolbox.version_folder();
  EXPECT_FALSE(fs::exists(v / "env/half-built"));
  // Sealing takes away the write bits: plain files end as 0444 and executables as 0555.
  // canonical() resolves links first, so the mode read for uv is that of the real file.
  EXPECT_EQ(mode_of(v / "sealed"), 0444u);
  EXPECT_EQ(mode_of(v / "imports.json"), 0444u);
  EXPECT_EQ(mode_of(v / "uv/share/fake-uv/control"), 0444u);
  EXPECT_EQ(mode_of(fs::canonical(v / "uv/bin/uv")), 0555u);
  auto imports = parse_imports(slurp(v / "imports.json"));
  ASSERT_TRUE(imports) << slurp(v / "imports.json");
  EXPECT_EQ(imports->python, "3.11.17");
  // The keys are import names, not package names: cv2 stands for the pin opencv-python-headless,
  // PIL for pillow.
  EXPECT_EQ(imports->modules.at("numpy"), "2.4.6");
  EXPECT_EQ(imports->modules.at("cv2"), "4.10.0.84");
  EXPECT_TRUE(imports->missing.empty());

  // The runs: python install and venv outside the sandbox, pip inside it, all through
  // one pass of the proxy.
  auto runs = fake_uv::runs(v);
  ASSERT_TRUE(runs) << runs.error().chain();
  ASSERT_EQ(runs->size(), 3u);
  EXPECT_EQ((*runs)[0].args, (std::vector<std::string>{"python", "install", "3.11.17"}));
  EXPECT_EQ((*runs)[1].args[0], "venv");
  // The work path is expected with its links resolved, while the interpreter's path below is
  // expected just as version_folder() gives it. A temporary directory reached through a link would
  // make the two differ.
  const fs::path work = fs::canonical(dir.root()) / "state-toolbox/work";
  // `--only-binary :all:` forbids source builds and `--no-binary pyvips` makes the one exception.
  // That build needs setuptools, which is why the build constraints are passed and their hashes
  // required as well.
  EXPECT_EQ((*runs)[2].args,
            (std::vector<std::string>{"pip", "install", "--python", (v / "env/bin/python3").string(),
                                      "--require-hashes", "--require-build-hashes", "--only-binary", ":all:",
                                      "--no-binary", "pyvips", "--build-constraints",
                                      (work / "build-constraints.txt").string(), "--compile-bytecode", "-r",
                                      (work / "requirements.txt").string()}));
  // The whole URL is compared between the first and the last run, credential included, so equal
  // strings mean that both used the same pass.
  const std::string url = (*runs)[0].proxy.at("HTTPS_PROXY");
  EXPECT_TRUE(url.starts_with("http://kest:")) << url;
  EXPECT_EQ((*runs)[2].proxy.at("HTTPS_PROXY"), url);

  // The ready status is a separate step that follows a successful install(); install_once calls
  // the two in the same order.
  toolbox.ready_now();
  auto ready = status(toolbox);
  EXPECT_EQ(ready["state"], "ready");
  EXPECT_EQ(ready["message"], "Python 3.11.17 with " + std::string(kModuleList) + ".");
  EXPECT_EQ(ready["imports"]["modules"]["pyvips"], "3.2.0");

  // The shims run the installation's python3, with the arguments intact.
  kest::process::Command command;
  command.program = (toolbox.folder() / "bin/python3").string();
  command.args = {"--version"};
  command.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", dir.root().string()}};
  // Stdout and stderr share one file, so a stray warning from the shim would also break the exact
  // comparison below.
  kest::files::Fd out(::open((dir.root() / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  command.fds = {{1, out.get()}, {2, out.get()}};
  auto child = kest::process::spawn(command);
  ASSERT_TRUE(child);
  auto ended = child->wait();
  ASSERT_TRUE(ended && ended->success());
  EXPECT_EQ(slurp(dir.root() / "out"), "Python 3.11.17\n");

  // Another attempt of the same version finds it ready at once.
  EXPECT_TRUE(toolbox.install({"pypi.org"}));
}

// A NumPy that can't load is taken as a property of the version on this machine, not as a passing
// failure: refused() keeps the reason, and `current` is not switched.
TEST_F(InstallTest, ANumPyThatCannotLoadRefusesTheVersion) {
  Toolbox toolbox = make("module numpy fail ImportError: numpy needs AVX2\n");
  auto attempt = toolbox.install({"pypi.org"});
  ASSERT_FALSE(attempt);
  // This test on the error is what separates a refusal from a failure worth retrying. The error's
  // text and the stored reason are the same string.
  EXPECT_TRUE(is_unloadable(attempt.error()));
  const std::string reason = "its Python couldn't import NumPy: ImportError: numpy needs AVX2 (exit status 1)";
  EXPECT_EQ(attempt.error().chain(), reason);
  EXPECT_EQ(toolbox.refused(), reason);
  EXPECT_FALSE(toolbox.ready());
  EXPECT_FALSE(fs::exists(toolbox.folder() / "current"));

  // The background task marks it failed and ends without another attempt.
  auto runtime = kest::async::Runtime::create({.workers = 2});
  ASSERT_TRUE(runtime);
  // Hosts are allowed beforehand, so the task can't be sitting in its wait for a connection.
  allow({"pypi.org"});
  // block_on returns when the task ends, so a task that scheduled a retry would keep this call
  // waiting.
  auto ran = (*runtime)->block_on(run(toolbox));
  ASSERT_TRUE(ran);
  auto failed = status(toolbox);
  EXPECT_EQ(failed["state"], "failed");
  EXPECT_EQ(failed["message"], "Kest's Python can't run on this Mac: " + reason + ".");
  EXPECT_TRUE(fs::exists(toolbox.folder() / "failed"));
  EXPECT_EQ(fake_uv::runs(toolbox.version_folder())->size(), 3u);  // the one attempt's runs only
}

TEST_F(InstallTest, AnOptionalModuleThatCannotLoadIsNamedInTheReadyStatus) {
  // A later control line for a module overrides an earlier one: ready_control() gives cv2 a
  // version, and the line added here makes its import fail.
  std::string control = fake_uv::ready_control() + "module cv2 fail ImportError: libGL.so.1: cannot open\n" +
                        "module pyvips empty\n";
  Toolbox toolbox = make(control);
  ASSERT_TRUE(toolbox.install({"pypi.org"}));
  toolbox.ready_now();
  auto ready = status(toolbox);
  // The sentence uses the readable name OpenCV, while the JSON below keys the same module as cv2
  // and carries the probe's error with its exit status.
  EXPECT_EQ(ready["message"],
            "Python 3.11.17 with " + std::string(kModuleList) + ", except OpenCV, which can't load on this Mac.");
  EXPECT_EQ(ready["imports"]["missing"]["cv2"], "ImportError: libGL.so.1: cannot open (exit status 1)");
  EXPECT_FALSE(ready["imports"]["modules"].contains("cv2"));
  EXPECT_EQ(ready["imports"]["modules"]["PIL"], "13.0.0");
  // A module that prints nothing and exits 0 imported, with no version known.
  EXPECT_EQ(ready["imports"]["modules"]["pyvips"], "");
  // Only NumPy is essential: with cv2 missing, the version is still switched to.
  EXPECT_TRUE(fs::exists(toolbox.folder() / "current"));
}

// A probe that never ends fails the attempt (to be retried) rather than listing the
// module as missing.
TEST_F(InstallTest, AHungImportProbeFailsTheAttemptAtTwoMinutes) {
  Toolbox toolbox = make(fake_uv::ready_control() + "module skimage hang\n");
  // The probe's limit is measured on toolbox.clock, so the test passes two minutes without
  // waiting. The clock must be set before the attempt starts on its own thread.
  kest::async::FakeClock clock;
  toolbox.clock = &clock;
  // install() blocks, so it needs a thread of its own while this one moves the clock. Without
  // launch::async the call could be deferred until get() and the wait below would time out.
  auto attempt = std::async(std::launch::async, [&] { return toolbox.install({"pypi.org"}); });
  const fs::path log = toolbox.work_folder() / "check-skimage.log";
  // The log is the sign that the probe has begun. Time advanced before that would not count
  // towards its limit.
  ASSERT_TRUE(eventually([&] { return fs::exists(log); }));
  clock.advance(1min);
  // After one of the two minutes the attempt must still be running; the 300 ms are real time, in
  // which a limit that fired too early would show.
  EXPECT_EQ(attempt.wait_for(300ms), std::future_status::timeout);
  clock.advance(1min);
  auto failed = attempt.get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain(), "it took over 2 minutes");
  EXPECT_FALSE(is_unloadable(failed.error()));
  EXPECT_FALSE(fs::exists(toolbox.folder() / "current"));
  // With no imports.json, no switch and no refusal, the version stays open to another attempt.
  EXPECT_FALSE(fs::exists(toolbox.version_folder() / "imports.json"));
  EXPECT_FALSE(toolbox.refused());
}

TEST(Allow, WakesOnlyOnAChangedList) {
  // The list is shared state, so changes are counted from the version found here and not from
  // zero.
  const uint64_t start = hosts().version();
  allow({});
  EXPECT_EQ(hosts().version(), start);
  allow({"a", "b"});
  EXPECT_EQ(hosts().version(), start + 1);
  allow({"a", "b"});
  EXPECT_EQ(hosts().version(), start + 1);
  // Order counts as a difference: {"a","b"} followed by {"b","a"} raises the version, while the
  // repeated {"a","b"} above left it at start + 1.
  allow({"b", "a"});
  EXPECT_EQ(hosts().version(), start + 2);
  // A new list replaces the old one whole; nothing is merged.
  allow({"b"});
  EXPECT_EQ(hosts().get(), (std::vector<std::string>{"b"}));
}

TEST_F(InstallTest, AHungUvIsKilledWithItsGroupAtTheLimit) {
  Toolbox toolbox = make("python hang\n");
  kest::async::FakeClock clock;
  toolbox.clock = &clock;
  auto attempt = std::async(std::launch::async, [&] { return toolbox.install({"pypi.org"}); });
  std::vector<fake_uv::Run> runs;
  ASSERT_TRUE(eventually([&] {
    auto r = fake_uv::runs(toolbox.version_folder());
    if (r) runs = *r;
    // Waits until the fake uv has recorded a child of its own. With both processes alive before
    // time moves, the test can show that the kill reaches the whole group. `runs` keeps the
    // process ids for the check after the attempt.
    return !runs.empty() && runs[0].child != 0;
  }));
  // 29 of the 30 minutes pass without effect, and the thirtieth ends the run.
  clock.advance(29min);
  EXPECT_EQ(attempt.wait_for(300ms), std::future_status::timeout);
  clock.advance(1min);
  auto failed = attempt.get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain(), "uv python failed: it took over 30 minutes");
  // Signal 0 delivers nothing and only asks whether the process exists. The check is polled
  // because a killed process keeps its id until it has been reaped.
  EXPECT_TRUE(eventually([&] { return ::kill(runs[0].pid, 0) != 0 && ::kill(runs[0].child, 0) != 0; }));
  // The work and version folders stay for the next attempt, which removes them first.
  EXPECT_TRUE(fs::exists(toolbox.work_folder() / "uv.log"));
  EXPECT_TRUE(fs::exists(toolbox.version_folder() / "uv"));
}

// Each failure announces the next attempt: after 1, 5, then 30 minutes on the clock.
TEST_F(InstallTest, TheTaskRetriesAfterOneFiveAndThirtyMinutes) {
  // The runtime and the toolbox get the same clock, so advance() moves a wait on either. The
  // toolbox holds a bare pointer, which this shared_ptr must outlive.
  auto clock = std::make_shared<kest::async::FakeClock>();
  auto runtime = kest::async::Runtime::create({.workers = 2, .clock = clock});
  ASSERT_TRUE(runtime);
  Toolbox toolbox = make("venv fail error: no interpreter for the venv\n");
  toolbox.clock = clock.get();
  (*runtime)->spawn(run(toolbox));
  auto waiting = [&] { return status(toolbox)["message"] == "Waiting for this Mac to connect…"; };
  ASSERT_TRUE(eventually(waiting));
  // No lock file yet: while no host is allowed, the task waits without having begun an attempt.
  EXPECT_FALSE(fs::exists(toolbox.folder() / "lock"));
  allow({});  // an empty list wakes nothing
  allow({"pypi.org"});
  const std::string reason = "uv venv failed: error: no interpreter for the venv (exit status 1)";
  // The fourth round repeats 30 minutes to show that the delay stays there and doesn't grow or
  // start over.
  for (const char* when : {"in a minute", "in 5 minutes", "in 30 minutes", "in 30 minutes"}) {
    const std::string message = reason + ". Kest tries again " + std::string(when) + ".";
    ASSERT_TRUE(eventually([&] { return status(toolbox)["message"] == message; })) << status(toolbox).dump();
    // The message can be on disk before the task is asleep. Time advanced in that gap would be
    // lost to the sleep, which would then end later than the test expects.
    ASSERT_TRUE(clock->wait_for_sleepers(1, 10s));
    EXPECT_EQ(slurp(toolbox.folder() / "message"),
              "Kest couldn't set up Python on this Mac: " + reason + ". It tries again " + when +
                  ". Until then, bash's packages can install python from conda-forge for a command.\n");
    EXPECT_TRUE(fs::exists(toolbox.folder() / "failed"));
    const auto minutes = std::string(when) == "in a minute" ? 1min : std::string(when) == "in 5 minutes" ? 5min : 30min;
    // Checks the delay from both sides: for "in 5 minutes", 299 seconds leave the sleeper in place
    // and one more second wakes it.
    clock->advance(minutes - 1s);
    EXPECT_EQ(clock->sleepers(), 1u);
    clock->advance(1s);
    // Seeing the state leave "failed" proves that a new attempt began. The last two rounds expect
    // the same message, so without this the old status would satisfy the next one.
    ASSERT_TRUE(eventually([&] { return status(toolbox)["state"] != "failed"; }));
  }
}

// Another installer holds the lock: the task's attempt waits for it, then finds the
// toolbox ready and ends with the ready status.
TEST_F(InstallTest, AnAttemptWaitsForTheInstallerThatHoldsTheLock) {
  Toolbox toolbox = make(fake_uv::ready_control());
  auto held = toolbox.lock_file();
  ASSERT_TRUE(held);
  // flock belongs to the open file description, so this lock also blocks the task's own opening of
  // the file, though both are in one process.
  ASSERT_EQ(::flock(held->get(), LOCK_EX), 0);
  auto runtime = kest::async::Runtime::create({.workers = 2});
  ASSERT_TRUE(runtime);
  allow({"pypi.org"});
  auto task = std::async(std::launch::async, [&] { return (*runtime)->block_on(run(toolbox)); });
  // The installer finishes what the task would have done.
  Toolbox other(dir.state(), toolbox.texts());
  // Written by hand, these are the files that a finished attempt leaves in its version folder.
  fs::create_directories(other.version_folder());
  put(other.version_folder() / "sealed", "");
  put(other.version_folder() / "imports.json", R"({"python":"3.11.17","modules":{"numpy":"2.4.6"},"missing":{}})");
  EXPECT_EQ(task.wait_for(500ms), std::future_status::timeout);
  // The switch has to come before the lock is released. In the other order the task could get the
  // lock, find the toolbox not ready and start an attempt of its own.
  ASSERT_TRUE(other.switch_current());
  held = kest::Result<kest::files::Fd>(kest::files::Fd());  // releases the lock
  ASSERT_EQ(task.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(task.get());
  auto ready = status(toolbox);
  EXPECT_EQ(ready["state"], "ready");
  EXPECT_EQ(ready["imports"]["modules"]["numpy"], "2.4.6");
  // No work folder means that the task installed nothing itself.
  EXPECT_FALSE(fs::exists(toolbox.folder() / "work"));
}

// What uv prints of the proxy's credential never reaches an error, a status or a log.
TEST_F(InstallTest, TheCredentialIsRemovedFromWhatUvPrinted) {
  Toolbox toolbox(dir.state(), small_texts());
  const fs::path work = dir.root() / "work";
  // uv() is called directly here, without install() around it, so the test makes the work folders
  // itself.
  for (const char* name : {"bin", "home", "tmp"}) fs::create_directories(work / name);
  // The script takes uv's place, prints the proxy URL with its credential and fails, which puts
  // the credential into the text that the error quotes.
  put(toolbox.version_folder() / "uv/bin/uv", "#!/bin/sh\necho \"connect via $HTTPS_PROXY refused\"\nexit 2\n");
  fs::permissions(toolbox.version_folder() / "uv/bin/uv", fs::perms(0755));
  auto pass = egress::admit("toolbox", egress::Network{{"pypi.org"}, false});
  ASSERT_TRUE(pass);
  const std::string url = pass->url();
  auto failed = toolbox.uv(work, url, {"python", "install", "3.11.17"});
  ASSERT_FALSE(failed);
  const std::string credential = url.substr(12, url.rfind('@') - 12);
  // An empty string is found at index 0 of any text, so the search below would mean nothing
  // without this check.
  ASSERT_FALSE(credential.empty());
  EXPECT_EQ(failed.error().chain().find(credential), std::string::npos);
  // Only the credential is replaced; the proxy's address stays readable in the error.
  EXPECT_EQ(failed.error().chain(),
            "uv python failed: connect via http://kest:[redacted]@" + url.substr(url.rfind('@') + 1) +
                " refused (exit status 2)");
}

TEST_F(InstallTest, AUvLockThatCannotBeReadFailsAtUv) {
  // In turn: an array whose element is no object, an object in place of the array, a record
  // without the remaining fields, and text that isn't JSON.
  for (const char* lock : {"[1]", "{}", "[{\"name\":\"uv\",\"version\":\"0.13.1\",\"build\":\"0\"}]", "not json"}) {
    Texts t = small_texts();
    t.uv_lock = lock;
    Toolbox toolbox(dir.state(), t);
    auto attempt = toolbox.install({"pypi.org"});
    ASSERT_FALSE(attempt) << lock;
    EXPECT_TRUE(attempt.error().chain().starts_with("uv didn't install: ")) << attempt.error().chain();
    // install() leaves the status at the step it had reached. Writing "failed" is up to its
    // caller, as install_once does.
    EXPECT_EQ(status(toolbox)["message"], "Downloading uv (step 1 of 4)…");
    EXPECT_TRUE(fs::exists(toolbox.version_folder()));
  }
}

TEST_F(InstallTest, ThePinnedRunRefusesAPathThatIsNotUtf8) {
  Toolbox toolbox(dir.state(), small_texts());
  // The byte 0xff occurs nowhere in valid UTF-8, so this path can't be written as text, and the
  // call fails instead of returning altered words.
  auto words = toolbox.packages_words(dir.root() / "w\xff");
  ASSERT_FALSE(words);
  EXPECT_EQ(words.error().chain(), kPathNotRepresentable);
}

}  // namespace
}  // namespace ksd::toolbox
