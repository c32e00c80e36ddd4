// Codec tests: encodings checked byte for byte against protoc and the protocol's own
// examples, decode rules and error texts, the unknown-field finder and the digests.
#include "compute/codec.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>

#include "base/encoding/hex.h"
#include "base/files/temporary_directory.h"
#include "compute/digest.h"
#include "kest/compute/v1/control.pb.h"
#include "kest/compute/v1/gateway.pb.h"
#include "kest/compute/v1/operation.pb.h"
#include "kest/compute/v1/working_tree.pb.h"

namespace ksd::compute {
namespace {

namespace pb = google::protobuf;
namespace v1 = kest::compute::v1;

// Spaces are dropped first, so the tables can group bytes by field. Bad hex is reported through
// EXPECT, since ASSERT cannot be used in a function that returns a value, and the caller goes on
// with an empty string.
std::string bytes_of(std::string_view hex_text) {
  std::string clean;
  for (char c : hex_text)
    if (c != ' ') clean.push_back(c);
  auto raw = kest::encoding::unhex(clean);
  EXPECT_TRUE(raw.has_value()) << hex_text;
  return raw ? std::string(raw->begin(), raw->end()) : std::string();
}

std::string hex_of(std::string_view bytes) {
  return kest::encoding::hex(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// A file in the process's scratch folder, which goes when the process ends.
std::filesystem::path scratch(const std::string& name) {
  // Created on the first call and shared by later ones. Names are not made unique, so each protoc
  // or digest step overwrites the files of the one before, and a result has to be read before the
  // next call.
  static const kest::files::TemporaryDirectory dir = *kest::files::TemporaryDirectory::create("ksd-compute-test-");
  return dir.path() / name;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The stream is flushed and closed on return, so a program started afterwards reads the whole
// file. Opening truncates, so no tail of a longer earlier input remains.
void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Runs protoc on the project's own .proto files: "--encode" or "--decode" of `type`.
std::string protoc(const std::string& mode, const std::string& type, std::string_view input) {
  const char* source = std::getenv("KEST_SOURCE_DIR");
  EXPECT_NE(source, nullptr);
  const auto in = scratch("protoc.in"), out = scratch("protoc.out");
  write_file(in, input);
  const std::string command = "/usr/bin/protoc -I" + std::string(source) + "/proto -I/usr/include --" + mode +
                              "=kest.compute.v1." + type +
                              " kest/compute/v1/operation.proto kest/compute/v1/control.proto"
                              " kest/compute/v1/working_tree.proto kest/compute/v1/gateway.proto < " +
                              in.string() + " > " + out.string();
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return read_file(out);
}

// Looks the type up by full name among the generated types linked into the test, so a table row
// can name its message as text. The caller owns the result.
std::unique_ptr<pb::Message> new_message(const std::string& type) {
  const pb::Descriptor* d = pb::DescriptorPool::generated_pool()->FindMessageTypeByName("kest.compute.v1." + type);
  EXPECT_NE(d, nullptr) << type;
  return std::unique_ptr<pb::Message>(pb::MessageFactory::generated_factory()->GetPrototype(d)->New());
}

// ---------------------------------------------------------------- encodings

struct EncodeCase {
  // Name without the package; new_message() and protoc() both put kest.compute.v1 in front.
  std::string type;
  std::string text;      // text format
  // Literal hex pins an order that differs from ascending field numbers: in the drain rows field
  // 25 (key ca01) comes before field 22 (b201) or 23 (ba01). Zero bytes cannot be stated here, so
  // a message with no fields set is compared with protoc too.
  std::string expected;  // hex; empty: protoc's encoding of `text` is the reference
};

// Messages of each kind the node writes or reads, with the protocol's own examples.
const EncodeCase kEncodeCases[] = {
    {"NodeKeepalive", "connection_generation: 5 draining: false", "0805 1000"},
    {"NodeKeepalive", "connection_generation: 5", "0805"},
    {"NodeHeartbeat", "connection_generation: 1 idle: true", "0801 3001"},
    {"NodeRebind", "connection_generation: 2 operation_id: \"op\" attempt_epoch: 0 command_sha256: \"\\001\" session_id: \"s\"",
     "0802 12026f70 220101 2a0173"},
    {"NodeHello", "node_id: \"n\" version: \"0.1.0\" capabilities {} protocol_min: 2 protocol_max: 2 journal_write: 4",
     "0a016e 1a05302e312e30 2200 2802 3002 3804"},
    {"NodePull", "connection_generation: 3 pull_id: \"p\" lane: \"foreground\"", ""},
    {"NodeLoad", "connection_generation: 3 lease_ids: \"b\" lease_ids: \"a\" measurements { memory_total_bytes: 10 "
                 "memory_pressure_level: 0 cpu_busy_percent: 12.5 }", ""},
    {"NodeLoad", "connection_generation: 3 full: true reason: \"memory\" measurements {}", ""},
    {"NodeOperationReceipt", "connection_generation: 9 operation_id: \"o\" attempt_epoch: 2 daemon_sequence: 7 "
                             "payload: \"\\010\\003\" receipt_sha256: \"\\377\" session_id: \"s\"", ""},
    {"NodeResourcePull", "connection_generation: 1 pull_id: \"p\" service_ids: \"\" service_ids: \"b\"", ""},
    {"NodeResourceReceipt", "connection_generation: 1 control_id: \"c\" payload: \"\\010\\001\"", ""},
    {"NodeInputReceipt", "connection_generation: 1 control_id: \"c\" stage: 2 payload: \"x\"", ""},
    {"ConnectRequest", "hello {}", "0a00"},
    {"ConnectRequest", "keepalive {}", "1a00"},
    {"ConnectRequest", "load {}", "5a00"},
    {"ConnectRequest", "input_receipt { connection_generation: 4 }", "52020804"},
    {"ConnectRequest", "hello { capabilities { protocol: 2 compatibility: 1 offered_capabilities: \"compute.load.v1\" "
                       "runtimes { id: \"node.v1\" kind: RUNTIME_KIND_NODE } tools { commands: \"git\" "
                       "python_modules { key: \"numpy\" value: \"1.26\" } python_version: \"3.11\" } "
                       "computer_form: COMPUTER_FORM_OTHER } }", ""},
    {"NodeJournalEntry", "", ""},
    {"NodeJournalEntry", "kind: JOURNAL_ENTRY_KIND_EXITED", "0803"},
    {"NodeJournalEntry", "result {}", "1200"},
    {"NodeJournalEntry", "kind: JOURNAL_ENTRY_KIND_EXITED result { process_id: \"p\" exit_code: 0 started: true "
                         "output: \"hi\" output_bytes: 2 output_lines: 1 log_path: \"/l\" } outcome: \"completed\"", ""},
    {"BashResult", "exit_code: 0", "1000"},
    {"BashResult", "exit_code: -1", "10ffffffffffffffffff01"},
    {"ProcessInputResult", "control_id: \"c\" controller_epoch: 1 sequence: 1 stage: \"accepted\"",
     "0a0163 1001 1801 22086163636570746564"},
    {"NodeResourceResult", "confirmed: true running: true profile_id: \"p\" error_code: \"\"", ""},
    {"WorkingTreeCommand", "id: \"i\" attempt_epoch: 1 drain { } working_tree_id: \"w\"", "0a0169 1001 ca0100 ba010177"},
    {"WorkingTreeCommand", "id: \"i\" release: \"\" compute_lease_id: \"l\" working_tree_id: \"w\"",
     "0a0169 2a00 b201016c ba010177"},
    {"WorkingTreeCommand", "id: \"i\" file_operation { working_tree_id: \"w\" list_directory: \"\" }", "0a0169 5205 0a0177 2200"},
    {"NodeHeartbeatAccepted", "connection_generation: 1 command { id: \"i\" drain { token: \"t\" } compute_lease_id: \"l\" }",
     "0801 120d 0a0169 ca0103220174 b201016c"},
    {"WorkingTreeResult", "status: \"failed\" error_code: \"X\"", "1a066661696c6564 320158"},
    {"WorkingTreeResult", "id: \"i\" status: \"ready\" root_path: \"/r\" backing: WORKING_TREE_BACKING_NODE_MOUNT "
                          "file_result { entries { name: \"a\" directory: true } files { path: \"p\" entries {} } "
                          "scaled_from { width: 4 } } execution { exit_code: -1 } unsent { bytes: 3 }", ""},
    {"ExecuteWorkingTree", "working_tree_id: \"w\" argv: \"ls\" argv: \"\" cwd: \"d\" timeout_ms: 1000", ""},
    {"ImageThumbnailResult", "generator: \"g+thumbnail-2\" error_code: \"MEDIA_LIMIT_EXCEEDED\"", ""},
    {"DriveRequest", "node_id: \"n\" connection_generation: 2 renew_token: true", ""},
    {"TransferRequest", "node_id: \"n\" connection_generation: 2 command_id: \"c\" attempt_epoch: 3 "
                        "put_result_page { page { data: \"d\" total_size: 1 offset: 0 } }", ""},
    {"TransferRequest", "command_id: \"c\" get_command_page {}", "1a0163 4a00"},
    {"OutputRequest", "node_id: \"n\" operation_id: \"o\" offset: 0 data: \"x\" session_id: \"s\"", ""},
    {"OutputRequest", "offset: 5", "3005"},
};

// Checks each row in both directions: text to bytes with our encoder, then bytes back to a message
// with our decoder and with protoc. The second reader matters, since an encoder and a decoder
// sharing one mistake would agree with each other. The row exit_code: -1 shows sign extension: the
// value widens to 64 bits and takes ten varint bytes, nine ff and a 01.
TEST(ComputeEncoding, MatchesProtocAndTheProtocolsExamples) {
  for (const auto& row : kEncodeCases) {
    SCOPED_TRACE(row.type + " { " + row.text + " }");
    auto message = new_message(row.type);
    ASSERT_TRUE(pb::TextFormat::ParseFromString(row.text, message.get()));
    const std::string ours = encode_to_string(*message);
    EXPECT_EQ(encoded_len(*message), ours.size());
    const auto vec = encode_to_vec(*message);
    EXPECT_EQ(std::string(vec.begin(), vec.end()), ours);
    if (row.expected.empty()) {
      // protoc gets the row's text itself, not our message, so its bytes do not depend on our
      // encoder.
      EXPECT_EQ(hex_of(ours), hex_of(protoc("encode", row.type, row.text)));
    } else {
      EXPECT_EQ(hex_of(ours), hex_of(bytes_of(row.expected)));
    }
    // Our bytes read back the same, with our decoder and with protoc.
    auto back = new_message(row.type);
    ASSERT_TRUE(decode_into(ours, *back).has_value());
    // Equals tells an optional field set to its default from one left unset, so a draining: false
    // lost on the way would show.
    EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*message, *back));
    auto from_protoc = new_message(row.type);
    ASSERT_TRUE(pb::TextFormat::ParseFromString(protoc("decode", row.type, ours), from_protoc.get()));
    EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*message, *from_protoc));
  }
}

// Entries are inserted as pil, numpy, then the empty key, and come out sorted: empty, numpy, pil.
// An entry with an empty half writes only the other half: 1203 120178 is a three-byte entry with
// just the value x, and 1205 0a0370696c has just the key pil.
TEST(ComputeEncoding, MapEntriesLeaveOutEmptyKeysAndValuesInKeyOrder) {
  v1::NodeTools tools;
  (*tools.mutable_python_modules())["pil"] = "";
  (*tools.mutable_python_modules())["numpy"] = "1.26";
  (*tools.mutable_python_modules())[""] = "x";
  EXPECT_EQ(hex_of(encode_to_string(tools)),
            hex_of(bytes_of("1203 120178  120d 0a056e756d7079 1204312e3236  1205 0a0370696c")));
  // The reader has to put back the empty string for whichever half is missing, or these two
  // entries would be lost.
  auto back = decode<v1::NodeTools>(encode_to_string(tools));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->python_modules().at("pil"), "");
  EXPECT_EQ(back->python_modules().at(""), "x");
}

