// The stateful fake through the blocking call helper over real gRPC on loopback, with
// its byte URLs fetched by libcurl from the same port: a seeded tree listed and read
// back, the token check, uploads and edits as revisions, refusals with the write-back's
// code words, conflicts, idempotent changing requests, faults and the event stream.
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/files/temporary_directory.h"
#include "fake_file_service.h"
#include "http_fetch.h"
#include "ksfs-format/hash/digest.h"
#include "ksfs_proto/caller.h"
#include "ksfs_proto/clients.h"
#include "ksfs_proto/v1.h"

namespace fake_file_service {
namespace {

using namespace std::chrono_literals;
using ksfs_proto::CallOptions;
using ksfs_proto::Stream;
namespace v1 = ksfs_proto::v1;

// 8,392,929 bytes, just over one 8 MiB chunk. Manifests, opens and uploads of this length
// therefore have two pieces, the second of 4,321 bytes.
constexpr std::size_t big_length = 8 * 1024 * 1024 + 4321;

// A xorshift generator: the same length and seed give the same bytes, and another seed gives other
// content. The state must not start at zero, as it would then stay zero; the seeds used here, 3, 7
// and 11, do not lead to that.
std::string pattern(std::size_t length, unsigned seed) {
  std::string bytes(length, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : bytes) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  return bytes;
}

// The digest `sha256sum` prints for a file.
std::string sha256sum(const std::filesystem::path& file) {
  std::string command = "sha256sum '" + file.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  // Room for 64 hex digits and a closing zero. A failed or short read gives an empty string, which
  // equals no digest.
  char out[65] = {};
  if (!pipe || std::fread(out, 1, 64, pipe) != 64) out[0] = 0;
  if (pipe) ::pclose(pipe);
  return out;
}

std::string digest_of(std::string_view bytes) { return kest::encoding::hex(kest::crypto::sha256(bytes)); }

v1::NodeRef node(const std::string& id) {
  v1::NodeRef ref;
  ref.set_node_id(id);
  return ref;
}

// Refers to a node made earlier in the same request, whose id the client can't know yet. The index
// counts created nodes from 0, so created(0) after one create edit is that new node.
v1::NodeRef created(std::uint32_t index) {
  v1::NodeRef ref;
  ref.set_created_index(index);
  return ref;
}

// Cuts the bytes at every 8 MiB and records the digest and length of each piece. For big_length
// the chunks are 8,388,608 and 4,321 bytes long; empty input gives a total of 0 and no chunks.
v1::ContentManifest manifest_of(std::string_view bytes) {
  v1::ContentManifest manifest;
  manifest.set_total_length(bytes.size());
  for (std::size_t at = 0; at < bytes.size(); at += 8 * 1024 * 1024) {
    // substr stops at the end of the bytes, which makes the last piece shorter without a special
    // case.
    auto piece = bytes.substr(at, 8 * 1024 * 1024);
    auto* chunk = manifest.add_chunks();
    chunk->set_digest(digest_of(piece));
    chunk->set_length(piece.size());
  }
  return manifest;
}

// Gives each test its own seed folder, model and running service, so sequence numbers and edits
// never carry over from one test to the next. Requests travel through caller to fake, while tests
// also hold model directly, to compare its state with the answers or to force an expiry, a quota
// or a cut log.
class StatefulTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto temporary = kest::files::TemporaryDirectory::create("fake-fs-seed-");
    ASSERT_TRUE(temporary);
    // Held by the fixture because tests go on reading the seeded files after SetUp has returned.
    seed.emplace(std::move(*temporary));
    std::filesystem::create_directories(seed->path() / "dir");
    // The temporary stream closes at the end of its statement, so the bytes are written out before
    // the model reads the folder.
    std::ofstream(seed->path() / "a.txt") << "hello\n";
    big = pattern(big_length, 7);
    std::ofstream(seed->path() / "dir" / "b.bin", std::ios::binary) << big;
    std::filesystem::create_symlink("a.txt", seed->path() / "link");

    model = std::make_shared<Model>();
    // The model is filled before the service starts, so the first call already sees the whole
    // tree. A failed ASSERT here ends SetUp, and the test body is then not run.
    ASSERT_TRUE(model->seed(seed->path()));
    Options options;
    options.model = model;
    options.token = "tok";
    // Short, so that a test can read a heartbeat as an ordinary message well inside its 5 s limit.
    options.heartbeat = 200ms;
    auto started = FakeFileService::start(options);
    ASSERT_TRUE(started) << started.error().chain();
    fake = std::move(*started);
    caller.emplace(ksfs_proto::make_channel(fake->target(), grpc::InsecureChannelCredentials()), "/api");
    curl = curl_easy_init();
  }
  // Also runs after SetUp has failed, when curl may still be null; curl_easy_cleanup accepts that.
  void TearDown() override { curl_easy_cleanup(curl); }

  // The 10 s limit turns a call that is never answered into a failure instead of a hang. Tests
  // replace the token, the limit or both where they need something else.
  CallOptions auth(std::string token = "tok") const {
    CallOptions options;
    options.metadata = {{"authorization", "Bearer " + token}};
    options.timeout = 10s;
    return options;
  }
  // The request's type selects the method and the type of the reply's message, so one helper
  // serves every unary call of these tests.
  template <class Request>
  auto call(const Request& request) const {
    return ksfs_proto::call(*caller, request, auth());
  }

  static v1::RepositoryRef repo() {
    v1::RepositoryRef ref;
    ref.set_workspace_id("ws");
    ref.set_repo_id("repo");
    return ref;
  }
  static v1::ReadSelector at_main() {
    v1::ReadSelector selector;
    selector.set_branch_id("main");
    return selector;
  }

  // Changing requests are known by a retry scope together with a request id. Tests that send
  // several take one scope and vary the id.
  std::string scope() const {
    v1::IssueRetryScopeRequest request;
    *request.mutable_repository() = repo();
    auto reply = call(request);
    EXPECT_TRUE(reply.ok()) << reply.call.status.error_message();
    return reply.message.retry_scope();
  }

  // Builds the part that edit requests share; the caller then adds the edits. The same scope and
  // id make the request a resend, so each new edit needs a fresh id. The integration policy lets a
  // stale write commit as a conflict, and a test that wants a refusal overrides it.
  v1::ApplyEditsRequest edits(const std::string& retry_scope, const std::string& request_id) const {
    v1::ApplyEditsRequest request;
    *request.mutable_context()->mutable_repository() = repo();
    request.mutable_context()->set_branch_id("main");
    request.mutable_context()->mutable_request()->set_retry_scope(retry_scope);
    request.mutable_context()->mutable_request()->set_request_id(request_id);
    request.mutable_context()->set_integration(v1::INTEGRATION_POLICY_INTEGRATE);
    return request;
  }

