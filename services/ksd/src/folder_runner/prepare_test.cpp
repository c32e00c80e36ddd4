// Preparation against an in-process shown view on the fake clock, and the drive
// sync's reading of the volume's reports.
#include "folder_runner/prepare.h"

#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/async/test_support.h"
#include "base/files/temporary_directory.h"
#include "drive/shown.h"
#include "drive/volume.h"
#include "folder_runner/sync.h"

namespace {

// A task's outcome, set on the runtime and read by the test thread.
template <class T>
class Landed {
 public:
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  // Hands out a copy made under the lock, so the test thread keeps no reference into a value the
  // runtime may be setting.
  std::optional<T> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void reset() {
    std::lock_guard lock(mutex_);
    value_.reset();
  }

 private:
  mutable std::mutex mutex_;
  std::optional<T> value_;
};

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace v1 = kest::compute::v1;
using namespace ksd::folder_runner;
using kest::async::testing::eventually;
using kest::async::testing::FakeRuntime;

// Has the form of a UUID because prepare parses the tree id before anything else.
constexpr const char* kTree = "2b3c4d5e-6f70-4812-9345-6789abcdef01";

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every field passes prepare's checks, so a test can spoil a single one and know which check
// refused it.
v1::KsfsPrepare request(const std::string& repository = "repo-1") {
  v1::KsfsPrepare r;
  r.set_api_origin("https://files.example");
  r.set_token("secret-token");
  r.set_workspace_id("ws");
  r.set_repository_id(repository);
  return r;
}

// The mounted flag follows from the state: the default gives a mounted volume, while "blocked" or
// "needs_enable" gives one that is shown but not mounted.
ksd::drive::ShownVolume volume(const fs::path& point, const std::string& repository, std::string state = "mounted") {
  ksd::drive::ShownVolume v;
  v.id = "vol-" + repository;
  v.repository_id = repository;
  v.state = std::move(state);
  v.mount_point = point;
  v.mounted = v.state == "mounted";
  v.mount_identity = 1;
  return v;
}

// SHOWN is shared by the whole process, so the fixture empties it before and after each test;
// otherwise volumes from one test would be visible in the next.
class Prepare : public ::testing::Test {
 protected:
  void SetUp() override {
    ksd::drive::SHOWN().set({});
    state_ = dir_.path() / "filesystem";
    space_ = dir_.path() / "Kest" / "Space";
    fs::create_directories(space_);
  }
  void TearDown() override { ksd::drive::SHOWN().set({}); }

