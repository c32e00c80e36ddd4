// Retry scopes, hashing and beginning uploads against the fake-file-service program and
// a real store: rows read back with sqlite3, bodies with protoc, digests with sha256sum,
// and the service's own journal of the requests it answered and applied.
#include <gtest/gtest.h>

#include "writeback/test_support.h"

namespace ksfs_mount::writeback {
namespace {

using namespace testing;
using Code = ::grpc::StatusCode;

constexpr uint64_t kMiB = 1'048'576;
const std::string kProto = std::string(KEST_PROTO_DIR);

// Decodes the hex of a message to protobuf text. Standard error is merged into the result, so a
// decoding failure shows up in the text the assertions print.
std::string decode(const std::string& hex, const std::string& type) {
  return run("echo '" + hex + "' | xxd -r -p | protoc --decode=kest.ksfs.v1." + type + " -I '" + kProto +
             "' kest/ksfs/v1/service.proto 2>&1");
}

// Nanoseconds, the unit of the store's clock: hours(24) is 86'400'000'000'000.
int64_t hours(int64_t h) { return h * 3'600'000'000'000; }

TEST(Scope, AStoredScopeIsReusedWhileItHasMoreThanADayLeft) {
  Bench b;
  ASSERT_NO_FATAL_FAILURE(b.start());
  // Read once for all rows, so by the time `scope` runs, the 24 hour row has at most a day left
  // and must be replaced.
  const int64_t now = b.store().disk().now_ns();
  struct Row {
    int64_t left;
    bool reused;
  };
  for (const Row row : {Row{hours(25), true}, Row{hours(24), false}, Row{hours(23), false}}) {
    // The text "kept" marks the stored scope; any other value returned was newly issued.
    ASSERT_TRUE(b.store().set_scope("ws", "repo", "kept", now + row.left));
    auto scope = b.block(b.writeback->scope("ws", "repo"));
    ASSERT_TRUE(scope) << scope.error().display();
    EXPECT_EQ(*scope == "kept", row.reused) << row.left;
    // Holds for both outcomes: the scope handed out must be the one in the table, so a new one has
    // to be stored as well.
    EXPECT_EQ(b.state("SELECT retry_scope FROM repos WHERE repo_id = 'repo';"), *scope + "\n");
  }
  EXPECT_EQ(b.state("SELECT workspace_id || '/' || repo_id FROM repos WHERE access_refused_ns IS NOT NULL;"), "");

  // A refusal of the account's access is recorded; the status comes back.
  ASSERT_TRUE(b.store().forget_scope("ws", "repo"));
  b.service.control(R"({"fault": {"method": "IssueRetryScope", "code": 7, "message": "no access"}})");
  auto refused = b.block(b.writeback->scope("ws", "repo"));
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().remote());
  EXPECT_EQ(refused.error().remote()->code, Code::PERMISSION_DENIED);
  EXPECT_EQ(b.state("SELECT workspace_id || '/' || repo_id FROM repos WHERE access_refused_ns IS NOT NULL;"), "ws/repo\n");
}

TEST(Scope, AnUnreachableServiceRecordsNothing) {
  Bench b;
  ASSERT_NO_FATAL_FAILURE(b.start(true));
  auto scope = b.block(b.writeback->scope("ws", "repo"));
  ASSERT_FALSE(scope);
  ASSERT_TRUE(scope.error().remote());
  EXPECT_EQ(scope.error().remote()->code, Code::UNAVAILABLE);
  // Unlike the refusal in the test above, an unreachable service says nothing about the account's
  // access, so no refusal time may be written.
  EXPECT_EQ(b.state("SELECT workspace_id || '/' || repo_id FROM repos WHERE access_refused_ns IS NOT NULL;"), "");
  EXPECT_EQ(b.state("SELECT count(*) FROM repos WHERE retry_scope IS NOT NULL;"), "0\n");
}

TEST(Hash, ManifestsOfEachLengthAgreeWithSha256sum) {
  Bench b;
  ASSERT_NO_FATAL_FAILURE(b.start(true));
  // No chunk, one partial chunk, and one full chunk followed by a chunk of a single byte.
  for (const uint64_t length : {uint64_t{0}, uint64_t{1000}, 8 * kMiB + 1}) {
    SCOPED_TRACE(length);
    std::string bytes(length, '\0');
    // The byte depends on its position, so chunks cut at a wrong offset would give other digests.
    for (uint64_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 11);
    const auto file = b.local("f" + std::to_string(length), bytes, "", 0);
    ASSERT_NO_FATAL_FAILURE(b.hashed(file));
    const std::string where = " FROM generations WHERE ino = " + std::to_string(file.ino) +
                              " AND generation = " + std::to_string(file.generation) + ";";
    EXPECT_EQ(b.state("SELECT phase" + where), "hashed\n");
    std::string hex = b.state("SELECT hex(manifest)" + where);
    // Drops the newline sqlite3 prints after the value.
    hex.pop_back();
    const std::string spool = b.store().spool(file.ino, file.generation).string();
    // Protobuf text leaves out a zero total_length, so the empty file's manifest decodes to
    // nothing at all.
    std::string expected = length ? "total_length: " + std::to_string(length) + "\n" : "";
    // Builds the expected text from the spool with outside tools. For 8 MiB + 1 the loop runs at 0
    // with 8388608 bytes and at 8388608 with 1 byte. `tail -c +N` counts from 1, hence `at + 1`,
    // and the first 64 characters of the sha256sum output are the digest.
    for (uint64_t at = 0; at < length; at += 8 * kMiB) {
      const uint64_t size = std::min(length - at, 8 * kMiB);
      const std::string digest =
          run("tail -c +" + std::to_string(at + 1) + " '" + spool + "' | head -c " + std::to_string(size) +
              " | sha256sum").substr(0, 64);
      expected += "chunks {\n  digest: \"" + digest + "\"\n  length: " + std::to_string(size) + "\n}\n";
    }
    EXPECT_EQ(run("echo '" + hex + "' | xxd -r -p | protoc --decode=kest.ksfs.v1.ContentManifest -I '" + kProto +
                  "' kest/ksfs/v1/records.proto 2>&1"),
              expected);
  }
  // Hashing again changes nothing.
  const std::string dump = b.state(".dump");
  const auto again = b.local("again", "again", "", 0);
  ASSERT_NO_FATAL_FAILURE(b.hashed(again));
  const std::string after = b.state(".dump");
  ASSERT_NO_FATAL_FAILURE(b.hashed(again));
  // Comparing whole dumps shows that the second hashing of the same capture changed no row in any
  // table.
  EXPECT_EQ(b.state(".dump"), after);
}

TEST(Hash, ALostOrShortSpoolDropsTheCapture) {
  Bench b;
  ASSERT_NO_FATAL_FAILURE(b.start(true));
  const auto gone = b.local("gone", std::string(5000, 'g'), "", 0);
  const auto cut = b.local("cut", std::string(5000, 'c'), "", 0);
  std::filesystem::remove(b.store().spool(gone.ino, gone.generation));
  // The capture recorded 5000 bytes, so a spool of 100 is present but too short.
  std::filesystem::resize_file(b.store().spool(cut.ino, cut.generation), 100);
  // `hash` only reports the store's error; `lost` turns it into success once the incident is
  // recorded and the capture given up.
  for (const auto& generation : {gone, cut}) {
    auto hashed = b.writeback->hash(generation);
    ASSERT_FALSE(hashed);
    ASSERT_TRUE(hashed.error().store()) << hashed.error().display();
    EXPECT_TRUE(b.writeback->lost(generation, std::move(hashed)));
  }
  // Each drop is an incident of its own kind, and the capture is given up.
  EXPECT_EQ(b.state("SELECT kind, ino, generation FROM incidents ORDER BY id;"),
            "missing_spool|" + std::to_string(gone.ino) + "|" + std::to_string(gone.generation) + "\n" +
                "damaged_spool|" + std::to_string(cut.ino) + "|" + std::to_string(cut.generation) + "\n");
  EXPECT_EQ(b.state("SELECT count(*) FROM generations WHERE phase != 'reclaimable';"), "0\n");
  // Other failures pass through unchanged.
  auto other = b.writeback->lost(gone, fail(Error::unbound(7)));
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().unbound());
  // Still the two incidents from above: an unbound error says nothing about the spool and must not
  // be recorded as a loss.
  EXPECT_EQ(b.state("SELECT count(*) FROM incidents;"), "2\n");
}

