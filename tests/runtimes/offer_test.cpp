// What the node offers of its runtimes and tools, through the real `ksd` against the
// fake gateway: the Chromium runtime setup until it is installed and the runtime on the
// connection after; the tools record with a fake ffmpeg on the PATH; a configured
// runtime only while its grant passes; the Claude Code and Codex programs found on the
// agent path or configured, as the agent rules allow, on each connection anew; an
// agent operation resolving the found agent.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/files/fd.h"
#include "base/files/temporary_directory.h"
#include "base/process/child.h"
#include "fake_gateway.h"
#include "kest/compute/v1/gateway.pb.h"
#include "harness.h"
#include "stateful.h"

// The tests spawn the ksd binary as a child process and judge it by what the gateway records of
// its calls, by its log and by its state folder. The fixture writes the configuration, builds the
// environment, spawns the node and parses the hello of a chosen connection; hello() also saves the
// raw bytes, which decoded() prints through protoc. The gateway must be scripted and its URL
// configured before start(), and decoded() speaks of the hello fetched last. One folder, at_,
// holds all that belongs to the current node, so a test that runs several nodes in turn moves it
// with use() first.
extern char** environ;

namespace {

using kest::testing::slurp;
using kest::testing::shell;

using namespace std::chrono_literals;
using fake_gateway::FakeGateway;
using fake_gateway::Step;
namespace fs = std::filesystem;
namespace v1 = kest::compute::v1;

// Written into the configuration and also used as the address of the operation in the last test,
// so the two must stay equal.
constexpr const char* kNode = "6f1c2b9e-4d3a-4c5b-9e8f-0a1b2c3d4e5f";
constexpr const char* kToken = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

// Scripts that send this follow it with silence, which leaves the connection open while the test
// examines the hello.
v1::ConnectResponse welcome() {
  v1::ConnectResponse r;
  auto* w = r.mutable_welcome();
  w->set_connection_generation(5);
  w->set_heartbeat_interval_seconds(1);
  w->set_recovery_poll_interval_seconds(20);
  w->set_compatibility(1);
  w->set_selected_protocol(2);
  return r;
}

// Compares whole names. An empty message offers nothing, so a false result means something only if
// hello() really received a message; hello() records its own failure when it did not.
bool offers(const v1::ConnectRequest& hello, const std::string& name) {
  for (const auto& n : hello.hello().capabilities().offered_capabilities())
    if (n == name) return true;
  return false;
}

class Offer : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::move(*kest::files::TemporaryDirectory::create("ksd-offer-"));
    // Resolves symbolic links in the temporary path, because the last test compares paths that the
    // node stored with paths built from this one, as text.
    base_ = fs::canonical(dir_.path());
    at_ = base_;
    fs::create_directory(base_ / "bin");
    // The unnamed stream closes at the end of the statement, so the script is complete before it
    // is made executable and before anything runs it.
    std::ofstream(base_ / "bin" / "ffmpeg") << "#!/bin/sh\nexit 0\n";
    ::chmod((base_ / "bin" / "ffmpeg").c_str(), 0755);
  }
  // Runs even when a failed ASSERT leaves the test body early, so the node is still stopped; after
  // a stop() in the body it does nothing.
  void TearDown() override { stop(); }
  // `runtimes` is raw JSON placed between the token's closing quote and the final brace, so it
  // must begin with a comma, as in `,"agent_path":["/x"]`. Nothing is escaped: paths and URLs must
  // hold no quotes or backslashes.
  void configure(const std::string& gateway_url, const std::string& runtimes = "") {
    std::ofstream(at_ / "config.json") << R"({"node_id":")" << kNode << R"(","gateway_url":")" << gateway_url
                                         << R"(","bootstrap_token":")" << kToken << "\"" << runtimes << "}";
    ::chmod((at_ / "config.json").c_str(), 0600);
  }
  // Builds the command for the daemon and for the install alike. The command holds bare descriptor
  // numbers, so err_ and null_ must stay open until spawn() has run; the next call replaces both,
  // which does not touch the descriptors a running child already has.
  kest::process::Command command(std::vector<std::string> args) {
    kest::process::Command c;
    c.program = KSD_BINARY;
    c.args = std::move(args);
    // Passes on the caller's environment without PATH, which is set below, and without
    // KSD_SKIP_CHROMIUM, so that a setting on the host does not decide what the node offers.
    for (char** e = environ; *e; ++e) {
      std::string entry(*e);
      auto eq = entry.find('=');
      if (eq == std::string::npos || entry.substr(0, eq) == "PATH" || entry.substr(0, eq) == "KSD_SKIP_CHROMIUM")
        continue;
      c.env.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    }
    // The test's own programs come first, and the system folders after them still supply tools
    // such as the python3 that the first test expects in the hello.
    c.env.emplace_back("PATH", (base_ / "bin").string() + ":/usr/bin:/bin");
    // Removes an inherited entry before adding the override, so the name appears once. An empty
    // value is still passed as a set variable, which the KSD_SKIP_CODEX case depends on.
    for (const auto& [key, value] : extra_env_) {
      std::erase_if(c.env, [&](const auto& entry) { return entry.first == key; });
      c.env.emplace_back(key, value);
    }
    // Appending matters because the install command logs to the same file as the running daemon:
    // each write goes to the end instead of over the other's text.
    err_ = kest::files::Fd(::open((at_ / "err").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    null_ = kest::files::Fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    c.fds = {{0, null_.get()}, {1, null_.get()}, {2, err_.get()}};
    return c;
  }
  // A failed ASSERT returns from this helper only, not from the test. node_ then stays empty,
  // stop() does nothing, and hello() reports the missing connection after its wait.
  void start() {
    auto child = kest::process::spawn(command({"--config", (at_ / "config.json").string(), "--state-dir",
                                               (at_ / "state").string()}));
    ASSERT_TRUE(child) << child.error().chain();
    node_.emplace(std::move(*child));
  }
  // Asks with SIGTERM and waits up to ten seconds. Both results are dropped, so a node that ends
  // badly does not fail the test here.
  void stop() {
    if (!node_) return;
    (void)node_->signal(SIGTERM);
    (void)node_->wait_for(10s);
    node_.reset();
  }
  // The hello of the `index`th connection (counting from 0).
  v1::ConnectRequest hello(FakeGateway& g, size_t index) {
    v1::ConnectRequest out;
    // Only connections that have sent a message count. With calls holding a hello, nothing and a
    // hello, index 1 is the third call. The wait and the loop below must count alike, or the wrong
    // hello would be returned.
    const bool arrived = g.wait_for(
        [index](const auto& calls) {
          size_t n = 0;
          for (const auto& call : calls)
            if (call.method.ends_with("/Connect") && !call.messages.empty()) ++n;
          // Index 1 needs two hellos, so the count must exceed the index.
          return n > index;
        },
        20s);
    // The function returns a value, so a fatal assertion cannot be used here; the caller gets an
    // empty message and its own checks run on that.
    EXPECT_TRUE(arrived) << slurp(at_ / "err");
    if (!arrived) return out;
    const auto calls = g.calls("Connect");
    size_t n = 0;
    for (const auto& call : calls) {
      if (call.messages.empty()) continue;
      if (n++ == index) {
        EXPECT_TRUE(out.ParseFromString(call.messages[0]));
        // Each fetch overwrites the file, so decoded() must be called before the next hello() if
        // the earlier one is meant.
        std::ofstream(at_ / "hello.bin", std::ios::binary) << call.messages[0];
        break;
      }
    }
    return out;
  }
  // Gives protoc's text form of the saved bytes, read from the .proto file itself and so
  // independent of the classes compiled into this test.
  std::string decoded() const {
    return shell("protoc --decode=kest.compute.v1.ConnectRequest -I " KEST_PROTO_DIR
                 " kest/compute/v1/gateway.proto < '" + (at_ / "hello.bin").string() + "'");
  }
  // Later nodes keep their configuration, state, log and hello in `folder`.
  void use(const fs::path& folder) {
    // Call it before configure() and with no node running: configure(), command() and hello() all
    // read at_. The bin folder on the PATH stays under base_.
    at_ = folder;
    fs::create_directories(at_);
  }

  kest::files::TemporaryDirectory dir_ = std::move(*kest::files::TemporaryDirectory::create("ksd-unused-"));
  // base_ is fixed for the whole test; at_ equals it until use() moves it.
  fs::path base_, at_;
  // Applied by command(), so a change takes effect at the next start.
  std::vector<std::pair<std::string, std::string>> extra_env_;
  kest::files::Fd err_, null_;
  std::optional<kest::process::Child> node_;
};

TEST_F(Offer, TheChromiumSetupUntilInstalledThenTheRuntime) {
  fs::copy_file(FAKE_CHROMIUM, base_ / "bin" / "chromium");
  auto g = std::move(*FakeGateway::start());
  // The gateway falls silent after the welcome and does not end the connection, so a second hello
  // shows that the node reconnected of its own accord.
  g->script("Connect", {{Step::await_messages(1), Step::send(welcome()), Step::silence()}});
  configure(g->url());
  start();
  v1::ConnectRequest first = hello(*g, 0);
  EXPECT_TRUE(offers(first, "compute.bash.v1")) << slurp(base_ / "err");
  EXPECT_TRUE(offers(first, "compute.profile.runtime-setup.chromium.v1"));
  EXPECT_FALSE(offers(first, "compute.runtime.chromium.v1"));
  EXPECT_EQ(first.hello().capabilities().runtimes_size(), 0);
  // The tools record, read back by protoc.
  const std::string text = decoded();
  EXPECT_NE(text.find("commands: \"ffmpeg\""), std::string::npos) << text;
  EXPECT_NE(text.find("commands: \"python3\""), std::string::npos) << text;
  EXPECT_NE(text.find("python_version: \""), std::string::npos) << text;

  // Runs beside the daemon on the same state folder, which is how the daemon can notice the
  // result.
  auto install = kest::process::spawn(
      command({"install-runtime", "chromium.v1", "--state-dir", (base_ / "state").string()}));
  ASSERT_TRUE(install);
  auto status = install->wait_for(30s);
  // Three things are checked in turn: the wait worked, the process ended within the time, and it
  // ended with success.
  ASSERT_TRUE(status && *status && (*status)->success()) << slurp(base_ / "err");

  // The running daemon sees the runtime installed and connects again to offer it.
  v1::ConnectRequest second = hello(*g, 1);
  EXPECT_NE(slurp(base_ / "err").find("chromium.v1 installed; connecting again to offer it"), std::string::npos)
      << slurp(base_ / "err");
  stop();
  EXPECT_TRUE(offers(second, "compute.runtime.chromium.v1")) << slurp(base_ / "err");
  EXPECT_FALSE(offers(second, "compute.profile.runtime-setup.chromium.v1"));
  // Fatal, because reading element 0 of an empty list is not allowed.
  ASSERT_EQ(second.hello().capabilities().runtimes_size(), 1);
  EXPECT_EQ(second.hello().capabilities().runtimes(0).id(), "chromium.v1");
  EXPECT_EQ(second.hello().capabilities().runtimes(0).kind(), v1::RUNTIME_KIND_CHROMIUM);
}

TEST_F(Offer, AConfiguredRuntimeIsOfferedOnlyWhileItsGrantPasses) {
  fs::create_directories(base_ / "node" / "bin");
  // The content plays no part in the test; what changes between the two connections is the file's
  // mode.
  std::ofstream(base_ / "node" / "bin" / "node") << "#!/bin/sh\n";
  ::chmod((base_ / "node" / "bin" / "node").c_str(), 0755);
  auto g = std::move(*FakeGateway::start());
  // Every connection ends at once with a one-second retry, so the node connects again.
  g->script("Connect", {{Step::await_messages(1), Step::retry_after(1s)}});
  // The root is the folder above bin, not the program. The text begins with a comma, as
  // configure() requires.
  configure(g->url(), R"(,"runtimes":[{"id":"node.v1","kind":"node","root":")" + (base_ / "node").string() + "\"}]");
  start();
  v1::ConnectRequest first = hello(*g, 0);
  EXPECT_TRUE(offers(first, "compute.runtime.node.v1")) << slurp(base_ / "err");
  ASSERT_EQ(first.hello().capabilities().runtimes_size(), 1);
  EXPECT_EQ(first.hello().capabilities().runtimes(0).kind(), v1::RUNTIME_KIND_NODE);

  // The program loses its execute bit: the next connection no longer offers it.
  ::chmod((base_ / "node" / "bin" / "node").c_str(), 0644);
  // The retry delay of one second gives the mode change time to happen before the node makes its
  // next offer.
  v1::ConnectRequest second = hello(*g, 1);
  EXPECT_FALSE(offers(second, "compute.runtime.node.v1")) << slurp(base_ / "err");
  EXPECT_EQ(second.hello().capabilities().runtimes_size(), 0);
  stop();
}

