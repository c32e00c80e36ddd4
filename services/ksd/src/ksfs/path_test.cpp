/*
 * Checks the text rule for paths on a table of strings, then the root opening and the component
 * walk on a real temporary tree with folders, a file, a link and a pipe. The walk's cases expect
 * success, an errno or an exact error word, so a refusal for the wrong reason fails too.
 */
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
  // Names of 255 and 256 bytes stand on both sides of the component limit. The NUL case passes its
  // length of 3, as a string built from the bare literal would end at the NUL and become the valid
  // name "a".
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
  // The unnamed stream closes at the end of this statement, so the file is complete before it is
  // opened as a root.
  std::ofstream(dir.path() / "file") << "x";
  auto file = open_root(dir.path() / "file");
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().message(), "INVALID_WORKING_ROOT");
}

TEST(KsfsPath, OpenEntryWalksWithoutFollowingLinks) {
  auto dir = *kest::files::TemporaryDirectory::create("ksfs-path-");
  const auto tree = dir.path() / "tree";
  std::filesystem::create_directories(tree / "a" / "b");
  std::ofstream(tree / "a" / "b" / "f.txt") << "x";
  std::filesystem::create_directory_symlink("a", tree / "link");
  // Nobody opens this pipe for writing, so a plain blocking open for reading would hang the test
  // instead of failing it.
  ASSERT_EQ(::mkfifo((tree / "pipe").c_str(), 0600), 0);
  auto root = open_root(tree);
  ASSERT_TRUE(root.has_value());
  struct Case {
    std::string path;
    bool directory;
    int err;           // the errno, or 0
    std::string word;  // the whole message, or empty
  };
  const Case cases[] = {
      {"a/b/f.txt", false, 0, ""},
      {"a/b", true, 0, ""},
      {"link/b/f.txt", false, ELOOP, ""},
      {"link", true, ELOOP, ""},
      {"a/b", false, 0, "UNSUPPORTED_FILE_TYPE"},
      {"a/b/f.txt", true, ENOTDIR, ""},
      {"a/b/f.txt/c", false, ENOTDIR, ""},
      {"a/missing", false, ENOENT, ""},
      {"pipe", false, 0, "UNSUPPORTED_FILE_TYPE"},
      {"a/../a", true, 0, "PATH_NOT_REPRESENTABLE"},
  };
  for (const auto& c : cases) {
    auto entry = ksd::ksfs::path::open_entry(root->get(), c.path, c.directory);
    // No errno and no word means that the case must succeed. The message after `<<` is evaluated
    // only on failure, so `error()` is not called on a good result.
    if (c.err == 0 && c.word.empty()) {
      EXPECT_TRUE(entry.has_value()) << c.path << ": " << entry.error().chain();
      continue;
    }
    ASSERT_FALSE(entry.has_value()) << c.path;
    if (c.err) {
      EXPECT_EQ(entry.error().sys_errno(), c.err) << c.path << ": " << entry.error().chain();
    }
    if (!c.word.empty()) {
      EXPECT_EQ(entry.error().message(), c.word) << c.path;
    }
  }
  // The root descriptor stays open and usable.
  EXPECT_TRUE(ksd::ksfs::path::open_entry(root->get(), "a", true).has_value());
}

}  // namespace
