#include "folder_runner/durable.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/files/temporary_directory.h"
#include "compute/codec.h"
#include "folder_runner/runners.h"

namespace {

namespace fs = std::filesystem;
namespace v1 = kest::compute::v1;
using ksd::folder_runner::operate;

constexpr const char* kCommand = "7d8e9f00-1a2b-4c3d-8e4f-5a6b7c8d9e0f";

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Durable : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() / "root";
    operations_ = dir_.path() / "state" / "folders" / "tree" / "operations";
    fs::create_directories(root_);
  }
  v1::WorkingTreeCommand write(const std::string& path, const std::string& content, int64_t epoch) {
    v1::WorkingTreeCommand command;
    command.set_id(kCommand);
    command.set_attempt_epoch(epoch);
    command.mutable_file_operation()->mutable_write_file()->set_path(path);
    command.mutable_file_operation()->mutable_write_file()->set_content(content);
    return command;
  }
  kest::Result<v1::WorkingTreeResult> run(const v1::WorkingTreeCommand& command) {
    return operate(root_, operations_, command, stop_);
  }
  kest::files::TemporaryDirectory dir_ = std::move(*kest::files::TemporaryDirectory::create("durable-"));
  fs::path root_, operations_;
  ksd::shell::Stop stop_;
};

TEST_F(Durable, AWriteDeliveredTwiceWritesOnceAndAnswersWithTheStoredResult) {
  auto first = run(write("a.txt", "one", 1));
  ASSERT_TRUE(first.has_value()) << first.error().chain();
  EXPECT_EQ(first->status(), "operated");
  EXPECT_FALSE(first->file_result().content_digest().empty());
  // The files: private, the request blanked, the result as returned.
  for (const char* name : {".request", ".result"}) {
    struct stat st {};
    ASSERT_EQ(::stat((operations_ / (std::string(kCommand) + name)).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  struct stat st {};
  ::stat(operations_.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(operations_ / (std::string(kCommand) + ".partial")));
  auto stored = ksd::compute::decode<v1::WorkingTreeResult>(slurp(operations_ / (std::string(kCommand) + ".result")));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->file_result().content_digest(), first->file_result().content_digest());

  // The file is changed behind the gateway's back: a second run would fail, the
  // redelivery (new epoch, lease and tree fields) gets the first result.
  std::ofstream(root_ / "a.txt") << "changed";
  auto redelivered = write("a.txt", "one", 7);
  redelivered.set_compute_lease_id("lease");
  redelivered.set_working_tree_id("tree");
  auto second = run(redelivered);
  ASSERT_TRUE(second.has_value()) << second.error().chain();
  EXPECT_EQ(second->status(), "operated");
  EXPECT_EQ(second->attempt_epoch(), 7);
  EXPECT_EQ(slurp(root_ / "a.txt"), "changed");

  // The same id with another action is refused.
  auto changed = run(write("b.txt", "one", 1));
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().message(), "OPERATION_CHANGED");
}

TEST_F(Durable, ARequestWithoutAResultIsAnUnknownOutcomeAndRunsNothing) {
  fs::create_directories(operations_);
  v1::WorkingTreeCommand command = write("a.txt", "one", 3);
  v1::WorkingTreeCommand blanked = command;
  blanked.set_attempt_epoch(0);
  ASSERT_TRUE(ksd::folder_runner::record(operations_ / (std::string(kCommand) + ".request"),
                                         ksd::compute::encode_to_string(blanked)));
  auto got = run(command);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "OPERATION_OUTCOME_UNKNOWN");
  EXPECT_FALSE(fs::exists(root_ / "a.txt"));
}

TEST_F(Durable, ReadsRunEveryTimeAndStoreNothing) {
  std::ofstream(root_ / "r.txt") << "first";
  v1::WorkingTreeCommand command;
  command.set_id(kCommand);
  command.mutable_file_operation()->set_read_file("r.txt");
  EXPECT_EQ(run(command)->file_result().content(), "first");
  std::ofstream(root_ / "r.txt") << "second";
  EXPECT_EQ(run(command)->file_result().content(), "second");
  EXPECT_FALSE(fs::exists(operations_));
}