// A copied command gives the same bytes, which are also pinned as hex: id (field 1), execute (key
// 9a01, field 19, four bytes holding argv), then working_tree_id (field 23).
TEST(ComputeEncoding, EqualWorkingTreeCommandsGiveEqualBytes) {
  v1::WorkingTreeCommand command;
  command.set_id("op");
  command.set_working_tree_id("w");
  command.mutable_execute()->add_argv("ls");
  v1::WorkingTreeCommand copy = command;
  EXPECT_EQ(encode_to_string(command), encode_to_string(copy));
  EXPECT_EQ(hex_of(encode_to_string(command)), hex_of(bytes_of("0a026f70 9a0104 12026c73 ba010177")));
}

// ---------------------------------------------------------------- decoding

TEST(ComputeDecoding, AbsentAndEmptyEmbeddedMessagesDiffer) {
  // 0801 sets field 1 only. Adding 1a00, field 3 with length zero, makes the command present
  // though nothing in it is set; has_command() is what tells the two inputs apart.
  auto none = decode<v1::NodePullAccepted>(bytes_of("0801"));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_command());
  auto empty = decode<v1::NodePullAccepted>(bytes_of("0801 1a00"));
  ASSERT_TRUE(empty.has_value());
  ASSERT_TRUE(empty->has_command());
  EXPECT_EQ(empty->command().operation_id(), "");

  auto command = decode<v1::AdmittedNodeCommand>("");
  ASSERT_TRUE(command.has_value());
  EXPECT_FALSE(command->has_budget());
  EXPECT_FALSE(command->has_deadline());

  auto drive = decode<v1::DriveResponse>(bytes_of("4200"));
  ASSERT_TRUE(drive.has_value());
  ASSERT_TRUE(drive->has_library());
  EXPECT_FALSE(drive->library().has_used_at());
  EXPECT_FALSE(decode<v1::DriveResponse>("")->has_library());
}

