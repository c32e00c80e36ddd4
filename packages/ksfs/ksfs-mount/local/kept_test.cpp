/*
 * Builds small trees in a temporary directory and checks the summary that kept() returns for them.
 * The fixture's top folder does not exist until file() first creates it, which the missing-folder
 * test relies on. Identity tests compare digests with each other and with zero, never with fixed
 * values, because inode numbers and times differ from run to run.
 */
#include "local/kept.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>

#include "base/files/temporary_directory.h"

namespace ksfs_mount::local {
namespace {

namespace fs = std::filesystem;

class KeptTest : public ::testing::Test {
 protected:
  kest::files::TemporaryDirectory dir = kest::files::TemporaryDirectory::create("ksfs-kept-").value();
  fs::path top = dir.path() / "binding";
  void file(std::string_view rel, std::string_view text) {
    fs::path at = top / rel;
    fs::create_directories(at.parent_path());
    std::ofstream(at) << text;
  }
  Kept sum(const KeptRule& rule = {}) { return kept(top.string(), rule).value(); }
};

std::array<uint8_t, 32> zero{};

TEST_F(KeptTest, MissingFolderIsEmptyAndAFileIsNotAFolder) {
  Kept none = sum();
  EXPECT_FALSE(none.first);
  EXPECT_EQ(none.files, 0u);
  EXPECT_EQ(none.identity, zero);
  std::ofstream(dir.path() / "plain") << "";
  auto r = kept((dir.path() / "plain").string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().sys_errno(), ENOTDIR);
  fs::create_symlink(dir.path(), dir.path() / "link");
  // A link to a folder is refused at the top too, though its target would be fine.
  EXPECT_EQ(kept((dir.path() / "link").string()).error().sys_errno(), ENOTDIR);
}

TEST_F(KeptTest, CountsFilesAndLinksWithoutFollowing) {
  file("a/one", "12345");
  file("two", "123");
  fs::create_symlink("/usr", top / "a" / "usr");
  Kept k = sum();
  EXPECT_EQ(k.files, 3u);
  EXPECT_EQ(k.bytes, 5u + 3u + 4u);  // the link counts its own size
  ASSERT_TRUE(k.first);
  EXPECT_NE(k.identity, zero);
}

TEST_F(KeptTest, IdentityChangesWithEveryCountedChangeOnly) {
  file("a/one", "12345");
  file("b", "xyz");
  Kept base = sum();
  EXPECT_EQ(sum().identity, base.identity);  // stable

  // Identity is the XOR of per-file parts: two halves combine to the whole.
  fs::rename(top / "b", dir.path() / "b");
  Kept only_a = sum();
  // Renaming within the same directory tree keeps inode, size and modification time, so each file
  // contributes the same part again once it is moved back.
  fs::rename(dir.path() / "b", top / "b");
  fs::rename(top / "a", dir.path() / "a");
  Kept only_b = sum();
  fs::rename(dir.path() / "a", top / "a");
  std::array<uint8_t, 32> combined{};
  for (size_t i = 0; i < 32; ++i) combined[i] = only_a.identity[i] ^ only_b.identity[i];
  EXPECT_EQ(combined, base.identity);

  fs::rename(top / "b", top / "c");
  Kept renamed = sum();
  EXPECT_NE(renamed.identity, base.identity);
  fs::resize_file(top / "c", 1);
  Kept resized = sum();
  EXPECT_NE(resized.identity, renamed.identity);
  // The second entry is the modification time; the first, the access time, is not part of the
  // identity.
  struct timeval times[2] = {{1, 0}, {2, 0}};
  ASSERT_EQ(::utimes((top / "c").c_str(), times), 0);
  EXPECT_NE(sum().identity, resized.identity);
}

TEST_F(KeptTest, RulesSkipButTheTopLevelTrashIsCountedWhole) {
  file("skip.tmp", "aaaa");
  file("dir.tmp/inner", "bb");
  file(".TRASHES/x.tmp", "ccc");
  file("keep", "d");
  KeptRule tmp = [](const std::vector<std::string>& c, bool) { return c.back().ends_with(".tmp"); };
  Kept k = sum(tmp);
  EXPECT_EQ(k.files, 2u);
  // Three bytes from the trash, where the rule is not asked, and one from "keep". The folder
  // dir.tmp matches the rule itself, so its inner file isn't visited.
  EXPECT_EQ(k.bytes, 3u + 1u);
  // Only entries a rule matches: nothing counted.
  fs::remove(top / "keep");
  fs::remove_all(top / ".TRASHES");
  Kept none = sum(tmp);
  EXPECT_EQ(none.files, 0u);
  EXPECT_FALSE(none.first);
  EXPECT_EQ(none.identity, zero);
}

}  // namespace
}  // namespace ksfs_mount::local