TEST_F(Durable, FailuresOfTheWorkAreStoredResults) {
  // A missing parent folder: a failed write, recorded, answered again unchanged.
  auto first = run(write("no/such.txt", "x", 1));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->status(), "failed");
  EXPECT_EQ(first->error_code(), "FILE_NOT_FOUND");
  fs::create_directories(root_ / "no");
  auto second = run(write("no/such.txt", "x", 2));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->error_code(), "FILE_NOT_FOUND");
  EXPECT_FALSE(fs::exists(root_ / "no" / "such.txt"));

  // A program run whose root is a link fails and is recorded.
  fs::create_directory_symlink(root_, dir_.path() / "link");
  v1::WorkingTreeCommand run_it;
  run_it.set_id("8d8e9f00-1a2b-4c3d-8e4f-5a6b7c8d9e0f");
  run_it.mutable_execute()->add_argv("echo");
  auto ran = operate(dir_.path() / "link", operations_, run_it, stop_);
  ASSERT_TRUE(ran.has_value()) << ran.error().chain();
  EXPECT_EQ(ran->status(), "failed");
  EXPECT_EQ(ran->error_code(), "FILESYSTEM_ERROR");
  EXPECT_TRUE(fs::exists(operations_ / "8d8e9f00-1a2b-4c3d-8e4f-5a6b7c8d9e0f.result"));
}

// A preview request is queued, not made: an already made preview and a refused path
// are both stored results, and neither starts a tool.
TEST_F(Durable, PreviewsAreQueuedResults) {
  fs::create_directories(root_ / ".kest" / "previews");
  std::ofstream(root_ / "clip.mov") << "film";
  std::ofstream(root_ / ".kest" / "previews" / "c.mp4") << "made";
  std::ofstream(root_ / ".kest" / "previews" / "c.jpg") << "made";
  auto preview = [](const char* id, const std::string& source, const std::string& video) {
    v1::WorkingTreeCommand command;
    command.set_id(id);
    command.set_attempt_epoch(1);
    auto* p = command.mutable_file_operation()->mutable_make_preview();
    p->set_source(source);
    p->set_video(video);
    p->set_poster(".kest/previews/c.jpg");
    return command;
  };
  auto made = run(preview(kCommand, "clip.mov", ".kest/previews/c.mp4"));
  ASSERT_TRUE(made.has_value()) << made.error().chain();
  EXPECT_EQ(made->status(), "operated");
  EXPECT_TRUE(made->has_file_result());
  EXPECT_EQ(made->file_result().ByteSizeLong(), 0u);
  EXPECT_TRUE(fs::exists(operations_ / (std::string(kCommand) + ".result")));

  auto refused = run(preview("8d8e9f00-1a2b-4c3d-8e4f-5a6b7c8d9e0f", ".git/config", ".kest/previews/c.mp4"));
  ASSERT_TRUE(refused.has_value()) << refused.error().chain();
  EXPECT_EQ(refused->status(), "failed");
  EXPECT_EQ(refused->error_code(), "PATH_NOT_REPRESENTABLE");
}

TEST(Record, WritesThroughThePartialNameOfTheLastExtension) {
  auto dir = *kest::files::TemporaryDirectory::create("record-");
  ASSERT_TRUE(ksd::folder_runner::record(dir.path() / "drive", "/a/b"));
  EXPECT_EQ(slurp(dir.path() / "drive"), "/a/b");
  std::ofstream(dir.path() / "x.partial") << "leftover";
  ::chmod((dir.path() / "x.partial").c_str(), 0644);
  ASSERT_TRUE(ksd::folder_runner::record(dir.path() / "x.result", "bytes"));
  EXPECT_EQ(slurp(dir.path() / "x.result"), "bytes");
  struct stat st {};
  ::stat((dir.path() / "x.result").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(dir.path() / "x.partial"));
  EXPECT_FALSE(fs::exists(dir.path() / "drive.partial"));
}

TEST(Uuid, TheFourFormsPass) {
  using ksd::folder_runner::is_uuid;
  EXPECT_TRUE(is_uuid("2b3c4d5e6f70481293456789abcdef01"));
  EXPECT_TRUE(is_uuid("2B3C4D5E-6F70-4812-9345-6789ABCDEF01"));
  EXPECT_TRUE(is_uuid("{2b3c4d5e-6f70-4812-9345-6789abcdef01}"));
  EXPECT_TRUE(is_uuid("urn:uuid:2b3c4d5e-6f70-4812-9345-6789abcdef01"));
  EXPECT_FALSE(is_uuid("../2b3c4d5e-6f70-4812-9345-6789abcdef"));
  EXPECT_FALSE(is_uuid("2b3c4d5e-6f70-4812-9345-6789abcdef0g"));
  EXPECT_FALSE(is_uuid("{2b3c4d5e6f70481293456789abcdef01}"));
  EXPECT_FALSE(is_uuid(""));
}

}  // namespace
