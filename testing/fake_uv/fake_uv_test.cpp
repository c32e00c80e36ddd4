#include "fake_uv.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "base/files/read.h"
#include "base/files/temporary_directory.h"
#include "base/process/child.h"
#include "jail/jail.h"
#include "processes/packages/pinned.h"
#include "record.h"

namespace fake_uv {
namespace {

namespace fs = std::filesystem;
using Env = std::vector<std::pair<std::string, std::string>>;
using namespace std::chrono_literals;

// The import probe, as the toolbox must pass it.
const std::string kProbe =
    "import importlib, importlib.metadata as m, sys\n"
    "name = sys.argv[1]\n"
    "importlib.import_module(name)\n"
    "print(sys.version.split()[0], next((m.version(d) for d in m.packages_distributions().get(name, [])), ''))";

struct Ran {
  int status = -1;  // the raw wait status
  std::string out;  // standard output and error
  std::string last() const {
    std::string t = out;
    while (!t.empty() && t.back() == '\n') t.pop_back();
    size_t nl = t.rfind('\n');
    return nl == std::string::npos ? t : t.substr(nl + 1);
  }
  int exit() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
};

class FakeUvTest : public ::testing::Test {
 protected:
  void SetUp() override { install(ready_control()); }

  // Installs the package with `control` into a fresh version folder.
  void install(const std::string& control) {
    static int count = 0;
    auto channel = conda_channel::Channel::create(dir_.path() / ("forge" + std::to_string(count)), "linux-64");
    ASSERT_TRUE(channel);
    auto lock = add_uv(*channel, control);
    ASSERT_TRUE(lock) << lock.error().chain();
    auto parsed = kest::json::parse(*lock);
    ASSERT_TRUE(parsed && parsed->is_array() && parsed->size() == 1u);
    auto record = kest_conda::Record::from_json((*parsed)[0]);
    ASSERT_TRUE(record) << record.error().chain();
    EXPECT_EQ(record->label(), "uv-0.13.1-fake_0");
    version_ = dir_.path() / ("v" + std::to_string(count++));
    fs::create_directories(version_);
    auto installed = ksd::processes::packages::install_pinned(dir_.path() / "state", version_ / "uv", {*record});
    ASSERT_TRUE(installed) << installed.error().chain();
    work_ = version_ / "work";
    for (const char* d : {"bin", "home", "tmp"}) fs::create_directories(work_ / d);
  }

  fs::path uv() const { return version_ / "uv/bin/uv"; }
  fs::path interpreter() const { return version_ / "python/cpython-3.11.17-linux-x86_64-gnu/bin/python3"; }

  // The environment of a uv run outside the sandbox.
  Env outside() const {
    Env env = {{"PATH", (work_ / "bin").string() + ":/bin"},
               {"HOME", (work_ / "home").string()},
               {"TMPDIR", (work_ / "tmp").string()},
               {"UV_CACHE_DIR", (work_ / "home/.cache/uv").string()},
               {"UV_NO_CONFIG", "1"},
               {"UV_NO_PROGRESS", "1"},
               {"UV_PYTHON_INSTALL_DIR", (version_ / "python").string()},
               {"UV_PYTHON_BIN_DIR", (version_ / "python/bin").string()}};
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"})
      env.emplace_back(name, "http://toolbox:secret@127.0.0.1:9");
    env.emplace_back("NO_PROXY", "localhost,127.0.0.1,::1");
    env.emplace_back("no_proxy", "localhost,127.0.0.1,::1");
    env.emplace_back("NODE_USE_ENV_PROXY", "1");
    return env;
  }
  // The pip run's environment: the sandbox's own with the installation's variables.
  Env inside() const {
    return {{"PATH", "/usr/bin:/bin"},          {"HOME", (work_ / "home").string()},
            {"TMPDIR", work_.string()},         {"UV_CACHE_DIR", (work_ / "home/.cache/uv").string()},
            {"UV_NO_CONFIG", "1"},              {"UV_NO_PROGRESS", "1"},
            {"UV_PYTHON_DOWNLOADS", "never"},   {"PKG_CONFIG", "/usr/bin/false"},
            {"HTTPS_PROXY", "http://p@127.0.0.1:9"}, {"LANG", "C.UTF-8"}};
  }
  std::vector<std::string> pip_args() {
    std::ofstream(work_ / "requirements.txt") << "# pins\nnumpy==2.4.6 \\\n    --hash=sha256:" << std::string(64, 'a')
                                              << " \\\n    --hash=sha256:" << std::string(64, 'b') << "\n";
    std::ofstream(work_ / "build-constraints.txt") << "setuptools==84.0.0 --hash=sha256:" << std::string(64, 'c')
                                                   << "\n";
    return {uv().string(), "pip", "install", "--python", (version_ / "env/bin/python3").string(),
            "--require-hashes", "--require-build-hashes", "--only-binary", ":all:", "--no-binary", "pyvips",
            "--build-constraints", (work_ / "build-constraints.txt").string(), "--compile-bytecode", "-r",
            (work_ / "requirements.txt").string()};
  }

