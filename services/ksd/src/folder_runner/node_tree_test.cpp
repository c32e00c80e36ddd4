// Node trees served by the stand-in `ksfs-fuse` on a real FUSE mount: sync answers
// from the tool's exit, durable commands through the mount, and release with its
// three ends (a clean exit parks the cache and deletes the tree, exit 5 and a hung
// tool keep it) and the budget line the trees left are told.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/async/runtime.h"
#include "base/files/fd.h"
#include "base/files/temporary_directory.h"
#include "base/process/child.h"
#include "folder_runner/durable.h"
#include "folder_runner/release.h"
#include "folder_runner/runners.h"
#include "folder_runner/sync.h"
#include "drive/shown.h"
#include "relay.h"
#include "ksfs/files.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace v1 = kest::compute::v1;
using namespace ksd::folder_runner;

constexpr const char* kTree = "2b3c4d5e-6f70-4812-9345-6789abcdef01";
constexpr const char* kOther = "3c4d5e6f-7081-4923-a456-789abcdef012";

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string shell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

class NodeTrees : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = dir_.path() / "filesystem";
    registry_ = std::make_shared<Runners>(KSFS_FUSE_STANDIN, &filesystem, [](const fs::path&) { return false; });
    registry_->set_stop_limit(2s);
    runtime_ = std::move(*kest::async::Runtime::create({.workers = 2, .blocking_threads = 2}));
  }
  void TearDown() override {
    for (const char* id : {kTree, kOther}) (void)shell("fusermount3 -u -z '" + tree(state_, id).string() + "' 2>/dev/null");
  }

  // A tree folder as the tool leaves it, served from `source` at its mount point.
  void start(const std::string& id, const std::string& on_term, bool with_socket, bool untyped = false,
             bool plain_renames = false) {
    const fs::path folder = state(state_, id);
    fs::create_directories(folder / "state");
    fs::create_directories(folder / "cache");
    fs::create_directories(tree(state_, id));
    fs::create_directories(dir_.path() / ("source-" + id));
    std::ofstream(dir_.path() / ("source-" + id) / "README.md") << "node tree\n";
    std::ofstream(folder / "bindings.json") << R"({"repository":"repo-1","other":1})";
    shell("sqlite3 '" + (folder / "cache" / "cache.db").string() +
          "' 'CREATE TABLE entries(a); CREATE TABLE dirs(a); CREATE TABLE watch_cursors(a); CREATE TABLE chunks(a);"
          " INSERT INTO entries VALUES (1); INSERT INTO dirs VALUES (1); INSERT INTO watch_cursors VALUES (1);"
          " INSERT INTO chunks VALUES (1);'");
    kest::process::Command command;
    command.program = KSFS_FUSE_STANDIN;
    command.args = {"serve", tree(state_, id).string(), "--source", (dir_.path() / ("source-" + id)).string(),
                    "--on-term", on_term};
    if (untyped) command.args.push_back("--untyped");
    if (plain_renames) command.args.push_back("--plain-renames");
    std::optional<fs::path> socket;
    if (with_socket) {
      socket = dir_.path() / (id + ".sock");
      command.args.insert(command.args.end(), {"--socket", socket->string(), "--budget-log", budget_log(id).string()});
    }
    command.env = {{"PATH", "/usr/bin:/bin"}};
    command.fds = {{0, 0}, {1, 1}, {2, 2}};
    auto child = kest::process::spawn(command);
    ASSERT_TRUE(child.has_value()) << child.error().chain();
    for (int i = 0; i < 500; ++i) {
      auto m = mounted(tree(state_, id));
      if (m && *m && (!socket || fs::exists(*socket))) break;
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(mounted(tree(state_, id)).value_or(false));
    registry_->enter(id, Running{std::move(*child)}, socket);
  }
  fs::path budget_log(const std::string& id) const { return dir_.path() / (id + ".budget"); }
  kest::Result<std::string> sync_of(const std::string& id) {
    return runtime_->block_on(sync(*registry_, std::nullopt, state_, id, 5));
  }

  kest::files::TemporaryDirectory dir_ = std::move(*kest::files::TemporaryDirectory::create("node-trees-"));
  fs::path state_;
  std::shared_ptr<Runners> registry_;
  std::unique_ptr<kest::async::Runtime> runtime_;
};

