/*
 * Builds a small package store in a temporary folder and checks what collect() deletes from it and
 * what it keeps. The helpers write the inputs the expectations turn on: lock files, environment
 * folders with a manifest whose modification time stands for the last use, and journal rows that
 * tie a command's phase to a lock. Environments hold sparse files, so sizes in GiB cost almost no
 * disk. Each test then runs the collection, nearly always with the name of a lock that has just
 * been installed, and looks at what is left on disk. The last test turns to used(), which
 * refreshes that modification time or refuses the environment.
 */
#include "collect.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "base/files/read.h"
#include "base/files/temporary_directory.h"
#include "processes/journal.h"
#include "quarantine.h"
#include "store.h"

namespace ksd::processes::packages {
namespace {

namespace fs = std::filesystem;
using kest::json::Json;
constexpr uint64_t kGiB = 1ull << 30;

int64_t now_s() { return ::time(nullptr); }

// lutimes changes a symbolic link itself rather than its target, and sets access and modification
// time alike. The assertion returns from this helper only, so a test goes on after a failure here.
void set_time(const fs::path& path, int64_t seconds) {
  struct timeval t[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::lutimes(path.c_str(), t), 0) << path;
}

// Whole seconds only. The struct starts zeroed, so a path that cannot be read gives 0 rather than
// a random time.
int64_t time_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mtim.tv_sec;
}

// GoogleTest makes a new fixture object for each test, so no test sees the store, journal or log
// of another.
class CollectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv(kStoreVariable);
    // In the build tree: sparse files and user attributes, which a tmpfs may lack.
    const char* build = std::getenv("KEST_BINARY_DIR");
    auto dir = kest::files::TemporaryDirectory::create("kest-collect-test-", build ? fs::path(build) : fs::path());
    ASSERT_TRUE(dir);
    dir_ = std::move(*dir);
    // canonical() fails on a path that does not exist, so it has to follow the creation of the
    // folder.
    state_ = fs::canonical(dir_.path());
    // The tests write into these folders with ofstream, which creates no parent folders.
    for (auto sub : {"packages/envs", "packages/cache", "packages/locks"}) fs::create_directories(state_ / sub);
    auto journal = open_journal(Layout{state_ / "processes"}, true);
    ASSERT_TRUE(journal) << journal.error().chain();
    journal_.emplace(std::move(*journal));
    auto log = logs::Log::open(state_ / "command.log", 4096);
    ASSERT_TRUE(log);
    log_.emplace(std::move(*log));
  }

  // A conda lock of the packages `labels` ("name-version-build"), stored; its name.
  std::string lock(const std::vector<std::tuple<std::string, std::string, std::string>>& packages,
                   const std::string& salt = "") {
    // The lock's name is computed from its bytes, so the same packages give the same name again
    // unless `salt` changes the channel field.
    CondaLock l;
    for (const auto& [name, version, build] : packages) {
      Json r = {{"name", name},   {"version", version}, {"build", build},
                {"build_number", 0}, {"depends", Json::array()}, {"fn", name + ".conda"},
                {"url", "file:///c/" + name + ".conda"}, {"channel", "file:///c" + salt}, {"subdir", "noarch"}};
      l.records.push_back(*kest_conda::Record::from_json(r));
    }
    std::string bytes = *lock_bytes(Lock(l));
    std::string name = lock_name(bytes);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the name is returned.
    std::ofstream(*lock_file(state_, name)) << bytes;
    return name;
  }
  // An installed environment of `bytes` (a sparse file), last used `age` seconds ago.
  void environment_of(const std::string& name, uint64_t bytes, int64_t age) {
    fs::path env = *environment(state_, name);
    fs::create_directories(env / "lib");
    // The sizes of the two folders are deducted from the file, so that folders and file together
    // make exactly `bytes`. With two folders of 4096 bytes, an environment of 1 GiB gets a file of
    // 1073741824 - 8192 = 1073733632 bytes. Without this, a test that sits right on the budget
    // would go over it by a few KiB.
    struct stat st {};
    ::lstat(env.c_str(), &st);
    uint64_t folders = static_cast<uint64_t>(st.st_size);
    ::lstat((env / "lib").c_str(), &st);
    folders += static_cast<uint64_t>(st.st_size);
    int fd = ::open((env / "lib/data").c_str(), O_CREAT | O_WRONLY, 0644);
    // Extending an empty file this way leaves a hole: the reported size grows while no data is
    // written.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(bytes - folders)), 0);
    ::close(fd);
    fs::path m = *manifest(state_, name);
    std::ofstream(m) << R"({"lock":")" << name << R"(","executables":[]})";
    // The time is set after the manifest has been written and closed, because writing would move
    // it back to the present.
    set_time(m, now_s() - age);
  }
  // Records a command in `phase` whose profile grants the packages of `lock_name`; the phase sits
  // in the snapshot, the lock in the profile row, and the shared id joins them. `phase` is pasted
  // into JSON text as it stands, so it must need no escaping.
  void operation(const std::string& id, const std::string& phase, const std::string& lock_name) {
    profiles::Profile profile;
    profile.packages = profiles::PackagesGrant{lock_name, {}, {}, false};
    auto insert = journal_->prepare(
        "INSERT INTO operations(id, command, snapshot, lease_id, read_only, prepared_unix_ms) "
        "VALUES(?1, '{}', ?2, 'lease', 0, 0)");
    ASSERT_TRUE(insert);
    ASSERT_TRUE(insert->bind(1, id));
    ASSERT_TRUE(insert->bind(2, std::string(R"({"phase":")") + phase + "\"}"));
    ASSERT_TRUE(insert->run());
    auto p = journal_->prepare("INSERT INTO operation_profiles(operation_id, profile) VALUES(?1, ?2)");
    ASSERT_TRUE(p->bind(1, id));
    ASSERT_TRUE(p->bind(2, *profiles::serialize(profile)));
    ASSERT_TRUE(p->run());
  }
  bool present(const std::string& name) { return fs::exists(*environment(state_, name)); }
  kest::Result<> run(const std::string& installed) {
    return collect(state_, *journal_, installed);
  }

  // This folder only gives the member a value to start with; SetUp moves the real one over it.
  kest::files::TemporaryDirectory dir_ = std::move(*kest::files::TemporaryDirectory::create("kest-unused-"));
  fs::path state_;
  // The journal and the log are optional because they can be opened only once SetUp knows the
  // state folder. Being declared after dir_, they are also destroyed before it.
  std::optional<kest::sqlite::Connection> journal_;
  std::optional<logs::Log> log_;
  // It has the length of a lock name. Files under packages/envs go by the first 16 characters, so
  // this lock would own "ffffffffffffffff" and its manifest.
  const std::string fresh_ = std::string(64, 'f');
};

