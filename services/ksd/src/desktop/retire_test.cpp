#include "desktop/retire.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "base/files/temporary_directory.h"
#include "desktop/desktop.h"

namespace ksd::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using List = std::vector<std::string>;

class RetireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    parent_ = fs::canonical(dir_.path());
    folder_ = parent_ / "ksd";
    ASSERT_TRUE(prepare_directory(folder_));
  }
  // A journal whose one operation still runs, written with the sqlite3 tool.
  void running_command() {
    fs::create_directories(folder_ / "processes");
    std::string sql =
        "CREATE TABLE operations(id TEXT PRIMARY KEY, snapshot TEXT NOT NULL, resolved INTEGER NOT NULL DEFAULT 0);"
        "INSERT INTO operations(id, snapshot) VALUES('op', '{\"phase\":\"running\"}');";
    std::ofstream(parent_ / "journal.sql") << sql;
    ASSERT_EQ(std::system(("sqlite3 " + (folder_ / "processes/operations.sqlite").string() + " < " +
                           (parent_ / "journal.sql").string())
                              .c_str()),
              0);
  }
  void kept_tree() { fs::create_directories(folder_ / "filesystem/folders/tree-1"); }
  void drive_status(const std::string& text) {
    fs::create_directories(folder_ / "drive");
    fs::permissions(folder_ / "drive", fs::perms::owner_all);
    std::ofstream(folder_ / "drive/status.json") << text;
  }

  kest::files::TemporaryDirectory dir_ = *kest::files::TemporaryDirectory::create("kest-retire-");
  fs::path parent_, folder_;
};

TEST_F(RetireTest, PendingNamesEachKindOfWorkLeft) {
  auto none = pending(folder_);
  ASSERT_TRUE(none) << none.error().chain();
  EXPECT_EQ(*none, List{});
  drive_status(R"({"pending":0,"failing":false,"volumes":[]})");
  EXPECT_EQ(*pending(folder_), List{});
  running_command();
  kept_tree();
  drive_status(R"({"pending":3,"failing":false})");
  EXPECT_EQ(*pending(folder_), (List{"commands", "working trees", "drive uploads"}));
  auto under_locks = unfinished(folder_, 100ms);
  ASSERT_TRUE(under_locks) << under_locks.error().chain();
  EXPECT_EQ(*under_locks, (List{"commands", "working trees", "drive uploads"}));
}

TEST_F(RetireTest, AnIdleFolderMovesAside) {
  std::ofstream(folder_ / "config.json") << "{}";
  auto moved = retire(folder_.string() + "/", parent_ / "ksd-retired", 100ms);
  ASSERT_TRUE(moved) << moved.error().chain();
  EXPECT_EQ(*moved, List{});
  EXPECT_FALSE(fs::exists(folder_));
  EXPECT_TRUE(fs::exists(parent_ / "ksd-retired/config.json"));
  EXPECT_TRUE(fs::exists(parent_ / "ksd-retired/drive/owner.lock"));
}

TEST_F(RetireTest, PendingWorkAnExistingAsideOrAHeldLockMoveNothing) {
  kept_tree();
  auto left = retire(folder_, parent_ / "ksd-retired", 100ms);
  ASSERT_TRUE(left) << left.error().chain();
  EXPECT_EQ(*left, List{"working trees"});
  EXPECT_TRUE(fs::exists(folder_));
  fs::remove_all(folder_ / "filesystem");

  fs::create_directory(parent_ / "ksd-retired");
  auto existing = retire(folder_, parent_ / "ksd-retired", 100ms);
  ASSERT_FALSE(existing);
  EXPECT_EQ(existing.error().message(), (parent_ / "ksd-retired").string() + " already exists");
  EXPECT_TRUE(fs::exists(folder_));

  // A running daemon keeps the drive: the retire waits, then names the lock.
  auto drive = hold(folder_ / "drive/owner.lock", std::chrono::steady_clock::now());
  ASSERT_TRUE(drive);
  auto held = retire(folder_, parent_ / "ksd-aside", 100ms);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message(),
            "another ksd is using this folder: " + (folder_ / "drive/owner.lock").string() + " is held");
  EXPECT_TRUE(fs::exists(folder_));
  EXPECT_FALSE(fs::exists(parent_ / "ksd-aside"));
  // The locks taken before it were released.
  auto update = hold(folder_ / "updates/update.lock", std::chrono::steady_clock::now());
  EXPECT_TRUE(update);
}

TEST_F(RetireTest, TheAsideMustBeASiblingAndTheFolderAFolder) {
  const std::pair<fs::path, fs::path> beside_itself[] = {
      {folder_, folder_},
      {folder_, parent_ / "other" / "ksd-retired"},
      {"relative/ksd", "relative/ksd-retired"},
  };
  for (const auto& [from, to] : beside_itself) {
    auto out = retire(from, to, 10ms);
    ASSERT_FALSE(out) << to;
    EXPECT_EQ(out.error().message(), "a desktop folder moves aside beside itself");
  }
  std::ofstream(parent_ / "file") << "x";
  auto file = retire(parent_ / "file", parent_ / "file-retired", 10ms);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "desktop directory must be a directory");
}

}  // namespace
}  // namespace ksd::desktop
