// The real ksfs-fuse against the fake file service: a node tree served at its mount
// point, changed through the mount and published by `sync --wait`; the sync's exit codes
// with the service refusing; `unsent` while uploads are owed and after; the two clean
// ends of SIGTERM; a budget line that shrinks the chunk cache; a kill -9 mid-write and a
// new serving process; and bad input that leaves the tree folder as it was.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/files/temporary_directory.h"
#include "base/process/child.h"
#include "fake_file_service.h"
#include "harness.h"
#include "model.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using kest::testing::sh;
using kest::testing::slurp;

constexpr const char* kTree = "2b3c4d5e-6f70-4812-9345-6789abcdef01";

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// Every file below `folder` with its size, the tree folder's picture before and after.
std::map<std::string, uintmax_t> picture(const fs::path& folder) {
  std::map<std::string, uintmax_t> out;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it)
    out[fs::relative(it->path(), folder).string()] = it->is_regular_file() ? it->file_size() : 0;
  return out;
}

bool is_mounted(const fs::path& path) {
  struct stat st {}, above {};
  if (::stat(path.c_str(), &st) != 0 || ::stat(path.parent_path().c_str(), &above) != 0) return false;
  return st.st_dev != above.st_dev;
}

class KsfsFuse : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(seed_ / "docs");
    std::ofstream(seed_ / "hello.txt") << "hello, tree\n";
    std::ofstream(seed_ / "docs" / "notes.md") << "notes\n";
    model_ = std::make_shared<fake_file_service::Model>();
    ASSERT_TRUE(model_->seed(seed_));
    fake_file_service::Options options;
    options.model = model_;
    options.token = "tree-secret";
    auto started = fake_file_service::FakeFileService::start(options);
    ASSERT_TRUE(started) << started.error().chain();
    service_ = std::move(*started);
    state_ = dir_.path() / "filesystem";
    folder_ = state_ / "folders" / kTree;
    mount_ = state_ / "trees" / kTree;
    fs::create_directories(folder_);
    fs::create_directories(mount_);
    std::ofstream(folder_ / "bindings.json") << R"({"repository":"repo"})";
  }
  void TearDown() override {
    if (child_) {
      (void)child_->kill();
      (void)child_->wait();
    }
    (void)sh("fusermount3 -u -z " + quoted(mount_));
  }

  std::string description() const {
    return R"({"origin":")" + service_->origin() + R"(","token":"tree-secret","workspace":"ws","branch":"main"})";
  }

  // Starts `ksfs-fuse serve` with the description on an inherited pipe; with `wait`,
  // until its control socket answers.
  kest::process::Child spawn(const std::string& text, bool wait = true) {
    int pipe[2];
    EXPECT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    EXPECT_EQ(::write(pipe[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(pipe[1]);
    kest::process::Command command;
    command.program = KSFS_FUSE;
    command.args = {"serve", "--service-fd", "3", mount_.string()};
    fs::create_directories(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all);
    command.env = {{"PATH", "/usr/bin:/bin"}, {"XDG_RUNTIME_DIR", runtime_.string()}};
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    command.fds = {{0, null}, {1, 1}, {2, 2}, {3, pipe[0]}};
    auto child = kest::process::spawn(command);
    ::close(pipe[0]);
    ::close(null);
    EXPECT_TRUE(child) << child.error().chain();
    if (wait) {
      for (int i = 0; i < 1500 && !(fs::exists(folder_ / "control.sock") && is_mounted(mount_)); ++i)
        std::this_thread::sleep_for(10ms);
      EXPECT_TRUE(is_mounted(mount_));
    }
    return std::move(*child);
  }
  void serve() { child_ = spawn(description()); }

  int sync(int seconds) {
    return sh(std::string(KSFS_FUSE) + " sync --wait --timeout " + std::to_string(seconds) + " " + quoted(mount_) +
              " </dev/null")
        .status;
  }
  kest::testing::Ran unsent() {
    return sh(std::string(KSFS_FUSE) + " unsent --state-dir " + quoted(folder_ / "state") + " --cache-dir " +
              quoted(folder_ / "cache") + " 2>/dev/null");
  }
  // One line to the control socket and the line it answers.
  std::string tell(const std::string& line) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (folder_ / "control.sock").string();
    std::memcpy(address.sun_path, path.c_str(), path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return "no connection";
    }
    EXPECT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ::shutdown(fd, SHUT_WR);
    std::string answer;
    char c;
    while (::read(fd, &c, 1) == 1) answer.push_back(c);
    ::close(fd);
    return answer;
  }
  // SIGTERM, then the exit code.
  int stop() {
    EXPECT_TRUE(child_->signal(SIGTERM));
    auto ended = child_->wait_for(60s);
    EXPECT_TRUE(ended && *ended);
    if (!ended || !*ended) {
      (void)child_->kill();
      (void)child_->wait();
    }
    child_.reset();
    return ended && *ended && (*ended)->code ? *(*ended)->code : -1;
  }

  kest::files::TemporaryDirectory dir_ = std::move(*kest::files::TemporaryDirectory::create("ksfs-fuse-"));
  fs::path seed_ = dir_.path() / "seed";
  // The serving process's private folder lies in its runtime folder.
  fs::path runtime_ = dir_.path() / "run";
  std::shared_ptr<fake_file_service::Model> model_;
  std::unique_ptr<fake_file_service::FakeFileService> service_;
  fs::path state_, folder_, mount_;
  std::optional<kest::process::Child> child_;
};

TEST_F(KsfsFuse, ChangesThroughTheMountArePublishedBySyncAndACleanStopEndsZero) {
  serve();
  EXPECT_EQ(slurp(mount_ / "hello.txt"), "hello, tree\n");
  std::ofstream(mount_ / "new.txt") << "made in the tree\n";
  fs::create_directories(mount_ / "build" / "out");
  std::ofstream(mount_ / "build" / "out" / "a.o") << std::string(200000, 'x');
  fs::rename(mount_ / "hello.txt", mount_ / "greeting.txt");
  fs::remove(mount_ / "docs" / "notes.md");
  EXPECT_EQ(sync(30), 0);
  EXPECT_EQ(model_->bytes_at("new.txt"), "made in the tree\n");
  EXPECT_TRUE(model_->bytes_at("build/out/a.o") == std::string(200000, 'x'));
  EXPECT_EQ(model_->bytes_at("greeting.txt"), "hello, tree\n");
  EXPECT_FALSE(model_->node_at("hello.txt"));
  EXPECT_FALSE(model_->node_at("docs/notes.md"));
  EXPECT_TRUE(model_->node_at("docs"));
  // Asked of the serving process, then of the store once it has ended.
  auto counted = unsent();
  EXPECT_EQ(counted.status, 0);
  EXPECT_EQ(counted.output, "0 0 0 0\n");
  // The sign-in was kept only in a private folder of the runtime folder, gone with it.
  EXPECT_EQ(fs::status(runtime_ / ("ksfs-fuse-" + std::string(kTree))).permissions(), fs::perms::owner_all);
  EXPECT_EQ(sh("grep -rl tree-secret " + quoted(folder_)).output, "");
  EXPECT_EQ(stop(), 0);
  EXPECT_FALSE(fs::exists(folder_ / "control.sock"));
  EXPECT_FALSE(fs::exists(runtime_ / ("ksfs-fuse-" + std::string(kTree))));
  counted = unsent();
  EXPECT_EQ(counted.status, 0);
  EXPECT_EQ(counted.output, "0 0 0 0\n");
  // The cache database holds what parking empties.
  EXPECT_EQ(sh("sqlite3 " + quoted(folder_ / "cache" / "cache.db") +
               " 'SELECT count(*) > 0 FROM entries; SELECT count(*) >= 0 FROM dirs; SELECT count(*) >= 0 FROM"
               " watch_cursors;'")
                .output,
            "1\n1\n1\n");
}

TEST_F(KsfsFuse, SyncAnswersPendingWhileUploadsStallAndUnsentCountsThem) {
  serve();
  fake_file_service::MethodFault busy;
  busy.code = grpc::StatusCode::UNAVAILABLE;
  busy.message = "busy";
  busy.times = 1000000;
  service_->fault("ApplyEdits", busy);
  std::ofstream(mount_ / "owed.bin") << std::string(100000, 'o');
  EXPECT_EQ(sync(2), 3);
  auto counted = unsent();
  EXPECT_EQ(counted.status, 0);
  unsigned long long changes = 0, bytes = 0, files = 1, kept = 1;
  ASSERT_EQ(std::sscanf(counted.output.c_str(), "%llu %llu %llu %llu", &changes, &bytes, &files, &kept), 4)
      << counted.output;
  EXPECT_GE(changes, 1u);
  EXPECT_EQ(files, 0u);
  service_->clear_faults();
  EXPECT_EQ(sync(60), 0);
  EXPECT_TRUE(model_->bytes_at("owed.bin") == std::string(100000, 'o'));
  EXPECT_EQ(unsent().output, "0 0 0 0\n");
  EXPECT_EQ(stop(), 0);
}

TEST_F(KsfsFuse, AQuotaHoldAnswersFour) {
  serve();
  model_->set_quota(1000);
  std::ofstream(mount_ / "big.bin") << std::string(50000, 'q');
  EXPECT_EQ(sync(20), 4);
  EXPECT_FALSE(model_->bytes_at("big.bin") == std::string(50000, 'q'));
  // The service did not take the file: the stop keeps the tree.
  EXPECT_EQ(stop(), 5);
  EXPECT_NE(unsent().output, "0 0 0 0\n");
}

TEST_F(KsfsFuse, AFileTheServiceRefusesAnswersFiveAndTheStopKeepsIt) {
  serve();
  fake_file_service::MethodFault denied;
  denied.code = grpc::StatusCode::INVALID_ARGUMENT;
  denied.message = "INVALID: the service takes no such file";
  denied.times = 1000000;
  service_->fault("ApplyEdits", denied);
  std::ofstream(mount_ / "refused.txt") << "nobody takes this\n";
  EXPECT_EQ(sync(30), 5);
  EXPECT_EQ(stop(), 5);
  auto counted = unsent();
  EXPECT_EQ(counted.status, 0);
  unsigned long long changes = 0, bytes = 0, files = 0, kept = 0;
  ASSERT_EQ(std::sscanf(counted.output.c_str(), "%llu %llu %llu %llu", &changes, &bytes, &files, &kept), 4)
      << counted.output;
  EXPECT_GE(files, 1u);
  EXPECT_GE(kept, 18u);
}

TEST_F(KsfsFuse, ABudgetLineShrinksTheChunkCache) {
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  std::ofstream(seed_ / "big.bin", std::ios::binary) << big;
  ASSERT_TRUE(model_->write_path("big.bin", big).ok());
  serve();
  EXPECT_EQ(slurp(mount_ / "big.bin"), big);
  auto chunk_bytes = [&] {
    uintmax_t total = 0;
    for (const auto& [name, size] : picture(folder_ / "cache"))
      if (name.find("cache.db") == std::string::npos) total += size;
    return total;
  };
  // The read is answered before its chunks are written to the cache, which goes on aside.
  for (int i = 0; i < 1500 && chunk_bytes() < big.size(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(chunk_bytes(), big.size());
  struct Case {
    std::string line, answer;
  };
  const Case refused[] = {
      {"budget 1 2\n", "error"},
      {"budget 18446744073709551616 1 500\n", "error"},
      {"budget 1 2 3 4\n", "error"},
      {"budget -1 2 3\n", "error"},
      {"budget 1 2 1001\n", "error"},
      {"budget 1 2 3", "error"},
  };
  for (const auto& c : refused) EXPECT_TRUE(tell(c.line).starts_with(c.answer)) << c.line;
  EXPECT_GE(chunk_bytes(), big.size());
  EXPECT_EQ(tell("budget 18446744073709551615 4294967296 500\n"), "ok\n");
  EXPECT_EQ(tell("budget 0 1048576 500\n"), "ok\n");
  EXPECT_LT(chunk_bytes(), 1u << 20);
  EXPECT_EQ(slurp(mount_ / "big.bin"), big);
  EXPECT_EQ(stop(), 0);
}

TEST_F(KsfsFuse, AKilledServerLosesNothingFsyncedAndSendsNothingTwice) {
  serve();
  fake_file_service::MethodFault busy;
  busy.code = grpc::StatusCode::UNAVAILABLE;
  busy.message = "busy";
  busy.times = 1000000;
  service_->fault("ApplyEdits", busy);
  const std::string kept(300000, 'k');
  {
    const int fd = ::open((mount_ / "kept.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, kept.data(), kept.size()), static_cast<ssize_t>(kept.size()));
    ASSERT_EQ(::fsync(fd), 0);
    // Mid-write: more bytes written, not synced, the file still open.
    ASSERT_EQ(::write(fd, "tail", 4), 4);
    ASSERT_TRUE(child_->kill());
    (void)child_->wait();
    child_.reset();
    ::close(fd);
  }
  (void)sh("fusermount3 -u -z " + quoted(mount_));
  service_->clear_faults();
  serve();
  EXPECT_EQ(sync(60), 0);
  const auto published = model_->bytes_at("kept.bin");
  ASSERT_TRUE(published);
  // What fsync acknowledged, with or without the tail written after it.
  EXPECT_TRUE(*published == kept || *published == kept + "tail") << published->size();
  // One file: no copy made of the same change sent twice.
  size_t named = 0;
  for (const auto& entry : fs::directory_iterator(mount_))
    if (entry.path().filename().string().starts_with("kept")) ++named;
  EXPECT_EQ(named, 1u);
  EXPECT_EQ(unsent().output, "0 0 0 0\n");
  EXPECT_EQ(stop(), 0);
  // The killed process's private folder went with the next one.
  EXPECT_TRUE(fs::is_empty(runtime_));
}

TEST_F(KsfsFuse, BadInputIsRefusedAndLeavesTheTreeFolderAsItWas) {
  struct Case {
    const char* name;
    std::optional<std::string> bindings;
    bool occupied;
    int exit;
    const char* words;
  };
  const Case cases[] = {
      {"missing", std::nullopt, false, 65, "bindings.json unreadable"},
      {"not json", "{repository:", false, 65, "not JSON"},
      {"not an object", R"(["repo"])", false, 65, "not a JSON object"},
      {"no text", R"({"repository":7})", false, 65, "no repository"},
      {"slash", R"({"repository":"a/b"})", false, 65, "ASCII letters"},
      {"dot", R"({"repository":"."})", false, 65, "ASCII letters"},
      {"not ascii", "{\"repository\":\"r\xC3\xA9po\"}", false, 65, "ASCII letters"},
      {"empty", R"({"repository":""})", false, 65, "ASCII letters"},
      {"occupied mount point", R"({"repository":"repo"})", true, 66, "not an empty folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    if (c.bindings) std::ofstream(folder_ / "bindings.json") << *c.bindings;
    if (c.occupied) std::ofstream(mount_ / "left.txt") << "x";
    const auto before = picture(folder_);
    auto ran = sh("printf '%s' " + quoted(fs::path(description())) + " | " + KSFS_FUSE + " serve --service-fd 0 " +
                  quoted(mount_));
    // Descriptor 0 is refused as the description's: only an inherited one above 2.
    EXPECT_EQ(ran.status, 64);
    ran = sh(std::string("exec 3<<'EOF'\n") + description() + "\nEOF\n" + KSFS_FUSE + " serve --service-fd 3 " +
             quoted(mount_));
    EXPECT_EQ(ran.status, c.exit) << ran.output;
    EXPECT_NE(ran.output.find(c.words), std::string::npos) << ran.output;
    EXPECT_EQ(ran.output.find("tree-secret"), std::string::npos);
    EXPECT_EQ(picture(folder_), before);
    EXPECT_FALSE(is_mounted(mount_));
    fs::remove(mount_ / "left.txt");
  }
  // A description that is not JSON, or names no workspace: no secret in the words.
  std::ofstream(folder_ / "bindings.json") << R"({"repository":"repo"})";
  const auto before = picture(folder_);
  for (const std::string& text : {std::string("tree-secret"), std::string(R"({"origin":"x","token":"tree-secret"})")}) {
    auto ran = sh(std::string("exec 3<<'EOF'\n") + text + "\nEOF\n" + KSFS_FUSE + " serve --service-fd 3 " +
                  quoted(mount_));
    EXPECT_EQ(ran.status, 65) << ran.output;
    EXPECT_EQ(ran.output.find("tree-secret"), std::string::npos) << ran.output;
    EXPECT_EQ(picture(folder_), before);
  }
  // Usage faults: a sync of a tree that nothing serves fails (2); unsent of folders that
  // are not one tree's is refused.
  EXPECT_EQ(sync(1), 2);
  EXPECT_EQ(sh(std::string(KSFS_FUSE) + " unsent --state-dir /tmp/a/state --cache-dir /tmp/b/cache").status, 64);
  EXPECT_EQ(sh(std::string(KSFS_FUSE) + " sync --wait --timeout x " + quoted(mount_)).status, 2);
}

}  // namespace