TEST_F(NodeTrees, SyncAnswersTheToolsExitAndCommandsRunThroughTheMount) {
  EXPECT_EQ(sync_of(kTree).error().message(), "WORKING_TREE_MISSING");
  start(kTree, "0", false);
  EXPECT_TRUE(registry_->kept(kTree));
  const fs::path mount = tree(state_, kTree);
  struct Case {
    std::optional<int> exit;
    std::string word;
  };
  const Case cases[] = {{std::nullopt, "published"}, {1, "failed"}, {3, "pending"}, {4, "quota_held"},
                        {5, "refused"},             {9, "failed"}};
  for (const auto& c : cases) {
    if (c.exit) std::ofstream(mount.string() + ".sync-exit") << *c.exit;
    auto word = sync_of(kTree);
    ASSERT_TRUE(word.has_value()) << word.error().chain();
    EXPECT_EQ(*word, c.word);
  }
  fs::remove(mount.string() + ".sync-exit");

  v1::WorkingTreeCommand write;
  write.set_id("7d8e9f00-1a2b-4c3d-8e4f-5a6b7c8d9e0f");
  write.mutable_file_operation()->mutable_write_file()->set_path("new.txt");
  write.mutable_file_operation()->mutable_write_file()->set_content("through fuse");
  ksd::shell::Stop stop;
  auto result = operate(mount, state(state_, kTree) / "operations", write, stop);
  ASSERT_TRUE(result.has_value()) << result.error().chain();
  EXPECT_EQ(result->status(), "operated") << result->error_code();
  EXPECT_EQ(slurp(dir_.path() / ("source-" + std::string(kTree)) / "new.txt"), "through fuse");
}

TEST_F(NodeTrees, ACleanReleaseParksTheCacheDeletesTheTreeAndSharesTheBudgets) {
  start(kTree, "0", true);
  start(kOther, "0", true);
  auto released = release(*registry_, state_, kTree);
  ASSERT_TRUE(released.has_value()) << released.error().chain();
  EXPECT_TRUE(released->released);
  // The tree left was told the whole budgets.
  EXPECT_EQ(slurp(budget_log(kOther)), "budget 10737418240 4294967296 500\n");
  EXPECT_FALSE(fs::exists(tree(state_, kTree)));
  EXPECT_FALSE(fs::exists(state(state_, kTree)));
  EXPECT_FALSE(registry_->kept(kTree));
  const fs::path parked = state_ / "folders" / ".cache-repo-1" / "cache.db";
  ASSERT_TRUE(fs::exists(parked));
  EXPECT_EQ(shell("sqlite3 '" + parked.string() +
                  "' 'SELECT (SELECT count(*) FROM entries) || (SELECT count(*) FROM dirs) ||"
                  " (SELECT count(*) FROM watch_cursors) || (SELECT count(*) FROM chunks);'"),
            "0001\n");
  EXPECT_TRUE(keeps_trees(state_));
}

TEST_F(NodeTrees, AToolThatKeepsFilesOrHangsLeavesTheTreeRetained) {
  start(kTree, "5", false);
  std::ofstream(state(state_, kTree) / "state" / "unsent") << "1 2\n3 4";
  auto kept = release(*registry_, state_, kTree);
  ASSERT_TRUE(kept.has_value()) << kept.error().chain();
  EXPECT_FALSE(kept->released);
  ASSERT_TRUE(kept->unsent.has_value());
  EXPECT_EQ(kept->unsent->changes(), 1);
  EXPECT_EQ(kept->unsent->recovery_bytes(), 4);
  EXPECT_TRUE(fs::exists(state(state_, kTree) / "cache" / "cache.db"));

  start(kOther, "hang", false);
  std::ofstream(state(state_, kOther) / "state" / "unsent") << "1 2 3";
  auto hung = release(*registry_, state_, kOther);
  ASSERT_TRUE(hung.has_value()) << hung.error().chain();
  EXPECT_FALSE(hung->released);
  EXPECT_FALSE(hung->unsent.has_value());
  EXPECT_TRUE(fs::exists(state(state_, kOther)));
}

TEST_F(NodeTrees, AListingWithoutEntryTypesLooksEachEntryUp) {
  const fs::path source = dir_.path() / ("source-" + std::string(kTree));
  fs::create_directories(source / "docs");
  start(kTree, "0", false, true);
  v1::WorkingTreeFileOperation list;
  list.set_list_directory("");
  auto listed = ksd::ksfs::files::apply_in_place(tree(state_, kTree), "id", list);
  ASSERT_TRUE(listed.has_value()) << listed.error();
  ASSERT_EQ(listed->entries_size(), 2);
  EXPECT_EQ(listed->entries(0).name(), "README.md");
  EXPECT_FALSE(listed->entries(0).directory());
  EXPECT_EQ(listed->entries(0).size_bytes(), 10);
  EXPECT_EQ(listed->entries(1).name(), "docs");
  EXPECT_TRUE(listed->entries(1).directory());
  // A link is still refused, found by its own status.
  fs::create_symlink("README.md", source / "docs" / "link");
  list.set_list_directory("docs");
  auto refused = ksd::ksfs::files::apply_in_place(tree(state_, kTree), "id", list);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "UNSUPPORTED_FILE_TYPE");
}

