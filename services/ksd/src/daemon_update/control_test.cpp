/*
 * Runs the control files in a new temporary directory for each test. The files are read back raw,
 * which pins their exact JSON text and key order as well as their permissions. Whether a call
 * wrote or skipped is judged by the inode number: if it is unchanged, the file was not replaced.
 * Several tests damage or copy files by hand to reach the error paths.
 */
#include "daemon_update/control.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/files/read.h"
#include "base/files/temporary_directory.h"

namespace ksd::daemon_update {
namespace {

namespace fs = std::filesystem;
constexpr const char* kInstance = "6f1c2f4e-8d0b-4a59-9a43-0c1e5b7d2a10";

std::string read(const fs::path& path) { return *kest::files::read_bounded(path, 1 << 20); }

// lstat describes a symbolic link itself, not its target.
struct stat stat_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st;
}

class KsdWorkerControl : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.emplace(*kest::files::TemporaryDirectory::create());
    // Only named here, not made: WorkerControl::create has to make the directory, and its mode is
    // checked below.
    updates_ = dir_->path() / "updates";
  }
  std::optional<kest::files::TemporaryDirectory> dir_;
  fs::path updates_;
};

TEST_F(KsdWorkerControl, InstanceMustBeAUuidOtherThanNil) {
  // "i" does not parse as a UUID, whereas the nil value on the next line parses and is refused
  // with its own code.
  EXPECT_FALSE(WorkerControl::create(updates_, "i"));
  EXPECT_EQ(WorkerControl::create(updates_, "00000000-0000-0000-0000-000000000000").error().code(), kInstanceInvalid);
  ASSERT_TRUE(WorkerControl::create(updates_, kInstance));
  // The mask drops the file type bits, leaving the permissions alone to compare.
  EXPECT_EQ(stat_of(updates_).st_mode & 0777, 0700u);
}

TEST_F(KsdWorkerControl, RequestAndDraining) {
  auto control = *WorkerControl::create(updates_, kInstance);
  EXPECT_FALSE(control.draining());  // no request yet is an error, not "false"
  ASSERT_TRUE(control.request(false));
  EXPECT_EQ(read(control.request_path()), "{\"draining\":false}");
  EXPECT_FALSE(*control.draining());
  const auto before = stat_of(control.request_path()).st_ino;
  ASSERT_TRUE(control.request(false));
  EXPECT_EQ(stat_of(control.request_path()).st_ino, before);  // the same value is not written again
  ASSERT_TRUE(control.request(true));
  EXPECT_TRUE(*control.draining());
  // "draining" is present and valid; the extra member alone makes the strict reader refuse the
  // file.
  std::ofstream(control.request_path(), std::ios::trunc) << "{\"draining\":true,\"x\":1}";
  EXPECT_FALSE(control.draining());
  ASSERT_TRUE(control.request(true));  // an unreadable request is overwritten
  EXPECT_TRUE(*control.draining());
}

