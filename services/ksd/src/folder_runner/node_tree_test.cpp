// Node trees on a real FUSE mount. Served by the real `ksfs-fuse` against the fake file
// service: sync publishes what durable commands wrote, and release with its two ends
// the tool gives (a clean exit parks the cache and deletes the tree, exit 5 keeps it
// with the counts the tool reads from its store) and the budgets shared with the trees
// left. Served by the stand-in: the answers the real tool cannot be made to give (the
// scripted exits of sync, a hung tool, listings without entry types, plain renames) and
// the exact budget line the trees left are told.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <mutex>

#include <gtest/gtest.h>

#include "base/async/runtime.h"
#include "base/files/fd.h"
#include "base/files/temporary_directory.h"
#include "base/process/child.h"
#include "fake_file_service.h"
#include "model.h"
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

TEST_F(NodeTrees, AReleaseTellsTheTreesLeftTheWholeBudgets) {
  start(kTree, "0", true);
  start(kOther, "0", true);
  auto released = release(*registry_, state_, kTree);
  ASSERT_TRUE(released.has_value()) << released.error().chain();
  EXPECT_TRUE(released->released);
  // The tree left was told the whole budgets.
  EXPECT_EQ(slurp(budget_log(kOther)), "budget 10737418240 4294967296 500\n");
}

TEST_F(NodeTrees, AToolThatHangsLeavesTheTreeRetained) {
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
  std::mutex seen_mutex;  // the relay's thread records, the test reads
  std::vector<std::string> seen;
  auto relay = kest_gateway::Relay::start(
      dir_.path() / "relay",
      kest_gateway::syncing(
          [&](const kest_gateway::Call& call) -> kest::Result<kest_gateway::Answer> {
            std::lock_guard lock(seen_mutex);
            seen.push_back(call.method);
            return kest_gateway::Answer{200, nlohmann::json::object()};
          },
          [&](uint64_t limit) {
            std::string answer = (**hook)(limit);
            std::lock_guard lock(seen_mutex);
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
  std::lock_guard lock(seen_mutex);
  EXPECT_EQ(seen, (std::vector<std::string>{"sync failed", "ReportEvents"}));
}

// The real tool, serving trees of the fake file service's repository "repo".
class RealNodeTrees : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "seed");
    std::ofstream(dir_.path() / "seed" / "README.md") << "node tree\n";
    model_ = std::make_shared<fake_file_service::Model>();
    ASSERT_TRUE(model_->seed(dir_.path() / "seed"));
    fake_file_service::Options options;
    options.model = model_;
    options.token = "tree-token";
    auto started = fake_file_service::FakeFileService::start(options);
    ASSERT_TRUE(started) << started.error().chain();
    service_ = std::move(*started);
    state_ = dir_.path() / "filesystem";
    registry_ = std::make_shared<Runners>(KSFS_FUSE, &filesystem, [](const fs::path&) { return false; });
    registry_->set_stop_limit(60s);
    runtime_ = std::move(*kest::async::Runtime::create({.workers = 2, .blocking_threads = 2}));
  }
  void TearDown() override {
    for (const char* id : {kTree, kOther}) (void)shell("fusermount3 -u -z '" + tree(state_, id).string() + "' 2>/dev/null");
  }

  // A tree started as a start of the daemon would: its folder with bindings.json, the
  // tool serving its mount point with the service handed over on descriptor 3, the
  // process and the control socket entered in the registry.
  void start(const std::string& id) {
    const fs::path folder = state(state_, id);
    fs::create_directories(folder);
    fs::create_directories(tree(state_, id));
    std::ofstream(folder / "bindings.json") << R"({"repository":"repo"})";
    const std::string description = R"({"origin":")" + service_->origin() +
                                    R"(","token":"tree-token","workspace":"ws","branch":"main"})";
    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    ASSERT_EQ(::write(pipe[1], description.data(), description.size()), static_cast<ssize_t>(description.size()));
    ::close(pipe[1]);
    kest::process::Command command;
    command.program = KSFS_FUSE;
    command.args = {"serve", "--service-fd", "3", tree(state_, id).string()};
    const fs::path runtime = dir_.path() / "run";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    command.env = {{"PATH", "/usr/bin:/bin"}, {"XDG_RUNTIME_DIR", runtime.string()}};
    command.fds = {{0, 0}, {1, 1}, {2, 2}, {3, pipe[0]}};
    auto child = kest::process::spawn(command);
    ::close(pipe[0]);
    ASSERT_TRUE(child.has_value()) << child.error().chain();
    const fs::path socket = folder / "control.sock";
    for (int i = 0; i < 1500 && !(fs::exists(socket) && mounted(tree(state_, id)).value_or(false)); ++i)
      std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(mounted(tree(state_, id)).value_or(false));
    registry_->enter(id, Running{std::move(*child)}, socket);
  }
  kest::Result<std::string> sync_of(const std::string& id, uint32_t seconds = 30) {
    return runtime_->block_on(sync(*registry_, std::nullopt, state_, id, seconds));
  }
  v1::WorkingTreeResult write(const std::string& id, const std::string& path, const std::string& content) {
    v1::WorkingTreeCommand command;
    command.set_id("7d8e9f00-1a2b-4c3d-8e4f-5a6b7c8d9e0" + std::to_string(++commands_ % 10));
    command.mutable_file_operation()->mutable_write_file()->set_path(path);
    command.mutable_file_operation()->mutable_write_file()->set_content(content);
    ksd::shell::Stop stop;
    auto result = operate(tree(state_, id), state(state_, id) / "operations", command, stop);
    EXPECT_TRUE(result.has_value()) << result.error().chain();
    return result ? *result : v1::WorkingTreeResult{};
  }

  kest::files::TemporaryDirectory dir_ = std::move(*kest::files::TemporaryDirectory::create("real-node-trees-"));
  std::shared_ptr<fake_file_service::Model> model_;
  std::unique_ptr<fake_file_service::FakeFileService> service_;
  fs::path state_;
  std::shared_ptr<Runners> registry_;
  std::unique_ptr<kest::async::Runtime> runtime_;
  int commands_ = 0;
};