TEST_F(CollectTest, TheLeastRecentlyUsedGoUntilTheRestFitTheBudget) {
  std::string six = lock({{"six", "1", "h0"}}), four = lock({{"four", "1", "h0"}});
  environment_of(six, 6 * kGiB, 3600);
  environment_of(four, 4 * kGiB, 86'400);
  // The call in the message is evaluated only when the assertion fails, so a passing test collects
  // once. The 6 + 4 = 10 GiB are too much; dropping the one unused for a day leaves 6.
  ASSERT_TRUE(run(fresh_)) << run(fresh_).error().chain();
  EXPECT_TRUE(present(six));
  EXPECT_FALSE(present(four));
  EXPECT_FALSE(fs::exists(*manifest(state_, four)));
}

// The two environments make 8 GiB to the byte, folders included, and neither may go. This catches
// a comparison that treats reaching the limit as exceeding it.
TEST_F(CollectTest, ExactlyTheBudgetStays) {
  std::string a = lock({{"a", "1", "h0"}}), b = lock({{"b", "1", "h0"}});
  environment_of(a, 4 * kGiB, 100);
  environment_of(b, 4 * kGiB, 200);
  ASSERT_TRUE(run(fresh_));
  EXPECT_TRUE(present(a));
  EXPECT_TRUE(present(b));
}

TEST_F(CollectTest, EnvironmentsOfPreparedAndRunningCommandsAndTheNewOneStay) {
  std::string oldest = lock({{"oldest", "1", "h0"}}), older = lock({{"older", "1", "h0"}}),
              newer = lock({{"newer", "1", "h0"}}), installed = lock({{"installed", "1", "h0"}}),
              done = lock({{"done", "1", "h0"}});
  environment_of(done, 3 * kGiB, 90'000);
  environment_of(oldest, 3 * kGiB, 80'000);
  environment_of(installed, 3 * kGiB, 70'000);
  environment_of(older, 3 * kGiB, 60'000);
  environment_of(newer, 2 * kGiB, 10);
  operation("op-running", "running", oldest);
  operation("op-finished", "completed", done);
  // 14 GiB: "done" (its command finished) and "older" go; the running one and the
  // just-installed one stay although they are older.
  ASSERT_TRUE(run(installed)) << run(installed).error().chain();
  // Going from the oldest: removing "done" leaves 11 GiB, "oldest" and "installed" are passed
  // over, and removing "older" leaves 3 + 3 + 2 = 8, so "newer" stays.
  EXPECT_FALSE(present(done));
  EXPECT_TRUE(present(oldest));
  EXPECT_TRUE(present(installed));
  EXPECT_FALSE(present(older));
  EXPECT_TRUE(present(newer));
}

// A crashed install leaves a folder without a manifest; a broken manifest, or one whose
// folder is gone, no longer stops every later collection.
TEST_F(CollectTest, StaleManifestsAndFoldersWithoutOneAreRemovedAndCollectionGoesOn) {
  std::string kept = lock({{"kept", "1", "h0"}});
  environment_of(kept, kGiB, 10);
  fs::create_directories(state_ / "packages/envs/0123456789abcdef/bin");
  std::ofstream(state_ / "packages/envs/aaaaaaaaaaaaaaaa.json") << "{not json";
  std::ofstream(state_ / "packages/envs/bbbbbbbbbbbbbbbb.json")
      << R"({"lock":")" << std::string(64, 'b') << R"(","executables":[]})";
  // The manifest named like the lock just installed stays even when it is unreadable.
  std::ofstream(state_ / "packages/envs/ffffffffffffffff.json") << "{";
  fs::create_directories(state_ / "packages/envs/ffffffffffffffff/bin");
  std::ofstream(state_ / "packages/cache/unneeded-1-h0") << "x";
  ASSERT_TRUE(run(fresh_)) << run(fresh_).error().chain();
  EXPECT_TRUE(present(kept));
  EXPECT_FALSE(fs::exists(state_ / "packages/envs/0123456789abcdef"));
  EXPECT_FALSE(fs::exists(state_ / "packages/envs/aaaaaaaaaaaaaaaa.json"));
  EXPECT_FALSE(fs::exists(state_ / "packages/envs/bbbbbbbbbbbbbbbb.json"));
  EXPECT_TRUE(fs::exists(state_ / "packages/envs/ffffffffffffffff.json"));
  EXPECT_TRUE(fs::exists(state_ / "packages/envs/ffffffffffffffff/bin"));
  // Collection went on to the cache.
  EXPECT_FALSE(fs::exists(state_ / "packages/cache/unneeded-1-h0"));
  // A second run must also succeed, with the first one's deletions done and the unreadable
  // manifest still in place.
  ASSERT_TRUE(run(fresh_));
}

TEST_F(CollectTest, TheCacheKeepsWhatKeptLocksNeedAndHiddenEntries) {
  std::string kept = lock({{"libz", "1.3", "h0"}, {"tool", "2.0", "py_1"}});
  environment_of(kept, kGiB, 10);
  fs::path cache = state_ / "packages/cache";
  fs::create_directories(cache / "libz-1.3-h0/info");
  fs::create_directories(cache / "old-0.1-h0/info");
  // Names starting with a dot stay, as ".partial" shows, but a bare ".lock" goes. A
  // "<package>.lock" file shares the fate of its package: the one of libz stays, the one of old
  // goes.
  for (auto name : {"libz-1.3-h0.lock", "tool-2.0-py_1", ".partial", "old-0.1-h0.lock", ".lock", "old.conda"})
    std::ofstream(cache / name) << "x";
  ASSERT_TRUE(run(fresh_)) << run(fresh_).error().chain();
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(cache)) left.insert(e.path().filename().string());
  // Comparing the whole set catches an entry deleted by mistake as well as one left behind.
  EXPECT_EQ(left, (std::set<std::string>{"libz-1.3-h0", "libz-1.3-h0.lock", "tool-2.0-py_1", ".partial"}));
}

TEST_F(CollectTest, UnusedLockFilesGoAfterAWeek) {
  std::string kept = lock({{"kept", "1", "h0"}});
  environment_of(kept, kGiB, 10);
  std::string busy = lock({{"busy", "1", "h0"}}), old = lock({{"old", "1", "h0"}}),
              recent = lock({{"recent", "1", "h0"}}), future = lock({{"future", "1", "h0"}});
  operation("op", "prepared", busy);
  // All three are past the week, so only the environment of `kept` and the operation of `busy` can
  // save them; `old` has neither. `busy` has no environment, which shows that a prepared command
  // is enough to keep a lock file.
  for (const auto& l : {kept, busy, old}) set_time(*lock_file(state_, l), now_s() - 8 * 86'400);
  set_time(*lock_file(state_, recent), now_s() - 6 * 86'400);
  // A time ahead of the clock gives a negative age, which must not pass for a very old one.
  set_time(*lock_file(state_, future), now_s() + 30 * 86'400);
  ASSERT_TRUE(run(fresh_)) << run(fresh_).error().chain();
  EXPECT_TRUE(fs::exists(*lock_file(state_, kept)));
  EXPECT_TRUE(fs::exists(*lock_file(state_, busy)));
  EXPECT_FALSE(fs::exists(*lock_file(state_, old)));
  EXPECT_TRUE(fs::exists(*lock_file(state_, recent)));
  EXPECT_TRUE(fs::exists(*lock_file(state_, future)));
}

TEST_F(CollectTest, UseRefreshesTheManifestAndAQuarantinedProgramRefusesIt) {
  std::string name = lock({{"ffmpeg", "6", "lgpl_h0"}});
  environment_of(name, kGiB, 86'400);
  fs::path env = *environment(state_, name);
  fs::create_directories(env / "bin");
  std::ofstream(env / "bin/ffmpeg") << "#!/bin/sh\n";
  std::ofstream(env / "bin/ffprobe") << "#!/bin/sh\n";
  fs::path m = *manifest(state_, name);
  int64_t before = time_of(m);
  // The result has two layers: the outer one fails on an error, the inner one is empty when the
  // environment may be used and otherwise holds the refusal.
  auto fine = used(state_, name, *log_);
  ASSERT_TRUE(fine) << fine.error().chain();
  EXPECT_FALSE(*fine);
  // The old time was 86,400 seconds back, so a refresh moves it by about that much; 80,000 leaves
  // room for a slow run.
  EXPECT_GT(time_of(m), before + 80'000);

  // Winding the time back lets the last check show that a refusal does not count as a use.
  set_time(m, before);
  int rc = std::system(("python3 -c 'import os,sys; os.setxattr(sys.argv[1], \"" +
                        std::string(kQuarantineAttribute) + "\", b\"https://example.org/x\")' " +
                        (env / "bin/ffprobe").string())
                           .c_str());
  if (rc != 0) GTEST_SKIP() << "this file system keeps no user attributes";
  // Only ffprobe carries the attribute, yet the whole environment is refused.
  auto refused = used(state_, name, *log_);
  ASSERT_TRUE(refused) << refused.error().chain();
  ASSERT_TRUE(*refused);
  EXPECT_EQ((*refused)->reason, "package_quarantined");
  // The log is compared in full, so this also shows that the first, accepted use wrote nothing to
  // it.
  EXPECT_EQ(*kest::files::read_bounded(state_ / "command.log", 4096),
            "Could not use the packages: bin/ffprobe is quarantined, so something other than ksd changed it\n");
  EXPECT_EQ(time_of(m), before);
}

}  // namespace
}  // namespace ksd::processes::packages