  // Follows the page tokens to the end and returns the entries in the order served. A page size of
  // 0 leaves the size to the service; with 2, the three seeded entries take two pages.
  std::vector<v1::Entry> list(const std::string& directory, std::uint32_t page_size = 0) const {
    std::vector<v1::Entry> entries;
    v1::ListDirectoryRequest request;
    *request.mutable_repository() = repo();
    *request.mutable_selector() = at_main();
    request.set_directory_node_id(directory);
    request.set_page_size(page_size);
    // An empty token both asks for the first page and marks the last one, so the check has to come
    // after the call.
    do {
      auto reply = call(request);
      EXPECT_TRUE(reply.ok()) << reply.call.status.error_message();
      // A failed page ends the loop with the entries gathered so far, and the failure is already
      // recorded by the expectation above.
      if (!reply.ok()) break;
      for (const auto& entry : reply.message.entries()) entries.push_back(entry);
      request.set_page_token(reply.message.next_page_token());
    } while (!request.page_token().empty());
    return entries;
  }

  // Without direct, the reply holds one path on the API origin; with it, absolute links to the
  // storage origin, among them one for each chunk.
  v1::OpenReadResponse open(const std::string& id, bool direct) const {
    v1::OpenReadRequest request;
    *request.mutable_repository() = repo();
    *request.mutable_selector() = at_main();
    request.set_node_id(id);
    request.set_direct(direct);
    auto reply = call(request);
    EXPECT_TRUE(reply.ok()) << reply.call.status.error_message();
    return reply.message;
  }

  // GET of a byte URL (a path on the API origin or an absolute link), all of it.
  Response get(const std::string& url, std::uint64_t length) {
    const std::string absolute = url.starts_with("/") ? fake->origin() + url : url;
    // The range includes its last byte, so a length of 6 asks for 0-5. The length must be at least
    // 1, since 0 would wrap round to the largest 64-bit number.
    return fetch(curl, "GET", absolute, {"Range: bytes=0-" + std::to_string(length - 1)});
  }

  // Sends events that come after the given sequence: 0 replays the log from its start, and the
  // model's current sequence leaves just what is still to come.
  std::unique_ptr<Stream> watch(std::uint64_t after_seq) const {
    v1::WatchRepositoryRequest request;
    *request.mutable_repository() = repo();
    request.set_after_seq(after_seq);
    auto options = auth();
    // A watch stays open for as long as the test needs it, so the 10 s call limit is taken off and
    // each read passes its own.
    options.timeout.reset();
    return ksfs_proto::EventServiceClient(*caller).watch_repository(request, options);
  }

  // Members are destroyed in reverse order: caller before fake, and fake before the model and the
  // seed folder. Keep this order when adding one that uses another.
  std::optional<kest::files::TemporaryDirectory> seed;
  std::string big;
  std::shared_ptr<Model> model;
  std::unique_ptr<FakeFileService> fake;
  std::optional<ksfs_proto::Caller> caller;
  // One handle for the test's own thread. A curl easy handle must not be used by two threads at
  // once, so a test with reader threads makes one for each.
  CURL* curl = nullptr;
};

// Follows one file from listing to path lookup to open to download. The expected digest comes from
// the sha256sum program run on the seeded file, so it does not depend on the hashing code used
// elsewhere in the test.
TEST_F(StatefulTest, SeededTreeIsListedAndReadBackByteForByte) {
  v1::GetRepositoryRequest get_repository;
  *get_repository.mutable_repository() = repo();
  auto repository = call(get_repository);
  ASSERT_TRUE(repository.ok());
  EXPECT_EQ(repository.message.repository().default_branch_id(), "main");
  const std::string root = repository.message.repository().root_node_id();
  EXPECT_EQ(root, model->root_node_id());

  auto entries = list(root, 2);  // two pages
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name(), "a.txt");
  EXPECT_EQ(entries[0].selection().length(), 6u);
  EXPECT_EQ(entries[0].selection().state(), v1::CONTENT_STATE_READY);
  EXPECT_EQ(entries[1].name(), "dir");
  EXPECT_EQ(entries[1].kind(), v1::NODE_KIND_DIRECTORY);
  EXPECT_EQ(entries[2].kind(), v1::NODE_KIND_SYMLINK);
  EXPECT_EQ(entries[2].symlink_target(), "a.txt");

  v1::ResolvePathRequest resolve;
  *resolve.mutable_repository() = repo();
  *resolve.mutable_selector() = at_main();
  resolve.set_path("dir/b.bin");
  auto resolved = call(resolve);
  ASSERT_TRUE(resolved.ok()) << resolved.call.status.error_message();
  // The answer tells which revision and sequence it was read at; nothing has been edited since the
  // seed, so both equal the model's present ones.
  EXPECT_EQ(resolved.message.selected_revision_id(), model->head_revision());
  EXPECT_EQ(resolved.message.observed_repo_seq(), model->repo_seq());

  const std::string expected = sha256sum(seed->path() / "dir" / "b.bin");
  auto opened = open(resolved.message.entry().node_id(), false);
  ASSERT_EQ(opened.chunks_size(), 2);
  EXPECT_EQ(opened.chunks(0).length(), 8u * 1024 * 1024);
  EXPECT_EQ(opened.chunks(0).digest(), digest_of(std::string_view(big).substr(0, 8 * 1024 * 1024)));
  EXPECT_TRUE(opened.chunk_urls().empty());
  EXPECT_TRUE(opened.download_url().starts_with("/content/"));
  auto whole = get(opened.download_url(), opened.length());
  // The range covers the whole file, yet a request with a Range header is still answered as
  // partial content.
  EXPECT_EQ(whole.code, 206);
  EXPECT_EQ(whole.headers["etag"], opened.validator());
  EXPECT_EQ(digest_of(whole.body), expected);
  // The byte server's faults reach the model's objects too.
  fake->storage()->fault(opened.download_url(), Fault::WholeBody);
  auto ignored_range = fetch(curl, "GET", fake->origin() + opened.download_url(), {"Range: bytes=0-9"});
  EXPECT_EQ(ignored_range.code, 200);
  EXPECT_EQ(ignored_range.body.size(), big_length);

  // Direct links name the storage origin, one per chunk.
  auto direct = open(resolved.message.entry().node_id(), true);
  ASSERT_EQ(direct.chunk_urls_size(), 2);
  EXPECT_TRUE(direct.download_url().starts_with(fake->storage()->origin() + "/content/"));
  EXPECT_NE(direct.download_url().find("signature="), std::string::npos);
  // Ranges on a chunk's link count from the start of that chunk, not of the file. This one asks
  // for 0-4320 and gets the bytes of big from 8 MiB on.
  auto second = get(direct.chunk_urls(1), direct.chunks(1).length());
  EXPECT_EQ(second.body, big.substr(8 * 1024 * 1024));
}

// The added entry is handed over as serialized bytes and attached to a folder's path, where the
// empty path is the root. It belongs to listings alone and is not a node of the tree.
TEST_F(StatefulTest, AddedEntriesComeAfterAFoldersOwnOnItsLastPage) {
  v1::Entry extra;
  extra.set_node_id("n-extra");
  extra.set_parent_node_id(model->root_node_id());
  extra.set_name("zz-extra");
  EXPECT_FALSE(model->add_listed("a.txt", extra.SerializeAsString()));  // not a folder
  EXPECT_FALSE(model->add_listed("nothing", extra.SerializeAsString()));
  ASSERT_TRUE(model->add_listed("", extra.SerializeAsString()));
  // The root has three entries of its own. Size 0 uses the service's page size, 2 splits them over
  // two pages, and 3 is the edge case where they fill a page exactly; the extra must come last,
  // and once, in each.
  for (std::uint32_t page_size : {0u, 2u, 3u}) {
    SCOPED_TRACE(page_size);
    auto entries = list(model->root_node_id(), page_size);
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].name(), "a.txt");
    // Comparing the serialized form shows that the entry comes back unaltered, not just under the
    // right name.
    EXPECT_EQ(entries[3].SerializeAsString(), extra.SerializeAsString());
  }
  EXPECT_EQ(list(*model->node_at("dir")).size(), 1u);  // other folders list as before
}