TEST_F(KsdWorkerControl, PublishWritesChangesOnlyAndReadsBack) {
  auto control = *WorkerControl::create(updates_, kInstance);
  // The star unwraps a successful Result, so this expects an empty optional, not an error.
  EXPECT_FALSE(*control.read());
  ASSERT_TRUE(control.publish(3, true, false, false));
  EXPECT_EQ(read(control.status_path()),
            std::string("{\"instance\":\"") + kInstance +
                "\",\"generation\":3,\"healthy\":true,\"draining\":false,\"drained\":false,\"version\":\"0.1.0\","
                "\"protocol\":2,\"journal\":4}");
  EXPECT_EQ(stat_of(control.status_path()).st_mode & 0777, 0600u);
  const auto first = stat_of(control.status_path()).st_ino;
  ASSERT_TRUE(control.publish(3, true, false, false));
  EXPECT_EQ(stat_of(control.status_path()).st_ino, first);
  auto status = *control.read();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->generation, 3);
  EXPECT_TRUE(status->healthy);

  // A failed write leaves the slot as it was, so the same status is written next time.
  fs::remove(control.status_path());
  ::chmod(updates_.c_str(), 0500);
  const bool writable = ::access(updates_.c_str(), W_OK) == 0;  // root writes anyway
  if (!writable) EXPECT_FALSE(control.publish(4, true, true, false));
  ::chmod(updates_.c_str(), 0700);
  // Had the failed call stored generation 4 in the slot, this one would be skipped and the file
  // removed above would still be missing.
  ASSERT_TRUE(control.publish(4, true, true, false));
  EXPECT_TRUE(fs::exists(control.status_path()));

  {
    // The connection ends with this block, and its destructor replaces generation 5 with the
    // unhealthy status checked afterwards.
    auto connection = control.connection_status();
    ASSERT_TRUE(connection.publish(5, true, true, true));
    EXPECT_TRUE(control.read()->value().drained);
  }
  status = *control.read();
  EXPECT_EQ(status->generation, 0);
  EXPECT_FALSE(status->healthy || status->draining || status->drained);

  // Differs from kInstance in the last digit only, so it is a valid instance with a status path of
  // its own.
  auto other = *WorkerControl::create(updates_, "6f1c2f4e-8d0b-4a59-9a43-0c1e5b7d2a11");
  // The copy sits under the other instance's name but still contains kInstance, and read compares
  // the two.
  fs::copy_file(control.status_path(), other.status_path());
  EXPECT_EQ(other.read().error().code(), kInstanceChanged);
  // The eight known members are all valid, so the refusal comes from "ninth". This time the Result
  // itself is an error, unlike the empty optional at the start.
  std::ofstream(control.status_path(), std::ios::trunc)
      << std::string("{\"instance\":\"") + kInstance +
             "\",\"generation\":3,\"healthy\":true,\"draining\":false,\"drained\":false,\"version\":\"0.1.0\","
             "\"protocol\":2,\"journal\":4,\"ninth\":1}";
  EXPECT_FALSE(control.read());
}

TEST_F(KsdWorkerControl, RefusalKeepsTheFirstTime) {
  auto control = *WorkerControl::create(updates_, kInstance);
  ASSERT_TRUE(control.refused(false));  // nothing to clear
  ASSERT_TRUE(control.refused(true));
  const auto first = read(updates_ / "refused.json");
  // rfind from position 0 can match only at the start, so this tests the prefix without fixing the
  // time.
  EXPECT_EQ(first.rfind("{\"since\":", 0), 0u);
  ::usleep(2000);
  // "since" counts milliseconds, so after the 2 ms pause a rewritten record would differ from the
  // first.
  ASSERT_TRUE(control.refused(true));
  EXPECT_EQ(read(updates_ / "refused.json"), first);
  ASSERT_TRUE(control.refused(false));
  EXPECT_FALSE(fs::exists(updates_ / "refused.json"));
}

TEST_F(KsdWorkerControl, StatusFileWrittenOnChange) {
  // Called for its effect on the directory, which publish_status expects to exist; the returned
  // control is dropped.
  ASSERT_TRUE(WorkerControl::create(updates_, kInstance));
  // An empty slot equals no triple, so the first call writes.
  StatusSlot slot;
  ASSERT_TRUE(publish_status(updates_, slot, "verifying", 0, "checking"));
  const auto text = read(updates_ / "status.json");
  EXPECT_EQ(text, "{\"pid\":" + std::to_string(::getpid()) +
                      ",\"version\":\"0.1.0+401\",\"state\":\"verifying\",\"generation\":0,\"detail\":\"checking\"}");
  const auto first = stat_of(updates_ / "status.json").st_ino;
  ASSERT_TRUE(publish_status(updates_, slot, "verifying", 0, "checking"));
  EXPECT_EQ(stat_of(updates_ / "status.json").st_ino, first);
  // State, generation and detail all differ from the slot here; a change in one of them would be
  // enough.
  ASSERT_TRUE(publish_status(updates_, slot, "running", 2, ""));
  EXPECT_NE(read(updates_ / "status.json").find("\"state\":\"running\",\"generation\":2"), std::string::npos);
}

}  // namespace
}  // namespace ksd::daemon_update
