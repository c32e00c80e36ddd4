// The fake-file-service program: started on a seed folder, it writes its origin, root
// and token, serves the seeded tree over gRPC and its byte URLs to curl on the same
// port, takes another client's edits on standard input and stops when that input ends.
#include <fcntl.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files/fd.h"
#include "base/files/temporary_directory.h"
#include "base/json/json.h"
#include "base/process/child.h"
#include "ksfs_proto/clients.h"
#include "ksfs_proto/v1.h"

namespace {

using namespace std::chrono_literals;
using kest::files::Fd;
namespace v1 = ksfs_proto::v1;

// Takes one byte per read so that nothing after the newline is consumed and the next call begins
// at the next answer. When the limit passes or the pipe ends first, whatever has arrived is
// returned, so a missing answer comes back as an empty string.
std::string read_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    // Each wait lasts at most 100 ms, so the deadline is checked again even when nothing arrives.
    if (poll(&p, 1, 100) <= 0) continue;
    char c;
    if (read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return line;
}

// An absent or empty file gives an empty string, which the origin check below then reports.
std::string first_line(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// The first word a shell pipeline prints.
std::string shell(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char buffer[256];
  while (pipe && std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  if (pipe) ::pclose(pipe);
  // sha256sum prints the digest, then spaces and a file name or "-". Cutting at the first space or
  // newline lets a digest of piped bytes be compared with that of a named file.
  return out.substr(0, out.find_first_of(" \n"));
}

TEST(FakeFileServiceProgram, ServesItsSeedAndTakesEditsOnStandardInput) {
  auto temporary = kest::files::TemporaryDirectory::create("fake-fs-program-");
  ASSERT_TRUE(temporary);
  const auto seed = temporary->path() / "seed", dir = temporary->path() / "run";
  std::filesystem::create_directories(seed / "sub");
  {
    std::ofstream(seed / "a.txt") << "alpha\n";
    std::ofstream out(seed / "sub" / "c.bin", std::ios::binary);
    // Each round writes two bytes, so the file holds 100,000; round 8, for example, writes 248 and
    // 1. The values cover non-text bytes, which is why the stream is opened as binary.
    for (int i = 0; i < 50'000; ++i) out << static_cast<char>(i * 31) << static_cast<char>(i >> 3);
  }

  int in[2], out[2];
  // Close-on-exec keeps the test's own pipe ends out of the child. If the child inherited
  // in_write, its standard input would still have a writer after the test closed its copy, and
  // would never end.
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  Fd in_read(in[0]), in_write(in[1]), out_read(out[0]), out_write(out[1]);
  auto child = kest::process::spawn({
      .program = std::string(std::getenv("KEST_BINARY_DIR")) + "/bin/fake-file-service",
      .args = {"--dir", dir.string(), "--seed", seed.string(), "--heartbeat-ms", "100"},
      .fds = {{0, in_read.get()}, {1, out_write.get()}, {2, 2}},
  });
  ASSERT_TRUE(child.has_value()) << child.error().message();
  // The child has its own copies by now. Dropping these leaves it as the writer of out, so
  // read_line sees the end of the pipe if the child dies instead of waiting out its limit.
  in_read = Fd();
  out_write = Fd();
  // Waits up to 200 times 50 ms, ten seconds in all. Only origin is waited for; root and token are
  // read straight after it, so they must be in place once origin exists.
  for (int i = 0; i < 200 && !std::filesystem::exists(dir / "origin"); ++i) std::this_thread::sleep_for(50ms);
  const std::string origin = first_line(dir / "origin");
  ASSERT_TRUE(origin.starts_with("http://127.0.0.1:")) << origin;
  const std::string root = first_line(dir / "root");
  const std::string token = first_line(dir / "token");
  EXPECT_EQ(std::filesystem::status(dir / "token").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  ksfs_proto::Caller caller(ksfs_proto::make_channel(origin.substr(7), grpc::InsecureChannelCredentials()),
                            "/api");
  ksfs_proto::CallOptions options{.metadata = {{"authorization", "Bearer " + token}}, .timeout = 10s};
  v1::RepositoryRef repo;
  repo.set_workspace_id("ws");
  repo.set_repo_id("repo");

  v1::ResolvePathRequest resolve;
  *resolve.mutable_repository() = repo;
  resolve.mutable_selector()->set_branch_id("main");
  resolve.set_path("sub/c.bin");
  auto resolved = ksfs_proto::call(caller, resolve, options);
  ASSERT_TRUE(resolved.ok()) << resolved.call.status.error_message();
  v1::OpenReadRequest open;
  *open.mutable_repository() = repo;
  open.set_node_id(resolved.message.entry().node_id());
  auto opened = ksfs_proto::call(caller, open, options);
  ASSERT_TRUE(opened.ok()) << opened.call.status.error_message();
  auto c0 = std::chrono::steady_clock::now();
  // A byte range includes its last byte, so 100,000 bytes are asked for as 0-99999. With -f curl
  // prints no body on an HTTP error, and the digest then differs from the seeded file's.
  EXPECT_EQ(shell("curl -sf -H 'Range: bytes=0-" + std::to_string(opened.message.length() - 1) + "' '" +
                  origin + opened.message.download_url() + "' | sha256sum"),
            shell("sha256sum '" + (seed / "sub" / "c.bin").string() + "'"));

  fprintf(stderr, "curl %ld\n",
          (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - c0)
              .count());
  // Another client's write, seen on the watch and in the listing.
  v1::WatchRepositoryRequest watch;
  *watch.mutable_repository() = repo;
  // The stream has no deadline, since it stays open across the edits below; each read brings its
  // own limit instead.
  auto stream = ksfs_proto::EventServiceClient(caller).watch_repository(
      watch, ksfs_proto::CallOptions{.metadata = options.metadata, .timeout = std::nullopt});
  v1::WatchRepositoryResponse batch;
  ASSERT_EQ(stream->read(batch, 5s), ksfs_proto::Stream::Next::Message);
  const std::uint64_t seeded = batch.caught_up_seq();
  const std::string line = R"({"write": "notes/n.txt", "text": "from elsewhere"})"
                           "\n";
  ASSERT_EQ(write(in_write.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  auto answer = kest::json::parse(read_line(out_read.get(), 10s));
  ASSERT_TRUE(answer && (*answer)["ok"] == true) << (answer ? answer->dump() : "no answer");
  EXPECT_EQ((*answer)["repo_seq"], seeded + 1);
  // With a heartbeat every 100 ms, messages without events can arrive before the edit's, so they
  // are passed over.
  do ASSERT_EQ(stream->read(batch, 5s), ksfs_proto::Stream::Next::Message);
  while (batch.events().empty());
  EXPECT_EQ(batch.events(0).repo_seq(), seeded + 1);
  EXPECT_EQ(batch.events(1).revision_id(), (*answer)["revision_id"]);

  // gRPC status codes end at 16, so 99 names none. The command is answered with a refusal, and the
  // listing below shows that the program goes on serving.
  const std::string bad = "{\"fault\": {\"method\": \"Stat\", \"code\": 99}}\n";
  ASSERT_EQ(write(in_write.get(), bad.data(), bad.size()), static_cast<ssize_t>(bad.size()));
  auto refused = kest::json::parse(read_line(out_read.get(), 10s));
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["ok"], false);

  v1::ListDirectoryRequest list;
  *list.mutable_repository() = repo;
  list.set_directory_node_id(root);
  auto listed = ksfs_proto::call(caller, list, options);
  ASSERT_TRUE(listed.ok()) << listed.call.status.error_message();
  std::vector<std::string> names;
  for (const auto& entry : listed.message.entries()) names.push_back(entry.name());
  // The write to notes/n.txt also made its parent folder, which is listed between the two seeded
  // names.
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "notes", "sub"}));

  auto t0 = std::chrono::steady_clock::now();
  stream.reset();
  fprintf(stderr, "stream %ld\n",
          (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
              .count());
  in_write = Fd();  // the end of its standard input stops it
  auto status = child->wait_for(10s);
  fprintf(stderr, "exit %ld\n",
          (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
              .count());
  ASSERT_TRUE(status.has_value() && status->has_value());
  EXPECT_TRUE((*status)->success()) << (*status)->describe();
}

}  // namespace
