// The toolbox modes and the daemon's background installation as real processes:
// `ksd --toolbox` and `ksd --install-toolbox` with the shipped texts (which stop before
// anything is fetched) and, in the build that reads its texts from a folder, with the
// fake uv of the local test channel; then a daemon that installs once the fake
// gateway's welcome names the toolbox hosts.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "base/files/fd.h"
#include "base/files/temporary_directory.h"
#include "base/json/json.h"
#include "base/process/child.h"
#include "channel.h"
#include "fake_gateway.h"
#include "fake_uv.h"
#include "harness.h"
#include "kest/compute/v1/gateway.pb.h"

namespace {

namespace fs = std::filesystem;
namespace v1 = kest::compute::v1;
using namespace std::chrono_literals;
using kest::files::Fd;
using kest::json::Json;
using kest::testing::slurp;

struct Ran {
  int code = -1;
  std::string out, err;
};

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// What python3's json reads in a file, dumped back compactly: an independent reader.
std::string python_json(const fs::path& file, const std::string& expression = "d") {
  return kest::testing::shell("python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
                              "print(json.dumps(" + expression + ", separators=(\",\",\":\"), ensure_ascii=False))' '" +
                              file.string() + "'");
}

class ToolboxModes : public ::testing::Test {
 protected:
  void SetUp() override {
    support = fs::path(dir.path()) / "support";
    ASSERT_EQ(::mkdir(support.c_str(), 0700), 0);
    folder = fs::path(support.string() + "-toolbox");
  }

