// The debug rendering: names, declaration order, enumerations, oneofs, absence and the
// fields that are never shown.
#include <gtest/gtest.h>

#include "ksfs_proto/protoc_check.h"
#include "ksfs_proto/render.h"
#include "ksfs_proto/v1.h"

namespace ksfs_proto {
namespace {

// One case: the message named by type is parsed from text and must render exactly as rendering.
struct Row {
  const char* type;
  const char* text;
  const char* rendering;
};

// The cases mark differences that are easy to lose. A type without fields prints its bare name. A
// oneof with no member set prints absent, but created_index set to 0 counts as set. A parent given
// as {} is present and empty, unlike a missing one, and mode 0 differs from no mode. An enum
// number without a name, such as 12, stays a number. Secret fields that hold a value are masked,
// while an empty one beside them prints as empty.
const Row rows[] = {
    {"kest.ksfs.v1.DeleteRepositoryResponse", "", "DeleteRepositoryResponse"},
    {"kest.ksfs.v1.ArchiveBranchResponse", "", "ArchiveBranchResponse"},
    {"kest.ksfs.engine.v1.UndeleteRepositoryResponse", "", "UndeleteRepositoryResponse"},
    {"kest.ksfs.v1.ChunkRef", R"(digest: "abc" length: 5)", R"(ChunkRef { digest: "abc", length: 5 })"},
    {"kest.ksfs.v1.ReadSelector", R"(branch_id: "main" min_repo_seq: 3)",
     R"(ReadSelector { min_repo_seq: 3, read_lease_id: "", at: BranchId("main") })"},
    {"kest.ksfs.v1.ReadSelector", "", R"(ReadSelector { min_repo_seq: 0, read_lease_id: "", at: absent })"},
    {"kest.ksfs.v1.NodeRef", "created_index: 0", "NodeRef { ref: CreatedIndex(0) }"},
    {"kest.ksfs.v1.CreateFile", R"(name: "a\nb")",
     R"(CreateFile { parent: absent, name: "a\nb", mode: absent, mtime_ns: 0 })"},
    {"kest.ksfs.v1.CreateFile", "parent {} mode: 0",
     R"(CreateFile { parent: NodeRef { ref: absent }, name: "", mode: 0, mtime_ns: 0 })"},
    {"kest.ksfs.v1.EditContext", "integration: INTEGRATION_POLICY_INTEGRATE",
     R"(EditContext { repository: absent, branch_id: "", observed_revision_id: "", observed_branch_version: 0, request: absent, integration: Integrate, message: "" })"},
    {"kest.ksfs.v1.CommitResult", "outcome: COMMIT_OUTCOME_COMMITTED_WITH_CONFLICT conflicted_edits: [1, 4]",
     R"(CommitResult { revision_id: "", repo_seq: 0, branch_version: 0, outcome: CommittedWithConflict, conflict_ids: [], created_node_ids: [], uploads: [], branch_id: "", admitted: [], conflicted_edits: [1, 4] })"},
    {"kest.ksfs.v1.Recovery", "outcome: 12", R"(Recovery { record: absent, outcome: 12, node_id: "", path: "" })"},
    {"kest.ksfs.v1.Recovery", "outcome: OUTCOME_TOO_DEEP",
     R"(Recovery { record: absent, outcome: TooDeep, node_id: "", path: "" })"},
    {"kest.ksfs.v1.Operation", R"(kind: 9 cancel_requested: true)",
     R"(Operation { operation_id: "", repository: absent, kind: 9, state: Unspecified, result: absent, error_code: "", error_message: "", created_at_ns: 0, updated_at_ns: 0, entries_scanned: 0, cancel_requested: true })"},
    {"kest.ksfs.v1.KitSummary", R"(cover_thumbhash: "\x01\xff")",
     R"(KitSummary { kind: "", name: "", cover_content_id: "", cover_thumbhash: b"01ff", cover_width: 0, cover_height: 0, problem: "" })"},
    {"kest.ksfs.v1.PartUpload",
     R"(index: 2 upload_url: "https://store/p?sig=s3cret" upload_headers { key: "x-amz-security-token" value: "tok" })",
     R"(PartUpload { index: 2, reused: false, upload_url: "[redacted]", length: 0, digest: "", expires_at_ns: 0, upload_headers: "[redacted]", admit_url: "" })"},
    {"kest.ksfs.engine.v1.StorageBinding", R"(bucket: "b" credential: "key")",
     R"(StorageBinding { endpoint: "", region: "", bucket: "b", prefix: "", credential: "[redacted]", gc_credential: "" })"},
    {"kest.ksfs.engine.v1.RunOperationRequest", R"(restore { branch_id: "x" })",
     R"(RunOperationRequest { request: Restore(RestoreRequest { repository: absent, caller: absent, request: absent, branch_id: "x", revision_id: "", expected_branch_version: 0, message: "" }) })"},
    {"kest.ksfs.v1.Binding", R"(mount_path: "/m" local_only: ["a", "b"] revision_id: "r")",
     R"(Binding { mount_path: "/m", repo_id: "", access: Unspecified, local_only: ["a", "b"], selector: RevisionId("r") })"},
    {"kest.ksfs.v1.Repository", R"(labels: [] state: REPOSITORY_STATE_ACTIVE)",
     R"(Repository { ref: absent, name: "", labels: [], state: Active, default_branch_id: "", root_node_id: "", history_seconds: 0, created_at_ns: 0, role: Unspecified })"},
};

// A wrong rendering marks its row as failed and the loop goes on. A type or text that from_text
// rejects throws, which ends the test before the later rows.
TEST(ProtoRender, ShowsFieldsInDeclarationOrder) {
  for (const Row& row : rows) {
    auto message = testing::from_text(row.type, row.text);
    EXPECT_EQ(render(*message), row.rendering) << row.type << " { " << row.text << " }";
  }
}

// Compares a filled and then cleared Operation with a new one, first as text and then by encoded
// size.
TEST(ProtoRender, ClearReturnsEveryFieldToItsDefault) {
  // Each field of Operation gets a value other than its default, so one that Clear left behind
  // would change the text. A field added to Operation should be set here too, or the test says
  // nothing about it.
  auto message = testing::from_text(
      "kest.ksfs.v1.Operation",
      R"(operation_id: "o" repository { repo_id: "r" } kind: OPERATION_KIND_MERGE state: OPERATION_STATE_RUNNING
         result { revision_id: "v" } error_code: "E" error_message: "m" created_at_ns: 1 updated_at_ns: 2
         entries_scanned: 3 cancel_requested: true)");
  message->Clear();
  EXPECT_EQ(render(*message), render(v1::Operation()));
  // A message with nothing set encodes to zero bytes. This also catches leftovers that render does
  // not show, such as unknown fields.
  EXPECT_EQ(message->ByteSizeLong(), 0u);
}

// The prefix to drop is worked out from the enum's type name, so the rows take two-word names,
// where CommitOutcome gives COMMIT_OUTCOME_, and one enum nested in a message, where
// Recovery.Outcome gives just OUTCOME_.
TEST(ProtoRender, ShortNamesOfEnumerationValues) {
  struct Name {
    const google::protobuf::EnumDescriptor* type;
    int number;
    const char* name;
  };
  // The loop dereferences the result of FindValueByNumber, which is null for an undeclared number,
  // so each row must use a number its enum declares.
  const Name names[] = {
      {v1::CommitOutcome_descriptor(), 0, "Unspecified"},
      {v1::CommitOutcome_descriptor(), 1, "Committed"},
      {v1::CommitOutcome_descriptor(), 2, "CommittedWithConflict"},
      {v1::CommitOutcome_descriptor(), 3, "NoChange"},
      {v1::IntegrationPolicy_descriptor(), 2, "RequireUnchangedBase"},
      {v1::IntegrationPolicy_descriptor(), 3, "RequireConflictFree"},
      {v1::ConflictKind_descriptor(), 6, "NameCollision"},
      {v1::Recovery::Outcome_descriptor(), 6, "TooDeep"},
      {v1::BindingAccess_descriptor(), 1, "ReadOnly"},
  };
  for (const Name& name : names)
    EXPECT_EQ(short_name(*name.type->FindValueByNumber(name.number)), name.name);
}

}  // namespace
}  // namespace ksfs_proto
