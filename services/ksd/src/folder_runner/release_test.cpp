/*
 * Exercises release and its helpers against real temporary folders, a real Unix socket and the
 * machine's own mounts, without running the file-system tool. Tests that touch the disk each build
 * their own temporary folder, and a registry gets a program path that does not exist, so a node
 * tree is known only by its folders. The expectations fix which folders survive a release, which
 * paths count as removable and how budgets and replies are cut.
 */
#include "folder_runner/release.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/files/temporary_directory.h"

namespace {

namespace fs = std::filesystem;
using namespace ksd::folder_runner;

constexpr const char* kTree = "2b3c4d5e-6f70-4812-9345-6789abcdef01";

// Mount lookups are the real ones, while the volume flush is a stub that returns false.
std::shared_ptr<Runners> registry(const fs::path& program) {
  return std::make_shared<Runners>(program, &filesystem, [](const fs::path&) { return false; });
}

TEST(Release, BudgetLines) {
  EXPECT_EQ(budget_line(0), "budget 10737418240 4294967296 500\n");
  EXPECT_EQ(budget_line(1), "budget 10737418240 4294967296 500\n");
  // Whole-number division drops the rest: 10737418240 / 3 gives 3579139413 and 500 / 3 gives 166,
  // so the three shares never add up to more than the budget.
  EXPECT_EQ(budget_line(3), "budget 3579139413 1431655765 166\n");
}

TEST(Release, DriveTreesAreForgottenAndUnheldNodeTreesRetained) {
  auto dir = *kest::files::TemporaryDirectory::create("release-");
  auto runners = registry(dir.path() / "no-tool");
  // No folder, no process: released without running anything.
  auto none = release(*runners, dir.path(), kTree);
  ASSERT_TRUE(none.has_value()) << none.error().chain();
  EXPECT_TRUE(none->released);

  // A drive tree: the tree folder goes, the drive folder stays.
  const fs::path space = dir.path() / "Kest" / "Space";
  fs::create_directories(space);
  fs::create_directories(state(dir.path(), kTree) / "operations");
  std::ofstream(state(dir.path(), kTree) / "drive", std::ios::binary) << space.string();
  auto drive = release(*runners, dir.path(), kTree);
  ASSERT_TRUE(drive.has_value()) << drive.error().chain();
  EXPECT_TRUE(drive->released);
  EXPECT_FALSE(fs::exists(state(dir.path(), kTree)));
  EXPECT_TRUE(fs::exists(space));

  // A node tree's folder without its process stays; the missing tool gives no counts.
  fs::create_directories(state(dir.path(), kTree) / "state");
  auto node = release(*runners, dir.path(), kTree);
  ASSERT_TRUE(node.has_value()) << node.error().chain();
  EXPECT_FALSE(node->released);
  EXPECT_FALSE(node->unsent.has_value());
  EXPECT_TRUE(fs::exists(state(dir.path(), kTree)));

  // This id is not a UUID and must give an error, not pass as an unknown tree, which counts as
  // released in the first case.
  EXPECT_FALSE(release(*runners, dir.path(), "../x").has_value());
}

TEST(Release, KeepsTreesAndCountsTreesOnTheDrive) {
  auto dir = *kest::files::TemporaryDirectory::create("release-");
  EXPECT_FALSE(keeps_trees(dir.path()));
  // A parked cache alone makes the state folder count as keeping trees, yet having no drive file
  // it must not add to the count below.
  fs::create_directories(dir.path() / "folders" / ".cache-repo");
  EXPECT_TRUE(keeps_trees(dir.path()));
  fs::create_directories(dir.path() / "folders" / "a");
  std::ofstream(dir.path() / "folders" / "a" / "drive") << "/Users/a/Kest/Space";
  EXPECT_EQ(trees_on_drive(dir.path(), "/Users/a/Kest"), 1u);
  // "Ke" is a text prefix of "Kest" but a different path component, so a plain string comparison
  // would count this tree.
  EXPECT_EQ(trees_on_drive(dir.path(), "/Users/a/Ke"), 0u);
}

TEST(Release, OnlyDirectEntriesOfTheTreesFolderAreRemovable) {
  auto dir = *kest::files::TemporaryDirectory::create("removable-");
  auto runners = registry(dir.path() / "no-tool");
  fs::create_directories(tree(dir.path(), kTree) / "inner");
  EXPECT_TRUE(runners->removable(dir.path(), tree(dir.path(), kTree)).has_value());
  // The parent of "inner" is the tree itself; the next case is the trees folder, whose parent is
  // the state folder.
  EXPECT_EQ(runners->removable(dir.path(), tree(dir.path(), kTree) / "inner").error().message(), "INVALID_TREE");
  EXPECT_EQ(runners->removable(dir.path(), dir.path() / "trees").error().message(), "INVALID_TREE");
  EXPECT_FALSE(mounted(tree(dir.path(), kTree)).value());
  // /proc has a device number of its own, so it serves as a mount point without the rights to
  // mount one.
  EXPECT_TRUE(mounted("/proc").value());
}

TEST(Release, TellSendsALineAndReadsOne) {
  auto dir = *kest::files::TemporaryDirectory::create("tell-");
  const fs::path path = dir.path() / "control.sock";
  int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Listening before the thread starts lets tell connect even when the peer has not reached accept
  // yet.
  ASSERT_EQ(::listen(server, 1), 0);
  std::string heard;
  std::thread peer([&] {
    int c = ::accept(server, nullptr, nullptr);
    char buffer[256];
    ssize_t n = ::read(c, buffer, sizeof buffer);
    heard.assign(buffer, n > 0 ? n : 0);
    (void)::write(c, " ok\nmore", 8);
    ::close(c);
  });
  auto reply = tell(path, "budget 1 2 3\n");
  // The thread writes "heard" without a lock, so it must be joined before the string is read.
  peer.join();
  ::close(server);
  ASSERT_TRUE(reply.has_value()) << reply.error().chain();
  // The reply keeps its leading space and its line feed, and "more", sent in the same write, is
  // cut off.
  EXPECT_EQ(*reply, " ok\n");
  EXPECT_EQ(heard, "budget 1 2 3\n");
  EXPECT_FALSE(tell(dir.path() / "absent.sock", "x").has_value());
}

}  // namespace