// The agent programs of the tests: the fake agents, or a launcher script that answers as
// Claude Code would.
void fake_claude(const fs::path& folder) {
  fs::create_directories(folder);
  fs::copy_file(FAKE_CLAUDE, folder / "claude", fs::copy_options::overwrite_existing);
}
// The answer to a version query looks right, but the file is a shell script. The cases using it
// expect no offer, so the right words alone are not enough.
void script_claude(const fs::path& folder) {
  fs::create_directories(folder);
  std::ofstream(folder / "claude") << "#!/bin/sh\necho '2.1.0 (Claude Code)'\n";
  ::chmod((folder / "claude").c_str(), 0755);
}
// A variant is written to a file beside the program. An empty one writes no file and removes none,
// so a folder once given "old" keeps it; the cases avoid this by using folders of their own.
void fake_codex(const fs::path& folder, const std::string& variant = "") {
  fs::create_directories(folder);
  fs::copy_file(FAKE_CODEX, folder / "codex", fs::copy_options::overwrite_existing);
  if (!variant.empty()) std::ofstream(folder / "fake-agent-variant") << variant;
}

// A real agent in the search's fixed folders would be offered beside the fakes.
bool agents_installed_here() {
  std::vector<fs::path> folders = {"/opt/homebrew/bin", "/usr/local/bin"};
  // Takes the home folder from the account database, not from HOME. Without an account entry just
  // the two fixed folders are checked.
  if (const passwd* account = ::getpwuid(::getuid()); account && account->pw_dir)
    folders.insert(folders.end(), {fs::path(account->pw_dir) / ".local/bin", fs::path(account->pw_dir) / ".claude/local"});
  for (const auto& folder : folders)
    for (const char* name : {"claude", "codex"})
      if (::access((folder / name).c_str(), F_OK) == 0) return true;
  return false;
}