TEST_F(StatefulTest, CallsNeedTheTokenWhichIsRecordedOnlyAsItsDigest) {
  v1::GetRepositoryRequest request;
  *request.mutable_repository() = repo();
  struct Row {
    // No value means that the header is not sent at all, which is a different case from a wrong
    // token.
    std::optional<std::string> token;
    grpc::StatusCode code;
  } rows[] = {{std::nullopt, grpc::StatusCode::UNAUTHENTICATED},
              {"wrong", grpc::StatusCode::UNAUTHENTICATED},
              {"tok", grpc::StatusCode::OK}};
  for (const Row& row : rows) {
    CallOptions options = auth();
    if (!row.token)
      options.metadata.clear();
    else
      options.metadata = {{"authorization", "Bearer " + *row.token}};
    auto reply = ksfs_proto::call(*caller, request, options);
    EXPECT_EQ(reply.call.status.error_code(), row.code) << row.token.value_or("none");
  }
  for (const auto& recorded : fake->requests()) EXPECT_FALSE(recorded.header("authorization"));
  // The digest covers the whole header value, "Bearer " included, and the last recorded request is
  // the one from the final row.
  EXPECT_EQ(fake->requests().back().authorization_sha256, digest_of("Bearer tok"));

  // A scripted path still answers first.
  v1::GetRepositoryResponse scripted;
  scripted.mutable_repository()->set_name("scripted");
  fake->script("/api/kest.ksfs.v1.RepositoryService/GetRepository", reply(scripted));
  // Sent without a token and still answered, so scripted answers are given ahead of the token
  // check.
  auto answered = ksfs_proto::call(*caller, request, CallOptions{.metadata = {}, .timeout = 5s});
  ASSERT_TRUE(answered.ok());
  EXPECT_EQ(answered.message.repository().name(), "scripted");
}