  // Starts argv in a process group of its own, output into a file; waits unless told not to.
  pid_t start(const std::vector<std::string>& argv, const Env& env) {
    std::vector<std::string> strings;
    for (const auto& [k, v] : env) strings.push_back(k + "=" + v);
    std::vector<char*> args, vars;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& s : strings) vars.push_back(s.data());
    vars.push_back(nullptr);
    std::string log = (dir_.path() / "run.log").string();
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execve(args[0], args.data(), vars.data());
      ::_exit(127);
    }
    ::setpgid(pid, pid);
    return pid;
  }
  Ran finish(pid_t pid) {
    Ran r;
    ::waitpid(pid, &r.status, 0);
    r.out = kest::files::read_bounded(dir_.path() / "run.log", 1 << 20).value_or("");
    return r;
  }
  Ran run(const std::vector<std::string>& argv, const Env& env) { return finish(start(argv, env)); }
  Ran probe(const std::string& module, const std::string& program = kProbe) {
    return run({(version_ / "env/bin/python3").string(), "-I", "-c", program, module}, {});
  }
  // The three runs of an installation, each expected to succeed.
  void prepare() {
    Ran python = run({uv().string(), "python", "install", "3.11.17"}, outside());
    ASSERT_EQ(python.exit(), 0) << python.out;
    Ran venv = run({uv().string(), "venv", "--python", interpreter().string(), (version_ / "env").string()},
                   outside());
    ASSERT_EQ(venv.exit(), 0) << venv.out;
  }

  kest::files::TemporaryDirectory dir_ = *kest::files::TemporaryDirectory::create("fake-uv-", fs::current_path());
  fs::path version_, work_;
};

// A whole installation's three runs, recorded with their arguments and proxy variables
// where they outlive the work folder; then the probe answers from the control.
TEST_F(FakeUvTest, InstallsPythonAVirtualEnvironmentAndThePins) {
  ASSERT_EQ(kProbe.size(), 201u);
  prepare();
  EXPECT_EQ(fs::read_symlink(version_ / "python/bin/python3.11"), interpreter());
  EXPECT_EQ(fs::read_symlink(version_ / "env/bin/python3"), interpreter());
  auto args = pip_args();
  Ran pip = run(args, inside());
  ASSERT_EQ(pip.exit(), 0) << pip.out;
  fs::remove_all(work_);
  auto runs = fake_uv::runs(version_);
  ASSERT_TRUE(runs) << runs.error().chain();
  ASSERT_EQ(runs->size(), 3u);
  EXPECT_EQ((*runs)[0].args, (std::vector<std::string>{"python", "install", "3.11.17"}));
  EXPECT_EQ((*runs)[0].proxy.at("HTTPS_PROXY"), "http://toolbox:secret@127.0.0.1:9");
  EXPECT_EQ((*runs)[0].proxy.size(), 9u);
  EXPECT_EQ((*runs)[1].args[0], "venv");
  EXPECT_EQ((*runs)[2].args, std::vector<std::string>(args.begin() + 1, args.end()));
  EXPECT_EQ((*runs)[2].proxy, (std::map<std::string, std::string>{{"HTTPS_PROXY", "http://p@127.0.0.1:9"}}));

  Ran numpy = probe("numpy");
  EXPECT_EQ(numpy.exit(), 0);
  EXPECT_EQ(numpy.out, "3.11.17 2.4.6\n");
  EXPECT_EQ(probe("cv2").out, "3.11.17 4.10.0.84\n");
  Ran absent = probe("tensorflow");
  EXPECT_EQ(absent.exit(), 1);
  EXPECT_EQ(absent.last(), "ModuleNotFoundError: No module named 'tensorflow'");
  // Only the exact program, run as -I -c, is answered.
  Ran changed = probe("numpy", kProbe + "\n");
  EXPECT_EQ(changed.exit(), 2);
  EXPECT_EQ(changed.last(), "fake uv: python3 runs only the import probe, as python3 -I -c PROBE NAME");
  EXPECT_EQ(run({(version_ / "env/bin/python3").string(), "-c", kProbe, "numpy"}, {}).exit(), 2);
  EXPECT_EQ(run({(version_ / "env/bin/python3").string(), "--version"}, {}).out, "Python 3.11.17\n");
}