// The agent lines of a hello that protoc decoded: capability names, runtime ids and kinds.
std::string agent_lines(const std::string& decoded) {
  std::istringstream in(decoded);
  std::string line, out;
  while (std::getline(in, line)) {
    if (line.find("claude") == std::string::npos && line.find("codex") == std::string::npos &&
        line.find("CLAUDE") == std::string::npos && line.find("CODEX") == std::string::npos)
      continue;
    out += line.substr(line.find_first_not_of(' ')) + "\n";
  }
  return out;
}

// What a hello offering these agents ("claude-code", "codex"), in the order of the offer,
// says of them.
std::string offering(const std::vector<std::string>& agents) {
  std::string out;
  for (const auto& a : agents) out += "offered_capabilities: \"compute.runtime." + a + ".v1\"\n";
  for (const char* a : {"claude-code", "codex"})
    if (std::find(agents.begin(), agents.end(), a) != agents.end())
      out += "offered_capabilities: \"compute.profile.agent." + std::string(a) + ".v1\"\n";
  for (const auto& a : agents)
    out += "id: \"" + a + ".v1\"\nkind: " + (a == "codex" ? "RUNTIME_KIND_CODEX" : "RUNTIME_KIND_CLAUDE_CODE") + "\n";
  return out;
}

// A length above 1 means that an item already follows the bracket, so a comma is due: {"a", "b"}
// gives ["a","b"] and no items give []. Items are not escaped.
std::string json_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (const auto& item : items) out += (out.size() > 1 ? ",\"" : "\"") + item + "\"";
  return out + "]";
}

