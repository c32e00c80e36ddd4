// libFuzzer target for the decoders: any bytes, as any message the node reads, must
// give a message or an error value; what decodes must encode and decode again to the
// same bytes, and the unknown-field finder must agree with the decoder on validity
// up to the first unknown field.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "compute/codec.h"
#include "kest/compute/v1/control.pb.h"
#include "kest/compute/v1/gateway.pb.h"
#include "kest/compute/v1/operation.pb.h"
#include "kest/compute/v1/working_tree.pb.h"

namespace {

namespace pb = google::protobuf;
namespace v1 = kest::compute::v1;

const pb::Message* const kTypes[] = {
    &v1::ConnectResponse::default_instance(),
    &v1::DriveResponse::default_instance(),
    &v1::TransferResponse::default_instance(),
    &v1::OutputResponse::default_instance(),
    &v1::AdmittedNodeCommand::default_instance(),
    &v1::BashAction::default_instance(),
    &v1::NodeJournalEntry::default_instance(),
    &v1::ProcessInputControl::default_instance(),
    &v1::ResourceControl::default_instance(),
    &v1::NodeResourceResult::default_instance(),
    &v1::WorkingTreeCommand::default_instance(),
    &v1::WorkingTreeResult::default_instance(),
    &v1::ExecuteWorkingTree::default_instance(),
    &v1::WorkingTreeExecutionResult::default_instance(),
    &v1::ConnectRequest::default_instance(),
    &v1::NodeTools::default_instance(),
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const pb::Message& prototype = *kTypes[data[0] % (sizeof(kTypes) / sizeof(kTypes[0]))];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  std::unique_ptr<pb::Message> message(prototype.New());
  auto decoded = ksd::compute::decode_into(bytes, *message);
  auto unknown = ksd::compute::find_unknown_field(bytes, *prototype.GetDescriptor());
  // The finder stops at the first unknown field; short of one it agrees with the decoder.
  if (decoded.has_value() && !unknown.has_value()) std::abort();
  if (!decoded.has_value() && unknown.has_value() && !unknown->has_value()) std::abort();
  if (!decoded) {
    // The checks must never let through what the library parser then refuses.
    if (decoded.error().message().find("unreadable message") != std::string::npos) std::abort();
    if (decoded.error().message().rfind("failed to decode Protobuf message: ", 0) != 0) std::abort();
    return 0;
  }
  const std::string encoded = ksd::compute::encode_to_string(*message);
  if (ksd::compute::encoded_len(*message) != encoded.size()) std::abort();
  std::unique_ptr<pb::Message> again(prototype.New());
  if (!ksd::compute::decode_into(encoded, *again)) std::abort();
  if (ksd::compute::encode_to_string(*again) != encoded) std::abort();
  return 0;
}