 public:
  // Blocks the test thread, which then cannot advance the fake clock. It suits preparations that
  // settle without waiting; the waiting ones are spawned instead.
  kest::Result<fs::path> prepare_now(const v1::KsfsPrepare& r) {
    return fake_.rt().block_on(prepare(*registry_, state_, kTree, r));
  }
  FakeRuntime fake_;
  kest::files::TemporaryDirectory dir_ = std::move(*kest::files::TemporaryDirectory::create("prepare-"));
  fs::path state_, space_;
  // prepare ignores its registry argument, so a program path that does not exist is enough here.
  std::shared_ptr<Runners> registry_ =
      std::make_shared<Runners>("/nonexistent/ksfs-fuse", &filesystem, [](const fs::path&) { return true; });
};

TEST_F(Prepare, RecordsTheSpacesFolderOnce) {
  ksd::drive::SHOWN().set({{volume(space_, "repo-1")}});
  auto folder = prepare_now(request());
  ASSERT_TRUE(folder.has_value()) << folder.error().chain();
  EXPECT_EQ(*folder, space_);
  const fs::path drive = state(state_, kTree) / "drive";
  EXPECT_EQ(slurp(drive), space_.string());
  struct stat st {};
  ::stat(drive.c_str(), &st);
  // The record is readable by its owner alone, and the tree folder below is closed to others too.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::stat(state(state_, kTree).c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::is_directory(space_ / ".tmp"));
  // The token came in with the request but must not reach the disk through the record.
  EXPECT_EQ(slurp(drive).find("secret-token"), std::string::npos);
  ::stat(drive.c_str(), &st);
  // A record replaced by a new file would normally show another inode, so an equal number after
  // the second call speaks for the early return in place.
  const ino_t first = st.st_ino;
  ASSERT_TRUE(prepare_now(request()).has_value());
  ::stat(drive.c_str(), &st);
  EXPECT_EQ(st.st_ino, first) << "a second preparation rewrites nothing";
  EXPECT_EQ(backing(state_, kTree), 2);
}

TEST_F(Prepare, RefusalsAndTheDrivesAbsences) {
  struct Case {
    v1::KsfsPrepare request;
    std::vector<ksd::drive::ShownVolume> volumes;
    // An empty cause means that only the code is compared.
    std::string code, cause;
  };
  // The two spoiled requests are refused before the drive is looked at, so their cases need no
  // volumes.
  v1::KsfsPrepare no_workspace = request();
  no_workspace.clear_workspace_id();
  v1::KsfsPrepare line_feed = request();
  line_feed.set_token("a\nb");
  auto waiting = volume(space_, "repo-1", "needs_enable");
  waiting.message = "the drive waits for you";
  const Case cases[] = {
      {no_workspace, {}, "INVALID_KSFS_PREPARE", ""},
      {line_feed, {}, "INVALID_KSFS_PREPARE", ""},
      {request(), {}, "DRIVE_UNAVAILABLE", "the drive is not mounted"},
      {request(), {waiting}, "DRIVE_OFF", "the drive waits for you"},
      {request(), {volume(space_, "repo-1", "blocked")}, "DRIVE_UNAVAILABLE", "the drive is not mounted"},
  };
  // None of these absences is of the kind that prepare waits for, so each case ends without the
  // clock moving.
  for (const auto& c : cases) {
    ksd::drive::SHOWN().set({c.volumes});
    auto got = prepare_now(c.request);
    ASSERT_FALSE(got.has_value()) << c.code;
    EXPECT_EQ(got.error().message(), c.code);
    if (!c.cause.empty()) {
      // The code wraps the drive's message, as in "DRIVE_OFF: the drive waits for you".
      EXPECT_EQ(got.error().chain(), c.code + ": " + c.cause);
    }
  }
  // Comes last because the state entry stays and would refuse every later valid request for this
  // tree, even with its Space shown.
  fs::create_directories(state(state_, kTree) / "state");
  ksd::drive::SHOWN().set({{volume(space_, "repo-1")}});
  EXPECT_EQ(prepare_now(request()).error().message(), "LOCAL_FOLDER_RECOVERY_REQUIRED");
}

TEST_F(Prepare, WaitsForASpaceTheDriveBringsUpAndGivesUpAfterAMinute) {
  // Another Space is shown: this one is not there yet.
  ksd::drive::SHOWN().set({{volume(dir_.path() / "Other", "repo-2")}});
  Landed<kest::Result<fs::path>> got;
  // The pointers are passed as parameters because a coroutine copies those into its frame, while
  // captures would die with the temporary lambda.
  fake_.rt().spawn([](Prepare* self, Landed<kest::Result<fs::path>>* out) -> kest::async::Task<> {
    out->set(co_await prepare(*self->registry_, self->state_, kTree, request()));
  }(this, &got));
  // The raised flag shows that the first lookup has failed and the task has entered its wait
  // branch, so the Space shown next really arrives late.
  ASSERT_TRUE(eventually([] { return ksd::drive::ASK.load(); }));
  // Ten of the sixty seconds pass, so the deadline is still ahead when the Space appears.
  fake_.clock->advance(10s);
  ksd::drive::SHOWN().set({{volume(dir_.path() / "Other", "repo-2"), volume(space_, "repo-1")}});
  ASSERT_TRUE(eventually([&] { return got.get().has_value(); }));
  auto first = *got.get();
  ASSERT_TRUE(first.has_value()) << first.error().chain();
  EXPECT_EQ(*first, space_);
  // The request stays raised until the drive's pass has asked the gateway.
  EXPECT_TRUE(ksd::drive::ASK.load());
  // No drive pass runs in this test, so the flag is lowered by hand.
  ksd::drive::ASK.store(false);

  // Recorded elsewhere before; the Space never shows: the old record comes back.
  fs::create_directories(state(state_, kTree));
  std::ofstream(state(state_, kTree) / "drive") << "/previous/folder";
  ksd::drive::SHOWN().set({{volume(dir_.path() / "Other", "repo-2")}});
  // Without this the first outcome would satisfy the wait below before the second preparation had
  // finished.
  got.reset();
  fake_.rt().spawn([](Prepare* self, Landed<kest::Result<fs::path>>* out) -> kest::async::Task<> {
    out->set(co_await prepare(*self->registry_, self->state_, kTree, request()));
  }(this, &got));
  // The clock may move only once the task sleeps. Advanced earlier, it would let the task count
  // its sixty seconds from the later time, and the wait would not end.
  ASSERT_TRUE(fake_.clock->wait_for_sleepers(1, 5s));
  // One second more than kPrepareWait, counted from the second preparation's own start.
  fake_.clock->advance(61s);
  ASSERT_TRUE(eventually([&] { return got.get().has_value(); }));
  auto second = *got.get();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().chain(), "DRIVE_UNAVAILABLE: the drive does not show this Space yet");
  EXPECT_EQ(slurp(state(state_, kTree) / "drive"), "/previous/folder");
}

