// Wire bytes of the file protocol, checked against protoc on the project's .proto files,
// and the decoding rules the engine relies on.
#include <gtest/gtest.h>

#include <string>

#include "ksfs_proto/frozen.h"
#include "ksfs_proto/protoc_check.h"
#include "ksfs_proto/v1.h"

namespace ksfs_proto {
namespace {

using testing::bytes_of;
using testing::from_text;
using testing::hex_of;
using testing::make;
using testing::protoc_encode;

// The hex of a digest of 64 'd' characters.
const std::string digest_hex = [] {
  // 'd' is byte 0x64, so 64 of them give 128 hex digits, the same length as the run of '_' that
  // stands for them in the table.
  std::string hex;
  for (int i = 0; i < 64; ++i) hex += "64";
  return hex;
}();

// One row of the encoding table. The type is a full protobuf name because the message is built at
// run time, not from a C++ type.
struct EncodeCase {
  const char* type;
  // Protobuf text format. A field written with its default value still counts as set where the
  // field has presence, which is what rows such as "mode: 0" test.
  std::string text;
  // Expected bytes in hex. "0a036162631005" reads as key 0a (field 1, length-delimited), length 3,
  // "abc", then key 10 (field 2, varint) and 5. A run of 128 '_' stands for the long digest.
  std::string hex;
};

// Each case: the message in text format and its exact encoding. protoc must agree.
const EncodeCase encode_cases[] = {
    {"kest.ksfs.v1.ChunkRef", R"(digest: "abc" length: 5)", "0a036162631005"},
    {"kest.ksfs.v1.ChunkRef", "", ""},
    {"kest.ksfs.v1.NodeRef", "created_index: 0", "1000"},
    {"kest.ksfs.v1.NodeRef", R"(node_id: "")", "0a00"},
    {"kest.ksfs.v1.NodeRef", "", ""},
    {"kest.ksfs.v1.CreateFile", "mode: 0", "1800"},
    {"kest.ksfs.v1.SetMode", "expected_mode: 0", "1800"},
    {"kest.ksfs.v1.MetadataChange", "expect_absent: false", "1800"},
    {"kest.ksfs.v1.ContentManifest", "", ""},
    {"kest.ksfs.v1.ContentManifest", "total_length: 3 chunks { digest: \"" + std::string(64, 'd') + "\" length: 3 }",
     "0803" "1244" "0a40" + std::string(128, '_') + "1003"},
    {"kest.ksfs.v1.ContentManifest", "chunks {}", "1200"},
    {"kest.ksfs.v1.GetRepositoryRequest", "", ""},
    {"kest.ksfs.v1.GetRepositoryRequest", "repository {}", "0a00"},
    {"kest.ksfs.v1.ReadSelector", R"(branch_id: "")", "0a00"},
    {"kest.ksfs.v1.ReadSelector", R"(min_repo_seq: 7 read_lease_id: "l" revision_id: "r")", "120172180722016c"},
    {"kest.ksfs.v1.StatRequest", "selector {}", "1200"},
    {"kest.ksfs.v1.StatRequest", R"(node_id: "n" include_metadata: false)", "1a016e"},
    {"kest.ksfs.v1.StatRequest", R"(include_metadata: true)", "2001"},
    {"kest.ksfs.v1.OpenReadRequest", "range {}", "3a00"},
    {"kest.ksfs.v1.OpenReadRequest", "range { offset: 0 length: 0 }", "3a00"},
    {"kest.ksfs.v1.PreparePartsRequest", "part_indexes: [1, 300]", "1a0301ac02"},
    {"kest.ksfs.v1.PreparePartsRequest", "stored: [2]", "2a0102"},
    {"kest.ksfs.v1.BeginUploadsRequest", R"(node_ids: "")", "3200"},
    {"kest.ksfs.v1.ListDirectoryRequest",
     R"(repository {} selector {} directory_node_id: "d" page_size: 1 page_token: "t" include_metadata: true)",
     "0a0012001a016420012a01743001"},
    {"kest.ksfs.v1.AcquireReadLeaseRequest", "lifetime_ns: -1", "18ffffffffffffffffff01"},
    {"kest.ksfs.v1.Edit", R"(move { to_name: "b" })", "2a032a0162"},
};

// Checks each row twice from the same text: once through encode() and once through protoc. A wrong
// table entry therefore can't pass merely because encode() shares the mistake.
TEST(ProtoEncoding, MatchesTheTableAndProtoc) {
  for (const EncodeCase& row : encode_cases) {
    std::string expected = row.hex;
    // Swaps each run of 128 '_' for the digest's hex. The replacement holds no '_', so the search
    // moves on and the loop ends; rows without a placeholder are left as they are. In the manifest
    // row the chunk's length byte 44 is 68: two bytes of key and length, 64 of digest, two for the
    // length field.
    for (std::size_t at; (at = expected.find('_')) != std::string::npos;) expected.replace(at, 128, digest_hex);
    auto message = from_text(row.type, row.text);
    const auto bytes = encode(*message);
    EXPECT_EQ(hex_of(bytes), expected) << row.type << " { " << row.text << " }";
    EXPECT_EQ(hex_of(protoc_encode(row.type, row.text)), expected) << "protoc: " << row.type << " { " << row.text << " }";
    // encode() sizes its buffer from ByteSizeLong(), so the two must agree for there to be no
    // slack at the end.
    EXPECT_EQ(bytes.size(), message->ByteSizeLong());
  }
}

// One row of the decoding table: either `equal` is compared or `error` is expected, never both.
struct DecodeCase {
  const char* type;
  std::string hex;    // bytes on the wire
  std::string equal;  // text of the value they decode to; ignored when `error` is set
  // Empty means the decode must succeed. Otherwise it is matched as a part of the error chain, so
  // a row may give just the leading words of the reason.
  std::string error;  // words the decode error must hold
};

// Adjacent literals split the bytes into fields for reading and join into one string. In "0a016e"
// "1003" the first part sets node_id to "n" and the second sets created_index to 3; both belong to
// one oneof, so only created_index remains.
const DecodeCase decode_cases[] = {
    // Unknown fields are skipped, whatever their wire type.
    {"kest.ksfs.v1.Repository", "12016e" "5001", R"(name: "n")", ""},
    {"kest.ksfs.v1.ListHistoryResponse", "120174" "1801", R"(next_page_token: "t")", ""},
    {"kest.ksfs.v1.ListHistoryResponse", "120174" "1a03616263", R"(next_page_token: "t")", ""},
    {"kest.ksfs.v1.ListHistoryResponse", "120174" "1d01020304", R"(next_page_token: "t")", ""},
    {"kest.ksfs.v1.ListHistoryResponse", "120174" "190102030405060708", R"(next_page_token: "t")", ""},
    // The last oneof member read wins.
    {"kest.ksfs.v1.NodeRef", "0a016e" "1003", "created_index: 3", ""},
    {"kest.ksfs.v1.NodeRef", "1003" "0a016e", R"(node_id: "n")", ""},
    {"kest.ksfs.v1.Edit", "2200" "2a00", "move {}", ""},
    // Open enumerations keep unknown numbers.
    {"kest.ksfs.v1.Repository", "2009", "state: 9", ""},
    {"kest.ksfs.v1.Recovery", "100c", "outcome: 12", ""},
    // Repeated numbers arrive packed or unpacked, in any mix.
    {"kest.ksfs.v1.CommitResult", "5001" "5002", "conflicted_edits: [1, 2]", ""},
    {"kest.ksfs.v1.CommitResult", "52020102", "conflicted_edits: [1, 2]", ""},
    {"kest.ksfs.v1.PreparePartsResponse", "12020102" "1003", "missing: [1, 2, 3]", ""},
    // Any non-zero varint is true; the last singular value wins.
    {"kest.ksfs.v1.WatchRepositoryResponse", "1802", "thumbnails_ready: true", ""},
    {"kest.ksfs.v1.StatResponse", "1801" "1805", "observed_repo_seq: 5", ""},
    // Map entries: a later key replaces, a missing value is empty.
    {"kest.ksfs.v1.PartUpload", "3a060a016b120131" "3a060a016b120132", R"(upload_headers { key: "k" value: "2" })", ""},
    {"kest.ksfs.v1.PartUpload", "3a030a016b", R"(upload_headers { key: "k" value: "" })", ""},
    // Presence of message fields.
    {"kest.ksfs.v1.Entry", "2a00", "selection {}", ""},
    {"kest.ksfs.v1.NodeChange", "1a00", "after {}", ""},
    {"kest.ksfs.v1.ApplyEditsResponse", "0a00", "result {}", ""},
    // Failures name the message and the field.
    {"kest.ksfs.v1.Entry", "1a02c328", "", "Entry.name: not valid UTF-8"},
    {"kest.ksfs.v1.PartUpload", "3a050a03ff6b6b", "", "PartUpload.upload_headers > UploadHeadersEntry.key: not valid UTF-8"},
    {"kest.ksfs.v1.BeginUploadsRequest", "2204" "1202" "0a05", "", "BeginUploadsRequest.manifests > ContentManifest.chunks"},
    {"kest.ksfs.v1.Entry", "1a0561", "", "Entry.name: truncated value"},
    {"kest.ksfs.v1.Entry", "2001" "80", "", "Entry: truncated key"},
    {"kest.ksfs.v1.Entry", "2001" "21", "", "Entry.kind: wire type does not fit"},
    {"kest.ksfs.v1.Entry", "0d01020304", "", "Entry.node_id: wire type does not fit"},
    {"kest.ksfs.v1.Entry", "0001", "", "Entry: field number 0"},
    {"kest.ksfs.v1.Entry", "0e", "", "Entry: invalid wire type"},
    {"kest.ksfs.v1.Entry", "0f", "", "Entry: invalid wire type"},
    {"kest.ksfs.v1.Entry", "8880808010" "01", "", "Entry: key out of range"},
    {"kest.ksfs.v1.Entry", "2a05" "0a0361", "", "Entry.selection: truncated value"},
    {"kest.ksfs.v1.Entry", "2a03" "0a0561", "", "Entry.selection > Selection.content_id: truncated value"},
    {"kest.ksfs.v1.Entry", "2a03" "0a0161" "0a", "", "Entry.node_id: truncated length"},
};

TEST(ProtoDecoding, FollowsThePackageRules) {
  for (const DecodeCase& row : decode_cases) {
    // The type is known only by name here, so the rows go through decode_into on a Message rather
    // than the decode<T> template.
    auto message = make(row.type);
    auto decoded = decode_into(bytes_of(row.hex), *message);
    if (!row.error.empty()) {
      // An assertion, not an expectation: the next check reads decoded.error(), which exists only
      // after a failure.
      ASSERT_FALSE(decoded) << row.type << " " << row.hex;
      EXPECT_NE(decoded.error().chain().find(row.error), std::string::npos)
          << row.type << " " << row.hex << ": " << decoded.error().chain();
      // An empty message has an encoded size of 0, which makes this a test for "cleared" that
      // works for each type.
      EXPECT_EQ(message->ByteSizeLong(), 0u) << "a failed decode leaves nothing behind";
      continue;
    }
    ASSERT_TRUE(decoded) << row.type << " " << row.hex << ": " << decoded.error().chain();
    // decode_into keeps unknown fields and encode writes them back, so without this the rows with
    // unknown fields would differ from their expected text.
    message->DiscardUnknownFields();
    // Values are compared through their deterministic encoding, which keeps presence: a set but
    // empty submessage yields bytes, an absent one none. Map entries come out sorted, so their
    // order on the wire doesn't matter.
    EXPECT_EQ(hex_of(encode(*message)), hex_of(encode(*from_text(row.type, row.equal))))
        << row.type << " " << row.hex;
  }
}

TEST(ProtoDecoding, TellsPresenceApart) {
  // Only node_id "n" is on the wire. The second body adds 2a00, which is field 5,
  // length-delimited, with length 0: a selection that is present and empty.
  auto absent = decode<v1::Entry>(bytes_of("0a016e"));
  auto empty = decode<v1::Entry>(bytes_of("0a016e2a00"));
  ASSERT_TRUE(absent && empty);
  EXPECT_FALSE(absent->has_selection());
  ASSERT_TRUE(empty->has_selection());
  // Reading a present but empty submessage gives the defaults, so the values alone can't tell it
  // from an absent one; has_selection() can.
  EXPECT_EQ(empty->selection().content_id(), "");
  EXPECT_EQ(empty->selection().length(), 0u);

  // An empty body is a valid message with nothing set. 1800 is field 3 as a varint of 0, which has
  // to count as a mode given as zero, not as no mode.
  auto no_mode = decode<v1::CreateFile>({});
  auto zero_mode = decode<v1::CreateFile>(bytes_of("1800"));
  ASSERT_TRUE(no_mode && zero_mode);
  EXPECT_FALSE(no_mode->has_mode());
  EXPECT_TRUE(zero_mode->has_mode());

  // The same rule for a oneof: expect_absent carried as false still selects its case, so the case
  // must be tested, not the value.
  auto unset = decode<v1::MetadataChange>({});
  auto absent_expected = decode<v1::MetadataChange>(bytes_of("1800"));
  ASSERT_TRUE(unset && absent_expected);
  EXPECT_EQ(unset->expected_case(), v1::MetadataChange::EXPECTED_NOT_SET);
  EXPECT_EQ(absent_expected->expected_case(), v1::MetadataChange::kExpectAbsent);

  // These bytes hold field 2 alone, so the entry must stay absent instead of appearing as an empty
  // one.
  auto stat = decode<v1::StatResponse>(bytes_of("120172"));
  ASSERT_TRUE(stat);
  EXPECT_FALSE(stat->has_entry());
}

TEST(ProtoDecoding, RefusesNestingDeeperThanOneHundred) {
  // Unknown groups (field 15) nest; a reader skips them but not without bound.
  auto nested = [](int depth) {
    // Key 7b is 15 * 8 + 3, a group start for field 15, and 7c is 15 * 8 + 4, its end. All starts
    // come before all ends, so the groups nest `depth` levels deep. The known field 12016e goes
    // first to show that it survives the skipping.
    std::string hex;
    for (int i = 0; i < depth; ++i) hex += "7b";
    for (int i = 0; i < depth; ++i) hex += "7c";
    return bytes_of("12016e" + hex);
  };
  // 50 levels are under the bound, so the groups are skipped and the known field is still read.
  auto shallow = decode<v1::Entry>(nested(50));
  ASSERT_TRUE(shallow) << shallow.error().chain();
  EXPECT_EQ(shallow->parent_node_id(), "n");
  // 150 levels exceed it. Unknown groups never enter the message walk, so here the stream's
  // recursion limit makes the skip fail, and the error names the enclosing Entry.
  auto deep = decode<v1::Entry>(nested(150));
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().chain().find("Entry"), std::string::npos);
}

// Names must match in full and in case, and each number is pinned because it is what travels on
// the wire.
TEST(ProtoEnumerations, LookUpNamesExactly) {
  struct Row {
    const google::protobuf::EnumDescriptor* type;
    const char* name;
    int number;
  };
  const Row rows[] = {
      {v1::RepositoryState_descriptor(), "REPOSITORY_STATE_DELETING", 3},
      {v1::CommitOutcome_descriptor(), "COMMIT_OUTCOME_COMMITTED_WITH_CONFLICT", 2},
      {v1::IntegrationPolicy_descriptor(), "INTEGRATION_POLICY_REQUIRE_CONFLICT_FREE", 3},
      {v1::ContentState_descriptor(), "CONTENT_STATE_FAILED", 5},
      {v1::ConflictKind_descriptor(), "CONFLICT_KIND_CYCLE", 7},
      {v1::Recovery::Outcome_descriptor(), "OUTCOME_RENAMED", 7},
      {v1::OperationState_descriptor(), "OPERATION_STATE_CANCELLED", 5},
      {v1::BindingAccess_descriptor(), "BINDING_ACCESS_READ_WRITE", 2},
  };
  for (const Row& row : rows) {
    const auto* value = row.type->FindValueByName(row.name);
    ASSERT_NE(value, nullptr) << row.name;
    EXPECT_EQ(value->number(), row.number);
    // One extra character must find nothing, which rules out a prefix match.
    EXPECT_EQ(row.type->FindValueByName(std::string(row.name) + "_"), nullptr);
  }
  v1::RepositoryState state;
  // The lower-case spelling is refused, so `state` isn't read afterwards.
  EXPECT_FALSE(v1::RepositoryState_Parse("repository_state_active", &state));
  // Number 9 has no descriptor entry, yet the decoding table keeps "state: 9". Code that looks up
  // the name of a received state must expect null.
  EXPECT_EQ(v1::RepositoryState_descriptor()->FindValueByNumber(9), nullptr);
}

}  // namespace
}  // namespace ksfs_proto