TEST(ComputeDecoding, UnknownFieldsAreSkippedAtAnyDepth) {
  // Field 10 of ConnectResponse is no member.
  auto response = decode<v1::ConnectResponse>(bytes_of("5200"));
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->message_case(), v1::ConnectResponse::MESSAGE_NOT_SET);
  // Field 20 inside a receipt acceptance, next to known ones.
  auto accepted = decode<v1::ConnectResponse>(bytes_of("320b 0801 a00105 120161 a80100"));
  // The outer length 0b counts 11 bytes. Keys a001 and a801 are fields 20 and 21, one between
  // known fields and one at the end, so skipping has to leave the reader exactly at the next key.
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(accepted->receipt_accepted().connection_generation(), 1);
  EXPECT_EQ(accepted->receipt_accepted().operation_id(), "a");
  // A skipped group, and field 2 of a budget.
  auto lease = decode<v1::NodeLease>(bytes_of("1b 0801 1c 0a0161"));
  // 1b opens and 1c closes a group numbered 3. The 0801 inside uses number 1, which in NodeLease
  // is the string lease_id; read as that field, the varint would be a wire type error, so the
  // group's contents must not be matched against the lease's fields.
  ASSERT_TRUE(lease.has_value());
  EXPECT_EQ(lease->lease_id(), "a");
  auto budget = decode<v1::ProcessBudget>(bytes_of("0805 1007 1809 2002"));
  ASSERT_TRUE(budget.has_value());
  EXPECT_EQ(budget->wall_time_ms(), 5);
  EXPECT_EQ(budget->memory_bytes(), 9);
  EXPECT_EQ(budget->processes(), 2u);
  // Nothing unknown survives into a new encoding.
  EXPECT_EQ(hex_of(encode_to_string(*accepted)), "32050801120161");
  // A welcome without generation reads as generation 0.
  EXPECT_EQ(decode<v1::NodeWelcome>(bytes_of("1005"))->connection_generation(), 0);
}

