// Storing the parts of begun uploads against the fake-file-service program: the bytes
// that reach storage (sha256sum of the spool's pieces), the requests the service saw,
// a lost spool and a closed upload.
#include <gtest/gtest.h>

#include "writeback/test_support.h"

namespace ksfs_mount::writeback {
namespace {

using namespace testing;

constexpr uint64_t kMiB = 1'048'576;

// The cast keeps bits 9 to 16 of the product, so a byte depends only on its index: the same length
// always gives the same contents, and the pattern repeats every 131072 bytes.
std::string content(uint64_t length) {
  std::string bytes(length, '\0');
  for (uint64_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 9);
  return bytes;
}

struct Uploads : ::testing::Test {
  // A fatal assertion inside `start` would only leave `start`. The wrapper makes it fatal here
  // too, and gtest then skips the test body.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(b.start(false, true)); }

  // A file of the service with a new capture of `length` bytes, begun.
  store::GenerationRow begun(const std::string& name, uint64_t length) {
    const auto file = b.file(name, content(length));
    b.hashed(file);
    // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
    auto step = b.block(b.writeback->begin());
    EXPECT_TRUE(step) << step.error().display();
    // Read back from the store so that the row carries what the begin recorded: phase, admission
    // id, session epoch and scope.
    return row(file);
  }
  // Returns a copy of the row as it stands now. Tests call it again after each step, since a copy
  // taken earlier keeps its old phase.
  store::GenerationRow row(const store::Captured& file) {
    auto rows = b.store().outstanding();
    EXPECT_TRUE(rows);
    for (const auto& o : *rows)
      if (o.generation.ino == file.ino && o.generation.generation == file.generation) return o.generation;
    // Not fatal: the caller goes on with an empty row, so later expectations may fail as well.
    ADD_FAILURE() << "no row";
    return {};
  }
  store::GenerationRow row(const store::GenerationRow& g) { return row(store::Captured{g.ino, g.generation, g.length}); }
  Result<void> advance(const store::GenerationRow& g) { return b.block(b.writeback->advance(g)); }
  // One "method request_id" entry for each request the service logged. Part PUTs are not among
  // them; those are read from puts.jsonl.
  std::vector<std::string> methods() {
    std::vector<std::string> out;
    for (const auto& r : b.service.requests()) out.push_back(std::string(r["method"]) + " " + std::string(r["request_id"]));
    return out;
  }
  Bench b;
};

TEST_F(Uploads, EveryPartReachesStorageWithItsDigest) {
  // 20971521 bytes make three parts: two of 8388608 and a last one of 4194305, so a short final
  // part with an odd length is covered.
  const auto g = begun("big.bin", 20 * kMiB + 1);
  ASSERT_EQ(g.phase, store::Phase::begun);
  auto done = advance(g);
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(row(g).phase, store::Phase::stored);
  EXPECT_EQ(b.state("SELECT group_concat(idx) FROM (SELECT idx FROM parts ORDER BY idx);"), "0,1,2\n");

  const std::string spool = b.store().spool(g.ino, g.generation).string();
  std::map<uint64_t, std::string> puts;
  // Keyed by index, so the order in which parts arrive does not matter. A repeated index would
  // overwrite its entry, so the size below counts distinct parts.
  for (const auto& put : json_lines(b.service.dir / "puts.jsonl")) {
    EXPECT_EQ(put["admission_id"], g.admission_id->str());
    puts[put["index"]] = std::string(put["sha256"]) + " " + std::to_string(uint64_t(put["length"]));
  }
  ASSERT_EQ(puts.size(), 3u);
  for (uint64_t i = 0; i < 3; ++i) {
    // For i = 2 this is min(20971521 - 16777216, 8388608) = 4194305.
    const uint64_t size = std::min(g.length - i * 8 * kMiB, 8 * kMiB);
    // `tail -c +N` counts from one, so part 1 starts at byte 8388609. The cut to 64 characters
    // keeps the hexadecimal digest and drops the file name column of sha256sum.
    const std::string digest = run("tail -c +" + std::to_string(i * 8 * kMiB + 1) + " '" + spool + "' | head -c " +
                                   std::to_string(size) + " | sha256sum").substr(0, 64);
    EXPECT_EQ(puts[i], digest + " " + std::to_string(size)) << i;
  }
  // The links came with the begin: no PrepareParts.
  ASSERT_EQ(methods().size(), 1u);
  EXPECT_TRUE(methods()[0].starts_with("FileService/BeginUploads "));
  EXPECT_FALSE(b.writeback->slots->busy());
  EXPECT_EQ(b.writeback->progressed.count({g.ino, g.generation}), 1u);
  // A stored generation is left as it is.
  ASSERT_TRUE(advance(row(g)));
  EXPECT_EQ(methods().size(), 1u);
}

// Links from a begin are held only in memory (`begun_links`), so after the reopen they have to be
// asked for again before the two parts can go.
TEST_F(Uploads, AfterARestartLinksArePreparedUnderTheBatchName) {
  const auto g = begun("a.bin", 9 * kMiB);
  ASSERT_NO_FATAL_FAILURE(b.reopen());
  ASSERT_TRUE(advance(row(g)));
  EXPECT_EQ(row(g).phase, store::Phase::stored);
  const std::string prep = "FileService/PrepareParts prep-" + std::to_string(g.ino) + "." +
                           std::to_string(g.generation) + "-0";
  EXPECT_EQ(methods().back(), prep);
  EXPECT_EQ(json_lines(b.service.dir / "puts.jsonl").size(), 2u);
}

TEST_F(Uploads, APartAlreadyRecordedIsNotSentAgain) {
  const auto g = begun("a.bin", 9 * kMiB);
  // Marks part 0 as stored without sending it. Only part 1, the last 1 MiB, may then reach
  // storage, and the generation still ends as stored.
  ASSERT_TRUE(b.store().part_stored(g.ino, g.generation, 0));
  ASSERT_TRUE(advance(g));
  const auto puts = json_lines(b.service.dir / "puts.jsonl");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0]["index"], 1);
  EXPECT_EQ(row(g).phase, store::Phase::stored);
}

