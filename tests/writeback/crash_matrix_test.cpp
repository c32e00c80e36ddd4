// The crash matrix of the write-back: a workload (a folder, a 1,000-byte file, a file
// of 20 MiB + 1 byte, a rename, a chmod) goes out through engine-driver; the driver is
// killed with SIGKILL at each crash point of the fake file service and run again. Then
// the service's tree equals the workload's, no request identity was applied twice, and
// the applied edits add up to the workload's.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files/fd.h"
#include "base/files/temporary_directory.h"
#include "base/json/json.h"
#include "base/process/child.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using kest::json::Json;

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  char buffer[4096];
  size_t n;
  while (pipe && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  if (pipe) ::pclose(pipe);
  return out;
}

std::string first_line(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

std::vector<Json> json_lines(const fs::path& file) {
  std::vector<Json> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    if (auto parsed = kest::json::parse(line)) out.push_back(std::move(*parsed));
  return out;
}

struct Matrix : ::testing::TestWithParam<std::string> {
  void SetUp() override {
    const fs::path at = folder.path();
    small = at / "small.bin";
    big = at / "big.bin";
    std::ofstream(small, std::ios::binary) << std::string(1000, 's');
    {
      std::ofstream out(big, std::ios::binary);
      std::string bytes(20 * 1'048'576 + 1, '\0');
      for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 9);
      out << bytes;
    }
    script = at / "script";
    std::ofstream(script) << "mkdir docs\nput docs/a.txt " << small.string() << "\nput big.bin " << big.string()
                          << "\nmv docs/a.txt docs/b.txt\nchmod big.bin 600\n";
  }
  void TearDown() override {
    if (driver) {
      ::kill(driver->pid(), SIGKILL);
      (void)driver->wait_for(10s);
    }
    if (service) {
      input = kest::files::Fd();
      (void)service->wait_for(10s);
    }
  }

  void start_service(const std::string& point) {
    dir = folder.path() / "service";
    int in[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    kest::files::Fd in_read(in[0]);
    input = kest::files::Fd(in[1]);
    std::vector<std::string> args{"--dir", dir.string(), "--heartbeat-ms", "200"};
    if (!point.empty()) args.insert(args.end(), {"--crash", point});
    auto spawned = kest::process::spawn({.program = FAKE_FILE_SERVICE, .args = args,
                                         .fds = {{0, in_read.get()}, {1, 2}, {2, 2}}});
    ASSERT_TRUE(spawned) << spawned.error().message();
    service.emplace(std::move(*spawned));
    for (int i = 0; i < 200 && !fs::exists(dir / "origin"); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(fs::exists(dir / "origin"));
  }
  void start_driver(bool with_script, bool lose_unsynced = false) {
    std::vector<std::string> args{"writeback",   "--origin",    first_line(dir / "origin"),
                                  "--token-file", (dir / "token").string(), "--state-dir",
                                  (folder.path() / "state").string(), "--cache-dir",
                                  (folder.path() / "cache").string(), "--root", first_line(dir / "root"),
                                  "--within",     "90"};
    if (with_script) args.insert(args.end(), {"--script", script.string()});
    if (lose_unsynced) args.push_back("--lose-unsynced");
    auto spawned = kest::process::spawn({.program = ENGINE_DRIVER, .args = args, .fds = {{1, 2}, {2, 2}}});
    ASSERT_TRUE(spawned) << spawned.error().message();
    driver.emplace(std::move(*spawned));
  }
  // The driver's exit status once it ends (within `within`), or -1.
  int ended(std::chrono::seconds within) {
    auto status = driver->wait_for(within);
    driver.reset();
    if (!status || !*status) return -1;
    return (*status)->code.value_or(-1);
  }
  // Kills the driver once the service reached its crash point.
  void kill_at_point(const std::string& point) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!fs::exists(dir / "crash-reached") && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(dir / "crash-reached")) << point;
    ASSERT_EQ(::kill(driver->pid(), SIGKILL), 0);
    EXPECT_EQ(ended(10s), -1);  // a kill, not an exit
    fs::remove(dir / "crash-reached");
  }
  Json tree_json() {
    std::ifstream in(dir / "tree.json");
    std::stringstream text;
    text << in.rdbuf();
    auto tree = kest::json::parse(text.str());
    EXPECT_TRUE(tree) << text.str();
    return tree ? *tree : Json();
  }
  std::string sha256(const fs::path& file) { return run("sha256sum < '" + file.string() + "'").substr(0, 64); }

  kest::files::TemporaryDirectory folder = kest::files::TemporaryDirectory::create("writeback-crash-").value();
  fs::path dir, small, big, script;
  kest::files::Fd input;
  std::optional<kest::process::Child> service, driver;
};

