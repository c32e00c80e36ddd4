// The update supervisor in-process on the fake clock, with real workers: a candidate that
// never connects is rolled back when its 30 s health deadline passes, not before.
#include "daemon_update/supervisor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/async/test_support.h"
#include "base/files/read.h"
#include "base/files/temporary_directory.h"
#include "daemon_update/requests.h"
#include "daemon_update/store.h"
#include "release_tool.h"

namespace ksd::daemon_update {
namespace {

namespace fs = std::filesystem;
namespace tool = kest::release_tool;
using namespace std::chrono_literals;

std::string read(const fs::path& path) {
  auto bytes = kest::files::read_bounded(path, 1 << 20);
  return bytes ? *bytes : std::string();
}

std::string state_of(const fs::path& updates) {
  auto json = kest::json::parse(read(updates / "status.json"));
  return json && json->contains("state") ? (*json)["state"].get<std::string>() : "";
}

struct Ended {
  std::mutex mutex;
  std::optional<kest::Result<>> result;
  std::string text() {
    std::lock_guard lock(mutex);
    return !result ? "running" : *result ? "ended" : result->error().chain();
  }
};

kest::async::Task<void> supervise(fs::path config, fs::path root, fs::path own, std::shared_ptr<Ended> ended) {
  // Named values only: no temporary lives across the co_await.
  SupervisorOptions options;
  options.own_program = own;
  auto task = run_managed_at(config, root, root, false, options);
  auto result = co_await std::move(task);
  std::lock_guard lock(ended->mutex);
  ended->result = std::move(result);
}

TEST(KsdSupervisor, ACandidateThatNeverConnectsIsRolledBackAtItsHealthDeadline) {
  if (auto unfit = tool::release_unfit(std::getenv("KEST_BINARY_DIR"))) GTEST_SKIP() << *unfit;
  auto dir = *kest::files::TemporaryDirectory::create();
  const auto root = dir.path() / "root";
  const auto updates = root / "updates";
  const fs::path binary_dir = std::getenv("KEST_BINARY_DIR");
  fs::create_directories(dir.path() / "keys");
  auto key = *tool::keygen(dir.path() / "keys");
  const auto config = dir.path() / "config.json";
  // A gateway nobody serves: the worker never has a connection.
  std::ofstream(config) << R"({"node_id":"6f1c2b9e-4d3a-4c5b-9e8f-0a1b2c3d4e5f","gateway_url":"https://127.0.0.1:9",)"
                        << R"("bootstrap_token":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"})";
  ::chmod(config.c_str(), 0600);

  // A release staged and begun: its worker starts as a candidate on trial.
  std::string id;
  fs::create_directories(root);
  ::chmod(root.c_str(), 0700);
  {
    auto store = UpdateStore::open(updates);
    ASSERT_TRUE(store) << store.error().chain();
    fs::copy_file(dir.path() / "keys/trust.json", updates / "trust.json");
    ASSERT_TRUE(tool::release_folder(binary_dir, dir.path() / "release"));
    tool::PayloadOptions options;
    options.sequence = 2;
    auto manifest = *parse_signed_release(*tool::sign(key, *tool::payload_of(dir.path() / "release", options)));
    auto staged = store->stage(manifest, dir.path() / "release", *read_trust(updates));
    ASSERT_TRUE(staged) << staged.error().chain();
    ASSERT_TRUE(store->begin(*staged, 4));
    id = staged->id;
  }

  kest::async::testing::FakeRuntime fake;
  auto& clock = *fake.clock;
  const auto start = clock.now();
  auto ended = std::make_shared<Ended>();
  fake.rt().spawn(supervise(config, root, binary_dir / "bin/ksd", ended));

  // Tick by tick up to just before the deadline: the candidate stays.
  while (clock.now() - start < 29900ms) {
    ASSERT_TRUE(clock.wait_for_sleepers(1, 10s)) << "the supervisor stopped: " << ended->text();
    clock.advance(100ms);
  }
  ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));
  EXPECT_EQ(state_of(updates), "starting");
  EXPECT_TRUE(parse_selection(read(updates / "selection.json"))->pending);

  // Past it: the candidate is stopped and the bundled program restored ("restoring", at
  // once followed by the wait for the restored worker's connection).
  auto rolled_back = [&] { return parse_selection(read(updates / "selection.json"))->current == kBundled; };
  for (int i = 0; i < 200 && !rolled_back(); ++i) {
    ASSERT_TRUE(clock.wait_for_sleepers(1, 10s)) << ended->text();
    clock.advance(100ms);
  }
  ASSERT_TRUE(rolled_back());
  ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));
  const auto state = state_of(updates);
  EXPECT_TRUE(state == "restoring" || state == "reconnecting") << state;
  EXPECT_FALSE(fs::exists(updates / "update.json"));
  auto selection = *parse_selection(read(updates / "selection.json"));
  EXPECT_EQ(selection.current, "bundled");
  EXPECT_FALSE(selection.previous);
  EXPECT_FALSE(selection.pending);
  EXPECT_EQ(selection.highest_sequence, 2u);

  // The restored worker waits for a connection it never gets.
  ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));
  clock.advance(100ms);
  ASSERT_TRUE(kest::async::testing::eventually([&] { return state_of(updates) == "reconnecting"; }, 5s));
  auto status = *kest::json::parse(read(updates / "status.json"));
  EXPECT_EQ(status["detail"], "Waiting for the selected daemon to confirm a usable connection");
  EXPECT_EQ(ended->text(), "running");
  fake.runtime.reset();  // ends the supervisor; its worker goes with it
}

}  // namespace
}  // namespace ksd::daemon_update