// Each set-up of agents with what the hello offers of them. The agent path is the case's
// folder "agents"; configured installations are written in as given.
TEST_F(Offer, TheFoundAndConfiguredAgentsTheRulesAllow) {
  if (agents_installed_here()) GTEST_SKIP() << "an agent is installed in the search's fixed folders";
  struct Case {
    std::string name;
    std::function<void(const fs::path& folder)> setup;
    std::vector<std::string> declined;
    std::vector<std::pair<std::string, std::string>> env;
    // A function because the paths depend on the case's folder, which is known only in the loop;
    // an empty function leaves the list out of the configuration.
    std::function<std::string(const fs::path& folder)> runtimes;  // the configuration's list, or none
    // Order counts, since the result is compared as text.
    std::vector<std::string> offered;
  };
  auto both = [](const fs::path& f) {
    fake_claude(f / "agents");
    fake_codex(f / "agents");
  };
  auto installation = [](const std::string& id, const std::string& kind, const fs::path& root) {
    return R"({"id":")" + id + R"(","kind":")" + kind + R"(","root":")" + root.string() + "\"}";
  };
  // Each entry gives name, set-up, declined agents, environment, configured list and expected
  // offer. The lambdas that call installation() hold it by reference, so the cases must not
  // outlive this test body.
  const std::vector<Case> cases = {
      {"both found", both, {}, {}, {}, {"claude-code", "codex"}},
      {"claude code declined", both, {"claude-code"}, {}, {}, {"codex"}},
      {"codex declined", both, {"codex"}, {}, {}, {"claude-code"}},
      {"codex too old",
       [](const fs::path& f) {
         fake_claude(f / "agents");
         fake_codex(f / "agents", "old");
       },
       {}, {}, {}, {"claude-code"}},
      {"claude code a script",
       [](const fs::path& f) {
         script_claude(f / "agents");
         fake_codex(f / "agents");
       },
       {}, {}, {}, {"codex"}},
      {"codex skipped by an empty variable", both, {}, {{"KSD_SKIP_CODEX", ""}}, {}, {"claude-code"}},
      {"claude code skipped", both, {}, {{"KSD_SKIP_CLAUDE_CODE", "1"}}, {}, {"codex"}},
      // Configured: a folder holding bin/claude, and the Codex program itself; offered in
      // the configuration's order.
      {"configured and passing",
       [](const fs::path& f) {
         // The agent path exists but is empty, so whatever is offered can come from the configured
         // installations only.
         fs::create_directories(f / "agents");
         fake_claude(f / "claude-install/bin");
         fake_codex(f / "codex-install");
       },
       {}, {},
       [&](const fs::path& f) {
         // Codex is listed first, against the fixed order of the profiles, so the expectation
         // shows that the runtimes follow the configuration.
         return "[" + installation("codex.v1", "codex", f / "codex-install/codex") + "," +
                installation("claude-code.v1", "claude_code", f / "claude-install") + "]";
       },
       {"codex", "claude-code"}},
      {"configured but a script and too old",
       [](const fs::path& f) {
         fs::create_directories(f / "agents");
         script_claude(f / "claude-install/bin");
         fake_codex(f / "codex-install/bin", "old");
       },
       {}, {},
       [&](const fs::path& f) {
         return "[" + installation("claude-code.v1", "claude_code", f / "claude-install") + "," +
                installation("codex.v1", "codex", f / "codex-install") + "]";
       },
       {}},
      {"configured but declined and skipped",
       [](const fs::path& f) {
         fs::create_directories(f / "agents");
         fake_claude(f / "claude-install/bin");
         fake_codex(f / "codex-install/bin");
       },
       {"claude-code"}, {{"KSD_SKIP_CODEX", "1"}},
       [&](const fs::path& f) {
         // Both installations would pass by themselves; one is refused by the declined list and
         // the other by the environment, so both refusals reach configured agents too.
         return "[" + installation("claude-code.v1", "claude_code", f / "claude-install") + "," +
                installation("codex.v1", "codex", f / "codex-install") + "]";
       },
       {}},
      // A configured agent that fails the rules leaves room for the one found.
      {"configured too old, found on the path",
       [](const fs::path& f) {
         fake_codex(f / "agents");
         fake_codex(f / "codex-install/bin", "old");
       },
       {}, {}, [&](const fs::path& f) { return "[" + installation("codex.v1", "codex", f / "codex-install") + "]"; },
       {"codex"}},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = base_ / ("case-" + std::to_string(index++));
    // A fresh folder for each case keeps state and the appended log of one node out of the next.
    use(folder);
    c.setup(folder);
    // A new gateway for each case, so index 0 is the first hello of this case's node.
    auto g = std::move(*FakeGateway::start());
    g->script("Connect", {{Step::await_messages(1), Step::send(welcome()), Step::silence()}});
    std::string extra = R"(,"agent_path":[")" + (folder / "agents").string() + "\"]";
    if (!c.declined.empty()) extra += ",\"declined_agents\":" + json_list(c.declined);
    if (c.runtimes) extra += ",\"runtimes\":" + c.runtimes(folder);
    configure(g->url(), extra);
    // Assigned, not added to, so the variables of the case before are gone.
    extra_env_ = c.env;
    start();
    v1::ConnectRequest first = hello(*g, 0);
    stop();
    // Guards the cases that expect no agents: an empty or failed hello would also have no agent
    // lines, but it would lack this capability.
    EXPECT_TRUE(offers(first, "compute.network.v1")) << slurp(folder / "err");
    EXPECT_EQ(agent_lines(decoded()), offering(c.offered)) << decoded() << slurp(folder / "err");
  }
}