// A point ending in "+power-cut" also loses, at the kill, what the store wrote to its
// database but did not sync.
TEST_P(Matrix, AKilledDriverFinishesTheWorkloadOnceWhenRunAgain) {
  std::string point = GetParam() == "none" ? "" : GetParam();
  const bool power_cut = point.ends_with("+power-cut");
  if (power_cut) point.resize(point.size() - std::string("+power-cut").size());
  ASSERT_NO_FATAL_FAILURE(start_service(point));
  ASSERT_NO_FATAL_FAILURE(start_driver(true, power_cut));
  if (!point.empty()) {
    ASSERT_NO_FATAL_FAILURE(kill_at_point(point));
    if (point == "reconcile") {
      // Killed again while reconciling, at its pin of the repository.
      ASSERT_NO_FATAL_FAILURE(start_driver(false));
      ASSERT_NO_FATAL_FAILURE(kill_at_point(point));
    }
    ASSERT_NO_FATAL_FAILURE(start_driver(false));
  }
  ASSERT_EQ(ended(120s), 0) << point;

  std::ifstream in(dir / "tree.json");
  std::stringstream text;
  text << in.rdbuf();
  auto tree = kest::json::parse(text.str());
  ASSERT_TRUE(tree) << text.str();
  const Json expected = {
      {"big.bin", {{"kind", "file"}, {"mode", 0600}, {"sha256", sha256(big)}, {"length", 20 * 1'048'576 + 1}}},
      {"docs", {{"kind", "directory"}, {"mode", 0755}}},
      {"docs/b.txt", {{"kind", "file"}, {"mode", 0644}, {"sha256", sha256(small)}, {"length", 1000}}},
  };
  EXPECT_EQ(Json::parse(tree->dump()), Json::parse(expected.dump())) << tree->dump();

  std::set<std::string> identities;
  size_t edits = 0;
  for (const auto& line : json_lines(dir / "applied.jsonl")) {
    EXPECT_TRUE(identities.insert(std::string(line["retry_scope"]) + "/" + std::string(line["request_id"])).second)
        << line.dump();
    if (line["method"] != "FileService/ApplyEdits") continue;
    const std::string body = run("echo '" + std::string(line["body"]) +
                                 "' | xxd -r -p | protoc --decode=kest.ksfs.v1.ApplyEditsRequest -I '" +
                                 std::string(KEST_PROTO_DIR) + "' kest/ksfs/v1/service.proto");
    std::istringstream lines(body);
    for (std::string l; std::getline(lines, l);)
      if (l == "edits {") ++edits;
  }
  // mkdir, two creates, two writes, the move and the chmod.
  EXPECT_EQ(edits, 7u);

  // A request whose answer was held went again after the restart, under its identity.
  if (point.starts_with("applied") || point == "begun" || point == "reconcile") {
    const std::string method = point == "begun" ? "FileService/BeginUploads" : "FileService/ApplyEdits";
    std::map<std::string, int> sent;
    for (const auto& line : json_lines(dir / "requests.jsonl"))
      if (line["method"] == method) ++sent[std::string(line["retry_scope"]) + "/" + std::string(line["request_id"])];
    EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [](const auto& e) { return e.second >= 2; })) << point;
  }
}

// Bytes written but not captured when the driver died are captured when the store opens
// again, and published.
TEST_F(Matrix, AnUncapturedFileIsCapturedAtOpeningAndPublished) {
  std::ofstream(script) << "mkdir docs\nput docs/a.txt " << small.string() << "\ndirty docs/c.txt " << big.string()
                        << "\ncrash\n";
  ASSERT_NO_FATAL_FAILURE(start_service(""));
  ASSERT_NO_FATAL_FAILURE(start_driver(true));
  EXPECT_EQ(ended(30s), -1);  // killed by its own script
  ASSERT_NO_FATAL_FAILURE(start_driver(false));
  ASSERT_EQ(ended(120s), 0);
  const auto tree = tree_json();
  ASSERT_TRUE(tree.contains("docs/c.txt")) << tree.dump();
  EXPECT_EQ(tree["docs/c.txt"]["sha256"], sha256(big));
  EXPECT_EQ(tree["docs/a.txt"]["sha256"], sha256(small));
  EXPECT_EQ(run("sqlite3 '" + (folder.path() / "state" / "state.db").string() + "' 'SELECT count(*) FROM incidents;'"),
            "0\n");
}

// A spool file removed while the driver was stopped ends in a dropped capture with its
// incident, never in partial content; the rest is published.
TEST_F(Matrix, ASpoolDeletedWhileStoppedDropsOnlyThatCapture) {
  std::ofstream(script) << "put small.txt " << small.string() << "\nput big.bin " << big.string() << "\nstop\n";
  ASSERT_NO_FATAL_FAILURE(start_service(""));
  ASSERT_NO_FATAL_FAILURE(start_driver(true));
  ASSERT_EQ(ended(30s), 0);
  fs::path largest;
  for (const auto& entry : fs::directory_iterator(folder.path() / "state" / "spool"))
    if (largest.empty() || fs::file_size(entry.path()) > fs::file_size(largest)) largest = entry.path();
  ASSERT_FALSE(largest.empty());
  ASSERT_EQ(fs::file_size(largest), 20u * 1'048'576 + 1);
  fs::remove(largest);
  ASSERT_NO_FATAL_FAILURE(start_driver(false));
  ASSERT_EQ(ended(120s), 0);
  const auto tree = tree_json();
  EXPECT_EQ(tree["small.txt"]["sha256"], sha256(small)) << tree.dump();
  if (tree.contains("big.bin")) EXPECT_EQ(tree["big.bin"]["length"], 0) << tree.dump();
  EXPECT_EQ(run("sqlite3 '" + (folder.path() / "state" / "state.db").string() + "' 'SELECT kind FROM incidents;'"),
            "missing_spool\n");
  EXPECT_TRUE(json_lines(dir / "puts.jsonl").empty());  // no part of the lost bytes went up
}

INSTANTIATE_TEST_SUITE_P(CrashPoints, Matrix,
                         ::testing::Values("none", "after-freeze", "received", "applied", "applied-expire-send",
                                           "applied-expire-all", "received-expire-all", "reconcile", "begun",
                                           "parts:1", "applied+power-cut", "parts:1+power-cut"),
                         [](const auto& info) {
                           std::string name = info.param;
                           for (char& c : name)
                             if (c == '-' || c == ':' || c == '+') c = '_';
                           return name;
                         });

}  // namespace
