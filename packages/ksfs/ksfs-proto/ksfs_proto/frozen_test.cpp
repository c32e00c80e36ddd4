// Frozen request bodies: built, frozen, thawed and frozen again to the same bytes;
// unknown fields are dropped and damaged bodies refused.
#include <gtest/gtest.h>

#include "ksfs_proto/frozen.h"
#include "ksfs_proto/protoc_check.h"
#include "ksfs_proto/v1.h"

namespace ksfs_proto {
namespace {

using testing::bytes_of;
using testing::hex_of;

// Builds a request with nested messages, several kinds of edit and fields explicitly set to their
// defaults. The tests pick edits by index, so the order of the add_edits() calls matters.
v1::ApplyEditsRequest sample_edits() {
  v1::ApplyEditsRequest request;
  auto* context = request.mutable_context();
  context->mutable_repository()->set_workspace_id("w");
  context->mutable_repository()->set_repo_id("r");
  context->set_branch_id("main");
  context->set_observed_branch_version(7);
  context->mutable_request()->set_retry_scope("scope");
  context->mutable_request()->set_request_id("req-1");
  context->set_integration(v1::INTEGRATION_POLICY_INTEGRATE);
  auto* create = request.add_edits()->mutable_create_file();
  create->mutable_parent()->set_node_id("root");
  create->set_name("a.txt");
  // Zero on purpose: the field has presence, so it must be written as 1800 and still be set after
  // thawing.
  create->set_mode(0);
  auto* write = request.add_edits()->mutable_write_file();
  // Also a default that must survive: choosing this oneof member with 0 is encoded, as 1000, and
  // differs from a node with nothing chosen.
  write->mutable_node()->set_created_index(0);
  write->mutable_manifest()->set_total_length(3);
  auto* chunk = write->mutable_manifest()->add_chunks();
  chunk->set_digest(std::string(64, 'a'));
  chunk->set_length(3);
  auto* change = request.add_edits()->mutable_set_metadata()->add_changes();
  change->set_key("k");
  change->set_value_json("1");
  change->set_expect_absent(false);
  return request;
}

// Covers repeated fields whose elements are empty. They still hold a place in the list, so
// dropping one would shift those after it.
v1::BeginUploadsRequest sample_uploads() {
  v1::BeginUploadsRequest request;
  request.mutable_repository()->set_repo_id("r");
  request.mutable_request()->set_retry_scope("scope");
  request.mutable_request()->set_request_id("req-2");
  request.set_branch_id("main");
  // An empty manifest ahead of a filled one; the list must still have two elements after thawing.
  request.add_manifests();
  auto* manifest = request.add_manifests();
  manifest->set_total_length(9);
  manifest->add_chunks()->set_length(9);
  request.add_node_ids("");
  request.add_node_ids("n2");
  return request;
}

TEST(ProtoFrozen, BodiesThawAndFreezeToThemselves) {
  const auto edits = freeze(sample_edits());
  auto thawed_edits = thaw<v1::ApplyEditsRequest>(edits);
  ASSERT_TRUE(thawed_edits) << thawed_edits.error().chain();
  EXPECT_EQ(freeze(*thawed_edits), edits);
  // Stronger than the line before: encode() doesn't strip unknown fields, so equality shows that
  // the thawed message carries none.
  EXPECT_EQ(encode(*thawed_edits), edits);
  EXPECT_TRUE(thawed_edits->edits(0).create_file().has_mode());
  EXPECT_EQ(thawed_edits->edits(2).set_metadata().changes(0).expected_case(), v1::MetadataChange::kExpectAbsent);

  const auto uploads = freeze(sample_uploads());
  auto thawed_uploads = thaw<v1::BeginUploadsRequest>(uploads);
  ASSERT_TRUE(thawed_uploads) << thawed_uploads.error().chain();
  EXPECT_EQ(freeze(*thawed_uploads), uploads);
  EXPECT_EQ(thawed_uploads->manifests_size(), 2);
  // The empty id is written as key and zero length, so "n2" keeps index 1.
  EXPECT_EQ(thawed_uploads->node_ids(0), "");
}

TEST(ProtoFrozen, BodyIsWhatProtocEncodes) {
  // The body is the bare message encoding: protoc reads it back and writes it again
  // to the same bytes.
  const auto body = freeze(sample_edits());
  // Goes through text, so protoc has to understand each field rather than hand the bytes back.
  const std::string text = testing::protoc_decode("kest.ksfs.v1.ApplyEditsRequest", body);
  EXPECT_EQ(hex_of(testing::protoc_encode("kest.ksfs.v1.ApplyEditsRequest", text)), hex_of(body));
}

TEST(ProtoFrozen, UnknownFieldsAreDropped) {
  auto body = freeze(sample_uploads());
  auto with_unknown = body;
  // f207 is the varint 1010, or 126 * 8 + 2: field 126, length-delimited, holding two bytes. a806
  // is 808, or 101 * 8 + 0: field 101, a varint of 1.
  for (auto byte : bytes_of("f207026869" "a80601")) with_unknown.push_back(byte);  // fields 126 and 101
  auto thawed = thaw<v1::BeginUploadsRequest>(with_unknown);
  ASSERT_TRUE(thawed) << thawed.error().chain();
  EXPECT_EQ(encode(*thawed), body);

  // A message that picked up unknown fields elsewhere freezes without them.
  auto decoded = decode<v1::BeginUploadsRequest>(with_unknown);
  ASSERT_TRUE(decoded);
  // decode() keeps the unknown fields and encode() writes them out again; only freeze() brings
  // back the original body.
  EXPECT_NE(encode(*decoded), body);
  EXPECT_EQ(freeze(*decoded), body);
}

TEST(ProtoFrozen, DamagedBodiesAreRefused) {
  const auto body = freeze(sample_edits());
  // Each cut has to land inside a field. One that fell exactly between two top-level fields would
  // leave a shorter but valid body, so keep this in mind when changing the sample. A cut at 1
  // leaves no more than a key without its length.
  for (std::size_t cut : {body.size() - 1, body.size() / 2, std::size_t{1}}) {
    std::vector<std::uint8_t> short_body(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(cut));
    auto thawed = thaw<v1::ApplyEditsRequest>(short_body);
    EXPECT_FALSE(thawed) << "cut at " << cut;
    if (!thawed) {
      EXPECT_NE(thawed.error().chain().find("ApplyEditsRequest"), std::string::npos);
    }
  }
  // 2203 opens a manifest of 3 bytes, 1201 a chunk of 1 byte, and that byte is the key 0a with no
  // length after it. The fault lies two messages down, yet the error must still name the outer
  // field.
  auto bad = thaw<v1::BeginUploadsRequest>(bytes_of("2203" "1201" "0a"));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().chain().find("BeginUploadsRequest.manifests"), std::string::npos) << bad.error().chain();
}

// A request with nothing set freezes to zero bytes, and zero bytes thaw without error. An empty
// stored body is therefore not a sign of damage by itself.
TEST(ProtoFrozen, EmptyRequestIsEmptyBody) {
  EXPECT_TRUE(freeze(v1::ApplyEditsRequest()).empty());
  auto thawed = thaw<v1::ApplyEditsRequest>({});
  ASSERT_TRUE(thawed);
  EXPECT_FALSE(thawed->has_context());
}

}  // namespace
}  // namespace ksfs_proto