TEST_F(Uploads, ALostSpoolCancelsTheUploadAndDropsTheCapture) {
  const auto g = begun("a.bin", 100'000);
  // Removed after the begin, so the service already holds an open upload that has to be cancelled.
  std::filesystem::remove(b.store().spool(g.ino, g.generation));
  ASSERT_TRUE(advance(g));
  EXPECT_EQ(methods().back(), "FileService/CancelUpload cancel-" + g.admission_id->str());
  EXPECT_EQ(b.state("SELECT kind, ino, generation FROM incidents;"),
            "missing_spool|" + std::to_string(g.ino) + "|" + std::to_string(g.generation) + "\n");
  EXPECT_EQ(b.state("SELECT count(*) FROM generations WHERE ino = " + std::to_string(g.ino) + " AND phase != 'reclaimable';"),
            "0\n");
  EXPECT_TRUE(b.writeback->begun_links.empty());
  EXPECT_TRUE(json_lines(b.service.dir / "puts.jsonl").empty());
}

TEST_F(Uploads, AClosedUploadBeginsAgain) {
  const auto g = begun("a.bin", 100'000);
  // Another hand closes the session on the service.
  v1::CancelUploadRequest cancel;
  cancel.mutable_upload()->mutable_repository()->set_workspace_id("ws");
  cancel.mutable_upload()->mutable_repository()->set_repo_id("repo");
  cancel.mutable_upload()->set_admission_id(g.admission_id->str());
  cancel.mutable_upload()->set_session_epoch(*g.session_epoch);
  cancel.mutable_request()->set_retry_scope(g.scope->str());
  cancel.mutable_request()->set_request_id("other");
  ASSERT_TRUE(b.block(b.remote->cancel_upload(cancel)));
  // The closed session is not an error for the caller: the generation goes back to hashed without
  // admission or scope, and its part rows go, so a later begin can open a new upload.
  auto done = advance(g);
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(b.state("SELECT phase, admission_id IS NULL, scope IS NULL FROM generations;"), "hashed|1|1\n");
  EXPECT_EQ(b.state("SELECT count(*) FROM parts;"), "0\n");
}


// A part PUT refused by storage: retried when the refusal may pass, ended at once when
// it cannot; nothing of a refused PUT is stored.
struct Refusal {
  int status;
  std::string code;
  // How many PUTs are refused before storage accepts them again.
  size_t times;
  bool stored;
  size_t puts;  // PUTs storage saw
};

// `WithParamInterface` adds just the parameter, since `Uploads` already brings the
// `::testing::Test` base.
struct RefusedParts : Uploads, ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusedParts, FollowTheRetryRules) {
  const Refusal& r = GetParam();
  ASSERT_TRUE(b.service
                  .control(R"({"put_fault": {"status": )" + std::to_string(r.status) + R"(, "code": ")" + r.code +
                           R"(", "message": "refused here", "times": )" + std::to_string(r.times) + "}}")
                  .value("ok", false));
  // Over the 65536 bytes that travel inline and under one part's 8388608, so there is exactly one
  // part and every PUT counted below is an attempt at it.
  const auto g = begun("a.bin", 100'000);
  auto done = advance(g);
  // This count includes refused PUTs, while puts.jsonl lists just the stored ones.
  const auto puts = b.service.control(R"({"byte_requests": true})")["puts"];
  EXPECT_EQ(puts.size(), r.puts) << puts.dump();
  const auto requests = b.service.requests();
  const bool gateway = std::any_of(requests.begin(), requests.end(), [](const auto& line) {
    return line["method"] == "FileService/PrepareParts" && std::string(line["request_id"]).ends_with("-gateway-0");
  });
  // Both 403 cases must ask for gateway links, whether or not the second PUT succeeds; the other
  // statuses must never do so.
  EXPECT_EQ(gateway, r.status == 403);
  if (r.stored) {
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(row(g).phase, store::Phase::stored);
    EXPECT_EQ(json_lines(b.service.dir / "puts.jsonl").size(), 1u);
  } else {
    ASSERT_FALSE(done);
    const Status* status = done.error().remote();
    // Null would mean the failure did not come from a remote status, so the test stops before
    // reading the message.
    ASSERT_NE(status, nullptr) << done.error().display();
    EXPECT_EQ(status->message, "refused here");
    // The failed part leaves the upload begun.
    EXPECT_EQ(row(g).phase, store::Phase::begun);
    EXPECT_EQ(b.state("SELECT count(*) FROM parts;"), "0\n");
    EXPECT_TRUE(json_lines(b.service.dir / "puts.jsonl").empty());
  }
  // A retry's note lives only while it waits.
  std::lock_guard lock(b.writeback->notes_mutex);
  EXPECT_TRUE(b.writeback->retry_notes.empty());
}

// With 503 twice, two PUTs are refused and the third is stored, hence 3. A 400 ends after its
// single PUT. Test names join code and times, so each pair must be unique.
INSTANTIATE_TEST_SUITE_P(Statuses, RefusedParts,
                         ::testing::Values(Refusal{503, "unavailable", 2, true, 3}, Refusal{500, "internal", 1, true, 2},
                                           Refusal{504, "deadline_exceeded", 1, true, 2},
                                           // A direct link refused once goes through the gateway;
                                           // refused there too, the part fails.
                                           Refusal{403, "permission_denied", 1, true, 2},
                                           Refusal{403, "permission_denied", 2, false, 2},
                                           Refusal{400, "invalid_argument", 1, false, 1}),
                         [](const auto& info) { return info.param.code + "_" + std::to_string(info.param.times); });

}  // namespace
}  // namespace ksfs_mount::writeback
