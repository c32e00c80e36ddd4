#include "ksfs/path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/files/temporary_directory.h"

namespace {

using ksd::ksfs::path::open_root;
using ksd::ksfs::path::relative;

TEST(KsfsPath, RelativeTakesPlainPathsAndRefusesTheRest) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"a/b.txt", true},
      {std::string(255, 'x'), true},
      {"caf\xC3\xA9", true},  // precomposed
      {"", false},
      {"/a", false},
      {"a/", false},
      {"a//b", false},
      {".", false},
      {"a/../b", false},
      {"a:b", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
      {"cafe\xCC\x81", false},  // decomposed
      {std::string(256, 'x'), false},
      {std::string(4097, 'a'), false},
      {"\xFF", false},
  };
  for (const auto& c : cases) {
    auto checked = relative(c.text);
    EXPECT_EQ(checked.has_value(), c.ok) << c.text;
    if (!checked) {
      EXPECT_EQ(checked.error().message(), "PATH_NOT_REPRESENTABLE");
    }
  }
}

TEST(KsfsPath, OpenRootRefusesALinkAndAFile) {
  auto dir = *kest::files::TemporaryDirectory::create("ksfs-path-");
  const auto tree = dir.path() / "tree";
  std::filesystem::create_directory(tree);
  EXPECT_TRUE(open_root(tree).has_value());
  std::filesystem::create_directory_symlink(tree, dir.path() / "link");
  EXPECT_FALSE(open_root(dir.path() / "link").has_value());
  std::ofstream(dir.path() / "file") << "x";
  auto file = open_root(dir.path() / "file");
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().message(), "INVALID_WORKING_ROOT");
}

}  // namespace