TEST(Begin, WhichContentsGoUpAsUploads) {
  Bench b;
  ASSERT_NO_FATAL_FAILURE(b.start(true));
  struct Row {
    uint64_t length;
    bool must;
    bool uploads;
  };
  // 65536 is the longest content that goes inline, so 65537 uploads without a mark. The mark moves
  // 65536 to an upload but has no effect on empty content.
  for (const Row row : {Row{0, false, false}, Row{0, true, false}, Row{1, false, false}, Row{65536, false, false},
                        Row{65536, true, true}, Row{65537, false, true}}) {
    // Rows of equal length share a key and marks are not removed between rows, so the unmarked row
    // of a length must come before the marked one.
    const Key key{9, row.length + 1};
    if (row.must) b.writeback->must_upload.insert(key);
    EXPECT_EQ(b.writeback->uploads(key, row.length), row.uploads) << row.length << " " << row.must;
  }
}

TEST(Begin, AHashedFileBeginsItsUploadOnce) {
  Bench b;
  ASSERT_NO_FATAL_FAILURE(b.start());
  const auto file = b.file("big.bin", std::string(100'000, 'b'));
  // Six bytes, far below the inline limit: begin must leave it hashed and out of the request.
  const auto small = b.file("small.txt", "inline");
  ASSERT_NO_FATAL_FAILURE(b.hashed(file));
  ASSERT_NO_FATAL_FAILURE(b.hashed(small));
  auto step = b.block(b.writeback->begin());
  ASSERT_TRUE(step) << step.error().display();
  EXPECT_EQ(*step, Step::did_something);
  // The four columns are the phase, whether an admission and an epoch are stored, and whether the
  // row is free of a batch.
  EXPECT_EQ(b.state("SELECT phase, admission_id IS NOT NULL, session_epoch IS NOT NULL, batch IS NULL FROM "
                    "generations ORDER BY ino;"),
            "begun|1|1|1\nhashed|0|0|1\n");
  EXPECT_EQ(b.state("SELECT count(*) FROM batches;"), "0\n");
  EXPECT_EQ(b.writeback->begun_links.at({file.ino, file.generation}).parts.size(), 1u);

  const auto requests = b.service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "FileService/BeginUploads");
  const std::string id = requests[0]["request_id"];
  // The request id is 32 lowercase hex digits.
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  const std::string body = decode(requests[0]["body"], "BeginUploadsRequest");
  EXPECT_NE(body.find("workspace_id: \"ws\""), std::string::npos) << body;
  EXPECT_NE(body.find("branch_id: \"main\""), std::string::npos) << body;
  EXPECT_NE(body.find("total_length: 100000"), std::string::npos) << body;
  EXPECT_NE(body.find("direct: true"), std::string::npos) << body;

  // The big file has begun and the small one goes inline, so a second pass finds no candidate and
  // sends nothing.
  step = b.block(b.writeback->begin());
  ASSERT_TRUE(step);
  EXPECT_EQ(*step, Step::did_nothing);
  EXPECT_EQ(b.service.requests().size(), 1u);
}

TEST(Begin, AFrozenBatchOutlivesALostAnswerAndARestart) {
  Bench b;
  ASSERT_NO_FATAL_FAILURE(b.start());
  const auto file = b.file("a.bin", std::string(70'000, 'a'));
  ASSERT_NO_FATAL_FAILURE(b.hashed(file));
  // Applied, but the answer is lost.
  b.service.control(R"({"fault": {"method": "BeginUploads", "code": 14, "message": "gone", "apply": true}})");
  auto step = b.block(b.writeback->begin());
  ASSERT_FALSE(step);
  ASSERT_TRUE(step.error().remote());
  EXPECT_EQ(step.error().remote()->code, Code::UNAVAILABLE);
  // The service did the work, but the client cannot know that, so the row stays in its batch.
  EXPECT_EQ(b.state("SELECT phase, batch IS NOT NULL FROM generations;"), "beginning|1\n");
  // The frozen body names the node and the manifest, and no identity.
  std::string hex = b.state("SELECT hex(body) FROM batches;");
  hex.pop_back();
  const std::string body = decode(hex, "BeginUploadsRequest");
  const std::string node = b.state("SELECT node_id FROM items WHERE ino = " + std::to_string(file.ino) + ";");
  EXPECT_NE(body.find("node_ids: \"" + node.substr(0, node.size() - 1) + "\""), std::string::npos) << body;
  EXPECT_NE(body.find("total_length: 70000"), std::string::npos) << body;
  // The identity lives in the batch's own columns and is added only when sending.
  EXPECT_EQ(body.find("request {"), std::string::npos) << body;
  const std::string frozen = b.state("SELECT scope || '|' || request_id FROM batches;");

  // After the restart only what the store holds can lead to a resend under the same identity.
  ASSERT_NO_FATAL_FAILURE(b.reopen());
  step = b.block(b.writeback->begin());
  ASSERT_TRUE(step) << step.error().display();
  EXPECT_EQ(b.state("SELECT phase FROM generations;"), "begun\n");
  const auto requests = b.service.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests)
    EXPECT_EQ(std::string(request["retry_scope"]) + "|" + std::string(request["request_id"]) + "\n", frozen);
  // The same scope, id and body let the service recognise the repeat: two requests arrive and one
  // is applied.
  EXPECT_EQ(requests[0]["body"], requests[1]["body"]);
  EXPECT_EQ(b.service.applied().size(), 1u);
}

TEST(Begin, ABatchWhoseBodyDoesNotDecodeStaysFrozen) {
  Bench b;
  ASSERT_NO_FATAL_FAILURE(b.start());
  const auto file = b.file("a.bin", std::string(70'000, 'a'));
  ASSERT_NO_FATAL_FAILURE(b.hashed(file));
  // Fails the call without applying it, just to leave a frozen batch behind.
  b.service.control(R"({"fault": {"method": "BeginUploads", "code": 14, "message": "gone"}})");
  ASSERT_FALSE(b.block(b.writeback->begin()));
  {
    // Two ff bytes are an unfinished varint, so they cannot parse as a message. The store's lock
    // is dropped at the end of the block, before begin needs the store.
    auto locked = b.store().lock();
    ASSERT_TRUE(locked->state.exec("UPDATE batches SET body = x'ffff'"));
  }
  auto step = b.block(b.writeback->begin());
  ASSERT_FALSE(step);
  ASSERT_TRUE(step.error().remote());
  // The status is made locally before any call. begin remembers it like a refusal, finds no new
  // file to send, and returns it.
  EXPECT_EQ(step.error().remote()->code, Code::INTERNAL);
  EXPECT_TRUE(step.error().remote()->message.starts_with("stored request: ")) << step.error().display();
  EXPECT_EQ(b.state("SELECT phase FROM generations; SELECT hex(body) FROM batches;"), "beginning\nFFFF\n");
}

TEST(Begin, ManyFilesGoInRequestsOf128) {
  Bench b;
  ASSERT_NO_FATAL_FAILURE(b.start());
  for (int i = 0; i < 130; ++i) {
    // One byte above the inline limit, so each file needs an upload.
    const auto file = b.file("f" + std::to_string(i), std::string(65'537, 'x'));
    ASSERT_NO_FATAL_FAILURE(b.hashed(file));
  }
  // Each pass ends after its first successful send: the first takes 128 files and leaves 2, the
  // second takes the rest.
  for (const char* expected : {"128|2\n", "130|0\n"}) {
    auto step = b.block(b.writeback->begin());
    ASSERT_TRUE(step) << step.error().display();
    EXPECT_EQ(b.state("SELECT sum(phase = 'begun'), sum(phase = 'hashed') FROM generations;"), expected);
  }
  EXPECT_EQ(b.service.requests().size(), 2u);
}

TEST(Begin, AQuotaRefusalSendsEachAloneAndStarvesUntilTheAllowanceChanges) {
  Bench b;
  ASSERT_NO_FATAL_FAILURE(b.start());
  std::vector<store::Captured> files;
  for (int i = 0; i < 3; ++i) {
    files.push_back(b.file("q" + std::to_string(i), std::string(100'000, 'q')));
    ASSERT_NO_FATAL_FAILURE(b.hashed(files.back()));
  }
  b.service.control(R"({"quota": 50000})");
  // The batch of three is refused: each goes alone from now on.
  auto step = b.block(b.writeback->begin());
  // The refusal of a batch counts as progress, because splitting it changes what the next pass
  // sends.
  ASSERT_TRUE(step) << step.error().display();
  EXPECT_EQ(b.writeback->solo.size(), 3u);
  // Each alone is refused too, and starves.
  step = b.block(b.writeback->begin());
  ASSERT_FALSE(step);
  ASSERT_TRUE(step.error().remote());
  EXPECT_TRUE(quota_refused(*step.error().remote()));
  EXPECT_EQ(b.writeback->starved.size(), 3u);
  EXPECT_EQ(b.writeback->starve_count.load(), 3u);
  EXPECT_EQ(b.writeback->shortfalls.at("repo").available, std::optional<uint64_t>(50'000 - 9));
  const auto hold = b.store().quota_hold();
  ASSERT_TRUE(hold);
  EXPECT_TRUE(hold->detail.starts_with("QUOTA_EXHAUSTED: needed=100000 available=49991"));
  EXPECT_EQ(b.state("SELECT phase FROM generations;"), "hashed\nhashed\nhashed\n");
  // Nothing goes before the probe is due.
  step = b.block(b.writeback->begin());
  ASSERT_TRUE(step);
  EXPECT_EQ(*step, Step::did_nothing);
  // One request for the batch of three and three for the single files; the pass that found them
  // all starving added none.
  EXPECT_EQ(b.service.requests().size(), 4u);

  // Room again: after the allowance changes, one probe per pass, the oldest first.
  b.service.control(R"({"quota": null})");
  // Reports the changed allowance to the write-back; without it the starved files would stay held,
  // as in the pass before.
  EXPECT_EQ(b.writeback->allowed(), 50ms);
  for (size_t begun = 1; begun <= 3; ++begun) {
    step = b.block(b.writeback->begin());
    ASSERT_TRUE(step) << step.error().display();
    EXPECT_EQ(b.state("SELECT count(*) FROM generations WHERE phase = 'begun';"), std::to_string(begun) + "\n");
    // The hold outlasts the first two successes and goes with the third, when no file is starving
    // any more, both as the store reports it and in its table.
    EXPECT_EQ(b.store().quota_hold().has_value(), begun < 3);
    EXPECT_EQ(b.state("SELECT count(*) FROM quota_hold;"), begun < 3 ? "1\n" : "0\n");
  }
  EXPECT_EQ(b.state("SELECT ino FROM generations WHERE phase = 'begun' ORDER BY seq LIMIT 1;"),
            std::to_string(files[0].ino) + "\n");
  // The last pass did its housekeeping before sending, while its file was still a candidate, so
  // the entry was removed by the successful begin itself.
  EXPECT_TRUE(b.writeback->starved.empty());
}

}  // namespace
}  // namespace ksfs_mount::writeback