// An agent that appears or goes away is offered anew on the next connection.
TEST_F(Offer, AnAgentAppearingOrGoingIsOfferedOnTheNextConnection) {
  if (agents_installed_here()) GTEST_SKIP() << "an agent is installed in the search's fixed folders";
  const fs::path agents = base_ / "agents";
  fs::create_directories(agents);
  auto g = std::move(*FakeGateway::start());
  g->script("Connect", {{Step::await_messages(1), Step::retry_after(1s)}});
  configure(g->url(), R"(,"agent_path":[")" + agents.string() + "\"]");
  start();
  // Counts as hello() does, so the result is the index of the next hello to arrive.
  auto hellos = [&] {
    size_t n = 0;
    for (const auto& call : g->calls("Connect")) n += call.messages.empty() ? 0 : 1;
    return n;
  };
  (void)hello(*g, 0);
  EXPECT_EQ(agent_lines(decoded()), "") << decoded();

  // A connection under way may have made its offer already; the one after cannot have.
  fake_claude(agents);
  // Counted after the agent is in place. With three hellos seen, indexes 0 to 2, number 3 may
  // already be on its way with the old offer, so the test waits for number 4.
  size_t next = hellos() + 1;
  (void)hello(*g, next);
  EXPECT_EQ(agent_lines(decoded()), offering({"claude-code"})) << decoded();

  fs::remove(agents / "claude");
  fake_codex(agents);
  // Both changes to the folder come before the count, so the awaited hello cannot show the state
  // between them.
  next = hellos() + 1;
  (void)hello(*g, next);
  EXPECT_EQ(agent_lines(decoded()), offering({"codex"})) << decoded();
  stop();
}

