/*
 * Checks a pulled command from the outside in: control id, payload size, digest, raw wire fields,
 * and last the decoded action with its ids. The first failed check decides the error, so the
 * payload is not parsed before its digest has matched. The raw field walk comes before the
 * Protobuf decode, so a field outside the known ones is refused by its number instead of passing
 * unnoticed into the control.
 */
#include "operation_transport/resources/control.h"

#include <algorithm>

#include "compute/codec.h"
#include "compute/digest.h"
#include "operation_transport/controls/fields.h"
#include "operation_transport/controls/ids.h"

namespace ksd::operation_transport::resources {

namespace {
constexpr std::string_view kMalformed = "MALFORMED_RESOURCE_CONTROL";
kest::unexpected<kest::Error> code(std::string_view text) {
  return kest::fail(kest::Error::with_code(std::string(text)));
}

// Top-level fields 1 and 2 only, length-delimited and within the payload, each with
// only the fields its message knows.
kest::Result<> check_fields(std::string_view payload) {
  auto* p = reinterpret_cast<const uint8_t*>(payload.data());
  compute::wire::Reader in{p, p + payload.size()};
  while (in.remaining() > 0) {
    auto key = TRY(fields::read_key(in));
    // A known number with another wire type is refused like an unknown number, before its value is
    // read.
    if ((key.number != 1 && key.number != 2) || key.type != compute::wire::WireType::LengthDelimited)
      return code("FEATURE_UNAVAILABLE");
    std::string_view inner;
    // False means the declared length runs past the payload, such as length 9 with two bytes left.
    if (!TRY(fields::delimited(in, inner))) return code(kMalformed);
    // The limit is the highest field number known inside: 5 for a promote, 2 for a stop. A promote
    // carrying field 6 is refused here.
    TRY(fields::known_fields(inner, key.number == 1 ? 5 : 2));
  }
  return {};
}
}  // namespace

kest::Result<> initialize(kest::sqlite::Connection& wire) { return wire.exec(kSchema); }

kest::Result<v1::ResourceControl> decode(const v1::NodeResourceCommand& command) {
  // Text that is no UUID fails with the parser's own error; kMalformed is the error for the nil
  // UUID.
  TRY(parse_id(command.control_id(), kMalformed));
  const std::string& payload = command.command_payload();
  if (payload.empty() || payload.size() > kPayloadLimit) return code(kMalformed);
  if (!compute::digest_matches(compute::Domain::NodeResourceCommand, payload, command.command_sha256()))
    return code("DIGEST_MISMATCH");
  TRY(check_fields(payload));
  auto control = TRY(compute::decode<v1::ResourceControl>(payload));
  switch (control.action_case()) {
    case v1::ResourceControl::ACTION_NOT_SET:
      return code(kMalformed);
    case v1::ResourceControl::kStop:
      TRY(parse_id(control.stop().service_id(), kMalformed));
      TRY(parse_id(control.stop().operation_id(), kMalformed));
      break;
    case v1::ResourceControl::kPromote: {
      const auto& promote = control.promote();
      // The process id is bounded in length but not parsed as a UUID, unlike the three ids below.
      if (promote.expected_process_id().empty() || promote.expected_process_id().size() > kProcessIdLimit)
        return code(kMalformed);
      if (std::find(std::begin(kPromoteProfiles), std::end(kPromoteProfiles), promote.expected_profile()) ==
          std::end(kPromoteProfiles))
        return code("FEATURE_UNAVAILABLE");
      TRY(parse_id(promote.service_id(), kMalformed));
      TRY(parse_id(promote.operation_id(), kMalformed));
      TRY(parse_id(promote.session_id(), kMalformed));
      break;
    }
  }
  return control;
}

}  // namespace ksd::operation_transport::resources