// Uses a real runtime instead of the fake clock, hence the short sleeps between steps.
TEST(DriveSync, PublishedAfterTwoFreshCleanReports) {
  auto runtime = std::move(*kest::async::Runtime::create({.workers = 2, .blocking_threads = 2}));
  auto dir = *kest::files::TemporaryDirectory::create("drive-sync-");
  const fs::path state_folder = dir.path() / "filesystem";
  const fs::path space = dir.path() / "Kest" / "Space";
  fs::create_directories(state(state_folder, kTree));
  fs::create_directories(space / "sub");
  // The recorded folder lies below the mount point, so sync has to find the volume that contains
  // it, not one with an equal path.
  std::ofstream(state(state_folder, kTree) / "drive") << (space / "sub").string();
  std::atomic<int> flushes{0};
  auto registry = std::make_shared<Runners>("/nonexistent", &filesystem, [&](const fs::path& p) {
    flushes.fetch_add(1);
    // Flushing succeeds only for the volume's mount point, not for the recorded subfolder.
    return p == space;
  });
  // No mounted volume holds the folder: failed at once, without a flush.
  ksd::drive::SHOWN().set({});
  EXPECT_EQ(*runtime->block_on(sync(*registry, std::nullopt, state_folder, kTree, 5)), "failed");
  EXPECT_EQ(flushes.load(), 0);

  ksd::drive::ShownVolume v = volume(space, "repo-1");
  ksd::drive::SHOWN().set({{v}});
  Landed<kest::Result<std::string>> got;
  runtime->spawn([](Runners* r, fs::path s, Landed<kest::Result<std::string>>* out) -> kest::async::Task<> {
    out->set(co_await sync(*r, std::nullopt, s, kTree, 20));
  }(registry.get(), state_folder, &got));
  // Reports are sent only after the flush has been requested, since earlier ones would say nothing
  // about it.
  ASSERT_TRUE(eventually([&] { return flushes.load() == 1; }));
  std::this_thread::sleep_for(100ms);
  // Five seconds ahead of now, so that every report is dated after the flush.
  const double base = ksd::drive::unix_seconds(std::chrono::system_clock::now()) + 5;
  auto report = [&](double updated, uint64_t pending) {
    v.status = ksd::drive::VolumeStatus{updated, pending, false, {}};
    ksd::drive::SHOWN().set({{v}});
    // Gives sync time to see this view before the next report replaces it.
    std::this_thread::sleep_for(50ms);
  };
  // The run of clean reports goes 1, still 1, 0, 1, and reaches 2 only with the report at base +
  // 3.
  report(base, 0);
  report(base, 0);      // the same report again counts once
  report(base + 1, 1);  // not clean: back to nothing
  report(base + 2, 0);
  // One clean report since the reset is not yet enough.
  EXPECT_FALSE(got.get().has_value());
  report(base + 3, 0);
  ASSERT_TRUE(eventually([&] { return got.get().has_value(); }));
  auto outcome = *got.get();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().chain();
  EXPECT_EQ(*outcome, "published");
  ksd::drive::SHOWN().set({});
}

}  // namespace
