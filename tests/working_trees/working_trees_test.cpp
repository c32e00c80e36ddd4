// Working-tree commands end to end: the real `ksd` takes commands from heartbeat
// replies of the fake gateway on a tree recorded as preparation records it (a `drive`
// file naming a folder), writes, reads, lists and runs a program through the jail,
// sends a large read back in pages, answers a redelivered write with its stored
// result, fetches a large command in pages, releases the tree, and after a SIGKILL between a command's request and its
// result answers its redelivery "OPERATION_OUTCOME_UNKNOWN".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/files/temporary_directory.h"
#include "fake_gateway.h"
#include "fixtures.h"
#include "kest/compute/v1/gateway.pb.h"
#include "work.h"
#include "daemon.h"
#include "harness.h"

namespace {

using kest::testing::slurp;
using kest::testing::shell;

using namespace std::chrono_literals;
using fake_gateway::FakeGateway;
using fake_gateway::WorkGateway;
namespace v1 = kest::compute::v1;
namespace fs = std::filesystem;

constexpr const char* kNode = "6f1c2b9e-4d3a-4c5b-9e8f-0a1b2c3d4e5f";
constexpr const char* kToken = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
constexpr const char* kTree = "2b3c4d5e-6f70-4812-9345-6789abcdef01";

std::string b3sum(const fs::path& path) {
  std::string out = shell("b3sum --no-names '" + path.string() + "'");
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return "b3:" + out;
}

// protoc's text of bytes holding one message of `type`.
std::string decoded(const fs::path& scratch, const std::string& type, const std::string& bytes) {
  std::ofstream(scratch, std::ios::binary) << bytes;
  return shell("protoc --decode=kest.compute.v1." + type + " -I " KEST_PROTO_DIR
               " kest/compute/v1/working_tree.proto < '" + scratch.string() + "'");
}

std::string id_of(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "0000%04x-1a2b-4c3d-8e4f-5a6b7c8d9e0f", n);
  return text;
}

// The real `ksd --config` on a state folder with one recorded drive tree.
class Node {
 public:
  explicit Node(const std::string& url) {
    state_ = dir_.path() / "state";
    space_ = dir_.path() / "Kest" / "Space";
    fs::create_directories(state_);
    fs::create_directories(space_);
    ::chmod(state_.c_str(), 0700);
    fs::create_directories(state_ / "filesystem" / "folders" / kTree);
    std::ofstream(state_ / "filesystem" / "folders" / kTree / "drive", std::ios::binary) << space_.string();
    config_ = dir_.path() / "config.json";
    std::ofstream(config_) << R"({"node_id":")" << kNode << R"(","gateway_url":")" << url
                           << R"(","bootstrap_token":")" << kToken << "\"}";
    ::chmod(config_.c_str(), 0600);
  }
  void start() {
    auto env = kest::testing::environment();
    std::erase_if(env, [](const auto& e) { return e.first == "XDG_RUNTIME_DIR"; });
    fs::create_directories(dir_.path() / "runtime");
    ::chmod((dir_.path() / "runtime").c_str(), 0700);
    env.emplace_back("XDG_RUNTIME_DIR", (dir_.path() / "runtime").string());
    auto started = daemon_.start(KSD_BINARY, config_, state_, std::move(env), dir_.path() / "err");
    ASSERT_TRUE(started) << started.error().chain();
  }
  void kill() { daemon_.kill(true); }
  void stop() { daemon_.stop(); }
  std::string err() const { return slurp(dir_.path() / "err"); }
  const fs::path& space() const { return space_; }
  fs::path folder() const { return state_ / "filesystem" / "folders" / kTree; }
  fs::path scratch() const { return dir_.path() / "scratch.bin"; }
  fs::path runtime() const { return dir_.path() / "runtime"; }

 private:
  kest::files::TemporaryDirectory dir_ = std::move(*kest::files::TemporaryDirectory::create("ksd-trees-"));
  fs::path state_, space_, config_;
  kest::testing::Daemon daemon_;
};