// Anything off in what the toolbox gives a run fails it with a line that says what.
TEST_F(FakeUvTest, RefusesAWrongEnvironmentOrArgument) {
  struct Case {
    std::string what;
    std::function<void(Env&)> change;
    std::string last;
  } cases[] = {
      {"an inherited variable", [](Env& e) { e.emplace_back("LANG", "C"); },
       "fake uv: the environment is not cleared: LANG is set"},
      {"no proxy", [](Env& e) { std::erase_if(e, [](auto& p) { return p.first == "all_proxy"; }); },
       "fake uv: the proxy variable all_proxy is missing"},
      {"a PATH with more", [](Env& e) { e[0].second += ":/usr/bin"; }, ""},
      {"progress", [](Env& e) { e[5].second = "0"; }, "fake uv: UV_NO_PROGRESS is \"0\", not \"1\""},
      {"pythons elsewhere", [&](Env& e) { e[6].second = (work_ / "python").string(); },
       "fake uv: UV_PYTHON_INSTALL_DIR is \"" + (work_ / "python").string() + "\", not the version folder's python"},
  };
  for (auto& c : cases) {
    Env env = outside();
    c.change(env);
    Ran r = run({uv().string(), "python", "install", "3.11.17"}, env);
    EXPECT_EQ(r.exit(), 2) << c.what;
    if (c.last.empty()) EXPECT_EQ(r.last().rfind("fake uv: PATH is ", 0), 0u) << r.out;
    else EXPECT_EQ(r.last(), c.last) << c.what;
  }
  EXPECT_FALSE(fs::exists(interpreter()));
  prepare();
  // The pip run: the exact vector, its variables, a hash on every requirement.
  auto args = pip_args();
  args[7] = "--only-binary=:all:";
  EXPECT_EQ(run(args, inside()).last(),
            "fake uv: uv pip install argument 7 is \"--only-binary=:all:\", not \"--only-binary\"");
  args = pip_args();
  Env env = inside();
  env[7].second = "pkg-config";
  EXPECT_EQ(run(args, env).last(), "fake uv: PKG_CONFIG is \"pkg-config\", not \"/usr/bin/false\"");
  std::ofstream(work_ / "build-constraints.txt") << "# build\nsetuptools==84.0.0\n";
  Ran unhashed = run(args, inside());
  EXPECT_EQ(unhashed.exit(), 2);
  EXPECT_EQ(unhashed.last(), "fake uv: a requirement in " + (work_ / "build-constraints.txt").string() +
                                 " has no hash: setuptools==84.0.0");
}

