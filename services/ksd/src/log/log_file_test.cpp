#include "log/log_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/files/fd.h"
#include "base/files/read.h"
#include "base/files/temporary_directory.h"

namespace ksd::log {
namespace {

namespace fs = std::filesystem;
using kest::files::Fd;

class KsdLogRotate : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = kest::files::TemporaryDirectory::create();
    ASSERT_TRUE(dir) << dir.error().chain();
    dir_.emplace(std::move(*dir));
    log_path_ = dir_->path() / "ksd.log";
    copy_path_ = dir_->path() / "ksd.1.log";
  }
  Fd open_log(uint64_t bytes) {
    {
      std::ofstream out(log_path_, std::ios::binary);
      out << std::string(bytes, 'x');
    }
    return Fd(::open(log_path_.c_str(), O_RDWR | O_APPEND));
  }
  std::vector<std::string> scratch_files() const {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir_->path()))
      if (e.path().filename().string().starts_with(".tmp")) names.push_back(e.path().filename());
    return names;
  }

  std::optional<kest::files::TemporaryDirectory> dir_;
  fs::path log_path_, copy_path_;
};

TEST_F(KsdLogRotate, OnlyALogLargerThanTheLimitIsRotated) {
  {
    Fd log = open_log(kRotationLimitBytes);
    auto result = rotate(log.get(), copy_path_, kRotationLimitBytes);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, Rotation::nothing_to_do);
    EXPECT_EQ(fs::file_size(log_path_), kRotationLimitBytes);
    EXPECT_FALSE(fs::exists(copy_path_));
  }
  Fd log = open_log(kRotationLimitBytes + 1);
  auto result = rotate(log.get(), copy_path_, kRotationLimitBytes);
  ASSERT_TRUE(result) << result.error().chain();
  EXPECT_EQ(*result, Rotation::rotated);
  EXPECT_EQ(fs::file_size(log_path_), 0u);
  EXPECT_EQ(fs::file_size(copy_path_), kRotationLimitBytes + 1);
  EXPECT_EQ(fs::status(copy_path_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(scratch_files().empty());

  // The next write of an append-mode writer lands at the start of the emptied log.
  ASSERT_EQ(::write(log.get(), "next\n", 5), 5);
  EXPECT_EQ(*kest::files::read_bounded(log_path_, 100), "next\n");
}

TEST_F(KsdLogRotate, ALockHeldElsewhereMakesThePassANoOp) {
  Fd log = open_log(100);
  Fd other(::open(log_path_.c_str(), O_RDWR));
  ASSERT_EQ(::flock(other.get(), LOCK_EX), 0);
  auto result = rotate(log.get(), copy_path_, 10);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, Rotation::nothing_to_do);
  EXPECT_EQ(fs::file_size(log_path_), 100u);
}

TEST_F(KsdLogRotate, AFailedCopyStillEmptiesTheLogAndKeepsTheOlderCopy) {
  Fd log = open_log(100);
  auto missing = dir_->path() / "missing" / "ksd.1.log";
  auto result = rotate(log.get(), missing, 10);
  EXPECT_FALSE(result);
  EXPECT_EQ(fs::file_size(log_path_), 0u);

  // A copy that cannot be renamed into place leaves the previous copy whole.
  { std::ofstream(copy_path_) << "older"; }
  fs::create_directory(dir_->path() / "blocker");
  Fd again = open_log(100);
  auto blocked = rotate(again.get(), dir_->path() / "blocker", 10);  // rename onto a directory fails
  EXPECT_FALSE(blocked);
  EXPECT_EQ(fs::file_size(log_path_), 0u);
  EXPECT_EQ(*kest::files::read_bounded(copy_path_, 100), "older");
  EXPECT_TRUE(scratch_files().empty());
}

}  // namespace
}  // namespace ksd::log