TEST_F(RealNodeTrees, SyncPublishesACommandsWriteAndACleanReleaseParksTheCache) {
  EXPECT_EQ(sync_of(kTree).error().message(), "WORKING_TREE_MISSING");
  start(kTree);
  start(kOther);
  EXPECT_EQ(slurp(tree(state_, kTree) / "README.md"), "node tree\n");
  EXPECT_EQ(write(kTree, "new.txt", "through the tool").status(), "operated");
  auto word = sync_of(kTree);
  ASSERT_TRUE(word.has_value()) << word.error().chain();
  EXPECT_EQ(*word, "published");
  EXPECT_EQ(model_->bytes_at("new.txt"), "through the tool");

  // The release shares the budgets with the other tree (its tool answers "ok": no line
  // says it keeps its budgets), stops the tool (exit 0), unmounts, parks the cache and
  // deletes the tree.
  ::testing::internal::CaptureStderr();
  auto released = release(*registry_, state_, kTree);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(said.find("keeps its budgets"), std::string::npos) << said;
  ASSERT_TRUE(released.has_value()) << released.error().chain();
  EXPECT_TRUE(released->released);
  EXPECT_FALSE(fs::exists(tree(state_, kTree)));
  EXPECT_FALSE(fs::exists(state(state_, kTree)));
  EXPECT_FALSE(registry_->kept(kTree));
  const fs::path parked = state_ / "folders" / ".cache-repo" / "cache.db";
  ASSERT_TRUE(fs::exists(parked));
  EXPECT_EQ(shell("sqlite3 '" + parked.string() +
                  "' 'SELECT (SELECT count(*) FROM entries) || (SELECT count(*) FROM dirs) ||"
                  " (SELECT count(*) FROM watch_cursors) || (SELECT count(*) > 0 FROM chunks);'"),
            "0001\n");
  // The other tree goes on serving.
  EXPECT_EQ(*sync_of(kOther), "published");
  auto other = release(*registry_, state_, kOther);
  ASSERT_TRUE(other.has_value()) << other.error().chain();
  EXPECT_TRUE(other->released);
}

TEST_F(RealNodeTrees, AFileTheServiceRefusedKeepsTheTreeWithItsCounts) {
  start(kTree);
  fake_file_service::MethodFault denied;
  denied.code = grpc::StatusCode::INVALID_ARGUMENT;
  denied.message = "INVALID: the service takes no such file";
  denied.times = 1000000;
  // Answered late, so that the write's own fsync has returned before the refusal is known
  // (a refusal known by then fails that fsync, as a refused publish does).
  denied.delay = 1500ms;
  service_->fault("ApplyEdits", denied);
  EXPECT_EQ(write(kTree, "refused.txt", "nobody takes this").status(), "operated");
  EXPECT_EQ(*sync_of(kTree), "refused");
  auto kept = release(*registry_, state_, kTree);
  ASSERT_TRUE(kept.has_value()) << kept.error().chain();
  EXPECT_FALSE(kept->released);
  ASSERT_TRUE(kept->unsent.has_value());
  EXPECT_GE(kept->unsent->recovery_files(), 1u);
  EXPECT_TRUE(fs::exists(state(state_, kTree) / "cache" / "cache.db"));
  EXPECT_FALSE(registry_->kept(kTree));
}

}  // namespace