TEST(ComputeDecoding, RepeatsMergeAppendAndReplace) {
  // The budget arrives twice. The second occurrence holds only wall_time_ms, so it overwrites 1
  // with 2 and leaves memory_bytes at 9 from the first.
  auto command = decode<v1::AdmittedNodeCommand>(bytes_of("5a04 0801 1809 5a02 0802"));
  ASSERT_TRUE(command.has_value());
  EXPECT_EQ(command->budget().wall_time_ms(), 2);
  EXPECT_EQ(command->budget().memory_bytes(), 9);

  auto action = decode<v1::BashAction>(bytes_of("620161 620162 620163 0a0178 0a0179"));
  ASSERT_TRUE(action.has_value());
  EXPECT_THAT(action->runtime_ids(), testing::ElementsAre("a", "b", "c"));
  EXPECT_EQ(action->source(), "y");

  // Oneofs: a different member starts afresh, the same member merges.
  auto control = decode<v1::ProcessInputControl>(bytes_of("0a0161 120170 1801 2001"));
  ASSERT_TRUE(control.has_value());
  EXPECT_EQ(control->action_case(), v1::ProcessInputControl::ACTION_NOT_SET);
  auto write_eof = decode<v1::ProcessInputControl>(bytes_of("3204 0a02 1001"));
  ASSERT_TRUE(write_eof.has_value());
  ASSERT_TRUE(write_eof->input().has_write());
  EXPECT_TRUE(write_eof->input().write().eof());
  EXPECT_EQ(write_eof->input().write().data(), "");
  // Even an empty body selects the member: the key's presence decides, not the content.
  EXPECT_TRUE(decode<v1::ProcessInputAction>(bytes_of("0a00"))->has_write());
  // Fields 5 and 6 share the oneof, so the later one wins although both are empty.
  EXPECT_EQ(decode<v1::ProcessInputControl>(bytes_of("2a00 3200"))->action_case(), v1::ProcessInputControl::kInput);
  // Both inputs are the same member and merge, but within them resize (field 2) follows write
  // (field 1) and replaces it. Hex 18 gives 24 rows.
  auto resize = decode<v1::ProcessInputControl>(bytes_of("3204 0a02 1001 3204 1202 0818"));
  ASSERT_TRUE(resize.has_value());
  ASSERT_TRUE(resize->input().has_resize());
  EXPECT_EQ(resize->input().resize().rows(), 24u);
  EXPECT_TRUE(decode<v1::ResourceControl>(bytes_of("1200 0a00"))->has_promote());
  // Here the merge goes two levels down: the first input brings data, the second eof, and the
  // write ends up with both.
  auto merged = decode<v1::ProcessInputControl>(bytes_of("3205 0a03 0a0101 3204 0a02 1001"));
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(merged->input().write().data(), "\x01");
  EXPECT_TRUE(merged->input().write().eof());
  // A result message member occurring twice merges; the other member replaces it.
  auto transfer = decode<v1::TransferResponse>(bytes_of("3200 2a04 0a02 2001 2a04 0a02 1003"));
  // The member under key 32 (field 6) is dropped when key 2a (field 5) follows. The two 2a members
  // then merge, the first giving offset 1 and the second total_size 3.
  ASSERT_TRUE(transfer.has_value());
  ASSERT_TRUE(transfer->has_command_page());
  EXPECT_EQ(transfer->command_page().page().offset(), 1);
  EXPECT_EQ(transfer->command_page().page().total_size(), 3);
  EXPECT_TRUE(decode<v1::TransferResponse>(bytes_of("2a00 3202 0801"))->has_result_page_stored());
  EXPECT_EQ(decode<v1::TransferResponse>("")->result_case(), v1::TransferResponse::RESULT_NOT_SET);
}