TEST_F(StatefulTest, UploadedPartsBecomeAFileWhoseEditIsWatched) {
  // Opened at the current sequence before anything changes, so the seed is not replayed and the
  // later commit can't be missed.
  auto events = watch(model->repo_seq());
  ASSERT_TRUE(events->await_headers(5s));
  v1::WatchRepositoryResponse message;
  ASSERT_EQ(events->read(message, 5s), Stream::Next::Message);
  EXPECT_EQ(message.caught_up_seq(), model->repo_seq());

  const std::string retry_scope = scope();
  const std::string content = pattern(big_length, 11);
  v1::BeginUploadsRequest begin;
  *begin.mutable_repository() = repo();
  begin.mutable_request()->set_retry_scope(retry_scope);
  begin.mutable_request()->set_request_id("begin-1");
  begin.set_branch_id("main");
  *begin.add_manifests() = manifest_of(content);
  // Direct upload links lead to the storage origin and come with headers that the PUT has to
  // repeat.
  begin.set_direct(true);
  auto begun = call(begin);
  ASSERT_TRUE(begun.ok()) << begun.call.status.error_message();
  ASSERT_EQ(begun.message.uploads_size(), 1);
  const v1::BegunUpload& upload = begun.message.uploads(0);
  ASSERT_EQ(upload.parts_size(), 2);

  // The edit waits for its parts.
  const std::string root = model->root_node_id();
  auto request = edits(retry_scope, "edit-1");
  auto* make = request.add_edits()->mutable_create_file();
  *make->mutable_parent() = node(root);
  make->set_name("up.bin");
  auto* write = request.add_edits()->mutable_write_file();
  *write->mutable_node() = created(0);
  write->set_upload_id(upload.upload().admission_id());
  // Edits are applied together or not at all: with parts 0 and 1 missing the write is refused, and
  // the file creation is refused with it. The message lists the missing parts so that a client
  // knows what to send.
  auto early = call(request);
  EXPECT_EQ(early.call.status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(early.call.status.error_message(), "UPLOAD_INCOMPLETE: upload=" + upload.upload().admission_id() +
                                                   " parts=0,1: parts of the upload are not stored");

  for (const auto& part : upload.parts()) {
    ASSERT_TRUE(part.upload_url().starts_with(fake->storage()->origin()));
    ASSERT_FALSE(part.upload_headers().empty());
    std::vector<std::string> headers;
    for (const auto& [name, value] : part.upload_headers()) headers.push_back(name + ": " + value);
    // Every part but the last is 8 MiB long, so the index gives the offset: part 0 starts at 0,
    // and part 1 at 8,388,608 with 4,321 bytes.
    std::string bytes = content.substr(part.index() * 8 * 1024 * 1024, part.length());
    EXPECT_EQ(fetch(curl, "PUT", part.upload_url(), {}, &bytes).code, 403);  // without its headers
    std::string wrong = bytes;
    // Flipping one bit keeps the length right, so only a check of the digest can turn the bytes
    // down. The refused attempt doesn't use up the link, as the next PUT to it succeeds.
    wrong[0] ^= 1;
    EXPECT_EQ(fetch(curl, "PUT", part.upload_url(), headers, &wrong).code, 400);
    auto put = fetch(curl, "PUT", part.upload_url(), headers, &bytes);
    EXPECT_EQ(put.code, 200) << put.body;
  }

  // The edits are unchanged, but a new id makes this a new request instead of a resend of the one
  // refused above.
  request.mutable_context()->mutable_request()->set_request_id("edit-2");
  auto applied = call(request);
  ASSERT_TRUE(applied.ok()) << applied.call.status.error_message();
  const v1::CommitResult& result = applied.message.result();
  EXPECT_EQ(result.outcome(), v1::COMMIT_OUTCOME_COMMITTED);
  ASSERT_EQ(result.created_node_ids_size(), 1);
  // The commit pairs each upload it took in with the node that received it, here the file created
  // by edit 0.
  ASSERT_EQ(result.admitted_size(), 1);
  EXPECT_EQ(result.admitted(0).node_id(), result.created_node_ids(0));
  EXPECT_EQ(result.admitted(0).admission_id(), upload.upload().admission_id());

  // The watch shows the commit; skip the sequences of the upload's begin.
  std::vector<v1::Event> seen;
  // Messages without events add nothing and are passed over. A read that fails or runs out of time
  // ends the loop, and the size check below reports it.
  while (seen.size() < 2 && events->read(message, 5s) == Stream::Next::Message)
    for (const auto& event : message.events()) seen.push_back(event);
  ASSERT_GE(seen.size(), 2u);
  // One commit gives two events in this order: the new revision first, then the branch that now
  // points to it.
  EXPECT_EQ(seen[0].kind(), "RevisionCreated");
  EXPECT_EQ(seen[1].kind(), "BranchChanged");
  EXPECT_EQ(seen[1].revision_id(), result.revision_id());
  EXPECT_EQ(seen[1].repo_seq(), result.repo_seq());

  auto entries = list(root);
  auto found =
      std::find_if(entries.begin(), entries.end(), [](const v1::Entry& e) { return e.name() == "up.bin"; });
  ASSERT_NE(found, entries.end());
  auto opened = open(found->node_id(), false);
  EXPECT_EQ(digest_of(get(opened.download_url(), opened.length()).body), digest_of(content));
}

// Here the order is turned round: the write names a manifest that no upload was begun for, and it
// commits at once. The result then lists the upload still owed, and reading the file fails with
// NOT_READY until its part arrives.
TEST_F(StatefulTest, ContentOfAnUnheldManifestIsNotReadyUntilItsPartsAreStored) {
  const std::string content = pattern(5000, 3);
  auto request = edits(scope(), "e1");
  auto* make = request.add_edits()->mutable_create_file();
  *make->mutable_parent() = node(model->root_node_id());
  make->set_name("later.bin");
  auto* write = request.add_edits()->mutable_write_file();
  *write->mutable_node() = created(0);
  *write->mutable_manifest() = manifest_of(content);
  auto applied = call(request);
  ASSERT_TRUE(applied.ok()) << applied.call.status.error_message();
  ASSERT_EQ(applied.message.result().uploads_size(), 1);
  const auto pending = applied.message.result().uploads(0);

  v1::OpenReadRequest open_request;
  *open_request.mutable_repository() = repo();
  open_request.set_node_id(pending.node_id());
  auto early = call(open_request);
  EXPECT_TRUE(early.call.status.error_message().starts_with("NOT_READY"))
      << early.call.status.error_message();

  v1::PreparePartsRequest prepare;
  prepare.mutable_upload()->set_admission_id(pending.admission_id());
  // The admission id and the session epoch, both taken from the commit's result, together name the
  // upload.
  prepare.mutable_upload()->set_session_epoch(pending.session_epoch());
  *prepare.mutable_upload()->mutable_repository() = repo();
  *prepare.mutable_request() = request.context().request();
  prepare.mutable_request()->set_request_id("p1");
  prepare.add_part_indexes(0);
  // Claims that part 0 is already stored. Nothing was sent, so the service does not take the claim
  // as given and reports the part as missing.
  prepare.add_stored(0);
  auto prepared = call(prepare);
  ASSERT_TRUE(prepared.ok()) << prepared.call.status.error_message();
  ASSERT_EQ(prepared.message.parts_size(), 1);
  EXPECT_EQ(std::vector<std::uint32_t>(prepared.message.missing().begin(), prepared.message.missing().end()),
            std::vector<std::uint32_t>{0});
  // A later prepare leaves the earlier link valid.
  prepare.mutable_request()->set_request_id("p2");
  auto again = call(prepare);
  ASSERT_TRUE(again.ok());
  EXPECT_NE(again.message.parts(0).upload_url(), prepared.message.parts(0).upload_url());
  // A path link carries its ticket in the query and goes to the API port.
  const std::string url = prepared.message.parts(0).upload_url();
  ASSERT_TRUE(url.starts_with("/upload/"));
  std::string bytes = content;
  // No headers are passed: unlike a direct link, this one holds all that the PUT needs in the URL
  // itself.
  EXPECT_EQ(fetch(curl, "PUT", fake->origin() + url, {}, &bytes).code, 200);

  // The very same request now succeeds, and the admission id is still the one given at commit:
  // storing the part completes that content and does not replace it.
  auto ready = call(open_request);
  ASSERT_TRUE(ready.ok()) << ready.call.status.error_message();
  EXPECT_EQ(ready.message.admission_id(), pending.admission_id());
  EXPECT_EQ(get(ready.message.download_url(), content.size()).body, content);
}

// A changing request is remembered by its scope and id. The test covers a plain resend, an answer
// lost after the change was applied, a failure before it was applied, and the expiry of the whole
// scope.
TEST_F(StatefulTest, ChangingRequestsAnswerAResendWithTheirFirstAnswer) {
  const std::string retry_scope = scope();
  const std::string root = model->root_node_id();
  // Calling this twice with the same arguments gives equal requests, which is what a client's
  // resend looks like.
  auto create = [&](const std::string& id, const std::string& name) {
    auto request = edits(retry_scope, id);
    auto* make = request.add_edits()->mutable_create_directory();
    *make->mutable_parent() = node(root);
    make->set_name(name);
    return request;
  };
  auto result_of = [&](const std::string& id) {
    v1::GetRequestResultRequest request;
    *request.mutable_repository() = repo();
    request.mutable_request()->set_retry_scope(retry_scope);
    request.mutable_request()->set_request_id(id);
    return call(request);
  };
  // Counts instead of looking up, so that an edit applied twice would show as 2.
  auto count = [&](const std::string& name) {
    auto entries = list(root);
    return std::count_if(entries.begin(), entries.end(),
                         [&](const v1::Entry& e) { return e.name() == name; });
  };

  auto first = call(create("r1", "x"));
  ASSERT_TRUE(first.ok()) << first.call.status.error_message();
  const std::uint64_t seq = model->repo_seq();
  auto again = call(create("r1", "x"));
  ASSERT_TRUE(again.ok());
  // The resend gets the stored answer byte for byte, and the unmoved sequence on the next line
  // shows that nothing was committed again.
  EXPECT_EQ(again.message.SerializeAsString(), first.message.SerializeAsString());
  EXPECT_EQ(model->repo_seq(), seq);
  EXPECT_EQ(count("x"), 1);
  auto stored = result_of("r1");
  ASSERT_TRUE(stored.ok() && stored.message.has_result());
  EXPECT_EQ(stored.message.result().SerializeAsString(), first.message.result().SerializeAsString());
  // For an id that was never used the reply has no result, which tells a client that its request
  // was not applied.
  EXPECT_FALSE(result_of("never").message.has_result());

  // Applied, but the answer is lost: the stored result tells, and a resend gets it.
  fake->fault("ApplyEdits", {.code = grpc::StatusCode::UNAVAILABLE, .message = "lost", .apply = true});
  // The client sees only UNAVAILABLE, the same code as for a request that never took effect.
  // Asking for the stored result is how it can tell the two apart.
  auto lost = call(create("r3", "y"));
  EXPECT_EQ(lost.call.status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_TRUE(result_of("r3").message.has_result());
  EXPECT_TRUE(call(create("r3", "y")).ok());
  EXPECT_EQ(count("y"), 1);

  // Failed before applying: nothing is recorded and a resend applies it.
  fake->fault("ApplyEdits",
              {.code = grpc::StatusCode::UNAVAILABLE, .message = "down", .trailing = {{"retry-after", "5"}}});
  auto down = call(create("r4", "z"));
  EXPECT_EQ(down.call.status.error_message(), "down");
  // Trailing metadata set on a fault reaches the caller, so a hint such as retry-after can be
  // tested.
  EXPECT_EQ(down.call.metadata("retry-after"), "5");
  EXPECT_FALSE(result_of("r4").message.has_result());
  EXPECT_EQ(count("z"), 0);
  EXPECT_TRUE(call(create("r4", "z")).ok());
  EXPECT_EQ(count("z"), 1);

  v1::CancelUploadRequest cancel;
  *cancel.mutable_upload()->mutable_repository() = repo();
  cancel.mutable_request()->set_retry_scope(retry_scope);
  cancel.mutable_request()->set_request_id("c1");
  // The request names no admission, yet it is accepted and answers with the current sequence,
  // which it leaves as it was.
  auto cancelled = call(cancel);
  ASSERT_TRUE(cancelled.ok());
  EXPECT_EQ(cancelled.message.repo_seq(), model->repo_seq());

  // After expiry both kinds of use are refused: a new change under the scope, and a lookup of the
  // r1 result that was readable before. Without the stored answers a resend could no longer be
  // told from a new request.
  model->expire_scopes();
  for (auto status : {call(create("r5", "w")).call.status, result_of("r1").call.status}) {
    EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_TRUE(status.error_message().starts_with("REQUEST_SCOPE_EXPIRED: ")) << status.error_message();
  }
}

// Each row builds one faulty request and names the status code and the word that must open the
// message, followed by a colon and a space. Clients can act on the word, since several rows share
// one status code.
TEST_F(StatefulTest, RefusedEditsNameTheirCodeWordAndChangeNothing) {
  const std::string root = model->root_node_id();
  const std::string file = *model->node_at("a.txt");
  const std::string dir = *model->node_at("dir");
  using Build = std::function<void(v1::ApplyEditsRequest&)>;
  struct Row {
    const char* name;
    // Runs when its row is reached and not when the table is built, so a row may also change the
    // model just before its own request.
    Build build;
    grpc::StatusCode code;
    const char* word;
  } rows[] = {
      {"existing name",
       [&](auto& r) {
         auto* e = r.add_edits()->mutable_create_file();
         *e->mutable_parent() = node(root);
         // The tree holds a.txt, so names that differ only in case count as the same name.
         e->set_name("A.TXT");
       },
       grpc::StatusCode::ALREADY_EXISTS, "ALREADY_EXISTS"},
      {"missing node", [&](auto& r) { r.add_edits()->mutable_delete_()->set_node_id("0123"); },
       grpc::StatusCode::NOT_FOUND, "NODE_NOT_FOUND"},
      {"folder not empty", [&](auto& r) { r.add_edits()->mutable_delete_()->set_node_id(dir); },
       grpc::StatusCode::FAILED_PRECONDITION, "NOT_EMPTY"},
      {"folder into itself",
       [&](auto& r) {
         auto* e = r.add_edits()->mutable_move();
         *e->mutable_node() = node(dir);
         *e->mutable_to_parent() = node(dir);
         e->set_to_name("d");
       },
       grpc::StatusCode::FAILED_PRECONDITION, "CYCLE"},
      {"write a folder", [&](auto& r) { *r.add_edits()->mutable_write_file()->mutable_node() = node(dir); },
       grpc::StatusCode::FAILED_PRECONDITION, "IS_DIRECTORY"},
      {"create in a file",
       [&](auto& r) {
         auto* e = r.add_edits()->mutable_create_directory();
         *e->mutable_parent() = node(file);
         e->set_name("n");
       },
       grpc::StatusCode::FAILED_PRECONDITION, "NOT_DIRECTORY"},
      {"empty name, after a valid edit",
       [&](auto& r) {
         auto* ok = r.add_edits()->mutable_create_directory();
         *ok->mutable_parent() = node(root);
         // This first edit is valid by itself. It must vanish with the refused second one, which
         // the lookup of "fine" after the loop confirms.
         ok->set_name("fine");
         *r.add_edits()->mutable_create_file()->mutable_parent() = node(root);
       },
       grpc::StatusCode::INVALID_ARGUMENT, "INVALID"},
      {"created index ahead",
       [&](auto& r) { *r.add_edits()->mutable_set_mtime()->mutable_node() = created(3); },
       grpc::StatusCode::INVALID_ARGUMENT, "INVALID"},
      {"stale write that must be conflict free",
       [&](auto& r) {
         // The write gives no observed admission and so counts as stale. The default policy would
         // commit that as a conflict, while this one refuses it.
         r.mutable_context()->set_integration(v1::INTEGRATION_POLICY_REQUIRE_CONFLICT_FREE);
         auto* e = r.add_edits()->mutable_write_file();
         *e->mutable_node() = node(file);
         e->set_inline_content("new");
       },
       grpc::StatusCode::FAILED_PRECONDITION, "CONTENT_CONFLICT"},
      {"over the quota",
       [&](auto& r) {
         // Takes effect from here on, so this row stands last; any row after it would run under
         // the same limit. The write of 100 bytes then goes over the 10 allowed.
         model->set_quota(10);
         auto* e = r.add_edits()->mutable_write_file();
         *e->mutable_node() = node(file);
         e->set_inline_content(std::string(100, 'q'));
       },
       grpc::StatusCode::RESOURCE_EXHAUSTED, "QUOTA_EXHAUSTED"},
  };
  const std::string retry_scope = scope();
  const std::uint64_t seq = model->repo_seq();
  int n = 0;
  for (const Row& row : rows) {
    // Ids q0, q1 and so on keep each row a separate request, never a resend of an earlier row's.
    auto request = edits(retry_scope, "q" + std::to_string(n++));
    row.build(request);
    auto reply = call(request);
    EXPECT_EQ(reply.call.status.error_code(), row.code) << row.name;
    EXPECT_TRUE(reply.call.status.error_message().starts_with(std::string(row.word) + ": "))
        << row.name << ": " << reply.call.status.error_message();
  }
  // One check after all the rows is enough: a single commit in any of them would have moved the
  // sequence.
  EXPECT_EQ(model->repo_seq(), seq);
  EXPECT_FALSE(model->node_at("fine"));
  EXPECT_EQ(model->node_at("a.txt"), file);
}

TEST_F(StatefulTest, AStaleWriteCommitsAsAConflictWithBothSides) {
  const std::string file = *model->node_at("a.txt");
  auto request = edits(scope(), "w1");
  auto* write = request.add_edits()->mutable_write_file();
  *write->mutable_node() = node(file);
  // Not the admission that a.txt has now, so the write is based on content the tree no longer
  // shows.
  write->set_observed_admission_id("an-older-admission");
  write->set_inline_content("new");
  auto applied = call(request);
  ASSERT_TRUE(applied.ok()) << applied.call.status.error_message();
  const auto& result = applied.message.result();
  EXPECT_EQ(result.outcome(), v1::COMMIT_OUTCOME_COMMITTED_WITH_CONFLICT);
  // Conflicted edits are given by their position in the request, and edit 0 is the only one sent.
  EXPECT_EQ(std::vector<std::uint32_t>(result.conflicted_edits().begin(), result.conflicted_edits().end()),
            std::vector<std::uint32_t>{0});
  ASSERT_EQ(result.conflict_ids_size(), 1);

  v1::GetConflictsRequest conflicts;
  *conflicts.mutable_repository() = repo();
  *conflicts.mutable_selector() = at_main();
  conflicts.set_node_id(file);
  auto listed = call(conflicts);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed.message.conflicts_size(), 1);
  const auto& conflict = listed.message.conflicts(0);
  EXPECT_EQ(conflict.conflict_id(), result.conflict_ids(0));
  EXPECT_EQ(conflict.kind(), v1::CONFLICT_KIND_CONTENT);
  ASSERT_EQ(conflict.alternatives_size(), 2);
  // Alternative 0 is the side the tree keeps, the six bytes of "hello\n". Alternative 1 is the
  // incoming write, tied to the revision that this request made.
  EXPECT_EQ(conflict.alternatives(0).node().selection().length(), 6u);
  EXPECT_EQ(conflict.alternatives(1).side(), v1::ALTERNATIVE_SIDE_INCOMING);
  EXPECT_EQ(conflict.alternatives(1).revision_id(), result.revision_id());

  v1::OpenReadRequest open_incoming;
  *open_incoming.mutable_repository() = repo();
  open_incoming.set_node_id(file);
  // The conflict's id and an index into its alternatives select a side that an ordinary open of
  // the node does not return.
  open_incoming.mutable_alternative()->set_conflict_id(conflict.conflict_id());
  open_incoming.mutable_alternative()->set_index(1);
  auto incoming = call(open_incoming);
  ASSERT_TRUE(incoming.ok()) << incoming.call.status.error_message();
  EXPECT_EQ(get(incoming.message.download_url(), 3).body, "new");
  EXPECT_EQ(get(open(file, false).download_url(), 6).body, "hello\n");  // the tree keeps its side

  v1::ListHistoryRequest history;
  *history.mutable_repository() = repo();
  *history.mutable_selector() = at_main();
  history.set_node_id(file);
  auto revisions = call(history);
  ASSERT_TRUE(revisions.ok());
  ASSERT_EQ(revisions.message.revisions_size(), 2);  // the seed and the conflict
  // History runs from the newest revision to the oldest.
  EXPECT_EQ(revisions.message.revisions(0).revision_id(), result.revision_id());
  EXPECT_EQ(revisions.message.revisions(0).conflict_count(), 1u);
  // The root, a.txt, dir, dir/b.bin and link make five; the conflict adds no node to the tree.
  EXPECT_EQ(revisions.message.revisions(0).node_count(), 5u);
}

TEST_F(StatefulTest, WatchSendsHeartbeatsOtherClientsEditsAndResyncsBehindItsLog) {
  const std::uint64_t start = model->repo_seq();
  const std::string before = model->head_revision();
  auto events = watch(0);
  ASSERT_TRUE(events->await_headers(5s));
  v1::WatchRepositoryResponse message;
  ASSERT_EQ(events->read(message, 5s), Stream::Next::Message);
  EXPECT_EQ(message.caught_up_seq(), start);
  EXPECT_EQ(message.events(0).kind(), "RevisionCreated");  // the seed
  // Nothing has changed, so the next message is a heartbeat after about 200 ms: no events, and the
  // same sequence as before.
  ASSERT_EQ(events->read(message, 5s), Stream::Next::Message);
  EXPECT_TRUE(message.events().empty());  // a heartbeat
  EXPECT_EQ(message.caught_up_seq(), start);

  // Changes the model directly, as another client would. The missing folder and the file are made
  // in one commit, so the sequence moves by one.
  ASSERT_TRUE(model->write_path("from/elsewhere.txt", "theirs").ok());
  do ASSERT_EQ(events->read(message, 5s), Stream::Next::Message);
  while (message.events().empty());
  EXPECT_EQ(message.caught_up_seq(), start + 1);
  EXPECT_EQ(message.events(1).kind(), "BranchChanged");
  EXPECT_EQ(message.events(1).revision_id(), model->head_revision());

  v1::DiffRequest diff;
  *diff.mutable_repository() = repo();
  diff.set_from_revision_id(before);
  diff.set_to_revision_id(model->head_revision());
  auto changes = call(diff);
  ASSERT_TRUE(changes.ok());
  ASSERT_EQ(changes.message.changes_size(), 2);  // the folder and the file
  // Both nodes are new between the two revisions, so neither change has an earlier state to show.
  for (const auto& change : changes.message.changes()) EXPECT_FALSE(change.has_before());

  v1::StatRequest ahead;
  *ahead.mutable_repository() = repo();
  // Asks for a view no older than start + 5 while the model stands at start + 1. The service
  // refuses with a code that invites a retry instead of answering from an older view.
  ahead.mutable_selector()->set_min_repo_seq(start + 5);
  ahead.set_node_id(model->root_node_id());
  auto refused = call(ahead);
  EXPECT_EQ(refused.call.status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_NE(refused.call.status.error_message().find("not yet accepted"), std::string::npos);

  model->cut_log();
  // The events after this sequence are gone from the log, so the stream ends with RESYNC_REQUIRED
  // instead of skipping them silently. A watch from the current sequence needs none of them and
  // still opens.
  auto behind = watch(start);
  EXPECT_EQ(behind->read(message, 5s), Stream::Next::End);
  EXPECT_EQ(behind->status().status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_TRUE(behind->status().status.error_message().starts_with("RESYNC_REQUIRED"));
  auto current = watch(model->repo_seq());
  EXPECT_EQ(current->read(message, 5s), Stream::Next::Message);
}

TEST_F(StatefulTest, FaultsDelayStaySilentOrFailTheirCalls) {
  v1::GetRepositoryRequest request;
  *request.mutable_repository() = repo();
  // With times set to 2 the fault meets two calls and is then used up, so the third call succeeds.
  fake->fault("GetRepository", {.code = grpc::StatusCode::UNAVAILABLE,
                                .message = "busy",
                                .trailing = {{"x-kest-error-code", "busy"}},
                                .times = 2});
  for (int i = 0; i < 2; ++i) {
    auto reply = call(request);
    EXPECT_EQ(reply.call.status.error_message(), "busy");
    EXPECT_EQ(reply.call.metadata("x-kest-error-code"), "busy");
  }
  EXPECT_TRUE(call(request).ok());

  fake->fault("GetRepository", {.silence = true});
  auto options = auth();
  // A silenced call never gets an answer, so the short client limit is what ends it. The helper
  // reports that as CANCELLED, and the service is expected to notice the cancel too.
  options.timeout = 300ms;
  auto silent = ksfs_proto::call(*caller, request, options);
  EXPECT_EQ(silent.call.status.error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(fake->wait_for_cancels(1, 5s));

  // A fault can be set on the full method path, without the /api prefix, as well as on the bare
  // method name.
  fake->fault("/kest.ksfs.v1.EventService/WatchRepository", {.silence = true});
  auto unopened = watch(0);
  EXPECT_FALSE(unopened->await_headers(300ms));

  // Delay and failure combine: the call is held for 200 ms and then fails with this text.
  fake->fault("Stat", {.delay = 200ms,
                       .code = grpc::StatusCode::FAILED_PRECONDITION,
                       .message = "EXPIRED: revision r is no longer kept"});
  v1::StatRequest stat;
  *stat.mutable_repository() = repo();
  const auto began = std::chrono::steady_clock::now();
  auto expired = call(stat);
  EXPECT_GE(std::chrono::steady_clock::now() - began, 200ms);
  EXPECT_EQ(expired.call.status.error_message(), "EXPIRED: revision r is no longer kept");
}

// Sets up every kind of unreadable state first and then sends one call for each. The order counts:
// a revision has to be replaced before it can expire, and the lease has to be held before it can
// lapse.
TEST_F(StatefulTest, ReadsTellExpiredViewsLapsedLeasesAndGoneNodesAndContent) {
  const std::string file = *model->node_at("a.txt");
  const std::string seeded = model->head_revision();
  const std::string retry_scope = scope();

  v1::AcquireReadLeaseRequest lease;
  *lease.mutable_repository() = repo();
  lease.set_lease_id("0123456789abcdef0123456789abcdef");
  // 1.8 trillion nanoseconds is 30 minutes, and the reply's expiry must lie exactly that far after
  // the time it was taken.
  lease.set_lifetime_ns(1'800'000'000'000);
  auto held = call(lease);
  ASSERT_TRUE(held.ok()) << held.call.status.error_message();
  EXPECT_EQ(held.message.expires_at_ns() - held.message.held_at_ns(), 1'800'000'000'000);

  // A file whose pending upload is cancelled has no content to read.
  v1::StatRequest stat;
  *stat.mutable_repository() = repo();
  stat.set_node_id(file);
  auto current = call(stat);
  ASSERT_TRUE(current.ok());
  auto request = edits(retry_scope, "e1");
  auto* write = request.add_edits()->mutable_write_file();
  *write->mutable_node() = node(file);
  // Naming the current admission keeps the write from being stale, so it commits cleanly and
  // leaves the file waiting for its upload.
  write->set_observed_admission_id(current.message.entry().selection().admission_id());
  *write->mutable_manifest() = manifest_of("never uploaded");
  auto written = call(request);
  ASSERT_TRUE(written.ok()) << written.call.status.error_message();
  const auto pending = written.message.result().uploads(0);
  v1::CancelUploadRequest cancel;
  *cancel.mutable_upload()->mutable_repository() = repo();
  cancel.mutable_upload()->set_admission_id(pending.admission_id());
  cancel.mutable_upload()->set_session_epoch(pending.session_epoch());
  *cancel.mutable_request() = request.context().request();
  cancel.mutable_request()->set_request_id("c1");
  // The file still exists, but the content it points to will never arrive.
  ASSERT_TRUE(call(cancel).ok());
  auto reuse = edits(retry_scope, "e2");
  auto* again = reuse.add_edits()->mutable_write_file();
  *again->mutable_node() = node(file);
  // The observed admission is the file's present one, so the refusal can only come from reusing
  // the closed upload.
  again->set_observed_admission_id(pending.admission_id());
  again->set_upload_id(pending.admission_id());

  // The pending write has already moved the head, so the seeded revision is an old one and can be
  // dropped.
  model->expire_revisions();
  model->expire_leases();
  v1::StatRequest at_seed;
  *at_seed.mutable_repository() = repo();
  at_seed.mutable_selector()->set_revision_id(seeded);
  at_seed.set_node_id(file);
  v1::StatRequest under_lease;
  *under_lease.mutable_repository() = repo();
  under_lease.mutable_selector()->set_read_lease_id(lease.lease_id());
  under_lease.set_node_id(file);
  v1::StatRequest gone;
  *gone.mutable_repository() = repo();
  gone.set_node_id("ffff");
  v1::OpenReadRequest cancelled;
  *cancelled.mutable_repository() = repo();
  cancelled.set_node_id(file);

  struct Row {
    const char* name;
    ksfs_proto::CallStatus status;
    grpc::StatusCode code;
    const char* text;
    // True compares only the start of the message, false the whole text.
    bool prefix;
  } rows[] = {
      {"expired revision", call(at_seed).call, grpc::StatusCode::FAILED_PRECONDITION, "EXPIRED", true},
      {"lapsed lease", call(under_lease).call, grpc::StatusCode::FAILED_PRECONDITION, "READ_LEASE_EXPIRED",
       true},
      {"renewing a lapsed lease", call(lease).call, grpc::StatusCode::FAILED_PRECONDITION,
       "READ_LEASE_EXPIRED", true},
      {"missing node", call(gone).call, grpc::StatusCode::NOT_FOUND, "not found: node", false},
      {"cancelled content", call(cancelled).call, grpc::StatusCode::NOT_FOUND, "not found: content", false},
      {"closed upload", call(reuse).call, grpc::StatusCode::FAILED_PRECONDITION, "UPLOAD_CLOSED: ", true},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.status.status.error_code(), row.code) << row.name;
    const std::string& message = row.status.status.error_message();
    EXPECT_TRUE(row.prefix ? message.starts_with(row.text) : message == row.text)
        << row.name << ": " << message;
  }
}

TEST_F(StatefulTest, RecoverBringsADeletedFolderBackWithItsContent) {
  const std::string dir = *model->node_at("dir");
  const std::string inner = *model->node_at("dir/b.bin");
  const std::string retry_scope = scope();
  auto request = edits(retry_scope, "d1");
  auto* remove = request.add_edits()->mutable_delete_();
  remove->set_node_id(dir);
  // Needed because the folder still holds b.bin; without it the delete is refused as NOT_EMPTY.
  remove->set_recursive(true);
  auto removed = call(request);
  ASSERT_TRUE(removed.ok()) << removed.call.status.error_message();
  EXPECT_FALSE(model->node_at("dir"));

  v1::RecoverRequest recover;
  *recover.mutable_repository() = repo();
  recover.mutable_request()->set_retry_scope(retry_scope);
  recover.mutable_request()->set_request_id("r1");
  recover.set_branch_id("main");
  // Only the folder is named. Its file comes back with it under the same node id, as the lookup of
  // dir/b.bin below shows.
  recover.add_records()->set_node_id(dir);
  // No node has this id. Its record is answered with its own outcome and does not fail the one
  // beside it.
  recover.add_records()->set_node_id("feed");
  auto recovered = call(recover);
  ASSERT_TRUE(recovered.ok()) << recovered.call.status.error_message();
  ASSERT_EQ(recovered.message.recoveries_size(), 2);
  EXPECT_EQ(recovered.message.recoveries(0).outcome(), v1::Recovery::OUTCOME_RESTORED);
  EXPECT_EQ(recovered.message.recoveries(0).path(), "dir");
  EXPECT_EQ(recovered.message.recoveries(1).outcome(), v1::Recovery::OUTCOME_ENDED);
  EXPECT_EQ(recovered.message.result().outcome(), v1::COMMIT_OUTCOME_COMMITTED);
  EXPECT_EQ(model->node_at("dir/b.bin"), inner);
  EXPECT_EQ(digest_of(get(open(inner, false).download_url(), big_length).body), digest_of(big));

  // Under the old id the service would repeat the first answer. As a new request it finds the
  // folder present and commits nothing.
  recover.mutable_request()->set_request_id("r2");
  auto present = call(recover);
  ASSERT_TRUE(present.ok());
  EXPECT_EQ(present.message.recoveries(0).outcome(), v1::Recovery::OUTCOME_PRESENT);
  EXPECT_EQ(present.message.result().outcome(), v1::COMMIT_OUTCOME_NO_CHANGE);
}

// Five edits that build on each other go out as one request: a later one uses the symlink made by
// the first, and the last moves a file that earlier ones changed. The sequence must move by
// exactly one.
TEST_F(StatefulTest, OneRequestsEditsApplyInOrderAsOneRevision) {
  const std::string root = model->root_node_id();
  const std::string file = *model->node_at("a.txt");
  const std::string dir = *model->node_at("dir");
  const std::string replaced = *model->node_at("dir/b.bin");
  const std::uint64_t seq = model->repo_seq();
  auto request = edits(scope(), "e1");
  auto* link = request.add_edits()->mutable_create_symlink();  // created 0
  *link->mutable_parent() = node(dir);
  link->set_name("to-a");
  link->set_target("../a.txt");
  auto* mode = request.add_edits()->mutable_set_mode();
  *mode->mutable_node() = node(file);
  mode->set_mode(0600);
  // A guard: the edit holds only while the file still has this mode.
  mode->set_expected_mode(0644);
  auto* mtime = request.add_edits()->mutable_set_mtime();
  *mtime->mutable_node() = created(0);
  mtime->set_mtime_ns(1234);
  auto* metadata = request.add_edits()->mutable_set_metadata();
  *metadata->mutable_node() = node(file);
  auto* tag = metadata->add_changes();
  tag->set_key("tag");
  // The spaces are part of the test, as the value is read back in compact form, {"tag":{"a":1}}.
  tag->set_value_json(R"( {"a": 1} )");
  tag->set_expect_absent(true);
  auto* move = request.add_edits()->mutable_move();  // a.txt replaces dir/b.bin
  *move->mutable_node() = node(file);
  // The move states where the file is expected to be, as well as which node it may replace at the
  // target.
  move->set_from_parent_id(root);
  move->set_from_name("a.txt");
  *move->mutable_to_parent() = node(dir);
  move->set_to_name("b.bin");
  move->set_replace_node_id(replaced);
  auto applied = call(request);
  ASSERT_TRUE(applied.ok()) << applied.call.status.error_message();
  EXPECT_EQ(model->repo_seq(), seq + 1);
  EXPECT_EQ(applied.message.result().repo_seq(), seq + 1);
  EXPECT_EQ(applied.message.result().branch_version(), 3u);  // initial, seed, this

  EXPECT_FALSE(model->node_at("a.txt"));
  // The moved file keeps its node id at the new path, while the id of the replaced one stops
  // resolving, as checked further down.
  EXPECT_EQ(model->node_at("dir/b.bin"), file);
  v1::StatRequest stat;
  *stat.mutable_repository() = repo();
  stat.set_node_id(file);
  stat.set_include_metadata(true);
  auto moved = call(stat);
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved.message.entry().mode(), 0600u);
  EXPECT_EQ(moved.message.entry().parent_node_id(), dir);
  EXPECT_EQ(moved.message.entry().metadata_json(), R"({"tag":{"a":1}})");
  stat.set_node_id(applied.message.result().created_node_ids(0));
  auto made = call(stat);
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(made.message.entry().symlink_target(), "../a.txt");
  EXPECT_EQ(made.message.entry().mtime_ns(), 1234);
  stat.set_node_id(replaced);
  EXPECT_EQ(call(stat).call.status.error_message(), "not found: node");

  // The guards now fail: the key is present and the mode changed.
  auto guarded = edits(request.context().request().retry_scope(), "e2");
  *guarded.add_edits()->mutable_set_metadata() = *metadata;
  EXPECT_TRUE(call(guarded).call.status.error_message().starts_with("CONTENT_CONFLICT: "));
  guarded = edits(request.context().request().retry_scope(), "e3");
  *guarded.add_edits()->mutable_set_mode() = *mode;
  EXPECT_TRUE(call(guarded).call.status.error_message().starts_with("CONTENT_CONFLICT: "));
}

// Reads run side by side, and beside edits: each answers a whole view, never one an edit
// is halfway through, and a listing never loses what an earlier one showed.
TEST_F(StatefulTest, ReadsAnswerWholeViewsWhileEditsApply) {
  const std::string root = model->root_node_id();
  const std::string file = *model->node_at("a.txt");
  std::atomic<bool> editing{true};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 6; ++r)
    readers.emplace_back([&] {
      // Each thread needs its own handle, as the fixture's must not be shared between threads.
      CURL* own = curl_easy_init();
      // Starts at the three seeded entries, so even a reader's first listing is checked.
      std::size_t seen = 3;
      while (editing) {
        const auto entries = list(root);
        const auto opened = open(file, true);
        const auto bytes =
            opened.chunk_urls_size() == 1 ? fetch(own, "GET", opened.chunk_urls(0), {}) : Response{};
        if (entries.size() < seen || bytes.body != "hello\n") ++wrong;
        seen = std::max(seen, entries.size());
      }
      curl_easy_cleanup(own);
    });
  const std::string retry_scope = scope();
  for (int i = 0; i < 20; ++i) {
    auto request = edits(retry_scope, "link-" + std::to_string(i));
    auto* link = request.add_edits()->mutable_create_symlink();
    *link->mutable_parent() = node(root);
    link->set_name("l" + std::to_string(i));
    link->set_target("a.txt");
    auto applied = call(request);
    // EXPECT and not ASSERT: returning here would destroy threads that are still running, which
    // ends the whole program.
    EXPECT_TRUE(applied.ok()) << applied.call.status.error_message();
  }
  // Must come before the joins, as the readers loop until they see it.
  editing = false;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(wrong.load(), 0);
  // The three seeded entries and the 20 links.
  EXPECT_EQ(list(root).size(), 23u);
}

// Opens a channel of its own that pings far more often than a default one. A gRPC server that
// objects to so many pings closes the connection, and this service must not.
TEST_F(StatefulTest, IdlePingsKeepTheConnection) {
  grpc::ChannelArguments arguments;
  arguments.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 100);
  arguments.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 1000);
  // Without this, pings are sent only while a call is open, and the idle wait below would test
  // nothing.
  arguments.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // 0 lifts the limit on how many pings may go out with no data sent between them.
  arguments.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  arguments.SetInt(GRPC_ARG_HTTP2_MIN_SENT_PING_INTERVAL_WITHOUT_DATA_MS, 100);
  auto channel = ksfs_proto::make_channel(fake->target(), grpc::InsecureChannelCredentials(), arguments);
  ksfs_proto::Caller pinging(channel, "/api");
  v1::GetRepositoryRequest request;
  *request.mutable_repository() = repo();
  ASSERT_TRUE(ksfs_proto::call(pinging, request, auth()).ok());
  std::this_thread::sleep_for(2500ms);  // pings without a call
  // False means that the query does not start a connection, so a channel that was dropped is not
  // covered up by a reconnect made here.
  EXPECT_EQ(channel->GetState(false), GRPC_CHANNEL_READY);
}

}  // namespace
}  // namespace fake_file_service
