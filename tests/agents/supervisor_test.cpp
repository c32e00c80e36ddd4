// An agent operation under the real supervisor (`ksd process-worker`): the manager serves
// the run's gateway relay and hands its socket and the egress port to the supervisor,
// which asks the driver for the native-agent command and runs it as the operation's
// process, whose own words end up in the operation's log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/encoding/hex.h"
#include "base/encoding/uuid.h"
#include "base/files/beneath.h"
#include "base/files/private.h"
#include "base/files/temporary_directory.h"
#include "compute/digest.h"
#include "egress/egress.h"
#include "processes/manager.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace ksd::processes;

TEST(SupervisorTest, AnAgentOperationRunsTheNativeAgentMode) {
  auto dir = *kest::files::TemporaryDirectory::create("ksd-agent-op-");
  fs::path state = dir.path() / "state", tree = dir.path() / "tree", install = dir.path() / "claude";
  ASSERT_TRUE(kest::files::ensure_private_directory(state));
  fs::create_directories(tree);
  fs::create_directories(install / "bin");
  fs::copy_file(FAKE_CLAUDE, install / "bin/claude");

  ASSERT_TRUE(ksd::egress::serve());
  ManagerOptions options;
  options.worker_program = KSD_BINARY;
  auto manager = Manager::open(state / "processes", options);
  ASSERT_TRUE(manager) << manager.error().chain();
  ASSERT_TRUE(manager->register_runtime("claude-code.v1", profiles::RuntimeKind::claude_code, install.string()));

  BashCommand c;
  c.operation_id = kest::encoding::Uuid::random().to_string();
  c.tree_id = c.lease_id = c.workspace_id = kest::encoding::Uuid::random().to_string();
  c.session_id = kest::encoding::Uuid::random().to_string();
  c.command_bytes = "admitted " + c.operation_id;
  c.command_sha256 = kest::encoding::hex(ksd::compute::domain_digest(ksd::compute::Domain::NodeCommand, c.command_bytes));
  c.source = "unused";
  c.root = dir.path().string();
  c.profile_id = "agent.claude-code.v1";
  c.runtime_ids = {"claude-code.v1"};
  c.initial_stdin = R"({"prompt": "Anything to do?"})";
  c.deadline_unix_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>((std::chrono::system_clock::now() + 60s).time_since_epoch())
          .count();
  c.max_runtime_ms = 60000;
  auto prepared = manager->prepare(c, 60s);
  ASSERT_TRUE(prepared) << prepared.error().chain();
  ASSERT_TRUE(manager->network(c.operation_id, ksd::egress::Network{{"api.anthropic.com"}, false}));
  // The agent ends its turn without a gateway call.
  fs::path agent = state / "native-agents/claude-code" / c.session_id;
  ASSERT_TRUE(kest::files::ensure_private_directory(agent, kest::files::Parents::create));
  std::ofstream(agent / "script.json")
      << R"([{"expect": 2}, {"send": {"type": "result", "subtype": "success", "result": "Nothing to do.", "session_id": "s-1"}}])";
  auto root = kest::files::open_directory(tree.c_str());
  ASSERT_TRUE(root);
  int lock = ::open((dir.path() / "tree.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_TRUE(manager->start(c.operation_id, std::move(*root), kest::files::Fd(lock)));
  auto socket = manager->relay_socket(c.operation_id);
  ASSERT_TRUE(socket);
  EXPECT_EQ(socket->filename(), "gateway.sock");
  EXPECT_EQ(socket->parent_path().parent_path(), state / "processes/relays");

  Snapshot snap;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    snap = *snapshot(manager->journal(), c.operation_id);
    if (finished(snap.phase)) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(snap.phase, Phase::completed);
  std::ifstream log(*manager->log_path(c.operation_id));
  std::stringstream text;
  text << log.rdbuf();
  EXPECT_NE(text.str().find(R"({"native_result":{"status":"done","summary":"Nothing to do.","session_id":"s-1"}})"),
            std::string::npos)
      << text.str();
  // The relay goes with the run at the next supervision step.
  ASSERT_TRUE(manager->tick());
  EXPECT_FALSE(manager->relay_socket(c.operation_id));
  EXPECT_FALSE(fs::exists(*socket));
}

}  // namespace