TEST(ComputeDecoding, PaddedKeysAndLengthsAreRead) {
  // Six-byte key and length forms, which are valid varints of their values.
  auto lease = decode<v1::NodeLease>(bytes_of("8a8080808000 818080808000 61 e5e5e5e58900 00000000 120162"));
  // The extra bytes add only zero bits, so 8a8080808000 is still 10: field 1, length-delimited.
  // e5e5e5e58900 is an unknown key with wire type 5, and its four zero bytes must be skipped to
  // reach working_tree_id.
  ASSERT_TRUE(lease.has_value()) << lease.error().message();
  EXPECT_EQ(lease->lease_id(), "a");
  EXPECT_EQ(lease->working_tree_id(), "b");
  auto welcome = decode<v1::NodeWelcome>(bytes_of("4a8880808000 8a8080808000 0161 0899808080808000"));
  // The lease's length is 8 because it counts the padded form as sent: six key bytes, one length
  // byte and the letter. The last varint spreads 25 over seven bytes.
  ASSERT_TRUE(welcome.has_value()) << welcome.error().message();
  ASSERT_EQ(welcome->leases_size(), 1);
  EXPECT_EQ(welcome->leases(0).lease_id(), "a");
  EXPECT_EQ(welcome->connection_generation(), 25);
}

// A path lists the field nearest the fault first, then each enclosing one. A member of a oneof
// appears under the oneof's name, as in ConnectResponse.message. In these rows, faults in a key
// itself, such as wire type 6 or tag 0, carry no field name, nor do faults met while skipping an
// unknown field.
struct DecodeErrorCase {
  std::string type;
  std::string input;  // hex
  std::string text;   // after "failed to decode Protobuf message: "
};