// An agent operation for the Claude Code found only on the agent path is prepared with
// that program as its agent and started, on the same connection.
TEST_F(Offer, AnAgentOperationResolvesTheFoundAgent) {
  if (agents_installed_here()) GTEST_SKIP() << "an agent is installed in the search's fixed folders";
  const fs::path agents = base_ / "agents";
  fake_claude(agents);
  constexpr const char* kTree = "2b3c4d5e-6f70-4812-9345-6789abcdef01";
  // The tree named by the operation must have its folders before the node starts. This also
  // creates the state folder, whose mode is then narrowed to its owner.
  fs::create_directories(base_ / "state/filesystem/folders" / kTree);
  fs::create_directories(base_ / "state/filesystem/trees" / kTree);
  ::chmod((base_ / "state").c_str(), 0700);

  auto g = std::move(*FakeGateway::start());
  fake_gateway::StatefulGateway state;
  g->script("Connect", {{Step::await_messages(1), Step::silence()}});
  g->respond("Connect", state.responder());
  fake_gateway::CommandSpec spec;
  spec.node_id = kNode;
  spec.source = "Say hello.";
  spec.tree_id = kTree;
  spec.profile_id = "agent.claude-code.v1";
  // The same id that the hello gives the found agent; nothing in the configuration names it.
  spec.runtime_ids = {"claude-code.v1"};
  const auto operation = fake_gateway::make_operation(spec);
  // Registered before the node starts, so no later step of the test has to time its arrival.
  state.offer(operation);
  configure(g->url(), R"(,"agent_path":[")" + agents.string() + "\"]");
  start();

  // Prepared and started: both receipts reach the gateway.
  const bool started = state.wait_for(
      [&](const auto& ledger) {
        // The ledger is keyed by operation and sequence number; both entries must be there, in
        // whatever order they came.
        for (uint64_t sequence : {1, 2})
          if (!ledger.contains({operation.operation_id, sequence})) return false;
        return true;
      },
      30s);
  EXPECT_TRUE(started) << slurp(base_ / "err");
  // Reads the stored profile from the node's own database. The shell leaves `$.` alone inside
  // double quotes because no variable name starts with a dot.
  const std::string root = shell("sqlite3 '" + (base_ / "state/processes/operations.sqlite").string() +
                                 "' \"SELECT json_extract(profile, '$.native_agent.root') || ' ' || "
                                 "json_extract(profile, '$.native_agent.bin') FROM operation_profiles\"");
  // The root is the program and the bin is its folder. Equality with a single line also means that
  // exactly one profile was stored.
  EXPECT_EQ(root, (agents / "claude").string() + " " + agents.string() + "\n");
  stop();
  const std::string err = slurp(base_ / "err");
  EXPECT_EQ(err.find("RUNTIME_UNAVAILABLE"), std::string::npos) << err;
  EXPECT_EQ(err.find("Operation transport ended"), std::string::npos) << err;
  // A single connection shows that preparing and starting needed no reconnect.
  EXPECT_EQ(g->calls("Connect").size(), 1u) << err;
}

}  // namespace