TEST_F(NodeTrees, NewFilesOnAFileSystemWithoutNoReplaceRenames) {
  start(kTree, "0", false, false, true);
  const fs::path source = dir_.path() / ("source-" + std::string(kTree));
  v1::WorkingTreeFileOperation write;
  write.mutable_write_file()->set_path("fresh.txt");
  write.mutable_write_file()->set_content("new");
  auto made = ksd::ksfs::files::apply_in_place(tree(state_, kTree), "cmd", write);
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_EQ(slurp(source / "fresh.txt"), "new");
  write.mutable_write_file()->set_path("README.md");
  auto taken = ksd::ksfs::files::apply_in_place(tree(state_, kTree), "cmd", write);
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error(), "PATH_COLLISION");
  EXPECT_EQ(slurp(source / "README.md"), "node tree\n");
  EXPECT_FALSE(fs::exists(source / ".ksd-cmd"));
  struct stat st {};
  ::stat((source / "fresh.txt").c_str(), &st);
  EXPECT_EQ(st.st_nlink, 1u);
}

TEST_F(NodeTrees, TheCommandSyncHookAnswersFailedForATreeNotRunning) {
  // Outside a runtime there is no hook.
  EXPECT_FALSE(command_sync(dir_.path() / "processes", kTree).has_value());
  auto made = [](fs::path processes) -> kest::async::Task<kest::Result<std::optional<CommandSync>>> {
    co_return command_sync(processes, kTree);
  };
  auto hook = runtime_->block_on(made(dir_.path() / "processes"));
  ASSERT_TRUE(hook.has_value() && hook->has_value());
  // Called from a thread of its own, as the relay does: the process-wide registry holds
  // no running tree, so the sync is logged and answered "failed".
  EXPECT_EQ((**hook)(5), "failed");
  EXPECT_EQ((**hook)(~0ull), "failed");
}

TEST_F(NodeTrees, AToolResultReportedThroughTheRelaySyncsADriveTreeFirst) {
  // A tree kept as a folder of the drive's Space; the drive shows no volume holding it.
  const fs::path space = dir_.path() / "Kest" / "Space";
  fs::create_directories(space / "work");
  fs::create_directories(state(state_, kTree));
  std::ofstream(state(state_, kTree) / "drive") << (space / "work").string();
  ksd::drive::SHOWN().set({});
  auto made = [](fs::path processes) -> kest::async::Task<kest::Result<std::optional<CommandSync>>> {
    co_return command_sync(processes, kTree);
  };
  auto hook = runtime_->block_on(made(dir_.path() / "processes"));
  ASSERT_TRUE(hook.has_value() && hook->has_value());
  std::vector<std::string> seen;
  auto relay = kest_gateway::Relay::start(
      dir_.path() / "relay",
      kest_gateway::syncing(
          [&](const kest_gateway::Call& call) -> kest::Result<kest_gateway::Answer> {
            seen.push_back(call.method);
            return kest_gateway::Answer{200, nlohmann::json::object()};
          },
          [&](uint64_t limit) {
            std::string answer = (**hook)(limit);
            seen.push_back("sync " + answer);
            return answer;
          }));
  ASSERT_TRUE(relay) << relay.error().chain();
  kest::process::Command client;
  client.program = "/usr/bin/python3";
  client.args = {"-c",
                 "import socket,sys\n"
                 "s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])\n"
                 "s.sendall(b'{\"method\":\"ReportEvents\",\"params\":{\"sequence\":1,\"events\":[{\"kind\":\"tool_result\"}]}}\\n')\n"
                 "print(s.makefile().read(), end='')\n",
                 (*relay)->path().string()};
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  kest::files::Fd read_end(out[0]), write_end(out[1]);
  client.fds = {{1, write_end.get()}, {2, STDERR_FILENO}};
  auto child = kest::process::spawn(client);
  ASSERT_TRUE(child) << child.error().chain();
  write_end.reset();
  std::string answer;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(read_end.get(), buffer, sizeof buffer)) > 0) answer.append(buffer, size_t(n));
  (void)child->wait();
  EXPECT_EQ(answer, R"({"status":200,"body":{}})" "\n");
  // No mounted volume holds the drive folder: the drive sync answers at once, and the
  // report goes on after it.
  EXPECT_EQ(seen, (std::vector<std::string>{"sync failed", "ReportEvents"}));
}

}  // namespace