// Neighbouring faults have different texts. In 4a02 0a03616263 the string's three bytes are in the
// input but run past the lease's stated two, so the delimited length is exceeded; in 0a0561 the
// input itself ends, which is an underflow. 8080808010 encodes 2 to the power 32, one more than a
// 32-bit key can hold. Nine ff bytes and a 02 overflow 64 bits, as the tenth byte has room for one
// bit only.
const DecodeErrorCase kDecodeErrors[] = {
    {"ConnectResponse", "0a05 4a03 0a01ff",
     "NodeLease.lease_id: NodeWelcome.leases: ConnectResponse.message: invalid string value: data is not UTF-8 encoded"},
    {"BashAction", "0a02 c328", "BashAction.source: invalid string value: data is not UTF-8 encoded"},
    {"BashAction", "0a03 eda080", "BashAction.source: invalid string value: data is not UTF-8 encoded"},
    {"AdmittedNodeCommand", "5a01 08", "ProcessBudget.wall_time_ms: AdmittedNodeCommand.budget: invalid varint"},
    {"ProcessInputControl", "3203 0a01 10", "ProcessWrite.eof: ProcessInputAction.action: ProcessInputControl.action: invalid varint"},
    {"NodeLease", "8080808010", "invalid key value: 4294967296"},
    {"NodeLease", "0e", "invalid wire type value: 6"},
    {"NodeLease", "0f", "invalid wire type value: 7"},
    {"NodeLease", "00", "invalid tag value: 0"},
    {"NodeWelcome", "0a00", "NodeWelcome.connection_generation: invalid wire type: LengthDelimited (expected Varint)"},
    {"NodeWelcome", "4d00000000", "NodeWelcome.leases: invalid wire type: ThirtyTwoBit (expected LengthDelimited)"},
    {"NodeWelcome", "0b", "NodeWelcome.connection_generation: invalid wire type: StartGroup (expected Varint)"},
    {"NodeWelcome", "14", "NodeWelcome.heartbeat_interval_seconds: invalid wire type: EndGroup (expected Varint)"},
    {"NodeLease", "1c", "unexpected end group tag"},
    {"NodeLease", "1b 24", "unexpected end group tag"},
    {"NodeLease", "1b 08", "invalid varint"},
    {"NodeLease", "0a0561", "NodeLease.lease_id: buffer underflow"},
    {"NodeLease", "1d0000", "buffer underflow"},
    {"NodeMeasurements", "19000000", "NodeMeasurements.memory_pressure_percent: buffer underflow"},
    {"NodeWelcome", "4a02 0a03616263", "NodeWelcome.leases: delimited length exceeded"},
    {"NodeWelcome", "08ffffffffffffffffffff01", "NodeWelcome.connection_generation: invalid varint"},
    {"NodeWelcome", "08ffffffffffffffffff02", "NodeWelcome.connection_generation: invalid varint"},
    {"DriveResponse", "3202 1200", "Timestamp.nanos: DriveResponse.expires_at: invalid wire type: LengthDelimited (expected Varint)"},
    {"TransferResponse", "2a04 0a02 1a01", "WorkingTreePayloadPage.content_digest: GetWorkingTreeCommandPageResponse.page: TransferResponse.result: buffer underflow"},
    {"WorkingTreeCommand", "9a0103 1201ff", "ExecuteWorkingTree.argv: WorkingTreeCommand.action: invalid string value: data is not UTF-8 encoded"},
};

TEST(ComputeDecoding, ErrorsNameThePathInnermostFirst) {
  for (const auto& row : kDecodeErrors) {
    SCOPED_TRACE(row.type + " " + row.input);
    auto message = new_message(row.type);
    auto result = decode_into(bytes_of(row.input), *message);
    ASSERT_FALSE(result.has_value());
    // The whole text is compared, so changing the wording, path order or separator of an error
    // breaks rows here.
    EXPECT_EQ(result.error().message(), "failed to decode Protobuf message: " + row.text);
    // Nothing partly decoded is left behind.
    EXPECT_EQ(message->ByteSizeLong(), 0u);
  }
}

