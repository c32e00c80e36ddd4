#include "ksfs/codes.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using ksd::ksfs::command_path;
using ksd::ksfs::error_code;

TEST(KsfsCodes, TheCodeTableIsInByteOrder) {
  EXPECT_TRUE(std::is_sorted(ksd::ksfs::kErrorCodes.begin(), ksd::ksfs::kErrorCodes.end()));
}

TEST(KsfsCodes, OnlyAnExactOutermostCodeIsKept) {
  struct Case {
    kest::Error error;
    std::string code;
  };
  const Case cases[] = {
      {kest::Error::with_code("TRANSFER_FAILED"), "TRANSFER_FAILED"},
      {kest::Error::with_code("WORKING_TREE_MISSING"), "WORKING_TREE_MISSING"},
      {kest::Error("transfer_failed"), "FILESYSTEM_ERROR"},
      {kest::Error("TRANSFER_FAILED: page 3"), "FILESYSTEM_ERROR"},
      {kest::Error::with_code("DRIVE_OFF").context("the drive went away"), "FILESYSTEM_ERROR"},
      {kest::Error("COMMAND_LIMIT"), "FILESYSTEM_ERROR"},
      {kest::Error("FILESYSTEM_ERROR"), "FILESYSTEM_ERROR"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_code(c.error), c.code) << c.error.chain();
}

TEST(KsfsCodes, ACommandFolderNeverPassesThroughAProtectedName) {
  struct Case {
    std::string folder;
    std::string refusal;  // empty: accepted
  };
  const Case cases[] = {
      {"src", ""},
      {"src/git", ""},
      {"src/.gitignore", ""},
      {"src/.git/hooks", "INVALID_COMMAND_CWD"},
      {".git", "INVALID_COMMAND_CWD"},
      {"notes/.ENV.local", "INVALID_COMMAND_CWD"},
      {"home/.SSH", "INVALID_COMMAND_CWD"},
      {".", "PATH_NOT_REPRESENTABLE"},
      {"a/../b", "PATH_NOT_REPRESENTABLE"},
      {"", "PATH_NOT_REPRESENTABLE"},
  };
  for (const auto& c : cases) {
    auto checked = command_path(c.folder);
    EXPECT_EQ(checked.has_value(), c.refusal.empty()) << c.folder;
    if (!checked) {
      EXPECT_EQ(checked.error().message(), c.refusal) << c.folder;
    }
  }
}

}  // namespace
