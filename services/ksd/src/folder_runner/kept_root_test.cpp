#include "folder_runner/kept_root.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/files/temporary_directory.h"

namespace {

namespace fs = std::filesystem;
using ksd::folder_runner::kept_root;

constexpr const char* kTree = "2b3c4d5e-6f70-4812-9345-6789abcdef01";

TEST(KeptRoot, ATreeWithoutItsFolderIsNotKept) {
  auto dir = *kest::files::TemporaryDirectory::create("kept-root-");
  auto kept = kept_root(dir.path(), kTree);
  ASSERT_TRUE(kept.has_value()) << kept.error().chain();
  EXPECT_FALSE(kept->has_value());
  EXPECT_FALSE(kept_root(dir.path(), "not-a-uuid").has_value());
}

TEST(KeptRoot, ANodeTreeGivesItsMountPointAndItsLock) {
  auto dir = *kest::files::TemporaryDirectory::create("kept-root-");
  fs::create_directories(dir.path() / "folders" / kTree);
  // The folder without its root: the resolution error, not none.
  EXPECT_FALSE(kept_root(dir.path(), kTree).has_value());
  fs::create_directories(dir.path() / "trees" / kTree);
  auto kept = kept_root(dir.path(), kTree);
  ASSERT_TRUE(kept.has_value() && kept->has_value());
  EXPECT_EQ((*kept)->root, fs::canonical(dir.path() / "trees" / kTree));
  EXPECT_TRUE((*kept)->root_fd && (*kept)->tree_lock);
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "folders" / kTree / "tree.lock"));
  struct stat st {};
  ::stat((dir.path() / "folders" / kTree / "tree.lock").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The other textual forms of the id pass and name the folder as given.
  const std::string braced = std::string("{") + kTree + "}";
  fs::create_directories(dir.path() / "folders" / braced);
  fs::create_directories(dir.path() / "trees" / braced);
  auto again = kept_root(dir.path(), braced);
  ASSERT_TRUE(again.has_value() && again->has_value());
  EXPECT_EQ((*again)->root, fs::canonical(dir.path() / "trees" / braced));
}

TEST(KeptRoot, ADriveTreeGivesItsDriveFolder) {
  auto dir = *kest::files::TemporaryDirectory::create("kept-root-");
  const fs::path drive = dir.path() / "drive" / "Space";
  fs::create_directories(drive);
  fs::create_directories(dir.path() / "folders" / kTree);
  std::ofstream(dir.path() / "folders" / kTree / "drive", std::ios::binary) << drive.string();
  auto kept = kept_root(dir.path(), kTree);
  ASSERT_TRUE(kept.has_value() && kept->has_value());
  EXPECT_EQ((*kept)->root, fs::canonical(drive));
}

}  // namespace