// The control: a run fails, prints a traceback, does nothing or hangs until its process
// group is killed; a module's probe gives a version, a traceback, nothing, or hangs.
TEST_F(FakeUvTest, FollowsItsControl) {
  install("python fail error: No download found for request: cpython-3.11.17\n"
          "pip traceback ModuleNotFoundError: No module named 'setuptools'\n"
          "uvx empty\n"
          "venv hang\n"
          "module numpy fail ImportError: numpy.core.multiarray failed to import\n"
          "module PIL empty\n"
          "module cv2 version\n"
          "module scipy hang\n");
  Ran python = run({uv().string(), "python", "install", "3.11.17"}, outside());
  EXPECT_EQ(python.exit(), 1);
  EXPECT_EQ(python.last(), "error: No download found for request: cpython-3.11.17");
  EXPECT_FALSE(fs::exists(interpreter()));
  fs::create_directories(version_ / "env");
  Ran pip = run(pip_args(), inside());
  EXPECT_EQ(pip.exit(), 1);
  EXPECT_EQ(pip.out.rfind("Traceback (most recent call last):\n", 0), 0u) << pip.out;
  EXPECT_EQ(pip.last(), "ModuleNotFoundError: No module named 'setuptools'");
  Ran uvx = run({(version_ / "uv/bin/uvx").string(), "ruff"}, {});
  EXPECT_EQ(uvx.exit(), 0);
  EXPECT_EQ(uvx.out, "");

  // A hang: the run and its sleeping child go only with their group.
  fs::path record = version_ / "uv/fake-uv-runs.jsonl";
  pid_t pid = start({uv().string(), "venv", "--python", "x", "y"}, outside());
  std::vector<fake_uv::Run> runs;
  for (int i = 0; i < 1000 && (runs.empty() || runs.back().args[0] != "venv"); ++i) {
    std::this_thread::sleep_for(10ms);
    runs = read_runs(record).value_or(std::vector<fake_uv::Run>{});
  }
  ASSERT_EQ(runs.back().args[0], "venv");
  ASSERT_EQ(runs.back().pid, pid);
  ASSERT_GT(runs.back().child, 0);
  // Alive: not gone and not a zombie waiting for whoever adopted it.
  auto alive = [](pid_t p) {
    if (::kill(p, 0) != 0) return false;
    std::string stat = kest::files::read_bounded("/proc/" + std::to_string(p) + "/stat", 4096).value_or("");
    size_t paren = stat.rfind(')');
    return paren == std::string::npos || stat.size() <= paren + 2 || stat[paren + 2] != 'Z';
  };
  EXPECT_TRUE(alive(runs.back().child));
  ::kill(-pid, SIGKILL);
  Ran hung = finish(pid);
  EXPECT_TRUE(WIFSIGNALED(hung.status));
  for (int i = 0; i < 1000 && alive(runs.back().child); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive(runs.back().child));

  // The probe answers: the interpreter comes from an installation under this control.
  fs::create_directories(version_ / "python/cpython-3.11.17-linux-x86_64-gnu/bin");
  fs::copy_file(uv(), interpreter());
  fs::copy_file(version_ / "uv/share/fake-uv/control", interpreter().parent_path().parent_path() / "fake-uv-control");
  fs::create_directories(version_ / "env/bin");
  ASSERT_EQ(fake_uv::runs(version_)->size(), 4u);  // python, uvx, venv, then pip
  fs::create_symlink(interpreter(), version_ / "env/bin/python3");
  Ran numpy = probe("numpy");
  EXPECT_EQ(numpy.exit(), 1);
  EXPECT_EQ(numpy.out.rfind("Traceback (most recent call last):\n", 0), 0u) << numpy.out;
  EXPECT_EQ(numpy.last(), "ImportError: numpy.core.multiarray failed to import");
  Ran pil = probe("PIL");
  EXPECT_EQ(pil.exit(), 0);
  EXPECT_EQ(pil.out, "");
  EXPECT_EQ(probe("cv2").out, "3.11.17 \n");
  pid_t scipy = start({(version_ / "env/bin/python3").string(), "-I", "-c", kProbe, "scipy"}, {});
  // Killed once it sleeps as the probe: it did not end by itself.
  auto sleeping = [&] {
    std::string cmdline = kest::files::read_bounded("/proc/" + std::to_string(scipy) + "/cmdline", 1 << 16).value_or("");
    std::string stat = kest::files::read_bounded("/proc/" + std::to_string(scipy) + "/stat", 4096).value_or("");
    size_t paren = stat.rfind(')');
    return cmdline.find("scipy") != std::string::npos && paren != std::string::npos && stat.size() > paren + 2 &&
           stat[paren + 2] == 'S';
  };
  for (int i = 0; i < 1000 && !sleeping(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(sleeping());
  ::kill(-scipy, SIGKILL);
  Ran hanging = finish(scipy);
  EXPECT_TRUE(WIFSIGNALED(hanging.status));
}

// The pip run and the probe as the toolbox runs them, through the command sandbox.
TEST_F(FakeUvTest, RunsInTheCommandSandbox) {
  prepare();
  namespace jail = ksd::shell::jail;
  jail::RunProfile profile{"toolbox", "http://toolbox:pass@127.0.0.1:9", dir_.path(), {}, {}};
  auto jailed = [&](const fs::path& root, const fs::path& scratch, const std::vector<std::string>& words,
                    const Env& env) -> Ran {
    auto command = jail::command_with_profile(root, root, scratch, words, {}, profile);
    EXPECT_TRUE(command) << command.error().chain();
    for (const auto& [k, v] : env) jail::set_env(*command, k, v);
    kest::files::Fd log(::open((dir_.path() / "jail.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    kest::files::Fd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    command->fds = {{0, null.get()}, {1, log.get()}, {2, log.get()}};
    auto child = kest::process::spawn(*command);
    EXPECT_TRUE(child) << child.error().chain();
    auto status = child->wait();
    Ran r;
    r.status = status && status->code ? (*status->code << 8) : -1;
    r.out = kest::files::read_bounded(dir_.path() / "jail.log", 1 << 20).value_or("");
    return r;
  };
  const Env variables = {{"PATH", "/usr/bin:/bin"}, {"UV_CACHE_DIR", (work_ / "home/.cache/uv").string()},
                         {"UV_NO_CONFIG", "1"}, {"UV_NO_PROGRESS", "1"}, {"UV_PYTHON_DOWNLOADS", "never"},
                         {"PKG_CONFIG", "/usr/bin/false"}};
  // The sandbox's temporary folder is a fresh file system inside the run: files written
  // into it beforehand are not there.
  auto args = pip_args();
  Ran hidden = jailed(version_ / "env", work_, args, variables);
  EXPECT_EQ(hidden.last(), "fake uv: no build constraints at " + args[12]) << hidden.out;
  // Requirements the run may read.
  fs::path pins = dir_.path() / "pins";
  fs::create_directories(pins);
  fs::copy_file(args[12], pins / "build-constraints.txt");
  fs::copy_file(args[15], pins / "requirements.txt");
  args[12] = (pins / "build-constraints.txt").string();
  args[15] = (pins / "requirements.txt").string();
  profile.readable = {pins};
  Ran pip = jailed(version_ / "env", work_, args, variables);
  EXPECT_EQ(pip.exit(), 0) << pip.out;
  auto runs = fake_uv::runs(version_);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 4u);
  EXPECT_EQ(runs->back().args, std::vector<std::string>(args.begin() + 1, args.end()));
  EXPECT_EQ(runs->back().proxy.at("HTTPS_PROXY"), "http://toolbox:pass@127.0.0.1:9");
  EXPECT_EQ(runs->back().proxy.size(), 9u);

  profile = {"check", std::nullopt, dir_.path(), {}, {}};
  fs::create_directories(dir_.path() / "check/a");
  fs::create_directories(dir_.path() / "check/b/home");
  Ran numpy = jailed(dir_.path() / "check/a", dir_.path() / "check/b",
                     {(version_ / "env/bin/python3").string(), "-I", "-c", kProbe, "numpy"}, {});
  EXPECT_EQ(numpy.exit(), 0) << numpy.out;
  EXPECT_EQ(numpy.out, "3.11.17 2.4.6\n");
}

TEST_F(FakeUvTest, RefusesAControlItDoesNotUnderstand) {
  install("pip explode\n");
  Ran r = run({(version_ / "uv/bin/uvx").string()}, {});
  EXPECT_EQ(r.exit(), 2);
  EXPECT_EQ(r.last(), "fake uv: control line 1 of " + (version_ / "uv/share/fake-uv/control").string() +
                          " is not understood: pip explode");
}

}  // namespace
}  // namespace fake_uv
