// The fake-gateway program: started with a script file, it serves the client and
// writes what it saw to its record file when its standard input ends.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/files/fd.h"
#include "base/json/json.h"
#include "base/process/child.h"
#include "compute/client.h"
#include "compute/codec.h"

namespace {

using namespace std::chrono_literals;
namespace v1 = kest::compute::v1;
using kest::files::Fd;

// The first test sends this as its bearer token and later looks for the digest of the whole header
// value in the record.
constexpr std::string_view kCredential = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";

// One line from `fd`, waiting at most `limit`.
std::string read_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  const auto until = std::chrono::steady_clock::now() + limit;
  // The limit is checked between polls of at most 100 ms, so a call may overrun it by about that
  // much.
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char c;
    // Reading one byte at a time leaves whatever follows the newline in the pipe for a later call.
    if (read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line.push_back(c);
  }
  // Reached on timeout, end of input or a read error: the caller gets the partial line, perhaps
  // empty, with no sign of failure, so it must check the text.
  return line;
}

TEST(FakeGatewayProgram, ServesItsScriptAndWritesItsRecord) {
  const auto dir = std::filesystem::temp_directory_path() / ("fake-gateway-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto script = dir / "script.json", record = dir / "record.jsonl";
  // The temporary stream closes at the end of this statement, so the script is fully on disk
  // before the program starts.
  std::ofstream(script) << R"({
    "Connect": [[{"send": "welcome { connection_generation: 4 heartbeat_interval_seconds: 10 }"},
                 {"await_messages": 1},
                 {"finish": {"code": 14, "message": "going away", "trailers": {"retry-after": "3"}}}]],
    "Drive": [[{"send": "workspace_id: \"w\" spaces { name: \"S\" }"}]]
  })";

  int in[2], out[2];
  // Close-on-exec keeps the child from inheriting `in_write`; holding a copy of that end, it would
  // never see its own standard input end.
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  Fd in_read(in[0]), in_write(in[1]), out_read(out[0]), out_write(out[1]);
  kest::process::Command command{
      .program = std::string(std::getenv("KEST_BINARY_DIR")) + "/bin/fake-gateway",
      .args = {"--script", script.string(), "--record", record.string()},
      .fds = {{0, in_read.get()}, {1, out_write.get()}, {2, 2}},
  };
  auto child = kest::process::spawn(command);
  ASSERT_TRUE(child.has_value()) << child.error().message();
  in_read = Fd();
  // With the parent's copy of the write end gone, `read_line` sees the end of the pipe if the
  // program dies early, instead of waiting out its limit.
  out_write = Fd();
  // The program prints its URL only after the server has started and the script has loaded, so
  // this line also means it is ready for calls.
  const std::string url = read_line(out_read.get(), 10s);
  ASSERT_THAT(url, testing::StartsWith("http://127.0.0.1:"));

  auto client = ksd::compute::NodeGatewayServiceClient::create({.gateway_url = url});
  ASSERT_TRUE(client.has_value());
  auto metadata = *ksd::compute::RequestMetadata::bearer(kCredential);
  auto [sender, receiver] = ksd::compute::make_queue<v1::ConnectRequest>(8);
  v1::ConnectRequest hello;
  hello.mutable_hello()->set_node_id("node");
  // This one message satisfies the script's `await_messages` step, which lets the call go on to
  // its finish.
  ASSERT_TRUE(sender.try_send(hello).has_value());
  auto call = client->connect(metadata, std::move(receiver));
  auto event = call->read(10s);
  ASSERT_EQ(event.kind, ksd::compute::ConnectEvent::Kind::Message);
  EXPECT_EQ(event.message.welcome().connection_generation(), 4);
  event = call->read(10s);
  ASSERT_EQ(event.kind, ksd::compute::ConnectEvent::Kind::Status);
  // The script's code 14 is UNAVAILABLE in gRPC's numbering.
  EXPECT_EQ(event.status.code, grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(event.status.metadata_value("retry-after"), "3");
  // The Drive script has no finish step, so the call ends with OK after its single message.
  auto drive = client->drive(metadata, 30s, v1::DriveRequest());
  ASSERT_TRUE(drive.has_value()) << drive.error().describe();
  EXPECT_EQ(drive->spaces(0).name(), "S");

  in_write = Fd();  // the end of its standard input stops it
  // The record is written after the server is gone and just before the program exits, so the file
  // may be read only after this wait.
  auto status = child->wait_for(10s);
  ASSERT_TRUE(status.has_value() && status->has_value());
  EXPECT_TRUE((*status)->success()) << (*status)->describe();

  std::ifstream lines(record);
  std::string first;
  // Calls are recorded in arrival order, so Connect is on the first line and Drive after it.
  ASSERT_TRUE(std::getline(lines, first));
  auto connect = kest::json::parse(first);
  ASSERT_TRUE(connect.has_value());
  EXPECT_EQ((*connect)["method"], "/kest.compute.v1.NodeGatewayService/Connect");
  // The program hashes the header value as received, so the expected digest covers the "Bearer "
  // prefix too.
  EXPECT_EQ((*connect)["metadata"]["authorization-sha256"],
            kest::encoding::hex(kest::crypto::sha256("Bearer " + std::string(kCredential))));
  EXPECT_FALSE((*connect)["metadata"].contains("authorization"));
  const std::string hello_bytes = ksd::compute::encode_to_string(hello);
  EXPECT_EQ((*connect)["messages"][0],
            kest::encoding::hex(std::span(reinterpret_cast<const uint8_t*>(hello_bytes.data()), hello_bytes.size())));
  std::filesystem::remove_all(dir);
}

// The unknown field makes the text parser fail while the script loads, so the program reports the
// error and exits before it prints a URL.
TEST(FakeGatewayProgram, RefusesABadScript) {
  const auto dir = std::filesystem::temp_directory_path() / ("fake-gateway-bad-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto script = dir / "script.json";
  std::ofstream(script) << R"({"Connect": [[{"send": "welcome { no_such_field: 1 }"}]]})";
  int err[2];
  ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
  Fd err_read(err[0]), err_write(err[1]);
  auto child = kest::process::spawn({
      .program = std::string(std::getenv("KEST_BINARY_DIR")) + "/bin/fake-gateway",
      .args = {"--script", script.string()},
      .fds = {{2, err_write.get()}},
  });
  ASSERT_TRUE(child.has_value());
  err_write = Fd();
  auto status = child->wait_for(10s);
  ASSERT_TRUE(status.has_value() && status->has_value());
  // A script that fails to load exits with 1, while wrong arguments exit with 2, so this also
  // shows that the command line was accepted.
  EXPECT_EQ((*status)->code, 1);
  // The short message stays in the pipe after the program has exited, so it can be read this late.
  EXPECT_THAT(read_line(err_read.get(), 5s), testing::HasSubstr("is not a valid ConnectResponse"));
  std::filesystem::remove_all(dir);
}

}  // namespace
