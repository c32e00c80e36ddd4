// GrpcRemote alone against the fake-file-service program: probe, retry scope, an upload
// in parts, the edit that makes it a file, its event on the watch, the listing and the
// bytes read back (equal sha256sum). And TLS to a loopback server whose certificate is
// self-signed, for the API origin and for a byte URL: both refused.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/async/runtime.h"
#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/files/fd.h"
#include "base/files/temporary_directory.h"
#include "base/json/json.h"
#include "base/process/child.h"
#include "remote/grpc/grpc_remote.h"

namespace {

using namespace std::chrono_literals;
using kest::files::Fd;
using ksfs_mount::remote::Outcome;
using ksfs_mount::remote::grpc::GrpcRemote;
using ksfs_mount::remote::grpc::Timeouts;
using ksfs_mount::remote::grpc::Watch;
using ksfs_mount::remote::grpc::WatchItem;
namespace v1 = ksfs_proto::v1;

// The upload test cuts its content at multiples of this size, so it must equal the part size the
// service hands out.
constexpr std::uint64_t chunk_bytes = 8 * 1024 * 1024;

// A missing or empty file gives an empty string, which start_service() then catches in its check
// of the origin.
std::string first_line(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// The first word `command` prints.
std::string shell(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char buffer[256];
  while (pipe && std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  if (pipe) ::pclose(pipe);
  // Cuts at the first space or newline. sha256sum prints the digest, spaces and the path, so only
  // the digest is left and files with different names can be compared. Output with neither
  // character is returned whole.
  return out.substr(0, out.find_first_of(" \n"));
}

std::string digest_of(std::string_view bytes) { return kest::encoding::hex(kest::crypto::sha256(bytes)); }

// Describes the bytes in pieces of chunk_bytes, the last one shorter. 8512065 bytes give two
// chunks, of 8388608 and 123457, since substr stops at the end of the view. Empty input gives a
// total of 0 and no chunks.
v1::ContentManifest manifest_of(std::string_view bytes) {
  v1::ContentManifest manifest;
  manifest.set_total_length(bytes.size());
  for (std::size_t at = 0; at < bytes.size(); at += chunk_bytes) {
    auto piece = bytes.substr(at, chunk_bytes);
    auto* chunk = manifest.add_chunks();
    chunk->set_digest(digest_of(piece));
    chunk->set_length(piece.size());
  }
  return manifest;
}

// Holds what a test needs around a client: the runtime that drives its coroutines, a temporary
// folder and one child process with pipes to it. The child is either the file service, from
// start_service(), or a TLS server the test spawns itself; TearDown ends both in the same way.
class RemoteClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = kest::async::Runtime::create({.workers = 3, .blocking_threads = 2});
    ASSERT_TRUE(made);
    runtime = std::move(*made);
    auto temporary = kest::files::TemporaryDirectory::create("remote-client-");
    ASSERT_TRUE(temporary);
    folder.emplace(std::move(*temporary));
  }
  void TearDown() override {
    // The child is unset if a test failed before it spawned one.
    if (child) {
      input = Fd();  // the program ends with its standard input
      (void)child->wait_for(10s);
    }
  }

  // Starts the program on a seed folder; fills origin, token and root. Its answers to
  // control lines come on `answers`.
  void start_service() {
    const auto seed = folder->path() / "seed", dir = folder->path() / "run";
    // Only the seed tree is made here; the run directory is left to the program, and the wait
    // below looks for a file in it.
    std::filesystem::create_directories(seed / "docs");
    std::ofstream(seed / "docs" / "readme.txt") << "seeded\n";
    // Close-on-exec keeps the pipe ends out of the child except for those listed in `.fds`. If the
    // child inherited the write end of its own input, it would never see that input end, and
    // TearDown relies on exactly that.
    int in[2], out[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    // The child's ends belong to local variables, so the parent's copies close when this function
    // returns. After that, the end of the child is seen as end of file on `answers`.
    Fd in_read(in[0]), out_write(out[1]);
    input = Fd(in[1]);
    answers = Fd(out[0]);
    // Standard error is passed through, so the program's messages appear in the test log. The
    // short heartbeat lets a test see empty batches on the watch without a long wait.
    auto spawned = kest::process::spawn({
        .program = FAKE_FILE_SERVICE,
        .args = {"--dir", dir.string(), "--seed", seed.string(), "--heartbeat-ms", "200"},
        .fds = {{0, in_read.get()}, {1, out_write.get()}, {2, 2}},
    });
    ASSERT_TRUE(spawned.has_value()) << spawned.error().message();
    child.emplace(std::move(*spawned));
    // Waits up to 200 times 50 ms, ten seconds in all. Only `origin` is waited for, so the token
    // and root files have to be there by the time it appears. If it never does, the origin reads
    // as empty and the last assertion fails.
    for (int i = 0; i < 200 && !std::filesystem::exists(dir / "origin"); ++i) std::this_thread::sleep_for(50ms);
    origin = first_line(dir / "origin");
    token = first_line(dir / "token");
    root = first_line(dir / "root");
    ASSERT_TRUE(origin.starts_with("http://127.0.0.1:")) << origin;
  }

  // Creates the client inside a coroutine, so that create() runs on the runtime. The strings are
  // parameters and not captures, because parameters are moved into the coroutine's own frame. The
  // outer result says whether the task ran; the returned Outcome is the client's and is left for
  // the caller to check.
  Outcome<GrpcRemote> build(std::string at, std::string with_token) {
    auto made = runtime->block_on([](std::string origin, std::string token) -> kest::async::Task<Outcome<GrpcRemote>> {
      co_return GrpcRemote::create(std::move(origin), std::move(token), {},
                                   Timeouts{.connect = 5s, .call = 20s, .silence = 35s});
    }(std::move(at), std::move(with_token)));
    EXPECT_TRUE(made);
    return std::move(*made);
  }

  template <class T>
  T must(kest::async::Task<Outcome<T>> task, const char* what) {
    // Two layers can fail: `done` is empty if the runtime could not finish the task, `*done` if
    // the remote refused the call. Both are recorded under the name `what`, and a default T is
    // returned, so the test carries on with an empty answer; T must therefore be default
    // constructible.
    auto done = runtime->block_on(std::move(task));
    EXPECT_TRUE(done) << what;
    if (!done) return T();
    EXPECT_TRUE(*done) << what << ": " << done->error().describe();
    if (!*done) return T();
    return std::move(**done);
  }

  // Declared first and so destroyed last, after the other members.
  std::unique_ptr<kest::async::Runtime> runtime;
  std::optional<kest::files::TemporaryDirectory> folder;
  std::optional<kest::process::Child> child;
  // Sends one control line and returns its answer line.
  std::string control(const std::string& line) {
    const std::string text = line + "\n";
    EXPECT_EQ(::write(input.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    std::string answer;
    // Each pass waits at most 10 ms or takes one byte, so 1000 passes bound both the silence, at
    // about ten seconds, and the length of an answer, at under 1000 characters. When they run out,
    // what has been read so far is returned.
    for (int i = 0; i < 1000; ++i) {
      pollfd p{answers.get(), POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      char c;
      // Reading byte by byte stops exactly at the newline, so nothing of a later answer is
      // swallowed. End of file ends the line too.
      if (::read(answers.get(), &c, 1) != 1 || c == '\n') break;
      answer.push_back(c);
    }
    return answer;
  }

  Fd input, answers;
  std::string origin, token, root;
};

v1::RepositoryRef repo() {
  v1::RepositoryRef ref;
  ref.set_workspace_id("ws");
  ref.set_repo_id("repo");
  return ref;
}

TEST_F(RemoteClientTest, UploadEditWatchListAndReadBackThroughGrpcRemoteAlone) {
  // An ASSERT inside start_service() returns from that function only; this wrapper is what stops
  // the test as well.
  ASSERT_NO_FATAL_FAILURE(start_service());
  auto made = build(origin, token);
  ASSERT_TRUE(made) << made.error().describe();
  const GrpcRemote& client = *made;

  auto probed = must(client.probe({repo()}), "probe");
  ASSERT_EQ(probed.size(), 1u);
  // The call as a whole succeeded above; each repository asked for also has its own result,
  // checked here before it is used.
  ASSERT_TRUE(probed[0]);
  EXPECT_EQ(probed[0]->root_node_id(), root);

  v1::IssueRetryScopeRequest issue;
  *issue.mutable_repository() = repo();
  // The scope and a request id together identify a change. The upload and the edit below share the
  // scope and differ in the id.
  const std::string scope = must(client.issue_retry_scope(issue), "scope").retry_scope();
  ASSERT_FALSE(scope.empty());

  v1::ResolvePathRequest resolve;
  *resolve.mutable_repository() = repo();
  resolve.mutable_selector()->set_branch_id("main");
  // Taken before the test changes anything, so a watch that starts after this sequence includes
  // the commit made below.
  const std::uint64_t seq = must(client.resolve_path(resolve), "resolve").observed_repo_seq();

  // Watch from now on; the reader task fills the channel while we work.
  v1::WatchRepositoryRequest watch_request;
  *watch_request.mutable_repository() = repo();
  watch_request.set_after_seq(seq);
  // Shared, because the coroutine that reads it further down holds a reference of its own while it
  // runs.
  auto watch = std::make_shared<Watch>(must(client.watch(watch_request), "watch"));

  // Two parts: 8 MiB and a bit more, written to a file for sha256sum.
  std::string content(chunk_bytes + 123457, '\0');
  // A fixed pattern, the same on each run. The byte is made of bits 13 to 20 of the product: for i
  // = 1, 2654435761 >> 13 is 324027, whose low byte is 187. The product is computed in 64 bits and
  // doesn't overflow at this size.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 2654435761u) >> 13);
  const auto source = folder->path() / "source.bin";
  std::ofstream(source, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));

  v1::BeginUploadsRequest begin;
  *begin.mutable_repository() = repo();
  begin.mutable_request()->set_retry_scope(scope);
  begin.mutable_request()->set_request_id("begin-1");
  begin.set_branch_id("main");
  *begin.add_manifests() = manifest_of(content);
  begin.set_direct(true);
  auto begun = must(client.begin_uploads(begin), "begin");
  ASSERT_EQ(begun.uploads_size(), 1);
  const v1::BegunUpload& upload = begun.uploads(0);
  // One part for each chunk of the manifest.
  ASSERT_EQ(upload.parts_size(), 2);
  for (const auto& part : upload.parts()) {
    // Part 0 covers bytes 0 to 8388608 and part 1 runs from there to 8512065, the end of the
    // content. The length comes from the service's answer, so a wrong one would move the slice.
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(
        content.begin() + static_cast<std::ptrdiff_t>(part.index() * chunk_bytes),
        content.begin() + static_cast<std::ptrdiff_t>(part.index() * chunk_bytes + part.length()));
    auto put = runtime->block_on(client.put_part(part, bytes));
    // Checked by hand with the same two layers as in must(): the message comes from the client's
    // outcome if the task ran, otherwise from the runtime's error.
    ASSERT_TRUE(put && *put) << (put ? put->error().describe() : put.error().chain());
  }

  v1::ApplyEditsRequest edits;
  *edits.mutable_context()->mutable_repository() = repo();
  edits.mutable_context()->set_branch_id("main");
  edits.mutable_context()->mutable_request()->set_retry_scope(scope);
  edits.mutable_context()->mutable_request()->set_request_id("edit-1");
  edits.mutable_context()->set_integration(v1::INTEGRATION_POLICY_INTEGRATE);
  auto* make = edits.add_edits()->mutable_create_file();
  make->mutable_parent()->set_node_id(root);
  make->set_name("uploaded.bin");
  auto* write = edits.add_edits()->mutable_write_file();
  // The file has no node id until the commit, so the write refers to it as the first node created
  // in this same request. The create edit must therefore stay in the list with the write.
  write->mutable_node()->set_created_index(0);
  write->set_upload_id(upload.upload().admission_id());
  auto committed = must(client.apply_edits(edits), "apply");
  ASSERT_EQ(committed.outcome(), v1::COMMIT_OUTCOME_COMMITTED);
  // Two edits but one new node: the write fills the file that the first edit created.
  ASSERT_EQ(committed.created_node_ids_size(), 1);
  const std::string node = committed.created_node_ids(0);

  // The commit's event arrives on the watch (heartbeats and the upload's own
  // sequences may come first).
  auto seen = runtime->block_on([](std::shared_ptr<Watch> watch, std::string revision) -> kest::async::Task<bool> {
    // Bounds the number of items, so a stream of unrelated batches can't keep the loop going for
    // ever. A failed read, or an item that is not the first alternative, the event batch, ends the
    // search as not found.
    for (int i = 0; i < 100; ++i) {
      auto item = co_await watch->next();
      if (!item || !*item || (*item)->index() != 0) co_return false;
      for (const auto& event : std::get<0>(**item).events())
        if (event.revision_id() == revision) co_return true;
    }
    co_return false;
  }(watch, committed.revision_id()));
  EXPECT_TRUE(seen && *seen);

  v1::ListDirectoryRequest list;
  *list.mutable_repository() = repo();
  // Reads at the commit's own revision and not at the branch, so a later change to the branch
  // could not alter the result.
  list.mutable_selector()->set_revision_id(committed.revision_id());
  list.set_directory_node_id(root);
  // Far more than the few entries here, so the first page is enough and no further page is asked
  // for.
  list.set_page_size(1000);
  auto listed = must(client.list_directory(list), "list");
  std::vector<std::string> names;
  for (const auto& entry : listed.entries()) names.push_back(entry.name());
  EXPECT_NE(std::find(names.begin(), names.end(), "uploaded.bin"), names.end());
  // The seeded folder must still be listed: the commit added to the root and replaced nothing.
  EXPECT_NE(std::find(names.begin(), names.end(), "docs"), names.end());

  v1::OpenReadRequest open;
  *open.mutable_repository() = repo();
  open.mutable_selector()->set_revision_id(committed.revision_id());
  open.set_node_id(node);
  open.set_direct(true);
  auto opened = must(client.open_read(open), "open");
  ASSERT_EQ(opened.length(), content.size());
  // Whole content through the download URL, then each chunk through its own URL.
  auto whole = must(client.read(opened.download_url(), opened.validator(), 0, opened.length()), "read");
  const auto back = folder->path() / "back.bin";
  std::ofstream(back, std::ios::binary).write(reinterpret_cast<const char*>(whole.data()),
                                              static_cast<std::streamsize>(whole.size()));
  // Compares the two files through sha256sum, independently of the project's own hashing, which
  // made the manifest.
  EXPECT_EQ(shell("sha256sum '" + back.string() + "'"), shell("sha256sum '" + source.string() + "'"));
  std::uint64_t at = 0;
  // `at` is the chunk's place in the whole content, 0 and then 8388608, while each read starts at
  // 0 because a chunk URL covers only its own bytes.
  for (int i = 0; i < opened.chunk_urls_size(); ++i) {
    const std::uint64_t length = opened.chunks(i).length();
    auto chunk = must(client.read(opened.chunk_urls(i), "", 0, length), "chunk");
    EXPECT_EQ(std::string(chunk.begin(), chunk.end()), content.substr(at, length)) << i;
    at += length;
  }
}

TEST_F(RemoteClientTest, ResendsAreAnsweredOnceHeartbeatsComeAndOtherClientsEditsAreEvents) {
  ASSERT_NO_FATAL_FAILURE(start_service());
  auto made = build(origin, token);
  ASSERT_TRUE(made);
  const GrpcRemote& client = *made;
  v1::IssueRetryScopeRequest issue;
  *issue.mutable_repository() = repo();
  const std::string scope = must(client.issue_retry_scope(issue), "scope").retry_scope();
  v1::ResolvePathRequest resolve;
  *resolve.mutable_repository() = repo();
  resolve.mutable_selector()->set_branch_id("main");
  const std::uint64_t seq = must(client.resolve_path(resolve), "resolve").observed_repo_seq();
  v1::WatchRepositoryRequest watch_request;
  *watch_request.mutable_repository() = repo();
  watch_request.set_after_seq(seq);
  auto watch = std::make_shared<Watch>(must(client.watch(watch_request), "watch"));

  // The same request twice under one identity: one folder, the first answer twice.
  v1::ApplyEditsRequest edits;
  *edits.mutable_context()->mutable_repository() = repo();
  edits.mutable_context()->set_branch_id("main");
  edits.mutable_context()->mutable_request()->set_retry_scope(scope);
  edits.mutable_context()->mutable_request()->set_request_id("mkdir-1");
  edits.mutable_context()->set_integration(v1::INTEGRATION_POLICY_INTEGRATE);
  auto* make = edits.add_edits()->mutable_create_directory();
  make->mutable_parent()->set_node_id(root);
  make->set_name("made");
  auto first = must(client.apply_edits(edits), "first");
  auto again = must(client.apply_edits(edits), "again");
  // Compared as serialised bytes, so the second answer must repeat the first in full, including
  // the revision and the created node, and not merely succeed.
  EXPECT_EQ(again.SerializeAsString(), first.SerializeAsString());
  v1::GetRequestResultRequest asked;
  *asked.mutable_repository() = repo();
  *asked.mutable_request() = edits.context().request();
  auto recorded = must(client.get_request_result(asked), "result");
  ASSERT_TRUE(recorded.has_result());
  EXPECT_EQ(recorded.result().revision_id(), first.revision_id());
  // Only the id changes and the scope stays. An unknown request is a successful call with no
  // result in it, not an error, which is why must() is used here too.
  asked.mutable_request()->set_request_id("never-sent");
  EXPECT_FALSE(must(client.get_request_result(asked), "unknown").has_result());

  // Another client writes; its revision shows on the watch, between empty heartbeats.
  const std::string answer = control(R"({"write": "docs/other.txt", "text": "from elsewhere"})");
  auto parsed = kest::json::parse(answer);
  ASSERT_TRUE(parsed) << answer;
  ASSERT_TRUE((*parsed)["ok"].get<bool>()) << answer;
  const std::string other = (*parsed)["revision_id"].get<std::string>();
  auto seen = runtime->block_on([](std::shared_ptr<Watch> watch, std::string a, std::string b)
                                    -> kest::async::Task<std::array<bool, 3>> {
    std::array<bool, 3> found{};  // our revision, the other client's, an empty heartbeat
    // Stops as soon as all three have been seen, in whatever order they come, and after 200 items
    // at the latest.
    for (int i = 0; i < 200 && !(found[0] && found[1] && found[2]); ++i) {
      auto item = co_await watch->next();
      if (!item || !*item || (*item)->index() != 0) break;
      const auto& batch = std::get<0>(**item);
      // A batch without events is how a heartbeat looks to the reader.
      if (batch.events().empty()) found[2] = true;
      for (const auto& event : batch.events()) {
        if (event.revision_id() == a) found[0] = true;
        if (event.revision_id() == b) found[1] = true;
      }
    }
    co_return found;
  }(watch, first.revision_id(), other));
  ASSERT_TRUE(seen);
  // Three separate checks, so a failure shows which of the three was missing.
  EXPECT_TRUE((*seen)[0]);
  EXPECT_TRUE((*seen)[1]);
  EXPECT_TRUE((*seen)[2]);
}

TEST_F(RemoteClientTest, AWrongTokenIsRefusedAndNeverShown) {
  ASSERT_NO_FATAL_FAILURE(start_service());
  // Creating the client succeeds with a wrong token; the refusal comes with the first call.
  auto made = build(origin, "not-the-token-s3cret");
  ASSERT_TRUE(made);
  // must() would record the refusal as a failure, so the two layers are checked here directly: the
  // task has to finish, and its outcome has to be an error.
  auto refused = runtime->block_on(made->probe({repo()}));
  ASSERT_TRUE(refused);
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error().code, grpc::StatusCode::UNAUTHENTICATED);
  // Searches for the tail of the token only, so a shortened or partly masked copy in the message
  // would be caught as well.
  EXPECT_EQ(refused->error().describe().find("s3cret"), std::string::npos);
  // Rotating to the right token lets the next call through.
  ASSERT_TRUE(made->set_token(token));
  // The same client object is used again; no new one is built after the rotation.
  auto probed = must(made->probe({repo()}), "probe");
  EXPECT_EQ(probed.size(), 1u);
}

TEST_F(RemoteClientTest, SelfSignedTlsIsRefusedForTheApiAndForByteUrls) {
  const auto key = folder->path() / "key.pem", cert = folder->path() / "cert.pem";
  ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                         "-addext subjectAltName=IP:127.0.0.1 -keyout '" + key.string() + "' -out '" +
                         cert.string() + "' >/dev/null 2>&1")
                            .c_str()),
            0);
  // A free port: bind, read it, close, and let the server take it.
  int port = 0;
  {
    // Port 0, from the zeroed address, lets the kernel choose a free port, which getsockname then
    // reads back. The socket closes at the end of the block, before the server needs the port.
    Fd probe(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    port = ntohs(address.sin_port);
  }
  int in[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  Fd in_read(in[0]);
  // Kept in the fixture so that the server's standard input stays open during the test.
  input = Fd(in[1]);
  Fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  // -www makes the server answer HTTP requests with a status page, so a client that accepted the
  // certificate would get a reply and not a dead connection.
  auto server = kest::process::spawn({
      .program = "/usr/bin/openssl",
      .args = {"s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", cert.string(), "-key",
               key.string(), "-www"},
      .fds = {{0, in_read.get()}, {1, null.get()}, {2, null.get()}},
  });
  ASSERT_TRUE(server.has_value());
  child.emplace(std::move(*server));
  const std::string https = "https://127.0.0.1:" + std::to_string(port);
  // Wait until it listens.
  for (int i = 0; i < 100; ++i) {
    Fd s(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A plain TCP connection is enough to show that the server listens; no TLS is spoken here. The
    // loop gives up after about five seconds.
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) break;
    std::this_thread::sleep_for(50ms);
  }

  // Building must succeed: the certificate is judged when a call connects, so the refusal belongs
  // to the calls below.
  auto made = build(https, "tls-token-s3cret");
  ASSERT_TRUE(made) << made.error().describe();
  // An empty request will do, since the handshake has to fail before any request is answered.
  auto stat = runtime->block_on(made->stat({}));
  ASSERT_TRUE(stat);
  ASSERT_FALSE(*stat);
  EXPECT_EQ(stat->error().code, grpc::StatusCode::UNAVAILABLE) << stat->error().describe();
  EXPECT_EQ(stat->error().describe().find("s3cret"), std::string::npos);

  // The signature in the query stands for a secret carried by a byte URL; the last check makes
  // sure the error doesn't repeat it.
  auto read = runtime->block_on(made->read(https + "/object?sig=s3cret", "", 0, 16));
  ASSERT_TRUE(read);
  ASSERT_FALSE(*read);
  EXPECT_EQ(read->error().code, grpc::StatusCode::UNAVAILABLE) << read->error().describe();
  // UNAVAILABLE alone could also mean that nothing was listening. The word in the message ties the
  // failure to the certificate.
  EXPECT_NE(read->error().message.find("certificate"), std::string::npos) << read->error().message;
  EXPECT_EQ(read->error().describe().find("s3cret"), std::string::npos);
  // Ends the server here; `child` stays set, so TearDown still waits for it.
  child->kill();
}

}  // namespace
