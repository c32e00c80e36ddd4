// Encode and decode of a NodeCommand with a 64 KiB payload and of a NodeOperationReceipt,
// through the project's codec and through protobuf's generated serializer.
#include <benchmark/benchmark.h>

#include "compute/codec.h"
#include "compute/digest.h"
#include "kest/compute/v1/gateway.pb.h"
#include "kest/compute/v1/operation.pb.h"

namespace {

namespace v1 = kest::compute::v1;

// The payload is 65536 equal bytes, so copying it outweighs the few small fields around it.
v1::NodeCommand command() {
  v1::NodeCommand message;
  message.set_operation_id("0f8c7d2e-4b1a-4c3d-9e8f-112233445566");
  message.set_attempt_epoch(3);
  message.set_command_payload(std::string(64 * 1024, 'p'));
  // The digest reads the payload back from the message, so the payload must be set first.
  const auto digest = ksd::compute::domain_digest(ksd::compute::Domain::NodeCommand, message.command_payload());
  message.set_command_sha256(std::string(digest.begin(), digest.end()));
  return message;
}

// Nests one message in another: the journal entry is encoded to bytes, which become the receipt's
// payload.
v1::NodeOperationReceipt receipt() {
  v1::NodeJournalEntry entry;
  entry.set_kind(v1::JOURNAL_ENTRY_KIND_EXITED);
  entry.set_outcome("completed");
  auto* result = entry.mutable_result();
  result->set_process_id("proc-1");
  result->set_exit_code(0);
  result->set_started(true);
  result->set_output("hello world\n");
  // Matches the output above: "hello world\n" is 12 bytes and one line.
  result->set_output_bytes(12);
  result->set_output_lines(1);
  result->set_log_path("/workspace/.kest/logs/op.log");
  v1::NodeOperationReceipt message;
  message.set_connection_generation(7);
  message.set_operation_id("0f8c7d2e-4b1a-4c3d-9e8f-112233445566");
  message.set_attempt_epoch(2);
  message.set_daemon_sequence(42);
  // Encoded only after the entry is complete, since later changes to it would not reach these
  // bytes.
  message.set_payload(ksd::compute::encode_to_string(entry));
  const auto digest = ksd::compute::domain_digest(ksd::compute::Domain::NodeReceipt, message.payload());
  message.set_receipt_sha256(std::string(digest.begin(), digest.end()));
  message.set_session_id("9a8b7c6d-0000-4000-8000-aabbccddeeff");
  return message;
}

// The maker is a template argument, so one body serves both message types. It runs once, before
// the loop, and its cost stays out of the timing.
template <class M, M (*make)()>
void encode_codec(benchmark::State& state) {
  const M message = make();
  for (auto _ : state) benchmark::DoNotOptimize(ksd::compute::encode_to_string(message));
}

template <class M, M (*make)()>
void encode_protobuf(benchmark::State& state) {
  const M message = make();
  for (auto _ : state) benchmark::DoNotOptimize(message.SerializeAsString());
}

template <class M, M (*make)()>
void decode_codec(benchmark::State& state) {
  // Input comes from protobuf's serializer here and in decode_protobuf, so both decoders are given
  // bytes from the same source and neither depends on the codec's encoder.
  const std::string bytes = make().SerializeAsString();
  for (auto _ : state) {
    auto decoded = ksd::compute::decode<M>(bytes);
    benchmark::DoNotOptimize(decoded);
  }
}

template <class M, M (*make)()>
void decode_protobuf(benchmark::State& state) {
  const std::string bytes = make().SerializeAsString();
  for (auto _ : state) {
    // A new message each round means its construction and destruction are timed too, and no round
    // reuses memory held by an earlier message.
    M message;
    benchmark::DoNotOptimize(message.ParseFromString(bytes));
  }
}

// The names follow message/direction/implementation, so a codec row and its protobuf counterpart
// print next to each other and a name filter can select one group.
BENCHMARK(encode_codec<v1::NodeCommand, command>)->Name("NodeCommand64KiB/encode/codec");
BENCHMARK(encode_protobuf<v1::NodeCommand, command>)->Name("NodeCommand64KiB/encode/protobuf");
BENCHMARK(decode_codec<v1::NodeCommand, command>)->Name("NodeCommand64KiB/decode/codec");
BENCHMARK(decode_protobuf<v1::NodeCommand, command>)->Name("NodeCommand64KiB/decode/protobuf");
BENCHMARK(encode_codec<v1::NodeOperationReceipt, receipt>)->Name("NodeOperationReceipt/encode/codec");
BENCHMARK(encode_protobuf<v1::NodeOperationReceipt, receipt>)->Name("NodeOperationReceipt/encode/protobuf");
BENCHMARK(decode_codec<v1::NodeOperationReceipt, receipt>)->Name("NodeOperationReceipt/decode/codec");
BENCHMARK(decode_protobuf<v1::NodeOperationReceipt, receipt>)->Name("NodeOperationReceipt/decode/protobuf");

}  // namespace

BENCHMARK_MAIN();