struct Gateway {
  Gateway() {
    auto started = FakeGateway::start();
    EXPECT_TRUE(started) << started.error().chain();
    fake = std::move(*started);
    work.serve(*fake);
  }
  // Hands out the command and waits for its result.
  v1::WorkingTreeResult run(const v1::WorkingTreeCommand& command, const Node& node) {
    work.hand(command);
    auto result = work.wait_for_result(command.id(), 30s);
    EXPECT_TRUE(result.has_value()) << command.id() << ": " << node.err();
    return result.value_or(v1::WorkingTreeResult());
  }
  WorkGateway work;
  std::unique_ptr<FakeGateway> fake;
};

v1::WorkingTreeCommand file_command(int n, int64_t epoch = 1) {
  v1::WorkingTreeCommand command;
  command.set_id(id_of(n));
  command.set_attempt_epoch(epoch);
  command.mutable_file_operation()->set_working_tree_id(kTree);
  return command;
}

TEST(WorkingTrees, CommandsFromHeartbeatRepliesRunOnARecordedTree) {
  Gateway gateway;
  Node node(gateway.fake->url());
  node.start();

  // Create a folder, then write a new file into it.
  auto create = file_command(1);
  create.mutable_file_operation()->set_create_directory("notes");
  EXPECT_EQ(gateway.run(create, node).status(), "operated");
  auto write = file_command(2);
  write.mutable_file_operation()->mutable_write_file()->set_path("notes/hello.txt");
  write.mutable_file_operation()->mutable_write_file()->set_content("hello, tree\n");
  const v1::WorkingTreeResult written = gateway.run(write, node);
  EXPECT_EQ(written.status(), "operated") << written.error_code();
  EXPECT_EQ(slurp(node.space() / "notes" / "hello.txt"), "hello, tree\n");
  EXPECT_EQ(written.file_result().content_digest(), b3sum(node.space() / "notes" / "hello.txt"));
  EXPECT_EQ(written.backing(), v1::WORKING_TREE_BACKING_UNSPECIFIED);

  // Read it back and list the root.
  auto read = file_command(3);
  read.mutable_file_operation()->set_read_file("notes/hello.txt");
  const auto got = gateway.run(read, node);
  EXPECT_EQ(got.file_result().content(), "hello, tree\n");
  auto list = file_command(4);
  list.mutable_file_operation()->set_list_directory("");
  const auto listed = gateway.run(list, node);
  ASSERT_EQ(listed.file_result().entries_size(), 1);
  EXPECT_EQ(listed.file_result().entries(0).name(), "notes");
  EXPECT_TRUE(listed.file_result().entries(0).directory());

  // A program through the jail.
  v1::WorkingTreeCommand echo;
  echo.set_id(id_of(5));
  echo.set_attempt_epoch(1);
  echo.mutable_execute()->set_working_tree_id(kTree);
  echo.mutable_execute()->add_argv("echo");
  echo.mutable_execute()->add_argv("hi from the jail");
  echo.mutable_execute()->set_timeout_ms(30000);
  const auto ran = gateway.run(echo, node);
  EXPECT_EQ(ran.status(), "executed") << ran.error_code() << node.err();
  EXPECT_EQ(ran.execution().stdout(), "hi from the jail\n");
  EXPECT_EQ(ran.execution().exit_code(), 0);

  // Several files whose answer is larger than a page: it comes back in pages.
  auto several = file_command(6);
  for (int i = 0; i < 5; ++i) {
    const std::string name = "big" + std::to_string(i) + ".bin";
    std::ofstream(node.space() / name, std::ios::binary) << std::string(60000, static_cast<char>('a' + i));
    several.mutable_file_operation()->mutable_read_files()->add_paths(name);
  }
  const auto reference = gateway.run(several, node);
  EXPECT_TRUE(reference.status().empty());
  EXPECT_GT(reference.payload_reference().size_bytes(), 262144);
  auto offsets = gateway.work.page_offsets(id_of(6));
  EXPECT_EQ(offsets, (std::vector<int64_t>{0, 262144}));
  auto pages = gateway.work.collected(id_of(6));
  ASSERT_TRUE(pages.has_value());
  EXPECT_EQ(static_cast<int64_t>(pages->size()), reference.payload_reference().size_bytes());
  v1::WorkingTreeResult whole;
  ASSERT_TRUE(whole.ParseFromString(*pages));
  ASSERT_EQ(whole.file_result().files_size(), 5);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(whole.file_result().files(i).content_digest(),
              b3sum(node.space() / ("big" + std::to_string(i) + ".bin")));
  const std::string text = decoded(node.scratch(), "WorkingTreeResult", *pages);
  EXPECT_NE(text.find("status: \"operated\""), std::string::npos) << text.substr(0, 200);
  EXPECT_NE(text.find("path: \"big4.bin\""), std::string::npos);

  // The write delivered again, with a new epoch: its stored result, nothing rewritten.
  std::ofstream(node.space() / "notes" / "hello.txt") << "changed since";
  write.set_attempt_epoch(2);
  gateway.work.hand(write);
  ASSERT_TRUE(gateway.fake->wait_for([&](const auto&) { return gateway.work.results().size() >= 7; }, 30s));
  const auto again = gateway.work.results().back();
  EXPECT_EQ(again.id(), write.id());
  EXPECT_EQ(again.attempt_epoch(), 2);
  EXPECT_EQ(again.status(), "operated");
  EXPECT_EQ(again.file_result().content_digest(), written.file_result().content_digest());
  EXPECT_EQ(slurp(node.space() / "notes" / "hello.txt"), "changed since");
  // The request and result files, private, decoded by protoc.
  const fs::path request = node.folder() / "operations" / (id_of(2) + ".request");
  struct stat st {};
  ASSERT_EQ(::stat(request.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string stored = decoded(node.scratch(), "WorkingTreeCommand", slurp(request));
  EXPECT_EQ(stored.find("attempt_epoch"), std::string::npos) << stored;
  EXPECT_NE(stored.find("path: \"notes/hello.txt\""), std::string::npos) << stored;

  // A write too large for a heartbeat reply comes by reference, fetched in pages.
  auto large = file_command(9);
  large.mutable_file_operation()->mutable_write_file()->set_path("large.bin");
  large.mutable_file_operation()->mutable_write_file()->set_content(std::string(262144, 'L'));
  gateway.work.hand_paged(large);
  const auto paged = gateway.work.wait_for_result(id_of(9), 30s);
  ASSERT_TRUE(paged.has_value()) << node.err();
  EXPECT_EQ(paged->status(), "operated") << paged->error_code();
  EXPECT_EQ(gateway.work.page_offsets(id_of(9)), (std::vector<int64_t>{0, 262144}));
  EXPECT_EQ(paged->file_result().content_digest(), b3sum(node.space() / "large.bin"));
  EXPECT_EQ(fs::file_size(node.space() / "large.bin"), 262144u);

  // Release: the tree folder goes, the Space folder stays.
  v1::WorkingTreeCommand release;
  release.set_id(id_of(7));
  release.set_attempt_epoch(1);
  release.set_release(kTree);
  EXPECT_EQ(gateway.run(release, node).status(), "released");
  EXPECT_FALSE(fs::exists(node.folder()));
  EXPECT_TRUE(fs::exists(node.space() / "notes"));

  // The tree is gone: a file command on it finds no tree.
  auto late = file_command(8);
  late.mutable_file_operation()->set_read_file("notes/hello.txt");
  EXPECT_EQ(gateway.run(late, node).error_code(), "WORKING_TREE_MISSING");
  EXPECT_EQ(node.err().find(kToken), std::string::npos);
}

TEST(WorkingTrees, AKillBetweenRequestAndResultLeavesTheOutcomeUnknown) {
  Gateway gateway;
  Node node(gateway.fake->url());
  node.start();
  v1::WorkingTreeCommand slow;
  slow.set_id(id_of(20));
  slow.set_attempt_epoch(1);
  slow.mutable_execute()->set_working_tree_id(kTree);
  slow.mutable_execute()->add_argv("sleep");
  slow.mutable_execute()->add_argv("1");
  slow.mutable_execute()->set_timeout_ms(30000);
  gateway.work.hand(slow);
  const fs::path request = node.folder() / "operations" / (id_of(20) + ".request");
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!fs::exists(request) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(fs::exists(request)) << node.err();
  node.kill();
  EXPECT_FALSE(fs::exists(node.folder() / "operations" / (id_of(20) + ".result")));
  std::this_thread::sleep_for(1200ms);  // the confined sleep ends on its own

  node.start();
  slow.set_attempt_epoch(2);
  const auto answer = gateway.run(slow, node);
  EXPECT_EQ(answer.status(), "failed");
  EXPECT_EQ(answer.error_code(), "OPERATION_OUTCOME_UNKNOWN");
  EXPECT_EQ(answer.attempt_epoch(), 2);
}

// A large image comes back as a scaled JPEG; a preview request is answered at once and
// both files appear in ".kest/previews" once the worker has run the real ffmpeg.
TEST(WorkingTrees, ScaledImagesAndPreviews) {
  namespace fx = kest_media::fixtures;
  Gateway gateway;
  Node node(gateway.fake->url());
  fx::JpegSpec photo;
  photo.width = 3000;
  photo.height = 2000;
  photo.exif = fx::exif(8);
  photo.fill = [](uint32_t x, uint32_t y) {
    const uint32_t v = (x * 2654435761u) ^ (y * 2246822519u);
    return y % 64 == 0 ? std::array<uint8_t, 4>{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), 255}
                       : std::array<uint8_t, 4>{uint8_t(x / 12), uint8_t(y / 8), 60, 255};
  };
  std::ofstream(node.space() / "photo.jpg", std::ios::binary) << fx::jpeg(photo);
  ASSERT_GT(fs::file_size(node.space() / "photo.jpg"), 262144u);
  const auto clip = node.space() / "clip.mkv";
  ASSERT_EQ(kest::testing::sh("/usr/bin/ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=size=640x360:rate=10 -t 1 "
                               "-c:v libx264 '" + clip.string() + "'").status, 0);
  node.start();

  auto image = file_command(1);
  image.mutable_file_operation()->set_read_image("photo.jpg");
  const auto scaled = gateway.run(image, node);
  ASSERT_EQ(scaled.status(), "operated") << scaled.error_code();
  const auto& answer = scaled.file_result();
  EXPECT_LE(answer.content().size(), 262144u);
  EXPECT_EQ(answer.scaled_from().media_type(), "image/jpeg");
  EXPECT_EQ(answer.scaled_from().width(), 2000);
  EXPECT_EQ(answer.scaled_from().height(), 3000);
  std::ofstream(node.scratch(), std::ios::binary) << answer.content();
  EXPECT_EQ(kest::testing::sh("djpeg -pnm '" + node.scratch().string() + "' | head -c 13").output, "P6\n1045 1568\n");

  auto preview = file_command(2);
  auto* p = preview.mutable_file_operation()->mutable_make_preview();
  p->set_source("clip.mkv");
  p->set_video(".kest/previews/clip.mp4");
  p->set_poster(".kest/previews/clip.jpg");
  const auto queued = gateway.run(preview, node);
  EXPECT_EQ(queued.status(), "operated") << queued.error_code();
  const fs::path previews = node.space() / ".kest" / "previews";
  for (int i = 0; i < 600 && !(fs::exists(previews / "clip.mp4") && fs::exists(previews / "clip.jpg")); ++i)
    std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(fs::exists(previews / "clip.jpg")) << node.err();
  EXPECT_EQ(kest::testing::sh("djpeg -pnm '" + (previews / "clip.jpg").string() + "' | head -c 11").output,
            "P6\n640 360\n");
  EXPECT_NE(kest::testing::sh("ffprobe -v error -show_entries stream=codec_name -of csv '" +
                               (previews / "clip.mp4").string() + "'").output.find("h264"),
            std::string::npos);
  // The job's scratch folder goes once both files have landed.
  const fs::path scratch = node.runtime() / "kest" / "ksd-previews";
  for (int i = 0; i < 100 && !fs::is_empty(scratch); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(fs::is_empty(scratch));
}

}  // namespace
