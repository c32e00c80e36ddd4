#include "operation_transport/input/control.h"

#include "compute/codec.h"
#include "compute/digest.h"
#include "operation_transport/controls/fields.h"
#include "operation_transport/controls/ids.h"

namespace ksd::operation_transport::input {

namespace {
constexpr std::string_view kMalformed = "MALFORMED_INPUT";
kest::unexpected<kest::Error> malformed() { return kest::fail(kest::Error::with_code(std::string(kMalformed))); }
}  // namespace

kest::Result<> initialize(kest::sqlite::Connection& wire) { return wire.exec(kSchema); }

std::array<uint8_t, 32> hash(std::string_view tag, std::string_view payload) {
  kest::crypto::Sha256 sha;
  sha.update(tag);
  sha.update(std::string_view("\0", 1));
  sha.update(payload);
  return sha.finish();
}

kest::Result<std::vector<std::string_view>> nested(std::string_view bytes, uint32_t number) {
  return fields::nested(bytes, number, kMalformed);
}

kest::Result<Decoded> decode(const v1::NodeInputCommand& command) {
  TRY(parse_id(command.control_id(), kMalformed));
  const std::string& payload = command.command_payload();
  if (payload.empty() || payload.size() > kPayloadLimit) return malformed();
  if (!compute::digest_matches(compute::Domain::NodeInputCommand, payload, command.command_sha256()))
    return kest::fail(kest::Error::with_code("DIGEST_MISMATCH"));
  TRY(fields::known_fields(payload, 6));
  for (auto advance : TRY(nested(payload, 5))) TRY(fields::known_fields(advance, 1));
  for (auto action : TRY(nested(payload, 6))) {
    TRY(fields::known_fields(action, 2));
    for (auto write : TRY(nested(action, 1))) TRY(fields::known_fields(write, 2));
    for (auto resize : TRY(nested(action, 2))) TRY(fields::known_fields(resize, 2));
  }
  auto control = TRY(compute::decode<v1::ProcessInputControl>(payload));
  TRY(parse_id(control.operation_id(), kMalformed));
  TRY(parse_id(control.process_id(), kMalformed));
  if (control.controller_epoch() < 1) return malformed();
  switch (control.action_case()) {
    case v1::ProcessInputControl::ACTION_NOT_SET:
      return malformed();
    case v1::ProcessInputControl::kAdvance:
      if (control.sequence() != 0 || control.advance().sequence_floor() < 0) return malformed();
      break;
    case v1::ProcessInputControl::kInput: {
      const auto& input = control.input();
      if (control.sequence() < 1) return malformed();
      if (input.has_resize()) {
        const auto& r = input.resize();
        if (r.columns() < 1 || r.columns() > 1000 || r.rows() < 1 || r.rows() > 1000) return malformed();
      } else if (input.has_write()) {
        const auto& w = input.write();
        if (w.data().size() > kWriteLimit || (w.data().empty() && !w.eof())) return malformed();
      } else {
        return malformed();
      }
      break;
    }
  }
  return Decoded{command.control_id(), std::move(control), payload, command.command_sha256()};
}

}  // namespace ksd::operation_transport::input