TEST(ComputeDecoding, NestingIsLimitedToOneHundredLevels) {
  // 1b and 1c open and close group 3, which NodeLease does not know, so this nests depth empty
  // groups inside each other. The limit therefore has to hold while skipping too: 100 levels pass
  // and 101 fail.
  auto groups = [](int depth) {
    std::string bytes(static_cast<size_t>(depth), '\x1b');
    bytes.append(static_cast<size_t>(depth), '\x1c');
    return bytes;
  };
  EXPECT_TRUE(decode<v1::NodeLease>(groups(100)).has_value());
  auto deep = decode<v1::NodeLease>(groups(101));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message(), "failed to decode Protobuf message: recursion limit reached");
}

TEST(ComputeDecoding, PayloadsStayAsReceived) {
  // A payload that is not in canonical form (field 1 twice) is kept byte for byte.
  const std::string payload = bytes_of("0a0161 0a0162 5a00");
  // The payload travels as a bytes field, which the outer encoder and decoder carry without
  // parsing. Decoding and encoding it again could fold the two copies of field 1 into one, and the
  // digest would no longer match.
  v1::NodeCommand command;
  command.set_operation_id("o");
  command.set_command_payload(payload);
  const auto digest = domain_digest(Domain::NodeCommand, payload);
  command.set_command_sha256(std::string(digest.begin(), digest.end()));
  auto back = decode<v1::NodeCommand>(encode_to_string(command));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->command_payload(), payload);
  EXPECT_TRUE(digest_matches(Domain::NodeCommand, back->command_payload(), back->command_sha256()));
  EXPECT_FALSE(digest_matches(Domain::Bash, back->command_payload(), back->command_sha256()));
  // Dropping a byte leaves 31, which digest_matches() refuses on size before comparing.
  EXPECT_FALSE(digest_matches(Domain::NodeCommand, back->command_payload(), back->command_sha256().substr(1)));
}

TEST(ComputeUnknownFields, FoundBeforeDecodingAtAnyDepth) {
  // The result has two layers: the outer one fails for unreadable bytes, and the optional inside
  // is empty when no unknown field was found. Both are checked before the inner value is used.
  auto none = find_unknown_field(bytes_of("0a0161 5a02 0801"), *v1::AdmittedNodeCommand::descriptor());
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  auto top = find_unknown_field(bytes_of("0a0161 9001 01"), *v1::BashAction::descriptor());
  ASSERT_TRUE(top.has_value() && top->has_value());
  EXPECT_EQ((*top)->message, "BashAction");
  EXPECT_EQ((*top)->number, 18u);
  // The finder names the message that directly holds the field, here ProcessBudget, not the type
  // it was started on.
  auto nested = find_unknown_field(bytes_of("5a02 1001"), *v1::AdmittedNodeCommand::descriptor());
  ASSERT_TRUE(nested.has_value() && nested->has_value());
  EXPECT_EQ((*nested)->message, "ProcessBudget");
  EXPECT_EQ((*nested)->number, 2u);
  // A length of 5 with no bytes behind it: the finder reports this in the decoder's wording, path
  // included.
  auto broken = find_unknown_field(bytes_of("0a05"), *v1::BashAction::descriptor());
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().message(), "failed to decode Protobuf message: BashAction.source: buffer underflow");
}

TEST(ComputeDigests, EveryDomainMatchesSha256sumOverTagZeroAndPayload) {
  // The payload holds zero bytes and an ff, so a hash that stopped at the first zero would differ.
  const std::string payload = bytes_of("0803 1200 00ff");
  for (const auto& row : kDomainTags) {
    SCOPED_TRACE(std::string(row.tag));
    const auto file = scratch("digest.in");
    // The zero byte is built by count, because a literal holding just a zero would be appended as
    // an empty string.
    write_file(file, std::string(row.tag) + std::string(1, '\0') + payload);
    const auto out = scratch("digest.out");
    ASSERT_EQ(std::system(("sha256sum " + file.string() + " > " + out.string()).c_str()), 0);
    const auto digest = domain_digest(row.domain, payload);
    // sha256sum prints 64 hex digits and then the file name, so only the front is compared.
    EXPECT_EQ(kest::encoding::hex(digest), read_file(out).substr(0, 64));
    EXPECT_EQ(domain_tag(row.domain), row.tag);
  }
}

}  // namespace
}  // namespace ksd::compute