  Ran run(const std::string& program, std::vector<std::string> args,
          std::vector<std::pair<std::string, std::string>> extra = {}) {
    // Standard input stays open until the program ends: its end is the modes' lifeline.
    int input[2];
    EXPECT_EQ(::pipe2(input, O_CLOEXEC), 0);
    Fd null(input[0]), keep(input[1]);
    Fd out(::open((dir.path() / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    Fd err(::open((dir.path() / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    kest::process::Command command;
    command.program = program;
    command.args = std::move(args);
    command.env = kest::testing::environment();
    for (auto& [key, value] : extra) command.env.emplace_back(key, value);
    command.fds = {{0, null.get()}, {1, out.get()}, {2, err.get()}};
    auto child = kest::process::spawn(command);
    EXPECT_TRUE(child) << child.error().chain();
    Ran ran;
    if (!child) return ran;
    auto status = child->wait_for(240s);
    if (status && *status) ran.code = (*status)->code.value_or(-1);
    ran.out = slurp(dir.path() / "out");
    ran.err = slurp(dir.path() / "err");
    return ran;
  }

  // A texts folder naming the fake uv of a fresh channel that follows `control`.
  fs::path fake_texts(const std::string& control) {
    const fs::path texts = dir.path() / "texts";
    fs::create_directories(texts);
    auto channel = conda_channel::Channel::create(dir.path() / "channel", "linux-64");
    EXPECT_TRUE(channel);
    auto lock = fake_uv::add_uv(*channel, control);
    EXPECT_TRUE(lock) << lock.error().chain();
    const std::string hash = "--hash=sha256:" + std::string(64, 'b');
    const std::pair<const char*, std::string> files[] = {
        {"format.txt", "1"},
        {"uv-lock.json", lock ? *lock : ""},
        {"python-version.txt", "3.11.17\n"},
        {"requirements.txt", "# test pins\nnumpy==2.4.6 \\\n    " + hash + "\n"},
        {"build-constraints.txt", "# test constraints\nsetuptools==84.0.0 \\\n    " + hash + "\n"},
        {"installed-size.json", "{\"linux-x86_64\":{\"digest\":\"0000000000000000\",\"steps\":[1,2,3]},"
                                "\"linux-aarch64\":{\"digest\":\"0000000000000000\",\"steps\":[1,2,3]}}"},
    };
    for (const auto& [name, text] : files) std::ofstream(texts / name, std::ios::binary) << text;
    return texts;
  }

  // A daemon of the build with texts, on a state folder beside `support`, for `gateway`.
  kest::process::Child daemon(const fake_gateway::FakeGateway& gateway, const fs::path& texts, const fs::path& state) {
    const fs::path config = dir.path() / "config.json";
    std::ofstream(config) << R"({"node_id":"6f1c2b9e-4d3a-4c5b-9e8f-0a1b2c3d4e5f","gateway_url":")" << gateway.url()
                          << R"(","bootstrap_token":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"})";
    ::chmod(config.c_str(), 0600);
    Fd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    Fd err(::open((dir.path() / "daemon.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    kest::process::Command command;
    command.program = KSD_WITH_TEXTS;
    command.args = {"--config", config.string(), "--state-dir", state.string()};
    command.env = kest::testing::environment();
    command.env.emplace_back("KSD_TOOLBOX_TEXTS", texts.string());
    command.fds = {{0, null.get()}, {1, err.get()}, {2, err.get()}};
    auto child = kest::process::spawn(command);
    EXPECT_TRUE(child) << child.error().chain();
    return std::move(*child);
  }
  bool logged(const std::string& text, std::chrono::seconds limit) const {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(50ms))
      if (slurp(dir.path() / "daemon.err").find(text) != std::string::npos) return true;
    return false;
  }

  kest::files::TemporaryDirectory dir = std::move(*kest::files::TemporaryDirectory::create("ksd-toolbox-"));
  fs::path support, folder;
};

// The shipped texts name no SHA-256: the attempt stops at uv, and says so.
TEST_F(ToolboxModes, ShippedTextsStopBeforeAnythingIsFetched) {
  Ran missing = run(KSD_BINARY, {"--toolbox", "--support-dir", support.string()});
  ASSERT_EQ(missing.code, 0) << missing.err;
  auto described = kest::json::parse(missing.out);
  ASSERT_TRUE(described) << missing.out;
  EXPECT_EQ((*described)["state"], "missing");
  EXPECT_TRUE((*described)["message"].is_null());
  EXPECT_EQ((*described)["size"], 0);
  EXPECT_EQ((*described)["packages"].size(), 20u);
  EXPECT_EQ((*described)["packages"][4].dump(), R"({"name":"Python","version":"3.11.17"})");
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_TRUE(fs::is_regular_file(folder / "lock"));

  Ran install = run(KSD_BINARY, {"--install-toolbox", "--support-dir", support.string(), "--hosts",
                                 "pypi.org,files.pythonhosted.org"});
  EXPECT_EQ(install.code, 1);
  EXPECT_TRUE(install.err.starts_with("Error: uv didn't install")) << install.err;
  EXPECT_NE(install.err.find("SHA-256"), std::string::npos) << install.err;
  const std::string message = python_json(folder / "status.json", "d[\"message\"]");
  EXPECT_TRUE(message.starts_with("\"uv didn't install: ")) << message;
  EXPECT_EQ(python_json(folder / "status.json", "d[\"state\"]"), "\"failed\"\n");
  EXPECT_TRUE(fs::exists(folder / "failed"));
  EXPECT_TRUE(slurp(folder / "message").starts_with("Kest couldn't set up Python on this Mac: uv didn't install: "));
  // Nothing came of the channel: no archive in the package cache, no uv.
  EXPECT_FALSE(fs::exists(folder / ("0" + std::string(15, '0'))));
  std::error_code ec;
  size_t cached = 0;
  for (auto it = fs::directory_iterator(support.string() + "-packages/cache", ec); !ec && it != fs::directory_iterator();
       ++it)
    ++cached;
  EXPECT_EQ(cached, 0u);

  Ran failed = run(KSD_BINARY, {"--toolbox", "--support-dir", support.string()});
  ASSERT_EQ(failed.code, 0) << failed.err;
  auto after = kest::json::parse(failed.out);
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["state"], "failed");
  EXPECT_EQ("\"" + (*after)["message"].get<std::string>() + "\"\n", message);
}

TEST_F(ToolboxModes, InstallToolboxInstallsChecksAndSwitches) {
  const fs::path texts = fake_texts(fake_uv::ready_control());
  const std::vector<std::pair<std::string, std::string>> env = {{"KSD_TOOLBOX_TEXTS", texts.string()}};
  Ran install = run(KSD_WITH_TEXTS, {"--install-toolbox", "--support-dir", support.string(), "--hosts", "pypi.org"}, env);
  ASSERT_EQ(install.code, 0) << install.err;
  EXPECT_EQ(install.out, "");

  // The files and their modes.
  const std::string version = fs::read_symlink(folder / "current").string();
  ASSERT_EQ(version.size(), 16u);
  const fs::path v = folder / version;
  EXPECT_EQ(mode_of(folder), 0700u);
  for (const char* shim : {"python3", "python", "python3.11", "uv", "uvx", "pip", "pip3", "pip3.11"})
    EXPECT_EQ(mode_of(folder / "bin" / shim), 0555u) << shim;
  for (const char* file : {"status.json", "message"}) EXPECT_EQ(mode_of(folder / file), 0644u) << file;
  EXPECT_FALSE(fs::exists(folder / "failed"));
  EXPECT_FALSE(fs::exists(folder / "work"));
  EXPECT_EQ(mode_of(v / "sealed"), 0444u);
  EXPECT_EQ(mode_of(v / "imports.json"), 0444u);
  EXPECT_EQ(mode_of(v / "env/pyvenv.cfg"), 0444u);
  EXPECT_EQ(mode_of(v / "uv/bin/uv"), 0555u);
  EXPECT_EQ(python_json(v / "imports.json", "d[\"modules\"][\"numpy\"]"), "\"2.4.6\"\n");
  EXPECT_EQ(python_json(folder / "status.json", "[d[\"state\"], d[\"message\"]]"),
            "[\"ready\",\"Python 3.11.17 with Pillow, pillow-heif, NumPy, SciPy, scikit-image, OpenCV and pyvips.\"]\n");

  // Its shims run its programs.
  Ran python = run((folder / "bin/python3").string(), {"--version"});
  EXPECT_EQ(python.code, 0);
  EXPECT_EQ(python.out + python.err, "Python 3.11.17\n");
  Ran uvx = run((folder / "bin/uvx").string(), {"a tool", "x'y"});
  EXPECT_EQ(uvx.code, 0);
  EXPECT_EQ(uvx.out, "a tool\nx'y\n");

  Ran described = run(KSD_WITH_TEXTS, {"--toolbox", "--support-dir", support.string()}, env);
  ASSERT_EQ(described.code, 0) << described.err;
  auto json = kest::json::parse(described.out);
  ASSERT_TRUE(json);
  EXPECT_EQ((*json)["state"], "ready");
  EXPECT_TRUE((*json)["message"].is_null());
  EXPECT_EQ((*json)["size"], 0);  // measured for another digest
  EXPECT_EQ((*json)["packages"].dump(),
            R"([{"name":"uv","version":"0.13.1"},{"name":"Python","version":"3.11.17"},{"name":"numpy","version":"2.4.6"}])");

  // Again on an installed toolbox: at once, the status written as ready again.
  fs::remove(folder / "status.json");
  Ran again = run(KSD_WITH_TEXTS, {"--install-toolbox", "--support-dir", support.string(), "--hosts", "pypi.org"}, env);
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(python_json(folder / "status.json", "d[\"state\"]"), "\"ready\"\n");
  EXPECT_EQ(fs::read_symlink(folder / "current").string(), version);
}

v1::ConnectResponse welcome(std::vector<std::string> hosts) {
  v1::ConnectResponse r;
  auto* w = r.mutable_welcome();
  w->set_connection_generation(5);
  w->set_heartbeat_interval_seconds(1);
  w->set_recovery_poll_interval_seconds(20);
  w->set_compatibility(1);
  w->set_selected_protocol(2);
  for (auto& host : hosts) w->add_toolbox_hosts(host);
  return r;
}

// The daemon waits for a welcome that names the toolbox hosts, installs in the
// background, then connects again to offer its modules.
TEST_F(ToolboxModes, TheDaemonInstallsOnceTheWelcomeNamesTheHosts) {
  const fs::path texts = fake_texts(fake_uv::ready_control());
  auto gateway = fake_gateway::FakeGateway::start();
  ASSERT_TRUE(gateway);
  using fake_gateway::Step;
  (*gateway)->script("Connect", {{Step::await_messages(1), Step::send(welcome({})), Step::sleep(3s),
                                  Step::finish(grpc::StatusCode::UNAVAILABLE, "going away")},
                                 {Step::await_messages(1), Step::send(welcome({"pypi.org"})), Step::silence()}});
  const fs::path state = dir.path() / "state";
  const fs::path toolbox = fs::path(state.string() + "-toolbox");
  auto daemon = this->daemon(**gateway, texts, state);
  auto state_of = [&] { return python_json(toolbox / "status.json", "[d[\"state\"], d[\"message\"]]"); };

  // The first welcome names no host: the task waits and takes no lock.
  ASSERT_TRUE((*gateway)->wait_for([](const auto& calls) { return !calls.empty(); }, 30s));
  for (auto end = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < end && state_of().find("Waiting") == std::string::npos;)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(state_of(), "[\"installing\",\"Waiting for this Mac to connect\xe2\x80\xa6\"]\n");
  EXPECT_FALSE(fs::exists(toolbox / "lock"));
  EXPECT_EQ(mode_of(toolbox / "bin/python3"), 0555u);

  // The gateway ends that call; the next welcome names the hosts.
  ASSERT_TRUE(logged("Kest's Python is set up", 200s)) << slurp(dir.path() / "daemon.err");
  EXPECT_EQ(fake_uv::runs(toolbox / fs::read_symlink(toolbox / "current"))->size(), 3u);
  EXPECT_EQ(state_of(), "[\"ready\",\"Python 3.11.17 with Pillow, pillow-heif, NumPy, SciPy, scikit-image, OpenCV "
                        "and pyvips.\"]\n");
  EXPECT_TRUE(fs::exists(toolbox / "current"));
  EXPECT_TRUE(logged("Kest's Python installed; connecting again to offer it", 30s));
  // The hello after that reports the toolbox's modules.
  EXPECT_TRUE((*gateway)->wait_for(
      [](const auto& calls) {
        for (const auto& call : calls) {
          if (call.messages.empty()) continue;
          v1::ConnectRequest hello;
          if (hello.ParseFromString(call.messages[0]) && hello.has_hello() &&
              hello.hello().capabilities().tools().python_modules().count("numpy"))
            return hello.hello().capabilities().tools().python_modules().at("numpy") == "2.4.6";
        }
        return false;
      },
      60s));
  (void)daemon.signal(SIGTERM);
  (void)daemon.wait_for(20s);
}

// Whether some process waits for a flock on the file (the "->" lines of /proc/locks).
bool lock_waited_for(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return false;
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);)
    if (line.find("-> FLOCK") != std::string::npos && line.find(inode) != std::string::npos) return true;
  return false;
}

// `ksd --install-toolbox` holds the lock: the daemon's attempt waits for it, then finds
// the toolbox ready and installs nothing itself.
TEST_F(ToolboxModes, TheDaemonsAttemptWaitsForTheForegroundInstallation) {
  const fs::path texts = fake_texts(fake_uv::ready_control());
  const fs::path state = dir.path() / "state";
  ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
  const fs::path toolbox = fs::path(state.string() + "-toolbox");

  // The foreground installation, stopped while it holds the lock.
  int input[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  Fd input_read(input[0]), input_write(input[1]);
  Fd out(::open((dir.path() / "foreground.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  kest::process::Command command;
  command.program = KSD_WITH_TEXTS;
  command.args = {"--install-toolbox", "--support-dir", state.string(), "--hosts", "pypi.org"};
  command.env = kest::testing::environment();
  command.env.emplace_back("KSD_TOOLBOX_TEXTS", texts.string());
  command.fds = {{0, input_read.get()}, {1, out.get()}, {2, out.get()}};
  auto foreground = kest::process::spawn(command);
  ASSERT_TRUE(foreground);
  // Its first status says it holds the lock.
  bool started = false;
  for (auto end = std::chrono::steady_clock::now() + 60s; !started && std::chrono::steady_clock::now() < end;) {
    auto status = kest::json::parse(slurp(toolbox / "status.json"));
    started = status && status->is_object() && (*status)["pid"] == foreground->pid() &&
              (*status)["state"] == "installing";
    if (!started) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(started);
  ASSERT_TRUE(foreground->signal(SIGSTOP));
  auto still = foreground->wait_for(0s);
  ASSERT_TRUE(still && !*still) << "the foreground installation ended before it could be stopped";

  auto gateway = fake_gateway::FakeGateway::start();
  ASSERT_TRUE(gateway);
  using fake_gateway::Step;
  (*gateway)->script("Connect", {{Step::await_messages(1), Step::send(welcome({"pypi.org"})), Step::silence()}});
  auto daemon = this->daemon(**gateway, texts, state);
  bool waiting = false;
  for (auto end = std::chrono::steady_clock::now() + 60s; !waiting && std::chrono::steady_clock::now() < end;) {
    waiting = lock_waited_for(toolbox / "lock");
    if (!waiting) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(waiting);
  EXPECT_FALSE(fs::exists(toolbox / "current"));

  ASSERT_TRUE(foreground->signal(SIGCONT));
  auto ended = foreground->wait_for(200s);
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ((*ended)->code, 0) << slurp(dir.path() / "foreground.err");
  ASSERT_TRUE(logged("Kest's Python is set up", 60s)) << slurp(dir.path() / "daemon.err");
  EXPECT_EQ(python_json(toolbox / "status.json", "d[\"state\"]"), "\"ready\"\n");
  // One installation's runs: the daemon ran no uv.
  EXPECT_EQ(fake_uv::runs(toolbox / fs::read_symlink(toolbox / "current"))->size(), 3u);
  (void)daemon.signal(SIGTERM);
  (void)daemon.wait_for(20s);
}

// What "at once" allows on a loaded machine; the work the race drops would never end.
constexpr auto kAtOnce = 5s;

// True when the process is gone (a zombie left for its adopter counts as gone).
bool gone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  if (text.empty()) return true;
  const size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// A foreground installation that waits for the lock another installer holds: the end
// of its standard input and SIGTERM each end it at once with success.
TEST_F(ToolboxModes, TheRaceEndsAnInstallationWaitingForTheLock) {
  ASSERT_EQ(run(KSD_BINARY, {"--toolbox", "--support-dir", support.string()}).code, 0);
  Fd held(::open((folder / "lock").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(held);
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  for (bool by_signal : {false, true}) {
    SCOPED_TRACE(by_signal ? "SIGTERM" : "end of input");
    int input[2];
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    Fd input_read(input[0]), input_write(input[1]);
    Fd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    Fd err(::open((dir.path() / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    kest::process::Command command;
    command.program = KSD_BINARY;
    command.args = {"--install-toolbox", "--support-dir", support.string(), "--hosts", "example.invalid"};
    command.env = kest::testing::environment();
    command.fds = {{0, by_signal ? input_read.get() : null.get()}, {1, err.get()}, {2, err.get()}};
    auto child = kest::process::spawn(command);
    ASSERT_TRUE(child) << child.error().chain();
    if (by_signal) {
      bool waiting = false;
      for (auto end = std::chrono::steady_clock::now() + 60s; !waiting && std::chrono::steady_clock::now() < end;) {
        waiting = lock_waited_for(folder / "lock");
        if (!waiting) std::this_thread::sleep_for(10ms);
      }
      ASSERT_TRUE(waiting);
      ASSERT_TRUE(child->signal(SIGTERM));
    }
    auto ended = child->wait_for(kAtOnce);
    ASSERT_TRUE(ended && *ended) << "it waited for the lock: " << slurp(dir.path() / "err");
    EXPECT_EQ((*ended)->code, 0) << slurp(dir.path() / "err");
  }
  EXPECT_FALSE(fs::exists(folder / "current"));
}

// The end of its standard input ends a foreground installation whose installer hangs,
// at once; the installer's process group goes with it through the helper guard.
TEST_F(ToolboxModes, AHungInstallerGoesWithTheInstallationItsRaceDropped) {
  const fs::path texts = fake_texts(fake_uv::ready_control() + "python hang\n");
  int input[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  Fd input_read(input[0]), input_write(input[1]);
  Fd err(::open((dir.path() / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  kest::process::Command command;
  command.program = KSD_WITH_TEXTS;
  command.args = {"--install-toolbox", "--support-dir", support.string(), "--hosts", "pypi.org"};
  command.env = kest::testing::environment();
  command.env.emplace_back("KSD_TOOLBOX_TEXTS", texts.string());
  command.fds = {{0, input_read.get()}, {1, err.get()}, {2, err.get()}};
  auto child = kest::process::spawn(command);
  ASSERT_TRUE(child) << child.error().chain();
  input_read.reset();

  // The hanging run of `uv python install`, with its child.
  std::optional<fake_uv::Run> hung;
  for (auto end = std::chrono::steady_clock::now() + 120s; !hung && std::chrono::steady_clock::now() < end;) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
      auto runs = fake_uv::runs(entry.path());
      if (!runs) continue;
      for (const auto& r : *runs)
        if (r.child != 0 && !r.args.empty() && r.args[0] == "python") hung = r;
    }
    if (!hung) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(hung) << slurp(dir.path() / "err");
  ASSERT_FALSE(gone(hung->pid));

  input_write.reset();
  auto ended = child->wait_for(kAtOnce);
  ASSERT_TRUE(ended && *ended) << "it waited for the hung installer: " << slurp(dir.path() / "err");
  EXPECT_EQ((*ended)->code, 0) << slurp(dir.path() / "err");
  bool ended_too = false;
  for (auto end = std::chrono::steady_clock::now() + 20s; !ended_too && std::chrono::steady_clock::now() < end;) {
    ended_too = gone(hung->pid) && gone(hung->child);
    if (!ended_too) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(ended_too) << "the installer outlived the installation";
}

}  // namespace
